"""Comparison of simulated records with empirical ground-motion models.

Medians and logarithmic standard deviations come from the ``pygmm`` package
(install the ``[gmm]`` extra), for the four NGA-West2 models by default:
ASK14 (Abrahamson, Silva & Kamai 2014), BSSA14 (Boore, Stewart, Seyhan &
Atkinson 2014), CB14 (Campbell & Bozorgnia 2014) and CY14 (Chiou & Youngs
2014). Their RotD50 pseudo-spectral accelerations (5 % damping) are compared
with the records' RotD50 from :func:`brontide.measures.rotd`.

Two layers:

- :func:`predict` and :func:`residual_table` work on plain arrays (one entry
  per site) and know nothing of brontide's data types;
- :func:`compare_gmm` reads a ``Records``/``Scenario``/``Stations`` triple,
  builds those arrays and calls them.

Units: accelerations in cm/s² (pygmm's values in g are converted with
g = 980.665 cm/s²), distances in km, Vs30 in m/s, periods in s. Residuals are
natural logarithms, ln(observed / median).
"""

from __future__ import annotations

import csv
import math
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from brontide import measures

if TYPE_CHECKING:
    from ._model import Segment
    from .scenario import Scenario

__all__ = [
    "DEFAULT_BANDS_KM",
    "DEFAULT_PERIODS_S",
    "NGA_WEST2",
    "GmmComparison",
    "Prediction",
    "ResidualRow",
    "SourceParameters",
    "compare_gmm",
    "mechanism_from_rake",
    "plot_comparison",
    "predict",
    "residual_table",
    "rx_km",
    "source_parameters",
    "write_residual_csv",
]

Float64Array = NDArray[np.float64]

G_CM_S2 = 980.665

#: The four NGA-West2 models, by their short names.
NGA_WEST2: tuple[str, ...] = ("ASK14", "BSSA14", "CB14", "CY14")

#: pygmm class name of each model short name.
_PYGMM_CLASSES = {
    "ASK14": "AbrahamsonSilvaKamai2014",
    "BSSA14": "BooreStewartSeyhanAtkinson2014",
    "CB14": "CampbellBozorgnia2014",
    "CY14": "ChiouYoungs2014",
}

DEFAULT_PERIODS_S: tuple[float, ...] = (0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 1.0, 2.0, 3.0, 5.0, 10.0)

#: Rupture-distance bands (km) of the residual table, lower bound inclusive.
DEFAULT_BANDS_KM: tuple[tuple[float, float], ...] = ((0.0, 10.0), (10.0, 30.0), (30.0, 100.0), (100.0, 300.0))


def _pygmm() -> Any:
    try:
        # pygmm reads some of its coefficient files without closing them;
        # the ResourceWarnings are its own, not the caller's.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            import pygmm
    except ImportError:
        raise ImportError(
            "ground-motion models need the pygmm package: pip install 'brontide[gmm]'"
        ) from None
    return pygmm


def mechanism_from_rake(rake_deg: float) -> str:
    """NGA-West2 style-of-faulting class of a rake angle (degrees).

    Reverse ("RS") for 30 < rake < 150, normal ("NS") for -150 < rake < -30,
    strike-slip ("SS") otherwise; the rake is first wrapped to (-180, 180].
    """
    if not math.isfinite(rake_deg):
        raise ValueError(f"rake_deg must be finite, got {rake_deg}")
    rake = math.remainder(rake_deg, 360.0)
    if 30.0 < rake < 150.0:
        return "RS"
    if -150.0 < rake < -30.0:
        return "NS"
    return "SS"


@dataclass(frozen=True)
class Prediction:
    """One model's prediction at each site and period.

    median (n_sites, n_periods) in cm/s², ln_std (same shape) the total
    standard deviation of ln PSA; NaN where a period lies outside the model.
    """

    model: str
    periods_s: Float64Array
    median: Float64Array
    ln_std: Float64Array


def _site_vector(values: ArrayLike, name: str, n: int | None = None) -> Float64Array:
    arr = np.atleast_1d(np.asarray(values, dtype=np.float64))
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one value per site, got shape {arr.shape}")
    if n is not None and arr.size != n:
        raise ValueError(f"{name} must have {n} entries (one per site), got {arr.size}")
    return arr


