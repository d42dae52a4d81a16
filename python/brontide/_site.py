"""Each station's own site, and the drawn terms of `brontide.Variability`, applied to its records.

The simulation's records describe the crust's own site: the amplification of its
layers and the scenario's κ. A station whose Vs30 differs from the crust's
(`crust_vs30_m_s`, the time-averaged shear speed of the crust's top 30 m) gets
its own site on top of that, relative to the crust's:

- **amplification**: the site term of BSSA14 (Boore, Stewart, Seyhan & Atkinson
  2014; its linear Vs30 scaling and the nonlinear term of Seyhan & Stewart 2014,
  no basin term), taken from pygmm's implementation and coefficients, as the
  difference F(Vs30 of the station) − F(Vs30 of the crust) at each of the
  model's periods. The nonlinear term needs the PGA on reference rock (Vs30 760
  m/s): the station's own horizontal PGA (geometric mean of the two peaks)
  before its site, brought from the crust's Vs30 to 760 m/s by the linear term.
  Soft sites amplify weak motion and amplify strong motion less.
- **κ**: a station whose list gives no κ of its own (its κ is the scenario's
  ``kappa_s``) has the κ0 of its Vs30, κ0 = exp(3.490 − 1.062 ln Vs30) s (Van
  Houtte, Drouet & Cotton 2011, BSSA 101, 2926–2941): its spectrum decays by
  exp(−π Δκ (f − f_κ)) above f_κ = 10 Hz more than the crust's, Δκ = κ0(Vs30 of
  the station) − κ0(Vs30 of the crust), at least −κ (a stiffer site decays
  less, but its spectrum never rises with frequency). Below f_κ the BSSA14 term alone holds
  the site's amplification: the model's periods of 0.1 s and longer were fitted
  to records that carry their sites' κ, and a κ applied there as well would
  count it twice. A station κ that differs from the scenario's is the
  station's own: the simulation takes it, as it always has.

The amplification is a zero-phase gain in the frequency domain: the record
(zero-padded to twice its length, so that the gain's short impulse response
does not wrap around) is transformed with NumPy's real FFT, each frequency f
multiplied by exp(F) at the period 1/f (F interpolated linearly in ln period
between the model's periods from 0.1 s, its 10 s value below 0.1 Hz, and above
f_κ the κ decay), transformed back and cut to the record's length. The vertical
record gets the horizontal gain (the model has no vertical term). The same
record and station give the same bits on every call. A station at the crust's
Vs30, or with no Vs30, is left exactly as the simulation made it; so are all
stations when ``Scenario.site_response`` is off.

With a `Variability`, the station's drawn site term multiplies the same gain
and its drawn κ factor its κ, and the event term its stress drops
(`Scenario.simulator`).
"""

from __future__ import annotations

import functools
import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._model import VelocityModel
from .stations import Stations

if TYPE_CHECKING:
    import _brontide

    from .scenario import Scenario

__all__ = ["adds_anything", "check_available", "describe", "crust_vs30_m_s", "kappa0_s", "site_amplification", "run_stations", "SiteTerms", "site_terms"]

F64 = npt.NDArray[np.float64]
G_CM_S2 = 980.665
# Stations within this of the crust's Vs30 (relative) have the crust's site.
_SAME_VS30 = 1e-6
# κ stays within what the simulation takes.
_KAPPA_MAX = 0.199
#: Above this frequency (Hz) a station's κ0 shapes its site's spectrum; below it, the BSSA14 term alone.
KAPPA_FREQUENCY_HZ = 10.0


def crust_vs30_m_s(crust: VelocityModel) -> float:
    """The time-averaged shear speed (m/s) of the crust's top 30 m: 30 m over the travel time through them."""
    remaining, time = 0.030, 0.0
    k = crust.kept_layers()
    for i in range(k):
        h = min(remaining, float(crust.thickness_km[i])) if i < k - 1 else remaining
        time += h / float(crust.vsh_km_s[i])
        remaining -= h
        if remaining <= 0.0:
            break
    return 0.030 / time * 1000.0


def kappa0_s(vs30_m_s: npt.ArrayLike) -> F64:
    """κ0 (s) of sites of Vs30 `vs30_m_s` (m/s): Van Houtte et al. (2011), ln κ0 = 3.490 − 1.062 ln Vs30."""
    return np.asarray(np.exp(3.490 - 1.062 * np.log(np.asarray(vs30_m_s, np.float64))), dtype=np.float64)


