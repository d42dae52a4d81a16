"""Readers and writers of brontide.io: round trips, what the readers make of a file, and their errors."""

import math
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.io import (
    read_srf,
    read_stations,
    read_velocity_model,
    write_srf,
    write_stations,
    write_velocity_model,
)

DATA = Path(__file__).parent.parent / "data"


def two_segments():
    rng = np.random.default_rng(3)

    def seg(lon, strike, rows, cols, rake):
        return brontide.Segment(
            longitude_deg=lon, latitude_deg=34.21, strike_deg=strike, dip_deg=63.5, rake_deg=rake,
            top_depth_km=0.7, subfault_length_km=1.3, subfault_width_km=1.7, hypocentre_along_strike_km=-0.9,
            hypocentre_down_dip_km=2.2, slip=rng.uniform(0, 300, (rows, cols)),
            rise_time_s=rng.uniform(0, 3, (rows, cols)), rupture_time_s=rng.uniform(0, 9, (rows, cols)),
            stress_drop_bars=np.full((rows, cols), 45.0),
        )

    segs = (seg(-118.123, 101.0, 3, 4, 95.0), seg(-117.9, 287.5, 2, 5, -20.0))
    # One subfault without slip or rise time: no slip-rate samples at all.
    slip = segs[0].slip.copy()
    rise = segs[0].rise_time_s.copy()
    slip[1, 2], rise[1, 2] = 0.0, 0.0
    from dataclasses import replace
    return (replace(segs[0], slip=slip, rise_time_s=rise), segs[1])


@pytest.mark.parametrize("version", ["1.0", "2.0"])
@pytest.mark.parametrize("with_crust", [False, True])
def test_srf_round_trip(tmp_path, version, with_crust):
    segs = two_segments()
    crust = read_velocity_model(DATA / "crust_metres.txt", columns=("density", "thickness", "vs", "vp", "qs", "qp"),
                                metres=True) if with_crust else None
    write_srf(tmp_path / "r.srf", segs, crust=crust, version=version)
    back = read_srf(tmp_path / "r.srf", stress_drop_bars=45.0)
    from dataclasses import replace
    assert tuple(replace(b, slip_rate_cm_s=None, slip_rate_dt_s=None) for b in back) == segs
    # Segments without slip-rate functions are written with the cosine pulses of their rise times, which
    # read back as their functions, of area the slip (resampled to the finest of the points' intervals).
    for b in back:
        np.testing.assert_allclose(b.slip_rate_cm_s.sum(axis=-1) * b.slip_rate_dt_s, b.slip, rtol=1e-5)


def test_srf_slip_rate_functions_round_trip(tmp_path):
    # A segment's own slip-rate functions (any shape, trailing zeros, a subfault without any) are written
    # and read back sample for sample, with their interval and the rise times they imply.
    rng = np.random.default_rng(5)
    seg = two_segments()[1]
    rows, cols = seg.shape
    rate = rng.uniform(0.0, 80.0, (rows, cols, 9)).astype(np.float32)
    rate[0, 1, 6:] = 0.0  # ends early, its rise time covering the zeros
    rate[1, 3] = 0.0      # none: the cosine pulse of its rise time in the low band
    rise = np.full((rows, cols), 9 * 0.025, np.float32)
    rise[1, 3] = 0.0
    from dataclasses import replace
    seg = replace(seg, rise_time_s=rise, slip_rate_cm_s=rate, slip_rate_dt_s=0.025)
    write_srf(tmp_path / "r.srf", [seg])
    (back,) = read_srf(tmp_path / "r.srf", stress_drop_bars=45.0)
    assert back == seg


def test_srf_slip_rates_at_different_intervals_are_resampled_to_the_finest(tmp_path):
    # Two points, the first sampled at 0.1 s, the second at 0.05 s: the segment keeps one interval, the
    # finest; the first point's function is read at it (linearly) with its area kept.
    text = (SRF_HEAD + "POINTS 2\n"
            "9.99365 44.99922 0.4924 90 80 1e10 0 0.1 3e5 2.7\n180 1 3 0 0 0 0\n10 20 10\n"
            "10.00635 44.99922 0.4924 90 80 1e10 0 0.05 3e5 2.7\n180 2 2 0 0 0 0\n40 40\n")
    (tmp_path / "r.srf").write_text(text)
    (seg,) = read_srf(tmp_path / "r.srf", stress_drop_bars=45.0)
    assert seg.slip_rate_dt_s == 0.05
    first = seg.slip_rate_cm_s[0, 0]
    np.testing.assert_allclose(first.sum() * 0.05, (10 + 20 + 10) * 0.1, rtol=1e-6)
    np.testing.assert_allclose(first[:5] / first[0], [1.0, 1.5, 2.0, 1.5, 1.0], rtol=1e-6)
    np.testing.assert_array_equal(seg.slip_rate_cm_s[0, 1], np.float32([40, 40, 0, 0, 0, 0]))
    # Intervals so far apart that the resampled functions would not fit in memory: refused, naming the
    # segment's PLANE line, before anything is resampled.
    (tmp_path / "r.srf").write_text(text.replace("0 0.05 3e5", "0 1e-9 3e5"))
    with pytest.raises(brontide.InputError, match=r"r.srf:2: .*padded to its longest \(300000000 samples"):
        read_srf(tmp_path / "r.srf", stress_drop_bars=45.0)


