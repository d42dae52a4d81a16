"""Ground-motion model wiring, residual statistics and compare_gmm's plumbing."""

import math
import subprocess
import sys

import numpy as np
import pytest

import brontide
from brontide import compare_gmm, gmm, measures

from measures_fakes import FakeRecords, FakeScenario, FakeSegment, FakeStations

pygmm = pytest.importorskip("pygmm")


@pytest.mark.parametrize(
    "rake, mechanism",
    [(90, "RS"), (30, "SS"), (31, "RS"), (149, "RS"), (150, "SS"), (-90, "NS"), (-31, "NS"),
     (0, "SS"), (180, "SS"), (-180, "SS"), (270, "NS"), (450, "RS")],
)
def test_mechanism_from_rake(rake, mechanism):
    assert gmm.mechanism_from_rake(rake) == mechanism


SITES = dict(rjb_km=[0.0, 8.0, 40.0], rrup_km=[3.0, 9.5, 40.2], rx_km=[6.0, -8.0, 40.0], vs30_m_s=[760.0, 400.0, 270.0])
SOURCE = dict(magnitude=6.7, rake_deg=90.0, dip_deg=45.0, ztor_km=2.0, width_km=15.0)


@pytest.mark.parametrize("model, cls", [("ASK14", "AbrahamsonSilvaKamai2014"), ("BSSA14", "BooreStewartSeyhanAtkinson2014"),
                                        ("CB14", "CampbellBozorgnia2014"), ("CY14", "ChiouYoungs2014")])
def test_predict_is_pygmm_in_cm_s2(model, cls):
    periods = [0.01, 0.2, 1.0, 2.5]
    pred = gmm.predict(model, periods_s=periods, **SOURCE, **SITES)
    assert pred.median.shape == (3, 4)
    for i in range(3):
        m = getattr(pygmm, cls)(pygmm.Scenario(
            mag=6.7, dip=45.0, mechanism="RS", depth_tor=2.0, width=15.0, dist_jb=SITES["rjb_km"][i],
            dist_rup=SITES["rrup_km"][i], dist_x=SITES["rx_km"][i], on_hanging_wall=SITES["rx_km"][i] >= 0,
            v_s30=SITES["vs30_m_s"][i]))
        np.testing.assert_allclose(pred.median[i], m.interp_spec_accels(periods) * 980.665, rtol=1e-12)
        np.testing.assert_allclose(pred.ln_std[i], m.interp_ln_stds(periods), rtol=1e-12)
    # Sanity of the physics the wiring feeds: shaking decays with distance at
    # every period, and sigma lies in the models' usual 0.5-0.8 range.
    assert np.all(np.diff(pred.median[[0, 2]], axis=0) < 0)
    assert np.all((pred.ln_std > 0.45) & (pred.ln_std < 0.85))


def test_hanging_wall_raises_ask14_and_rx_defaults_to_footwall():
    kw = dict(periods_s=[0.2], rjb_km=[2.0], rrup_km=[6.0], vs30_m_s=[760.0], **SOURCE)
    hanging = gmm.predict("ASK14", rx_km=[8.0], **kw).median[0, 0]
    footwall = gmm.predict("ASK14", rx_km=[-2.0], **kw).median[0, 0]
    default = gmm.predict("ASK14", **kw).median[0, 0]
    assert hanging > 1.1 * footwall and default == footwall


@pytest.mark.parametrize("model", ["ASK14", "CB14", "CY14"])
def test_footwall_default_is_continuous_at_rjb_zero(model):
    # Without Rx a site is on the footwall; the prediction at Rjb = 0 is the limit of
    # Rjb -> 0 there, not the hanging wall that -0.0 >= 0 would switch on.
    kw = dict(periods_s=[0.2], rrup_km=[6.0, 6.0], vs30_m_s=[760.0, 760.0], **SOURCE)
    at_zero, near_zero = gmm.predict(model, rjb_km=[0.0, 1e-6], **kw).median[:, 0]
    assert at_zero == pytest.approx(near_zero, rel=1e-4)


def test_predict_rejects_unknown_model_and_bad_sites():
    with pytest.raises(ValueError, match="model must be one of ASK14, BSSA14, CB14, CY14, got 'XX'"):
        gmm.predict("XX", periods_s=[1.0], **SOURCE, **SITES)
    with pytest.raises(ValueError, match=r"rrup_km must have 3 entries"):
        gmm.predict("BSSA14", periods_s=[1.0], **SOURCE, **{**SITES, "rrup_km": [1.0, 2.0]})
    with pytest.raises(ValueError, match=r"vs30_m_s\[1\] must be finite, got nan"):
        gmm.predict("BSSA14", periods_s=[1.0], **SOURCE, **{**SITES, "vs30_m_s": [760.0, np.nan, 300.0]})


