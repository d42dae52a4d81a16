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
with zeros to well past their length, so nothing wraps around; the tails the
filters spread before each input's start and past its end stay in the output
wherever its grid reaches. Records are filtered a block of rows at a time, so
the memory needed stays a few times that of the inputs and the output.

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


def _check(m: Motion, name: str) -> tuple[NDArray[Any], float, float]:
    # Kept in its own dtype (a float32 Records stays float32): rows are
    # converted to float64 a block at a time.
    acc = np.asarray(m.acceleration)
    if acc.dtype.kind not in "fiu":
        acc = np.asarray(acc, dtype=np.float64)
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
    the later end; each input counts as zero outside its own span, and its
    filtered version keeps its tails on either side of that span.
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
    n_lo, n_hi = lo_acc.shape[-1], hi_acc.shape[-1]
    lo_end = lo_start + lo_dt * (n_lo - 1)
    hi_end = hi_start + hi_dt * (n_hi - 1)
    before = max(0, math.ceil((hi_start - lo_start) / hi_dt - 1e-9))
    after = max(0, math.ceil((lo_end - hi_end) / hi_dt - 1e-9))
    n_out = before + n_hi + after
    start = hi_start - before * hi_dt
    times = start + hi_dt * np.arange(n_out)

    lead = hi_acc.shape[:-1]
    n_rows = math.prod(lead)
    lo_rows = lo_acc.reshape(n_rows, n_lo)
    hi_rows = hi_acc.reshape(n_rows, n_hi)
    out = np.zeros((n_rows, n_out))

    # Each filtered record is a circular buffer of its padded length: the
    # record, then the tail the zero-phase filter spreads past its end, then
    # (wrapped round) the tail before its start. Every output time within
    # half the padding of the record reads it, so both tails stay in the
    # output and the two gains still add up to one near the ends.

    # High records: high-passed on their own grid; output sample k is high's
    # sample k - before.
    hi_len = _padded_length(n_hi)
    hi_gain = 1.0 - _low_pass_gain(np.fft.rfftfreq(hi_len, hi_dt), fm)
    hi_index = np.arange(n_out) - before
    hi_reach = (hi_len - n_hi) // 2
    hi_take = (hi_index >= -hi_reach) & (hi_index < n_hi + hi_reach)
    hi_cols = hi_index[hi_take] % hi_len

    # Low records: low-passed on their own grid, resampled band-limited onto a
    # fine grid (zero-padded spectrum) and read at the output times by linear
    # interpolation there.
    lo_len = _padded_length(n_lo)
    lo_gain = _low_pass_gain(np.fft.rfftfreq(lo_len, lo_dt), fm)
    factor = max(1, math.ceil(8.0 * lo_dt / hi_dt))
    fine_len = lo_len * factor
    position = (times - lo_start) / (lo_dt / factor)
    lo_reach = 0.5 * (lo_len - n_lo) * factor
    lo_take = (position >= -lo_reach) & (position <= (n_lo - 1) * factor + lo_reach)
    pos = position[lo_take]
    floor = np.floor(pos)
    frac = pos - floor
    i0 = floor.astype(np.int64) % fine_len
    i1 = (i0 + 1) % fine_len

    # A block of rows at a time, so the padded and fine buffers (the fine one
    # is 16 to 160 times a low record) stay a bounded share of the memory.
    row_bytes = 8 * (2 * fine_len + 2 * hi_len)
    budget = max(1 << 22, 8 * (lo_rows.size + hi_rows.size + out.size) // 4)
    block = max(1, min(n_rows, budget // row_bytes))
    for r0 in range(0, n_rows, block):
        rows = slice(r0, min(n_rows, r0 + block))
        spec = np.fft.rfft(np.asarray(hi_rows[rows], dtype=np.float64), n=hi_len, axis=-1)
        spec *= hi_gain
        filtered = np.fft.irfft(spec, n=hi_len, axis=-1)
        out[rows, hi_take] = filtered[:, hi_cols]
        del spec, filtered
        spec = np.fft.rfft(np.asarray(lo_rows[rows], dtype=np.float64), n=lo_len, axis=-1)
        spec *= lo_gain
        fine = np.fft.irfft(spec, n=fine_len, axis=-1)
        del spec
        fine *= factor
        out[rows, lo_take] += fine[:, i0] * (1.0 - frac) + fine[:, i1] * frac
        del fine
    return Motion(acceleration=out.reshape(lead + (n_out,)), dt=hi_dt, start_s=start)