def test_srf_reading_rules():
    with pytest.warns(brontide.BrontideWarning, match="segment 0: the points' rakes spread over"):
        segs = read_srf(DATA / "two_planes.srf", stress_drop_bars=30.0)
    a, b = segs
    assert a.shape == (2, 2) and b.shape == (1, 2)
    assert (a.subfault_length_km, a.subfault_width_km) == (2.0, 1.5)
    assert (a.longitude_deg, a.strike_deg, a.dip_deg, a.top_depth_km) == (10.0, 90.0, 80.0, 0.5)
    assert (a.hypocentre_along_strike_km, a.hypocentre_down_dip_km) == (-0.5, 1.5)
    # Points fill the grid along strike first: row 0 holds the first two points.
    np.testing.assert_array_equal(a.rupture_time_s, np.float32([[0.0, 0.5], [1.0, 1.5]]))
    np.testing.assert_array_equal(a.slip, np.float32([[100.0, 50.0], [0.0, 50.0]]))
    # Rise time from the larger in-plane component; 0 without samples.
    np.testing.assert_allclose(a.rise_time_s, [[0.3, 0.4], [0.0, 0.5]], rtol=1e-6)
    np.testing.assert_array_equal(a.stress_drop_bars, np.full((2, 2), 30.0, np.float32))
    # Rake: the direction of the summed slip vectors, each at RAKE + atan2(SLIP2, SLIP1).
    theta = np.radians([180.0, 170.0 + math.degrees(math.atan2(40, 30)), 180.0 + 180.0])
    w = np.array([100.0, 50.0, 50.0])
    want = math.degrees(math.atan2(np.sum(w * np.sin(theta)), np.sum(w * np.cos(theta))))
    assert a.rake_deg == pytest.approx(want, abs=1e-4)
    assert b.rake_deg == 0.0
    np.testing.assert_allclose(b.rise_time_s, [[0.1, 0.05]], rtol=1e-6)


SRF_HEAD = "2.0\nPLANE 1\n10 45 2 1 2 1\n90 80 0 0 0.5\n"
POINT = "10 45 1 90 80 1e10 0 0.1 3e5 2.7\n180 1 2 0 0 0 0\n1 1\n"


@pytest.mark.parametrize("text, line, fragment", [
    ("", None, "empty file"),
    ("3.0\n", 1, "version '3.0'"),
    ("2.0\nPOINTS 1\n" + POINT, 2, "POINTS without a PLANE header"),
    (SRF_HEAD + "POINTS 1\n" + POINT, 5, "hold 1 points"),
    (SRF_HEAD + "POINTS 3\n" + POINT * 3, 5, "hold 3 points"),
    (SRF_HEAD + "POINTS 2\n" + POINT + "10 45 1 90 80 1e10 0 0.1 3e5 2.7\n180 1 4 0 0 0 0\n1 1\n", 9,
     "truncated"),
    (SRF_HEAD + "POINTS 2\n" + "10 45 1 90 80 1e10 0 0.1 3e5 2.7\n180 1 3 0 0 0 0\n1 1\n" + POINT, 6,
     "truncated"),
    (SRF_HEAD + "POINTS 2\n" + POINT + POINT.replace("180", "east", 1), 10, "RAKE = 'east' is not a number"),
    (SRF_HEAD + "SEGMENTS 2\n", 5, "expected PLANE or POINTS"),
    ("2.0\nPLANE 1\n10 45 2 0 2 1\n90 80 0 0 0.5\n", 4, "NDIP = 0"),
    ("2.0\nPLANE 1\n10 45 2 1 2 1\n90 95 0 0 0.5\nPOINTS 2\n" + POINT * 2, 2, "dip_deg = 95"),
    (SRF_HEAD + "POINTS 2\n" + POINT + POINT.replace("\n1 1\n", "\n1\n-1\n"), 12,
     "slip-rate sample 2 of SLIP1 must be finite and ≥ 0"),
    (SRF_HEAD + "POINTS 2\n" + POINT.replace("\n1 1\n", "\nnan 1\n") + POINT, 8,
     "slip-rate sample 1 of SLIP1 must be finite"),
    (SRF_HEAD + "POINTS 2\n" + POINT + POINT.replace("1e10 0 0.1", "1e10 0 0"), 9,
     "DT = 0: must be positive where the point has slip-rate samples"),
])
def test_srf_errors_name_the_line(tmp_path, text, line, fragment):
    p = tmp_path / "bad.srf"
    p.write_text(text)
    with pytest.raises(brontide.InputError) as e:
        read_srf(p, stress_drop_bars=50)
    where = f"{p}:{line}: " if line is not None else f"{p}: "
    assert str(e.value).startswith(where), str(e.value)
    assert fragment in str(e.value)


