"""Validation of simulated records: against the empirical models, and against recorded motions.

`validate` takes one or more runs (records with the scenario they were made
from: several events, or several realisations of one) and measures what a
reviewer of a simulation method looks at:

- **the ground-motion models** (the four NGA-West2 models through pygmm, each
  run's scenario giving the models its own source, each station its own
  distances and Vs30, as `brontide.gmm.compare_gmm` does): per model, period and
  rupture-distance band, the mean of ln(simulated RotD50 / median) with its 90 %
  confidence interval, the within-event standard deviation against the model's
  φ and, with several runs, the standard deviation of the run means (between
  events or realisations) against τ. The computation is the one of ``brontide
  compare`` (`brontide.gmm.residual_table`): on one run the biases are equal.
- **significant durations** D5–75 and D5–95 (the mean of the two horizontals)
  against Afshari & Stewart (2016): ln(simulated / median) per band, the
  scatter against the model's total σ.
- **RotD100/RotD50** against Shahi & Baker (2014): the geometric mean ratio
  per period against the model's, and the scatter of its logarithm against the
  model's σ.
- **correlation across periods** of the within-event residuals (against the
  first model asked) against Baker & Jayaram (2008).
- **recorded motions** (`observed`: an ASDF file, a folder of miniSEED or SAC
  files with StationXML, or a flatfile of measured values; `brontide.io._observed`):
  stations matched to the simulated ones by station code, else by location
  within `match_tolerance_km`; the recorded and the simulated horizontals
  processed alike with ObsPy (a flatfile's values as they are, against the
  simulated records processed so, their RotD50 of NGA-West2's definition as a
  flatfile's): the record is taken from the first to the last sample above
  `QUIET_FRACTION` of its peak (so a quiet pre-event window, of any length, and
  quiet ends are left out), its mean and linear trend removed, a Hann taper of
  `TAPER_S` at each end, zero pads of 1.5 n / f_c in all (n = 4 poles, f_c =
  `highpass_hz`: 60 s at each end at 0.05 Hz, for the filter's transients), a
  zero-phase 4-pole Butterworth high-pass at `highpass_hz`, the pads kept (Boore
  2005); then measured alike
  (RotD50 at 5 % damping, significant durations, Konno–Ohmachi smoothed
  Fourier spectra of bandwidth 40); per record and on average over them,
  ln(simulated / recorded) per period, per frequency of `FAS_FREQUENCIES_HZ`
  (the geometric mean of the smoothed spectra of the two horizontals) and for
  the durations, and the effective κ of both: −1/π times the slope of ln FAS against frequency (least squares over
  30 frequencies spaced evenly in logarithm across `kappa_band_hz`, on the
  geometric mean of the two smoothed horizontals; the upper end is lowered to
  0.8 times the lower of the two Nyquist frequencies).

Each check ends in a `Verdict` against `Thresholds` (the defaults and what
they stand for are stated there). Residuals are natural logarithms and
positive when the simulation is the larger. `brontide.report` writes the
tables and the page (`write_validation_report`).
"""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import gmm, measures
from ._errors import InputError

if TYPE_CHECKING:
    from .io._observed import ObservedRecord, ObservedSet
    from .records import Records
    from .scenario import Scenario

__all__ = [
    "DEFAULT_HIGHPASS_HZ",
    "DEFAULT_KAPPA_BAND_HZ",
    "FAS_FREQUENCIES_HZ",
    "CorrelationTable",
    "DurationRow",
    "RatioRow",
    "RecordComparison",
    "RecordRow",
    "Thresholds",
    "Validation",
    "Verdict",
    "validate",
    "within_event_correlation",
]

Float64Array = NDArray[np.float64]

#: The band (Hz) over which the effective κ is fitted by default.
DEFAULT_KAPPA_BAND_HZ = (10.0, 25.0)
#: The high-pass corner (Hz) of the processing of recorded and simulated records compared with each other.
DEFAULT_HIGHPASS_HZ = 0.05
#: The frequencies (Hz) at which smoothed Fourier spectra of recorded and simulated records are compared.
FAS_FREQUENCIES_HZ = (0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0)
#: Samples at a record's start or end below this fraction of the peak are not part of the record: a writer's
#: zeros, or motion within a few counts of zero (a peak of 2**22 counts makes it 42 counts).
QUIET_FRACTION = 1e-5
#: The length (s) of the Hann taper at each end of the record.
TAPER_S = 1.0
#: The zero pads: 1.5 n / f_c in all (n poles, corner f_c), half at each end, kept in the processed record
#: (Boore 2005, "On pads and filters").
PAD_POLES = 1.5
_HIGHPASS_POLES = 4


