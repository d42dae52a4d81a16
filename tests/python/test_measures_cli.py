"""The measures and compare commands on a records directory."""

import argparse
import csv

import numpy as np
import pytest

from brontide import _cli_measures, measures

from measures_fakes import FakeScenario, FakeSegment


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
    np.savez(
        tmp_path / "records.npz",
        acceleration_cm_s2=acc,
        dt=np.float64(0.01),
        station_name=np.array(["S1", "S2", "S3"]),
        latitude_deg=np.array([0.0, 0.1, 0.3]),
        longitude_deg=np.array([0.05, -0.1, 0.2]),
        rjb_km=np.array([1.0, 10.0, 35.0]),
        rrup_km=np.array([3.0, 11.0, 35.5]),
        vs30_m_s=np.array([760.0, np.nan, 350.0]),
    )
    return tmp_path, acc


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
        assert float(r["pga_cm_s2"]) == pytest.approx(np.abs(h[:, i]).max(), rel=1e-5)
        assert float(r["rotd50_1s_cm_s2"]) == pytest.approx(rotd50[i, 1], rel=1e-5)
        assert float(r["d5_95_s"]) == pytest.approx(d[i, 1], abs=1e-4)
        assert float(r["arias_m_s"]) == pytest.approx(measures.arias(h[:, i], 0.01).sum() / 100, rel=1e-5)
    assert capsys.readouterr().out.strip() == str(directory / "measures.csv")


def test_measures_of_silent_station(records_dir):
    # A station without energy has no duration: empty cells say so, no warning.
    directory, acc = records_dir
    acc[:, 1] = 0.0
    data = dict(np.load(directory / "records.npz"))
    data["acceleration_cm_s2"] = acc
    np.savez(directory / "records.npz", **data)
    assert run(["measures", str(directory), "--periods", "1"]) == 0
    with open(directory / "measures.csv") as fh:
        rows = list(csv.DictReader(fh))
    assert rows[1]["d5_95_s"] == "nan" and float(rows[1]["pga_cm_s2"]) == 0.0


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


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: (d / "records.npz").unlink(), "records.npz: not found"),
        (lambda d: np.savez(d / "records.npz", dt=0.01), "field acceleration_cm_s2 is missing"),
        (lambda d: np.savez(d / "records.npz", acceleration_cm_s2=np.zeros((3, 2, 5)), dt=-1.0),
         "field dt must be finite and positive, got -1.0"),
        (lambda d: np.savez(d / "records.npz", acceleration_cm_s2=np.zeros((3, 2, 5)), dt=0.01,
                            latitude_deg=np.zeros(3)), r"field latitude_deg must be 2 numbers"),
        (lambda d: (d / "records.npz").write_bytes(b"not a zip"), "not a readable npz file"),
    ],
)
def test_bad_records_are_one_line_and_status_2(records_dir, capsys, change, message):
    directory, _ = records_dir
    change(directory)
    assert run(["measures", str(directory)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and err.startswith("brontide measures: ")


def test_compare_needs_scenario_and_distances(records_dir, capsys):
    directory, _ = records_dir
    assert run(["compare", str(directory)]) == 2
    assert "scenario.toml: not found" in capsys.readouterr().err
    data = dict(np.load(directory / "records.npz"))
    del data["rrup_km"]
    np.savez(directory / "records.npz", **data)
    assert run(["compare", str(directory)]) == 2
    assert "field rrup_km is missing or not finite" in capsys.readouterr().err