def test_velocity_model_options_and_round_trip(tmp_path):
    crust = read_velocity_model(DATA / "crust_metres.txt", columns=("density", "thickness", "vs", "vp", "qs", "qp"),
                                metres=True, vs_moho_km_s=4.5)
    np.testing.assert_array_equal(crust.thickness_km, np.float32([1, 2, 0]))
    np.testing.assert_allclose(crust.vp_km_s, [3.5, 5.2, 8.0])
    np.testing.assert_allclose(crust.density_g_cm3, [2.2, 2.6, 3.3])
    np.testing.assert_array_equal(crust.quality_factor_s, np.float32([50, 100, 400]))
    assert crust.build().layer_count == 3
    write_velocity_model(tmp_path / "c.txt", crust)
    assert read_velocity_model(tmp_path / "c.txt", vs_moho_km_s=4.5) == crust


@pytest.mark.parametrize("text, line, fragment", [
    ("3\n1 3 2 2 100 50\n0 8 4.6 3.3 800 400\n", 1, "says 3 layers but 2 rows"),
    ("2\n1 3 2 2 100\n0 8 4.6 3.3 800 400\n", 2, "expected 6 columns"),
    ("2\n1 3 2 2 100 50\n0 8 x 3.3 800 400\n", 3, "vs = 'x': is not a number"),
    ("2\n0 3 2 2 100 50\n0 8 4.6 3.3 800 400\n", 2, "thickness_km[0] = 0: layer thickness must be positive"),
    ("2\n1 3 -2 2 100 50\n0 8 4.6 3.3 800 400\n", 2, "vsh_km_s[0] = -2"),
    ("two\n", 1, "layer count"),
])
def test_velocity_model_errors(tmp_path, text, line, fragment):
    p = tmp_path / "bad.txt"
    p.write_text(text)
    with pytest.raises(brontide.InputError) as e:
        read_velocity_model(p)
    assert str(e.value).startswith(f"{p}:{line}: ") and fragment in str(e.value), str(e.value)


def test_stations_read_and_round_trip(tmp_path):
    st = read_stations(DATA / "small_stations.txt", kappa_s=0.03, seed=11)
    assert st.name == ("ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT")
    np.testing.assert_array_equal(st.vs30_m_s[:3], [760, np.nan, 400])
    np.testing.assert_array_equal(st.kappa_s, np.full(6, 0.03))
    write_stations(tmp_path / "s.txt", st)
    assert read_stations(tmp_path / "s.txt", kappa_s=0.03, seed=11) == st


@pytest.mark.parametrize("text, line, fragment", [
    ("10 45 A\n10 46 B 300\n11 45 A\n", 3, "name = 'A': is already the name of the station on line 1"),
    ("10 45\n", 1, "found 2 columns"),
    ("10 45 A 300 x\n", 1, "found 5 columns"),
    ("10 north A\n", 1, "lat = 'north'"),
    ("10 45 A\n-118.5 34.2 B\n34.2 -118.5 C\n", 3, "latitude_deg[2] = -118.5"),
    ("10 45 A -5\n", 1, "vs30 = '-5': is outside the plausible range"),
    ("10 45 ../evil\n", 1, "name[0] = '../evil'"),
])
def test_station_errors(tmp_path, text, line, fragment):
    p = tmp_path / "st.txt"
    p.write_text(text)
    with pytest.raises(brontide.InputError) as e:
        read_stations(p)
    assert str(e.value).startswith(f"{p}:{line}: ") and fragment in str(e.value), str(e.value)
