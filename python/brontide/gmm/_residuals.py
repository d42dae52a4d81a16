"""Residual tables: statistics of ln(observed / median) per model, period and rupture-distance band.

The one residual computation of ``brontide compare`` and ``brontide validate``:
`ln_residuals` (per site), `column_statistics` (bias, its 90 % interval, the
scatter within and between events of one column of residuals) and
`residual_table` (both over every model, period and band).
"""

from __future__ import annotations

import csv
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .._errors import InputError
from ._models import Prediction, _site_vector

__all__ = ["DEFAULT_BANDS_KM", "ResidualRow", "Statistics", "band_selections", "bands_from_edges",
           "column_statistics", "event_labels", "ln_residuals", "residual_table", "write_residual_csv"]

#: Rupture-distance bands (km) of the residual table, lower bound inclusive.
DEFAULT_BANDS_KM: tuple[tuple[float, float], ...] = ((0.0, 10.0), (10.0, 30.0), (30.0, 100.0), (100.0, 300.0))


@dataclass(frozen=True)
class ResidualRow:
    """Statistics of ln(observed / median) over the sites of one band.

    band_km is (lower, upper) in rupture distance, or None for all sites; bias
    is the mean residual, std the sample standard deviation (NaN below two
    sites), count the number of sites with a finite residual.

    With the sites grouped in events (several runs: events or realisations):
    ci90_low and ci90_high bound the bias's 90 % confidence interval (Student's t
    on the sample standard deviation, the residuals taken as independent; NaN
    below two sites); within_std is the standard deviation of the within-event
    residuals (each minus the mean of its event over all distances, n − events
    degrees of freedom), between_std that of the event means (all sites only, NaN
    below two events); phi and tau are the model's within- and between-event
    standard deviations averaged over the sites (NaN when not known); events the
    number of events with a site in the row.
    """

    model: str
    period_s: float
    band_km: tuple[float, float] | None
    count: int
    bias: float
    std: float
    ci90_low: float = math.nan
    ci90_high: float = math.nan
    within_std: float = math.nan
    between_std: float = math.nan
    phi: float = math.nan
    tau: float = math.nan
    events: int = 1


def bands_from_edges(edges_km: Sequence[float], name: str = "bands_km") -> tuple[tuple[float, float], ...]:
    """Contiguous bands from their edges (km, increasing, at least two, the first >= 0): 0 10 30 is
    ((0, 10), (10, 30))."""
    e = [float(x) for x in edges_km]
    if len(e) < 2:
        raise InputError(f"needs at least two edges (km), got {len(e)}", field=name)
    for i, x in enumerate(e):
        if not math.isfinite(x) or x < 0.0 or (i and x <= e[i - 1]):
            raise InputError("edges must be finite, at least 0 and increasing", field=f"{name}[{i}]", value=x)
    return tuple(zip(e[:-1], e[1:]))


def band_selections(
    rrup_km: ArrayLike, bands_km: Sequence[tuple[float, float]]
) -> list[tuple[tuple[float, float] | None, NDArray[np.bool_]]]:
    """The sites of every band (lower bound inclusive), after None for all sites."""
    rrup = _site_vector(rrup_km, "rrup_km")
    selections: list[tuple[tuple[float, float] | None, NDArray[np.bool_]]] = [(None, np.ones(rrup.size, bool))]
    selections += [((lo, hi), (rrup >= lo) & (rrup < hi)) for lo, hi in bands_km]
    return selections


def ln_residuals(observed: ArrayLike, prediction: Prediction) -> NDArray[np.float64]:
    """ln(observed / median) (n_sites, n_periods); NaN where either is missing, zero or outside the model.

    observed (n_sites, n_periods) RotD50 in cm/s² at the prediction's periods.
    """
    obs = np.asarray(observed, dtype=np.float64)
    if obs.shape != prediction.median.shape:
        raise InputError(
            f"observed must be (n_sites, n_periods) = {prediction.median.shape} like the {prediction.model} "
            f"prediction, got {obs.shape}"
        )
    with np.errstate(divide="ignore", invalid="ignore"):
        resid = np.log(obs / prediction.median)
    return np.where(np.isfinite(resid), resid, np.nan)


