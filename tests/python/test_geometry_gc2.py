"""Rx and Ry0 of multi-segment ruptures against GC2 as Spudich & Chiou (2015) define it, computed here
independently: the weights by numerical integration of 1/r² along each piece of trace, the traces laid
out by the paper's rules (discordant traces reversed against the nominal strike, U offsets by projection
on it), in the azimuthal equidistant frame of a common centre on the ellipsoid."""

import math
from pathlib import Path

import numpy as np
import pytest
from geographiclib.geodesic import Geodesic
from scipy.integrate import quad

import brontide
from brontide.geometry import Rupture, distances, km_per_degree

G = Geodesic.WGS84
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
LON0, LAT0 = 20.0, 35.0


def edge_ends(seg):
    """The top edge's first and last points (longitude, latitude), placed as the simulation places them."""
    s = math.radians(seg.strike_deg)
    ke, kn = km_per_degree(seg.latitude_deg)
    half = seg.length_km / 2
    return [(seg.longitude_deg + u * math.sin(s) / ke, seg.latitude_deg + u * math.cos(s) / kn) for u in (-half, half)]


def frame(lon, lat, centre=(LON0, LAT0)):
    """(east, north) km from `centre` (longitude, latitude), by the geodesic's length and azimuth."""
    g = G.Inverse(centre[1], centre[0], lat, lon)
    a = math.radians(g["azi1"])
    return np.array([g["s12"] * math.sin(a), g["s12"] * math.cos(a)]) / 1000


def gc2_reference(traces, site):
    """(Rx, Ry0) of `site` (km) from traces given as lists of points (km): GC2's definition."""
    traces = [np.asarray(t, float) for t in traces]
    e = [t[-1] - t[0] for t in traces]
    total = np.sum(e, axis=0)
    traces = [t[::-1] if v @ total < 0 else t for t, v in zip(traces, e)]  # discordant traces turned round
    b = np.sum([t[-1] - t[0] for t in traces], axis=0)
    b /= np.linalg.norm(b)
    origin = min(t[0] @ b for t in traces)
    sum_w = sum_wt = sum_wu = 0.0
    u_end = 0.0
    for t in traces:
        s = t[0] @ b - origin
        for p, q in zip(t[:-1], t[1:]):
            length = np.linalg.norm(q - p)
            along = (q - p) / length
            right = np.array([along[1], -along[0]])
            ti, ui = (site - p) @ right, (site - p) @ along
            w = quad(lambda x: 1.0 / ((ui - x) ** 2 + ti**2), 0.0, length, epsabs=1e-13, epsrel=1e-11,
                     points=[min(max(ui, 0.0), length)], limit=200)[0]
            sum_w += w
            sum_wt += w * ti
            sum_wu += w * (ui + s)
            s += length
        u_end = max(u_end, s)
    big_t, big_u = sum_wt / sum_w, sum_wu / sum_w
    return big_t, max(-big_u, big_u - u_end, 0.0)


def segment(start_km, strike, length, top=1.0, dip=90.0, width=10.0, lon0=LON0, lat0=LAT0):
    """A segment whose top edge starts at `start_km` (east, north of (lon0, lat0)) and runs along `strike`."""
    s = math.radians(strike)
    mid = np.asarray(start_km, float) + 0.5 * length * np.array([math.sin(s), math.cos(s)])
    ke, kn = km_per_degree(lat0)
    g = np.ones((int(round(width)), int(round(length))))
    return brontide.Segment(longitude_deg=lon0 + mid[0] / ke, latitude_deg=lat0 + mid[1] / kn, strike_deg=strike,
                            dip_deg=dip, rake_deg=0.0, top_depth_km=top, subfault_length_km=length / g.shape[1],
                            subfault_width_km=width / g.shape[0], hypocentre_along_strike_km=0.0,
                            hypocentre_down_dip_km=width / 2, slip=g, rise_time_s=g, rupture_time_s=g,
                            stress_drop_bars=g)


def sites_at(points_km, centre=(LON0, LAT0)):
    ke, kn = km_per_degree(centre[1])
    pts = np.asarray(points_km, float)
    return centre[0] + pts[:, 0] / ke, centre[1] + pts[:, 1] / kn


