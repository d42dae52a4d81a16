"""Hybrid broadband records: low frequencies from one simulation, high from another.

:func:`merge` low-passes the low-frequency records and high-passes the
high-frequency ones at the matching frequency ``f_match`` and adds them, on
the high-frequency records' time grid. The two filters are 4th-order
Butterworth filters applied forward and backward (zero phase), so their
gains, 1 / (1 + (f/f_match)^8) and (f/f_match)^8 / (1 + (f/f_match)^8), add
up to exactly one at every frequency: where both inputs agree the sum is the
input unchanged. Below f_match / 2 the low-pass gain is above 0.996 and the
high-pass gain below 0.004; above 2 f_match the other way round.

The filters are applied in the frequency domain (numpy.fft) to records padded
with zeros to well past their length, so nothing wraps around.

Resampling: the output keeps the high-frequency records' dt and sample times,
extended to cover both inputs. The low-frequency records (any dt, their own
start time) are low-passed on their own grid, then resampled band-limited: the
spectrum is zero-padded to a step at most an eighth of the output's, and the
output times are read by linear interpolation on that fine grid (an error
below 1e-4 up to 2 f_match for any f_match under a twentieth of the output
sampling rate).
"""

from __future__ import annotations

import math
from typing import Any
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["Motion", "merge"]

Float64Array = NDArray[np.float64]


@dataclass(frozen=True)
class Motion:
    """Records on a regular time grid.

    acceleration: (..., n_time), any leading axes (components, stations), any
    units (both inputs of :func:`merge` in the same ones); dt: sample interval
    (s); start_s: time of the first sample (s) on a clock shared by the inputs
    (for example seconds after the origin time).
    """

    acceleration: ArrayLike
    dt: float
    start_s: float = 0.0

    @classmethod
    def from_records(cls, records: Any, start_s: float = 0.0) -> Motion:
        """The acceleration (3, n_station, n_time) and dt of a brontide Records;
        start_s is the time of its first sample on the clock of the other input."""
        return cls(acceleration=records.acceleration, dt=float(records.dt), start_s=start_s)

    def times(self) -> Float64Array:
        """Sample times (s)."""
        n = np.shape(self.acceleration)[-1]
        return self.start_s + self.dt * np.arange(n, dtype=np.float64)


def _check(m: Motion, name: str) -> tuple[Float64Array, float, float]:
    acc = np.asarray(m.acceleration, dtype=np.float64)
    if acc.ndim < 1 or acc.shape[-1] < 2:
        raise ValueError(f"{name}.acceleration must have a time axis of at least 2 samples, got shape {acc.shape}")
    if not np.isfinite(acc).all():
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(acc))[0])
        raise ValueError(f"{name}.acceleration must be finite, got {acc[index]} at index {index}")
    dt = float(m.dt)
    if not (math.isfinite(dt) and dt > 0.0):
        raise ValueError(f"{name}.dt must be a finite positive number of seconds, got {m.dt!r}")
    start = float(m.start_s)
    if not math.isfinite(start):
        raise ValueError(f"{name}.start_s must be finite, got {m.start_s!r}")
    return acc, dt, start


def _padded_length(n: int) -> int:
    # A power of two at least twice the record: the filters' impulse responses
    # decay long before they could wrap around.
    return 1 << max(1, (2 * n - 1).bit_length())


def _low_pass_gain(f: NDArray[np.floating[Any]], f_match: float) -> Float64Array:
    return np.asarray(1.0 / (1.0 + (f / f_match) ** 8), dtype=np.float64)


def merge(low: Motion, high: Motion, f_match: float = 1.0) -> Motion:
    """Hybrid broadband records from low- and high-frequency ones.

    low, high: records of the same leading shape (same components and
    stations, same units); f_match: matching frequency (Hz), below both
    inputs' Nyquist frequencies and at most a twentieth of the high
    records' sampling rate. Returns a Motion with high's dt, starting at the
    earlier of the two starts (on high's sample grid) and ending at or after
    the later end; each input counts as zero outside its own span.
    """
    lo_acc, lo_dt, lo_start = _check(low, "low")
    hi_acc, hi_dt, hi_start = _check(high, "high")
    if lo_acc.shape[:-1] != hi_acc.shape[:-1]:
        raise ValueError(
            f"low and high must have the same leading shape, got {lo_acc.shape[:-1]} and {hi_acc.shape[:-1]}"
        )
    fm = float(f_match)
    if not (math.isfinite(fm) and fm > 0.0):
        raise ValueError(f"f_match must be a finite positive frequency (Hz), got {f_match!r}")
    if fm >= 0.5 / lo_dt:
        raise ValueError(f"f_match = {fm} Hz must be below the low records' Nyquist frequency {0.5 / lo_dt:g} Hz")
    if fm > 0.05 / hi_dt:
        raise ValueError(f"f_match = {fm} Hz must be at most {0.05 / hi_dt:g} Hz (a twentieth of the high records' rate)")

    # Output grid: high's samples, extended both ways.
    lo_end = lo_start + lo_dt * (lo_acc.shape[-1] - 1)
    hi_end = hi_start + hi_dt * (hi_acc.shape[-1] - 1)
    before = max(0, math.ceil((hi_start - lo_start) / hi_dt - 1e-9))
    after = max(0, math.ceil((lo_end - hi_end) / hi_dt - 1e-9))
    n_out = before + hi_acc.shape[-1] + after
    start = hi_start - before * hi_dt
    times = start + hi_dt * np.arange(n_out)

    # High-pass the high records on their own grid.
    n_hi = hi_acc.shape[-1]
    length = _padded_length(n_hi)
    spec = np.fft.rfft(hi_acc, n=length, axis=-1)
    spec *= 1.0 - _low_pass_gain(np.fft.rfftfreq(length, hi_dt), fm)
    hi_part = np.fft.irfft(spec, n=length, axis=-1)[..., :n_hi]

    # Low-pass the low records on their own grid, then resample them onto a
    # fine grid (band-limited, by zero-padding the spectrum) and read the
    # output times from it.
    n_lo = lo_acc.shape[-1]
    length = _padded_length(n_lo)
    spec = np.fft.rfft(lo_acc, n=length, axis=-1)
    spec *= _low_pass_gain(np.fft.rfftfreq(length, lo_dt), fm)
    factor = max(1, math.ceil(8.0 * lo_dt / hi_dt))
    fine = np.fft.irfft(spec, n=length * factor, axis=-1) * factor
    fine_dt = lo_dt / factor
    fine_n = (n_lo - 1) * factor + 1
    position = (times - lo_start) / fine_dt
    inside = (position >= 0.0) & (position <= fine_n - 1)
    lo_part = np.zeros(lo_acc.shape[:-1] + (n_out,))
    pos = position[inside]
    i0 = np.minimum(np.floor(pos).astype(np.int64), fine_n - 2)
    frac = pos - i0
    lo_part[..., inside] = fine[..., i0] * (1.0 - frac) + fine[..., i0 + 1] * frac

    out = lo_part
    out[..., before : before + n_hi] += hi_part
    return Motion(acceleration=out, dt=hi_dt, start_s=start)
