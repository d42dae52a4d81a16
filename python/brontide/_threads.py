"""How many threads a run or a measure may start."""

from __future__ import annotations

import os
import warnings

from ._errors import BrontideWarning, InputError, format_value

__all__ = ["capped_threads", "thread_limit"]


def thread_limit() -> int:
    """The most threads worth starting: four per core, and at least 64.

    The work is computation: beyond the cores more threads only share them, and
    each holds its own working space; tens of thousands cannot even be started.
    """
    return max(64, 4 * (os.cpu_count() or 1))


def capped_threads(threads: int, field: str = "threads") -> int:
    """`threads` (at least 1, else refused), lowered to `thread_limit` with a warning."""
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise InputError("must be a whole number, at least 1", field=field, value=threads)
    limit = thread_limit()
    if threads > limit:
        warnings.warn(f"{field} = {format_value(threads)}: more than this machine's {os.cpu_count() or 1} core(s) "
                      f"can use; {limit} threads are started", BrontideWarning, stacklevel=3)
        return limit
    return threads
