"""The module is loaded late (dlopen) and reaches its hottest thread-local variables in the
initial-exec model, so the loader must fit the module's whole TLS block into the little static
room it keeps spare for such libraries, shared with every other one loaded before it. When that
room runs out, `import tolm` fails with "cannot allocate memory in static TLS block"."""

import struct

import kivkit._engine
import pytest

import tolm

# What the hot variables need: the GIL holds, the abandoned-thread flag, the memory balance, the
# release queue's state, the node free list and the stack limit, with the few the core and
# Abseil keep in the default model; the cold parts of the state live elsewhere.
MOST_TLS_BYTES = 128

PT_TLS = 7


def tls_segment_size(path):
    """MemSiz of the PT_TLS segment of a 64-bit little-endian ELF file, or 0 without one."""
    with open(path, "rb") as elf:
        header = elf.read(64)
        assert header[:4] == b"\x7fELF" and header[4] == 2 and header[5] == 1, header[:6]
        (program_headers,) = struct.unpack_from("<Q", header, 0x20)
        entry_size, entries = struct.unpack_from("<HH", header, 0x36)
        for index in range(entries):
            elf.seek(program_headers + index * entry_size)
            kind, _, _, _, _, _, memory_size, _ = struct.unpack("<IIQQQQQQ", elf.read(56))
            if kind == PT_TLS:
                return memory_size
    return 0


@pytest.mark.parametrize("module", [tolm, kivkit._engine], ids=["tolm", "kivkit engine"])
def test_the_module_keeps_its_thread_local_block_small(module):
    # kivkit's engine is built from the same core and loaded beside tolm: both blocks share the
    # loader's spare room.
    size = tls_segment_size(module.__file__)
    assert 0 < size <= MOST_TLS_BYTES
