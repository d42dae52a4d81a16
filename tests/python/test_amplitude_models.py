"""The package's amplitude models: the source level as a Brune stress, each station's own site, and the
drawn variability terms."""

import dataclasses
import math

import numpy as np
import pytest

import brontide
from brontide import _level, _site
from brontide.calibration import high_frequency_level

pygmm = pytest.importorskip("pygmm")

# A crust whose top 30 m make Vs30 = 760 m/s, over the example's graded soft rock.
CRUST = brontide.VelocityModel(
    thickness_km=[0.03, 0.07, 0.4, 1.5, 4.0, 10.0, 16.0, 0.0],
    vp_km_s=[1.8, 2.6, 3.2, 4.5, 5.8, 6.3, 6.8, 7.8],
    vsh_km_s=[0.76, 1.2, 1.8, 2.6, 3.4, 3.6, 3.9, 4.5],
    density_g_cm3=[2.0, 2.1, 2.2, 2.4, 2.6, 2.7, 2.9, 3.3],
    quality_factor_p=[76, 120, 180, 260, 340, 360, 390, 450],
    quality_factor_s=[38, 60, 90, 130, 170, 180, 195, 225],
    vs_moho_km_s=4.5,
)
SOURCE = brontide.SourceParameters(corner_frequency_constant=1.68, corner_frequency_alpha=0.0,
                                   rupture_velocity_fraction=0.8, rupture_velocity_shallow=0.6,
                                   rupture_velocity_deep=0.8, rupture_velocity_sigma=0.1)


def rupture(slip, dl, *, dip=90.0, rake=180.0, top=2.0, stress=50.0):
    slip = np.asarray(slip, np.float64)
    rows, cols = slip.shape
    x = (np.arange(cols)[None, :] + 0.5) * dl - 0.5 * cols * dl
    y = (np.arange(rows)[:, None] + 0.5) * dl - 0.5 * rows * dl
    return brontide.Segment(
        longitude_deg=10.0, latitude_deg=45.0, strike_deg=0.0, dip_deg=dip, rake_deg=rake, top_depth_km=top,
        subfault_length_km=dl, subfault_width_km=dl, hypocentre_along_strike_km=0.0,
        hypocentre_down_dip_km=0.5 * rows * dl, slip=slip, rise_time_s=np.full(slip.shape, 1.0),
        rupture_time_s=np.hypot(x, y) / 2.8, stress_drop_bars=stress)


def scenario(segments, **kw):
    kw = {"kappa_s": 0.04, "q_frequency_exponent": 0.6, "seed": 11, **kw}
    return brontide.Scenario(segments=tuple(segments), crust=CRUST, source=SOURCE,
                             path=brontide.PathParameters(rayset=[1, 2], path_duration_model=11),
                             site=brontide.SiteParameters(fmax_hz=20.0),
                             record=kw.pop("record", brontide.RecordParameters(duration_s=24.0, dt=0.01)), **kw)


def patch(rows, cols, rough, seed=3):
    """A smooth slip patch (cm), with `rough` relative noise on it."""
    r = (np.arange(rows)[:, None] + 0.5) / rows - 0.5
    c = (np.arange(cols)[None, :] + 0.5) / cols - 0.5
    smooth = 200.0 * np.exp(-(c / 0.3) ** 2 - (r / 0.35) ** 2)
    return (smooth * (1 + rough * np.random.default_rng(seed).standard_normal((rows, cols)))).clip(5.0)


def ring(radius_km, n=4, vs30=760.0, names="S"):
    """n stations `radius_km` from the segment's reference point."""
    az = np.linspace(0.0, 2 * math.pi, n, endpoint=False) + 0.3
    return brontide.Stations(name=[f"{names}{i}" for i in range(n)],
                             longitude_deg=10.0 + radius_km * np.sin(az) / (111.2 * math.cos(math.radians(45.0))),
                             latitude_deg=45.0 + radius_km * np.cos(az) / 111.2, kappa_s=0.04,
                             q_frequency_exponent=0.6, vs30_m_s=vs30, seed=11)


def fourier_level(records, dt, band=(4.0, 12.0)):
    """ln of the mean Fourier amplitude of the horizontal records in a band well above the corner frequencies."""
    spec = np.abs(np.fft.rfft(records[:2].astype(np.float64), axis=-1))
    f = np.fft.rfftfreq(records.shape[-1], dt)
    sel = (f >= band[0]) & (f <= band[1])
    return float(np.mean(np.log(spec[..., sel])))