@dataclass(frozen=True)
class Thresholds:
    """What each verdict asks (natural-log units).

    bias_ln: |mean residual| at every period, for the models, the durations and
    the records (0.3: a factor 1.35, below the between-event τ of 0.35–0.45 of
    the NGA-West2 data, so that a bias within it is one a real event could have);
    sd_factor: a standard deviation within this factor of the model's (φ, τ, σ),
    either way (1.5); ratio_ln: |ln(simulated / model RotD100/RotD50)| at every
    period (0.1, a little over the model's per-record σ of 0.08: the ratio spans
    1.17–1.30 in the model, 1 to √2 physically); correlation_rms: the root mean
    square difference from the model's correlation over the pairs of distinct
    periods (0.2); kappa_factor: simulated and recorded effective κ within this
    factor on average (1.5).
    """

    bias_ln: float = 0.3
    sd_factor: float = 1.5
    ratio_ln: float = 0.1
    correlation_rms: float = 0.2
    kappa_factor: float = 1.5


@dataclass(frozen=True)
class Verdict:
    """One check: whether it passed, what it asked and what was found."""

    check: str
    passed: bool
    criterion: str
    detail: str


@dataclass(frozen=True)
class DurationRow:
    """ln(simulated / Afshari & Stewart 2016 median) of one duration measure over one band (see `gmm.ResidualRow`);
    model_sigma: the model's total σ averaged over the sites."""

    measure: str
    band_km: tuple[float, float] | None
    count: int
    bias: float
    ci90_low: float
    ci90_high: float
    std: float
    within_std: float
    model_sigma: float


@dataclass(frozen=True)
class RatioRow:
    """RotD100/RotD50 at one period: the geometric mean over the records with its 90 % interval, the
    standard deviation of its logarithm, and Shahi & Baker's (2014) median ratio and σ."""

    period_s: float
    count: int
    ratio: float
    ci90_low: float
    ci90_high: float
    ln_std: float
    model_ratio: float
    model_ln_std: float


@dataclass(frozen=True)
class CorrelationTable:
    """Correlation of within-event residuals (against `model`) between periods, and Baker & Jayaram's (2008);
    count: the records with both residuals."""

    model: str
    periods_s: Float64Array
    simulated: Float64Array
    baker_jayaram: Float64Array
    count: NDArray[np.int64]


@dataclass(frozen=True)
class RecordRow:
    """The mean over matched records of ln(simulated / recorded) of one measure (``PSA`` at a period, ``FAS``
    at a frequency, ``D5-75``, ``D5-95``, or ``kappa``), with its 90 % interval and standard deviation."""

    measure: str
    period_s: float
    count: int
    bias: float
    ci90_low: float
    ci90_high: float
    std: float
    frequency_hz: float = math.nan


@dataclass(frozen=True)
class RecordComparison:
    """The simulation against recorded motions, per matched record (pair) and on average (rows).

    Per pair: the run, the simulated station, the recorded one (NET.STA), how they
    were matched (``code`` or ``location``) and the distance between them (km),
    the simulated Rrup (km); RotD50 (cm/s², (n_pairs, n_periods)), durations
    D5–75 and D5–95 (s, (n_pairs, 2)), smoothed Fourier amplitudes (cm/s, the
    geometric mean of the horizontals, (n_pairs, n_frequencies); NaN at a
    frequency above 0.8 times the Nyquist frequency or below the inverse of the
    record's length) and effective κ (s) of both; kappa_band_hz: the band of the
    fit, its upper end the lowest used. unmatched: the recorded stations matched
    to no simulated one; skipped: those the file could not give (with the reason).
    """

    path: str
    highpass_hz: float
    kappa_band_hz: tuple[float, float]
    periods_s: Float64Array
    runs: tuple[str, ...]
    stations: tuple[str, ...]
    observed_stations: tuple[str, ...]
    matched_by: tuple[str, ...]
    separation_km: Float64Array
    rrup_km: Float64Array
    rotd50_simulated: Float64Array
    rotd50_observed: Float64Array
    durations_simulated: Float64Array
    durations_observed: Float64Array
    kappa_simulated: Float64Array
    kappa_observed: Float64Array
    rows: tuple[RecordRow, ...]
    fas_frequencies_hz: Float64Array = field(default_factory=lambda: np.asarray(FAS_FREQUENCIES_HZ))
    fas_simulated: Float64Array = field(default_factory=lambda: np.empty((0, len(FAS_FREQUENCIES_HZ))))
    fas_observed: Float64Array = field(default_factory=lambda: np.empty((0, len(FAS_FREQUENCIES_HZ))))
    unmatched: tuple[str, ...] = ()
    skipped: tuple[tuple[str, str], ...] = ()