@functools.cache
def _bssa14() -> Any:
    try:
        from .gmm._models import _pygmm

        return _pygmm().BooreStewartSeyhanAtkinson2014
    except ImportError:
        raise ModuleNotFoundError("stations whose Vs30 differs from the crust's take BSSA14's site term from "
                                  "pygmm: pip install 'brontide[gmm]', or set [site] site_response = false",
                                  name="pygmm") from None


def check_available(scenario: Scenario, stations: Stations) -> None:
    """Raises ModuleNotFoundError before a run when a station needs its own site and pygmm is missing."""
    if site_terms(scenario, stations).own_site.any():
        _bssa14()


def site_amplification(vs30_m_s: float, reference_vs30_m_s: float, pga_rock_g: float) -> tuple[F64, F64]:
    """(periods (s), ln amplification): BSSA14's site term of a site of `vs30_m_s` relative to one of
    `reference_vs30_m_s`, at a PGA of `pga_rock_g` (g) on Vs30 760 m/s rock, at the model's periods
    from 0.01 to 10 s."""
    model = _bssa14()
    periods = np.asarray(model.COEFF.period, np.float64)
    keep = periods > 0  # PGV (-1) and PGA (0) rows are no periods
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        f_site = np.asarray(model.calc_site_term(pga_rock_g, float(vs30_m_s), None), np.float64)
        f_ref = np.asarray(model.calc_site_term(pga_rock_g, float(reference_vs30_m_s), None), np.float64)
    return periods[keep], (f_site - f_ref)[keep]


def _linear_term_pga(vs30_m_s: float) -> float:
    """BSSA14's linear site term at PGA of a site of `vs30_m_s` (relative to 760 m/s)."""
    c = _bssa14().COEFF
    row = int(np.flatnonzero(np.asarray(c.period) == 0.0)[0])
    return float(c.c[row] * math.log(min(vs30_m_s, float(c.V_c[row])) / float(c.V_ref[row])))


@dataclass(frozen=True)
class SiteTerms:
    """What the package adds to each station of a run: ``kappa_s`` (what the simulation takes), ``gain``
    (whether the station's records get a gain: its own Vs30 or a drawn site term), ``ln_site_term`` (the drawn
    site term, 0 without variability), ``own_site`` (whether the station has a site other than the crust's)
    and ``delta_kappa_s`` (the κ0 of its Vs30 over the crust's, applied above `KAPPA_FREQUENCY_HZ`)."""

    kappa_s: F64
    delta_kappa_s: F64
    gain: npt.NDArray[np.bool_]
    ln_site_term: F64
    own_site: npt.NDArray[np.bool_]
    reference_vs30_m_s: float


def site_terms(scenario: Scenario, stations: Stations) -> SiteTerms:
    """Each station's κ and gain flags, from its Vs30, its κ and the scenario's site and variability."""
    ref = crust_vs30_m_s(scenario.crust)
    vs30 = stations.vs30_m_s
    kappa = np.array(stations.kappa_s, dtype=np.float64)
    own = np.zeros(len(stations), dtype=bool)
    delta = np.zeros(len(stations))
    if scenario.site_response:
        own = np.isfinite(vs30) & (np.abs(vs30 / ref - 1.0) > _SAME_VS30)
        # A station κ other than the scenario's is the station's own; the others follow their Vs30.
        follows = own & (np.float32(stations.kappa_s) == np.float32(scenario.kappa_s))
        # A stiffer site than the crust's lowers κ, at most to none (the spectrum never rises with f).
        delta[follows] = np.maximum(kappa0_s(vs30[follows]) - kappa0_s(ref), -kappa[follows])
    site = np.zeros(len(stations))
    if scenario.variability is not None:
        site, ln_kappa = scenario.variability.station_terms(scenario.seed, stations.station_seeds())
        kappa = kappa * np.exp(ln_kappa)
    kappa = np.clip(kappa, 0.0, _KAPPA_MAX)
    return SiteTerms(kappa_s=kappa, delta_kappa_s=delta, gain=own | (site != 0.0), ln_site_term=site,
                     own_site=own, reference_vs30_m_s=ref)


