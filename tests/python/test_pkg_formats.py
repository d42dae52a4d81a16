"""Every records format reads back to the same records, and a run folder never mixes two runs' records."""

import importlib.util
import json
import os

import numpy as np
import pytest

import brontide
from brontide.cli import main
from brontide.io import _formats, _zarr, write_metadata, write_records
from event_run import records, scenario, short_stations  # noqa: F401 (fixtures)

obspy = pytest.importorskip("obspy")
pytest.importorskip("pyasdf")


def _run(scenario, stations, out, *extra):
    return main(["run", str(scenario), "--stations", str(stations), "--out", str(out), "--no-progress", *extra])


def _write(records, scenario, folder, fmt, **options):
    """The records of a run in `fmt` in `folder`, written as `brontide run` writes them; miniSEED, SAC and
    ASDF in their exact form (float32 from the origin) unless `options` say otherwise."""
    event = brontide.io.earthquake(brontide.Scenario.load(scenario))
    folder.mkdir(exist_ok=True)
    if fmt in ("mseed", "sac", "asdf"):
        options = {"sample_format": "float32", "pre_event_s": 0, **options}
    write_records(records, _formats.get(fmt).target(folder), fmt, event=event, scenario_toml="x = 1\n", **options)
    write_metadata(records, folder, event, format=fmt, sample_format=options.get("sample_format"))
    return folder


# -- every format reads back --------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["npz", "asdf", "mseed", "sac"])
def test_every_format_reads_back_to_the_same_records(tmp_path, records, scenario, fmt):
    folder = _write(records, scenario, tmp_path / fmt, fmt)
    # The folder, and the file itself where there is one, open to records equal field by field:
    # float32 samples, stations, seeds, distances, fingerprint and provenance.
    assert brontide.Records.open(folder) == records
    if fmt in ("npz", "asdf"):
        assert brontide.Records.open(folder / _formats.get(fmt).run_name) == records


def test_a_zarr_store_reads_back_to_the_same_records(tmp_path, records, scenario, short_stations):
    sc = brontide.Scenario.load(scenario)
    brontide.simulate(sc, sc.read_stations(short_stations), threads=1, progress=False,
                      store=tmp_path / "records.zarr")
    assert brontide.Records.open(tmp_path) == records
    assert brontide.Records.open(tmp_path / "records.zarr") == records


@pytest.mark.parametrize("fmt", ["mseed", "sac", "asdf"])
def test_integer_samples_with_a_pre_event_window_read_back_within_one_step(tmp_path, records, scenario, fmt):
    # The form these formats take by default: whole counts (whole nm/s² in SAC) after 30 s of zeros. They
    # are turned into cm/s² with each channel's gain, the samples before the origin dropped, so the records
    # start at the origin as every form's do.
    folder = _write(records, scenario, tmp_path / fmt, fmt, sample_format="int32", pre_event_s=30)
    opened = brontide.Records.open(folder)
    x = records.acceleration.astype(np.float64)
    # One step of the encoding: a count is at most 10 / 2**22 of its channel's peak (miniSEED, ASDF) or
    # 1 nm/s² (SAC); half of one, and the float32 roundings on the way.
    step = np.abs(x).max(axis=-1, keepdims=True) * 10 / 2**22 if fmt != "sac" else 1e-7
    assert opened.acceleration.shape == records.acceleration.shape
    assert np.all(np.abs(opened.acceleration - x) <= 0.5 * step + np.abs(x) * 2.0**-22)
    assert opened.stations == records.stations


@pytest.mark.parametrize("fmt", ["asdf", "mseed", "sac"])
def test_measures_plot_and_compare_run_on_every_run_folder(tmp_path, scenario, short_stations, capsys, fmt):
    pytest.importorskip("matplotlib")
    assert _run(scenario, short_stations, tmp_path, "--format", fmt) == 0
    assert main(["measures", str(tmp_path), "--periods", "0.1", "1"]) == 0
    assert main(["plot", str(tmp_path)]) == 0
    assert (tmp_path / "measures.csv").stat().st_size > 0 and (tmp_path / "records.png").stat().st_size > 0
    if fmt == "mseed" and importlib.util.find_spec("pygmm"):  # compare reads the folder the same way
        assert main(["compare", str(tmp_path), "--models", "BSSA14", "--periods", "0.2", "--plot-periods", "0.2",
                     "--threads", "1"]) == 0
        assert (tmp_path / "compare" / "residuals.csv").is_file()


def _no_stations_xml(folder):
    (folder / "stations.xml").unlink()


def _late_start(folder):
    tr = obspy.read(str(folder / "SY.ALPHA.mseed"))
    for t in tr:
        t.stats.starttime += 0.5
    tr.write(str(folder / "SY.ALPHA.mseed"), format="MSEED")


def _short_trace(folder):
    tr = obspy.read(str(folder / "SY.ALPHA.mseed"))
    for t in tr:
        t.data = t.data[:-3]
    tr.write(str(folder / "SY.ALPHA.mseed"), format="MSEED")


