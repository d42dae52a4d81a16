"""Model wiring: the NGA-West2 models of ``pygmm`` on plain arrays (one entry per site).

Medians and logarithmic standard deviations of RotD50 (5 % damping) come from
``pygmm`` (the ``[gmm]`` extra). Accelerations in cm/s² (pygmm's values in g
are converted with g = 980.665 cm/s²), distances in km, Vs30 in m/s, periods in s.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import measures
from .._errors import InputError

__all__ = ["DEFAULT_PERIODS_S", "G_CM_S2", "NGA_WEST2", "Prediction", "mechanism_from_rake", "predict"]

Float64Array = NDArray[np.float64]

G_CM_S2 = 980.665

# Rx of the footwall default for a site at Rjb = 0 (km): see `predict`.
_FOOTWALL_KM = 1e-3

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
        raise InputError(f"rake_deg must be finite, got {rake_deg}")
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
    standard deviation of ln PSA, tau and phi (same shape, or None when not
    computed) its between-event and within-event parts; NaN where a period
    lies outside the model.
    """

    model: str
    periods_s: Float64Array
    median: Float64Array
    ln_std: Float64Array
    tau: Float64Array | None = None
    phi: Float64Array | None = None


def _site_vector(values: ArrayLike, name: str, n: int | None = None) -> Float64Array:
    arr = np.atleast_1d(np.asarray(values, dtype=np.float64))
    if arr.ndim != 1:
        raise InputError(f"{name} must be one value per site, got shape {arr.shape}")
    if n is not None and arr.size != n:
        raise InputError(f"{name} must have {n} entries (one per site), got {arr.size}")
    return arr


def _at_periods(m: Any, values: Any, periods: Float64Array) -> Float64Array:
    """A model's per-period values (its own periods, PGA and PGV among them) at `periods`:
    linear in ln T between its spectral periods, as pygmm interpolates ln_std; NaN outside."""
    own = np.asarray(m.periods, dtype=np.float64)
    vals = np.asarray(values, dtype=np.float64)[m.INDICES_PSA]
    out: Float64Array = np.interp(np.log(periods), np.log(own), vals, left=np.nan, right=np.nan)
    return out


def _tau_phi(model: str, m: Any, periods: Float64Array) -> tuple[Float64Array, Float64Array]:
    """The between-event (τ) and within-event (φ) standard deviations of one pygmm model instance.

    ASK14, BSSA14 and CB14 keep both beside the total. CY14 keeps only the total
    σ: its τ is taken from the coefficients (τ1 to τ2 over Mw 5 to 6.5) without
    the nonlinear-site factor (1 + NL0), which is 1 at Vs30 ≥ 1130 m/s and within a
    few percent of 1 on rock at weak shaking, and φ = sqrt(σ² − τ²).
    """
    tau_own = getattr(m, "_tau", None)
    phi_own = getattr(m, "_phi", None)
    if tau_own is not None and phi_own is not None:
        return _at_periods(m, tau_own, periods), _at_periods(m, phi_own, periods)
    if model != "CY14":
        nan = np.full(periods.size, np.nan)
        return nan, nan.copy()
    c = m.COEFF
    mag = min(max(float(m.scenario.mag), 5.0), 6.5) - 5.0
    tau = _at_periods(m, c.tau_1 + (c.tau_2 - c.tau_1) / 1.5 * mag, periods)
    sigma = np.asarray(m.interp_ln_stds(periods), dtype=np.float64)
    return tau, np.sqrt(np.maximum(sigma**2 - tau**2, 0.0))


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
    ry0_km: ArrayLike | None = None,
    hypocentre_depth_km: float | None = None,
) -> Prediction:
    """Median and ln standard deviation of RotD50 PSA from one pygmm model.

    Source: moment magnitude, rake and dip (degrees), depth to the top of
    rupture and down-dip width (km). Sites: Joyner-Boore and rupture distances
    (km), Vs30 (m/s) and optionally Rx (km, perpendicular to strike from the
    top edge, positive on the hanging wall; a site with Rx >= 0 is on the
    hanging wall) and Ry0 (km, along strike beyond the ends of the rupture,
    0 alongside it; ASK14 estimates it from Rx when not given). Without Rx
    every site is placed on the footwall, Rx = -Rjb (at least 1 m off the top
    edge, so that Rjb = 0 gives no hanging wall either), and every model's
    hanging-wall term is off. The style of faulting follows
    :func:`mechanism_from_rake`. ``hypocentre_depth_km``: CB14's (None or NaN:
    the model estimates it from the rupture). Values between the model's
    periods are interpolated in log-log (pygmm), NaN outside.
    """
    if model not in _PYGMM_CLASSES:
        raise InputError(f"model must be one of {', '.join(_PYGMM_CLASSES)}, got {model!r}")
    pygmm = _pygmm()
    cls = getattr(pygmm, _PYGMM_CLASSES[model])
    rjb = _site_vector(rjb_km, "rjb_km")
    n = rjb.size
    rrup = _site_vector(rrup_km, "rrup_km", n)
    vs30 = _site_vector(vs30_m_s, "vs30_m_s", n)
    # The footwall default: -Rjb is -0.0 at Rjb = 0, which the models' "Rx >= 0" and
    # "Rx < 0" tests read as the hanging wall (ASK14 at 0.2 s: +22 %); one metre
    # off the top edge is the footwall for every model and changes nothing else.
    rx = -np.maximum(rjb, _FOOTWALL_KM) if rx_km is None else _site_vector(rx_km, "rx_km", n)
    ry0 = None if ry0_km is None else _site_vector(ry0_km, "ry0_km", n)
    periods = measures._positive_vector(periods_s, "periods_s")
    checked = [("rjb_km", rjb), ("rrup_km", rrup), ("vs30_m_s", vs30), ("rx_km", rx)]
    for name, arr in checked + ([("ry0_km", ry0)] if ry0 is not None else []):
        bad = np.flatnonzero(~np.isfinite(arr))
        if bad.size:
            raise InputError(f"{name}[{bad[0]}] must be finite, got {arr[bad[0]]}")
    mechanism = mechanism_from_rake(float(rake_deg))
    source: dict[str, float] = {}
    if hypocentre_depth_km is not None and math.isfinite(hypocentre_depth_km):
        source["depth_hyp"] = float(hypocentre_depth_km)
    median = np.empty((n, periods.size))
    ln_std = np.empty((n, periods.size))
    tau = np.empty((n, periods.size))
    phi = np.empty((n, periods.size))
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
            **({} if ry0 is None else {"dist_y0": float(ry0[i])}),
            **source,
        )
        m = cls(scenario)
        median[i] = np.asarray(m.interp_spec_accels(periods), dtype=np.float64) * G_CM_S2
        ln_std[i] = np.asarray(m.interp_ln_stds(periods), dtype=np.float64)
        tau[i], phi[i] = _tau_phi(model, m, periods)
    return Prediction(model=model, periods_s=periods, median=median, ln_std=ln_std, tau=tau, phi=phi)
