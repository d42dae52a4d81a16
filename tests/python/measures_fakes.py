"""Stand-ins for Records, Stations, Scenario and a fault segment: only the
attributes the measures and comparison code read (the shared contract names)."""

from dataclasses import dataclass

import numpy as np


@dataclass
class FakeSegment:
    longitude_deg: float
    latitude_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    subfault_length_km: float
    subfault_width_km: float
    slip: np.ndarray


@dataclass
class FakeScenario:
    segments: tuple

    def magnitude(self):
        return 6.8


@dataclass
class FakeStations:
    name: tuple
    longitude_deg: np.ndarray
    latitude_deg: np.ndarray
    vs30_m_s: np.ndarray


@dataclass
class FakeRecords:
    acceleration: np.ndarray
    dt: float
    stations: FakeStations
    rjb_km: np.ndarray
    rrup_km: np.ndarray
