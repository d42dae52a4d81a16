"""The high-frequency level of a scenario, the stress-drop calibration and the bias printed for a person."""

import dataclasses
import math
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import _bias, calibration, cli, gmm
from brontide.calibration import high_frequency_level

pytest.importorskip("pygmm")

DATA = Path(__file__).resolve().parents[1] / "data"
SMALL = str(DATA / "small.toml")
STATIONS = str(DATA / "small_stations.txt")


@pytest.fixture(scope="module")
def small():
    sc = brontide.Scenario.load(SMALL)
    return sc, sc.read_stations(STATIONS)


def with_source(sc, **kw):
    return dataclasses.replace(sc, source=dataclasses.replace(sc.source, **kw))


def with_segments(sc, **kw):
    return dataclasses.replace(sc, segments=tuple(dataclasses.replace(s, **{k: f(s) for k, f in kw.items()})
                                                  for s in sc.segments))


# -- the high-frequency level ---------------------------------------------------------------------

def strike_slip(sc):
    return with_segments(sc, rake_deg=lambda s: 0.0)


@pytest.mark.parametrize("reference, change, factor", [
    # Above the corners a subfault radiates its subevent moment (stress drop x dl^3) times fc^2.
    (None, lambda sc: with_segments(sc, stress_drop_bars=lambda s: s.stress_drop_bars * 2), 2.0),
    (None, lambda sc: with_source(sc, corner_frequency_constant=sc.source.corner_frequency_constant * 1.5), 2.25),
    # The reverse-slip boost on the small scenario's fault (rake 90, dip 60: two thirds of it) enters squared ...
    (None, lambda sc: with_source(sc, corner_frequency_alpha=0.6), (1 + 0.6 * 2 / 3) ** 2),
    # ... and does nothing to strike-slip.
    (strike_slip, lambda sc: with_source(strike_slip(sc), corner_frequency_alpha=0.6), 1.0),
    # The moment sets the low frequencies, not this level: uniformly more slip leaves it.
    (None, lambda sc: with_segments(sc, slip=lambda s: s.slip * 3), 1.0),
], ids=["stress drop x2", "corner constant x1.5", "alpha on reverse", "alpha on strike-slip", "slip x3"])
def test_level_follows_the_source_terms(small, reference, change, factor):
    sc, _ = small
    before = high_frequency_level(sc if reference is None else reference(sc)).fourier_cm_s
    assert high_frequency_level(change(sc)).fourier_cm_s / before == pytest.approx(factor, rel=1e-5)


def test_brune_equivalent_rises_as_the_level_to_the_three_halves(small):
    sc, _ = small
    a = high_frequency_level(sc)
    b = high_frequency_level(with_segments(sc, stress_drop_bars=lambda s: s.stress_drop_bars * 4))
    assert b.brune_stress_bars / a.brune_stress_bars == pytest.approx(4**1.5, rel=1e-5)
    assert a.moment_nm == sc.moment()


@pytest.mark.parametrize("change", [
    lambda sc: with_source(sc, corner_frequency_constant=2.52),
    lambda sc: with_segments(sc, stress_drop_bars=lambda s: s.stress_drop_bars * 2),
    lambda sc: with_source(sc, corner_frequency_alpha=0.55),
], ids=["corner constant", "stress drop", "alpha"])
def test_level_predicts_the_records_spectrum_above_the_corners(small, change):
    # The records' Fourier amplitude at 5-15 Hz, well above the subfault corners (0.5-1 Hz), changes as the
    # level does; the same seeds give the same noise, so only what is left of the corners and the changed
    # subfault windows part them, by a few per cent.
    sc, st = small

    def fas(s):
        acc = s.simulator().run_stations(**st.module_arrays()).astype(np.float64)[:2]
        spectrum = np.abs(np.fft.rfft(acc, axis=-1))
        f = np.fft.rfftfreq(acc.shape[-1], s.record.dt)
        return float(np.sqrt(np.mean(spectrum[..., (f >= 5) & (f <= 15)] ** 2)))

    other = change(sc)
    predicted = high_frequency_level(other).fourier_cm_s / high_frequency_level(sc).fourier_cm_s
    assert fas(other) / fas(sc) == pytest.approx(predicted, rel=0.15)


