"""Files written whole or not at all: a temporary name in the same folder, renamed into place when complete.

A write that fails half-way (a full disk, an error, Ctrl-C) removes its
temporary file and leaves the previous file as it was; the error says so in one
line. A symbolic link where an output goes is refused, never written through: it
could point anywhere outside the output folder.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import shutil
from collections.abc import Iterator

from .._errors import InputError

__all__ = ["refuse_link", "replacing", "replacing_folder_files", "write_text"]

PathLike = str | os.PathLike[str]


def refuse_link(path: PathLike) -> None:
    """Refuses a symbolic link at `path` (an output would be written where it points)."""
    if os.path.islink(path):
        raise InputError("is a symbolic link; brontide does not write through links in its output folder: "
                         "remove the link or choose another folder", file=path)


def _temporary_name(path: str) -> str:
    folder, base = os.path.split(path)
    stem, ext = os.path.splitext(base)
    # The extension stays last: some writers choose the format by it.
    return os.path.join(folder, f".{stem}.{secrets.token_hex(4)}.part{ext}")


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _failed(error: OSError, path: str, existed: bool) -> OSError:
    what = "the previous file is unchanged" if existed else "nothing was written there"
    reason = error.strerror or str(error)
    return OSError(error.errno, f"could not be written ({reason}); {what}", path)


@contextlib.contextmanager
def replacing(path: PathLike) -> Iterator[str]:
    """Yields a new temporary file name beside `path` to write; renames it to `path` when the block ends.

    When the block raises, the temporary file is removed and `path` is left as it
    was; an `OSError` (a full disk, a file too large) becomes one saying which file
    could not be written and that the previous one is unchanged.
    """
    p = os.fspath(path)
    refuse_link(p)
    existed = os.path.exists(p)
    tmp = _temporary_name(p)
    try:
        os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))  # the umask applies
    except OSError as e:
        raise _failed(e, p, existed) from None
    try:
        yield tmp
        _fsync(tmp)
        refuse_link(p)
        os.replace(tmp, p)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(e, OSError):
            raise _failed(e, p, existed) from None
        raise


@contextlib.contextmanager
def replacing_folder_files(folder: PathLike, names: list[str]) -> Iterator[str]:
    """Yields a temporary folder inside `folder` to write the files `names` into; moves each into place.

    The files are written complete before any is moved, so a failed write leaves
    every previous file unchanged; the moves themselves are single renames.
    """
    f = os.fspath(folder)
    for name in names:
        refuse_link(os.path.join(f, name))
    tmp = os.path.join(f, f".part-{secrets.token_hex(4)}")
    try:
        os.mkdir(tmp)
    except OSError as e:
        raise _failed(e, os.path.join(f, names[0]) if names else f, False) from None
    try:
        yield tmp
        for name in names:
            _fsync(os.path.join(tmp, name))
        for name in names:
            target = os.path.join(f, name)
            refuse_link(target)
            os.replace(os.path.join(tmp, name), target)
    except BaseException as e:
        if isinstance(e, OSError):
            name = os.path.basename(e.filename) if isinstance(e.filename, str) else (names[0] if names else "")
            target = os.path.join(f, name)
            raise _failed(e, target, os.path.exists(target)) from None
        raise
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def write_text(path: PathLike, text: str) -> None:
    """Writes `text` (UTF-8) to `path`, whole or not at all."""
    with replacing(path) as tmp, open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
