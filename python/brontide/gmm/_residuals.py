"""Residual tables: statistics of ln(observed / median) per model, period and rupture-distance band."""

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

__all__ = ["DEFAULT_BANDS_KM", "ResidualRow", "residual_table", "write_residual_csv"]

#: Rupture-distance bands (km) of the residual table, lower bound inclusive.
DEFAULT_BANDS_KM: tuple[tuple[float, float], ...] = ((0.0, 10.0), (10.0, 30.0), (30.0, 100.0), (100.0, 300.0))


@dataclass(frozen=True)
class ResidualRow:
    """Statistics of ln(observed / median) over the sites of one band.

    band_km is (lower, upper) in rupture distance, or None for all sites; bias
    is the mean residual, std the sample standard deviation (NaN below two
    sites), count the number of sites with a finite residual.
    """

    model: str
    period_s: float
    band_km: tuple[float, float] | None
    count: int
    bias: float
    std: float


def residual_table(
    observed: ArrayLike,
    predictions: Sequence[Prediction],
    rrup_km: ArrayLike,
    bands_km: Sequence[tuple[float, float]] = DEFAULT_BANDS_KM,
) -> list[ResidualRow]:
    """Residual statistics per model, period, and rupture-distance band.

    observed (n_sites, n_periods) RotD50 in cm/s² at the predictions' periods;
    one row per (model, period) for all sites, then one per band.
    """
    obs = np.asarray(observed, dtype=np.float64)
    rrup = _site_vector(rrup_km, "rrup_km")
    rows: list[ResidualRow] = []
    for pred in predictions:
        if obs.shape != pred.median.shape:
            raise InputError(
                f"observed must be (n_sites, n_periods) = {pred.median.shape} like the {pred.model} prediction, got {obs.shape}"
            )
        with np.errstate(divide="ignore", invalid="ignore"):
            resid = np.log(obs / pred.median)
        selections: list[tuple[tuple[float, float] | None, NDArray[np.bool_]]] = [(None, np.ones(rrup.size, bool))]
        selections += [((lo, hi), (rrup >= lo) & (rrup < hi)) for lo, hi in bands_km]
        for p, period in enumerate(pred.periods_s):
            for band, mask in selections:
                values = resid[mask, p]
                values = values[np.isfinite(values)]
                count = int(values.size)
                bias = float(values.mean()) if count else math.nan
                std = float(values.std(ddof=1)) if count > 1 else math.nan
                rows.append(ResidualRow(pred.model, float(period), band, count, bias, std))
    return rows


def write_residual_csv(rows: Sequence[ResidualRow], path: str | os.PathLike[str]) -> None:
    """Writes the residual table as CSV (band "all" or "lo-hi" km)."""
    with open(path, "w", newline="") as fh:
        out = csv.writer(fh)
        out.writerow(["model", "period_s", "band_km", "count", "bias_ln", "std_ln"])
        for r in rows:
            band = "all" if r.band_km is None else f"{r.band_km[0]:g}-{r.band_km[1]:g}"
            out.writerow([r.model, f"{r.period_s:g}", band, r.count, f"{r.bias:.6g}", f"{r.std:.6g}"])
