"""The high-frequency level of a rupture, and the subfault stress drop that gives a chosen one.

Above the subfault corner frequencies, the Fourier acceleration a subfault
radiates is its subevent moment (stress drop × dl³) times (2π fc)², times the
radiation factor 0.8946 / (4π ρ β³); the subfaults add incoherently, weighted
by their normalised slip. That is the compiled module's source spectrum, summed
here without running it (`subfault_terms`).

Two numbers describe the level in units that carry over between ruptures
(`Level`), both the stress parameter Δσ of a Brune (1970) point source of the
rupture's moment M0 (corner frequency fc = 4.906e6 β (Δσ / M0)^(1/3), β in km/s,
Δσ in bar, M0 in dyne·cm; high-frequency level ∝ M0^(1/3) Δσ^(2/3)) in the
rupture's moment-weighted source medium:

- ``point_source_stress_bars``: the point source with 1/R spreading that radiates
  the rupture's summed level at one distance. It ignores where the subfaults are.
- ``brune_stress_bars`` (the *finite-fault* Brune stress, the number a scenario's
  ``brune_stress_bars`` sets): the point source that radiates, at the effective
  distance √(Rrup² + h(M)²) of a site, what the rupture radiates at the site,
  for sites at rupture distances Rrup = 20, 40 and 80 km (eight azimuths around
  the moment centroid; 1/r spreading from every subfault centre, no
  attenuation), geometric mean over the sites. h(M) = 10^(−0.405 + 0.235 M) km
  is Yenier & Atkinson's (2015, BSSA 105(4)) finite-fault factor: the distance
  at which the equivalent point source of a rupture of magnitude M gives the
  models' near-fault saturation, 11 km at Mw 6.2 and 19 km at Mw 7.2.
  The two sides see different things. The rupture's side sees its own
  geometry: its subfaults lie farther from a site than its closest point, the
  more so the larger the fault. The point source's side carries the saturation
  the ground-motion models see across many ruptures of a magnitude, so a larger
  rupture needs a higher subfault stress drop for the same Brune stress, and
  by more than its own geometry gives: on 1/r alone the Brune stress left the
  models' magnitude scaling (+0.24 ln per unit, Mw 6.0–7.2) in the level.
  The reference sites lie where that equivalent point source is defined and the
  models are constrained by recordings (20–80 km, beyond the fault's own
  extent); the level close to the fault follows from the rupture's geometry and
  is not fitted. With sites at 10–40 km the ruptures' dips (vertical against
  dipping faults) spread the fitted event means more (docs/amplitude.md).

Both are linear in a uniform subfault stress drop to the power 3/2, and neither
depends on the slip's total (only on its normalised weights). Depths and layers
follow the compiled module's convention (`VelocityModel.layer_at`).

The style of faulting (`style_of_faulting`): the simulation radiates the same
level whatever the rake, while the ground-motion models give normal events
weaker short-period motion than strike-slip ones of the same magnitude and
geometry, and reverse events about the same. A scenario's ``brune_stress_bars``
is read as the strike-slip event's, and the rupture gets it times the factor of
its mechanism (the main segment's rake, classed as the models class it), unless
``style_of_faulting = false``. The factor is exp(1.5 × the models' mean ln ratio
to strike-slip), 1.5 because the short-period level goes as Δσ^(2/3); measured
on the Mw 6.6 normal test rupture of bench/ruptures.py, a 0.75 change of the
Brune stress moved ln PSA from PGA to 0.3 s by 0.69 times its ln (0.63–0.77 per
period), 2/3 within the noise.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ._model import Segment, SourceParameters, VelocityModel, subfault_depths_km

__all__ = ["Level", "level", "subfault_stress_drop", "style_of_faulting", "finite_fault_factor_km",
           "REFERENCE_RRUP_KM",
           "STYLE_OF_FAULTING_LN", "MECHANISM_NAMES"]

F64 = npt.NDArray[np.float64]

# Brune (1970): fc = 4.906e6 β (Δσ / M0)^(1/3), β in km/s, Δσ in bar, M0 in dyne·cm.
_BRUNE = 4.906e6
# The compiled module's product of radiation pattern, free-surface factor and partition onto a component.
_RADIATION = 0.8946
# The depths at which the shallow rupture-velocity factor tapers to 1 (km).
_SHALLOW_TOP_KM, _SHALLOW_BOTTOM_KM = 5.0, 8.0
#: Rupture distances (km) of the sites that define the finite-fault Brune stress, and their azimuths.
REFERENCE_RRUP_KM: tuple[float, ...] = (20.0, 40.0, 80.0)
_AZIMUTHS = 8
# Step of the outward search for a site's rupture distance (km).
_SEARCH_STEP_KM = 0.05
_DISTANCE_OF_LEVEL_CM = 1e6  # 10 km: the distance `Level.fourier_cm_s` is given at
# Yenier & Atkinson (2015), BSSA 105(4): the finite-fault factor h(M) = 10^(a + b M) km.
_FINITE_FAULT_A, _FINITE_FAULT_B = -0.405, 0.235

#: ln of the short-period RotD50 of normal ("NS") and reverse ("RS") events over strike-slip ("SS") ones:
#: the mean over ASK14, BSSA14, CB14 and CY14 (pygmm 0.8.0) and over PGA, 0.1, 0.2 and 0.3 s, at Mw 6.5,
#: dip 50°, top of rupture 2 km, width 15 km, hypocentre 8 km deep, Vs30 760 m/s, on footwall sites
#: (Rx = -Rjb, every hanging-wall term off) at Rjb = 5, 10, 20, 40 and 80 km; only the mechanism differs.
#: The ratio does not depend on the dip, the top depth or the distance (within 0.006); the magnitude moves
#: the reverse one from -0.005 at Mw 6.0 to +0.024 at 7.0 (CY14's reverse term grows with it) and the
#: normal one by less than 0.005. Per model, normal: ASK14 -0.10, BSSA14 -0.24, CB14 -0.18, CY14 -0.23;
#: reverse: 0.00, -0.01, 0.00, +0.05. tests/python/test_amplitude_models.py recomputes them from pygmm.
STYLE_OF_FAULTING_LN: dict[str, float] = {"SS": 0.0, "NS": -0.190, "RS": 0.012}
#: What `style_of_faulting` calls each class.
MECHANISM_NAMES: dict[str, str] = {"SS": "strike-slip", "NS": "normal slip", "RS": "reverse slip"}


@dataclass(frozen=True)
class Level:
    """The level of a rupture's radiation above the corner frequencies.

    ``fourier_cm_s``: Fourier acceleration (cm/s) of the source alone at 10 km
    with 1/R spreading, the subfaults added incoherently; ``brune_stress_bars``
    and ``point_source_stress_bars``: the finite-fault and the point-source Brune
    stress (bar) that radiate it (module docstring); ``moment_nm`` (N·m) and
    ``magnitude`` of the rupture.
    """

    fourier_cm_s: float
    brune_stress_bars: float
    point_source_stress_bars: float
    moment_nm: float
    magnitude: float


def _rupture_velocity_factor(segments: Sequence[Segment], source: SourceParameters, depth_km: F64) -> F64:
    """The unperturbed rupture-velocity factor at each depth (tapered near the surface and deep down)."""
    f, s, d = source.rupture_velocity_fraction, source.rupture_velocity_shallow, source.rupture_velocity_deep
    hypo = max(seg.top_depth_km + seg.hypocentre_down_dip_km * math.sin(math.radians(seg.dip_deg))
               for seg in segments)
    z3 = hypo if hypo > 15.0 else 15.0
    z4 = z3 + 5.0
    ramp = np.clip((depth_km - _SHALLOW_TOP_KM) / (_SHALLOW_BOTTOM_KM - _SHALLOW_TOP_KM), 0.0, 1.0)
    shallow = f * (s + (1.0 - s) * ramp)
    deep = f * (1.0 + (d - 1.0) * np.clip((depth_km - z3) / (z4 - z3), 0.0, 1.0))
    return np.asarray(np.where(depth_km >= z3, deep, shallow), dtype=np.float64)


@dataclass(frozen=True)
class _Terms:
    amplitude: F64     # per subfault: weight × radiated Fourier acceleration × distance (cm/s · cm)
    position_km: F64   # (n, 3): east, north, depth of the subfault centres around the first segment's point
    beta_km_s: float   # moment-weighted shear speed of the source medium
    rho_g_cm3: float   # and density
    moment_nm: float


def subfault_terms(segments: Sequence[Segment], crust: VelocityModel, source: SourceParameters,
                   stress_drop_bars: float | None = None) -> _Terms:
    """Every subfault's contribution to the level, with its position; with `stress_drop_bars`, every
    subfault takes that stress drop instead of its own."""
    from .geometry import km_per_degree, subfault_centres

    dl = math.sqrt(segments[0].subfault_length_km * segments[0].subfault_width_km)
    alpha = source.corner_frequency_alpha
    ref_lon, ref_lat = segments[0].longitude_deg, segments[0].latitude_deg
    ke, kn = km_per_degree(ref_lat)
    terms, weights, beta, rho, pos = [], [], [], [], []
    for seg in segments:
        rows, cols = seg.shape
        depth = subfault_depths_km(seg).astype(np.float64)
        layer = crust.layer_at(subfault_depths_km(seg))
        vs = np.asarray(crust.vsh_km_s, np.float64)[layer][:, None] * np.ones((1, cols))
        den = np.asarray(crust.density_g_cm3, np.float64)[layer][:, None] * np.ones((1, cols))
        # The reverse-slip boost: full for rake 90 on dips up to 45°, none for strike-slip or vertical faults.
        dip_factor = 1.0 if seg.dip_deg < 45.0 else max(0.0, 1.0 - (seg.dip_deg - 45.0) / 45.0)
        rake = math.remainder(seg.rake_deg, 360.0)
        rake_factor = 1.0 - abs(rake - 90.0) / 90.0 if 0.0 <= rake <= 180.0 else 0.0
        fc_coef = source.corner_frequency_constant * (1.0 + dip_factor * rake_factor * alpha)
        fc = _rupture_velocity_factor(segments, source, depth)[:, None] * fc_coef * vs / (math.pi * dl)
        sd = (np.asarray(seg.stress_drop_bars, np.float64) if stress_drop_bars is None
              else np.full(seg.shape, stress_drop_bars))
        subevent = sd * dl**3 * 1e21  # dyne·cm
        radiation = _RADIATION / (4.0 * math.pi * den * (vs * 1e5) ** 3)
        terms.append((radiation * subevent * (2.0 * math.pi * fc) ** 2).ravel())
        # Slip × rigidity × area, as the moment weights are made.
        mu_a = (crust.vsh_km_s[layer] ** 2 * crust.density_g_cm3[layer]
                * seg.subfault_length_km * seg.subfault_width_km)
        weights.append((seg.slip.astype(np.float64) * mu_a[:, None]).ravel())
        beta.append(vs.ravel())
        rho.append(den.ravel())
        lon, lat, dep = subfault_centres(seg)
        pos.append(np.stack([((lon - ref_lon) * ke).ravel(), ((lat - ref_lat) * kn).ravel(), dep.ravel()], axis=1))
    # Normalised so that the active subfaults average 1; weights below 0.001 radiate nothing.
    raw = np.concatenate(weights)
    active = raw > 0.001
    w = raw * active.sum() / raw[active].sum()
    w[w < 0.001] = 0.0
    moment = float(np.sum(raw)) * 1e13
    return _Terms(amplitude=w * np.concatenate(terms), position_km=np.concatenate(pos),
                  beta_km_s=float(np.average(np.concatenate(beta), weights=w)),
                  rho_g_cm3=float(np.average(np.concatenate(rho), weights=w)), moment_nm=moment)


def _rupture_distance(points: F64, t: _Terms) -> F64:
    """Distance (km) from each of `points` (n, 3) to the nearest subfault centre, a block of points at a time."""
    out = np.empty(len(points))
    for start in range(0, len(points), 256):
        block = points[start:start + 256]
        d2 = np.sum((block[:, None, :] - t.position_km[None, :, :]) ** 2, axis=2)
        out[start:start + 256] = np.sqrt(np.min(d2, axis=1))
    return out


def _reference_sites(t: _Terms) -> tuple[F64, F64]:
    """Surface sites at the rupture distances `REFERENCE_RRUP_KM` on `_AZIMUTHS` azimuths around the moment
    centroid's epicentre: their (n, 3) positions and rupture distances (to the nearest subfault centre).

    Along each azimuth, the first point outward at which the rupture is that far away: found on a 1 km
    step, then on a `_SEARCH_STEP_KM` step within the last kilometre.
    """
    weight = t.amplitude**2
    centre = np.average(t.position_km[:, :2], axis=0, weights=weight)
    reach = float(np.max(np.hypot(*(t.position_km[:, :2] - centre).T))) + max(REFERENCE_RRUP_KM)
    origin = np.array([centre[0], centre[1], 0.0])
    coarse = np.arange(0.0, reach + 1.0, 1.0)
    sites, rrups = [], []
    for k in range(_AZIMUTHS):
        az = 2.0 * math.pi * k / _AZIMUTHS
        direction = np.array([math.sin(az), math.cos(az), 0.0])
        rrup = _rupture_distance(origin + coarse[:, None] * direction, t)
        for target in REFERENCE_RRUP_KM:
            i = int(np.argmax(rrup >= target))
            fine = np.arange(max(coarse[i] - 1.0, 0.0), coarse[i] + _SEARCH_STEP_KM / 2, _SEARCH_STEP_KM)
            points = origin + fine[:, None] * direction
            fine_rrup = _rupture_distance(points, t)
            j = int(np.argmax(fine_rrup >= target))
            sites.append(points[j])
            rrups.append(fine_rrup[j])
    return np.array(sites), np.array(rrups)


def finite_fault_factor_km(magnitude: float) -> float:
    """Yenier & Atkinson's (2015) finite-fault factor h(M) (km): a point source of magnitude M at the
    effective distance √(Rrup² + h²) radiates what a rupture of that size does at the rupture distance."""
    return float(10.0 ** (_FINITE_FAULT_A + _FINITE_FAULT_B * magnitude))


def _finite_fault_level(t: _Terms) -> float:
    """The point-source level (per cm) whose motion at the effective distance √(Rrup² + h(M)²) matches the
    rupture's at the reference sites, geometric mean over the sites."""
    sites, rrup = _reference_sites(t)
    r_cm = np.sqrt(np.sum((sites[:, None, :] - t.position_km[None, :, :]) ** 2, axis=2)) * 1e5
    at_site = np.sqrt(np.sum((t.amplitude[None, :] / r_cm) ** 2, axis=1))
    h = finite_fault_factor_km(_magnitude(t.moment_nm))
    return float(np.exp(np.mean(np.log(at_site * np.hypot(rrup, h) * 1e5))))


