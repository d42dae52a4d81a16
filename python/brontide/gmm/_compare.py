"""The comparison of a simulation with the models: RotD50 of the records against each model at each station."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import measures
from .._errors import InputError
from ._models import DEFAULT_PERIODS_S, NGA_WEST2, Prediction, _site_vector, predict
from ._residuals import DEFAULT_BANDS_KM, ResidualRow, residual_table
from ._source import gmm_source, site_offsets

__all__ = ["GmmComparison", "compare_gmm"]

Float64Array = NDArray[np.float64]


@dataclass(frozen=True)
class GmmComparison:
    """What :func:`compare_gmm` returns.

    observed (n_sites, n_periods): the records' RotD50 in cm/s²; distances in
    km (``rx_km`` and ``ry0_km``: what the models were given, ``ry0_km`` None
    when they were given none); predictions per model; rows: the residual table.
    """

    periods_s: Float64Array
    observed: Float64Array
    rjb_km: Float64Array
    rrup_km: Float64Array
    vs30_m_s: Float64Array
    station_names: tuple[str, ...]
    predictions: tuple[Prediction, ...]
    rows: list[ResidualRow] = field(default_factory=list)
    rx_km: Float64Array | None = None
    ry0_km: Float64Array | None = None


def _carried(records: Any, name: str, n: int) -> Float64Array | None:
    """The per-station values `name` the records carry (computed with their distances), None where absent."""
    values = getattr(records, name, None)
    if values is None:
        return None
    arr = _site_vector(values, f"records.{name}", n)
    return arr if bool(np.isfinite(arr).all()) else None


def compare_gmm(
    records: Any,
    scenario: Any,
    stations: Any = None,
    models: Sequence[str] = NGA_WEST2,
    *,
    periods_s: Sequence[float] = DEFAULT_PERIODS_S,
    bands_km: Sequence[tuple[float, float]] = DEFAULT_BANDS_KM,
    vs30_default_m_s: float | None = 760.0,
    threads: int | None = None,
) -> GmmComparison:
    """Compares a simulation's RotD50 with ground-motion models.

    records: ``acceleration`` (3, n_station, n_time) cm/s² (components 090,
    000, up), ``dt``, ``rjb_km``, ``rrup_km``, ``stations``; scenario:
    ``magnitude()`` and ``segments``; stations (default ``records.stations``):
    ``vs30_m_s`` (NaN where unknown: replaced by vs30_default_m_s, or an error
    when that is None), ``longitude_deg``, ``latitude_deg``, ``name``.
    The RotD50 of the two horizontals at periods_s is compared with each model
    (see :func:`predict`; the source of :func:`gmm_source`, hypocentre depth
    included; each station's Rx and Ry0 as the records carry them,
    ``records.rx_km`` and ``records.ry0_km``, or from :func:`site_offsets` for
    records without them); returns the observations, the predictions and the
    residual table per period and rupture-distance band.
    """
    sta = records.stations if stations is None else stations
    acc = np.asarray(records.acceleration)
    if acc.ndim != 3 or acc.shape[0] < 2:
        raise InputError(f"records.acceleration must be (3, n_station, n_time), got shape {acc.shape}")
    periods = measures._positive_vector(periods_s, "periods_s")
    rotd50 = measures.rotd(acc[0], acc[1], float(records.dt), periods, percentiles=(50,), threads=threads)[:, 0, :]
    n = acc.shape[1]
    rjb = _site_vector(records.rjb_km, "records.rjb_km", n)
    rrup = _site_vector(records.rrup_km, "records.rrup_km", n)
    vs30 = _site_vector(sta.vs30_m_s, "stations.vs30_m_s", n).copy()
    missing = ~np.isfinite(vs30)
    if missing.any():
        if vs30_default_m_s is None:
            raise InputError(f"stations.vs30_m_s[{np.flatnonzero(missing)[0]}] is unknown (NaN) and no default was given")
        vs30[missing] = vs30_default_m_s
    source = gmm_source(scenario)
    rx, ry0 = _carried(records, "rx_km", n), _carried(records, "ry0_km", n)
    if rx is None or ry0 is None:
        rx, ry0 = site_offsets(scenario, sta.longitude_deg, sta.latitude_deg)
    predictions = tuple(
        predict(
            model,
            magnitude=source.magnitude,
            rake_deg=source.rake_deg,
            dip_deg=source.dip_deg,
            ztor_km=source.ztor_km,
            width_km=source.width_km,
            hypocentre_depth_km=source.hypocentre_depth_km,
            rjb_km=rjb,
            rrup_km=rrup,
            rx_km=rx,
            ry0_km=ry0,
            vs30_m_s=vs30,
            periods_s=periods,
        )
        for model in models
    )
    rows = residual_table(rotd50, predictions, rrup, bands_km)
    names = tuple(str(s) for s in sta.name)
    return GmmComparison(periods, rotd50, rjb, rrup, vs30, names, predictions, rows, rx, ry0)