# -- the source level -------------------------------------------------------------------------


def test_brune_form_derives_one_subfault_stress_drop_that_gives_its_level():
    sc = scenario([rupture(patch(6, 10, 0.3), 2.0)], brune_stress_bars=80.0)
    stress = sc.segments[0].stress_drop_bars
    assert np.all(stress == stress[0, 0])
    # The derived stress drops, given explicitly, are the same scenario's level.
    explicit = dataclasses.replace(sc, brune_stress_bars=None)
    assert high_frequency_level(explicit).brune_stress_bars == pytest.approx(80.0, rel=1e-5)
    # The level is linear in the stress drop: twice the Brune stress is 2^(2/3) times the stress drop.
    twice = dataclasses.replace(sc, brune_stress_bars=160.0)
    assert float(twice.segments[0].stress_drop_bars[0, 0]) / float(stress[0, 0]) == pytest.approx(2 ** (2 / 3),
                                                                                                   rel=1e-5)


def test_brune_stress_out_of_range_is_refused():
    with pytest.raises(brontide.InputError, match="brune_stress_bars"):
        scenario([rupture(patch(4, 6, 0.3), 2.0)], brune_stress_bars=-5.0)


def test_the_records_level_follows_the_brune_stress_whatever_the_roughness_and_subfault_size():
    """Above the corner frequencies the subfaults add incoherently: the records' Fourier level goes as the
    subfault stress drop times √⟨w²⟩ of the slip weights and fc² dl³ √N of the dicing. A Brune stress takes
    all of that out, so one magnitude's ruptures, rough or smooth, on 1 or 2 km subfaults, and on a fault of
    another size, radiate one level at the same distances when given one Brune stress."""
    fine = patch(8, 16, 0.4)
    coarse = fine.reshape(4, 2, 8, 2).mean(axis=(1, 3))  # the same slip on 2 km subfaults
    variants = {
        "rough 1 km": rupture(fine, 1.0),
        "rough 2 km": rupture(coarse, 2.0),
        "smooth 2 km": rupture(patch(4, 8, 0.0), 2.0),
        "smaller fault": rupture(patch(3, 6, 0.3), 2.0),
    }
    moment = scenario([variants["rough 2 km"]]).moment()
    stations = ring(30.0, n=6)
    levels = {}
    for name, seg in variants.items():
        sc = scenario([seg])
        seg = dataclasses.replace(seg, slip=seg.slip * (moment / sc.moment()))  # one magnitude for all
        sc = scenario([seg], brune_stress_bars=60.0)
        rec = brontide.simulate(sc, stations, threads=1, progress=False)
        levels[name] = fourier_level(rec.acceleration, float(sc.record.dt))
    spread = max(levels.values()) - min(levels.values())
    assert spread < 0.05 * 2, levels  # 0.05 ln either side of their middle
    assert abs(levels["rough 1 km"] - levels["rough 2 km"]) < 0.05, levels


def test_a_larger_fault_radiates_more_in_sum_but_from_farther_away():
    """At one Brune stress, one moment spread over a larger fault radiates more in sum (the point-source
    Brune stress, which ignores where the subfaults are, is higher) but from subfaults farther from any
    site than its closest point: at the rupture distances the level is the same."""
    small = rupture(patch(3, 5, 0.0), 2.0)
    large = rupture(patch(8, 14, 0.0), 2.0)
    moment = scenario([small]).moment()
    large = dataclasses.replace(large, slip=large.slip * (moment / scenario([large]).moment()))
    sa = high_frequency_level(dataclasses.replace(scenario([small]), brune_stress_bars=60.0))
    sb = high_frequency_level(dataclasses.replace(scenario([large]), brune_stress_bars=60.0))
    assert sa.brune_stress_bars == pytest.approx(60.0, rel=1e-5)
    assert sb.brune_stress_bars == pytest.approx(60.0, rel=1e-5)
    assert sb.point_source_stress_bars > 1.2 * sa.point_source_stress_bars


