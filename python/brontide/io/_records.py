"""What the record writers need of a set of records: the shape of `brontide.Records`, as a protocol.

Storage sits below the records in the package (records read and write themselves
through it), so the writers name the fields they use instead of importing the class.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Protocol

import numpy as np
import numpy.typing as npt

from ..stations import Stations

__all__ = ["RecordsLike", "Earthquake", "COMPONENTS", "CHANNELS", "DISTANCES", "LATER_DISTANCES", "QUANTITIES", "ORIENTATIONS", "UNITS"]

#: The components of a record, in the order of its first axis: east, north, up.
COMPONENTS = ("090", "000", "up")
#: Their SEED channel codes (accelerometer, high gain): HNE, HNN, HNZ.
CHANNELS = ("HNE", "HNN", "HNZ")
#: The per-station source distances and azimuth that travel with the records.
DISTANCES = ("rrup_km", "rjb_km", "rhyp_km", "azimuth_deg", "rx_km", "ry0_km")
#: Of those, the ones files written before they were recorded may lack (read as NaN).
LATER_DISTANCES = ("rx_km", "ry0_km")
#: Per component, its azimuth (clockwise from north) and its angle from the upward vertical, in degrees.
ORIENTATIONS = ((90.0, 90.0), (0.0, 90.0), (0.0, 0.0))
#: The quantities records are written as, each with its unit in the package (CGS) and in SI as
#: StationXML names it: acceleration, velocity and displacement.
QUANTITIES = {
    "acceleration": ("cm/s^2", "M/S**2"),
    "velocity": ("cm/s", "M/S"),
    "displacement": ("cm", "M"),
}


@dataclass(frozen=True)
class Earthquake:
    """The earthquake of a set of records, as the metadata writers need it (see `brontide.io.earthquake`).

    ``origin_time``: ISO 8601 UTC, the time of the records' first sample;
    hypocentre ``longitude_deg``, ``latitude_deg``, ``depth_km``; moment magnitude
    ``magnitude``; the mechanism of the main segment (``strike_deg``,
    ``dip_deg``, ``rake_deg``); ``name`` (may be empty); the scenario's
    ``fingerprint``; ``ztor_km``, the depth of the rupture's top (NaN where not
    known). All from the rupture's one source description, `brontide.geometry.source`.
    """

    origin_time: str
    longitude_deg: float
    latitude_deg: float
    depth_km: float
    magnitude: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    name: str = ""
    fingerprint: str = ""
    ztor_km: float = math.nan


#: The unit of each array of the records (as the ``units`` attribute of stores and datasets).
UNITS = {"acceleration": "cm/s^2", "time": "s", "longitude_deg": "degrees_east", "latitude_deg": "degrees_north",
         "kappa_s": "s", "vs30_m_s": "m/s", "azimuth_deg": "degrees", "period": "s",
         **{d: "km" for d in DISTANCES if d.endswith("_km")}}


class RecordsLike(Protocol):
    """Three-component records with their stations (see `brontide.Records`)."""

    @property
    def acceleration(self) -> npt.NDArray[np.float32]: ...
    @property
    def dt(self) -> float: ...
    @property
    def stations(self) -> Stations: ...
    @property
    def rrup_km(self) -> npt.NDArray[np.float64]: ...
    @property
    def rjb_km(self) -> npt.NDArray[np.float64]: ...
    @property
    def rhyp_km(self) -> npt.NDArray[np.float64]: ...
    @property
    def azimuth_deg(self) -> npt.NDArray[np.float64]: ...
    @property
    def fingerprint(self) -> str: ...
    @property
    def provenance(self) -> Mapping[str, str]: ...
