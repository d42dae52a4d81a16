"""Scenario files, validation with located messages, fingerprints, moment and seeds."""

import hashlib
import math
import pickle
import warnings
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

import brontide

DATA = Path(__file__).parent.parent / "data"
SMALL = (DATA / "small.toml").read_text()


def load_text(tmp_path, text):
    p = tmp_path / "s.toml"
    p.write_text(text)
    return brontide.Scenario.load(p), p


@pytest.mark.parametrize("inline", [False, True])
def test_save_and_load_round_trip(tmp_path, small, inline):
    small.save(tmp_path / "copy.toml", inline=inline)
    back = brontide.Scenario.load(tmp_path / "copy.toml")
    assert back == small
    assert back.fingerprint() == small.fingerprint()
    assert (tmp_path / "copy.segments.npz").exists() != inline
    # Single-precision values are written in their shortest decimal form, the
    # way a person or another tool writes them (dt = 0.02, not 0.019999999552965164).
    assert "00000" not in (tmp_path / "copy.toml").read_text() and "99999" not in (tmp_path / "copy.toml").read_text()


@pytest.mark.parametrize("inline", [False, True])
def test_slip_rate_functions_travel_with_the_segments(tmp_path, small, inline):
    # A segment's own slip-rate functions go through both forms of a saved scenario and into its
    # fingerprint (the low-frequency records take them); the simulation's own segment does not.
    seg = small.segments[0]
    rate = np.random.default_rng(2).uniform(0, 50, (*seg.shape, 7)).astype(np.float32)
    rate[0, 0] = 0.0
    with_rates = replace(small, segments=(replace(seg, slip_rate_cm_s=rate, slip_rate_dt_s=0.04),
                                          *small.segments[1:]))
    with_rates.save(tmp_path / "copy.toml", inline=inline)
    back = brontide.Scenario.load(tmp_path / "copy.toml")
    assert back == with_rates
    assert back.fingerprint() == with_rates.fingerprint() != small.fingerprint()
    back.segments[0].build()  # the simulation's segment takes the rest


@pytest.mark.parametrize("make, dt, fragment", [
    (lambda shape: np.ones((*shape[:1], shape[1] + 1, 3)), 0.1, "must have the shape (down_dip, along_strike, n)"),
    (lambda shape: np.ones(shape), 0.1, "must be a 3-dimensional array"),
    (lambda shape: -np.ones((*shape, 3)), 0.1, "slip_rate_cm_s[0, 0, 0] = -1: slip rate must be finite and ≥ 0"),
    (lambda shape: np.full((*shape, 3), np.nan), 0.1, "slip rate must be finite and ≥ 0 cm/s"),
    (lambda shape: np.ones((*shape, 3)), None, "slip_rate_dt_s"),
    (lambda shape: np.ones((*shape, 3)), 0.0, "must be a positive number of seconds"),
    (lambda shape: None, 0.1, "is given without slip_rate_cm_s"),
])
def test_slip_rate_functions_are_checked(small, make, dt, fragment):
    seg = small.segments[0]
    with pytest.raises(brontide.InputError) as e:
        replace(seg, slip_rate_cm_s=make(seg.shape), slip_rate_dt_s=dt)
    assert fragment in str(e.value)


@pytest.mark.parametrize("inline", [False, True])
@pytest.mark.parametrize("band, f_match", [("broadband", 1.0), ("low", 0.5), ("high", 2.0)])
def test_the_broadband_table_round_trips(tmp_path, small, inline, band, f_match):
    sc, _ = load_text(tmp_path, SMALL + f'\n[broadband]\nband = "{band}"\nf_match_hz = {f_match}\n')
    assert (sc.band, sc.f_match_hz) == (band, f_match)
    # The band is the run's default, not part of what makes the stochastic records.
    assert sc.fingerprint() == small.fingerprint()
    sc.save(tmp_path / "copy.toml", inline=inline)
    back = brontide.Scenario.load(tmp_path / "copy.toml")
    assert back == sc and (back.band, back.f_match_hz) == (band, f_match)
    # Without the table: the high band at 1 Hz, and no table written.
    small.save(tmp_path / "plain.toml", inline=inline)
    assert "[broadband]" not in (tmp_path / "plain.toml").read_text()