@dataclass(frozen=True)
class Validation:
    """What `validate` found. Per site (all runs' stations, in run order): the run index ``events``, ``rrup_km``,
    the simulated RotD50 and RotD100 (cm/s², (n_sites, n_periods)), each model's prediction, the durations
    (s, (n_sites, 2): D5–75, D5–95) and their model medians."""

    runs: tuple[str, ...]
    models: tuple[str, ...]
    periods_s: Float64Array
    bands_km: tuple[tuple[float, float], ...]
    residuals: tuple[gmm.ResidualRow, ...]
    durations: tuple[DurationRow, ...]
    ratio: tuple[RatioRow, ...]
    correlation: CorrelationTable
    verdicts: tuple[Verdict, ...]
    thresholds: Thresholds
    events: NDArray[np.int64]
    station_names: tuple[str, ...]
    rrup_km: Float64Array
    rotd50: Float64Array
    rotd100: Float64Array
    predictions: tuple[gmm.Prediction, ...]
    durations_simulated: Float64Array
    durations_model: Float64Array
    records: RecordComparison | None = None
    notes: tuple[str, ...] = field(default_factory=tuple)


def _durations(horizontal: Float64Array, dt: float, threads: int | None) -> Float64Array:
    """D5–75 and D5–95 (s) per station: the mean of the horizontals with energy (as `measures.station_table`)."""
    both = measures.significant_duration(horizontal, dt, tuple(gmm.DURATION_RANGES.values()), threads=threads)
    counted = np.isfinite(both).sum(axis=0)
    return np.where(counted > 0, np.nansum(both, axis=0) / np.maximum(counted, 1), np.nan)


def _stack(predictions: Sequence[Sequence[gmm.Prediction]]) -> tuple[gmm.Prediction, ...]:
    """Each model's predictions of every run as one prediction over all their sites."""
    out = []
    for k in range(len(predictions[0])):
        parts = [run[k] for run in predictions]

        def cat(name: str) -> Float64Array | None:
            arrays = [getattr(p, name) for p in parts]
            return None if any(a is None for a in arrays) else np.concatenate(arrays, axis=0)

        median, ln_std = cat("median"), cat("ln_std")
        assert median is not None and ln_std is not None
        out.append(gmm.Prediction(parts[0].model, parts[0].periods_s, median, ln_std, cat("tau"), cat("phi")))
    return tuple(out)


def within_event_correlation(resid: Float64Array, events: Any) -> tuple[Float64Array, NDArray[np.int64]]:
    """Correlation between periods of within-event residuals, and the number of records behind each pair.

    resid (n_records, n_periods) ln residuals, NaN where missing; events: each
    record's event (any labels). Each residual minus the mean of its event at that
    period; then Pearson's correlation of each pair of columns over the records
    with both (NaN below three records or for a column without scatter).
    """
    resid = np.asarray(resid, dtype=np.float64)
    labels = gmm.event_labels(events, resid.shape[0])
    n_events = int(labels.max()) + 1 if labels.size else 0
    within = np.empty_like(resid)
    for p in range(resid.shape[1]):
        col = resid[:, p]
        ok = np.isfinite(col)
        counts = np.bincount(labels[ok], minlength=n_events)
        sums = np.bincount(labels[ok], weights=col[ok], minlength=n_events)
        mean = np.full(n_events, np.nan)
        np.divide(sums, counts, out=mean, where=counts > 0)
        within[:, p] = col - mean[labels]
    n = resid.shape[1]
    rho = np.full((n, n), np.nan)
    count = np.zeros((n, n), np.int64)
    for i in range(n):
        for j in range(n):
            ok = np.isfinite(within[:, i]) & np.isfinite(within[:, j])
            count[i, j] = int(ok.sum())
            if count[i, j] > 2:
                x, y = within[ok, i], within[ok, j]
                sx, sy = x.std(), y.std()
                if sx > 0 and sy > 0:
                    rho[i, j] = float(np.mean((x - x.mean()) * (y - y.mean())) / (sx * sy))
    return rho, count


def _fmt_periods(periods: Sequence[float]) -> str:
    return ", ".join(f"{p:g}" for p in periods) + " s"


