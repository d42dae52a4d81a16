"""Which band a run gives: the one asked for, else the scenario's own (its [broadband] table)."""

from __future__ import annotations

from typing import Any

from ._errors import InputError
from .scenario import Scenario

__all__ = ["resolve"]


def resolve(scenario: Scenario, band: Any = None, f_match_hz: Any = None, band_field: str = "band",
            f_match_field: str = "f_match_hz") -> tuple[str, float]:
    """The band and matching frequency of a run of `scenario`: `band` and `f_match_hz` where given, else
    the scenario's; each checked (`broadband.check_band`, `broadband.check_f_match`). A matching frequency
    given for the high band, which has none, is refused."""
    from .broadband import check_band, check_f_match

    b = scenario.band if band is None else check_band(band, band_field)
    if f_match_hz is None:
        return b, scenario.f_match_hz
    if b == "high":
        raise InputError("is for the low and broadband records (band low or broadband)", field=f_match_field,
                         value=f_match_hz)
    return b, check_f_match(scenario, f_match_hz, f_match_field)
