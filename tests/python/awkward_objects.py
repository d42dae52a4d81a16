"""Awkward arguments shared by the tests: objects that pass a first check and then
misbehave, and arrays that are right in type but wrong in layout."""

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt


class SubArray(np.ndarray[Any, np.dtype[Any]]):
    """An ndarray subclass, accepted wherever an ndarray is."""


class Index:
    """An integer-like object: only __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class FloatRaises:
    def __float__(self) -> float:
        raise ZeroDivisionError("float conversion failed")


class IndexRaises:
    def __index__(self) -> int:
        raise RuntimeError("no index today")


class IndexNotInt:
    def __index__(self) -> float:
        return 1.5  # not an int: the interpreter's index conversion rejects it


class GetItemRaises:
    """Passes the sequence check, then fails while it is read."""

    def __len__(self) -> int:
        return 2

    def __getitem__(self, i: int) -> int:
        raise LookupError("item unavailable")


class IterRaises:
    def __len__(self) -> int:
        return 3

    def __getitem__(self, i: int) -> int:
        return 1

    def __iter__(self) -> Any:
        raise RuntimeError("no iteration today")


class EndlessLies:
    """Claims one item but yields five when iterated."""

    def __len__(self) -> int:
        return 1

    def __getitem__(self, i: int) -> int:
        if i >= 5:
            raise IndexError(i)
        return i


def misaligned(values: Sequence[float] | npt.NDArray[Any], dtype: npt.DTypeLike) -> npt.NDArray[Any]:
    """A one-dimensional array of `values` whose data is not aligned for `dtype`."""
    dt = np.dtype(dtype)
    raw = np.zeros(len(values) * dt.itemsize + 1, dtype=np.uint8)
    out = raw[1:].view(dt)
    out[...] = values
    assert not out.flags.aligned
    return out