def test_the_brune_stress_carries_the_models_finite_fault_saturation_with_magnitude():
    """A rupture on one subfault radiates as a point source, so at its rupture distance Rrup it radiates as
    the Brune point source of its point-source Brune stress. The finite-fault Brune stress is the point
    source's at the effective distance √(Rrup² + h²), h(M) = 10^(−0.405 + 0.235 M) km (Yenier & Atkinson
    2015), over sites at Rrup = 20, 40 and 80 km: the point source is that much farther, so it needs the
    level times the geometric mean of √(1 + h²/R²), and the stress that level to the power 3/2. Two such
    ruptures differing only in size then get subfault stress drops in the ratio of a Brune source's level
    at one stress, M0^(1/3), times that saturation's: the larger one needs less than M0^(1/3) alone gives."""
    def one_subfault(magnitude):
        seg = rupture([[100.0]], 4.0, top=6.0)
        m0 = 10 ** (1.5 * magnitude + 9.1)
        return dataclasses.replace(seg, slip=seg.slip * (m0 / scenario([seg]).moment()))

    def saturation(magnitude):  # the level's factor at the reference sites
        h = 10 ** (-0.405 + 0.235 * magnitude)
        return float(np.prod([(1.0 + (h / r) ** 2) ** 0.5 for r in (20.0, 40.0, 80.0)]) ** (1 / 3))

    stress = {}
    for mw in (6.0, 7.0):
        sc = scenario([one_subfault(mw)])
        lv = high_frequency_level(sc)
        assert lv.magnitude == pytest.approx(mw, abs=1e-6)
        assert lv.brune_stress_bars / lv.point_source_stress_bars == pytest.approx(saturation(mw) ** 1.5,
                                                                                    rel=1e-3)
        stress[mw] = float(dataclasses.replace(sc, brune_stress_bars=100.0).segments[0].stress_drop_bars[0, 0])
    implied = 10 ** (1.5 / 3) * saturation(6.0) / saturation(7.0)
    assert stress[7.0] / stress[6.0] == pytest.approx(implied, rel=1e-3)
    assert implied < 10 ** (1.5 / 3)


def test_the_scenario_file_keeps_the_brune_form(tmp_path):
    sc = scenario([rupture(patch(4, 6, 0.3), 2.0)], brune_stress_bars=70.0)
    sc.save(tmp_path / "s.toml")
    back = brontide.Scenario.load(tmp_path / "s.toml")
    assert back.brune_stress_bars == 70.0 and back == sc and back.fingerprint() == sc.fingerprint()
    text = sc.to_toml()
    assert "brune_stress_bars = 70.0" in text


# -- the style of faulting ----------------------------------------------------------------------------


def models_ln_ratio_to_strike_slip(mechanism):
    """The four NGA-West2 models' mean ln RotD50 of `mechanism` over strike-slip at PGA-0.3 s, as
    `_level.STYLE_OF_FAULTING_LN` states it was computed: one geometry, footwall sites (no hanging-wall
    term), only the mechanism differs."""
    from brontide.gmm import NGA_WEST2, predict

    rjb = np.array([5.0, 10.0, 20.0, 40.0, 80.0])
    rake = {"SS": 180.0, "NS": -90.0, "RS": 90.0}

    def ln_median(m):
        return np.mean([np.log(predict(model, magnitude=6.5, rake_deg=rake[m], dip_deg=50.0, ztor_km=2.0,
                                       width_km=15.0, hypocentre_depth_km=8.0, rjb_km=rjb,
                                       rrup_km=np.hypot(rjb, 2.0), vs30_m_s=np.full(rjb.size, 760.0),
                                       periods_s=[0.01, 0.1, 0.2, 0.3]).median) for model in NGA_WEST2], axis=0)

    return float(np.mean(ln_median(mechanism) - ln_median("SS")))


@pytest.mark.parametrize("mechanism", ["NS", "RS"])
def test_the_style_of_faulting_constants_are_the_models(mechanism):
    """The constants in code are what the installed models say: a new pygmm or a changed model shows here."""
    assert _level.STYLE_OF_FAULTING_LN[mechanism] == pytest.approx(models_ln_ratio_to_strike_slip(mechanism),
                                                                   abs=0.005)


@pytest.mark.parametrize("rake, mechanism", [(180.0, "SS"), (0.0, "SS"), (30.0, "SS"), (31.0, "RS"),
                                             (110.0, "RS"), (150.0, "SS"), (-90.0, "NS"), (270.0, "NS"),
                                             (-150.0, "SS"), (-149.0, "NS")])
