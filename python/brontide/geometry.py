"""Source-to-station distances and subfault positions, on the WGS84 ellipsoid.

Subfaults are placed as the simulation places them: each segment's points are
offsets (east, north, km) from its reference point (the surface point above the
middle of its top edge), turned into degrees with the kilometres per degree of
the ellipsoid at the reference latitude (the geodesic length of one degree of
longitude and of latitude there). The segment spans along-strike offsets
[-length/2, length/2] from the reference point and down-dip offsets [0, width];
the down-dip direction on the surface is strike + 90°.

Distances (km) are then measured on the ellipsoid as the simulation measures them
from a subfault (horizontal = the geodesic length from the surface point to the
station, distance = √(horizontal² + depth²)), with GeographicLib's geodesics
(Karney's algorithm, the solver the simulation links). Each segment and each
station is placed in the azimuthal equidistant frame of the segment's reference
point (geodesic length and azimuth from it: exact for the station's own distance
and direction), the segment sampled every few km (see `_SAMPLE_KM`) and
triangulated, and the nearest point of the triangles is taken. Against a search
of the fault surface with geodesics they agree within 0.1 km or 0.2 % (a tenth of
that in practice) at any latitude up to 80° and any distance up to 500 km; with
several segments the smallest over segments is taken.

- Rrup: shortest distance to the rupture surface;
- Rjb: shortest horizontal distance to the surface projection of the rupture
  (0 above it);
- Rhyp: distance to the hypocentre;
- azimuth: of the geodesic from the epicentre to the station, clockwise from
  north, in [0, 360);
- Rx, Ry0 (NGA-West2), from the segment with the smallest Rrup: Rx is the
  distance from the geodesic through the two ends of the top edge, measured at
  right angles to it, positive on the hanging-wall side (right of the strike
  direction, where the fault dips to); Ry0 is the distance along that geodesic
  beyond the nearer end of the top edge, 0 beside the edge.

The hypocentre is that of the segment holding the subfault that ruptures first.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from functools import lru_cache
from typing import Any

import numpy as np
import numpy.typing as npt
from geographiclib.geodesic import Geodesic

from ._model import Segment

__all__ = ["Distances", "distances", "subfault_centres", "hypocentre", "km_per_degree", "epicentral",
           "wrapped_longitude"]

F64 = npt.NDArray[np.float64]

_WGS84 = Geodesic.WGS84
# Spacing of the samples of a segment for Rrup and Rjb. A side of the segment is a
# straight line in longitude and latitude, so on the ellipsoid it bends by about
# tan(latitude) / 6371 per km (a parallel's geodesic curvature); between samples
# h km apart the chord misses it by h² × that / 8: 0.01 km at 80° for h = 10.
_SAMPLE_KM = 10.0
_DIST_AZ = Geodesic.DISTANCE | Geodesic.AZIMUTH


@lru_cache(maxsize=256)
def km_per_degree(latitude_deg: float) -> tuple[float, float]:
    """Kilometres per degree of longitude and of latitude on WGS84 at `latitude_deg`.

    The geodesic lengths from (lat, 0) to (lat, 1) and to (lat + 1, 0), each times
    the sine (cosine) of its azimuth, as the simulation scales a segment's frame.
    """
    e = _WGS84.Inverse(latitude_deg, 0.0, latitude_deg, 1.0, _DIST_AZ)
    n = _WGS84.Inverse(latitude_deg, 0.0, latitude_deg + 1.0, 0.0, _DIST_AZ)
    return (e["s12"] / 1000 * math.sin(math.radians(e["azi1"])),
            n["s12"] / 1000 * math.cos(math.radians(n["azi1"])))


def _axes(seg: Segment) -> tuple[F64, F64]:
    """Unit vectors (east, north, depth) along strike and down dip."""
    s, d = math.radians(seg.strike_deg), math.radians(seg.dip_deg)
    along = np.array([math.sin(s), math.cos(s), 0.0])
    down = np.array([math.cos(s) * math.cos(d), -math.sin(s) * math.cos(d), math.sin(d)])
    return along, down


def _place(seg: Segment, u: F64, v: F64) -> tuple[F64, F64, F64]:
    """Longitude, latitude and depth (km) of the points at along-strike offset `u` from the
    reference point and down-dip offset `v` from the top edge (km), as the simulation places them."""
    along, down = _axes(seg)
    u, v = np.broadcast_arrays(np.asarray(u, np.float64), np.asarray(v, np.float64))
    east = u * along[0] + v * down[0]
    north = u * along[1] + v * down[1]
    ke, kn = km_per_degree(seg.latitude_deg)
    return seg.longitude_deg + east / ke, seg.latitude_deg + north / kn, v * down[2] + seg.top_depth_km


def subfault_centres(seg: Segment) -> tuple[F64, F64, F64]:
    """Longitude, latitude and depth (km) of every subfault centre, each shaped like the grids."""
    rows, cols = seg.shape
    u = (np.arange(cols, dtype=np.float64) + 0.5) * seg.subfault_length_km - 0.5 * seg.length_km
    v = (np.arange(rows, dtype=np.float64) + 0.5) * seg.subfault_width_km
    return _place(seg, u[None, :], v[:, None])


def _hypocentre_segment(segments: Sequence[Segment]) -> Segment:
    return min(segments, key=lambda s: float(np.min(s.rupture_time_s)))


def hypocentre(segments: Sequence[Segment]) -> tuple[float, float, float]:
    """Longitude, latitude and depth (km) of the hypocentre."""
    seg = _hypocentre_segment(segments)
    lon, lat, dep = _place(seg, np.array(seg.hypocentre_along_strike_km), np.array(seg.hypocentre_down_dip_km))
    return float(lon), float(lat), float(dep)


class Distances(tuple[F64, F64, F64, F64]):
    """(rrup_km, rjb_km, rhyp_km, azimuth_deg), one entry per station, with `rx_km` and `ry0_km` beside them.

    A 4-tuple, so ``rrup, rjb, rhyp, az = distances(...)`` keeps working; every
    array is also an attribute of its name.
    """

    rx_km: F64
    ry0_km: F64

    def __new__(cls, rrup_km: F64, rjb_km: F64, rhyp_km: F64, azimuth_deg: F64, rx_km: F64,
                ry0_km: F64) -> Distances:
        self = super().__new__(cls, (rrup_km, rjb_km, rhyp_km, azimuth_deg))
        self.rx_km = rx_km
        self.ry0_km = ry0_km
        return self

    def __getnewargs__(self) -> tuple[Any, ...]:
        return (*self, self.rx_km, self.ry0_km)

    @property
    def rrup_km(self) -> F64:
        return self[0]

    @property
    def rjb_km(self) -> F64:
        return self[1]

    @property
    def rhyp_km(self) -> F64:
        return self[2]

    @property
    def azimuth_deg(self) -> F64:
        return self[3]


def _inverse(lat1: float, lon1: float, lat2: float, lon2: float) -> tuple[float, float]:
    """Geodesic length (km) and azimuth at the first point (degrees) from point 1 to point 2."""
    g = _WGS84.Inverse(lat1, lon1, lat2, lon2, _DIST_AZ)
    return g["s12"] / 1000.0, g["azi1"]


def _samples(seg: Segment) -> tuple[F64, F64, F64]:
    """A grid of points over the segment, corners included, at most `_SAMPLE_KM` apart."""
    nu = max(2, math.ceil(seg.length_km / _SAMPLE_KM) + 1)
    nv = max(2, math.ceil(seg.width_km / _SAMPLE_KM) + 1)
    u = np.linspace(-0.5 * seg.length_km, 0.5 * seg.length_km, nu)
    v = np.linspace(0.0, seg.width_km, nv)
    return _place(seg, u[None, :], v[:, None])


def _segment_distance(p: F64) -> F64:
    """Per station, the distance from the origin to the nearest point of a surface given as a grid of
    points (stations, rows, cols, k) in k = 2 or 3 dimensions, each grid cell split into two triangles."""
    k = p.shape[-1]
    a = p[:, :-1, :-1].reshape(len(p), -1, k)
    b = p[:, :-1, 1:].reshape(len(p), -1, k)
    c = p[:, 1:, :-1].reshape(len(p), -1, k)
    d = p[:, 1:, 1:].reshape(len(p), -1, k)
    return np.minimum(_triangles_distance(a, b, c), _triangles_distance(d, c, b))


def _dot(p: F64, q: F64) -> F64:
    return np.asarray(np.einsum("...j,...j->...", p, q))


def _edge_distance(a: F64, b: F64) -> F64:
    """Per station, the smallest distance from the origin to the edges from a[:, t] to b[:, t]."""
    ab = b - a
    ll = _dot(ab, ab)
    t = np.clip(np.divide(-_dot(a, ab), ll, out=np.zeros_like(ll), where=ll > 0), 0.0, 1.0)
    return np.asarray(np.linalg.norm(a + t[..., None] * ab, axis=-1).min(axis=-1))


def _triangles_distance(a: F64, b: F64, c: F64) -> F64:
    """Per station (first axis), the smallest distance from the origin to the triangles (a, b, c)[:, t]."""
    best = np.minimum(np.minimum(_edge_distance(a, b), _edge_distance(b, c)), _edge_distance(c, a))
    if a.shape[-1] == 2:  # in the plane: inside a triangle is distance 0
        def cross(p: F64, q: F64) -> F64:
            return np.asarray(p[..., 0] * q[..., 1] - p[..., 1] * q[..., 0])
        area = np.sign(cross(b - a, c - a))
        inside = ((area != 0) & (np.sign(cross(b - a, -a)) * area >= 0) & (np.sign(cross(c - b, -b)) * area >= 0)
                  & (np.sign(cross(a - c, -c)) * area >= 0))
        return np.where(inside.any(axis=-1), 0.0, best)
    n = np.cross(b - a, c - a)
    nn = np.linalg.norm(n, axis=-1)
    ok = nn > 1e-12 * np.maximum(1.0, np.linalg.norm(b - a, axis=-1) * np.linalg.norm(c - a, axis=-1))
    # The origin's foot on each triangle's plane, kept when it falls inside the triangle.
    h = np.divide(_dot(a, n), nn**2, out=np.zeros_like(nn), where=ok)
    foot = h[..., None] * n
    inside = ok & (_dot(np.cross(b - a, foot - a), n) >= 0) & (_dot(np.cross(c - b, foot - b), n) >= 0) \
        & (_dot(np.cross(a - c, foot - c), n) >= 0)
    plane = np.where(inside, np.abs(h) * nn, np.inf).min(axis=-1)
    return np.asarray(np.minimum(best, plane))


def _frame(seg: Segment, lon: F64, lat: F64) -> F64:
    """Points as (x east, y north) km in the azimuthal equidistant frame of the segment's reference point:
    the geodesic length and azimuth from the reference point to each, exact."""
    out = np.empty(lon.shape + (2,))
    for idx in np.ndindex(lon.shape):
        s, az = _inverse(seg.latitude_deg, seg.longitude_deg, float(lat[idx]), float(lon[idx]))
        a = math.radians(az)
        out[idx] = (s * math.sin(a), s * math.cos(a))
    return out


def _gauss_radius_km(latitude_deg: float) -> float:
    """√(M N), the radius of the sphere that osculates WGS84 at `latitude_deg` (km)."""
    a, f = float(_WGS84.a) / 1000, float(_WGS84.f)
    e2 = f * (2 - f)
    w2 = 1 - e2 * math.sin(math.radians(latitude_deg)) ** 2
    return a * math.sqrt(1 - e2) / w2


def _edge_offsets(station: F64, ends: F64, radius: float) -> tuple[float, float]:
    """(Rx, Ry0) of a station from the top edge, both given in a segment's azimuthal equidistant frame.

    The edge passes within a fraction of a km of the frame's centre (the middle
    of the edge), so it is taken as the geodesic through the centre in its
    direction; the station's cross-track and along-track distances from it are
    those of a sphere of the local Gauss radius (right spherical triangles), which
    keeps the far stations right to about 0.1 %. The hanging wall lies to the
    right of the strike direction.
    """
    edge = ends[1] - ends[0]
    length = float(np.hypot(edge[0], edge[1]))
    unit = edge / length
    # The centre's own offsets from the edge: along it from the first end, and across it.
    along_c = float(-ends[0] @ unit)
    across_c = float(unit[1] * -ends[0][0] - unit[0] * -ends[0][1])
    s = float(np.hypot(station[0], station[1])) / radius
    if s == 0.0:
        t, x = along_c, across_c
    else:
        cos_t = float(station @ unit) / (s * radius)
        sin_t = float(unit[1] * station[0] - unit[0] * station[1]) / (s * radius)
        x = radius * math.asin(max(-1.0, min(1.0, math.sin(s) * sin_t))) + across_c
        t = radius * math.atan2(math.sin(s) * cos_t, math.cos(s)) + along_c
    return x, max(-t, t - length, 0.0)


def distances(segments: Sequence[Segment], longitude_deg: npt.ArrayLike,
              latitude_deg: npt.ArrayLike) -> Distances:
    """(rrup_km, rjb_km, rhyp_km, azimuth_deg) of each station, with rx_km and ry0_km; see the module docstring."""
    lon = np.asarray(longitude_deg, np.float64).reshape(-1)
    lat = np.asarray(latitude_deg, np.float64).reshape(-1)
    n = len(lon)
    rrup = np.full(n, np.inf)
    rjb = np.full(n, np.inf)
    rx = np.zeros(n)
    ry0 = np.zeros(n)
    for seg in segments:
        glon, glat, gdep = _samples(seg)
        surface = _frame(seg, glon, glat)
        half = 0.5 * seg.length_km
        elon, elat, _ = _place(seg, np.array([-half, half]), np.array([0.0, 0.0]))
        ends = _frame(seg, elon, elat)
        station = _frame(seg, lon, lat)
        radius = _gauss_radius_km(seg.latitude_deg)
        for start in range(0, n, 256):
            sl = slice(start, min(start + 256, n))
            q = surface[None] - station[sl, None, None, :]
            depth = np.broadcast_to(gdep[None, ..., None], q.shape[:-1] + (1,))
            r = _segment_distance(np.concatenate([q, depth], axis=-1))
            rjb[sl] = np.minimum(rjb[sl], _segment_distance(q))
            for j in (np.nonzero(r < rrup[sl])[0] + start).tolist():
                rrup[j] = r[j - start]
                rx[j], ry0[j] = _edge_offsets(station[j], ends, radius)
    hlon, hlat, hdep = hypocentre(segments)
    rhyp = np.empty(n)
    azimuth = np.empty(n)
    for i in range(n):
        s, az = _inverse(hlat, hlon, float(lat[i]), float(lon[i]))
        rhyp[i] = math.hypot(s, hdep)
        azimuth[i] = az % 360.0 if s > 0 else 0.0
    azimuth[azimuth >= 360.0] = 0.0  # a tiny negative angle wraps to 360 in floating point
    return Distances(rrup, rjb, rhyp, azimuth, rx, ry0)


def earliest_arrivals_s(segments: Sequence[Segment], vs_max_km_s: float, longitude_deg: npt.ArrayLike,
                        latitude_deg: npt.ArrayLike, *, with_distance: bool = False, rayset: Sequence[int] = (0,),
                        crust_km: float = math.inf) -> Any:
    """Per station, the earliest and the latest subfault arrival (s) at the fastest shear speed of the crust.

    Rupture time plus straight distance from the subfault centre over `vs_max_km_s`;
    no wave of a subfault reaches the station before its value. With `rayset`
    (the ray types summed) and `crust_km` (the depth of the reflector at the base
    of the crust), the distance is that of the earliest ray of the set unfolded
    into a straight line: the depth climbed to the surface becomes that depth plus
    2 `crust_km` per surface multiple, and a ray reflected at the base of the crust
    climbs from there (types 2, 4, ...). With
    `with_distance`, also the distance (km) from the station to the nearest
    subfault centre that slips. The station is placed around each segment's
    reference point by the geodesic to it, which is good to about 1 % (these
    values serve warnings).
    """
    lon = np.asarray(longitude_deg, np.float64).reshape(-1)
    lat = np.asarray(latitude_deg, np.float64).reshape(-1)
    first = np.full(lon.shape, np.inf)
    last = np.full(lon.shape, -np.inf)
    nearest = np.full(lon.shape, np.inf)
    for seg in segments:
        active = seg.slip.ravel() > 0
        if not active.any():
            continue
        rows, cols = seg.shape
        along, down = _axes(seg)
        u = (np.arange(cols) + 0.5) * seg.subfault_length_km - 0.5 * seg.length_km
        v = (np.arange(rows) + 0.5) * seg.subfault_width_km
        p = (u[None, :, None] * along + v[:, None, None] * down).reshape(-1, 3)[active]
        p[:, 2] += seg.top_depth_km
        t0 = seg.rupture_time_s.ravel().astype(np.float64)[active]
        z = p[:, 2]
        zc = np.minimum(z, crust_km)  # a source below the crust is placed in it
        climbs = [z if t == 0 else zc + (t - 1) * crust_km if t % 2 else 2 * crust_km - zc + (t - 2) * crust_km
                  for t in sorted(set(rayset))]
        climb = np.min(climbs, axis=0) if climbs else z
        for i in range(len(lon)):
            s, az = _inverse(seg.latitude_deg, seg.longitude_deg, float(lat[i]), float(lon[i]))
            x, y = s * math.sin(math.radians(az)), s * math.cos(math.radians(az))
            h2 = (x - p[:, 0]) ** 2 + (y - p[:, 1]) ** 2
            r = np.sqrt(h2 + z**2)
            t = t0 + np.sqrt(h2 + climb**2) / vs_max_km_s
            first[i] = min(first[i], float(t.min()))
            last[i] = max(last[i], float(t.max()))
            nearest[i] = min(nearest[i], float(r.min()))
    if with_distance:
        return first, last, nearest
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


def wrapped_longitude(longitude_deg: float) -> float:
    """The same meridian in [-180, 180], as station metadata (StationXML, SAC) must give it; 200 is -160."""
    return math.remainder(float(longitude_deg), 360.0)