def residual_table(
    observed: ArrayLike,
    predictions: Sequence[Prediction],
    rrup_km: ArrayLike,
    bands_km: Sequence[tuple[float, float]] = DEFAULT_BANDS_KM,
    events: ArrayLike | None = None,
) -> list[ResidualRow]:
    """Residual statistics per model, period, and rupture-distance band.

    observed (n_sites, n_periods) RotD50 in cm/s² at the predictions' periods;
    events: the event (run) of each site, any labels (default: one event); one
    row per (model, period) for all sites, then one per band.
    """
    selections = band_selections(rrup_km, bands_km)
    labels = event_labels(events, selections[0][1].size)
    rows: list[ResidualRow] = []
    for pred in predictions:
        resid = ln_residuals(observed, pred)
        for p, period in enumerate(pred.periods_s):
            for (band, mask), st in zip(selections, column_statistics(resid[:, p], labels, selections)):
                keep = mask & np.isfinite(resid[:, p])
                rows.append(ResidualRow(pred.model, float(period), band, st.count, st.bias, st.std, st.ci90_low,
                                        st.ci90_high, st.within_std, st.between_std, _site_mean(pred.phi, keep, p),
                                        _site_mean(pred.tau, keep, p), st.events))
    return rows


def event_labels(events: ArrayLike | None, n_sites: int) -> NDArray[np.int64]:
    """Each site's event as 0 .. n_events - 1 (any labels in, one event when None)."""
    if events is None:
        return np.zeros(n_sites, np.int64)
    labels = np.unique(np.asarray(events), return_inverse=True)[1].astype(np.int64).ravel()
    if labels.size != n_sites:
        raise InputError(f"events must have {n_sites} entries (one per site), got {labels.size}")
    return labels


@dataclass(frozen=True)
class Statistics:
    """The statistics of one selection of ln residuals (see `ResidualRow` for each name)."""

    count: int
    bias: float
    std: float
    ci90_low: float
    ci90_high: float
    within_std: float
    between_std: float
    events: int


def column_statistics(
    column: ArrayLike,
    labels: NDArray[np.int64],
    selections: Sequence[tuple[tuple[float, float] | None, NDArray[np.bool_]]],
) -> list[Statistics]:
    """Statistics of ln residuals (one per site, NaN where missing) over each selection of sites.

    labels: each site's event (`event_labels`). The within-event residual of a
    site is its residual minus the mean of its event over all sites; the
    between-event standard deviation is that of the event means and is given for
    the selection None (all sites) only.
    """
    from scipy.stats import t as student_t  # pygmm's own dependency

    values_all = np.asarray(column, dtype=np.float64)
    finite = np.isfinite(values_all)
    n_events = int(labels.max()) + 1 if labels.size else 0
    counts = np.bincount(labels[finite], minlength=n_events)
    sums = np.bincount(labels[finite], weights=values_all[finite], minlength=n_events)
    event_mean = np.full(n_events, np.nan)
    np.divide(sums, counts, out=event_mean, where=counts > 0)
    within = values_all - event_mean[labels]
    present = counts > 0
    between = float(event_mean[present].std(ddof=1)) if present.sum() > 1 else math.nan
    out: list[Statistics] = []
    for band, mask in selections:
        keep = mask & finite
        values = values_all[keep]
        count = int(values.size)
        bias = float(values.mean()) if count else math.nan
        std = float(values.std(ddof=1)) if count > 1 else math.nan
        half = float(student_t.ppf(0.95, count - 1)) * std / math.sqrt(count) if count > 1 else math.nan
        k = int(np.unique(labels[keep]).size)
        w = within[keep]
        within_std = float(math.sqrt(np.sum(w**2) / (count - k))) if count > k else math.nan
        out.append(Statistics(count, bias, std, bias - half, bias + half, within_std,
                              between if band is None else math.nan, k))
    return out


def _site_mean(values: NDArray[np.float64] | None, keep: NDArray[np.bool_], p: int) -> float:
    if values is None or not keep.any():
        return math.nan
    return float(np.mean(values[keep, p]))


def write_residual_csv(rows: Sequence[ResidualRow], path: str | os.PathLike[str]) -> None:
    """Writes the residual table as CSV (band "all" or "lo-hi" km)."""
    with open(path, "w", newline="") as fh:
        out = csv.writer(fh)
        out.writerow(["model", "period_s", "band_km", "count", "bias_ln", "std_ln"])
        for r in rows:
            band = "all" if r.band_km is None else f"{r.band_km[0]:g}-{r.band_km[1]:g}"
            out.writerow([r.model, f"{r.period_s:g}", band, r.count, f"{r.bias:.6g}", f"{r.std:.6g}"])