def test_the_mechanism_is_the_main_segments_rake_classed_as_the_models_class_it(rake, mechanism):
    weak = rupture(np.full((2, 3), 10.0), 2.0, rake=-90.0 if mechanism != "NS" else 180.0)
    main = rupture(np.full((4, 6), 100.0), 2.0, rake=rake)
    found, factor = _level.style_of_faulting([weak, main])
    assert found == mechanism
    assert factor == pytest.approx(math.exp(1.5 * _level.STYLE_OF_FAULTING_LN[mechanism]))


def test_a_normal_rupture_gets_the_models_weaker_level_and_none_with_the_factor_off():
    """One slip, once strike-slip and once normal: the simulation radiates both alike for one stress drop,
    so the factor is all that separates them. The finite-fault Brune stresses stand in the ratio of the
    style-of-faulting factor (the levels in its 2/3 power: short-period PSA by the models' ln ratio);
    switched off, both get brune_stress_bars itself."""
    slip = patch(6, 10, 0.3)
    ss = scenario([rupture(slip, 2.0, dip=50.0, rake=180.0)], brune_stress_bars=75.0)
    ns = scenario([rupture(slip, 2.0, dip=50.0, rake=-90.0)], brune_stress_bars=75.0)
    factor = math.exp(1.5 * _level.STYLE_OF_FAULTING_LN["NS"])
    assert factor < 0.8  # normal events: weaker at short periods in every one of the four models
    lss, lns = high_frequency_level(ss), high_frequency_level(ns)
    assert lss.brune_stress_bars == pytest.approx(75.0, rel=1e-5)
    assert lns.brune_stress_bars == pytest.approx(75.0 * factor, rel=1e-5)
    assert math.log(lns.fourier_cm_s / lss.fourier_cm_s) == pytest.approx(_level.STYLE_OF_FAULTING_LN["NS"],
                                                                           rel=1e-4)
    assert ns.finite_fault_brune_stress_bars() == pytest.approx(75.0 * factor)
    off = dataclasses.replace(ns, style_of_faulting=False)
    assert high_frequency_level(off).brune_stress_bars == pytest.approx(lss.brune_stress_bars, rel=1e-6)
    np.testing.assert_array_equal(off.segments[0].stress_drop_bars, ss.segments[0].stress_drop_bars)
    # Given as stress drops, the level is what they say, whatever the mechanism and the switch.
    explicit = dataclasses.replace(ns, brune_stress_bars=None)
    assert explicit.finite_fault_brune_stress_bars() is None
    assert high_frequency_level(explicit).brune_stress_bars == pytest.approx(lns.brune_stress_bars, rel=1e-5)


def test_the_scenario_file_keeps_the_style_of_faulting_switch(tmp_path):
    on = scenario([rupture(patch(4, 6, 0.3), 2.0, rake=-90.0)], brune_stress_bars=70.0)
    off = dataclasses.replace(on, style_of_faulting=False)
    assert "style_of_faulting" not in on.to_toml()
    off.save(tmp_path / "off.toml")
    assert "style_of_faulting = false" in (tmp_path / "off.toml").read_text()
    back = brontide.Scenario.load(tmp_path / "off.toml")
    assert back == off and back.fingerprint() == off.fingerprint() != on.fingerprint()


@pytest.mark.parametrize("line, problem", [
    ("style_of_faulting = 1", "must be true or false"),
    ("style_of_faulting = false", "applies to brune_stress_bars only"),
])
def test_a_bad_style_of_faulting_key_is_refused_naming_it(tmp_path, line, problem):
    sc = scenario([rupture(patch(4, 6, 0.3), 2.0)])  # stress drops given: no brune_stress_bars
    (tmp_path / "s.toml").write_text(f"[rupture]\n{line}\n" + sc.to_toml())
    with pytest.raises(brontide.InputError, match=rf"s.toml.*\[rupture\] style_of_faulting.*{problem}"):
        brontide.Scenario.load(tmp_path / "s.toml")


def test_a_scenario_refuses_a_style_of_faulting_that_is_not_a_bool():
    with pytest.raises(brontide.InputError, match="style_of_faulting"):
        scenario([rupture(patch(4, 6, 0.3), 2.0)], brune_stress_bars=70.0, style_of_faulting="yes")


# -- the layers -------------------------------------------------------------------------------------


