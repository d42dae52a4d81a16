"""Distances on the ellipsoid, against an independent computation: the fault surface sampled and
searched with GeographicLib's geodesics, far north and far away."""

import math
import pickle

import numpy as np
import pytest
from geographiclib.geodesic import Geodesic
from scipy.optimize import minimize, minimize_scalar

import brontide
from brontide.geometry import Rupture, distances

G = Geodesic.WGS84


def scales(lat):
    """Kilometres per degree of longitude and latitude, as the simulation places subfaults."""
    e = G.Inverse(lat, 0, lat, 1)
    n = G.Inverse(lat, 0, lat + 1, 0)
    return e["s12"] / 1000 * math.sin(math.radians(e["azi1"])), n["s12"] / 1000 * math.cos(math.radians(n["azi1"]))


def place(seg, u, v):
    """The surface point and depth of the fault point at along-strike u and down-dip v (km)."""
    s, d = math.radians(seg.strike_deg), math.radians(seg.dip_deg)
    east = u * math.sin(s) + v * math.cos(d) * math.cos(s)
    north = u * math.cos(s) - v * math.cos(d) * math.sin(s)
    ke, kn = scales(seg.latitude_deg)
    return seg.latitude_deg + north / kn, seg.longitude_deg + east / ke, seg.top_depth_km + v * math.sin(d)


def reference(seg, lat, lon):
    """(Rrup, Rjb) by a grid search and a bounded minimisation over the fault surface."""
    half, w = seg.length_km / 2, seg.width_km

    def horizontal(x):
        plat, plon, dep = place(seg, x[0], x[1])
        return G.Inverse(plat, plon, lat, lon)["s12"] / 1000, dep

    def rup(x):
        h, dep = horizontal(x)
        return math.hypot(h, dep)

    def jb(x):
        return horizontal(x)[0]

    out = []
    for f in (rup, jb):
        grid = [(u, v) for u in np.linspace(-half, half, 13) for v in np.linspace(0, w, 6)]
        start = min(grid, key=f)
        res = minimize(f, start, method="L-BFGS-B", bounds=[(-half, half), (0, w)],
                       options={"ftol": 1e-12, "gtol": 1e-9})
        out.append(min(f(start), float(res.fun)))
    return out


def segment(lat, strike, dip, cols=12, rows=5, size=2.5, top=1.0):
    g = np.ones((rows, cols))
    return brontide.Segment(longitude_deg=20.0, latitude_deg=lat, strike_deg=strike, dip_deg=dip, rake_deg=90,
                            top_depth_km=top, subfault_length_km=size, subfault_width_km=size,
                            hypocentre_along_strike_km=3.0, hypocentre_down_dip_km=4.0, slip=g, rise_time_s=g,
                            rupture_time_s=g, stress_drop_bars=g)


def stations(seg, ranges, azimuths):
    """Stations at geodesic distances (km) and azimuths (degrees) from the segment's reference point."""
    lat, lon = [], []
    for r in ranges:
        for a in azimuths:
            d = G.Direct(seg.latitude_deg, seg.longitude_deg, a, r * 1000)
            lat.append(d["lat2"])
            lon.append(d["lon2"])
    return np.array(lon), np.array(lat)


def close(got, want):
    """Within 0.1 km or 0.2 %."""
    return abs(got - want) <= max(0.1, 0.002 * want)


@pytest.mark.parametrize("lat, strike, dip", [
    (35.0, 30.0, 60.0),
    (64.0, 90.0, 40.0),
    (75.0, 0.0, 90.0),
    (80.0, 120.0, 25.0),
    (-64.0, 250.0, 70.0),
], ids=["35N", "64N-east-striking", "75N-vertical", "80N-shallow", "64S"])
def test_rrup_rjb_rhyp_and_azimuth_match_an_ellipsoidal_search(lat, strike, dip):
    seg = segment(lat, strike, dip)
    lon, la = stations(seg, [0.0, 7.0, 40.0, 300.0, 500.0], [10.0, 110.0, 290.0])
    d = distances([seg], lon, la)
    hlat, hlon, hdep = place(seg, seg.hypocentre_along_strike_km, seg.hypocentre_down_dip_km)
    for i in range(len(lon)):
        rrup, rjb = reference(seg, la[i], lon[i])
        g = G.Inverse(hlat, hlon, la[i], lon[i])
        rhyp = math.hypot(g["s12"] / 1000, hdep)
        assert close(d.rrup_km[i], rrup), (i, d.rrup_km[i], rrup)
        assert close(d.rjb_km[i], rjb), (i, d.rjb_km[i], rjb)
        assert close(d.rhyp_km[i], rhyp), (i, d.rhyp_km[i], rhyp)
        if g["s12"] > 1000:
            assert abs((d.azimuth_deg[i] - g["azi1"] + 180) % 360 - 180) < 0.05, (i, d.azimuth_deg[i], g["azi1"])


