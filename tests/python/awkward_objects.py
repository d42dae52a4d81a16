"""Awkward arguments shared by the tests: objects that pass a first check and then
misbehave, and arrays that are right in type but wrong in layout."""

import numpy as np


class SubArray(np.ndarray):
    """An ndarray subclass, accepted wherever an ndarray is."""


class Index:
    """An integer-like object: only __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatRaises:
    def __float__(self):
        raise ZeroDivisionError("float conversion failed")


class IndexRaises:
    def __index__(self):
        raise RuntimeError("no index today")


class IndexNotInt:
    def __index__(self):
        return 1.5  # not an int: the interpreter's index conversion rejects it


class GetItemRaises:
    """Passes the sequence check, then fails while it is read."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise LookupError("item unavailable")


class IterRaises:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        return 1

    def __iter__(self):
        raise RuntimeError("no iteration today")


class EndlessLies:
    """Claims one item but yields five when iterated."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i >= 5:
            raise IndexError(i)
        return i


def misaligned(values, dtype):
    """A one-dimensional array of `values` whose data is not aligned for `dtype`."""
    dtype = np.dtype(dtype)
    raw = np.zeros(len(values) * dtype.itemsize + 1, dtype=np.uint8)
    out = raw[1:].view(dtype)
    out[...] = values
    assert not out.flags.aligned
    return out