@pytest.mark.parametrize("depth", [0.03, 0.1, 0.5, 2.0, 6.0], ids=lambda d: f"{d:g}km")
def test_a_depth_on_an_interface_belongs_to_the_layer_above(depth):
    """As in the simulation: interfaces summed in single precision, and a depth on one in the layer above."""
    thickness = {0.03: [0.03, 0.07, 0.4, 1.5, 4.0, 0.0], 0.1: [0.03, 0.07, 0.4, 1.5, 4.0, 0.0],
                 0.5: [0.03, 0.07, 0.4, 1.5, 4.0, 0.0], 2.0: [0.03, 0.07, 0.4, 1.5, 4.0, 0.0],
                 6.0: [0.03, 0.07, 0.4, 1.5, 4.0, 0.0]}[depth]
    crust = brontide.VelocityModel(thickness_km=thickness, vp_km_s=[1.8, 2.6, 3.2, 4.5, 5.8, 6.3],
                                   vsh_km_s=[0.76, 1.2, 1.8, 2.6, 3.4, 3.6], density_g_cm3=[2.0] * 6,
                                   quality_factor_p=[100] * 6, quality_factor_s=[50] * 6)
    bottoms = np.cumsum(thickness)
    above = int(np.flatnonzero(np.isclose(bottoms, depth))[0])
    assert crust.layer_at(depth) == above
    assert crust.layer_at(np.float32(depth)) == above
    assert crust.layer_at(depth * (1 + 1e-5)) == above + 1


# -- the stations' own sites ------------------------------------------------------------------------


class Scaled:
    """A simulator whose records are another's times a factor (strong shaking from a weak record)."""

    def __init__(self, sim, factor):
        self.sim, self.factor = sim, factor

    def run_stations(self, **kw):
        return self.sim.run_stations(**kw) * np.float32(self.factor)


@pytest.fixture(scope="module")
def site_case():
    sc = scenario([rupture(patch(3, 4, 0.3), 2.0)])
    return sc, sc.simulator()


PERIODS = np.array([0.2, 0.3, 0.5, 0.75, 1.0])


def amplification(sc, sim, factor):
    """PSA at `PERIODS` of three stations of Vs30 300 m/s over the same stations' at the crust's 760, and
    BSSA14's F(300) − F(760) at each record's rock PGA (a simulator scaled by `factor`)."""
    sim = Scaled(sim, factor)
    rock, soft = ring(40.0, n=3, vs30=760.0), ring(40.0, n=3, vs30=300.0)
    a = _site.run_stations(sim, sc, rock, float(sc.record.dt))
    b = _site.run_stations(sim, sc, soft, float(sc.record.dt))
    psa_a = brontide.measures.psa(a[:2], float(sc.record.dt), PERIODS)
    psa_b = brontide.measures.psa(b[:2], float(sc.record.dt), PERIODS)
    got = np.exp(np.mean(np.log(psa_b / psa_a), axis=0))  # (station, period)
    model = pygmm.BooreStewartSeyhanAtkinson2014
    want = np.empty_like(got)
    for i in range(3):
        pga_g = float(np.sqrt(np.prod(np.max(np.abs(a[:2, i].astype(np.float64)), axis=1)))) / 980.665
        f = np.exp(model.calc_site_term(pga_g, 300.0, None) - model.calc_site_term(pga_g, 760.0, None))
        want[i] = np.interp(np.log(PERIODS), np.log(model.COEFF.period[2:]), f[2:])
    return got, want


def test_a_soft_station_gets_bssa14s_amplification_relative_to_the_crust(site_case):
    """A station of Vs30 300 m/s on a crust of Vs30 760: its PSA at 0.2–1 s over the same station's at 760
    is BSSA14's site term F(300) − F(760) at the record's rock PGA. In weak shaking (PGA 0.02 g) within
    10 %. In strong shaking (the same records 30 times larger, PGA about 0.5 g) the soil's nonlinearity
    takes amplification away, most at short periods, and the ratio follows the model within 10 % at
    0.3–1 s; at 0.2 s within 20 %, as PSA there also feels the less reduced gain of longer periods."""
    sc, sim = site_case
    assert _site.crust_vs30_m_s(sc.crust) == pytest.approx(760.0)
    weak, weak_model = amplification(sc, sim, 1.0)
    np.testing.assert_allclose(weak, weak_model, rtol=0.10)
    strong, strong_model = amplification(sc, sim, 30.0)
    assert np.all(strong_model[:, :2] < 0.9 * weak_model[:, :2])  # the case is strong shaking
    assert np.all(strong[:, :2] < 0.9 * weak[:, :2])
    np.testing.assert_allclose(strong[:, 1:], strong_model[:, 1:], rtol=0.10)
    np.testing.assert_allclose(strong[:, 0], strong_model[:, 0], rtol=0.20)