def _model_verdicts(residuals: Sequence[gmm.ResidualRow], models: Sequence[str], n_runs: int,
                    th: Thresholds, one_source: bool) -> list[Verdict]:
    out = []
    for model in models:
        rows = [r for r in residuals if r.model == model and r.band_km is None and math.isfinite(r.bias)]
        if not rows:
            continue
        off = [r for r in rows if abs(r.bias) > th.bias_ln]
        worst = max(rows, key=lambda r: abs(r.bias))
        detail = (f"bias {min(r.bias for r in rows):+.2f} to {max(r.bias for r in rows):+.2f}; "
                  + (f"beyond at {_fmt_periods([r.period_s for r in off])}" if off else "within at every period")
                  + f" (largest {worst.bias:+.2f} at {worst.period_s:g} s)")
        out.append(Verdict(f"bias against {model}", not off, f"|mean ln residual| <= {th.bias_ln:g} at every period",
                           detail))
        pairs = [(r, r.within_std / r.phi) for r in rows if math.isfinite(r.within_std) and r.phi > 0]
        if pairs:
            bad = [r for r, q in pairs if not (1 / th.sd_factor <= q <= th.sd_factor)]
            qs = [q for _, q in pairs]
            out.append(Verdict(
                f"within-event sd against {model} φ", not bad,
                f"sd within a factor {th.sd_factor:g} of φ at every period",
                f"sd/φ {min(qs):.2f} to {max(qs):.2f}" + (f"; outside at {_fmt_periods([r.period_s for r in bad])}"
                                                         if bad else "")))
        if n_runs > 1:
            pairs = [(r, r.between_std / r.tau) for r in rows if math.isfinite(r.between_std) and r.tau > 0]
            if pairs:
                bad = [r for r, q in pairs if not (1 / th.sd_factor <= q <= th.sd_factor)]
                qs = [q for _, q in pairs]
                what = "realisation" if one_source else "event"
                out.append(Verdict(
                    f"between-{what} sd against {model} τ", not bad,
                    f"sd of the {n_runs} run means within a factor {th.sd_factor:g} of τ at every period",
                    f"sd/τ {min(qs):.2f} to {max(qs):.2f} ({n_runs - 1} degree(s) of freedom)"
                    + (f"; outside at {_fmt_periods([r.period_s for r in bad])}" if bad else "")
                    + ("; the runs share one source, whose realisations need not spread as events do"
                       if one_source else "")))
    return out


def _fas_kappa(h: Float64Array, dt: float, band: tuple[float, float], threads: int | None) -> float:
    """Effective κ (s) of a pair of horizontals: −slope/π of ln(geometric-mean smoothed FAS) against f over band."""
    f = np.geomspace(band[0], band[1], 30)
    _, fas = measures.smoothed_fas(h, dt, f, threads=threads)
    ln_a = 0.5 * (np.log(fas[0]) + np.log(fas[1]))
    ok = np.isfinite(ln_a)
    if ok.sum() < 3:
        return math.nan
    slope = float(np.polyfit(f[ok], ln_a[ok], 1)[0])
    return -slope / math.pi


def _fas(h: Float64Array, dt: float, top_hz: float, n_record: int, threads: int | None) -> Float64Array:
    """Geometric mean of the two horizontals' smoothed FAS at `FAS_FREQUENCIES_HZ` (NaN above top_hz and below
    the inverse of the length of the record, `n_record` samples without its pads)."""
    f = np.asarray(FAS_FREQUENCIES_HZ, dtype=np.float64)
    ok = (f <= top_hz) & (f >= 1.0 / (max(n_record, 1) * dt))
    out = np.full(f.size, np.nan)
    if ok.any():
        _, fas = measures.smoothed_fas(h, dt, f[ok], threads=threads)
        out[ok] = np.sqrt(fas[0] * fas[1])
    return out


def _record_span(h: Float64Array) -> slice:
    """The samples from the first to the last at which either horizontal is above `QUIET_FRACTION` of its peak.

    What lies outside is a writer's pre-event window of zeros, or motion within a
    few counts of zero: the same motion read from files with any such window
    spans the same samples.
    """
    peak = np.max(np.abs(h), axis=-1, keepdims=True)
    loud = (np.abs(h) > QUIET_FRACTION * peak).any(axis=0)
    if not loud.any():
        return slice(0, h.shape[-1])
    return slice(int(np.argmax(loud)), h.shape[-1] - int(np.argmax(loud[::-1])))


def _processed(h: Float64Array, dt: float, highpass_hz: float) -> tuple[Float64Array, int]:
    """The two horizontals processed for comparison (see the module's text), with the pads kept, and the
    number of samples of the record itself (without the quiet ends and the pads)."""
    from obspy import Trace

    h = np.asarray(h, dtype=np.float64)
    h = h[:, _record_span(h)]
    n = h.shape[-1]
    pad = int(math.ceil(PAD_POLES * _HIGHPASS_POLES / (2.0 * highpass_hz) / dt))
    out = np.zeros((h.shape[0], n + 2 * pad), dtype=np.float64)
    for k in range(h.shape[0]):
        tr = Trace(h[k].copy(), header={"delta": float(dt)})
        tr.detrend("demean")
        tr.detrend("linear")
        if n > 1:
            tr.taper(max_percentage=0.5, type="hann", max_length=TAPER_S)
        tr.data = np.concatenate([np.zeros(pad), tr.data, np.zeros(pad)])
        tr.filter("highpass", freq=float(highpass_hz), corners=_HIGHPASS_POLES, zerophase=True)
        out[k] = tr.data
    return out, n


