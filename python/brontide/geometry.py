"""Source-to-station distances and subfault positions, on the WGS84 ellipsoid.

Subfaults are placed as the simulation places them: each segment's points are
offsets (east, north, km) from its reference point (the surface point above the
middle of its top edge), turned into degrees with the kilometres per degree of
the ellipsoid at the reference latitude (the geodesic length of one degree of
longitude and of latitude there). The segment spans along-strike offsets
[-length/2, length/2] from the reference point and down-dip offsets [0, width];
the down-dip direction on the surface is strike + 90°.

Distances (km) are then measured on the ellipsoid, with GeographicLib's geodesics
(Karney's algorithm, the solver the simulation uses), as the simulation measures
them from a subfault: horizontal distance = the geodesic length from the surface
point to the station, distance = √(horizontal² + depth²). For Rrup and Rjb the
segment is sampled every few km (see `_SAMPLE_KM`), the samples are placed in a
frame centred on the station in which every distance from the station is exact
(the azimuthal equidistant frame: geodesic length and azimuth), and the nearest
point of the triangulated surface is taken. They agree with a dense ellipsoidal
computation within 0.1 km or 0.2 % at any latitude up to 80° and any distance up
to 500 km; with several segments the smallest over segments is taken.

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

__all__ = ["Distances", "distances", "subfault_centres", "hypocentre", "km_per_degree"]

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


def _segment_distance(p: F64) -> float:
    """Distance from the origin to the nearest point of a surface given as a grid of points
    (rows, cols, k) in k = 2 or 3 dimensions, each grid cell split into two triangles."""
    a = p[:-1, :-1].reshape(-1, p.shape[-1])
    b = p[:-1, 1:].reshape(-1, p.shape[-1])
    c = p[1:, :-1].reshape(-1, p.shape[-1])
    d = p[1:, 1:].reshape(-1, p.shape[-1])
    return min(_triangles_distance(a, b, c), _triangles_distance(d, c, b))


def _edge_distance(a: F64, b: F64) -> F64:
    ab = b - a
    ll = np.einsum("ij,ij->i", ab, ab)
    t = np.clip(np.divide(-np.einsum("ij,ij->i", a, ab), ll, out=np.zeros_like(ll), where=ll > 0), 0.0, 1.0)
    return np.asarray(np.linalg.norm(a + t[:, None] * ab, axis=1))


def _triangles_distance(a: F64, b: F64, c: F64) -> float:
    """Smallest distance from the origin to any of the triangles (a[i], b[i], c[i])."""
    best = min(float(_edge_distance(a, b).min()), float(_edge_distance(b, c).min()),
               float(_edge_distance(c, a).min()))
    if a.shape[1] == 2:  # in the plane: inside a triangle is distance 0
        def cross(p: F64, q: F64) -> F64:
            return np.asarray(p[:, 0] * q[:, 1] - p[:, 1] * q[:, 0])
        area = cross(b - a, c - a)
        s1, s2, s3 = cross(b - a, -a), cross(c - b, -b), cross(a - c, -c)
        inside = (area != 0) & (np.sign(s1) * np.sign(area) >= 0) & (np.sign(s2) * np.sign(area) >= 0) \
            & (np.sign(s3) * np.sign(area) >= 0)
        return 0.0 if bool(inside.any()) else best
    n = np.cross(b - a, c - a)
    nn = np.linalg.norm(n, axis=1)
    ok = nn > 1e-12 * np.maximum(1.0, np.linalg.norm(b - a, axis=1) * np.linalg.norm(c - a, axis=1))
    if ok.any():
        a, b, c, n, nn = a[ok], b[ok], c[ok], n[ok], nn[ok]
        # The origin's foot on each triangle's plane, kept when it falls inside the triangle.
        h = np.einsum("ij,ij->i", a, n) / nn**2
        foot = h[:, None] * n
        inside = ((np.einsum("ij,ij->i", np.cross(b - a, foot - a), n) >= 0)
                  & (np.einsum("ij,ij->i", np.cross(c - b, foot - b), n) >= 0)
                  & (np.einsum("ij,ij->i", np.cross(a - c, foot - c), n) >= 0))
        if inside.any():
            best = min(best, float(np.min(np.abs(h[inside]) * nn[inside])))
    return best


def _top_edge_offsets(seg: Segment, lon: float, lat: float) -> tuple[float, float]:
    """(Rx, Ry0) of a station from the geodesic through the ends of the segment's top edge.

    The foot of the station on that geodesic is found by Newton steps along it: at
    a point of the line whose geodesic to the station leaves at angle δ to the line,
    the foot lies about s cos δ further on (exact on a sphere's great circle as
    s → 0, converging fast at the distances of interest).
    """
    half = 0.5 * seg.length_km
    elon, elat, _ = _place(seg, np.array([-half, half]), np.array([0.0, 0.0]))
    line = _WGS84.InverseLine(float(elat[0]), float(elon[0]), float(elat[1]), float(elon[1]),
                              Geodesic.STANDARD | Geodesic.DISTANCE_IN)
    length = line.s13 / 1000.0
    t = 0.0
    s, delta = 0.0, 0.0
    for _ in range(30):
        pos = line.Position(t * 1000.0, Geodesic.STANDARD)
        s, azi = _inverse(pos["lat2"], pos["lon2"], lat, lon)
        delta = math.radians(azi - pos["azi2"])
        step = s * math.cos(delta)
        t += step
        if abs(step) < 1e-7:
            break
    pos = line.Position(t * 1000.0, Geodesic.STANDARD)
    s, azi = _inverse(pos["lat2"], pos["lon2"], lat, lon)
    side = math.sin(math.radians(azi - pos["azi2"]))
    rx = math.copysign(s, side) if s > 0 else 0.0
    ry0 = max(-t, t - length, 0.0)
    return rx, ry0


def distances(segments: Sequence[Segment], longitude_deg: npt.ArrayLike,
              latitude_deg: npt.ArrayLike) -> Distances:
    """(rrup_km, rjb_km, rhyp_km, azimuth_deg) of each station, with rx_km and ry0_km; see the module docstring."""
    lon = np.asarray(longitude_deg, np.float64).reshape(-1)
    lat = np.asarray(latitude_deg, np.float64).reshape(-1)
    n = len(lon)
    rrup = np.full(n, np.inf)
    rjb = np.full(n, np.inf)
    nearest = np.zeros(n, dtype=np.intp)
    grids = [_samples(seg) for seg in segments]
    for i in range(n):
        for k, (glon, glat, gdep) in enumerate(grids):
            # Every sample in the station's azimuthal equidistant frame: exact distances from the station.
            sa = [_inverse(lat[i], lon[i], float(y), float(x)) for x, y in zip(glon.ravel(), glat.ravel())]
            dist = np.array([v[0] for v in sa]).reshape(glon.shape)
            azi = np.radians(np.array([v[1] for v in sa])).reshape(glon.shape)
            p = np.stack([dist * np.sin(azi), dist * np.cos(azi), gdep], axis=-1)
            r = _segment_distance(p)
            if r < rrup[i]:
                rrup[i], nearest[i] = r, k
            rjb[i] = min(rjb[i], _segment_distance(p[..., :2]))
    hlon, hlat, hdep = hypocentre(segments)
    rhyp = np.empty(n)
    azimuth = np.empty(n)
    rx = np.empty(n)
    ry0 = np.empty(n)
    for i in range(n):
        s, az = _inverse(hlat, hlon, float(lat[i]), float(lon[i]))
        rhyp[i] = math.hypot(s, hdep)
        azimuth[i] = az % 360.0 if s > 0 else 0.0
        rx[i], ry0[i] = _top_edge_offsets(segments[int(nearest[i])], float(lon[i]), float(lat[i]))
    azimuth[azimuth >= 360.0] = 0.0  # a tiny negative angle wraps to 360 in floating point
    return Distances(rrup, rjb, rhyp, azimuth, rx, ry0)


def earliest_arrivals_s(segments: Sequence[Segment], vs_max_km_s: float, longitude_deg: npt.ArrayLike,
                        latitude_deg: npt.ArrayLike, *, with_distance: bool = False) -> Any:
    """Per station, the earliest and the latest subfault arrival (s) at the fastest shear speed of the crust.

    Rupture time plus straight distance from the subfault centre over `vs_max_km_s`;
    no wave of a subfault reaches the station before its value. With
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
        for i in range(len(lon)):
            s, az = _inverse(seg.latitude_deg, seg.longitude_deg, float(lat[i]), float(lon[i]))
            x, y = s * math.sin(math.radians(az)), s * math.cos(math.radians(az))
            r = np.sqrt((x - p[:, 0]) ** 2 + (y - p[:, 1]) ** 2 + p[:, 2] ** 2)
            t = t0 + r / vs_max_km_s
            first[i] = min(first[i], float(t.min()))
            last[i] = max(last[i], float(t.max()))
            nearest[i] = min(nearest[i], float(r.min()))
    if with_distance:
        return first, last, nearest
    return first, last