def test_srf_and_crust_files_load_like_inline(tmp_path, small):
    from brontide.io import write_srf, write_velocity_model

    write_srf(tmp_path / "r.srf", small.segments)
    write_velocity_model(tmp_path / "c.txt", small.crust)
    text = SMALL.split("[crust]")[1]
    text = text[text.index("[source]"):]
    head = ('[rupture]\nsrf = "r.srf"\nstress_drop_bars = 50\n\n'
            '[crust]\nvelocity_model = "c.txt"\nvs_moho_km_s = 4.5\n\n')
    sc, _ = load_text(tmp_path, head + text)
    # The file's slip-rate functions (the cosine pulses of the rise times the writer samples) come with
    # the segments; the rest is the scenario's.
    assert replace(sc, segments=tuple(replace(s, slip_rate_cm_s=None, slip_rate_dt_s=None)
                                      for s in sc.segments)) == small
    assert all(s.slip_rate_cm_s is not None for s in sc.segments)


def test_plain_data_and_fingerprint(small):
    assert pickle.loads(pickle.dumps(small)) == small
    # The fingerprint follows the values the simulation takes, not how they were written.
    same = replace(small, site=brontide.SiteParameters(fmax_hz=20))
    assert same.fingerprint() == small.fingerprint()
    for changed in (
        replace(small, site=brontide.SiteParameters(fmax_hz=21)),
        replace(small, path=brontide.PathParameters(rayset=(2, 1), path_duration_model=11)),
        replace(small, segments=(replace(small.segments[0], slip=small.segments[0].slip * 1.001),)),
        replace(small, crust=replace(small.crust, vs_moho_km_s=4.7)),
    ):
        assert changed.fingerprint() != small.fingerprint()


def test_fixture_rng_is_part_of_the_fingerprint(small, monkeypatch):
    before = small.fingerprint()
    monkeypatch.setenv("ARVELO_FIXTURE_RNG", "1")
    assert small.fingerprint() != before


def test_moment_and_magnitude():
    # One 2 km x 2 km subfault with 100 cm of slip in a layer of vs 3 km/s and density 2.6 g/cm^3.
    seg = brontide.Segment(longitude_deg=0, latitude_deg=0, strike_deg=0, dip_deg=90, rake_deg=0, top_depth_km=1.5,
                           subfault_length_km=2, subfault_width_km=2, hypocentre_along_strike_km=0,
                           hypocentre_down_dip_km=1, slip=[[100]], rise_time_s=[[1]], rupture_time_s=[[0]],
                           stress_drop_bars=[[50]])
    sc = brontide.Scenario.load(DATA / "small.toml")
    sc = replace(sc, segments=(seg,))
    # The centre at 2.5 km lies in the second layer (1 to 3 km).
    want = 3.0e3**2 * 2600 * 2e3 * 2e3 * 1.0
    assert sc.moment() == pytest.approx(want, rel=1e-12)
    assert sc.magnitude() == pytest.approx(2 / 3 * (math.log10(want) - 9.1))


def test_station_seeds_follow_the_name():
    st = brontide.Stations(name=["A", "B"], longitude_deg=[1, 2], latitude_deg=[3, 4], kappa_s=0.04,
                           q_frequency_exponent=0.6, seed=99)
    want = [int.from_bytes(hashlib.blake2b(f"99:{n}".encode(), digest_size=8).digest(), "little") for n in "AB"]
    assert st.station_seeds().tolist() == want
    assert st[::-1].station_seeds().tolist() == want[::-1]
    assert brontide.station_seed(99, "A") == want[0]
    assert pickle.loads(pickle.dumps(st)) == st


def test_array_likes_are_converted(small):
    seg = small.segments[0]
    as_lists = brontide.Segment(**{k: (v.tolist() if isinstance(v, np.ndarray) else v)
                                   for k, v in seg.as_dict().items()})
    assert as_lists == seg
    assert as_lists.slip.dtype == np.float32 and not as_lists.slip.flags.writeable
    st = brontide.Stations(name=("X",), longitude_deg=[10], latitude_deg=np.float32([45]), kappa_s=0.04,
                           q_frequency_exponent=1)
    assert st.kappa_s.dtype == np.float64 and math.isnan(st.vs30_m_s[0])