def check(segments, traces_of_segments, lon, lat, centre=(LON0, LAT0)):
    """The package's Rx and Ry0 against the reference at every site, within 0.05 km. `traces_of_segments`:
    per trace, its segments as (index, turned round) in order; None: each segment a trace of its own."""
    if traces_of_segments is None:
        traces_of_segments = [[(i, False)] for i in range(len(segments))]
    traces = []
    for trace in traces_of_segments:
        points = []
        for i, rev in trace:
            a, b = (frame(*p, centre) for p in edge_ends(segments[i]))
            a, b = (b, a) if rev else (a, b)
            points += [a, b] if not points else [b]
        traces.append(points)
    rx, ry0 = Rupture(segments).rx_ry0(lon, lat)
    for k in range(len(lon)):
        want_rx, want_ry0 = gc2_reference(traces, frame(lon[k], lat[k], centre))
        assert rx[k] == pytest.approx(want_rx, abs=0.05), (k, rx[k], want_rx)
        assert ry0[k] == pytest.approx(want_ry0, abs=0.05), (k, ry0[k], want_ry0)
    return rx, ry0


GRID = [(x, y) for x in (-40.0, -8.0, -2.0, 0.5, 3.0, 12.0, 45.0) for y in (-35.0, -3.0, 0.4, 7.0, 16.0, 33.0, 60.0)]


def bend(lon0=LON0, lat0=LAT0):
    """15 km north to a junction at the origin, then 15 km at strike 60°."""
    return [segment((0.0, -15.0), 0.0, 15.0, lon0=lon0, lat0=lat0), segment((0.0, 0.0), 60.0, 15.0, lon0=lon0, lat0=lat0)]


JOINED = [[(0, False), (1, False)]]
CASES = {
    "junction-30deg": ([segment((0.0, -20.0), 0.0, 20.0), segment((0.0, 0.0), 30.0, 20.0, dip=60.0)], JOINED),
    "bend-60deg": (bend(), JOINED),
    "collinear-second-buried": ([segment((0.0, -20.0), 0.0, 20.0), segment((0.0, 0.0), 0.0, 20.0, top=6.0)],
                                JOINED),
    # The second edge is written from the far end back to the junction: it continues the trace turned round.
    "discordant-joined": ([segment((0.0, 0.0), 90.0, 20.0), segment((40.0, 0.0), 270.0, 20.0)],
                          [[(0, False), (1, True)]]),
    # Separated edges: the second's strike runs against the first's; it is turned round, and its U starts at
    # its (turned) first point's projection on the nominal strike.
    "discordant-separated": ([segment((0.0, 0.0), 90.0, 20.0), segment((44.0, 3.0), 280.0, 18.0)], None),
    "separated-en-echelon": ([segment((0.0, 0.0), 100.0, 28.0), segment((30.0, -9.0), 110.0, 24.0)], None),
}


@pytest.mark.parametrize("name", list(CASES))
def test_rx_ry0_are_gc2_of_the_whole_trace(name):
    segments, traces = CASES[name]
    lon, lat = sites_at(GRID)
    check(segments, traces, lon, lat)


def test_bend_and_buried_segment_cases():
    # A 60° bend (on the equator, where the km offsets are those of a plane): 30 km past the end
    # along the second piece's strike, the site is on the right of the nominal strike and beyond
    # the rupture's end.
    equator = (LON0, 0.0)
    lon, lat = sites_at([(45 * math.sin(math.pi / 3), 45 * math.cos(math.pi / 3)), (-8.0, 0.0)], equator)
    rx, ry0 = check(bend(*equator), JOINED, lon, lat, equator)
    assert (rx[0], ry0[0]) == (pytest.approx(14.0, abs=0.05), pytest.approx(21.9, abs=0.05))
    # 8 km west of the junction: beside the rupture (Ry0 0), on the footwall; T averages the two pieces'
    # distances across (8 and 4 km), so it is not the 8 km to the junction.
    assert ry0[1] == 0.0 and -8.0 < rx[1] < -4.0
    # Two collinear segments, the second's top 5 km deeper: 2 km from the trace and 3 km past the
    # junction the site is beside the rupture.
    segments, traces = CASES["collinear-second-buried"]
    lon, lat = sites_at([(2.0, 3.0), (-2.0, 23.0)])
    rx, ry0 = check(segments, traces, lon, lat)
    assert ry0[0] == 0.0 and rx[0] == pytest.approx(2.0, abs=0.01) and ry0[1] == pytest.approx(3.0, abs=0.01)


