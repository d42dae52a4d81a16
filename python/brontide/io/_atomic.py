"""Files written whole or not at all: a temporary name in the same folder, renamed into place when complete.

A write that fails half-way (a full disk, an error, Ctrl-C) removes its
temporary file and leaves the previous file as it was; the error says so in one
line. A temporary name carries the id of the process writing it: a write removes
the temporary files of its kind that a killed run left (their process has gone),
never those of a run still writing. A symbolic link where an output goes is refused, never written through: it
could point anywhere outside the output folder.
"""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import shutil
from collections.abc import Iterator

from .._errors import InputError

__all__ = ["refuse_link", "replacing", "replacing_folder_files", "write_text", "failed", "process_alive"]

PathLike = str | os.PathLike[str]


def refuse_link(path: PathLike) -> None:
    """Refuses a symbolic link at `path` (an output would be written where it points)."""
    if os.path.islink(path):
        raise InputError("is a symbolic link; brontide does not write through links in its output folder: "
                         "remove the link or choose another folder", file=path)


def _temporary_name(path: str) -> str:
    folder, base = os.path.split(path)
    stem, ext = os.path.splitext(base)
    # The extension stays last: some writers choose the format by it. The process id says whose it is.
    return os.path.join(folder, f".{stem}.{os.getpid()}.{secrets.token_hex(4)}.part{ext}")


def process_alive(pid: int) -> bool:
    """Whether process `pid` runs on this machine (or cannot be told: then it is taken to run).

    A number that is no process's id (0 or below, or beyond the system's range, as a file name may carry)
    names none that runs.
    """
    if pid <= 0:  # 0 and below would ask about process groups
        return False
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return False
    except OSError:  # another user's process, or no way to ask
        return True
    return True


def _remove_stale(folder: str, pattern: re.Pattern[str]) -> None:
    """Removes the temporary files or folders in `folder` whose names match `pattern` (group 1: the id of the
    process that made them; none in the names of versions before it was carried) and whose process has gone:
    what a killed run left behind (a run that fails removes its own). Another run's temporary files, while it
    runs, stay."""
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return
    for name in names:
        found = pattern.fullmatch(name)
        if found is None or (found.group(1) is not None and process_alive(int(found.group(1)))):
            continue
        p = os.path.join(folder, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p, ignore_errors=True)
        else:
            with contextlib.suppress(OSError):
                os.unlink(p)


def _stale_files(path: str) -> re.Pattern[str]:
    stem, ext = os.path.splitext(os.path.basename(path))
    return re.compile(rf"\.{re.escape(stem)}\.(?:(\d+)\.)?[0-9a-f]{{8}}\.part{re.escape(ext)}")


#: Also the names of versions that did not carry the process id (their runs have ended).
_STALE_FOLDERS = re.compile(r"\.part-(?:(\d+)-)?[0-9a-f]{8}")


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _failed(error: OSError, path: str, existed: bool, kept: str | None = None) -> OSError:
    what = kept or ("the previous file is unchanged" if existed else "nothing was written there")
    reason = error.strerror or (os.strerror(error.errno) if error.errno else str(error).splitlines()[0])
    return OSError(error.errno, f"could not be written ({reason}); {what}", path)


def failed(error: OSError, path: PathLike, kept: str) -> OSError:
    """The `OSError` of a write into `path` that failed with `error`, saying in one line why and what is
    kept (`kept`)."""
    return _failed(error, os.fspath(path), True, kept)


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
    _remove_stale(os.path.dirname(p), _stale_files(p))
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
    _remove_stale(f, _STALE_FOLDERS)
    tmp = os.path.join(f, f".part-{os.getpid()}-{secrets.token_hex(4)}")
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