def _resampled(folder):
    tr = obspy.read(str(folder / "SY.ALPHA.mseed"))
    for t in tr:
        t.stats.sampling_rate = 2 * t.stats.sampling_rate
    tr.write(str(folder / "SY.ALPHA.mseed"), format="MSEED")


def _missing_file(folder):
    (folder / "SY.BRAVO.mseed").unlink()


def _old_sidecar(folder):
    doc = json.loads((folder / "provenance.json").read_text())
    del doc["station_table"]
    (folder / "provenance.json").write_text(json.dumps(doc))


def _velocity(folder):
    doc = json.loads((folder / "provenance.json").read_text())
    doc["quantity"] = "velocity"
    (folder / "provenance.json").write_text(json.dumps(doc))


def _no_gain(folder):
    text = (folder / "stations.xml").read_text()
    (folder / "stations.xml").write_text(text.replace("<InputUnits>\n", "<InputUnits>", 1)
                                         .replace("M/S**2", "FURLONG", 1))


@pytest.mark.parametrize("damage, words", [
    (_no_stations_xml, "stations.xml: is missing"),
    (_late_start, "after the origin"),
    (_short_trace, "samples from the origin on"),
    (_resampled, "is sampled every 0.01 s, not every 0.02 s"),
    (_missing_file, "SY.BRAVO.mseed: is missing"),
    (_old_sidecar, "no station table"),
    (_velocity, "not acceleration"),
    (_no_gain, "FURLONG"),
], ids=lambda v: getattr(v, "__name__", "")[1:] if callable(v) else "")
def test_a_damaged_mseed_folder_is_refused_in_one_line(tmp_path, records, scenario, damage, words):
    folder = _write(records, scenario, tmp_path / "f", "mseed")
    damage(folder)
    with pytest.raises(brontide.InputError) as e:
        brontide.Records.open(folder)
    assert words in str(e.value) and "\n" not in str(e.value)


@pytest.mark.parametrize("content, words", [
    (None, "holds no records"),
    ("asdf", "not a readable ASDF file"),
], ids=["empty folder", "h5 that is not ASDF"])
def test_folders_and_files_without_records_are_refused(tmp_path, content, words):
    target = tmp_path
    if content == "asdf":
        target = tmp_path / "records.h5"
        target.write_bytes(b"\x89HDF\r\n\x1a\n" + b"\0" * 64)
    with pytest.raises(brontide.InputError) as e:
        brontide.Records.open(target)
    assert words in str(e.value)


def test_an_asdf_file_without_its_station_table_is_refused(tmp_path, records, scenario):
    h5py = pytest.importorskip("h5py")
    folder = _write(records, scenario, tmp_path / "a", "asdf")
    with h5py.File(folder / "records.h5", "r+") as f:
        del f["AuxiliaryData/StationTable"]
    with pytest.raises(brontide.InputError, match="records.h5: is not an ASDF file of brontide records with their "
                       "station table"):
        brontide.Records.open(folder / "records.h5")


def test_records_repr_is_one_short_line(records):
    text = repr(records)
    assert text.startswith("<brontide.Records: 6 stations, 400 samples at dt = 0.02 s") and "\n" not in text
    assert len(text) < 120


# -- a reused output folder ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def other_stations(tmp_path_factory):
    """Two stations of another list: a second run with them must not mix with the first's six."""
    p = tmp_path_factory.mktemp("other") / "other.txt"
    p.write_text("10.05 45.05 ALPHA 760\n10.10 45.10 BRAVO\n")
    return p