def test_example_stations():
    scenario = brontide.Scenario.load(EXAMPLES / "scenario.toml")
    stations = scenario.read_stations(EXAMPLES / "stations.txt")
    centre = scenario.segments[0].longitude_deg, scenario.segments[0].latitude_deg
    # The two top edges are 4.3 km apart: two traces.
    rx, ry0 = check(list(scenario.segments), None, stations.longitude_deg, stations.latitude_deg, centre)
    s000 = list(stations.name).index("S000")
    assert rx[s000] == pytest.approx(-4.66, abs=0.05) and ry0[s000] == 0.0


def test_on_the_trace():
    # On a top edge (and at the junction) T is 0 and U the position along the trace: beside the rupture.
    segments, _ = CASES["bend-60deg"]
    lon, lat = sites_at([(0.0, -5.0), (0.0, 0.0)])
    rx, ry0 = Rupture(segments).rx_ry0(lon, lat)
    assert np.all(np.abs(rx) < 1e-6) and np.all(ry0 == 0.0)
    d = distances(segments, lon, lat)
    assert np.array_equal(d.rx_km, rx) and np.array_equal(d.ry0_km, ry0)


def test_every_consumer_reads_the_same_geometry_and_source(monkeypatch):
    """The records carry Rx and Ry0; the flatfile, the model comparison and calibration give exactly those
    values, and the event files, the flatfile and the models one source description."""
    pytest.importorskip("pygmm")
    import dataclasses

    from brontide import calibration, gmm, report

    data = Path(__file__).resolve().parents[1] / "data"
    sc = brontide.Scenario.load(data / "small.toml")
    first = sc.segments[0]
    # A second, separated segment striking 20° further: a multi-segment rupture.
    second = dataclasses.replace(first, longitude_deg=first.longitude_deg + 0.05, strike_deg=50.0,
                                 rupture_time_s=first.rupture_time_s + 1.0)
    sc = dataclasses.replace(sc, segments=(first, second))
    st = sc.read_stations(data / "small_stations.txt")
    rec = brontide.simulate(sc, st, threads=1)
    lon32, lat32 = st.longitude_deg.astype(np.float32), st.latitude_deg.astype(np.float32)
    rx, ry0 = Rupture(sc.segments).rx_ry0(lon32, lat32)
    assert np.array_equal(rec.rx_km, rx) and np.array_equal(rec.ry0_km, ry0)

    columns = report.flatfile_columns(rec, sc, [0.1], threads=1)
    compared = gmm.compare_gmm(rec, sc, models=["CB14"], periods_s=[0.1], threads=1)
    seen = []
    real = gmm.compare_gmm
    monkeypatch.setattr(calibration.gmm, "compare_gmm", lambda *a, **k: seen.append(real(*a, **k)) or seen[-1])
    cal = brontide.calibrate(sc, st, model="CB14", periods_s=[0.1], distance_km=(0, 1000), max_rounds=1,
                             tolerance=100.0, threads=1)
    assert list(cal.stations.name) == list(st.name)  # every station lies in the distance range
    for got_rx, got_ry0 in ((columns["Rx (km)"], columns["Ry 0 (km)"]), (compared.rx_km, compared.ry0_km),
                            (seen[0].rx_km, seen[0].ry0_km)):
        assert np.array_equal(got_rx, rx) and np.array_equal(got_ry0, ry0)

    src = brontide.geometry.source(sc.segments, sc.magnitude())
    eq = brontide.io.earthquake(sc)
    assert (eq.longitude_deg, eq.latitude_deg, eq.depth_km, eq.magnitude, eq.strike_deg, eq.dip_deg, eq.rake_deg,
            eq.ztor_km) == (src.hypocentre_longitude_deg, src.hypocentre_latitude_deg, src.hypocentre_depth_km,
                            src.magnitude, src.strike_deg, src.dip_deg, src.rake_deg, src.ztor_km)
    assert columns["Hypocenter Depth (km)"][0] == src.hypocentre_depth_km
    assert columns["Depth to Top Of Fault Rupture Model (km)"][0] == src.ztor_km
    assert columns["Strike (deg)"][0] == src.strike_deg
    assert gmm.gmm_source(sc) == src