def _match(observed: ObservedSet, records: Records, tolerance_km: float) -> list[tuple[int, ObservedRecord, str,
                                                                                       float]]:
    """(simulated station index, recorded station, how, separation km) per recorded station matched."""
    from obspy.geodetics import gps2dist_azimuth

    names = list(records.stations.name)
    lat = np.asarray(records.stations.latitude_deg, dtype=np.float64)
    lon = np.asarray(records.stations.longitude_deg, dtype=np.float64)
    out = []
    for rec in observed.records:
        dist = np.array([gps2dist_azimuth(rec.latitude_deg, rec.longitude_deg, float(a), float(o))[0] / 1000.0
                         for a, o in zip(lat, lon)])
        if rec.station in names:
            i = names.index(rec.station)
            out.append((i, rec, "code", float(dist[i])))
        elif dist.size and float(dist.min()) <= tolerance_km:
            i = int(np.argmin(dist))
            out.append((i, rec, "location", float(dist[i])))
    return out


def _recorded_measures(rec: ObservedRecord, periods: Float64Array, top: float, band: tuple[float, float],
                       highpass_hz: float, threads: int | None) -> tuple[Float64Array, Float64Array, float,
                                                                           Float64Array]:
    """RotD50, durations, effective κ and smoothed FAS of a recorded station, processed as the simulated side
    is (`top`, `band`: the FAS frequencies' limit and the κ band of the pair); a flatfile row's measured values
    as they are, without spectra or κ."""
    if rec.horizontals is None:
        return (np.array([rec.rotd50_cm_s2.get(float(t), math.nan) for t in periods]),
                np.array([rec.durations_s.get(m, math.nan) for m in gmm.DURATION_RANGES]), math.nan,
                np.full(len(FAS_FREQUENCIES_HZ), np.nan))
    got, n_got = _processed(rec.horizontals, rec.dt, highpass_hz)
    return (measures.rotd(got[0], got[1], rec.dt, periods, (50,), threads=threads)[0],
            _durations(got[:, None, :], rec.dt, threads)[0],
            _fas_kappa(got, rec.dt, band, threads) if band[1] > band[0] else math.nan,
            _fas(got, rec.dt, top, n_got, threads))


def _compare_records(
    runs: Sequence[tuple[Records, Scenario]], names: Sequence[str], observed: ObservedSet, periods: Float64Array,
    tolerance_km: float, highpass_hz: float, kappa_band_hz: tuple[float, float], threads: int | None,
) -> RecordComparison:
    run_of, sta, obs_sta, how, sep, rrup = [], [], [], [], [], []
    r50s, r50o, ds, do, ks, ko, fs, fo = [], [], [], [], [], [], [], []
    upper = kappa_band_hz[1]
    matched_codes: set[str] = set()
    # A recorded station matched in several runs is measured once for each `top` and κ band it meets.
    recorded: dict[tuple[int, float, tuple[float, float]], tuple[Float64Array, Float64Array, float,
                                                                 Float64Array]] = {}
    for (records, _), name in zip(runs, names):
        for i, rec, by, km in _match(observed, records, tolerance_km):
            matched_codes.add(f"{rec.network}.{rec.station}")
            sim, n_sim = _processed(np.asarray(records.acceleration[:2, i], dtype=np.float64), records.dt,
                                    highpass_hz)
            # a flatfile's RotD50 is NGA-West2's, of the record as it is, linear between samples: ours alike
            r50s.append(measures.rotd(sim[0], sim[1], records.dt, periods, (50,), threads=threads,
                                      band_limited=rec.horizontals is not None)[0])
            ds.append(_durations(sim[:, None, :], records.dt, threads)[0])
            # 0.8 times the lower Nyquist frequency of the two records
            top = 0.4 / (records.dt if rec.horizontals is None else max(records.dt, rec.dt))
            band = (kappa_band_hz[0], min(kappa_band_hz[1], top))
            upper = min(upper, band[1])
            ks.append(_fas_kappa(sim, records.dt, band, threads) if band[1] > band[0] else math.nan)
            fs.append(_fas(sim, records.dt, top, n_sim, threads))
            key = (id(rec), top, band)
            if key not in recorded:
                recorded[key] = _recorded_measures(rec, periods, top, band, highpass_hz, threads)
            rotd50, durations, kappa, fas = recorded[key]
            r50o.append(rotd50)
            do.append(durations)
            ko.append(kappa)
            fo.append(fas)
            run_of.append(name)
            sta.append(str(records.stations.name[i]))
            obs_sta.append(f"{rec.network}.{rec.station}")
            how.append(by)
            sep.append(km)
            rrup.append(float(records.rrup_km[i]))
    n_p = periods.size
    rotd_s = np.array(r50s).reshape(-1, n_p)
    rotd_o = np.array(r50o).reshape(-1, n_p)
    dur_s, dur_o = np.array(ds).reshape(-1, 2), np.array(do).reshape(-1, 2)
    kap_s, kap_o = np.array(ks, dtype=np.float64), np.array(ko, dtype=np.float64)
    n_f = len(FAS_FREQUENCIES_HZ)
    fas_s, fas_o = np.array(fs).reshape(-1, n_f), np.array(fo).reshape(-1, n_f)
    labels = gmm.event_labels(None, len(sta))
    everyone = [(None, np.ones(len(sta), bool))]
    rows: list[RecordRow] = []

    def add(measure: str, period: float, sim: Float64Array, rec: Float64Array, frequency: float = math.nan) -> None:
        with np.errstate(divide="ignore", invalid="ignore"):
            resid = np.log(sim / rec)
        resid = np.where(np.isfinite(resid), resid, np.nan)
        st = gmm.column_statistics(resid, labels, everyone)[0]
        rows.append(RecordRow(measure, period, st.count, st.bias, st.ci90_low, st.ci90_high, st.std, frequency))

    for p, t in enumerate(periods):
        add("PSA", float(t), rotd_s[:, p], rotd_o[:, p])
    for j, f in enumerate(FAS_FREQUENCIES_HZ):
        add("FAS", math.nan, fas_s[:, j], fas_o[:, j], float(f))
    for k, measure in enumerate(gmm.DURATION_RANGES):
        add(measure, math.nan, dur_s[:, k], dur_o[:, k])
    add("kappa", math.nan, kap_s, kap_o)
    unmatched = tuple(f"{r.network}.{r.station}" for r in observed.records
                      if f"{r.network}.{r.station}" not in matched_codes)
    return RecordComparison(
        observed.path, highpass_hz, (kappa_band_hz[0], upper), periods, tuple(run_of), tuple(sta), tuple(obs_sta),
        tuple(how), np.array(sep, dtype=np.float64), np.array(rrup, dtype=np.float64), rotd_s, rotd_o, dur_s, dur_o,
        kap_s, kap_o, tuple(rows), fas_frequencies_hz=np.asarray(FAS_FREQUENCIES_HZ, dtype=np.float64),
        fas_simulated=fas_s, fas_observed=fas_o, unmatched=unmatched, skipped=observed.skipped)


