"""The one door the metadata and ASDF writers go through to put a file on disk: whole or not at all."""

from __future__ import annotations

import os
from collections.abc import Callable

__all__ = ["write_file"]

PathLike = str | os.PathLike[str]


def write_file(path: PathLike, write: Callable[[str], None]) -> str:
    """Writes the file `path` by calling `write` with a file name to write; returns `path`'s name.

    `write` writes a temporary name beside `path`, renamed to `path` once it is
    complete: a write that fails or is interrupted leaves no half-written file
    (which a later run would take for a finished one, or refuse to replace), and
    removes its temporary file. Every writer of event.xml, stations.xml and ASDF
    files calls this, so that another way of writing safely changes one function.
    """
    name = os.fspath(path)
    partial = f"{name}.partial"
    try:
        write(partial)
        os.replace(partial, name)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    return name
