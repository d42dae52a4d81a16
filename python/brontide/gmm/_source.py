"""The source a ground-motion model sees: one plane with a magnitude, from a scenario's segments."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import geometry
from .._errors import InputError
from .._model import Segment as _Segment

if TYPE_CHECKING:
    from .._model import Segment
    from ..scenario import Scenario

__all__ = ["GmmSource", "gmm_source", "rx_km", "site_offsets"]

Float64Array = NDArray[np.float64]


@dataclass(frozen=True)
class GmmSource:
    """The single-plane source a ground-motion model sees (the package's one source description for them).

    Taken from the segment with the largest potency (summed slip times
    subfault area): its rake, dip, top depth and down-dip width, and its
    reference point (surface point above the middle of the top edge) and
    strike for Rx.
    """

    magnitude: float
    rake_deg: float
    dip_deg: float
    ztor_km: float
    width_km: float
    longitude_deg: float
    latitude_deg: float
    strike_deg: float


def gmm_source(scenario: Scenario) -> GmmSource:
    """The models' source of a Scenario (``magnitude()`` and ``segments``)."""
    segments: Sequence[Segment] = tuple(scenario.segments)
    if not segments:
        raise InputError("scenario.segments must hold at least one segment")

    def potency(seg: Segment) -> float:
        slip = np.asarray(seg.slip, dtype=np.float64)
        return float(slip.sum()) * float(seg.subfault_length_km) * float(seg.subfault_width_km)

    main = max(segments, key=potency)
    rows = np.asarray(main.slip).shape[0] if np.ndim(main.slip) == 2 else 1
    return GmmSource(
        magnitude=float(scenario.magnitude()),
        rake_deg=float(main.rake_deg),
        dip_deg=float(main.dip_deg),
        ztor_km=float(main.top_depth_km),
        width_km=float(rows) * float(main.subfault_width_km),
        longitude_deg=float(main.longitude_deg),
        latitude_deg=float(main.latitude_deg),
        strike_deg=float(main.strike_deg),
    )


def rx_km(source: GmmSource, longitude_deg: ArrayLike, latitude_deg: ArrayLike) -> Float64Array:
    """Rx (km): distance from the line of the top edge, positive down dip.

    Local flat-earth frame around the reference point (spherical Earth of
    radius 6371 km); good to well under a kilometre within a few hundred km,
    which is what the models' hanging-wall tapers need.
    """
    lon = np.asarray(longitude_deg, dtype=np.float64)
    lat = np.asarray(latitude_deg, dtype=np.float64)
    km_per_deg = math.pi * 6371.0 / 180.0
    east = (lon - source.longitude_deg) * km_per_deg * math.cos(math.radians(source.latitude_deg))
    north = (lat - source.latitude_deg) * km_per_deg
    # Down-dip horizontal direction: strike + 90 degrees (dip to the right).
    azimuth = math.radians(source.strike_deg + 90.0)
    return np.asarray(east * math.sin(azimuth) + north * math.cos(azimuth), dtype=np.float64)


def site_offsets(scenario: Scenario, longitude_deg: ArrayLike,
                 latitude_deg: ArrayLike) -> tuple[Float64Array, Float64Array | None]:
    """Rx and Ry0 (km) of each station, for the models' hanging-wall terms.

    For a scenario of `brontide.Segment` s: from `brontide.geometry.distances`, on
    the ellipsoid, per station from the segment nearest to it (Rx from the line of
    its top edge, positive on the hanging wall; Ry0 beyond the ends of that edge).
    For a stand-in with only the names `gmm_source` reads: Rx from the top edge of
    the largest segment (`rx_km`), and no Ry0 (ASK14 then estimates it from Rx).
    """
    segments = tuple(scenario.segments)
    if segments and all(isinstance(s, _Segment) for s in segments):
        d = geometry.distances(segments, longitude_deg, latitude_deg)
        return np.asarray(d.rx_km, dtype=np.float64), np.asarray(d.ry0_km, dtype=np.float64)
    return rx_km(gmm_source(scenario), longitude_deg, latitude_deg), None