# -- the calibration ---------------------------------------------------------------------------------

def residual(scenario, stations, periods):
    records = brontide.simulate(scenario, stations, progress=False)
    rows = gmm.compare_gmm(records, scenario, stations, ("BSSA14",), periods_s=periods, bands_km=()).rows
    return float(np.mean([r.bias for r in rows]))


def test_calibration_fits_the_stress_drop_whatever_it_starts_from(small):
    sc, st = small
    periods = (0.05, 0.1, 0.2)
    a = brontide.calibrate(sc, st, periods_s=periods, distance_km=(0, 100))
    b = brontide.calibrate(with_segments(sc, stress_drop_bars=lambda s: s.stress_drop_bars * 0.25), st,
                           periods_s=periods, distance_km=(0, 100))
    for result in (a, b):
        assert result.converged and abs(result.best.mean_residual) <= 0.05
        assert result.rounds[0].stress_drop_factor == 1.0 and result.before == result.rounds[0].rows
        # What was measured is what is returned: a run of the calibrated scenario gives the same residual.
        assert residual(result.scenario, result.stations, periods) == pytest.approx(result.best.mean_residual,
                                                                                     abs=1e-9)
        # Only the stress drops change, all by one factor.
        assert dataclasses.replace(result.scenario, segments=sc.segments).fingerprint() == sc.fingerprint()
    # Both residuals lie within +-0.05 and the level rises with the stress drop at a rate near 1 (at least
    # 0.7), so the two fits agree to about 2 x 0.05 / 0.7 in ln.
    sd_a = a.scenario.segments[0].stress_drop_bars
    sd_b = b.scenario.segments[0].stress_drop_bars
    assert np.abs(np.log(sd_a / sd_b)).max() < 0.15
    assert np.allclose(sd_a / sc.segments[0].stress_drop_bars, a.stress_drop_factor, rtol=1e-6)


@pytest.mark.parametrize("distance, max_stations, expected", [
    ((0, 100), None, ["ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT"]),
    ((4, 8), None, ["ALPHA", "CHARLIE", "ECHO", "FOXTROT"]),
    ((4, 8), 2, ["ALPHA", "FOXTROT"]),   # the nearest and the farthest of the range
    ((10, 100), None, ["BRAVO"]),
], ids=["all", "range", "spread", "one"])
def test_sample_is_the_range_evenly_spread(small, distance, max_stations, expected):
    sc, st = small
    assert list(calibration.sample_stations(sc, st, distance, max_stations).name) == expected


# -- the command ------------------------------------------------------------------------------------------

def test_calibrate_command_writes_a_scenario_on_the_model(tmp_path, capsys):
    out = tmp_path / "cal.toml"
    assert cli.main(["calibrate", SMALL, "--stations", STATIONS, "--distance", "0", "100", "--periods", "0.1",
                     "0.2", "--out", str(out), "--no-progress"]) == 0
    text = capsys.readouterr().out
    assert "stations: 6 of 6 in the file" in text and "before" in text and "after" in text
    assert f"wrote {out}" in text
    calibrated = brontide.Scenario.load(out)
    assert abs(residual(calibrated, calibrated.read_stations(STATIONS), (0.1, 0.2))) <= 0.05


