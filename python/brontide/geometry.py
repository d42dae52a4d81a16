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
- Rx, Ry0 from the GC2 coordinates of Spudich & Chiou (2015, USGS Open-File
  Report 2015-1028) over the whole rupture (`Rupture`): each segment's top edge,
  projected to the surface, is a piece of trace; a station's T and U are the
  averages of its distance across (positive to the right) and position along
  each piece, weighted by the integral of 1/r² along the piece (r: distance
  from the station), U counting the lengths of the pieces before it. Edges whose
  ends meet (within `JOIN_KM`) form one trace, turned round piece by piece so
  that it runs one way. Separated edges (the example's, 4.3 km apart) are the
  paper's several traces, not one trace bridged across the gap: a trace whose
  first-to-last direction points against the sum of all of them (the nominal
  strike) is reversed, and its U starts at the projection of its first point on
  the nominal strike, from the trace start furthest back. Rx = T (positive on
  the right of the nominal strike: the hanging wall of segments that dip to
  the right of their strike, as segments do); Ry0 is the distance in U before
  0 or beyond the largest U of a trace end, 0 beside the rupture. A station on
  a top edge has T = 0. Each piece's across and along distances are taken on
  the sphere of the local Gauss radius around the geodesic through its edge
  (right spherical triangles in its segment's azimuthal equidistant frame),
  good to about 0.1 % far away; the traces are laid out in the frame of the
  first segment's reference point.

The hypocentre is that of the segment holding the subfault that ruptures first.
`source` is the rupture's one description as a single plane with a magnitude
(the main segment, by potency; the shallowest top; the hypocentre), which the
event files, the flatfile and the ground-motion models read; the per-station
values are computed once, with the records, and travel with them.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from functools import lru_cache
from typing import Any

import numpy as np
import numpy.typing as npt
from geographiclib.geodesic import Geodesic

from ._model import Segment

__all__ = ["Distances", "Rupture", "Source", "distances", "source", "main_segment", "subfault_centres", "hypocentre",
           "km_per_degree", "epicentral", "wrapped_longitude"]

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


@dataclass(frozen=True)
class Source:
    """The rupture as one plane with a magnitude: what the event files (QuakeML, SAC headers), the flatfile
    and the ground-motion models read of it (`source`).

    ``magnitude`` (Mw); ``rake_deg``, ``dip_deg``, ``strike_deg``, ``width_km``
    (down dip) and the reference point (``longitude_deg``, ``latitude_deg``: the
    surface point above the middle of its top edge) of the main segment, the one
    with the largest potency (summed slip times subfault area); ``ztor_km``: the
    depth of the rupture's top (the shallowest top edge); the hypocentre
    (``hypocentre_longitude_deg``, ``hypocentre_latitude_deg``,
    ``hypocentre_depth_km``, see `hypocentre`; NaN where not known).
    """

    magnitude: float
    rake_deg: float
    dip_deg: float
    ztor_km: float
    width_km: float
    longitude_deg: float
    latitude_deg: float
    strike_deg: float
    hypocentre_longitude_deg: float = math.nan
    hypocentre_latitude_deg: float = math.nan
    hypocentre_depth_km: float = math.nan


def main_segment(segments: Sequence[Any]) -> Any:
    """The segment of largest potency (summed slip times subfault area), the first of equals."""
    def potency(seg: Any) -> float:
        slip = np.asarray(seg.slip, dtype=np.float64)
        return float(slip.sum()) * float(seg.subfault_length_km) * float(seg.subfault_width_km)

    return max(segments, key=potency)


def source(segments: Sequence[Any], magnitude: float) -> Source:
    """The `Source` of a rupture of `segments` (`brontide.Segment` s, or objects with the names read here)
    and moment magnitude `magnitude`."""
    if not segments:
        raise ValueError("a rupture needs at least one segment")
    main = main_segment(segments)
    rows = np.asarray(main.slip).shape[0] if np.ndim(main.slip) == 2 else 1
    hypo = hypocentre(segments) if all(isinstance(s, Segment) for s in segments) else (math.nan,) * 3
    return Source(magnitude=float(magnitude), rake_deg=float(main.rake_deg), dip_deg=float(main.dip_deg),
                  ztor_km=float(min(float(s.top_depth_km) for s in segments)),
                  width_km=float(rows) * float(main.subfault_width_km), longitude_deg=float(main.longitude_deg),
                  latitude_deg=float(main.latitude_deg), strike_deg=float(main.strike_deg),
                  hypocentre_longitude_deg=hypo[0], hypocentre_latitude_deg=hypo[1], hypocentre_depth_km=hypo[2])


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


def _track_offsets(station: F64, ends: F64, radius: float) -> tuple[float, float]:
    """(across, along) of a station from a top edge, both given in its segment's azimuthal equidistant frame:
    the distance from the geodesic through the edge, positive to the right of the direction from ends[0]
    to ends[1], and the distance along that geodesic from ends[0] (negative before it).

    The edge passes within a fraction of a km of the frame's centre (the middle
    of the edge), so it is taken as the geodesic through the centre in its
    direction; the station's cross-track and along-track distances from it are
    those of a sphere of the local Gauss radius (right spherical triangles), which
    keeps the far stations right to about 0.1 %.
    """
    edge = ends[1] - ends[0]
    length = float(np.hypot(edge[0], edge[1]))
    unit = edge / length
    # The centre's own offsets from the edge: along it from the first end, and across it.
    along_c = float(-ends[0] @ unit)
    across_c = float(unit[1] * -ends[0][0] - unit[0] * -ends[0][1])
    s = float(np.hypot(station[0], station[1])) / radius
    if s == 0.0:
        return across_c, along_c
    cos_t = float(station @ unit) / (s * radius)
    sin_t = float(unit[1] * station[0] - unit[0] * station[1]) / (s * radius)
    x = radius * math.asin(max(-1.0, min(1.0, math.sin(s) * sin_t))) + across_c
    t = radius * math.atan2(math.sin(s) * cos_t, math.cos(s)) + along_c
    return x, t


class Rupture:
    """The rupture's geometry, built once from its segments: the GC2 layout of its top edges and the
    distances of stations from it (see the module docstring).

    ``traces``: per trace, its segments as (index, reversed) in order along the
    nominal strike; ``offsets_km``: per segment (by index), the U of the start of
    its edge (s in GC2); ``u_end_km``: the largest U of the rupture's trace ends
    (U runs from 0 at the start of the earliest trace); ``nominal_strike_deg``:
    the direction of U, clockwise from north in the frame of the first segment's
    reference point.
    """

    def __init__(self, segments: Sequence[Segment]) -> None:
        self.segments = tuple(segments)
        if not self.segments:
            raise ValueError("a rupture needs at least one segment")
        first = self.segments[0]
        self._centre = (first.latitude_deg, first.longitude_deg)
        # Each top edge's ends in the common frame, and its length in its own frame.
        ends = []
        self._own_ends: list[F64] = []
        self._lengths: list[float] = []
        for seg in self.segments:
            half = 0.5 * seg.length_km
            elon, elat, _ = _place(seg, np.array([-half, half]), np.array([0.0, 0.0]))
            ends.append(_frame_at(self._centre, elon, elat))
            own = _frame(seg, elon, elat)
            self._own_ends.append(own)
            self._lengths.append(float(np.hypot(*(own[1] - own[0]))))
        self.traces = _traces(ends)
        self.offsets_km, self.u_end_km, self.nominal_strike_deg = _layout(self.traces, ends, self._lengths)

    def gc2(self, longitude_deg: npt.ArrayLike, latitude_deg: npt.ArrayLike) -> tuple[F64, F64]:
        """(U, T) of each station in km: GC2's strike-parallel and strike-normal coordinates (T positive to the
        right of the nominal strike, on the hanging wall of segments that dip that way)."""
        lon = np.asarray(longitude_deg, np.float64).reshape(-1)
        lat = np.asarray(latitude_deg, np.float64).reshape(-1)
        return self._gc2([_frame(seg, lon, lat) for seg in self.segments])

    def _gc2(self, frames: Sequence[F64]) -> tuple[F64, F64]:
        """`gc2` of stations given in each segment's frame (`_frame`)."""
        n = len(frames[0])
        sum_w = np.zeros(n)
        sum_wt = np.zeros(n)
        sum_wu = np.zeros(n)
        on_trace = np.full(n, np.nan)  # U of a station on a top edge (its T is 0)
        for trace in self.traces:
            for i, rev in trace:
                seg = self.segments[i]
                station = frames[i]
                radius = _gauss_radius_km(seg.latitude_deg)
                length = self._lengths[i]
                t = np.empty(n)
                u = np.empty(n)
                for j in range(n):
                    t[j], u[j] = _track_offsets(station[j], self._own_ends[i], radius)
                if rev:  # the edge runs the other way along the trace
                    t, u = -t, length - u
                w = _weights(t, u, length)
                hit = (np.abs(t) <= _ON_TRACE_KM) & (u >= 0.0) & (u <= length)
                on_trace = np.where(hit & np.isnan(on_trace), self.offsets_km[i] + u, on_trace)
                w = np.where(hit, 0.0, w)
                sum_w += w
                sum_wt += w * t
                sum_wu += w * (u + self.offsets_km[i])
        with np.errstate(invalid="ignore", divide="ignore"):
            big_t = sum_wt / sum_w
            big_u = sum_wu / sum_w
        hit = ~np.isnan(on_trace)
        return np.where(hit, on_trace, big_u), np.where(hit, 0.0, big_t)

    def rx_ry0(self, longitude_deg: npt.ArrayLike, latitude_deg: npt.ArrayLike) -> tuple[F64, F64]:
        """(Rx, Ry0) of each station in km: Rx = T, Ry0 = the distance in U beyond the rupture's ends, 0 beside it."""
        u, t = self.gc2(longitude_deg, latitude_deg)
        return t, self._ry0(u)

    def _ry0(self, u: F64) -> F64:
        return np.asarray(np.maximum(np.maximum(-u, u - self.u_end_km), 0.0), dtype=np.float64)

    def distances(self, longitude_deg: npt.ArrayLike, latitude_deg: npt.ArrayLike) -> Distances:
        """(rrup_km, rjb_km, rhyp_km, azimuth_deg) of each station, with rx_km and ry0_km; see the module docstring."""
        lon = np.asarray(longitude_deg, np.float64).reshape(-1)
        lat = np.asarray(latitude_deg, np.float64).reshape(-1)
        n = len(lon)
        rrup = np.full(n, np.inf)
        rjb = np.full(n, np.inf)
        frames = [_frame(seg, lon, lat) for seg in self.segments]
        for seg, station in zip(self.segments, frames):
            glon, glat, gdep = _samples(seg)
            surface = _frame(seg, glon, glat)
            for start in range(0, n, 256):
                sl = slice(start, min(start + 256, n))
                q = surface[None] - station[sl, None, None, :]
                depth = np.broadcast_to(gdep[None, ..., None], q.shape[:-1] + (1,))
                rrup[sl] = np.minimum(rrup[sl], _segment_distance(np.concatenate([q, depth], axis=-1)))
                rjb[sl] = np.minimum(rjb[sl], _segment_distance(q))
        u, rx = self._gc2(frames)
        ry0 = self._ry0(u)
        hlon, hlat, hdep = hypocentre(self.segments)
        rhyp = np.empty(n)
        azimuth = np.empty(n)
        for i in range(n):
            s, az = _inverse(hlat, hlon, float(lat[i]), float(lon[i]))
            rhyp[i] = math.hypot(s, hdep)
            azimuth[i] = az % 360.0 if s > 0 else 0.0
        azimuth[azimuth >= 360.0] = 0.0  # a tiny negative angle wraps to 360 in floating point
        return Distances(rrup, rjb, rhyp, azimuth, rx, ry0)


# A station closer than this to a top edge (km) is on it: T = 0 and U its position along the edge.
_ON_TRACE_KM = 1e-9
# Top-edge ends closer than this (km) are one junction: their segments continue one trace.
JOIN_KM = 0.5


def _frame_at(centre: tuple[float, float], lon: F64, lat: F64) -> F64:
    """Points as (x east, y north) km in the azimuthal equidistant frame of `centre` (latitude, longitude)."""
    out = np.empty(lon.shape + (2,))
    for idx in np.ndindex(lon.shape):
        s, az = _inverse(centre[0], centre[1], float(lat[idx]), float(lon[idx]))
        a = math.radians(az)
        out[idx] = (s * math.sin(a), s * math.cos(a))
    return out


def _weights(t: F64, u: F64, length: float) -> F64:
    """GC2's weight of a segment of `length` km for stations at (t, u) from its start: the integral of 1/r²
    along it, (atan((l − u)/t) − atan(−u/t)) / t, written as one atan2 so that it stays exact as t → 0, where
    it tends to 1/(u − l) − 1/u."""
    with np.errstate(invalid="ignore", divide="ignore"):
        w = np.arctan2(length * t, t * t - u * (length - u)) / t
        limit = length / (u * (u - length))
    return np.asarray(np.where(t != 0.0, w, limit), dtype=np.float64)


def _trace_ends(trace: Sequence[tuple[int, bool]], ends: Sequence[F64]) -> tuple[F64, F64]:
    """The first and last points of a trace, a list of (segment index, reversed) over top edges' `ends`."""
    i, rev = trace[0]
    k, krev = trace[-1]
    return ends[i][1 if rev else 0], ends[k][0 if krev else 1]


def _flipped(trace: Sequence[tuple[int, bool]]) -> list[tuple[int, bool]]:
    """A trace run the other way: its segments in reverse order, each turned round."""
    return [(i, not rev) for i, rev in reversed(trace)]


def _traces(ends: Sequence[F64]) -> list[list[tuple[int, bool]]]:
    """The top edges joined into traces: an edge continues a trace where one of its ends lies within
    `JOIN_KM` of the trace's first or last point, turned round where its strike runs against the trace's.
    Each trace is a list of (segment index, reversed), in order from its first point to its last."""
    traces: list[list[tuple[int, bool]]] = [[(i, False)] for i in range(len(ends))]

    def near(p: F64, q: F64) -> bool:
        return float(np.hypot(*(p - q))) <= JOIN_KM

    joined = True
    while joined:
        joined = False
        for a in range(len(traces)):
            for b in range(a + 1, len(traces)):
                ta, tb = traces[a], traces[b]
                a_first, a_last = _trace_ends(ta, ends)
                b_first, b_last = _trace_ends(tb, ends)
                if near(a_last, b_first):
                    new = ta + tb
                elif near(a_last, b_last):
                    new = ta + _flipped(tb)
                elif near(a_first, b_last):
                    new = tb + ta
                elif near(a_first, b_first):
                    new = _flipped(tb) + ta
                else:
                    continue
                traces[a] = new
                del traces[b]
                joined = True
                break
            if joined:
                break
    return traces


def _layout(traces: list[list[tuple[int, bool]]], ends: Sequence[F64],
            lengths: Sequence[float]) -> tuple[list[float], float, float]:
    """GC2's treatment of several traces: each trace whose first-to-last vector points against the sum of
    all of them (the nominal strike) is reversed; U starts at the trace start that lies furthest back along
    the nominal strike, a trace's U offset is the projection of its start on the nominal strike from there,
    and a segment's offset is its trace's plus the lengths of the segments before it in the trace.
    Reverses `traces` in place where needed; returns the offsets per segment, the largest U of a trace end
    and the nominal strike (degrees)."""

    vectors = [np.subtract(*_trace_ends(tr, ends)[::-1]) for tr in traces]
    total = np.sum(vectors, axis=0)
    for j, v in enumerate(vectors):
        if float(v @ total) < 0.0:
            traces[j][:] = _flipped(traces[j])
    vectors = [np.subtract(*_trace_ends(tr, ends)[::-1]) for tr in traces]
    total = np.sum(vectors, axis=0)
    norm = float(np.hypot(*total))
    if norm == 0.0:  # a closed trace: its first segment gives the direction
        i, rev = traces[0][0]
        total = (ends[i][0] - ends[i][1]) if rev else (ends[i][1] - ends[i][0])
        norm = float(np.hypot(*total))
    b = total / norm
    starts = [float(_trace_ends(tr, ends)[0] @ b) for tr in traces]
    origin = min(starts)
    offsets = [0.0] * len(ends)
    u_end = 0.0
    for tr, start in zip(traces, starts):
        s = start - origin
        for i, _ in tr:
            offsets[i] = s
            s += lengths[i]
        u_end = max(u_end, s)
    return offsets, u_end, math.degrees(math.atan2(b[0], b[1])) % 360.0


def distances(segments: Sequence[Segment], longitude_deg: npt.ArrayLike,
              latitude_deg: npt.ArrayLike) -> Distances:
    """(rrup_km, rjb_km, rhyp_km, azimuth_deg) of each station, with rx_km and ry0_km: `Rupture.distances`."""
    return Rupture(segments).distances(longitude_deg, latitude_deg)


def earliest_arrivals_s(segments: Sequence[Segment], vs_max_km_s: float, longitude_deg: npt.ArrayLike,
                        latitude_deg: npt.ArrayLike, *, with_distance: bool = False, rayset: Sequence[int] = (0,),
                        crust_km: float = math.inf, straight_speed_km_s: float | None = None) -> Any:
    """Per station, the earliest and the latest subfault arrival (s) at the fastest shear speed of the crust.

    Rupture time plus straight distance from the subfault centre over `vs_max_km_s`;
    no wave of a subfault reaches the station before its value. With `rayset`
    (the ray types summed) and `crust_km` (the depth of the reflector at the base
    of the crust), the distance is that of the earliest ray of the set unfolded
    into a straight line: the depth climbed to the surface becomes that depth plus
    2 `crust_km` per surface multiple, and a ray reflected at the base of the crust
    climbs from there (types 2, 4, ...); `straight_speed_km_s`, when given, is the
    speed of the straight ray (type 0) in place of `vs_max_km_s`. With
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
        types = sorted(set(rayset)) or [0]
        climbs = [z if t == 0 else zc + (t - 1) * crust_km if t % 2 else 2 * crust_km - zc + (t - 2) * crust_km
                  for t in types]
        speeds = [straight_speed_km_s if t == 0 and straight_speed_km_s is not None else vs_max_km_s for t in types]
        for i in range(len(lon)):
            s, az = _inverse(seg.latitude_deg, seg.longitude_deg, float(lat[i]), float(lon[i]))
            x, y = s * math.sin(math.radians(az)), s * math.cos(math.radians(az))
            h2 = (x - p[:, 0]) ** 2 + (y - p[:, 1]) ** 2
            r = np.sqrt(h2 + z**2)
            t = t0 + np.min([np.sqrt(h2 + c**2) / v for c, v in zip(climbs, speeds)], axis=0)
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
