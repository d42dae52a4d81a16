"""Conversions from what users pass (numbers, lists, arrays of any dtype) to what the module takes.

Every failure is an InputError naming the field and the value; the module's own
dtype errors (which name the wrong type, not the wanted one) are never reached.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import InputError

F32 = np.float32


def real(field: str, value: Any) -> float:
    """A real number as a Python float; refuses strings, booleans and non-numbers."""
    if isinstance(value, (bool, np.bool_, str, bytes)) or not isinstance(value, (numbers.Real, np.generic)):
        raise InputError("must be a number", field=field, value=value)
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise InputError("must be a number", field=field, value=value) from None


def real32(field: str, value: Any) -> float:
    """A real number rounded to single precision, as the module stores it."""
    return float(np.float32(real(field, value)))


def integer(field: str, value: Any) -> int:
    """An integer; integral floats are accepted, booleans and fractions refused."""
    if isinstance(value, (bool, np.bool_)):
        raise InputError("must be an integer", field=field, value=value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, (numbers.Real, np.floating)) and math.isfinite(float(value)) and float(value).is_integer():
        return int(float(value))
    raise InputError("must be an integer", field=field, value=value)


def array(field: str, value: Any, dtype: type[np.generic], ndim: int) -> npt.NDArray[Any]:
    """`value` as a read-only, C-ordered array of `dtype` with `ndim` dimensions."""
    if isinstance(value, (str, bytes)):
        raise InputError(f"must be a {ndim}-dimensional array of numbers", field=field, value=value)
    try:
        a = np.array(value, dtype=np.float64 if dtype != np.uint64 else None, copy=True)
    except (TypeError, ValueError) as e:
        why = "rows of different lengths" if "inhomogeneous" in str(e) else str(e)
        raise InputError(f"must be a {ndim}-dimensional array of numbers ({why})", field=field) from None
    if a.dtype.kind not in "fiub":
        raise InputError(f"must be an array of numbers, not of dtype {a.dtype}", field=field)
    if a.ndim == 0 and ndim == 1:
        raise InputError("must be a 1-dimensional array, got a single number", field=field, value=value)
    if a.ndim != ndim:
        raise InputError(f"must be a {ndim}-dimensional array, got {a.ndim} dimensions", field=field)
    out = np.ascontiguousarray(a.astype(dtype))
    out.flags.writeable = False
    return out


def is_scalar(value: Any) -> bool:
    """Whether `value` is a single value (not a sequence or array); ragged lists are not scalars."""
    if isinstance(value, (str, bytes)):
        return True
    try:
        return bool(np.ndim(value) == 0)
    except (ValueError, TypeError):  # a ragged nesting of lists
        return False


def first_bad(mask: npt.NDArray[np.bool_]) -> tuple[int, ...] | None:
    """The index of the first True entry in row-major order, or None."""
    if not mask.any():
        return None
    return tuple(int(i) for i in np.unravel_index(int(np.argmax(mask.ravel())), mask.shape))


def index_text(index: tuple[int, ...]) -> str:
    return "[" + ", ".join(str(i) for i in index) + "]"


def check_array(field: str, a: npt.NDArray[Any], bad: npt.NDArray[np.bool_], problem: str) -> None:
    """Raises naming the first element of `a` where `bad` holds."""
    i = first_bad(bad)
    if i is not None:
        raise InputError(problem, field=field + index_text(i), value=a[i].item())
