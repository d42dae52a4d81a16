"""The one door the metadata, ASDF and flatfile writers go through to put a file on disk: whole or not at all."""

from __future__ import annotations

import os
from collections.abc import Callable

from . import _atomic

__all__ = ["write_file"]

PathLike = str | os.PathLike[str]


def write_file(path: PathLike, write: Callable[[str], None]) -> str:
    """Writes the file `path` by calling `write` with a file name to write; returns `path`'s name.

    `write` writes a temporary name beside `path` (an empty file already there),
    renamed to `path` once it is complete (`brontide.io._atomic.replacing`): a write
    that fails or is interrupted leaves no half-written file and removes its
    temporary file.
    """
    name = os.fspath(path)
    with _atomic.replacing(name) as tmp:
        write(tmp)
    return name