def test_residual_table_statistics_per_band():
    periods = np.array([0.1, 1.0])
    median = np.full((5, 2), 100.0)
    pred = gmm.Prediction("BSSA14", periods, median, np.full((5, 2), 0.6))
    resid = np.array([[0.1, 0.2], [0.3, -0.2], [-0.5, 0.0], [0.0, 0.4], [0.2, np.nan]])
    rrup = np.array([5.0, 8.0, 20.0, 50.0, 60.0])
    rows = gmm.residual_table(median * np.exp(resid), [pred], rrup, bands_km=((0, 10), (10, 30), (30, 100), (100, 300)))
    table = {(r.period_s, r.band_km): r for r in rows}
    r = table[(0.1, None)]
    assert (r.count, r.bias, r.std) == (5, pytest.approx(0.02), pytest.approx(np.std(resid[:, 0], ddof=1)))
    r = table[(0.1, (0, 10))]
    assert (r.count, r.bias, r.std) == (2, pytest.approx(0.2), pytest.approx(math.sqrt(0.02)))
    r = table[(1.0, (30, 100))]
    assert (r.count, r.bias) == (1, pytest.approx(0.4)) and math.isnan(r.std)  # the NaN observation is left out
    assert table[(1.0, (100, 300))].count == 0 and math.isnan(table[(1.0, (100, 300))].bias)


# --- compare_gmm with stand-ins for Records, Stations, Scenario ---


def test_compare_gmm_reads_the_contract_names():
    rng = np.random.default_rng(2)
    n = 4
    t = np.arange(3000) * 0.01
    acc = (rng.standard_normal((3, n, 3000)) * np.exp(-(((t - 10) / 3) ** 2)) * 50).astype(np.float32)
    stations = FakeStations(("A", "B", "C", "D"), np.array([0.1, -0.1, 0.3, 0.0]), np.array([0.0, 0.05, 0.2, -0.4]),
                            np.array([760.0, np.nan, 300.0, 500.0]))
    records = FakeRecords(acc, 0.01, stations, np.array([2.0, 5.0, 30.0, 44.0]), np.array([4.0, 6.0, 30.5, 44.2]))
    small = FakeSegment(1.0, 1.0, 10.0, 80.0, 0.0, 5.0, 2.0, 2.0, np.ones((2, 2)))
    large = FakeSegment(0.0, 0.0, 0.0, 40.0, 100.0, 1.0, 2.0, 3.0, np.full((4, 6), 2.0))
    result = compare_gmm(records, FakeScenario((small, large)), models=["BSSA14", "CY14"], periods_s=[0.1, 1.0],
                         threads=1)

    observed = measures.rotd(acc[0], acc[1], 0.01, [0.1, 1.0], percentiles=(50,))[:, 0]
    np.testing.assert_array_equal(result.observed, observed)
    assert result.station_names == ("A", "B", "C", "D")
    # The larger segment (potency 4 x 6 x 2 x 2 x 3) is the source: rake 100, dip 40, width 4 rows x 3 km;
    # the rupture's top is the shallower segment's (1 km). Stand-in segments have no geometry: no Rx
    # (every site on the footwall) and no hypocentre.
    expected = gmm.predict("CY14", magnitude=6.8, rake_deg=100.0, dip_deg=40.0, ztor_km=1.0, width_km=12.0,
                           rjb_km=records.rjb_km, rrup_km=records.rrup_km,
                           vs30_m_s=[760.0, 760.0, 300.0, 500.0], periods_s=[0.1, 1.0])
    np.testing.assert_allclose(result.predictions[1].median, expected.median)
    all_sites = [r for r in result.rows if r.model == "CY14" and r.band_km is None and r.period_s == 1.0][0]
    assert all_sites.count == 4
    assert all_sites.bias == pytest.approx(np.mean(np.log(observed[:, 1] / expected.median[:, 1])))

    with pytest.raises(ValueError, match=r"stations.vs30_m_s\[1\] is unknown"):
        compare_gmm(records, FakeScenario((large,)), models=["BSSA14"], periods_s=[1.0], vs30_default_m_s=None)


def _segment(lon, lat, strike, slip):
    rows, cols = np.shape(slip)
    return brontide.Segment(
        longitude_deg=lon, latitude_deg=lat, strike_deg=strike, dip_deg=45.0, rake_deg=90.0, top_depth_km=1.0,
        subfault_length_km=2.0, subfault_width_km=2.0, hypocentre_along_strike_km=1.0,
        hypocentre_down_dip_km=1.0, slip=slip, rise_time_s=np.ones((rows, cols)),
        rupture_time_s=np.zeros((rows, cols)), stress_drop_bars=50.0)