def edit(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


@pytest.mark.parametrize("old, new, fragment", [
    ("dt = 0.02", "dt = -0.02", "[record] dt = -0.02: must be positive and finite"),
    ("duration_s = 8.0", "duration_s = 0.01", "[record] duration_s = 0.01: is shorter than one sample"),
    ("dt = 0.02", "dt = 100", "[record] dt = 100: is longer than the whole record"),  # a rate, not a step
    ("dip_deg = 60.0", "dip_deg = 95.0", "[[rupture.segment]] 0 dip_deg = 95: must be in (0, 90]"),
    ("latitude_deg = 45.0", "latitude_deg = 145.0", "latitude_deg = 145: must be in [-90, 90]"),
    ("top_depth_km = 2.0", "top_depth_km = -1.0", "top_depth_km = -1"),
    ("kappa_s = 0.04", "kappa_s = 40", "[stations] kappa_s = 40: must be in [0, 0.2) s"),
    ("rayset = [1, 2]", "rayset = [1, -2]", "[path] rayset[1] = -2: is not a ray type"),
    ("rayset = [1, 2]", "rayset = []", "[path] rayset = []: is empty"),
    ("path_duration_model = 11", "path_duration_model = 5", "path_duration_model = 5: must be one of"),
    ("fmax_hz = 20.0", "fmax_hz = inf", "[site] fmax_hz = inf: must be positive and finite"),
    ("fmax_hz = 20.0", 'fmax_hz = "20"', "[site] fmax_hz = '20': must be a number"),
    ("thickness_km = [1.0, 2.0", "thickness_km = [0.0, 2.0", "[crust] thickness_km[0] = 0"),
    ("slip = [[100.0, 150.0, 80.0], ", "slip = [[100.0, 150.0], ", "slip: must be a 2-dimensional array of numbers (rows of different lengths)"),
    ("slip = [[100.0, 150.0, 80.0]", "slip = [[100.0, nan, 80.0]", "slip[0, 1] = nan"),
    ("seed = 7", "seed = 7\nkapa_s = 0.03", "kapa_s: unknown key in [stations]"),
    ("[site]\n", "[sites]\n", "[sites]: unknown section"),
    ("vs_moho_km_s = 4.5", "vs_moho_km_s = 1.5", "vs_moho_km_s = 1.5: the first layer's shear speed"),
    ("seed = 7", 'seed = 7\n[event]\norigin_time = "noon"', "[event] origin_time = 'noon': is not an ISO 8601"),
    ("seed = 7", "seed = 7\n[event]\norigin_time = 2024-05-01", "[event] origin_time = datetime.date(2024, 5, 1)"),
    ("seed = 7", "seed = 7\n[event]\nname = 3", "[event] name = 3: must be a string"),
    ("seed = 7", "seed = 7\n[event]\ntime = 0", "time: unknown key in [event]"),
    # The band of the records, and a matching frequency the records' dt = 0.02 s and 8 s allow (0.25-2.5 Hz).
    ("seed = 7", 'seed = 7\n[broadband]\nband = "middle"', "[broadband] band = 'middle': must be one of high, low, "
     "broadband"),
    ("seed = 7", "seed = 7\n[broadband]\nband = 1", "[broadband] band = 1: must be one of"),
    ("seed = 7", "seed = 7\n[broadband]\nf_match_hz = 0.0", "[broadband] f_match_hz = 0: must be a positive frequency "
     "from 0.25 Hz (two periods within the 8 s record) to 2.5 Hz"),
    ("seed = 7", "seed = 7\n[broadband]\nf_match_hz = -1", "[broadband] f_match_hz = -1: must be a positive"),
    ("seed = 7", "seed = 7\n[broadband]\nf_match_hz = 3.0", "[broadband] f_match_hz = 3: must be a positive"),
    ("seed = 7", "seed = 7\n[broadband]\nf_match_hz = 0.2", "[broadband] f_match_hz = 0.2: must be a positive"),
    ("seed = 7", "seed = 7\n[broadband]\nf_match_hz = nan", "[broadband] f_match_hz = nan: must be a positive"),
    ("seed = 7", 'seed = 7\n[broadband]\nf_match_hz = "1"', "[broadband] f_match_hz = '1': must be a number"),
    ("seed = 7", "seed = 7\n[broadband]\nf_match = 1.0", "f_match: unknown key in [broadband]"),
])
def test_errors_name_file_line_field_and_value(tmp_path, old, new, fragment):
    p = tmp_path / "s.toml"
    text = edit(SMALL, old, new)
    p.write_text(text)
    key = new.splitlines()[-1]
    line = next(i for i, t in enumerate(text.splitlines(), 1) if t.startswith(key))
    with pytest.raises(brontide.InputError) as e:
        brontide.Scenario.load(p)
    text = str(e.value)
    assert text.startswith(f"{p}:{line}: ") and fragment in text, text
    assert "\n" not in text


@pytest.mark.parametrize("old, new, fragment", [
    ("[site]\nfmax_hz = 20.0", "[site]\nfmax_hz = 40.0", "Nyquist frequency of 25 Hz"),
    ("vsh_km_s = [2.0, 3.0, 3.6", "vsh_km_s = [2.0, 3.0, 2.5", "vsh_km_s[2] = 2.5 is slower"),
])
def test_scenario_warnings(tmp_path, old, new, fragment):
    sc, _ = load_text(tmp_path, edit(SMALL, old, new))
    with pytest.warns(brontide.BrontideWarning, match=fragment.replace("[", r"\[").replace("]", r"\]")):
        sc.simulator()


def test_clean_scenario_builds_without_warnings(small):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        small.simulator()
