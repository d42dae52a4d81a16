"""Which band a run gives: the one asked for, else the scenario's own (its [broadband] table)."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

from ._errors import InputError

if TYPE_CHECKING:
    from .scenario import Scenario

__all__ = ["BANDS", "DEFAULT_F_MATCH_HZ", "check_band", "check_f_match_of", "f_match_range", "resolve"]

#: The bands a run can give: today's stochastic records, the Green's function part alone, or both merged.
BANDS = ("high", "low", "broadband")
DEFAULT_F_MATCH_HZ = 1.0


def f_match_range(dt: float, duration_s: float) -> tuple[float, float]:
    """The matching frequencies records of `dt` and `duration_s` allow: two periods within the record at
    least (the low band must hold a few of its frequencies), a twentieth of the sampling rate at most."""
    return 2.0 / duration_s, 0.05 / dt


def check_f_match_of(dt: float, duration_s: float, f_match_hz: Any, field: str = "f_match_hz") -> float:
    """`f_match_hz` as a float, refused unless a positive frequency within `f_match_range`."""
    try:
        f_match = float(f_match_hz)
    except (TypeError, ValueError):
        f_match = math.nan
    lo, hi = f_match_range(dt, duration_s)
    if not (math.isfinite(f_match) and lo <= f_match <= hi):
        raise InputError(f"must be a positive frequency from {lo:g} Hz (two periods within the {duration_s:g} s "
                         f"record) to {hi:g} Hz (a twentieth of the records' sampling rate)", field=field,
                         value=f_match_hz)
    return f_match


def check_band(band: Any, field: str = "band") -> str:
    """`band`, refused unless one of `BANDS`."""
    if not isinstance(band, str) or band not in BANDS:
        raise InputError(f"must be one of {', '.join(BANDS)}", field=field, value=band)
    return band


def resolve(scenario: Scenario, band: Any = None, f_match_hz: Any = None, band_field: str = "band",
            f_match_field: str = "f_match_hz") -> tuple[str, float]:
    """The band and matching frequency of a run of `scenario`: `band` and `f_match_hz` where given, else
    the scenario's; each checked (`check_band`, `check_f_match_of`). A matching frequency
    given for the high band, which has none, is refused."""
    b = scenario.band if band is None else check_band(band, band_field)
    if f_match_hz is None:
        return b, scenario.f_match_hz
    if b == "high":
        raise InputError("is for the low and broadband records (band low or broadband)", field=f_match_field,
                         value=f_match_hz)
    return b, check_f_match_of(scenario.record.dt, scenario.record.duration_s, f_match_hz, f_match_field)
