"""Typed stubs of the compiled module `_brontide`.

The module converts nothing: arrays must already have the dtype named here, and
the per-layer and station arrays must be one-dimensional, contiguous and aligned.
The `brontide` package converts any array-like for you.
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "FaultSegment",
    "SlipModel",
    "VelocityModel1D",
    "SourceParameters",
    "PathParameters",
    "SiteParameters",
    "RecordParameters",
    "HfConfig",
    "Simulator",
]

_transform_plans: str
_vector_path: str
"""Which transform plans this process's records are made with: FFTW's version, then
"wisdom", the machine kind and a hash of the stored plans, or "estimate". Records agree
bit for bit only under one identity."""

_Real = SupportsFloat | SupportsIndex

@final
class FaultSegment:
    """One fault segment: geometry plus the four subfault grids (down_dip, along_strike)."""

    def __new__(
        cls,
        *,
        longitude_deg: _Real,
        latitude_deg: _Real,
        strike_deg: _Real,
        dip_deg: _Real,
        rake_deg: _Real,
        top_depth_km: _Real,
        subfault_length_km: _Real,
        subfault_width_km: _Real,
        hypocentre_along_strike_km: _Real,
        hypocentre_down_dip_km: _Real,
        slip: npt.NDArray[np.float32],
        rise_time_s: npt.NDArray[np.float32],
        rupture_time_s: npt.NDArray[np.float32],
        stress_drop_bars: npt.NDArray[np.float32],
    ) -> FaultSegment: ...

@final
class SlipModel:
    """A whole slip model: one or more segments."""

    def __new__(cls, segments: Sequence[FaultSegment]) -> SlipModel: ...
    @property
    def subfault_count(self) -> int: ...

@final
class VelocityModel1D:
    """The 1-D velocity model, already truncated at the Moho."""

    def __new__(
        cls,
        *,
        thickness_km: npt.NDArray[np.float32],
        vp_km_s: npt.NDArray[np.float64],
        vsh_km_s: npt.NDArray[np.float64],
        density_g_cm3: npt.NDArray[np.float64],
        quality_factor_p: npt.NDArray[np.float32],
        quality_factor_s: npt.NDArray[np.float32],
        vs_moho_km_s: _Real,
    ) -> VelocityModel1D: ...
    @property
    def layer_count(self) -> int: ...

@final
class SourceParameters:
    def __new__(
        cls,
        *,
        corner_frequency_constant: _Real,
        corner_frequency_alpha: _Real,
        rupture_velocity_fraction: _Real,
        rupture_velocity_shallow: _Real,
        rupture_velocity_deep: _Real,
        rupture_velocity_sigma: _Real,
    ) -> SourceParameters: ...

@final
class PathParameters:
    def __new__(cls, *, rayset: Sequence[SupportsIndex], path_duration_model: SupportsIndex) -> PathParameters: ...

@final
class SiteParameters:
    def __new__(cls, *, fmax_hz: _Real) -> SiteParameters: ...

@final
class RecordParameters:
    def __new__(cls, *, duration_s: _Real, dt: _Real) -> RecordParameters: ...

@final
class HfConfig:
    def __new__(
        cls,
        *,
        source: SourceParameters,
        path: PathParameters,
        site: SiteParameters,
        record: RecordParameters,
    ) -> HfConfig: ...

@final
class Simulator:
    """A configured simulation; share it between threads, not processes (it cannot be pickled)."""

    def __new__(cls, config: HfConfig, slip_model: SlipModel, velocity_model: VelocityModel1D) -> Simulator: ...
    def run_stations(
        self,
        *,
        latitude_deg: npt.NDArray[np.float32],
        longitude_deg: npt.NDArray[np.float32],
        station_seed: npt.NDArray[np.uint64],
        kappa_s: npt.NDArray[np.float32],
        q_frequency_exponent: npt.NDArray[np.float32],
    ) -> npt.NDArray[np.float32]:
        """Acceleration in cm/s^2, shaped (3, n_station, n_time), components 090/000/vertical."""