def test_sites_at_the_crusts_vs30_or_switched_off_keep_the_simulations_records(site_case):
    sc, sim = site_case
    rock = ring(40.0, n=3, vs30=760.0)
    raw = sim.run_stations(**rock.module_arrays())
    assert np.array_equal(_site.run_stations(sim, sc, rock, float(sc.record.dt)), raw)
    soft = ring(40.0, n=3, vs30=300.0)
    off = dataclasses.replace(sc, site_response=False)
    assert np.array_equal(_site.run_stations(sim, off, soft, float(sc.record.dt)), raw)
    assert not _site.adds_anything(off, soft) and _site.adds_anything(sc, soft)
    assert off.fingerprint() != sc.fingerprint()


def test_a_soft_stations_spectrum_decays_with_the_kappa0_of_its_vs30(site_case):
    """Above 10 Hz a station without its own κ decays by exp(−π Δκ f) more than the crust's site, Δκ the
    difference of the Van Houtte et al. (2011) κ0 of the two Vs30s; a station with its own κ keeps it."""
    sc, sim = site_case
    terms = _site.site_terms(sc, ring(40.0, n=2, vs30=300.0))
    assert terms.delta_kappa_s == pytest.approx(math.exp(3.490) * (300.0**-1.062 - 760.0**-1.062))
    own = brontide.Stations(name=["A"], longitude_deg=[10.0], latitude_deg=[45.4], kappa_s=0.03,
                            q_frequency_exponent=0.6, vs30_m_s=300.0, seed=11)
    assert _site.site_terms(sc, own).delta_kappa_s[0] == 0.0
    assert _site.site_terms(sc, own).kappa_s[0] == pytest.approx(0.03)


def test_run_records_say_which_stations_got_their_own_site(site_case, tmp_path):
    sc, _ = site_case
    stations = ring(40.0, n=3, vs30=[760.0, 300.0, 450.0])
    rec = brontide.simulate(sc, stations, threads=1, progress=False, store=tmp_path / "r.zarr")
    assert "on 2 of 3 stations" in rec.provenance["brontide_site_response"]
    rec.save_npz(tmp_path / "r.npz")
    for path in (tmp_path / "r.zarr", tmp_path / "r.npz"):
        assert brontide.Records.open(path).provenance == rec.provenance
    # The store's digests cover the site's provenance: it opens verified, and a resume accepts it.
    ds = brontide.io.open_records_dataset(tmp_path / "r.zarr")
    assert "on 2 of 3 stations" in ds.attrs["brontide_site_response"]
    assert brontide.simulate(sc, stations, threads=1, progress=False, store=tmp_path / "r.zarr") == rec
    plain = brontide.simulate(sc, ring(40.0, n=3), threads=1, progress=False)
    assert "brontide_site_response" not in plain.provenance and "brontide_level" not in plain.provenance
    # A level given as a Brune stress says how the stress drops were derived.
    normal = dataclasses.replace(sc, segments=tuple(dataclasses.replace(s, rake_deg=-90.0) for s in sc.segments),
                                 brune_stress_bars=75.0)
    said = brontide.simulate(normal, ring(40.0, n=1), threads=1, progress=False).provenance["brontide_level"]
    assert f"finite-fault Brune stress {normal.finite_fault_brune_stress_bars():.4g} bar" in said
    assert "normal slip" in said


# -- variability ------------------------------------------------------------------------------------


def test_variability_off_changes_nothing_and_on_is_reproducible(site_case):
    sc, _ = site_case
    stations = ring(40.0, n=3)
    base = brontide.simulate(sc, stations, threads=1, progress=False).acceleration
    varied = dataclasses.replace(sc, variability=brontide.Variability())
    a = brontide.simulate(varied, stations, threads=1, progress=False)
    b = brontide.simulate(varied, stations, threads=2, chunk_size=1, progress=False)
    assert np.array_equal(a.acceleration, b.acceleration)
    assert not np.array_equal(a.acceleration, base)
    assert "event term" in a.provenance["brontide_variability"]
    assert varied.fingerprint() != sc.fingerprint()
    # A station's terms come from its own seed: alone, it draws what it drew among the others.
    alone = brontide.simulate(varied, stations[1:2], threads=1, progress=False)
    assert np.array_equal(alone.acceleration[:, 0], a.acceleration[:, 1])


