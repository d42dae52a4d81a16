"""One writer at a time, across hosts: a lock file beside what is written.

The lock of ``<folder>/<name>`` is the file ``<folder>/.<name>.lock``. It is taken
by the classic exclusive creation that holds on NFS too: the holder writes a
file of its own with a unique name, then hard-links it to the lock's name;
``link`` fails when the name exists, on every host that shares the folder,
because the server decides it. (``flock``, which the store used before, is
host-local on NFS: the Linux client gives directories no flock operation.)
The file says who holds it: host, boot, process id and a random token.

While held, a thread touches the file every `HEARTBEAT_S` seconds (its
modification time is the heartbeat) and checks that the file still carries its
token. A lock found in place is **stale**, and is taken over, when

- its holder ran on this host in this boot and that process no longer exists
  (a run killed by any signal frees its lock at once), or
- its heartbeat is older than `STALE_S` seconds, measured on the filesystem's own
  clock (the age of the heartbeat against a file made there a moment ago), so the
  hosts' clocks need not agree; this rule covers a holder on another host.

A stale lock is moved aside under a unique name before it is removed, so that of
two runs that find it stale only one takes it over. A holder that finds its
token gone (it was stopped longer than `STALE_S`, and another run took the lock)
marks the lock lost; writers check `Lock.check` before each write and stop.
The files a taker writes beside the lock for a moment carry its process id and
host; those of processes of this host that are gone are removed by the next taker.

Tried on local filesystems only (ext4 and tmpfs): the exclusion between two
processes that share nothing but the folder is tested there; the NFS behaviour
rests on ``link`` being atomic on the server, as NFS guarantees, not on a test.
"""

from __future__ import annotations

import errno
import json
import os
import secrets
import socket
import threading
import stat
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from .._errors import InputError
from ._atomic import process_alive

__all__ = ["Lock", "acquire", "held", "lock_path", "holder", "check_token", "HEARTBEAT_S", "STALE_S"]

#: Seconds between two heartbeats of a held lock.
HEARTBEAT_S = 10.0
#: Seconds without a heartbeat after which a lock is stale, whichever host holds it.
STALE_S = 120.0


def lock_path(path: str | os.PathLike[str]) -> str:
    """The lock file of `path`: ``.<name>.lock`` beside it."""
    parent, base = os.path.split(os.path.abspath(os.fspath(path)))
    return os.path.join(parent, f".{base}.lock")


def _boot_id() -> str:
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as f:
            return f.read().strip()
    except OSError:
        return ""


_HOST = socket.gethostname()
_BOOT = _boot_id()


class Lock:
    """A held lock; `release` frees it (once), `check` refuses to go on when it was lost."""

    def __init__(self, path: str, file: str, token: str) -> None:
        self.path = path
        self.file = file
        self.token = token
        self.lost = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._beat, name=f"brontide lock {os.path.basename(file)}",
                                        daemon=True)
        self._thread.start()

    def _beat(self) -> None:
        while not self._stop.wait(HEARTBEAT_S):
            try:
                os.lstat(self.file)
            except FileNotFoundError:
                self.lost = True  # moved aside as stale by another run
                return
            except OSError:
                continue  # a short outage of the filesystem: the next beat tries again
            if _read(self.file).get("token") not in (None, self.token):  # None: unreadable for a moment
                self.lost = True
                return
            try:
                os.utime(self.file)
            except OSError:
                pass

    def check(self) -> None:
        """Refuses to go on writing when another run has taken the lock over."""
        if self.lost:
            raise InputError("was taken over by another run while this one was stopped for longer than "
                             f"{STALE_S:g} s; this run stops writing it", field="lock", file=self.path)

    def release(self) -> None:
        if self._stop.is_set():
            return
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()
        if not self.lost and _read(self.file).get("token") == self.token:
            try:
                os.unlink(self.file)
            except FileNotFoundError:
                pass


def check_token(path: str | os.PathLike[str], token: str) -> None:
    """Refuses to go on writing `path` for the holder of `token` (a process elsewhere) once its lock is gone."""
    if _read(lock_path(path)).get("token") != token:
        raise InputError("is no longer locked by the run this writer works for (its lock was taken over or "
                         "released); this writer stops writing it", field="lock", file=os.fspath(path))


