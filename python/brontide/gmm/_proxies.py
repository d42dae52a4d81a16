"""Empirical models of the engineering proxies: significant duration, RotD100/RotD50, correlation across periods.

- Significant durations D5–75 and D5–95 (s): Afshari & Stewart (2016),
  through pygmm's ``AfshariStewart2016``, from Mw, style of faulting, Rrup
  (km) and Vs30 (m/s); median and total ln standard deviation.
- RotD100/RotD50: Shahi & Baker (2014), "NGA-West2 models for ground motion
  directionality", Earthquake Spectra 30(3), 1285–1300, Table 1: the geometric
  mean ratio and the standard deviation of its logarithm at 21 periods from
  0.01 to 10 s (independent of magnitude and distance), interpolated linearly
  in ln T; pygmm does not carry this model.
- Correlation of ε between periods: Baker & Jayaram (2008), through pygmm's
  ``baker_jayaram_2008.calc_correls`` (0.01 to 10 s).
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import measures
from ._models import _pygmm, _site_vector, mechanism_from_rake

__all__ = ["DURATION_RANGES", "duration_model", "rotd_ratio_model", "correlation_model"]

Float64Array = NDArray[np.float64]

#: The significant durations compared, as (lo, hi) percent of the Arias intensity, with pygmm's names.
DURATION_RANGES: dict[str, tuple[float, float]] = {"D5-75": (5.0, 75.0), "D5-95": (5.0, 95.0)}
_AS16_FIELDS = {"D5-75": "D_5t75", "D5-95": "D_5t95"}

# Shahi & Baker (2014), Table 1: period (s), ln of the geometric mean of RotD100/RotD50,
# and the standard deviation of that logarithm (total; within-event 0.08, 0.07 at 10 s).
_SB14_PERIODS_S = np.array([0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.75, 1.0, 1.5, 2.0,
                            3.0, 4.0, 5.0, 7.5, 10.0])
_SB14_LN_RATIO = np.array([0.176, 0.175, 0.172, 0.171, 0.172, 0.172, 0.182, 0.187, 0.196, 0.198, 0.206, 0.206,
                           0.213, 0.216, 0.217, 0.218, 0.221, 0.231, 0.235, 0.251, 0.258])
_SB14_SIGMA = np.full(_SB14_PERIODS_S.size, 0.08)


def duration_model(
    *, magnitude: float, rake_deg: float, rrup_km: ArrayLike, vs30_m_s: ArrayLike
) -> tuple[dict[str, Float64Array], dict[str, Float64Array]]:
    """Afshari & Stewart (2016) median significant durations (s) and their total ln standard deviations.

    One value per site for each of `DURATION_RANGES`; the style of faulting from
    the rake (`mechanism_from_rake`), no basin-depth term. Sites beyond the
    model's range (Rrup 0–200 km, Vs30 200–1000 m/s) are evaluated all the same
    (pygmm logs that it extrapolates).
    """
    pygmm = _pygmm()
    rrup = _site_vector(rrup_km, "rrup_km")
    vs30 = _site_vector(vs30_m_s, "vs30_m_s", rrup.size)
    mechanism = mechanism_from_rake(float(rake_deg))
    median = {name: np.empty(rrup.size) for name in DURATION_RANGES}
    sigma = {name: np.empty(rrup.size) for name in DURATION_RANGES}
    for i in range(rrup.size):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m: Any = pygmm.AfshariStewart2016(pygmm.Scenario(
                mag=float(magnitude), dist_rup=float(rrup[i]), v_s30=float(vs30[i]), mechanism=mechanism))
        for name, field in _AS16_FIELDS.items():
            median[name][i] = float(m.duration[field])
            sigma[name][i] = float(m.std_err[field])
    return median, sigma


def rotd_ratio_model(periods_s: ArrayLike) -> tuple[Float64Array, Float64Array]:
    """Shahi & Baker (2014) geometric-mean RotD100/RotD50 and the ln standard deviation at `periods_s` (s).

    Linear in ln T between the table's periods; periods below 0.01 s take the
    0.01 s value (the ratio is flat there, and PGA is its short-period limit),
    NaN above 10 s.
    """
    periods = measures._positive_vector(periods_s, "periods_s")
    x = np.log(np.maximum(periods, _SB14_PERIODS_S[0]))
    table = np.log(_SB14_PERIODS_S)
    ln_ratio = np.interp(x, table, _SB14_LN_RATIO, right=np.nan)
    sigma = np.interp(x, table, _SB14_SIGMA, right=np.nan)
    return np.exp(ln_ratio), sigma


def correlation_model(periods_s: ArrayLike) -> Float64Array:
    """Baker & Jayaram (2008) correlation of ε between every pair of `periods_s` (s): (n, n), 1 on the diagonal."""
    _pygmm()
    from pygmm import baker_jayaram_2008

    periods = measures._positive_vector(periods_s, "periods_s")
    out = np.empty((periods.size, periods.size))
    for j, t in enumerate(periods):
        out[:, j] = np.asarray(baker_jayaram_2008.calc_correls(periods, float(t)), dtype=np.float64)
    np.fill_diagonal(out, 1.0)  # the formula gives 1 - 1e-16 there
    return out