def test_the_drawn_terms_have_their_standard_deviations_and_other_seeds_draw_others():
    v = brontide.Variability(between_event_sd=0.4, site_sd=0.5, kappa_sd=0.3)
    events = np.array([v.event_term(seed) for seed in range(2000)])
    assert events.std() == pytest.approx(0.4, rel=0.08) and abs(events.mean()) < 0.04
    stations = brontide.Stations(name=[f"S{i}" for i in range(2000)], longitude_deg=np.zeros(2000),
                                 latitude_deg=np.zeros(2000), kappa_s=0.04, q_frequency_exponent=0.6, seed=5)
    site, kappa = v.station_terms(5, stations.station_seeds())
    assert site.std() == pytest.approx(0.5, rel=0.08) and kappa.std() == pytest.approx(0.3, rel=0.08)
    assert abs(np.corrcoef(site, kappa)[0, 1]) < 0.1
    # Another realisation of the same station list (another run seed) draws independent station terms.
    site2, kappa2 = v.station_terms(6, stations.station_seeds())
    assert abs(np.corrcoef(site, site2)[0, 1]) < 0.1 and abs(np.corrcoef(kappa, kappa2)[0, 1]) < 0.1


def spread(n, seed):
    """n stations at 8–60 km from the rupture, all azimuths, at the crust's Vs30."""
    r = np.geomspace(8.0, 60.0, n)
    az = np.arange(n) * 2.4  # a golden-angle walk round the fault
    return brontide.Stations(name=[f"W{i:02d}" for i in range(n)],
                             longitude_deg=10.0 + r * np.sin(az) / (111.2 * math.cos(math.radians(45.0))),
                             latitude_deg=45.0 + r * np.cos(az) / 111.2, kappa_s=0.04, q_frequency_exponent=0.6,
                             vs30_m_s=760.0, seed=seed)


def test_with_variability_the_within_event_scatter_reaches_the_drawn_site_terms():
    """On 40 stations, the within-event standard deviation of the ln RotD50 residuals against BSSA14 at
    0.1–0.3 s, pooled over six realisations (240 station draws: one run's 40 draws scatter too much to
    bound), is at least the default site term's 0.45: the drawn site term is independent of the record's
    own noise and of the κ term, so its variance adds to theirs. That keeps the scatter near the models'
    within-event φ (BSSA14's φ₂ is 0.54–0.56 at these periods, single-station part included). Without
    variability the scatter is the method's noise alone, well under it. The variance added is the site
    term's, not none nor twice the term (within a factor 2 either way: sampling and the κ term's share),
    and most at 0.1 s, where the κ term also acts (it changes the spectrum above 10 Hz)."""
    from brontide import gmm

    periods = (0.1, 0.2, 0.3)
    sc = scenario([rupture(patch(4, 6, 0.3), 2.0)], record=brontide.RecordParameters(duration_s=30.0, dt=0.01))
    var: dict[bool, list[list[float]]] = {True: [], False: []}
    for seed in range(21, 27):
        stations = spread(40, seed)
        for on in (False, True):
            run = dataclasses.replace(sc, seed=seed, variability=brontide.Variability() if on else None)
            rec = brontide.simulate(run, stations, threads=1, progress=False)
            rows = gmm.compare_gmm(rec, run, stations, ("BSSA14",), periods_s=periods, bands_km=(),
                                   threads=1).rows
            var[on].append([r.std**2 for r in rows if r.band_km is None])
    on, off = np.sqrt(np.mean(var[True], axis=0)), np.sqrt(np.mean(var[False], axis=0))
    site_sd = brontide.Variability().site_sd
    assert np.all(on >= site_sd), (on, off)
    assert np.all(off < 0.6 * site_sd), off
    added = on**2 - off**2
    assert np.all((added > 0.5 * site_sd**2) & (added < 2.0 * site_sd**2)), added
    assert added[0] > added[1:].max()


def test_default_between_event_sd_is_bssa14s_tau():
    coeff = pygmm.BooreStewartSeyhanAtkinson2014.COEFF
    tau2_pga = float(coeff.tau_2[np.flatnonzero(coeff.period == 0.0)[0]])
    assert brontide.Variability().between_event_sd == pytest.approx(tau2_pga, abs=0.005)


