"""Writing a file so that it is never lost or left half-written: the new contents go to a
temporary file beside it, which takes the file's place only once it is whole. A command that
fails, is interrupted or is killed on the way leaves the file as it was."""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from collections.abc import Iterator
from pathlib import Path


@contextlib.contextmanager
def replacing(path: str) -> Iterator[Path]:
    """A temporary file's path beside `path`, to write the new contents to. When the block ends
    normally the temporary file replaces `path` (with the mode `path` had, or the mode a new
    file gets); when it raises, the temporary file is removed and `path` is left alone.

    Raises OSError when no file can be made beside `path`."""
    target = Path(path)
    descriptor, name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
    os.close(descriptor)
    temporary = Path(name)
    try:
        yield temporary
        _give_mode(target, temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            temporary.unlink()
        raise


def _give_mode(target: Path, temporary: Path) -> None:
    """The temporary file gets the target's mode, or a new file's (mkstemp makes it private)."""
    if target.exists():
        shutil.copymode(target, temporary)
        return
    umask = os.umask(0)
    os.umask(umask)
    temporary.chmod(0o666 & ~umask)
