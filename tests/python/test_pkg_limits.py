"""Inputs at the edges of what the method represents: thin layers give sound records or are refused in one line."""

import warnings
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.cli import main

EXAMPLES = Path(__file__).parent.parent.parent / "examples"
HEADER = "# thickness_km vp_km_s vs_km_s density_g_cm3 qp qs\n"


def example_layers():
    lines = (EXAMPLES / "crust.txt").read_text().splitlines()
    return [line.split() for line in lines[2:]]


def write_case(folder, layers, q_exponent=0.6):
    """The example scenario (20 s records) over `layers`; returns the scenario's path."""
    folder.mkdir(exist_ok=True)
    (folder / "crust.txt").write_text(f"{len(layers)}\n{HEADER}" + "".join(" ".join(r) + "\n" for r in layers))
    (folder / "rupture.srf").symlink_to(EXAMPLES / "rupture.srf")
    text = (EXAMPLES / "scenario.toml").read_text().replace("duration_s = 60.0", "duration_s = 20.0")
    text = text.replace("q_frequency_exponent = 0.6", f"q_frequency_exponent = {q_exponent}")
    (folder / "scenario.toml").write_text(text)
    return folder / "scenario.toml"


def peaks(path):
    """Peak ground acceleration of the example's six stations nearest the rupture."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", brontide.BrontideWarning)
        sc = brontide.Scenario.load(path)
        st = sc.read_stations(EXAMPLES / "stations.txt")
        rec = brontide.simulate(sc, st[np.argsort(_rrup(sc, st))[:6]],
                                threads=2, progress=False)
    assert np.isfinite(rec.acceleration).all()
    return np.abs(rec.acceleration).max(axis=(0, 2))


def _rrup(sc, st):
    from brontide.geometry import distances

    return distances(sc.segments, st.longitude_deg.astype(np.float32), st.latitude_deg.astype(np.float32))[0]


@pytest.fixture(scope="module")
def reference_peaks(tmp_path_factory):
    """The example crust as it is (a 30 m top layer), for both Q exponents."""
    return {q: peaks(write_case(tmp_path_factory.mktemp(f"ref{q}"), example_layers(), q)) for q in (0.6, 0.0)}


@pytest.mark.parametrize("top_m, q_exponent", [(1, 0.6), (5, 0.6), (10, 0.6), (15, 0.6), (20, 0.6), (5, 0.0),
                                               (15, 0.0)])
def test_a_thin_top_layer_over_the_example_crust_changes_peaks_little(tmp_path, reference_peaks, top_m, q_exponent):
    # The top layer only shapes the site term and the last metres of each ray: with
    # 1 to 20 m of it instead of 30 m, peak ground acceleration stays within a factor
    # of 3 at every station, finite, with Q frequency-dependent or not.
    layers = example_layers()
    layers[0][0] = str(top_m / 1000)
    got = peaks(write_case(tmp_path, layers, q_exponent))
    ratio = got / reference_peaks[q_exponent]
    assert np.all((ratio > 1 / 3) & (ratio < 3)), ratio


@pytest.mark.parametrize("top_m", [1, 5, 10, 15, 20, 39])
def test_a_crust_of_one_thin_layer_is_refused_in_one_line(tmp_path, capsys, top_m):
    # Every source lies below such a crust and is placed 20 m above its base: at or
    # above the station, where the rays degenerate (records of 1e6 cm/s^2, NaN, or an
    # internal error).
    layers = example_layers()
    layers = [[str(top_m / 1000)] + layers[0][1:], layers[-1]]
    path = write_case(tmp_path, layers)
    assert main(["run", str(path), "--stations", str(EXAMPLES / "stations.txt"), "--out", str(tmp_path / "out"),
                 "--no-progress"]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "crust.txt: thickness_km: the 1 layer(s) above the half-space" in err[0], err
    assert f"are {top_m:g} m thick in all" in err[0] and "at least 40 m" in err[0]
    assert not (tmp_path / "out").exists()


def test_a_crust_of_one_40_m_layer_runs(tmp_path):
    layers = example_layers()
    assert np.all(peaks(write_case(tmp_path, [["0.04"] + layers[0][1:], layers[-1]])) > 0)