@pytest.mark.parametrize("field, value", [("between_event_sd", -0.1), ("site_sd", math.nan), ("kappa_sd", 9.0)])
def test_bad_standard_deviations_are_refused(field, value):
    with pytest.raises(brontide.InputError, match=field):
        brontide.Variability(**{field: value})


def test_the_scenario_file_reads_site_and_variability(tmp_path):
    sc = scenario([rupture(patch(4, 6, 0.3), 2.0)], site_response=False,
                  variability=brontide.Variability(site_sd=0.45))
    sc.save(tmp_path / "s.toml")
    text = (tmp_path / "s.toml").read_text()
    assert "site_response = false" in text and "[variability]" in text
    back = brontide.Scenario.load(tmp_path / "s.toml")
    assert back == sc and back.fingerprint() == sc.fingerprint()
    (tmp_path / "bad.toml").write_text(text.replace("site_sd = 0.45", "site_sd = -1"))
    with pytest.raises(brontide.InputError, match=r"bad.toml.*\[variability\] site_sd"):
        brontide.Scenario.load(tmp_path / "bad.toml")


def test_info_says_how_the_level_is_given_and_which_stations_get_their_own_site(tmp_path, capsys):
    from brontide import cli
    from brontide.io import write_stations

    sc = scenario([rupture(patch(4, 6, 0.3), 2.0)], brune_stress_bars=70.0)
    sc.save(tmp_path / "s.toml")
    write_stations(ring(40.0, n=3, vs30=[760.0, 300.0, 450.0]), tmp_path / "st.txt")
    assert cli.main(["info", str(tmp_path / "s.toml"), "--stations", str(tmp_path / "st.txt"), "--no-measure"]) == 0
    out = capsys.readouterr().out
    stress = float(sc.segments[0].stress_drop_bars[0, 0])
    assert (f"brune_stress_bars = 70 bar, x 1 for strike-slip (style_of_faulting): a finite-fault Brune "
            f"stress of 70 bar gives every subfault a stress drop of {stress:.3g} bar") in out
    assert "needs 70 bar for it at the sites' effective distances" in out
    assert "crust's Vs30 is 760 m/s; site response on: 2 of 3 stations get a site of their own" in out


def test_calibrating_a_brune_form_scales_the_brune_stress(site_case):
    from brontide.calibration import _scaled

    sc = dataclasses.replace(site_case[0], brune_stress_bars=60.0)
    scaled = _scaled(sc, 1.2)
    assert scaled.brune_stress_bars == pytest.approx(60.0 * 1.2**1.5)
    # The stress drops follow: the level, linear in them, rises by the factor.
    ratio = scaled.segments[0].stress_drop_bars / sc.segments[0].stress_drop_bars
    np.testing.assert_allclose(ratio, 1.2, rtol=1e-5)


def test_a_stiff_station_lowers_kappa_but_never_below_none(site_case):
    """κ0 falls with Vs30: a station stiffer than the crust decays less above 10 Hz, but the site's κ
    (the crust's plus the difference) stays at least 0, so its spectrum never rises with frequency."""
    sc, _ = site_case
    stiff = _site.site_terms(sc, ring(40.0, n=1, vs30=1500.0))
    assert stiff.delta_kappa_s[0] == pytest.approx(float(_site.kappa0_s(1500.0) - _site.kappa0_s(760.0)))
    hard = _site.site_terms(dataclasses.replace(sc, kappa_s=0.005),
                            brontide.Stations(name=["H"], longitude_deg=[10.0], latitude_deg=[45.4], kappa_s=0.005,
                                              q_frequency_exponent=0.6, vs30_m_s=2500.0, seed=11))
    assert hard.delta_kappa_s[0] == pytest.approx(-0.005)


def test_a_run_that_needs_the_site_term_without_pygmm_is_refused_before_it_starts(site_case, monkeypatch):
    from brontide.gmm import _models

    sc, _ = site_case

    def missing():
        raise ImportError("no pygmm")

    monkeypatch.setattr(_models, "_pygmm", missing)
    _site._bssa14.cache_clear()
    try:
        with pytest.raises(ModuleNotFoundError, match="site_response = false") as e:
            brontide.simulate(sc, ring(40.0, n=2, vs30=300.0), threads=1, progress=False)
        assert e.value.name == "pygmm"
        # Stations at the crust's site need no model.
        brontide.simulate(sc, ring(40.0, n=1), threads=1, progress=False)
    finally:
        _site._bssa14.cache_clear()
