"""Ctrl-C reaches the tests that send it, however the runner was started.

A runner started with SIGINT ignored (a background job of a shell without job control, say)
hands that on: `_thread.interrupt_main()` then does nothing, and a child process sent SIGINT
ignores it. Python's own handler, put back here, makes both work again; a child's SIGINT
returns to its default on exec, so its Python installs the same handler."""

import signal

signal.signal(signal.SIGINT, signal.default_int_handler)
