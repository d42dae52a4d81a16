"""The package's one error type for bad input, and its one warning category."""

from __future__ import annotations

import math
import os
from typing import Any

import numpy as np

__all__ = ["InputError", "BrontideWarning", "format_value"]


class BrontideWarning(UserWarning):
    """Something in the input that is legal but will probably not give the records you meant."""


def format_value(value: Any) -> str:
    """A value as a message shows it: numbers in their shortest form (2.0 as 2), strings quoted."""
    if isinstance(value, bool):
        return str(value).lower()
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        # A value read from a file is shown, but never more of it than a field can be.
        return repr(value if len(value) <= 40 else value[:37] + "...")
    try:
        f = float(value)
    except (TypeError, ValueError):
        return repr(value)
    if math.isnan(f):
        return "nan"
    if math.isinf(f):
        return "inf" if f > 0 else "-inf"
    if f.is_integer() and abs(f) < 1e16:
        return str(int(f))
    if abs(f) > float(np.finfo(np.float32).max):  # no single-precision value (and no overflow warning)
        return repr(f)
    f32 = np.float32(f)
    if float(f32) == f:  # a single-precision value: its shortest single-precision form
        if abs(f) >= 1e16 or abs(f) < 1e-9:  # not 30 zeros before the digits
            return np.format_float_scientific(f32, unique=True, trim="-")
        return np.format_float_positional(f32, unique=True, trim="-")
    return repr(f)


_UNSET: Any = object()


class InputError(ValueError):
    """Bad input, with the file, the line, the field and the value it concerns.

    `str(error)` is one line: ``file:line: field = value: problem``, with the parts
    that are not known left out. The command line prints exactly that line.
    """

    def __init__(
        self,
        problem: str,
        *,
        field: str | None = None,
        value: Any = _UNSET,
        file: str | os.PathLike[str] | None = None,
        line: int | None = None,
    ) -> None:
        self.problem = problem
        self.field = field
        self.value = value
        self.file = None if file is None else os.fspath(file)
        self.line = line
        super().__init__(self._text())

    def _text(self) -> str:
        where = ""
        if self.file is not None:
            where = self.file + (f":{self.line}" if self.line is not None else "") + ": "
        what = ""
        if self.field is not None:
            what = self.field
            if self.value is not _UNSET:
                what += f" = {format_value(self.value)}"
            what += ": "
        return where + what + self.problem

    def at(self, file: str | os.PathLike[str], line: int | None = None, prefix: str | None = None) -> InputError:
        """The same error located in `file` (and `line`); `prefix` goes before the field name."""
        field = self.field
        if prefix is not None:
            field = prefix if field is None else f"{prefix} {field}"
        return InputError(
            self.problem,
            field=field,
            value=self.value,
            file=self.file if self.file is not None else file,
            line=self.line if self.line is not None else line,
        )
