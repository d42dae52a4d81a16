"""Intensity measures of acceleration records.

Every function takes records shaped ``(..., n_time)`` (any number of leading
axes: components, stations, ...) sampled at ``dt`` seconds and returns one
value, or one row, per record. Results are float64 in the units of the input
(acceleration), of the input times seconds (velocity, Arias intensity) or in
seconds (durations). The work runs in the compiled module
:mod:`brontide._measures` on a pool of threads with the interpreter lock
released.

Oscillators (psa, rotd) are solved exactly for an excitation linear between
samples (Nigam & Jennings 1969), with peaks found between samples. Two
frequency-domain steps (FFTW, single precision, in the compiled module) come
first, so that the result is that of the band-limited record the samples
stand for: an oscillator period shorter than ten samples is computed on the
record resampled (zero-padded spectrum) by the power of two that gives it ten
samples, and the spectrum is divided by the sinc² filter that linear
interpolation at the kernel's step applies. PGV is the peak of the velocity
records brontide writes (integrated with a 0.05 Hz zero-phase high-pass, see
`pgv`); without the high-pass, velocity is exact for acceleration linear
between samples. The integral of a² (Arias intensity,
the Husid curve) is the trapezoid rule on the samples, the energy of the
band-limited record they stand for (the square of the linear interpolant
would lose 6.4 % of a sine of ten samples per period). PGA is the peak of the
samples; the band-limited record, which psa and rotd tend to at short
periods, can peak a few percent higher between samples.

Inputs must be finite: a NaN or infinity is reported with its index.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from brontide import _measures
from brontide._errors import InputError
from brontide._threads import capped_threads
from brontide.io._quantity import DEFAULT_CORNER_HZ, integrate

if TYPE_CHECKING:
    from brontide.records import Records

__all__ = [
    "arias",
    "pga",
    "pgv",
    "psa",
    "rotd",
    "rotd_peak",
    "rotd50_key",
    "significant_duration",
    "smoothed_fas",
    "station_table",
]

Float64Array = NDArray[np.float64]
_RecordArray = TypeVar("_RecordArray", NDArray[np.float64], NDArray[np.float32])

#: Standard gravity in cm/s², the default for records in cm/s².
STANDARD_GRAVITY_CM_S2 = 980.665

# ---------------------------------------------------------------------------
# input checks
# ---------------------------------------------------------------------------


def _records(acc: ArrayLike, name: str = "acc") -> Float64Array:
    try:
        arr = np.asarray(acc, dtype=np.float64)
    except (TypeError, ValueError) as err:
        raise InputError(f"{name} must be an array of numbers: {err}") from None
    return _checked_records(arr, name)


def _checked_records(arr: _RecordArray, name: str) -> _RecordArray:
    if arr.ndim < 1:
        raise InputError(f"{name} must have a time axis (last axis), got a scalar")
    bad = ~np.isfinite(arr)
    if bad.any():
        index = tuple(int(i) for i in np.argwhere(bad)[0])
        raise InputError(f"{name} must be finite, got {arr[index]} at index {index}")
    return arr


def _step(dt: float) -> float:
    try:
        value = float(dt)
    except (TypeError, ValueError):
        raise InputError(f"dt must be a number of seconds, got {dt!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise InputError(f"dt must be a finite positive number of seconds, got {dt!r}")
    return value


def _positive_vector(values: ArrayLike, name: str) -> Float64Array:
    try:
        arr = np.atleast_1d(np.asarray(values, dtype=np.float64))
    except (TypeError, ValueError) as err:
        raise InputError(f"{name} must be a sequence of numbers: {err}") from None
    if arr.ndim != 1 or arr.size == 0:
        raise InputError(f"{name} must be a non-empty one-dimensional sequence, got shape {arr.shape}")
    for i, value in enumerate(arr):
        if not (math.isfinite(value) and value > 0.0):
            raise InputError(f"{name}[{i}] must be finite and positive, got {value}")
    return np.ascontiguousarray(arr)


#: Bounds of the oscillator periods. An oscillator period shorter than ten samples is computed on the record
#: resampled by the power of two that gives it ten: below a tenth of dt (a factor above 64), or where the
#: resampled record would pass 2^27 samples, memory runs out, and an oscillator that far above the Nyquist
#: frequency only follows the ground (PSA is the band-limited record's peak). The oscillator rings on for half
#: a period after the record, one step per sample: beyond a million dt that takes minutes, and the oscillator
#: hardly moves.
MIN_PERIOD_DT = 0.1
MAX_RESAMPLED = 2**27
MAX_PERIOD_DT = 1e6


def _oscillator_periods(values: ArrayLike, name: str, dt: float, n_time: int) -> Float64Array:
    """`_positive_vector`, each period also within the bounds above for records of `n_time` samples at `dt`."""
    t = _positive_vector(values, name)
    lo = max(MIN_PERIOD_DT * dt, 10.0 * dt * n_time / MAX_RESAMPLED)
    hi = MAX_PERIOD_DT * dt
    for i, value in enumerate(t):
        if not lo <= value <= hi:
            raise InputError(f"{name}[{i}] = {value:g} s is outside [{lo:g}, {hi:g}] s, the periods that records of "
                             f"{n_time} samples at dt = {dt:g} s can be measured at")
    return t


def _damping(damping: float) -> float:
    value = float(damping)
    if not (0.0 <= value < 1.0):
        raise InputError(f"damping must be a ratio in [0, 1), got {damping!r}")
    return value


def _threads(threads: int | None) -> int:
    if threads is None:
        return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise InputError(f"threads must be a positive integer or None, got {threads!r}")
    return capped_threads(threads)


def _flat(arr: _RecordArray) -> _RecordArray:
    """(..., n_time) as (records, n_time), C-contiguous (also when n_time is 0)."""
    return np.ascontiguousarray(arr.reshape(math.prod(arr.shape[:-1]), arr.shape[-1]))


def _is_single(x: ArrayLike) -> bool:
    """Whether x is a float32 NumPy array in the machine's byte order."""
    return isinstance(x, np.ndarray) and x.dtype == np.dtype(np.float32)