def _gain(record: npt.NDArray[np.float32], dt: float, ln_gain_at: Any) -> npt.NDArray[np.float32]:
    """The record (3, n) with the zero-phase gain exp(ln_gain_at(f)) applied."""
    n = record.shape[-1]
    m = 2 * n
    freq = np.fft.rfftfreq(m, dt)
    spectrum = np.fft.rfft(record.astype(np.float64), n=m, axis=-1)
    spectrum *= np.exp(ln_gain_at(freq))
    return np.asarray(np.fft.irfft(spectrum, n=m, axis=-1)[..., :n], dtype=np.float32)


def _amplification_at(periods: F64, ln_amp: F64, delta_kappa_s: float) -> Any:
    keep = periods >= 1.0 / KAPPA_FREQUENCY_HZ * (1 - 1e-9)
    log_t, ln_a = np.log(periods[keep]), ln_amp[keep]

    def at(freq: F64) -> F64:
        with np.errstate(divide="ignore"):
            t = np.log(1.0 / freq)  # +inf at f = 0: the longest period's value
        out = np.interp(t, log_t, ln_a)
        return np.asarray(out - math.pi * delta_kappa_s * np.maximum(freq - KAPPA_FREQUENCY_HZ, 0.0),
                          dtype=np.float64)

    return at


def run_stations(simulator: _brontide.Simulator, scenario: Scenario, stations: Stations,
                 dt: float) -> npt.NDArray[np.float32]:
    """The records (3, k, n_time) of `stations` with their own sites and drawn terms (float32 cm/s²)."""
    terms = site_terms(scenario, stations)
    arrays = stations.module_arrays()
    arrays["kappa_s"] = np.ascontiguousarray(terms.kappa_s, dtype=np.float32)
    acc = simulator.run_stations(**arrays)
    for i in np.flatnonzero(terms.gain):
        if terms.own_site[i]:
            peaks = np.max(np.abs(acc[:2, i, :].astype(np.float64)), axis=1)
            pga_crust_g = float(np.sqrt(peaks[0] * peaks[1])) / G_CM_S2
            pga_rock_g = pga_crust_g * math.exp(-_linear_term_pga(terms.reference_vs30_m_s))
            periods, ln_amp = site_amplification(float(stations.vs30_m_s[i]), terms.reference_vs30_m_s,
                                                 pga_rock_g)
        else:
            periods, ln_amp = np.array([1.0]), np.zeros(1)
        acc[:, i, :] = _gain(acc[:, i, :], dt, _amplification_at(periods, ln_amp + terms.ln_site_term[i],
                                                                  float(terms.delta_kappa_s[i])))
    return acc


def adds_anything(scenario: Scenario, stations: Stations) -> bool:
    """Whether the package changes any of these stations' records (an own site or drawn terms)."""
    return scenario.variability is not None or bool(site_terms(scenario, stations).own_site.any())


def _level_provenance(scenario: Scenario) -> str:
    """How the subfault stress drops were derived from ``brune_stress_bars``."""
    from ._level import MECHANISM_NAMES

    mechanism, factor = scenario.style_of_faulting_factor()
    style = (f"x {factor:.4g} for {MECHANISM_NAMES[mechanism]} (style of faulting)"
             if scenario.style_of_faulting else f"style of faulting off ({MECHANISM_NAMES[mechanism]})")
    return (f"brune_stress_bars {scenario.brune_stress_bars:g} bar, {style}: finite-fault Brune stress "
            f"{scenario.finite_fault_brune_stress_bars():.4g} bar")


def describe(scenario: Scenario, stations: Stations) -> dict[str, str]:
    """The provenance entries of a run: what the package added to the simulation's records (none when
    nothing was added, so that such records say what they said before), and how a level given as
    ``brune_stress_bars`` became the stress drops."""
    terms = site_terms(scenario, stations)
    out = {}
    if terms.own_site.any():
        out["brontide_site_response"] = (
            f"BSSA14 site term and Van Houtte et al. (2011) kappa0, relative to the crust's Vs30 "
            f"{terms.reference_vs30_m_s:.0f} m/s, on {int(terms.own_site.sum())} of {len(stations)} stations")
    if scenario.brune_stress_bars is not None:
        out["brontide_level"] = _level_provenance(scenario)
    v = scenario.variability
    if v is not None:
        out["brontide_variability"] = (f"between_event_sd {v.between_event_sd:g}, site_sd {v.site_sd:g}, "
                                       f"kappa_sd {v.kappa_sd:g}; event term {v.event_term(scenario.seed):+.3f}")
    return out
