"""Source-to-station distances and subfault positions.

Each segment is placed in a flat local frame around its reference point (the
surface point above the middle of its top edge), with kilometres per degree of the
WGS84 ellipsoid at the reference latitude, as the simulation places its subfaults.
Frame axes: east, north, depth (km). The segment spans along-strike offsets
[-length/2, length/2] from the reference point and down-dip offsets [0, width];
the down-dip direction on the surface is strike + 90°.

Distances (km) are measured to the segment rectangles themselves, not to subfault
centres; with several segments the smallest over segments is taken. They agree
with ellipsoidal distances to about 0.5 % within a few hundred km.

- Rrup: shortest distance to the rupture surface;
- Rjb: shortest horizontal distance to the surface projection of the rupture;
- Rhyp: distance to the hypocentre;
- azimuth: clockwise from north, from the epicentre to the station, in [0, 360).

The hypocentre is that of the segment holding the subfault that ruptures first.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from ._model import Segment

__all__ = ["distances", "subfault_centres", "hypocentre", "km_per_degree", "epicentral"]

F64 = npt.NDArray[np.float64]

_A = 6378137.0
_F = 1 / 298.257223563
_E2 = _F * (2 - _F)


def km_per_degree(latitude_deg: float) -> tuple[float, float]:
    """Kilometres per degree of longitude and of latitude on WGS84 at `latitude_deg`."""
    phi = math.radians(latitude_deg)
    east = _A * math.cos(phi) / math.sqrt(1 - _E2 * math.sin(phi) ** 2) * math.pi / 180 / 1000
    mid = math.radians(latitude_deg + 0.5)
    north = _A * (1 - _E2) / (1 - _E2 * math.sin(mid) ** 2) ** 1.5 * math.pi / 180 / 1000
    return east, north


def _axes(seg: Segment) -> tuple[F64, F64]:
    """Unit vectors (east, north, depth) along strike and down dip."""
    s, d = math.radians(seg.strike_deg), math.radians(seg.dip_deg)
    along = np.array([math.sin(s), math.cos(s), 0.0])
    down = np.array([math.cos(s) * math.cos(d), -math.sin(s) * math.cos(d), math.sin(d)])
    return along, down


def _local(seg: Segment, lon: F64, lat: F64) -> F64:
    """Stations as (n, 3) points (east, north, depth) in the segment's frame."""
    ke, kn = km_per_degree(seg.latitude_deg)
    dlon = (lon - seg.longitude_deg + 180.0) % 360.0 - 180.0
    return np.stack([dlon * ke, (lat - seg.latitude_deg) * kn, np.zeros_like(lon)], axis=-1)


def _to_geographic(seg: Segment, east: F64, north: F64) -> tuple[F64, F64]:
    ke, kn = km_per_degree(seg.latitude_deg)
    return seg.longitude_deg + east / ke, seg.latitude_deg + north / kn


def subfault_centres(seg: Segment) -> tuple[F64, F64, F64]:
    """Longitude, latitude and depth (km) of every subfault centre, each shaped like the grids."""
    rows, cols = seg.shape
    along, down = _axes(seg)
    u = (np.arange(cols) + 0.5) * seg.subfault_length_km - 0.5 * seg.length_km
    v = (np.arange(rows) + 0.5) * seg.subfault_width_km
    p = u[None, :, None] * along + v[:, None, None] * down
    lon, lat = _to_geographic(seg, p[..., 0], p[..., 1])
    return lon, lat, p[..., 2] + seg.top_depth_km


def _hypocentre_segment(segments: Sequence[Segment]) -> Segment:
    return min(segments, key=lambda s: float(np.min(s.rupture_time_s)))


def hypocentre(segments: Sequence[Segment]) -> tuple[float, float, float]:
    """Longitude, latitude and depth (km) of the hypocentre."""
    seg = _hypocentre_segment(segments)
    along, down = _axes(seg)
    p = seg.hypocentre_along_strike_km * along + seg.hypocentre_down_dip_km * down
    lon, lat = _to_geographic(seg, np.array(p[0]), np.array(p[1]))
    return float(lon), float(lat), float(p[2] + seg.top_depth_km)


