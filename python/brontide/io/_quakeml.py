"""The earthquake of a scenario as an ObsPy Event, written as QuakeML (``event.xml``).

The event holds one origin (the hypocentre at the scenario's origin time), its
moment magnitude Mw (the preferred magnitude), a focal mechanism (strike, dip and
rake of the main segment, as nodal plane 1: the rupture's one source
description, `brontide.geometry.source`), the event's name where
the scenario gives one, and creation info and a comment naming brontide, its
version and the scenario's fingerprint. ObsPy is imported when an event is made.
"""

from __future__ import annotations

import os
import warnings
from datetime import datetime, timezone
from importlib.metadata import version
from typing import Any, Protocol

from .._errors import InputError
from .._model import Segment
from ..geometry import source
from ._files import write_file
from ._records import Earthquake

__all__ = ["ScenarioLike", "earthquake", "to_event", "write_event", "parse_origin_time", "DEFAULT_ORIGIN_TIME"]

PathLike = str | os.PathLike[str]

#: The origin time of a scenario that names none: the epoch.
DEFAULT_ORIGIN_TIME = "1970-01-01T00:00:00Z"


class ScenarioLike(Protocol):
    """What an event needs of a `brontide.Scenario`."""

    @property
    def segments(self) -> tuple[Segment, ...]: ...
    @property
    def origin_time(self) -> str: ...
    @property
    def event_name(self) -> str: ...
    def magnitude(self) -> float: ...
    def fingerprint(self) -> str: ...


def parse_origin_time(value: object, field: str = "origin_time") -> str:
    """`value` (ISO 8601; UTC where no offset is given) as ``YYYY-MM-DDTHH:MM:SS[.ffffff]Z``; else `InputError`."""
    if isinstance(value, datetime):
        t = value
    elif isinstance(value, str):
        try:
            t = datetime.fromisoformat(value)
        except ValueError:
            raise InputError("is not an ISO 8601 date and time such as 2024-01-01T12:30:00Z", field=field,
                             value=value) from None
    else:
        raise InputError("must be an ISO 8601 date and time such as 2024-01-01T12:30:00Z", field=field,
                         value=value)
    t = t.replace(tzinfo=timezone.utc) if t.tzinfo is None else t.astimezone(timezone.utc)
    return t.replace(tzinfo=None).isoformat() + "Z"


def earthquake(scenario: ScenarioLike) -> Earthquake:
    """The earthquake of `scenario`: origin time, name and its source description (`brontide.geometry.source`:
    hypocentre, Mw, the main segment's mechanism, the depth of the rupture's top)."""
    src = source(scenario.segments, scenario.magnitude())
    return Earthquake(origin_time=scenario.origin_time, longitude_deg=src.hypocentre_longitude_deg,
                      latitude_deg=src.hypocentre_latitude_deg, depth_km=src.hypocentre_depth_km,
                      magnitude=src.magnitude, strike_deg=src.strike_deg, dip_deg=src.dip_deg,
                      rake_deg=src.rake_deg, name=scenario.event_name, fingerprint=scenario.fingerprint(),
                      ztor_km=src.ztor_km)


def _obspy_event() -> Any:
    with warnings.catch_warnings():  # ObsPy's import warns about its own use of entry points
        warnings.simplefilter("ignore", DeprecationWarning)
        from obspy.core import event
    return event


def to_event(eq: Earthquake) -> Any:
    """An ObsPy Event of `eq` (see the module docstring)."""
    ev = _obspy_event()
    from obspy import UTCDateTime

    base = f"smi:brontide/{eq.fingerprint or 'scenario'}"
    made = ev.CreationInfo(author="brontide", version=version("brontide"))
    origin = ev.Origin(resource_id=ev.ResourceIdentifier(f"{base}/origin"), time=UTCDateTime(eq.origin_time),
                       longitude=eq.longitude_deg, latitude=eq.latitude_deg, depth=eq.depth_km * 1000.0,
                       depth_type="operator assigned", evaluation_mode="manual", creation_info=made)
    magnitude = ev.Magnitude(resource_id=ev.ResourceIdentifier(f"{base}/magnitude"), mag=eq.magnitude,
                             magnitude_type="Mw", origin_id=origin.resource_id, creation_info=made)
    plane = ev.NodalPlane(strike=eq.strike_deg % 360.0, dip=eq.dip_deg, rake=eq.rake_deg)
    mechanism = ev.FocalMechanism(resource_id=ev.ResourceIdentifier(f"{base}/focal_mechanism"),
                                  nodal_planes=ev.NodalPlanes(nodal_plane_1=plane, preferred_plane=1),
                                  triggering_origin_id=origin.resource_id, creation_info=made)
    event = ev.Event(resource_id=ev.ResourceIdentifier(f"{base}/event"), event_type="earthquake",
                     event_type_certainty="known", origins=[origin], magnitudes=[magnitude],
                     focal_mechanisms=[mechanism], creation_info=made,
                     comments=[ev.Comment(text=f"Synthetic ground motion simulated by brontide "
                                               f"{version('brontide')}; scenario fingerprint {eq.fingerprint}",
                                          creation_info=made)])
    if eq.name:
        event.event_descriptions = [ev.EventDescription(text=eq.name, type="earthquake name")]
    event.preferred_origin_id = origin.resource_id
    event.preferred_magnitude_id = magnitude.resource_id
    event.preferred_focal_mechanism_id = mechanism.resource_id
    return event


def write_event(eq: Earthquake, path: PathLike) -> str:
    """Writes the QuakeML file `path` holding the event of `eq`; returns its name."""
    ev = _obspy_event()
    catalog = ev.Catalog(events=[to_event(eq)], resource_id=ev.ResourceIdentifier(
        f"smi:brontide/{eq.fingerprint or 'scenario'}/catalog"), creation_info=ev.CreationInfo(author="brontide"))
    return write_file(path, lambda name: catalog.write(name, format="QUAKEML", validate=False))