def _record_verdicts(comp: RecordComparison, th: Thresholds) -> list[Verdict]:
    if not comp.stations:
        return [Verdict("recorded motions", False, "at least one recorded station matched",
                        f"none of the {len(comp.unmatched)} recorded stations matched a simulated one")]
    out = []
    psa = [r for r in comp.rows if r.measure == "PSA" and math.isfinite(r.bias)]
    if psa:
        off = [r for r in psa if abs(r.bias) > th.bias_ln]
        out.append(Verdict(
            "RotD50 against the records", not off, f"|mean ln(simulated / recorded)| <= {th.bias_ln:g} at every period",
            f"{len(comp.stations)} records; mean {min(r.bias for r in psa):+.2f} to {max(r.bias for r in psa):+.2f}"
            + (f"; beyond at {_fmt_periods([r.period_s for r in off])}" if off else "")))
    for r in comp.rows:
        if r.measure in gmm.DURATION_RANGES and math.isfinite(r.bias):
            out.append(Verdict(f"{r.measure} against the records", abs(r.bias) <= th.bias_ln,
                               f"|mean ln(simulated / recorded)| <= {th.bias_ln:g}",
                               f"mean {r.bias:+.2f} (simulated/recorded {math.exp(r.bias):.2f})"))
        if r.measure == "kappa" and math.isfinite(r.bias):
            out.append(Verdict("effective κ against the records", abs(r.bias) <= math.log(th.kappa_factor),
                               f"geometric-mean κ ratio within a factor {th.kappa_factor:g}",
                               f"simulated/recorded {math.exp(r.bias):.2f} "
                               f"({comp.kappa_band_hz[0]:g}–{comp.kappa_band_hz[1]:g} Hz)"))
    return out


