"""The measures and compare commands on a run directory."""

import argparse
import csv
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import _cli_measures, cli, measures

from measures_fakes import FakeScenario, FakeSegment

DATA = Path(__file__).resolve().parents[1] / "data"


def run(argv):
    parser = argparse.ArgumentParser(prog="brontide")
    _cli_measures.add_parser(parser.add_subparsers(dest="command", required=True))
    args = parser.parse_args(argv)
    return args.func(args)


@pytest.fixture
def records_dir(tmp_path):
    rng = np.random.default_rng(4)
    t = np.arange(2500) * 0.01
    acc = (rng.standard_normal((3, 3, 2500)) * np.exp(-(((t - 8) / 2) ** 2)) * 80).astype(np.float32)
    save(tmp_path, acc)
    return tmp_path, acc


def save(directory, acc, rrup_km=(3.0, 11.0, 35.5)):
    stations = brontide.Stations(
        name=["S1", "S2", "S3"],
        latitude_deg=[0.0, 0.1, 0.3],
        longitude_deg=[0.05, -0.1, 0.2],
        kappa_s=[0.04] * 3,
        q_frequency_exponent=[0.6] * 3,
        vs30_m_s=[760.0, np.nan, 350.0],
    )
    brontide.Records(
        acceleration=acc, dt=0.01, stations=stations, rjb_km=np.array([1.0, 10.0, 35.0]),
        rrup_km=np.asarray(rrup_km), rhyp_km=np.array([10.0, 15.0, 37.0]), azimuth_deg=np.zeros(3),
    ).save_npz(directory / "records.npz")


def test_measures_table(records_dir, capsys):
    directory, acc = records_dir
    assert run(["measures", str(directory), "--periods", "0.1", "1", "--threads", "1"]) == 0
    with open(directory / "measures.csv") as fh:
        rows = list(csv.DictReader(fh))
    assert [r["station"] for r in rows] == ["S1", "S2", "S3"]
    h = acc[:2].astype(np.float64)
    rotd50 = measures.rotd(h[0], h[1], 0.01, [0.1, 1.0], percentiles=(50,))[:, 0]
    d = measures.significant_duration(h, 0.01).mean(axis=0)
    for i, r in enumerate(rows):
        assert float(r["pga_sampled_cm_s2"]) == pytest.approx(np.abs(h[:, i]).max(), rel=1e-5)
        assert float(r["rotd50_1s_band_limited_cm_s2"]) == pytest.approx(rotd50[i, 1], rel=1e-5)
        assert float(r["d5_95_s"]) == pytest.approx(d[i, 1], abs=1e-4)
        assert float(r["arias_m_s"]) == pytest.approx(measures.arias(h[:, i], 0.01).sum() / 100, rel=1e-5)
    assert capsys.readouterr().out.strip() == str(directory / "measures.csv")


def test_measures_of_silent_station(records_dir):
    # A station without energy has no duration: empty cells say so, no warning.
    directory, acc = records_dir
    acc[:, 1] = 0.0
    save(directory, acc)
    assert run(["measures", str(directory), "--periods", "1"]) == 0
    with open(directory / "measures.csv") as fh:
        rows = list(csv.DictReader(fh))
    assert rows[1]["d5_95_s"] == "nan" and float(rows[1]["pga_sampled_cm_s2"]) == 0.0


def test_compare_outputs(records_dir, monkeypatch):
    pytest.importorskip("pygmm")
    pytest.importorskip("matplotlib")
    directory, _ = records_dir
    (directory / "scenario.toml").write_text("# read by the stand-in loader\n")
    segment = FakeSegment(0.0, 0.0, 0.0, 60.0, 90.0, 1.0, 2.0, 2.0, np.ones((5, 10)))
    monkeypatch.setattr(_cli_measures, "_load_scenario", lambda path: FakeScenario((segment,)))
    assert run(["compare", str(directory), "--models", "BSSA14", "ASK14", "--periods", "0.2", "1",
                "--plot-periods", "1", "--threads", "1"]) == 0
    out = directory / "compare"
    with open(out / "residuals.csv") as fh:
        rows = list(csv.DictReader(fh))
    assert {r["model"] for r in rows} == {"BSSA14", "ASK14"}
    assert [r["count"] for r in rows if r["band_km"] == "all"] == ["3"] * 4
    page = (out / "compare.html").read_text()
    assert page.count("data:image/png;base64,") == 1 and "<script" not in page
    assert (out / "rotd50_1s.png").is_file()


def test_measures_and_compare_read_a_zarr_store_as_an_npz(tmp_path):
    scenario = brontide.Scenario.load(DATA / "small.toml")
    stations = scenario.read_stations(DATA / "small_stations.txt")
    for name in ("npz", "zarr"):
        (tmp_path / name).mkdir()
    records = brontide.simulate(scenario, stations, progress=False, store=tmp_path / "zarr" / "records.zarr")
    records.save_npz(tmp_path / "npz" / "records.npz")
    tables = []
    for name in ("npz", "zarr"):
        assert cli.main(["measures", str(tmp_path / name), "--periods", "0.1", "1", "--threads", "1"]) == 0
        tables.append((tmp_path / name / "measures.csv").read_text())
    assert tables[0] == tables[1] and tables[0].count("\n") == len(stations) + 1
    # compare reads the same records, with the scenario beside them.
    pytest.importorskip("pygmm")
    pytest.importorskip("matplotlib")
    scenario.save(tmp_path / "zarr" / "scenario.toml")
    assert cli.main(["compare", str(tmp_path / "zarr"), "--models", "BSSA14", "--periods", "1",
                     "--plot-periods", "1", "--threads", "1"]) == 0
    assert (tmp_path / "zarr" / "compare" / "residuals.csv").is_file()


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: (d / "records.npz").unlink(), "holds no records (records.npz, records.zarr"),
        (lambda d: np.savez(d / "records.npz", dt=0.01), "records.npz: is not a records file of brontide"),
        (lambda d: (d / "records.npz").write_bytes(b"not a zip"), "records.npz: is not a readable records file"),
        (lambda d: save(d, np.full((3, 3, 50), np.nan, np.float32)),
         "records.npz: acceleration = nan: has a non-finite value at (0, 0, 0)"),
    ],
)
def test_bad_records_are_one_line_and_status_2(records_dir, capsys, change, message):
    directory, _ = records_dir
    change(directory)
    assert cli.main(["measures", str(directory)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and err.startswith("brontide: error: "), err


def test_compare_needs_scenario_and_distances(records_dir, capsys):
    directory, acc = records_dir
    assert cli.main(["compare", str(directory)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("brontide: error: ") and "scenario.toml: not found" in err
    assert f'.save("{directory / "scenario.toml"}")' in err
    save(directory, acc, rrup_km=(3.0, np.nan, 35.5))
    assert cli.main(["compare", str(directory)]) == 2
    assert "rrup_km = nan: is not finite at station 'S2'" in capsys.readouterr().err