def distances(segments: Sequence[Segment], longitude_deg: npt.ArrayLike,
              latitude_deg: npt.ArrayLike) -> tuple[F64, F64, F64, F64]:
    """(rrup_km, rjb_km, rhyp_km, azimuth_deg) of each station; see the module docstring."""
    lon = np.asarray(longitude_deg, np.float64).reshape(-1)
    lat = np.asarray(latitude_deg, np.float64).reshape(-1)
    rrup = np.full(lon.shape, np.inf)
    rjb = np.full(lon.shape, np.inf)
    for seg in segments:
        q = _local(seg, lon, lat)
        q[:, 2] -= seg.top_depth_km
        along, down = _axes(seg)
        half = 0.5 * seg.length_km
        u = np.clip(q @ along, -half, half)
        v = np.clip(q @ down, 0.0, seg.width_km)
        rrup = np.minimum(rrup, np.linalg.norm(q - u[:, None] * along - v[:, None] * down, axis=1))
        # Surface projection: a rectangle spanned by the horizontal strike and dip directions.
        h_down = np.array([down[0], down[1]])
        h_norm = float(np.linalg.norm(h_down))
        qh = q[:, :2]
        uh = np.clip(qh @ along[:2], -half, half)
        if h_norm > 1e-12:
            h_unit = h_down / h_norm
            vh = np.clip(qh @ h_unit, 0.0, seg.width_km * h_norm)
            closest = uh[:, None] * along[:2] + vh[:, None] * h_unit
        else:
            closest = uh[:, None] * along[:2]
        rjb = np.minimum(rjb, np.linalg.norm(qh - closest, axis=1))
    hseg = _hypocentre_segment(segments)
    q = _local(hseg, lon, lat)
    along, down = _axes(hseg)
    hyp = hseg.hypocentre_along_strike_km * along + hseg.hypocentre_down_dip_km * down
    hyp[2] += hseg.top_depth_km
    d = q - hyp
    rhyp = np.linalg.norm(d, axis=1)
    azimuth = np.degrees(np.arctan2(d[:, 0], d[:, 1])) % 360.0
    azimuth[azimuth >= 360.0] = 0.0  # a tiny negative angle wraps to 360 in floating point
    return rrup, rjb, rhyp, azimuth


def earliest_arrivals_s(segments: Sequence[Segment], vs_max_km_s: float, longitude_deg: npt.ArrayLike,
                        latitude_deg: npt.ArrayLike) -> tuple[F64, F64]:
    """Per station, the earliest and the latest subfault arrival (s) at the fastest shear speed of the crust.

    Rupture time plus straight distance from the subfault centre over `vs_max_km_s`;
    no wave of a subfault reaches the station before its value.
    """
    lon_all = np.asarray(longitude_deg, np.float64).reshape(-1)
    lat_all = np.asarray(latitude_deg, np.float64).reshape(-1)
    first_all = np.full(lon_all.shape, np.inf)
    last_all = np.full(lon_all.shape, -np.inf)
    block = 1024
    for start in range(0, len(lon_all), block):
        sl = slice(start, start + block)
        first_all[sl], last_all[sl] = _arrivals(segments, vs_max_km_s, lon_all[sl], lat_all[sl])
    return first_all, last_all


def _arrivals(segments: Sequence[Segment], vs_max_km_s: float, lon: F64, lat: F64) -> tuple[F64, F64]:
    first = np.full(lon.shape, np.inf)
    last = np.full(lon.shape, -np.inf)
    for seg in segments:
        clon, clat, cdep = subfault_centres(seg)
        ke, kn = km_per_degree(seg.latitude_deg)
        de = ((lon[:, None] - clon.ravel()[None, :] + 180.0) % 360.0 - 180.0) * ke
        dn = (lat[:, None] - clat.ravel()[None, :]) * kn
        r = np.sqrt(de**2 + dn**2 + cdep.ravel()[None, :] ** 2)
        t = seg.rupture_time_s.ravel().astype(np.float64)[None, :] + r / vs_max_km_s
        active = seg.slip.ravel() > 0
        if active.any():
            first = np.minimum(first, t[:, active].min(axis=1))
            last = np.maximum(last, t[:, active].max(axis=1))
    return first, last


def epicentral(longitude_deg: float, latitude_deg: float, station_longitude_deg: npt.ArrayLike,
               station_latitude_deg: npt.ArrayLike) -> tuple[F64, F64, F64, F64]:
    """From the epicentre (`longitude_deg`, `latitude_deg`) to each station, on the WGS84 ellipsoid:
    (distance_km, azimuth_deg, back_azimuth_deg, arc_deg).

    The geodesic's length, its azimuth at the epicentre and the azimuth from the
    station back to the epicentre (clockwise from north, in [0, 360)), and its
    arc length on the auxiliary sphere in degrees (SAC's gcarc), from
    GeographicLib's geodesics.
    """
    from geographiclib.geodesic import Geodesic

    lon = np.asarray(station_longitude_deg, np.float64).reshape(-1)
    lat = np.asarray(station_latitude_deg, np.float64).reshape(-1)
    out = np.empty((4, len(lon)))
    for i in range(len(lon)):
        g = Geodesic.WGS84.Inverse(latitude_deg, longitude_deg, float(lat[i]), float(lon[i]))
        out[:, i] = g["s12"] / 1000.0, g["azi1"] % 360.0, (g["azi2"] + 180.0) % 360.0, g["a12"]
    return out[0], out[1], out[2], out[3]
