"""Source-to-station distances against hand-computed geometry."""

import math

import numpy as np
import pytest

import brontide
from brontide.geometry import distances, km_per_degree


def segment(strike, dip, rows=5, cols=10, top=1.0, hypo=(0.0, 5.0)):
    g = np.ones((rows, cols))
    return brontide.Segment(longitude_deg=0.0, latitude_deg=0.0, strike_deg=strike, dip_deg=dip, rake_deg=0,
                            top_depth_km=top, subfault_length_km=2, subfault_width_km=2,
                            hypocentre_along_strike_km=hypo[0], hypocentre_down_dip_km=hypo[1], slip=g,
                            rise_time_s=g, rupture_time_s=g, stress_drop_bars=g)


KE, KN = km_per_degree(0.0)
S2 = math.sqrt(2)


@pytest.mark.parametrize("strike, dip, east, north, rrup, rjb, rhyp, azimuth", [
    # A vertical fault along east, 20 km long, 10 km wide, top at 1 km; hypocentre at 6 km below the middle.
    (90, 90, 0, 10, math.hypot(10, 1), 10, math.hypot(10, 6), 0),
    (90, 90, 15, 0, math.hypot(5, 1), 5, math.hypot(15, 6), 90),
    (90, 90, 0, 0, 1, 0, 6, None),
    (90, 90, -12, -3, math.sqrt(4 + 9 + 1), math.hypot(2, 3), math.sqrt(144 + 9 + 36), None),
    # Dipping 45° to the east from a north-striking top edge: the surface projection spans 0..7.07 km east.
    (0, 45, 5, 0, 6 / S2, 0, None, None),
    (0, 45, -3, 0, math.hypot(3, 1), 3, None, 270),
    (0, 45, 10, 0, 11 / S2, 10 - 10 / S2, None, None),
    (0, 45, 20, 0, math.hypot(20 - 10 / S2, 1 + 10 / S2), 20 - 10 / S2, None, None),
])
def test_distances(strike, dip, east, north, rrup, rjb, rhyp, azimuth):
    seg = segment(strike, dip)
    r = distances([seg], [east / KE], [north / KN])
    assert r[0][0] == pytest.approx(rrup, abs=1e-4)
    assert r[1][0] == pytest.approx(rjb, abs=1e-4)
    if rhyp is not None:
        assert r[2][0] == pytest.approx(rhyp, abs=1e-4)
    if azimuth is not None:
        assert r[3][0] == pytest.approx(azimuth, abs=1e-4)


def test_several_segments_take_the_nearest_and_the_first_hypocentre():
    near = segment(90, 90)
    g = np.ones((5, 10))
    far = brontide.Segment(**{**near.as_dict(), "longitude_deg": 1.0, "rupture_time_s": g * 2.0})
    r = distances([far, near], [0.0], [10 / KN])
    assert r[0][0] == pytest.approx(math.hypot(10, 1), abs=1e-4) and r[2][0] == pytest.approx(math.hypot(10, 6), abs=1e-4)


def test_km_per_degree_on_wgs84():
    e, n = km_per_degree(0.0)
    assert e == pytest.approx(111.3195, abs=1e-3) and n == pytest.approx(110.574, abs=2e-3)