@pytest.mark.parametrize("args, field", [
    (["--distance", "60", "10"], "--distance"),
    (["--periods", "0"], "--periods"),
    (["--model", "XX14"], "--model = 'XX14'"),
    (["--distance", "200", "300"], "no station lies"),
    (["--out", "calibrated.txt"], "--out"),
    (["--rounds", "0"], "--rounds"),
    (["--out", "no/such/folder/cal.toml"], "its folder does not exist"),
], ids=["distance order", "period", "model", "empty range", "out suffix", "rounds", "out folder"])
def test_calibrate_bad_input_is_one_line(tmp_path, capsys, args, field):
    assert cli.main(["calibrate", SMALL, "--stations", STATIONS, "--no-progress", *args]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("brontide: error:") and field in err[0]


def test_calibrate_ctrl_c_exits_130_and_writes_nothing(tmp_path, monkeypatch, capsys):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(calibration, "simulate", interrupted)
    out = tmp_path / "cal.toml"
    assert cli.main(["calibrate", SMALL, "--stations", STATIONS, "--out", str(out), "--no-progress"]) == 130
    assert not out.exists()


def test_info_and_compare_print_the_level_and_the_bias(tmp_path, capsys):
    assert cli.main(["info", SMALL, "--no-measure"]) == 0
    level = high_frequency_level(brontide.Scenario.load(SMALL))
    assert f"hf level: {level.fourier_cm_s:.3g} cm/s" in capsys.readouterr().out
    assert cli.main(["run", SMALL, "--stations", STATIONS, "--out", str(tmp_path), "--no-progress"]) == 0
    capsys.readouterr()
    assert cli.main(["compare", str(tmp_path), "--models", "BSSA14", "CY14", "--periods", "0.1", "1",
                     "--plot-periods", "1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    header = next(i for i, line in enumerate(lines) if "period" in line and "BSSA14" in line)
    assert lines[header].split() == ["period", "records", "BSSA14", "CY14"]
    assert [line.split()[:2] for line in lines[header + 1:header + 3]] == [["0.1", "s"], ["1", "s"]]


# -- the bias for a person ------------------------------------------------------------------------------

@pytest.mark.parametrize("bias, text", [(1.06, "+1.06 (x2.9)"), (-0.693, "-0.69 (/2.0)"), (0.0, "+0.00 (x1.0)"),
                                        (3.0, "+3.00 (x20)"), (math.nan, "-")])
def test_factor(bias, text):
    assert _bias.factor(bias) == text


def rows(biases):
    return [gmm.ResidualRow("BSSA14", p, None, 10, b, 0.3) for p, b in biases.items()]


@pytest.mark.parametrize("biases, expected", [
    ({0.1: 0.1, 0.2: -0.2, 1.0: 0.3}, []),
    ({0.1: 1.1, 0.2: 1.0, 1.0: 1.2}, ["stress_drop_bars", "brontide.merge"]),
    ({0.1: -0.8, 0.3: -0.7}, ["stress_drop_bars"]),
    ({0.1: 0.0, 2.0: 0.9}, ["brontide.merge"]),
], ids=["on the model", "hot", "cold", "long periods"])
def test_hints_point_at_the_cause(biases, expected):
    found = _bias.hints(rows(biases))
    assert len(found) == len(expected) and all(word in text for word, text in zip(expected, found))


def test_calibrate_keeps_the_link_to_the_users_srf(tmp_path, capsys):
    # The SRF holds no stress drop: its scenario's one stress drop is scaled, and the written scenario
    # links to the same file with the calibrated value, reading back to the calibrated scenario.
    from brontide.io import write_srf

    sc = brontide.Scenario.load(SMALL)
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    write_srf(sc.segments, tmp_path / "in" / "rupture.srf")
    text = Path(SMALL).read_text()
    scenario = tmp_path / "in" / "linked.toml"
    scenario.write_text(text.split("[rupture]")[0] + '[rupture]\nsrf = "rupture.srf"\nstress_drop_bars = 50.0\n\n[crust]'
                        + text.split("[crust]")[1])
    out = tmp_path / "out" / "cal.toml"
    assert cli.main(["calibrate", str(scenario), "--stations", STATIONS, "--distance", "0", "100", "--periods", "0.2",
                     "--rounds", "1", "--out", str(out), "--no-progress"]) == 0
    assert "rupture: ../in/rupture.srf" in capsys.readouterr().out
    assert 'srf = "../in/rupture.srf"' in out.read_text()
    assert sorted(p.name for p in out.parent.iterdir()) == ["cal.toml"]  # no segments sidecar
    calibrated = brontide.Scenario.load(out)
    stress = np.concatenate([np.ravel(s.stress_drop_bars) for s in calibrated.segments])
    assert (stress == stress[0]).all() and stress[0] != 50.0