@pytest.mark.parametrize("old", ["npz", "zarr", "mseed", "sac", "asdf"])
@pytest.mark.parametrize("new", ["npz", "zarr", "mseed"])
def test_a_folder_with_another_runs_records_is_refused_unless_overwrite(tmp_path, capsys, scenario,
                                                                       short_stations, other_stations, old, new):
    assert _run(scenario, short_stations, tmp_path, "--format", old) == 0
    before = {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")}
    capsys.readouterr()
    assert _run(scenario, other_stations, tmp_path, "--format", new) == 2
    err = capsys.readouterr().err
    # Another run's store, for a zarr run, is refused as the store of another station list.
    assert ("earlier run" in err or "another station list" in err) and "--overwrite" in err
    assert err.count("\n") == 1
    assert {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")} == before  # refused: nothing changed
    assert _run(scenario, other_stations, tmp_path, "--format", new, "--overwrite") == 0
    assert _formats.records_in(tmp_path) == _formats.get(new).run_files(["ALPHA", "BRAVO"], "SY")
    assert len(brontide.Records.open(tmp_path)) == 2


def test_an_unfinished_zarr_run_of_the_same_scenario_still_resumes(tmp_path, capsys, scenario, short_stations):
    sc = brontide.Scenario.load(scenario)
    stations = sc.read_stations(short_stations)
    store = tmp_path / "records.zarr"
    brontide.simulate(sc, stations, threads=1, progress=False, store=store, chunk_size=2)
    _zarr.get_array(_zarr.open_store(store, mode="r+"), "done")[1] = False  # one chunk of two stations to do
    assert _run(scenario, short_stations, tmp_path, "--format", "zarr", "--chunk-size", "2") == 0
    out = capsys.readouterr().out
    assert "resuming, 4 of 6 done" in out and "simulated 2 stations" in out


def test_overwrite_never_removes_a_store_a_run_is_writing(tmp_path, capsys, scenario, short_stations, other_stations):
    assert _run(scenario, short_stations, tmp_path, "--format", "zarr") == 0
    store = tmp_path / "records.zarr"
    _zarr._lock(str(store))  # as a run writing it holds it
    try:
        assert _run(scenario, other_stations, tmp_path, "--format", "npz", "--overwrite") == 2
        assert "being written by another run" in capsys.readouterr().err
        assert len(brontide.Records.open(store)) == 6
    finally:
        _zarr.release(store)


def _derived(folder, capsys):
    """What brontide's other commands write into a run folder about its records, at their default names."""
    assert main(["measures", str(folder)]) == 0
    assert main(["plot", str(folder)]) == 0
    assert main(["compare", str(folder), "--models", "BSSA14", "--periods", "0.2", "1", "--plot-periods", "1"]) == 0
    assert main(["validate", str(folder), "--models", "BSSA14", "--periods", "0.2", "1"]) == 0
    np.savez(folder / "records.zarr.greens.npz", key=np.array("kept table"))  # as a low-band zarr run keeps it
    capsys.readouterr()
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*"))


def test_overwrite_removes_what_brontide_wrote_about_the_old_records_and_nothing_else(
        tmp_path, capsys, scenario, short_stations, other_stations):
    """Measures, figure, compare report and the kept Green's function table describe the old records: they go
    with them. A user's files stay, also in compare/ (which then stays) and under a name brontide uses."""
    assert _run(scenario, short_stations, tmp_path) == 0
    derived = _derived(tmp_path, capsys)
    assert {"measures.csv", "records.png", "compare/compare.html", "compare/residuals.csv",
            "validate/report.html", "validate/models.csv", "records.zarr.greens.npz"} <= set(derived)
    (tmp_path / "notes.txt").write_text("mine\n")
    (tmp_path / "compare" / "remarks.md").write_text("mine too\n")
    elsewhere = tmp_path / "kept"
    elsewhere.mkdir()
    (elsewhere / "measures.csv").write_text("site,pga\nA,1\n")  # another program's file of a brontide name
    assert main(["measures", str(tmp_path), "--out", str(tmp_path / "sub.csv")]) == 0  # not at a default name
    # A flatfile of the simulation looks like one of recorded motions: kept, and said so.
    assert main(["measures", str(tmp_path), "--out", str(tmp_path / "sub.csv"), "--flatfile"]) == 0
    capsys.readouterr()
    assert _run(scenario, other_stations, tmp_path, "--overwrite") == 0
    out = capsys.readouterr().out
    assert "measures.csv" in out and "compare/ (" in out and "kept" in out and "flatfile.csv" in out
    left = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*"))
    assert left == ["compare", "compare/remarks.md", "event.xml", "flatfile.csv", "kept", "kept/measures.csv",
                    "notes.txt", "records.npz", "scenario.segments.npz", "scenario.toml", "stations.xml", "sub.csv"]
    assert len(brontide.Records.open(tmp_path)) == 2
    # A user's measures.csv in a run folder is not brontide's (not its header): left alone by --overwrite.
    (tmp_path / "measures.csv").write_text("site,pga\nA,1\n")
    assert _run(scenario, short_stations, tmp_path, "--overwrite") == 0
    assert (tmp_path / "measures.csv").read_text() == "site,pga\nA,1\n"
    assert not (tmp_path / "compare" / "residuals.csv").exists()


def test_outputs_about_records_no_longer_there_are_refused_without_overwrite(
        tmp_path, capsys, scenario, short_stations, other_stations):
    assert _run(scenario, short_stations, tmp_path) == 0
    _derived(tmp_path, capsys)
    (tmp_path / "records.npz").unlink()  # the records are gone, what was said about them is not
    before = {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")}
    assert _run(scenario, other_stations, tmp_path) == 2
    err = capsys.readouterr().err
    assert "outputs about an earlier run's records" in err and "measures.csv" in err and "--overwrite" in err
    assert {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")} == before
    assert _run(scenario, other_stations, tmp_path, "--overwrite") == 0
    assert not any((tmp_path / n).exists() for n in ("measures.csv", "records.png", "compare", "validate"))
    # The kept Green's function table alone is a cache checked against its key: a run goes ahead beside it.
    np.savez(tmp_path / "records.zarr.greens.npz", key=np.array("kept table"))
    (tmp_path / "records.npz").unlink()
    assert _run(scenario, short_stations, tmp_path) == 0
