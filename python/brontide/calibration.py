"""The high-frequency level of a scenario, and its calibration against a ground-motion model.

Above the subfault corner frequencies, the Fourier acceleration a subfault
radiates is its subevent moment (stress drop × dl³) times (2π fc)², and the
subfaults add incoherently, weighted by their normalised slip. So the level of a
scenario's short-period motion is set by the stress drop, by the square of the
corner-frequency factor (``corner_frequency_constant``, the reverse-slip boost
``corner_frequency_alpha``, the rupture-velocity factors, the source layer's
shear speed), by √(fault area) and by the spread of the slip weights, and not by
the seismic moment. :func:`high_frequency_level` sums it before any run;
:func:`calibrate` runs a sample of stations, measures the mean ln residual of
RotD50 against a model of `brontide.gmm` and scales ``stress_drop_bars`` until
it is gone.

Residuals are ln(simulated RotD50 / model median) (5 % damping; RotD50 from
`brontide.measures.rotd`, medians from pygmm through `brontide.gmm`); the
distance range is in rupture distance, lower bound inclusive.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from . import _level, gmm
from ._errors import InputError
from .geometry import distances
from .records import Records
from .runner import simulate
from .scenario import Scenario
from .stations import Stations

__all__ = [
    "DEFAULT_DISTANCE_KM",
    "DEFAULT_PERIODS_S",
    "Calibration",
    "CalibrationRound",
    "HighFrequencyLevel",
    "calibrate",
    "check_arguments",
    "high_frequency_level",
    "sample_stations",
]

DEFAULT_PERIODS_S: tuple[float, ...] = (0.05, 0.1, 0.2, 0.3)
DEFAULT_DISTANCE_KM: tuple[float, float] = (10.0, 60.0)

#: The level of a scenario's radiation above the corner frequencies (see `brontide._level`):
#: ``fourier_cm_s`` at 10 km, the finite-fault ``brune_stress_bars`` a scenario's
#: ``[rupture] brune_stress_bars`` sets, the ``point_source_stress_bars`` that ignores the
#: fault's extent, ``moment_nm`` and ``magnitude``.
HighFrequencyLevel = _level.Level


def high_frequency_level(scenario: Scenario) -> HighFrequencyLevel:
    """The high-frequency level of a scenario, before running it (see :class:`HighFrequencyLevel`).

    Uses every subfault's stress drop, slip weight, corner frequency (its
    segment's corner-frequency factor, the unperturbed rupture-velocity factor
    at its depth and the shear speed of its layer), source medium and place.
    Two scenarios of one event compare by ``fourier_cm_s`` as their short-period
    spectra do; scenarios of different ruptures compare by ``brune_stress_bars``.
    """
    return _level.level(scenario.segments, scenario.crust, scenario.source)


@dataclass(frozen=True)
class CalibrationRound:
    """One run of the sample: the stress-drop factor it used (on the input scenario's
    stress drops), the residual rows per period and their mean."""

    stress_drop_factor: float
    rows: tuple[gmm.ResidualRow, ...]
    mean_residual: float


@dataclass(frozen=True)
class Calibration:
    """What :func:`calibrate` returns.

    ``scenario``: the input with every subfault's stress drop multiplied by
    ``stress_drop_factor``; ``rounds``: every run in order, the first on the
    input (``before``); ``best``: the round with the smallest mean residual,
    whose factor the result takes (``after``); ``stations``: the sample that
    was run; ``converged``: whether its mean residual lies within the tolerance.
    """

    scenario: Scenario
    stress_drop_factor: float
    rounds: tuple[CalibrationRound, ...]
    best: CalibrationRound
    stations: Stations
    model: str
    periods_s: tuple[float, ...]
    distance_km: tuple[float, float]
    converged: bool

    @property
    def before(self) -> tuple[gmm.ResidualRow, ...]:
        return self.rounds[0].rows

    @property
    def after(self) -> tuple[gmm.ResidualRow, ...]:
        return self.best.rows


def _scaled(scenario: Scenario, factor: float) -> Scenario:
    if scenario.brune_stress_bars is not None:
        # The stress drops follow from the Brune stress, which goes as the level to the power 3/2.
        return dataclasses.replace(scenario, brune_stress_bars=scenario.brune_stress_bars * factor**1.5)
    segments = tuple(
        dataclasses.replace(s, stress_drop_bars=(np.asarray(s.stress_drop_bars, np.float64) * factor).astype(np.float32))
        for s in scenario.segments)
    return dataclasses.replace(scenario, segments=segments)


def sample_stations(scenario: Scenario, stations: Stations, distance_km: tuple[float, float],
                    max_stations: int | None = None) -> Stations:
    """The stations with lo ≤ Rrup < hi; at most max_stations of them, evenly spread in Rrup (as the records
    will carry it: at the station coordinates the simulation takes, single precision)."""
    rrup = distances(scenario.segments, stations.longitude_deg.astype(np.float32),
                     stations.latitude_deg.astype(np.float32))[0]
    lo, hi = distance_km
    inside = np.flatnonzero((rrup >= lo) & (rrup < hi))
    if inside.size == 0:
        raise InputError(f"no station lies at {lo:g} ≤ Rrup < {hi:g} km (the nearest is at {float(rrup.min()):.1f} km, "
                         f"the farthest at {float(rrup.max()):.1f} km)", field="distance_km", value=[lo, hi])
    if max_stations is not None and inside.size > max_stations:
        order = inside[np.argsort(rrup[inside], kind="stable")]
        pick = np.unique(np.round(np.linspace(0, order.size - 1, max_stations)).astype(int))
        inside = np.sort(order[pick])
    return stations[inside]


def check_arguments(model: str, periods: Sequence[float], distance_km: Sequence[float], tolerance: float,
           max_rounds: int, max_stations: int | None) -> tuple[tuple[float, ...], tuple[float, float]]:
    """The periods and the distance range of valid arguments of :func:`calibrate`; InputError otherwise."""
    if model not in gmm.NGA_WEST2:
        raise InputError(f"unknown model; choose from {', '.join(gmm.NGA_WEST2)}", field="model", value=model)
    ps = tuple(float(p) for p in periods)
    if not ps or not all(math.isfinite(p) and p > 0 for p in ps):
        raise InputError("must be one or more positive periods in s", field="periods_s", value=list(ps))
    d = tuple(float(x) for x in distance_km)
    if len(d) != 2 or not (0.0 <= d[0] < d[1]) or math.isnan(d[1]):
        raise InputError("must be two distances lo < hi in km, lo ≥ 0", field="distance_km", value=list(d))
    if not (math.isfinite(tolerance) and tolerance > 0):
        raise InputError("must be positive", field="tolerance", value=tolerance)
    if max_rounds < 1:
        raise InputError("must be at least 1", field="max_rounds", value=max_rounds)
    if max_stations is not None and max_stations < 1:
        raise InputError("must be at least 1", field="max_stations", value=max_stations)
    return ps, (d[0], d[1])


def calibrate(
    scenario: Scenario,
    stations: Stations,
    *,
    model: str = "BSSA14",
    periods_s: Sequence[float] = DEFAULT_PERIODS_S,
    distance_km: Sequence[float] = DEFAULT_DISTANCE_KM,
    tolerance: float = 0.05,
    max_rounds: int = 4,
    max_stations: int | None = None,
    vs30_default_m_s: float = 760.0,
    threads: int | None = None,
    progress: bool = False,
    on_round: Callable[[CalibrationRound], None] | None = None,
) -> Calibration:
    """Scales the level so that the scenario's RotD50 sits on a ground-motion model.

    Runs the stations with lo ≤ Rrup < hi of `distance_km` (at most
    `max_stations` of them, evenly spread in distance), takes the mean over
    `periods_s` of the mean ln residual of RotD50 against `model` (one of
    `brontide.gmm.NGA_WEST2`, with the scenario's Mw, mechanism, dip, Ztor,
    width and each station's Vs30 and distances; `vs30_default_m_s` where a
    station has none), and multiplies every subfault's stress drop by a factor
    that removes it (a scenario that gives the level as ``brune_stress_bars``
    has that multiplied by the factor to the power 3/2, which is the same). The
    short-period level is close to proportional to the stress drop but not
    exactly (the subfault durations change with it too), so the factor is
    refined by the secant of the last two rounds until the mean residual lies
    within ±`tolerance` or `max_rounds` runs after the first have been made.
    The stations keep their seeds, but the noise of a record is not fixed by
    its seed alone: the stress drop sets the subfaults' durations and so the
    windows the noise is shaped by, and a change of the level by a few per cent
    moves each station's RotD50 by some 0.05 ln beyond the change itself. The
    rounds' means are therefore noisy by about 0.05 / √(stations) each; a
    tolerance below that is not reached on purpose. `on_round` is called after
    every run. Ctrl-C raises KeyboardInterrupt.
    """
    ps, band = check_arguments(model, periods_s, distance_km, tolerance, max_rounds, max_stations)
    sample = sample_stations(scenario, stations, band, max_stations)

    def run(factor: float) -> CalibrationRound:
        trial = _scaled(scenario, factor)
        records: Records = simulate(trial, sample, threads=threads, progress=progress)
        result = gmm.compare_gmm(records, trial, sample, (model,), periods_s=ps, bands_km=(),
                                 vs30_default_m_s=vs30_default_m_s, threads=threads)
        rows = tuple(r for r in result.rows if r.band_km is None)
        biases = [r.bias for r in rows if r.count > 0]
        if not biases:
            raise InputError(f"{model} gives no median at these periods and sites", field="periods_s",
                             value=list(ps))
        out = CalibrationRound(factor, rows, float(np.mean(biases)))
        if on_round is not None:
            on_round(out)
        return out

    rounds = [run(1.0)]
    slope = 1.0  # d(mean residual) / d(ln factor): the level is close to proportional to the stress drop
    while abs(rounds[-1].mean_residual) > tolerance and len(rounds) <= max_rounds:
        last = rounds[-1]
        if len(rounds) >= 2:
            prev = rounds[-2]
            step = math.log(last.stress_drop_factor / prev.stress_drop_factor)
            if step != 0.0:
                # Bounded, so that the noise of a small sample cannot send the next step astray.
                slope = min(max((last.mean_residual - prev.mean_residual) / step, 0.3), 1.5)
        rounds.append(run(last.stress_drop_factor * math.exp(-last.mean_residual / slope)))
    best = min(rounds, key=lambda r: abs(r.mean_residual))
    return Calibration(
        scenario=_scaled(scenario, best.stress_drop_factor),
        stress_drop_factor=best.stress_drop_factor,
        rounds=tuple(rounds),
        best=best,
        stations=sample,
        model=model,
        periods_s=ps,
        distance_km=band,
        converged=abs(best.mean_residual) <= tolerance,
    )