def _per_bar(t: _Terms) -> float:
    """K of a Brune point source's level K Δσ^(2/3) (per cm of distance, Δσ in bar)."""
    m0 = t.moment_nm * 1e7  # dyne·cm
    point = _RADIATION / (4.0 * math.pi * t.rho_g_cm3 * (t.beta_km_s * 1e5) ** 3)
    return float(point * m0 * (2.0 * math.pi * _BRUNE * t.beta_km_s) ** 2 * m0 ** (-2.0 / 3.0))


def _magnitude(moment_nm: float) -> float:
    return (2.0 / 3.0) * (math.log10(moment_nm) - 9.1)


def level(segments: Sequence[Segment], crust: VelocityModel, source: SourceParameters) -> Level:
    """The level of a rupture as its subfaults' stress drops make it (see `Level`)."""
    t = subfault_terms(segments, crust, source)
    mw = _magnitude(t.moment_nm)
    summed = float(np.sqrt(np.sum(t.amplitude**2)))  # per cm of distance
    k = _per_bar(t)
    return Level(fourier_cm_s=summed / _DISTANCE_OF_LEVEL_CM,
                 brune_stress_bars=(_finite_fault_level(t) / k) ** 1.5,
                 point_source_stress_bars=(summed / k) ** 1.5, moment_nm=t.moment_nm, magnitude=mw)