def top_edge_reference(seg, lat, lon):
    """(Rx, Ry0) from a dense sampling of the geodesic through the top edge's ends, extended both ways."""
    half = seg.length_km / 2
    a = place(seg, -half, 0.0)
    b = place(seg, half, 0.0)
    line = G.InverseLine(a[0], a[1], b[0], b[1])
    length = line.s13 / 1000

    def dist(t):
        p = line.Position(t * 1000)
        return G.Inverse(p["lat2"], p["lon2"], lat, lon)["s12"] / 1000

    t0 = min(np.linspace(-520.0, length + 520.0, 241), key=dist)
    t0 = minimize_scalar(dist, bounds=(t0 - 6, t0 + 6), method="bounded", options={"xatol": 1e-7}).x
    p = line.Position(t0 * 1000)
    side = math.sin(math.radians(G.Inverse(p["lat2"], p["lon2"], lat, lon)["azi1"] - p["azi2"]))
    return math.copysign(dist(t0), side), max(-t0, t0 - length, 0.0)


@pytest.mark.parametrize("lat, strike", [(35.0, 30.0), (75.0, 90.0), (80.0, 200.0)], ids=["35N", "75N", "80N"])
def test_rx_and_ry0_follow_the_top_edge(lat, strike):
    seg = segment(lat, strike, 45.0)
    lon, la = stations(seg, [5.0, 25.0, 300.0, 480.0], [strike + 90, strike - 90, strike + 20, strike + 180 + 30])
    d = distances([seg], lon, la)
    for i in range(len(lon)):
        rx, ry0 = top_edge_reference(seg, la[i], lon[i])
        assert close(abs(d.rx_km[i]), abs(rx)) and np.sign(d.rx_km[i]) == np.sign(rx), (i, d.rx_km[i], rx)
        assert close(d.ry0_km[i], ry0), (i, d.ry0_km[i], ry0)
    # Hanging wall (to the right of strike, where the fault dips) is positive; beside the edge Ry0 is 0.
    assert d.rx_km[0] > 0 and d.rx_km[1] < 0 and d.ry0_km[0] == 0 and d.ry0_km[1] == 0


def test_distances_of_two_segments_carry_their_gc2_rx_ry0():
    """Rx and Ry0 of a multi-segment rupture are the rupture's GC2 values (tested against the definition in
    test_geometry_gc2.py), beside the four distances, and survive pickling."""
    big = segment(45.0, 0.0, 90.0, cols=20)
    g = np.ones((2, 2))
    small = brontide.Segment(**{**big.as_dict(), "longitude_deg": 21.0, "slip": g, "rise_time_s": g,
                                "rupture_time_s": g * 2, "stress_drop_bars": g, "hypocentre_along_strike_km": 0.0,
                                "hypocentre_down_dip_km": 1.0})
    lon, la = stations(small, [3.0], [90.0])
    d = distances([big, small], lon, la)
    rx, ry0 = Rupture([big, small]).rx_ry0(lon, la)
    assert np.array_equal(d.rx_km, rx) and np.array_equal(d.ry0_km, ry0)
    rrup, rjb, rhyp, az = d  # still unpacks as the four distances of old
    assert rrup[0] == d.rrup_km[0]
    again = pickle.loads(pickle.dumps(d))  # runners hand the distances to other processes
    assert again.rx_km[0] == d.rx_km[0] and again.ry0_km[0] == d.ry0_km[0] and len(again) == 4