def predict(
    model: str,
    *,
    magnitude: float,
    rake_deg: float,
    dip_deg: float,
    ztor_km: float,
    width_km: float,
    rjb_km: ArrayLike,
    rrup_km: ArrayLike,
    vs30_m_s: ArrayLike,
    periods_s: ArrayLike,
    rx_km: ArrayLike | None = None,
) -> Prediction:
    """Median and ln standard deviation of RotD50 PSA from one pygmm model.

    Source: moment magnitude, rake and dip (degrees), depth to the top of
    rupture and down-dip width (km). Sites: Joyner-Boore and rupture distances
    (km), Vs30 (m/s) and optionally Rx (km, perpendicular to strike from the
    top edge, positive on the hanging wall; by default the site is placed on
    the footwall, Rx = -Rjb, which switches hanging-wall terms off). The
    style of faulting follows :func:`mechanism_from_rake`. Values between
    the model's periods are interpolated in log-log (pygmm), NaN outside.
    """
    if model not in _PYGMM_CLASSES:
        raise ValueError(f"model must be one of {', '.join(_PYGMM_CLASSES)}, got {model!r}")
    pygmm = _pygmm()
    cls = getattr(pygmm, _PYGMM_CLASSES[model])
    rjb = _site_vector(rjb_km, "rjb_km")
    n = rjb.size
    rrup = _site_vector(rrup_km, "rrup_km", n)
    vs30 = _site_vector(vs30_m_s, "vs30_m_s", n)
    rx = -rjb if rx_km is None else _site_vector(rx_km, "rx_km", n)
    periods = measures._positive_vector(periods_s, "periods_s")
    for name, arr in (("rjb_km", rjb), ("rrup_km", rrup), ("vs30_m_s", vs30), ("rx_km", rx)):
        bad = np.flatnonzero(~np.isfinite(arr))
        if bad.size:
            raise ValueError(f"{name}[{bad[0]}] must be finite, got {arr[bad[0]]}")
    mechanism = mechanism_from_rake(float(rake_deg))
    median = np.empty((n, periods.size))
    ln_std = np.empty((n, periods.size))
    for i in range(n):
        scenario = pygmm.Scenario(
            mag=float(magnitude),
            dip=float(dip_deg),
            mechanism=mechanism,
            depth_tor=float(ztor_km),
            width=float(width_km),
            dist_jb=float(rjb[i]),
            dist_rup=float(rrup[i]),
            dist_x=float(rx[i]),
            on_hanging_wall=bool(rx[i] >= 0.0 and float(dip_deg) < 90.0),
            v_s30=float(vs30[i]),
        )
        m = cls(scenario)
        median[i] = np.asarray(m.interp_spec_accels(periods), dtype=np.float64) * G_CM_S2
        ln_std[i] = np.asarray(m.interp_ln_stds(periods), dtype=np.float64)
    return Prediction(model=model, periods_s=periods, median=median, ln_std=ln_std)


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
            raise ValueError(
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


def write_residual_csv(rows: Sequence[ResidualRow], path: str | Path) -> None:
    """Writes the residual table as CSV (band "all" or "lo-hi" km)."""
    with open(path, "w", newline="") as fh:
        out = csv.writer(fh)
        out.writerow(["model", "period_s", "band_km", "count", "bias_ln", "std_ln"])
        for r in rows:
            band = "all" if r.band_km is None else f"{r.band_km[0]:g}-{r.band_km[1]:g}"
            out.writerow([r.model, f"{r.period_s:g}", band, r.count, f"{r.bias:.6g}", f"{r.std:.6g}"])


# ---------------------------------------------------------------------------
# from brontide's data types
# ---------------------------------------------------------------------------



@dataclass(frozen=True)
class SourceParameters:
    """The single-plane source a ground-motion model sees.

    Taken from the segment with the largest potency (summed slip times
    subfault area): its rake, dip, top depth and down-dip width, and its
    reference point (surface point above the middle of the top edge) and
    strike for Rx.
    """

    magnitude: float
    rake_deg: float
    dip_deg: float
    ztor_km: float
    width_km: float
    longitude_deg: float
    latitude_deg: float
    strike_deg: float


def source_parameters(scenario: Scenario) -> SourceParameters:
    """Source parameters from a Scenario (``magnitude()`` and ``segments``)."""
    segments: Sequence[Segment] = tuple(scenario.segments)
    if not segments:
        raise ValueError("scenario.segments must hold at least one segment")

    def potency(seg: Segment) -> float:
        slip = np.asarray(seg.slip, dtype=np.float64)
        return float(slip.sum()) * float(seg.subfault_length_km) * float(seg.subfault_width_km)

    main = max(segments, key=potency)
    rows = np.asarray(main.slip).shape[0] if np.ndim(main.slip) == 2 else 1
    return SourceParameters(
        magnitude=float(scenario.magnitude()),
        rake_deg=float(main.rake_deg),
        dip_deg=float(main.dip_deg),
        ztor_km=float(main.top_depth_km),
        width_km=float(rows) * float(main.subfault_width_km),
        longitude_deg=float(main.longitude_deg),
        latitude_deg=float(main.latitude_deg),
        strike_deg=float(main.strike_deg),
    )


def rx_km(source: SourceParameters, longitude_deg: ArrayLike, latitude_deg: ArrayLike) -> Float64Array:
    """Rx (km): distance from the line of the top edge, positive down dip.

    Local flat-earth frame around the reference point (spherical Earth of
    radius 6371 km); good to well under a kilometre within a few hundred km,
    which is what the models' hanging-wall tapers need.
    """
    lon = np.asarray(longitude_deg, dtype=np.float64)
    lat = np.asarray(latitude_deg, dtype=np.float64)
    km_per_deg = math.pi * 6371.0 / 180.0
    east = (lon - source.longitude_deg) * km_per_deg * math.cos(math.radians(source.latitude_deg))
    north = (lat - source.latitude_deg) * km_per_deg
    # Down-dip horizontal direction: strike + 90 degrees (dip to the right).
    azimuth = math.radians(source.strike_deg + 90.0)
    return np.asarray(east * math.sin(azimuth) + north * math.cos(azimuth), dtype=np.float64)


@dataclass(frozen=True)
class GmmComparison:
    """What :func:`compare_gmm` returns.

    observed (n_sites, n_periods): the records' RotD50 in cm/s²; distances in
    km; predictions per model; rows: the residual table.
    """

    periods_s: Float64Array
    observed: Float64Array
    rjb_km: Float64Array
    rrup_km: Float64Array
    vs30_m_s: Float64Array
    station_names: tuple[str, ...]
    predictions: tuple[Prediction, ...]
    rows: list[ResidualRow] = field(default_factory=list)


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
    (see :func:`predict`; Rx from the largest segment, see
    :func:`source_parameters`); returns the observations, the predictions and
    the residual table per period and rupture-distance band.
    """
    sta = records.stations if stations is None else stations
    acc = np.asarray(records.acceleration)
    if acc.ndim != 3 or acc.shape[0] < 2:
        raise ValueError(f"records.acceleration must be (3, n_station, n_time), got shape {acc.shape}")
    periods = measures._positive_vector(periods_s, "periods_s")
    rotd50 = measures.rotd(acc[0], acc[1], float(records.dt), periods, percentiles=(50,), threads=threads)[:, 0, :]
    n = acc.shape[1]
    rjb = _site_vector(records.rjb_km, "records.rjb_km", n)
    rrup = _site_vector(records.rrup_km, "records.rrup_km", n)
    vs30 = _site_vector(sta.vs30_m_s, "stations.vs30_m_s", n).copy()
    missing = ~np.isfinite(vs30)
    if missing.any():
        if vs30_default_m_s is None:
            raise ValueError(f"stations.vs30_m_s[{np.flatnonzero(missing)[0]}] is unknown (NaN) and no default was given")
        vs30[missing] = vs30_default_m_s
    source = source_parameters(scenario)
    rx = rx_km(source, sta.longitude_deg, sta.latitude_deg)
    predictions = tuple(
        predict(
            model,
            magnitude=source.magnitude,
            rake_deg=source.rake_deg,
            dip_deg=source.dip_deg,
            ztor_km=source.ztor_km,
            width_km=source.width_km,
            rjb_km=rjb,
            rrup_km=rrup,
            rx_km=rx,
            vs30_m_s=vs30,
            periods_s=periods,
        )
        for model in models
    )
    rows = residual_table(rotd50, predictions, rrup, bands_km)
    names = tuple(str(s) for s in sta.name)
    return GmmComparison(periods, rotd50, rjb, rrup, vs30, names, predictions, rows)


def plot_comparison(
    result: GmmComparison, period_s: float, path: str | Path, *, title: str | None = None
) -> None:
    """RotD50 against rupture distance at one period (the nearest computed),
    with each model's median ± one standard deviation (models evaluated at the
    sites, drawn in distance order). Needs matplotlib (the [plot] extra)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = int(np.argmin(np.abs(np.log(result.periods_s / period_s))))
    order = np.argsort(result.rrup_km)
    fig, ax = plt.subplots(figsize=(6.4, 4.6))
    ax.scatter(result.rrup_km, result.observed[:, p], s=14, color="k", label="simulated RotD50", zorder=3)
    colours: Callable[[int], Any] = plt.get_cmap("tab10")
    for k, pred in enumerate(result.predictions):
        med = pred.median[order, p]
        sig = pred.ln_std[order, p]
        x = result.rrup_km[order]
        ax.plot(x, med, color=colours(k), label=pred.model)
        ax.fill_between(x, med * np.exp(-sig), med * np.exp(sig), color=colours(k), alpha=0.12)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("rupture distance Rrup (km)")
    ax.set_ylabel(f"PSA RotD50 at {result.periods_s[p]:g} s (cm/s²)")
    ax.set_title(title or f"RotD50 at {result.periods_s[p]:g} s: simulation and models (median ± 1σ)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