def style_of_faulting(segments: Sequence[Segment]) -> tuple[str, float]:
    """The style-of-faulting class of a rupture ("SS", "NS" or "RS": its main segment's rake, classed as the
    ground-motion models class it, `brontide.gmm.mechanism_from_rake`) and the factor on the strike-slip
    Brune stress that gives it the models' short-period level: exp(1.5 × `STYLE_OF_FAULTING_LN`)."""
    from .geometry import main_segment
    from .gmm import mechanism_from_rake

    mechanism = mechanism_from_rake(float(main_segment(segments).rake_deg))
    return mechanism, math.exp(1.5 * STYLE_OF_FAULTING_LN[mechanism])


def subfault_stress_drop(segments: Sequence[Segment], crust: VelocityModel, source: SourceParameters,
                         brune_stress_bars: float) -> float:
    """The one subfault stress drop (bar) that gives the rupture a finite-fault Brune stress of
    `brune_stress_bars`.

    The level is linear in a uniform subfault stress drop, so it is the target
    level divided by the level at 1 bar; the slip's normalised weights, the
    corner frequencies and the fault's extent enter, the stress drops the
    segments carry do not.
    """
    t = subfault_terms(segments, crust, source, stress_drop_bars=1.0)
    target = _per_bar(t) * brune_stress_bars ** (2.0 / 3.0)
    return float(target / _finite_fault_level(t))
