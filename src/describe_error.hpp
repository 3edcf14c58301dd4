// Describing a Python exception as text, for the message of a KivError that it caused.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>

namespace tolm {

// Return "PythonError { type: <repr of its class>, value: <repr>, traceback: <quoted text> }",
// or "traceback: none" when it has none. Takes the GIL itself; a failed repr() becomes
// "<repr() failed>"; an unformattable traceback becomes "unformattable <its repr>", and its
// error goes to sys.unraisablehook.
// Fails with the nesting KivError when the stack is too short to format its traceback.
std::string describe_error(PyObject* exception);

// Writes an exception with its traceback to stderr as the default hook does (PyErr_Display),
// without calling sys.excepthook, which could end the process in the middle of a run. Where the
// stack is too short for CPython to format a traceback, it writes a line that says so instead.
void display_error(PyObject* type, PyObject* value, PyObject* traceback);

// The stack CPython needs to format a traceback (it parses each line's source for the carets),
// beyond the thread's reserve.
inline constexpr std::size_t kTracebackFormattingStack = std::size_t{24} * 1024;

}  // namespace tolm