# ---------------------------------------------------------------------------
# oscillator measures
# ---------------------------------------------------------------------------


def psa(
    acc: ArrayLike,
    dt: float,
    periods: ArrayLike,
    damping: float = 0.05,
    *,
    threads: int | None = None,
) -> Float64Array:
    """Pseudo-spectral acceleration, ω² max|x|, of each record at each period.

    acc: records (..., n_time), any units of acceleration; dt: sample interval
    (s); periods: oscillator periods (s); damping: ratio of critical.
    Returns (..., n_periods) in the units of acc.

    The oscillator starts at rest, is solved exactly for the record taken as
    linear between samples, and rings on for half a period after the record;
    the peak is found between samples (cubic through the exact x and v).
    Periods shorter than ten samples are computed on the record resampled in
    the frequency domain by the power of two that gives them ten samples; the
    low-pass of linear interpolation is undone in the frequency domain first.
    """
    arr = _records(acc)
    step = _step(dt)
    t = _oscillator_periods(periods, "periods", step, arr.shape[-1])
    zeta = _damping(damping)
    n_threads = _threads(threads)
    out = _measures.psa(_flat(arr), step, t, zeta, n_threads)
    return out.reshape(arr.shape[:-1] + (t.size,))


def rotd(
    a: ArrayLike,
    b: ArrayLike,
    dt: float,
    periods: ArrayLike,
    percentiles: Sequence[float] = (50, 100),
    damping: float = 0.05,
    *,
    angles_deg: ArrayLike | None = None,
    threads: int | None = None,
    band_limited: bool = True,
) -> Float64Array:
    """Rotated spectra RotDnn of two orthogonal horizontal components.

    a, b: the two horizontals (..., n_time), same shape and units; dt: sample
    interval (s); periods (s); percentiles: nn in 0..100; damping: ratio of
    critical; angles_deg: rotation angles (default 0, 1, ..., 179 degrees).
    Returns (..., n_percentiles, n_periods) in the units of a and b: for each
    angle θ, ω² times the peak over time of |x_a cos θ + x_b sin θ| from the two
    oscillator responses (not from rotated records), then the nn-th percentile
    over the angles, interpolated linearly between ranks (as numpy.percentile).
    RotD100 is the largest, RotD50 the median.

    Periods shorter than ten samples are computed on the records resampled in
    the frequency domain by the power of two that gives them ten samples; the
    low-pass of linear interpolation is undone in the frequency domain first,
    and peaks are found between samples, as in psa. With ``band_limited=False``
    the records are taken as they are, linear between samples, at every period
    (the exact recursion of Nigam & Jennings 1969 on the piecewise-linear
    record, as strong-motion flatfiles such as NGA-West2's define PSA); peaks
    are still found between samples.
    """
    xa: NDArray[np.float64] | NDArray[np.float32]
    xb: NDArray[np.float64] | NDArray[np.float32]
    flat_a: NDArray[np.float64] | NDArray[np.float32]
    flat_b: NDArray[np.float64] | NDArray[np.float32]
    if band_limited and _is_single(a) and _is_single(b):
        # The resampling's transforms are single precision: float32 records
        # give the same values as their float64 copies, without the copies.
        a32 = _checked_records(np.asarray(a, dtype=np.float32), "a")
        b32 = _checked_records(np.asarray(b, dtype=np.float32), "b")
        xa, xb, flat_a, flat_b = a32, b32, _flat(a32), _flat(b32)
    else:
        a64 = _records(a, "a")
        b64 = _records(b, "b")
        xa, xb, flat_a, flat_b = a64, b64, _flat(a64), _flat(b64)
    if xa.shape != xb.shape:
        raise InputError(f"a and b must have the same shape, got {xa.shape} and {xb.shape}")
    step = _step(dt)
    t = _oscillator_periods(periods, "periods", step, xa.shape[-1])
    q = np.atleast_1d(np.asarray(percentiles, dtype=np.float64))
    if q.ndim != 1 or q.size == 0:
        raise InputError(f"percentiles must be a non-empty sequence, got {percentiles!r}")
    for i, value in enumerate(q):
        if not (0.0 <= value <= 100.0):
            raise InputError(f"percentiles[{i}] must be in [0, 100], got {value}")
    angles = (
        np.arange(180, dtype=np.float64)
        if angles_deg is None
        else np.atleast_1d(np.asarray(angles_deg, dtype=np.float64))
    )
    if angles.ndim != 1 or angles.size == 0 or not np.isfinite(angles).all():
        raise InputError("angles_deg must be a non-empty sequence of finite angles")
    radians = np.ascontiguousarray(np.deg2rad(angles))
    zeta = _damping(damping)
    n_threads = _threads(threads)
    if band_limited:
        out = _measures.rotd(flat_a, flat_b, step, t, np.ascontiguousarray(q), radians, zeta, n_threads)
    else:
        out = _rotd_piecewise_linear(flat_a, flat_b, step, t, np.ascontiguousarray(q), radians, zeta, n_threads)
    return out.reshape(xa.shape[:-1] + (q.size, t.size))