def validate(
    runs: Sequence[tuple[Records, Scenario]],
    *,
    names: Sequence[str] | None = None,
    models: Sequence[str] = gmm.NGA_WEST2,
    periods_s: Sequence[float] = gmm.DEFAULT_PERIODS_S,
    bands_km: Sequence[tuple[float, float]] = gmm.DEFAULT_BANDS_KM,
    observed: str | os.PathLike[str] | ObservedSet | None = None,
    match_tolerance_km: float = 1.0,
    highpass_hz: float = DEFAULT_HIGHPASS_HZ,
    kappa_band_hz: tuple[float, float] = DEFAULT_KAPPA_BAND_HZ,
    thresholds: Thresholds = Thresholds(),
    vs30_default_m_s: float | None = 760.0,
    threads: int | None = None,
) -> Validation:
    """Validates the records of `runs` ((records, scenario) pairs) against the models and, with `observed`
    (the path of an ASDF file, of a folder of miniSEED/SAC files with StationXML, or of a flatfile ``.csv``;
    or an `ObservedSet`), against recorded motions; see the module's text.

    names: one per run (default "run 1", ...). Needs pygmm (the [gmm] extra); `observed` also pyasdf and ObsPy.
    Nothing is written: `brontide.report.write_validation_report` writes the report.
    """
    if not runs:
        raise InputError("needs at least one run")
    run_names = tuple(names) if names is not None else tuple(f"run {k + 1}" for k in range(len(runs)))
    if len(run_names) != len(runs):
        raise InputError(f"names must have one entry per run ({len(runs)}), got {len(run_names)}")
    model_list = tuple(models)
    if not model_list:
        raise InputError("needs at least one model", field="models")
    for m in model_list:
        if m not in gmm.NGA_WEST2:
            raise InputError(f"unknown model; choose from {', '.join(gmm.NGA_WEST2)}", field="models", value=m)
    periods = measures._positive_vector(list(periods_s), "periods_s")
    if periods.size < 1:
        raise InputError("needs at least one period", field="periods_s")
    bands = tuple((float(lo), float(hi)) for lo, hi in bands_km)
    band_lo = float(kappa_band_hz[0])
    band_hi = float(kappa_band_hz[1])
    if not (0.0 < band_lo < band_hi and math.isfinite(band_hi)):
        raise InputError("must be two frequencies 0 < f1 < f2 (Hz)", field="kappa_band_hz",
                         value=f"{band_lo:g} {band_hi:g}")
    if not (math.isfinite(highpass_hz) and highpass_hz > 0.0):
        raise InputError("must be a positive frequency (Hz)", field="highpass_hz", value=highpass_hz)

    obs_set: ObservedSet | None = None
    if observed is not None:  # read first: a file that cannot be read stops the work before it starts
        from .io import _observed

        obs_set = observed if isinstance(observed, _observed.ObservedSet) else _observed.read_observed(observed)

    per_run_pred: list[tuple[gmm.Prediction, ...]] = []
    rotd50: list[Float64Array] = []
    rotd100: list[Float64Array] = []
    ln_ratios: list[Float64Array] = []
    rrup: list[Float64Array] = []
    events: list[NDArray[np.int64]] = []
    station_names: list[str] = []
    dur_sim: list[Float64Array] = []
    dur_model: list[Float64Array] = []
    dur_sigma: list[Float64Array] = []
    range_notes: list[str] = []
    for k, (records, scenario) in enumerate(runs):
        # pygmm warns of every input beyond a model's recommended range: the report lists them once.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            comp = gmm.compare_gmm(records, scenario, records.stations, model_list, periods_s=periods.tolist(),
                                   bands_km=(), vs30_default_m_s=vs30_default_m_s, threads=threads)
        for w in caught:
            if "pygmm" not in w.filename:
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
                continue
            text = f"{run_names[k]}: pygmm: {str(w.message).replace(' ({self.max})', '').replace(' ({self.min})', '')}"
            if text not in range_notes:
                range_notes.append(text)
        per_run_pred.append(comp.predictions)
        h = np.asarray(records.acceleration[:2], dtype=np.float64)
        both = measures.rotd(h[0], h[1], records.dt, periods, (50, 100), threads=threads)
        rotd50.append(comp.observed)
        rotd100.append(both[:, 1, :])
        with np.errstate(divide="ignore", invalid="ignore"):  # both from one call: one rule for both percentiles
            ln_ratios.append(np.log(both[:, 1, :] / both[:, 0, :]))
        rrup.append(comp.rrup_km)
        events.append(np.full(comp.rrup_km.size, k, np.int64))
        station_names.extend(comp.station_names)
        dur_sim.append(_durations(h, records.dt, threads))
        source = gmm.gmm_source(scenario)
        median, sigma = gmm.duration_model(magnitude=source.magnitude, rake_deg=source.rake_deg,
                                           rrup_km=comp.rrup_km, vs30_m_s=comp.vs30_m_s)
        dur_model.append(np.stack([median[m] for m in gmm.DURATION_RANGES], axis=1))
        dur_sigma.append(np.stack([sigma[m] for m in gmm.DURATION_RANGES], axis=1))

    obs50 = np.concatenate(rotd50, axis=0)
    obs100 = np.concatenate(rotd100, axis=0)
    rrup_all = np.concatenate(rrup)
    labels = np.concatenate(events)
    predictions = _stack(per_run_pred)
    residuals = gmm.residual_table(obs50, predictions, rrup_all, bands, events=labels)
    selections = gmm.band_selections(rrup_all, bands)

    # durations against Afshari & Stewart (2016)
    d_sim = np.concatenate(dur_sim, axis=0)
    d_mod = np.concatenate(dur_model, axis=0)
    d_sig = np.concatenate(dur_sigma, axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        d_res = np.log(d_sim / d_mod)
    d_res = np.where(np.isfinite(d_res), d_res, np.nan)
    durations: list[DurationRow] = []
    for k, measure in enumerate(gmm.DURATION_RANGES):
        for (band, mask), st in zip(selections, gmm.column_statistics(d_res[:, k], labels, selections)):
            keep = mask & np.isfinite(d_res[:, k])
            durations.append(DurationRow(measure, band, st.count, st.bias, st.ci90_low, st.ci90_high, st.std,
                                         st.within_std, float(d_sig[keep, k].mean()) if keep.any() else math.nan))

    # RotD100/RotD50 against Shahi & Baker (2014)
    ln_ratio = np.concatenate(ln_ratios, axis=0)
    ln_ratio = np.where(np.isfinite(ln_ratio), ln_ratio, np.nan)
    model_ratio, model_sigma = gmm.rotd_ratio_model(periods)
    everyone = selections[:1]
    ratio = []
    for p, t in enumerate(periods):
        st = gmm.column_statistics(ln_ratio[:, p], labels, everyone)[0]
        ratio.append(RatioRow(float(t), st.count, math.exp(st.bias) if st.count else math.nan,
                              math.exp(st.ci90_low), math.exp(st.ci90_high), st.std, float(model_ratio[p]),
                              float(model_sigma[p])))

    # correlation of within-event residuals against Baker & Jayaram (2008)
    first = predictions[0]
    rho, count = within_event_correlation(gmm.ln_residuals(obs50, first), labels)
    correlation = CorrelationTable(first.model, periods, rho, gmm.correlation_model(periods), count)

    th = thresholds
    first_source = repr(gmm.gmm_source(runs[0][1]))  # by text: a NaN (hypocentre unknown) equals itself there
    one_source = all(repr(gmm.gmm_source(scenario)) == first_source for _, scenario in runs[1:])
    verdicts = _model_verdicts(residuals, model_list, len(runs), th, one_source)
    for measure in gmm.DURATION_RANGES:
        row = next(r for r in durations if r.measure == measure and r.band_km is None)
        if math.isfinite(row.bias):
            verdicts.append(Verdict(f"{measure} against Afshari & Stewart (2016)", abs(row.bias) <= th.bias_ln,
                                    f"|mean ln residual| <= {th.bias_ln:g}",
                                    f"mean {row.bias:+.2f} (simulated/model {math.exp(row.bias):.2f}); "
                                    f"sd {row.std:.2f} against σ {row.model_sigma:.2f}"))
    diffs = [(r, math.log(r.ratio / r.model_ratio)) for r in ratio
             if math.isfinite(r.ratio) and math.isfinite(r.model_ratio)]
    if diffs:
        bad = [r for r, d in diffs if abs(d) > th.ratio_ln]
        verdicts.append(Verdict(
            "RotD100/RotD50 against Shahi & Baker (2014)", not bad,
            f"|ln(simulated / model ratio)| <= {th.ratio_ln:g} at every period",
            f"simulated {min(r.ratio for r, _ in diffs):.2f} to {max(r.ratio for r, _ in diffs):.2f}, model "
            f"{min(r.model_ratio for r, _ in diffs):.2f} to {max(r.model_ratio for r, _ in diffs):.2f}"
            + (f"; beyond at {_fmt_periods([r.period_s for r in bad])}" if bad else "")))
    off = ~np.eye(periods.size, dtype=bool) & np.isfinite(rho) & np.isfinite(correlation.baker_jayaram)
    if off.any():
        rms = float(np.sqrt(np.mean((rho[off] - correlation.baker_jayaram[off]) ** 2)))
        verdicts.append(Verdict(
            "correlation across periods against Baker & Jayaram (2008)", rms <= th.correlation_rms,
            f"root mean square difference over period pairs <= {th.correlation_rms:g}",
            f"{rms:.2f} over {int(off.sum()) // 2} pairs (within-event residuals against {first.model}, "
            f"{int(count[0, 0])} records)"))

    comparison = None
    if obs_set is not None:
        comparison = _compare_records(runs, run_names, obs_set, periods, float(match_tolerance_km),
                                      float(highpass_hz), (band_lo, band_hi), threads)
        verdicts += _record_verdicts(comparison, th)

    notes = range_notes
    if len(runs) == 1:
        notes.append("one run: no between-run standard deviation (against τ)")
    return Validation(
        run_names, model_list, periods, bands, tuple(residuals), tuple(durations), tuple(ratio), correlation,
        tuple(verdicts), th, labels, tuple(station_names), rrup_all, obs50, obs100, predictions, d_sim, d_mod,
        comparison, tuple(notes))
