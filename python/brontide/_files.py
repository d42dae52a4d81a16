"""Reading an input file safely: a regular file, under a size limit, decoded as UTF-8.

Every failure is an `InputError` naming the file: one that is missing or cannot
be opened, a device, a pipe or a folder (never read, so ``/dev/zero`` cannot fill
the memory), one larger than `MAX_INPUT_BYTES`, and bytes that are not UTF-8
(named by their offset and line).
"""

from __future__ import annotations

import os
import stat
from typing import BinaryIO

from ._errors import InputError

__all__ = ["MAX_INPUT_BYTES", "read_bytes", "read_text", "open_regular"]

# The largest input file read. The biggest inputs are SRF ruptures: a rupture of
# 100 000 subfaults with 50 slip-rate samples each is about 60 MB, and the reader
# keeps every number it has read, so a file far beyond this would not fit in the
# memory of a workstation anyway.
MAX_INPUT_BYTES = 256 * 2**20


def open_regular(path: str | os.PathLike[str], *, follow_links: bool = True) -> BinaryIO:
    """A regular file opened for reading (binary); a pipe, device or socket is refused without waiting on it.

    OSError as `open` raises it (ELOOP for a link when not `follow_links`); InputError naming the file for
    what is not a regular file.
    """
    file = os.fspath(path)
    # Non-blocking, so that opening a named pipe returns instead of waiting for a writer.
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(file, flags if follow_links else flags | getattr(os, "O_NOFOLLOW", 0))
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise InputError("is a folder, not a file", file=file)
        if not stat.S_ISREG(mode):
            raise InputError("is not a regular file (a device, a pipe or a socket); inputs are read from files",
                             file=file)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb", closefd=True)
    except BaseException:
        os.close(fd)
        raise


def read_bytes(path: str | os.PathLike[str], *, limit: int = MAX_INPUT_BYTES) -> bytes:
    """The bytes of a regular file of at most `limit` bytes."""
    file = os.fspath(path)
    try:
        with open_regular(file) as f:
            size = os.fstat(f.fileno()).st_size
            if size > limit:
                raise InputError(f"is {size} bytes, more than the {limit // 2**20} MiB an input file may have",
                                 file=file)
            data = f.read(limit + 1)
    except OSError as e:
        raise InputError(e.strerror or str(e), file=file) from None
    if len(data) > limit:  # grew while being read
        raise InputError(f"is more than the {limit // 2**20} MiB an input file may have", file=file)
    return data


def read_text(path: str | os.PathLike[str], *, limit: int = MAX_INPUT_BYTES) -> str:
    """The UTF-8 text of a regular file of at most `limit` bytes."""
    data = read_bytes(path, limit=limit)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise InputError(f"is not UTF-8 text: byte 0x{data[e.start]:02x} at offset {e.start} cannot be decoded",
                         file=os.fspath(path), line=line) from None