#: Samples per period below which the piecewise-linear record is refined for its peaks.
_PEAK_SAMPLES_PER_PERIOD = 20
#: Refined samples (records x samples) taken at once, to bound the memory of a refinement.
_REFINED_BLOCK = 1 << 22


def _rotd_piecewise_linear(a: NDArray[np.floating], b: NDArray[np.floating], dt: float, t: Float64Array,
                           q: Float64Array, radians: Float64Array, zeta: float, threads: int) -> Float64Array:
    """RotD of records (n, n_time) taken as linear between samples, at every period.

    The oscillator recursion is exact for such records, but its peaks are found
    between samples by a cubic, which misses crests where a period spans few
    samples (4 % low at 1.5 samples per period). A period of fewer than 20
    samples is therefore computed on the record interpolated linearly onto a
    step a power of two finer, which leaves the excitation exactly as it was
    and gives the period at least 20 samples; the peaks are then within 2e-5
    of those of the response on a 200 times finer step (on the small scenario's
    records, 1.5 to 50 samples per period).
    """
    a64 = np.ascontiguousarray(a, dtype=np.float64)
    b64 = np.ascontiguousarray(b, dtype=np.float64)
    n, n_time = a64.shape
    out = np.empty((n, q.size, t.size))
    refine = np.ones(t.size, dtype=np.int64)
    if n_time > 1:
        for j, period in enumerate(t):
            while period / (dt / refine[j]) < _PEAK_SAMPLES_PER_PERIOD:
                refine[j] *= 2
    for m in np.unique(refine):
        cols = np.nonzero(refine == m)[0]
        periods = np.ascontiguousarray(t[cols])
        if m == 1:
            out[:, :, cols] = _measures.rotd(a64, b64, dt, periods, q, radians, zeta, threads, band_limited=False)
            continue
        frac = np.arange(m, dtype=np.float64) / m
        rows = max(1, _REFINED_BLOCK // (n_time * int(m)))
        for start in range(0, n, rows):
            part = slice(start, min(n, start + rows))

            def fine(x: Float64Array) -> Float64Array:
                steps = x[:, :-1, None] + (x[:, 1:] - x[:, :-1])[:, :, None] * frac
                return np.ascontiguousarray(np.concatenate([steps.reshape(x.shape[0], -1), x[:, -1:]], axis=1))

            out[part][:, :, cols] = _measures.rotd(fine(a64[part]), fine(b64[part]), dt / m, periods, q, radians,
                                                   zeta, threads, band_limited=False)
    return out


# ---------------------------------------------------------------------------
# time-series measures
# ---------------------------------------------------------------------------


def pga(acc: ArrayLike, *, threads: int | None = None) -> Float64Array:
    """Peak ground acceleration max|a| of each record (..., n_time) -> (...), units of acc.

    The peak of the samples, as record processing reports it. psa and rotd
    work on the band-limited record the samples stand for, whose peak between
    samples can be a few percent higher (at 100 samples/s), so PSA at periods
    near 0.01 s can exceed this PGA by as much.
    """
    arr = _records(acc)
    out = _measures.peaks(_flat(arr), 1.0, _threads(threads))[:, 0]
    return out.reshape(arr.shape[:-1])


def pgv(acc: ArrayLike, dt: float, *, corner_hz: float | None = DEFAULT_CORNER_HZ,
        threads: int | None = None) -> Float64Array:
    """Peak ground velocity of each record (..., n_time) -> (...), units of acc times s.

    The one PGV of the package (`brontide.Records.pgv`, ``brontide measures``,
    the flatfile): the peak of the velocity records ``brontide run --quantity
    velocity`` writes, `brontide.io.integrate` of the records, whose zero-phase
    Butterworth high-pass of corner `corner_hz` (0.05 Hz) is the baseline
    treatment of record processing. ``corner_hz=None`` gives the velocity by the
    trapezoid rule from rest without baseline treatment (exact for acceleration
    linear between samples). cm/s for records in cm/s².
    """
    arr = _records(acc)
    if corner_hz is None:
        out = _measures.peaks(_flat(arr), _step(dt), _threads(threads))[:, 1]
        return out.reshape(arr.shape[:-1])
    flat = _flat(arr)
    out = np.empty(flat.shape[0])
    rows = 256  # records integrated at a time: the transforms hold a few padded copies of them
    for start in range(0, flat.shape[0], rows):
        part = slice(start, start + rows)
        out[part] = pga(integrate(flat[part], _step(dt), "velocity", corner_hz), threads=threads)
    return out.reshape(arr.shape[:-1])


def rotd_peak(a: ArrayLike, b: ArrayLike, percentiles: Sequence[float] = (50,), *,
              angles_deg: ArrayLike | None = None) -> Float64Array:
    """RotDnn of the peaks of two orthogonal horizontal series (..., n_time): PGA, or PGV of velocities.

    For each angle θ (default 0, 1, ..., 179 degrees) the peak over the samples of
    |a cos θ + b sin θ|, then the nn-th percentile over the angles, linear between
    ranks (as numpy.percentile, and as `rotd`). Returns (..., n_percentiles) in the
    units of a and b; RotD50 of the acceleration records is the PGA of NGA-West2.
    """
    xa = _records(a, "a")
    xb = _records(b, "b")
    if xa.shape != xb.shape:
        raise InputError(f"a and b must have the same shape, got {xa.shape} and {xb.shape}")
    angles = np.arange(180, dtype=np.float64) if angles_deg is None else \
        np.atleast_1d(np.asarray(angles_deg, dtype=np.float64))
    q = np.atleast_1d(np.asarray(percentiles, dtype=np.float64))
    if angles.ndim != 1 or angles.size == 0 or not np.isfinite(angles).all():
        raise InputError("angles_deg must be a non-empty sequence of finite angles")
    if q.ndim != 1 or q.size == 0 or not ((q >= 0) & (q <= 100)).all():
        raise InputError(f"percentiles must be a non-empty sequence in [0, 100], got {percentiles!r}")
    peaks = np.empty(xa.shape[:-1] + (angles.size,))
    if xa.shape[-1] == 0:
        peaks[...] = 0.0
    else:
        for k, theta in enumerate(np.deg2rad(angles)):
            peaks[..., k] = np.abs(xa * math.cos(theta) + xb * math.sin(theta)).max(axis=-1)
    return np.moveaxis(np.percentile(peaks, q, axis=-1), 0, -1)


def arias(
    acc: ArrayLike, dt: float, g: float = STANDARD_GRAVITY_CM_S2, *, threads: int | None = None
) -> Float64Array:
    """Arias intensity π/(2g) ∫a² dt of each record (..., n_time) -> (...).

    g is gravity in the units of acc (the default is cm/s², for records in
    cm/s²); the result is in the units of acc times s (cm/s by default; divide
    by 100 for m/s). The integral is the trapezoid rule on the samples,
    dt Σ (a_i² + a_{i+1}²) / 2: the energy of the band-limited record the
    samples stand for (for a sine below the Nyquist frequency over whole
    cycles, exactly A² T / 2).
    """
    arr = _records(acc)
    gravity = float(g)
    if not (math.isfinite(gravity) and gravity > 0.0):
        raise InputError(f"g must be a finite positive acceleration, got {g!r}")
    total = _measures.husid(_flat(arr), _step(dt), np.empty(0), _threads(threads))[:, 0]
    return (math.pi / (2.0 * gravity) * total).reshape(arr.shape[:-1])


def significant_duration(
    acc: ArrayLike,
    dt: float,
    ranges: Sequence[tuple[float, float]] = ((5.0, 75.0), (5.0, 95.0)),
    *,
    threads: int | None = None,
) -> Float64Array:
    """Significant durations (s) between percentages of the Arias intensity.

    For each (lo, hi) in ranges (percent, 0 <= lo < hi <= 100): the time
    between the Husid curve (running ∫a² dt, the trapezoid rule on the
    samples, as in arias) reaching lo % and hi % of its total, each time
    interpolated linearly between samples. Returns
    (..., n_ranges); NaN for a record without energy.
    """
    arr = _records(acc)
    pairs = [(float(lo), float(hi)) for lo, hi in ranges]
    if not pairs:
        raise InputError("ranges must hold at least one (lo, hi) pair")
    for i, (lo, hi) in enumerate(pairs):
        if not (0.0 <= lo < hi <= 100.0):
            raise InputError(f"ranges[{i}] must satisfy 0 <= lo < hi <= 100, got ({lo}, {hi})")
    fractions = np.array([p for pair in pairs for p in pair]) / 100.0
    times = _measures.husid(_flat(arr), _step(dt), fractions, _threads(threads))[:, 1:]
    durations = times[:, 1::2] - times[:, 0::2]
    return durations.reshape(arr.shape[:-1] + (len(pairs),))


def smoothed_fas(
    acc: ArrayLike,
    dt: float,
    frequencies: ArrayLike | None = None,
    bandwidth: float = 40.0,
    *,
    threads: int | None = None,
) -> tuple[Float64Array, Float64Array]:
    """Konno-Ohmachi smoothed Fourier amplitude spectra.

    The amplitude spectrum is |DFT(acc)| dt (units of acc times s) at the
    frequencies k / (n dt), k = 1 .. n/2 (numpy.fft.rfft; the zero frequency is
    left out); it is smoothed with the Konno & Ohmachi (1998) window of
    bandwidth b (40 by default) centred on each of ``frequencies`` (Hz; by
    default 100 frequencies spaced evenly in logarithm from 1/(n dt) to the
    Nyquist frequency). Returns (frequencies, smoothed (..., n_frequencies)).
    """
    arr = _records(acc)
    step = _step(dt)
    n = arr.shape[-1]
    if n < 2:
        raise InputError(f"acc must have at least 2 samples per record, got {n}")
    raw_f = np.fft.rfftfreq(n, step)[1:]
    centres = (
        np.geomspace(raw_f[0], raw_f[-1], 100)
        if frequencies is None
        else _positive_vector(frequencies, "frequencies")
    )
    b = float(bandwidth)
    if not (math.isfinite(b) and b > 0.0):
        raise InputError(f"bandwidth must be finite and positive, got {bandwidth!r}")
    amplitudes = np.abs(np.fft.rfft(_flat(arr), axis=-1))[:, 1:] * step
    smooth = _measures.konno_ohmachi(
        np.ascontiguousarray(raw_f), np.ascontiguousarray(amplitudes), np.ascontiguousarray(centres), b, _threads(threads)
    )
    return np.array(centres), smooth.reshape(arr.shape[:-1] + (centres.size,))


# ---------------------------------------------------------------------------
# per-station table of a set of records
# ---------------------------------------------------------------------------


def rotd50_key(period_s: float) -> str:
    """The `station_table` column of RotD50 at `period_s`: ``rotd50_0.1s_band_limited_cm_s2``, the period
    written in full wherever six digits would not tell it from another (``rotd50_1.0000001s_...``)."""
    text = f"{period_s:g}"
    if float(text) != period_s:
        text = repr(float(period_s))
    return f"rotd50_{text}s_band_limited_cm_s2"


def station_table(
    records: Records, periods_s: ArrayLike, *, threads: int | None = None
) -> dict[str, Float64Array]:
    """Per station, the measures ``brontide measures`` writes, as columns in their order.

    ``pga_sampled_cm_s2`` (the peak of the samples, as record processing reports
    it) and ``pgv_cm_s`` (`pgv`: the peak of the velocity records): the larger
    horizontal; ``rotd50_<T>s_band_limited_cm_s2`` (`rotd50_key`) at each of
    `periods_s` (5 % damping, on the band-limited record); ``arias_m_s``: the sum
    of the horizontals; ``d5_75_s`` and ``d5_95_s``: the mean of the horizontals
    that have energy (NaN when neither has any). Refuses records that are not
    finite (`InputError` naming the first sample), and a period given twice.
    """
    periods = _positive_vector(periods_s, "periods_s")
    keys = [rotd50_key(t) for t in periods]
    if len(set(keys)) != len(keys):
        twice = next(t for t, k in zip(periods, keys) if keys.count(k) > 1)
        raise InputError("is given twice", field="periods_s", value=float(twice))
    horizontal = np.asarray(records.acceleration[:2], dtype=np.float64)
    if not np.isfinite(horizontal).all():
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(horizontal))[0])
        raise InputError(f"has a non-finite value at {index}", field="acceleration", value=float(horizontal[index]))
    dt = records.dt
    both = significant_duration(horizontal, dt, threads=threads)
    counted = np.isfinite(both).sum(axis=0)
    durations = np.where(counted > 0, np.nansum(both, axis=0) / np.maximum(counted, 1), np.nan)
    rotd50 = rotd(horizontal[0], horizontal[1], dt, periods, percentiles=(50,), threads=threads)[:, 0]
    table = {"pga_sampled_cm_s2": pga(horizontal, threads=threads).max(axis=0),
             "pgv_cm_s": pgv(horizontal, dt, threads=threads).max(axis=0)}
    for j, key in enumerate(keys):
        table[key] = rotd50[:, j]
    table["arias_m_s"] = arias(horizontal, dt, threads=threads).sum(axis=0) / 100.0
    table["d5_75_s"] = durations[:, 0]
    table["d5_95_s"] = durations[:, 1]
    return table