def _read(file: str) -> dict[str, Any]:
    """The lock file's holder, or {} when there is none (or it is being written)."""
    try:
        fd = os.open(file, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0))
    except OSError:
        return {}
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return {"special": True}
        data = os.read(fd, 4096)
    finally:
        os.close(fd)
    try:
        doc = json.loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return {}
    return doc if isinstance(doc, dict) else {}


def holder(path: str | os.PathLike[str]) -> dict[str, Any] | None:
    """Who holds the lock of `path` now (host, pid, ...), or None when nobody holds it or the lock is stale."""
    file = lock_path(path)
    doc = _read(file)
    if not os.path.lexists(file):
        return None
    return None if _stale(file, doc) else doc


def _fs_now(folder: str) -> float:
    """The filesystem's clock: the modification time of a file made in `folder` now."""
    probe = os.path.join(folder, f".brontide-clock-{secrets.token_hex(6)}")
    try:
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except OSError:  # a folder this process cannot write: its own clock must do
        return time.time()
    try:
        return os.fstat(fd).st_mtime
    finally:
        os.close(fd)
        os.unlink(probe)


def _stale(file: str, doc: dict[str, Any]) -> bool:
    if doc.get("host") == _HOST and doc.get("boot") == _BOOT and isinstance(doc.get("pid"), int):
        if not process_alive(doc["pid"]):
            return True
    try:
        beat = os.lstat(file).st_mtime
    except FileNotFoundError:
        return True
    return _fs_now(os.path.dirname(file)) - beat > STALE_S


def _busy(path: str, doc: dict[str, Any]) -> InputError:
    who = (f" (process {doc.get('pid')} on {doc.get('host')})" if doc.get("host") else "")
    return InputError(f"is being written by another run at this moment{who}; wait until it ends (or stop it), "
                      "then run again", field="lock", file=path)


def _own_name(file: str, kind: str, token: str) -> str:
    """A file of this process beside the lock: ``<lock>.<kind>.<pid>.<token>.<host>``."""
    return f"{file}.{kind}.{os.getpid()}.{token[:8]}.{_HOST}"


def _remove_leftovers(file: str) -> None:
    """Removes the files beside the lock that processes of this host left when they were killed."""
    folder, base = os.path.split(file)
    for name in os.listdir(folder):
        parts = name[len(base) + 1:].split(".", 3) if name.startswith(base + ".") else []
        if len(parts) == 4 and parts[0] in ("new", "stale") and parts[1].isdigit() and parts[3] == _HOST \
                and not process_alive(int(parts[1])):
            try:
                os.unlink(os.path.join(folder, name))
            except FileNotFoundError:
                pass


def acquire(path: str | os.PathLike[str]) -> Lock:
    """Takes the lock of `path` (a store, an output folder), or refuses naming who holds it."""
    p = os.fspath(path)
    file = lock_path(p)
    token = secrets.token_hex(16)
    _remove_leftovers(file)
    mine = _own_name(file, "new", token)
    body = json.dumps({"host": _HOST, "boot": _BOOT, "pid": os.getpid(), "token": token,
                       "since": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}).encode()
    fd = os.open(mine, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, body)
        os.fsync(fd)
    finally:
        os.close(fd)
    try:
        for _ in range(3):  # a stale lock moved aside by another run at this moment: try again
            try:
                os.link(mine, file)
                return Lock(p, file, token)
            except FileExistsError:
                pass
            except OSError as e:
                # NFS may report a failure for a link that was made (its reply lost): the count tells.
                if e.errno in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP) or os.stat(mine).st_nlink != 2:
                    raise
                return Lock(p, file, token)
            doc = _read(file)
            if doc.get("special"):
                raise InputError("is not a regular file; remove it", field="lock", file=file)
            if not _stale(file, doc):
                raise _busy(p, doc)
            aside = _own_name(file, "stale", token)
            try:
                os.rename(file, aside)
            except FileNotFoundError:
                continue
            if _read(aside).get("token") != doc.get("token"):
                # Another run took the stale lock over between our look and the move: give it back.
                try:
                    os.link(aside, file)
                except FileExistsError:
                    pass
                os.unlink(aside)
                raise _busy(p, doc)
            os.unlink(aside)
        raise _busy(p, _read(file))
    finally:
        os.unlink(mine)


@contextmanager
def held(path: str | os.PathLike[str]) -> Iterator[Lock]:
    """The lock of `path` for the length of a ``with`` block."""
    lock = acquire(path)
    try:
        yield lock
    finally:
        lock.release()