def test_compare_gmm_gives_the_models_the_records_rx_ry0_and_the_hypocentre_depth():
    # Rx and Ry0 are the ones the records carry (computed once with their distances); records without
    # them get the rupture's GC2 values. CB14 gets the scenario's hypocentre depth, not its own estimate.
    big = _segment(10.0, 45.0, 0.0, np.full((6, 10), 200.0))
    small = _segment(10.5, 45.0, 90.0, np.full((4, 4), 50.0))
    stations = FakeStations(("ON", "FAR"), np.array([10.5, 10.0]), np.array([44.99, 45.6]), np.array([760.0, 760.0]))
    d = brontide.geometry.distances([big, small], stations.longitude_deg, stations.latitude_deg)
    acc = (np.random.default_rng(3).standard_normal((3, 2, 2000)) * 30).astype(np.float32)
    plain = FakeRecords(acc, 0.01, stations, d.rjb_km, d.rrup_km)
    carried = FakeRecords(acc, 0.01, stations, d.rjb_km, d.rrup_km)
    carried.rx_km, carried.ry0_km = np.array([3.0, -20.0]), np.array([0.0, 40.0])
    scenario = FakeScenario((big, small))
    hypo_depth = brontide.geometry.hypocentre([big, small])[2]
    for records, (rx, ry0) in ((plain, (d.rx_km, d.ry0_km)), (carried, (carried.rx_km, carried.ry0_km))):
        result = compare_gmm(records, scenario, models=["ASK14", "CB14"], periods_s=[0.2], threads=1)
        assert np.array_equal(result.rx_km, rx) and np.array_equal(result.ry0_km, ry0)
        for pred in result.predictions:
            expected = gmm.predict(pred.model, magnitude=6.8, rake_deg=90.0, dip_deg=45.0, ztor_km=1.0,
                                   width_km=12.0, rjb_km=d.rjb_km, rrup_km=d.rrup_km, rx_km=rx, ry0_km=ry0,
                                   vs30_m_s=[760.0, 760.0], periods_s=[0.2], hypocentre_depth_km=hypo_depth)
            np.testing.assert_array_equal(pred.median, expected.median)
    guessed = gmm.predict("CB14", magnitude=6.8, rake_deg=90.0, dip_deg=45.0, ztor_km=1.0, width_km=12.0,
                          rjb_km=d.rjb_km, rrup_km=d.rrup_km, rx_km=rx, ry0_km=ry0, vs30_m_s=[760.0, 760.0],
                          periods_s=[0.2])
    assert not np.array_equal(guessed.median, result.predictions[1].median)


def test_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    periods = np.array([0.2, 1.0])
    pred = gmm.Prediction("BSSA14", periods, np.full((3, 2), 50.0), np.full((3, 2), 0.6))
    result = gmm.GmmComparison(periods, np.full((3, 2), 40.0), np.array([1.0, 5.0, 20.0]), np.array([2.0, 6.0, 21.0]),
                               np.full(3, 760.0), ("a", "b", "c"), (pred,), [])
    gmm.plot_comparison(result, 1.0, tmp_path / "x.png")
    assert (tmp_path / "x.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_leaves_the_callers_backend_alone(tmp_path):
    # Drawing a comparison must not switch the backend a user chose (nor open pyplot figures).
    code = f"""
import matplotlib
matplotlib.use("svg")
import numpy as np
from brontide import gmm
periods = np.array([0.2, 1.0])
pred = gmm.Prediction("BSSA14", periods, np.full((2, 2), 50.0), np.full((2, 2), 0.6))
result = gmm.GmmComparison(periods, np.full((2, 2), 40.0), np.array([1.0, 5.0]), np.array([2.0, 6.0]),
                           np.full(2, 760.0), ("a", "b"), (pred,), [])
gmm.plot_comparison(result, 1.0, {str(tmp_path / "x.png")!r})
import matplotlib.pyplot as plt
assert matplotlib.get_backend() == "svg", matplotlib.get_backend()
assert not plt.get_fignums()
"""
    pytest.importorskip("matplotlib")
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("model", gmm.NGA_WEST2)
def test_tau_and_phi_make_the_total_sigma(model):
    # The within- and between-event parts of each model add up (in variance) to its total sigma; CY14
    # keeps only the total, its tau is taken from the coefficients without the nonlinear-site factor.
    pred = gmm.predict(model, periods_s=[0.01, 0.2, 1.0, 3.0], **SOURCE, **SITES)
    np.testing.assert_allclose(pred.tau**2 + pred.phi**2, pred.ln_std**2, rtol=1e-6 if model == "CY14" else 1e-3)
    assert np.all((pred.tau > 0.2) & (pred.tau < 0.6) & (pred.phi > 0.3) & (pred.phi < 0.8))
