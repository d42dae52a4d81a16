"""Outputs that say what made them and survive faults: provenance, refused runs that change nothing,
files written whole, stores that verify themselves, are made again after an interrupted creation and
have one writer, and record files that are checked when read."""

import json
import os
import resource
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import _chunks, report
from brontide.cli import main
from brontide.io import _formats, _provenance, _zarr

DATA = Path(__file__).parent.parent / "data"
SMALL = str(DATA / "small.toml")
STATIONS = str(DATA / "small_stations.txt")


@pytest.fixture(scope="module")
def other(tmp_path_factory):
    """The small scenario with another corner-frequency constant: another fingerprint."""
    path = tmp_path_factory.mktemp("other") / "other.toml"
    text = Path(SMALL).read_text()
    assert "corner_frequency_constant = 1.68" in text
    path.write_text(text.replace("corner_frequency_constant = 1.68", "corner_frequency_constant = 1.5"))
    for name in ("crust_metres.txt", "two_planes.srf"):
        if (DATA / name).exists():
            shutil.copy(DATA / name, path.parent / name)
    return str(path)


def snapshot(folder):
    """Every path below `folder` with its bytes (links as their targets): what 'unchanged' compares."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, folder)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                out[rel] = Path(p).read_bytes()
            else:
                out[rel] = "dir"
    return out


def one_error_line(capsys):
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("brontide: error: "), err
    return err[0]


def run_cli(out, *extra, scenario=SMALL, stations=STATIONS):
    return main(["run", scenario, "--stations", stations, "--out", str(out), "--no-progress", "--threads", "2",
                 *extra])


# -- provenance --------------------------------------------------------------------------------


def test_every_output_says_which_version_made_it(tmp_path, small, stations, reference):
    here = _provenance.provenance()
    assert here["brontide_version"] == brontide.__version__
    assert here["brontide_vector_path"] in ("avx512", "avx2", "sse", "portable")
    assert len(here["brontide_build"]) == 16
    assert run_cli(tmp_path / "z", "--format", "zarr") == 0
    attrs = json.loads((tmp_path / "z" / "records.zarr" / "zarr.json").read_text())["attributes"]
    assert {k: attrs[k] for k in here} == here
    assert run_cli(tmp_path / "n") == 0
    with np.load(tmp_path / "n" / "records.npz") as z:
        assert {k: str(z[k]) for k in here} == here
        assert np.array_equal(z["acceleration_cm_s2"], reference)  # metadata only: the records are unchanged
    assert brontide.Records.open(tmp_path / "n" / "records.npz").provenance == here
    pytest.importorskip("obspy")
    short = tmp_path / "short.txt"
    short.write_text(Path(STATIONS).read_text().replace("CHARLIE", "CHARL").replace("FOXTROT", "FOXTR"))
    assert run_cli(tmp_path / "m", "--format", "mseed", stations=str(short)) == 0
    meta = json.loads((tmp_path / "m" / "provenance.json").read_text())
    assert {k: meta[k] for k in here} == here and meta["fingerprint"] == small.fingerprint()


def test_the_fingerprint_includes_the_version(monkeypatch, small):
    before = small.fingerprint()
    monkeypatch.setattr(_provenance, "package_version", lambda: "0.1.0")
    assert small.fingerprint() != before


def test_a_store_of_another_version_is_refused_naming_both(tmp_path, monkeypatch, small, stations, capsys):
    out = tmp_path / "out"
    assert run_cli(out, "--format", "zarr") == 0
    monkeypatch.setattr(_provenance, "package_version", lambda: "9.9.9")
    monkeypatch.setattr(_provenance, "provenance", lambda: {"brontide_version": "9.9.9", "brontide_build": "x",
                                                            "brontide_vector_path": "avx2"})
    before = snapshot(out)
    capsys.readouterr()
    assert run_cli(out, "--format", "zarr") == 2
    line = one_error_line(capsys)
    assert f"made by brontide {brontide.__version__}" in line and "this is brontide 9.9.9" in line
    assert snapshot(out) == before


# -- outputs: refused runs change nothing, files are written whole, links are not followed -----------


def _zarr_of_another_scenario(out, other):
    assert run_cli(out, "--format", "zarr", scenario=other) == 0


def _records_in_place(out, other):
    assert run_cli(out) == 0


def _link_to_outside(out, other):
    out.mkdir()
    victim = out.parent / "victim.npz"
    victim.write_bytes(b"not yours")
    (out / "records.npz").symlink_to(victim)


def _store_link(out, other):
    out.mkdir()
    elsewhere = out.parent / "elsewhere"
    elsewhere.mkdir()
    (out / "records.zarr").symlink_to(elsewhere)


def _scenario_link(out, other):
    out.mkdir()
    victim = out.parent / "victim.toml"
    victim.write_text("# mine\n")
    (out / "scenario.toml").symlink_to(victim)


def _non_ascii_names(out, other):
    out.mkdir()
    (out / "keep.txt").write_text("kept")


def _too_little_memory(out, other):
    out.mkdir()


REFUSED = {
    # setup, arguments of the refused run, what the one error line says
    "store of another scenario": (_zarr_of_another_scenario, ["--format", "zarr"], "another scenario"),
    "link where records.npz goes": (_link_to_outside, [], "is a symbolic link"),
    "link where scenario.toml goes": (_scenario_link, [], "is a symbolic link"),
    "link where records.zarr goes": (_store_link, ["--format", "zarr"], "is a symbolic link"),
    "non-ASCII name for miniSEED": (_non_ascii_names, ["--format", "mseed"], "characters a station code cannot"),
    "records that cannot fit in memory": (_too_little_memory, [], "GiB available"),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_a_refused_run_leaves_dir_as_it_was(tmp_path, monkeypatch, capsys, other, case):
    setup, args, message = REFUSED[case]
    out = tmp_path / "out"
    setup(out, other)
    stations = STATIONS
    if case.startswith("non-ASCII"):
        stations = str(tmp_path / "names.txt")
        Path(stations).write_text("10.05 45.05 ÅLP\n10.10 45.10 BRAVO\n")
    if case.startswith("records that cannot"):
        monkeypatch.setattr(_chunks, "available_memory", lambda: 1000)
    monkeypatch.setattr(brontide.Scenario, "simulator",
                        lambda self: pytest.fail("the run was not refused before simulating"))
    before = snapshot(tmp_path)
    capsys.readouterr()
    assert run_cli(out, *args, stations=stations) == 2
    assert message in one_error_line(capsys)
    assert snapshot(tmp_path) == before


def test_a_full_disk_leaves_the_previous_records_readable(tmp_path, small, stations):
    path = tmp_path / "records.npz"
    brontide.simulate(small, stations[:2], threads=1, progress=False).save_npz(path)
    before = path.read_bytes()
    # A second, larger write in a process whose files may not grow beyond half the first file.
    code = f"""
import resource, sys
import brontide
from brontide.cli import main
sc = brontide.Scenario.load({SMALL!r})
rec = brontide.simulate(sc, sc.read_stations({STATIONS!r}), threads=1, progress=False)
resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before) // 2}, resource.RLIM_INFINITY))
try:
    rec.save_npz({str(path)!r})
except OSError as e:
    print(e, file=sys.stderr)
    sys.exit(3)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 3, proc.stderr
    err = proc.stderr.strip().splitlines()
    assert len(err) == 1 and "could not be written" in err[0] and "the previous file is unchanged" in err[0]
    assert path.read_bytes() == before
    assert len(brontide.Records.open(path)) == 2
    assert sorted(os.listdir(tmp_path)) == ["records.npz"]  # no temporary file left behind


@pytest.fixture(scope="module")
def long_run(tmp_path_factory):
    """The small scenario with records of 120 s (larger than the scenario files written before them), and
    four stations with names miniSEED holds."""
    folder = tmp_path_factory.mktemp("long")
    text = Path(SMALL).read_text()
    assert "duration_s = 8.0" in text
    (folder / "long.toml").write_text(text.replace("duration_s = 8.0", "duration_s = 120.0"))
    for side in DATA.iterdir():
        if side.suffix in (".srf", ".txt") and not (folder / side.name).exists():
            (folder / side.name).symlink_to(side)
    (folder / "four.txt").write_text("10.05 45.05 ALPHA 760\n10.10 45.10 BRAVO\n9.95 45.02 CHARL 400\n"
                                     "10.02 44.97 DELTA\n")
    return str(folder / "long.toml"), str(folder / "four.txt")


def _run_in_process(out, scenario, stations, fmt, file_limit=None):
    """`brontide run` in a process of its own whose files may not grow beyond `file_limit` bytes: a write
    beyond it fails with EFBIG (SIGXFSZ ignored), as on a full disk."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, resource.RLIM_INFINITY))

    code = ("import sys; from brontide.cli import main; sys.exit(main(sys.argv[1:]))")
    return subprocess.run([sys.executable, "-c", code, "run", scenario, "--stations", stations, "--out", str(out),
                           "--format", fmt, "--no-progress", "--threads", "1"],
                          preexec_fn=None if file_limit is None else limit, capture_output=True, text=True,
                          timeout=600)


def _files(folder):
    """Every file below `folder` with its bytes and inode: a file renamed over, even with equal bytes, differs."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(root, name)
            out[os.path.relpath(p, folder)] = (Path(p).read_bytes(), os.stat(p).st_ino)
    return out


#: Per format, the file a full disk is named in.
FULL_DISK = {"npz": "records.npz", "mseed": "SY.ALPHA.mseed", "sac": "SY.ALPHA.HNE.sac", "zarr": "records.zarr",
             "asdf": "records.h5"}


def _one_full_disk_line(proc, path):
    assert proc.returncode == 2, proc.stderr[-2000:]
    err = proc.stderr.strip().splitlines()
    assert len(err) == 1, proc.stderr[-3000:]
    assert err[0].startswith(f"brontide: error: {path}: could not be written (File too large)"), err
    return err[0]


@pytest.mark.parametrize("fmt", list(FULL_DISK))
def test_a_run_on_a_full_disk_leaves_no_records_and_says_so_in_one_line(tmp_path, long_run, fmt):
    scenario, stations = long_run
    out = tmp_path / "out"
    # Room for the scenario's files (written first), not for the records.
    line = _one_full_disk_line(_run_in_process(out, scenario, stations, fmt, file_limit=24_000), out / FULL_DISK[fmt])
    left = _files(out)
    assert not [name for name in left if ".part" in name], left.keys()  # no temporary file left
    if fmt != "zarr":
        assert _formats.records_in(out) == []
        return
    # The store keeps what it finished, and the same command finishes it.
    assert "run the same command again" in line
    assert _run_in_process(out, scenario, stations, fmt).returncode == 0
    sc = brontide.Scenario.load(scenario)
    whole = brontide.simulate(sc, sc.read_stations(stations), threads=1, progress=False)
    assert np.array_equal(brontide.Records.open(out / "records.zarr").acceleration, whole.acceleration)


@pytest.mark.parametrize("fmt", ["npz", "mseed", "sac"])
def test_a_write_on_a_full_disk_leaves_the_previous_files_unchanged(tmp_path, long_run, fmt):
    scenario, stations = long_run
    out = tmp_path / "out"
    assert _run_in_process(out, scenario, stations, fmt).returncode == 0
    before = _files(out)
    # The same records written again over them, as `write_records` does, with no room for them.
    target = out / "records.npz" if fmt == "npz" else out
    code = f"""
import resource, signal, sys
import brontide
from brontide.io import earthquake, write_records
sc = brontide.Scenario.load({scenario!r})
rec = brontide.simulate(sc, sc.read_stations({stations!r}), threads=1, progress=False)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (24_000, resource.RLIM_INFINITY))
try:
    write_records(rec, {str(target)!r}, {fmt!r}, event=earthquake(sc))
except OSError as e:
    print(f"brontide: error: {{e.filename}}: {{e.strerror}}", file=sys.stderr)
    sys.exit(2)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert "the previous file is unchanged" in _one_full_disk_line(proc, out / FULL_DISK[fmt])
    assert _files(out) == before  # bytes and inodes: nothing was replaced, no temporary file is left


@pytest.mark.parametrize("fmt, left, old", [("npz", ".records.{pid}.0badf00d.part.npz", ".records.0badf00d.part.npz"),
                                            ("asdf", ".records.{pid}.0badf00d.part.h5", ".records.0badf00d.part.h5"),
                                            ("mseed", ".part-{pid}-0badf00d", ".part-0badf00d")])
def test_a_run_removes_the_temporary_files_a_killed_run_left(tmp_path, long_run, fmt, left, old):
    scenario, stations = long_run
    out = tmp_path / "out"
    out.mkdir()
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True).stdout.strip()  # a process that has ended
    # `old`: the name an earlier version gave, without the process id (its runs have ended).
    stale, running, earlier = out / left.format(pid=gone), out / left.format(pid=os.getpid()), out / old
    beyond = out / left.format(pid="9" * 25)  # a number no process id can be
    for p in (stale, running, earlier, beyond):
        if fmt == "mseed":
            p.mkdir()
            (p / "SY.ALPHA.mseed").write_bytes(b"half")
        else:
            p.write_bytes(b"half")
    assert _run_in_process(out, scenario, stations, fmt).returncode == 0
    assert not stale.exists() and not earlier.exists() and not beyond.exists()
    assert running.exists()  # a temporary file of a process still running is its own


def test_a_run_removes_the_partial_chunk_a_killed_writer_left_in_its_store(tmp_path, long_run):
    scenario, stations = long_run
    out = tmp_path / "out"
    assert _run_in_process(out, scenario, stations, "zarr").returncode == 0
    chunk = next((out / "records.zarr" / "acceleration" / "c").rglob("*"))
    while chunk.is_dir():
        chunk = next(chunk.iterdir())
    left = chunk.with_name(f"{chunk.name}.{'ab' * 16}.partial")  # Zarr's temporary name for a chunk
    left.write_bytes(b"half")
    assert _run_in_process(out, scenario, stations, "zarr").returncode == 0
    assert not left.exists() and chunk.exists()


def test_measures_and_compare_refuse_a_scenario_that_is_not_the_records(tmp_path, capsys):
    assert run_cli(tmp_path) == 0
    toml = tmp_path / "scenario.toml"
    text = toml.read_text()
    assert "corner_frequency_constant = 1.68" in text
    toml.write_text(text.replace("corner_frequency_constant = 1.68", "corner_frequency_constant = 1.5"))
    for command in (["measures", str(tmp_path)], ["compare", str(tmp_path), "--models", "ASK14"]):
        capsys.readouterr()
        assert main(command) == 2
        assert "is not the scenario of" in one_error_line(capsys)
    assert not (tmp_path / "measures.csv").exists() and not (tmp_path / "compare").exists()
    toml.write_text(text)
    assert main(["measures", str(tmp_path)]) == 0


@pytest.mark.parametrize("name, cell", [
    ("=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"),
    ("+SUM(A1)", "'+SUM(A1)"),
    ("-2+3", "'-2+3"),
    ("@cmd", "'@cmd"),
    ("-3.5", "-3.5"),  # a number stays a number
    ("ALPHA", "ALPHA"),
], ids=["equals", "plus", "minus", "at", "negative number", "plain"])
def test_station_names_cannot_become_spreadsheet_formulas(name, cell):
    assert report.spreadsheet_text(name) == cell


def test_the_measures_csv_quotes_a_formula_name(tmp_path, small):
    st = tmp_path / "st.txt"
    st.write_text("10.05 45.05 =1+1\n10.10 45.10 BRAVO\n")
    assert run_cli(tmp_path / "o", stations=str(st)) == 0
    assert main(["measures", str(tmp_path / "o")]) == 0
    rows = (tmp_path / "o" / "measures.csv").read_text().splitlines()
    assert rows[1].startswith("'=1+1,") and rows[2].startswith("BRAVO,")


# -- store damage --------------------------------------------------------------------------------


def _chunk_file(store, i):
    return store / "acceleration" / "c" / "0" / str(i) / "0"


DAMAGE = {
    "chunk deleted": lambda f: f.unlink(),
    "chunk truncated": lambda f: f.write_bytes(f.read_bytes()[: len(f.read_bytes()) // 2]),
    "chunk altered": lambda f: f.write_bytes(_flip_last_byte(f.read_bytes())),
}


def _flip_last_byte(data):
    return data[:-1] + bytes([data[-1] ^ 0x01])


@pytest.mark.parametrize("damage", list(DAMAGE), ids=list(DAMAGE))
@pytest.mark.parametrize("chunk", [0, 4])
def test_a_damaged_chunk_is_found_and_computed_again(tmp_path, capsys, small, stations, reference, damage, chunk):
    out = tmp_path / "out"
    assert main(["run", SMALL, "--stations", STATIONS, "--out", str(out), "--no-progress", "--format", "zarr",
                 "--chunk-size", "1", "--threads", "1"]) == 0
    store = out / "records.zarr"
    original = {i: _chunk_file(store, i).read_bytes() for i in range(len(stations))}
    DAMAGE[damage](_chunk_file(store, chunk))
    capsys.readouterr()
    with pytest.raises(brontide.InputError, match=rf"chunk {chunk} \(station {chunk + 1}: "
                       rf"{stations.name[chunk]}\); run the same command again"):
        brontide.Records.open(store)
    assert main(["measures", str(out)]) == 2
    assert f"chunk {chunk}" in one_error_line(capsys)
    assert not (out / "measures.csv").exists()
    # The rerun names the chunk and computes it again: the same bytes as the first run.
    assert main(["run", SMALL, "--stations", STATIONS, "--out", str(out), "--no-progress", "--format", "zarr",
                 "--threads", "1"]) == 0
    assert f"chunk {chunk} (station {chunk + 1}" in capsys.readouterr().err
    assert {i: _chunk_file(store, i).read_bytes() for i in range(len(stations))} == original
    assert np.array_equal(brontide.Records.open(store).acceleration, reference)


def test_any_one_damaged_chunk_of_a_finished_store_is_detected(tmp_path, small, stations):
    finished = tmp_path / "finished.zarr"
    brontide.simulate(small, stations, threads=1, chunk_size=1, progress=False, store=finished)
    for damage in DAMAGE:
        for chunk in range(len(stations)):
            f = _chunk_file(finished, chunk)
            good = f.read_bytes()
            DAMAGE[damage](f)
            with pytest.raises(brontide.InputError, match=rf": 1 finished chunk\(s\) are missing, truncated or "
                               rf"altered: chunk {chunk} \(station {chunk + 1}: {stations.name[chunk]}\);"):
                brontide.Records.open(finished)
            f.write_bytes(good)
    assert len(brontide.Records.open(finished)) == len(stations)


def test_a_damaged_zarr_json_is_one_line_that_says_what_to_delete(tmp_path, capsys, reference):
    out = tmp_path / "out"
    assert run_cli(out, "--format", "zarr") == 0
    doc = out / "records.zarr" / "zarr.json"
    doc.write_bytes(doc.read_bytes()[:100])
    for command in (["measures", str(out)], ["run", SMALL, "--stations", STATIONS, "--out", str(out),
                                             "--no-progress", "--format", "zarr"]):
        capsys.readouterr()
        assert main(command) == 2
        line = one_error_line(capsys)
        assert "zarr.json: is damaged" in line and f"delete the folder {out / 'records.zarr'}" in line
    shutil.rmtree(out / "records.zarr")
    assert run_cli(out, "--format", "zarr") == 0
    assert np.array_equal(brontide.Records.open(out / "records.zarr").acceleration, reference)


@pytest.mark.parametrize("member", ["acceleration", "done", "checksum"])
def test_a_run_rewrites_a_damaged_array_document(tmp_path, capsys, reference, member):
    out = tmp_path / "out"
    assert run_cli(out, "--format", "zarr") == 0
    doc = out / "records.zarr" / member / "zarr.json"
    good = json.loads(doc.read_text())
    doc.write_text("{damaged")
    capsys.readouterr()
    assert run_cli(out, "--format", "zarr") == 0
    assert f"the zarr.json of {member} was missing or damaged; rewritten" in capsys.readouterr().err
    assert json.loads(doc.read_text()) == good
    assert np.array_equal(brontide.Records.open(out / "records.zarr").acceleration, reference)


# -- interrupted creation ---------------------------------------------------------------------------


def _keep_attributes(store, keep):
    doc_path = store / "zarr.json"
    doc = json.loads(doc_path.read_text())
    doc["attributes"] = {k: v for k, v in doc["attributes"].items() if k in keep}
    doc.pop("consolidated_metadata", None)
    doc_path.write_text(json.dumps(doc))


CUT_OFF = {
    # How a creation cut off at some moment leaves the folder, by an older version (in place) or this
    # one (a temporary folder beside the store).
    "no attributes yet": lambda store: _keep_attributes(store, set()),
    "killed after the first attribute": lambda store: _keep_attributes(store, {"format"}),
    "killed half-way through the attributes": lambda store: _keep_attributes(store, {"format", "fingerprint",
                                                                                       "station_name"}),
    "arrays only, no group document": lambda store: (store / "zarr.json").unlink(),
    "left in its temporary folder": lambda store: store.rename(store.parent / ".records.zarr.creating-0bad"),
}


@pytest.mark.parametrize("cut", list(CUT_OFF), ids=list(CUT_OFF))
def test_a_store_whose_creation_was_cut_off_is_made_again(tmp_path, small, stations, reference, cut):
    path = tmp_path / "records.zarr"
    brontide.simulate(small, stations, threads=1, chunk_size=2, progress=False, store=path)
    for name in ("acceleration", "done", "checksum"):  # as at creation: no chunk yet
        shutil.rmtree(path / name / "c")
    CUT_OFF[cut](path)
    rec = brontide.simulate(small, stations, threads=1, chunk_size=2, progress=False, store=path)
    assert np.array_equal(rec.acceleration, reference)
    assert brontide.Records.open(path) == rec
    assert sorted(os.listdir(tmp_path)) == ["records.zarr"]  # leftovers removed


def test_a_store_whose_creation_was_killed_is_made_again(tmp_path, reference):
    path = tmp_path / "records.zarr"
    # Killed at the last step of the creation, with every array and attribute written.
    code = f"""
import os, signal, zarr, brontide
zarr.consolidate_metadata = lambda *args, **kwargs: os.kill(os.getpid(), signal.SIGKILL)
sc = brontide.Scenario.load({SMALL!r})
brontide.simulate(sc, sc.read_stations({STATIONS!r}), progress=False, store={str(path)!r})
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == -9, proc.stderr
    # Only the temporary folder is left, and the killed run's lock (stale: its process is gone).
    assert not path.exists() and sorted(n.split("-")[0] for n in os.listdir(tmp_path)) == [".records.zarr.creating",
                                                                                           ".records.zarr.lock"]
    sc = brontide.Scenario.load(SMALL)
    rec = brontide.simulate(sc, sc.read_stations(STATIONS), threads=1, progress=False, store=path)
    assert np.array_equal(rec.acceleration, reference)
    assert os.listdir(tmp_path) == ["records.zarr"]


def test_a_store_with_records_and_damaged_attributes_is_not_removed(tmp_path, small, stations):
    path = tmp_path / "records.zarr"
    brontide.simulate(small, stations, threads=1, chunk_size=2, progress=False, store=path)
    _keep_attributes(path, {"format"})
    before = snapshot(tmp_path)
    with pytest.raises(brontide.InputError, match=f"holds records but its attributes are missing or incomplete.*"
                       f"delete the folder {path} and run"):
        brontide.simulate(small, stations, threads=1, progress=False, store=path)
    assert snapshot(tmp_path) == before


def test_a_folder_that_is_positively_something_else_is_refused(tmp_path, small, stations):
    path = tmp_path / "records.zarr"
    path.mkdir()
    (path / "notes.txt").write_text("mine")
    with pytest.raises(brontide.InputError, match="is not a records store"):
        brontide.simulate(small, stations, threads=1, progress=False, store=path)
    assert os.listdir(path) == ["notes.txt"]


# -- one writer per store --------------------------------------------------------------------------


def test_a_second_writer_of_a_store_is_refused_in_one_line(tmp_path, small, stations, reference):
    path = tmp_path / "records.zarr"
    group = _zarr.create_or_open(path, fingerprint=small.fingerprint(), stations=stations, n_time=small.n_time,
                                 dt=small.record.dt, chunk_size=2, distances=runner_distances(small, stations))
    try:
        with pytest.raises(brontide.InputError, match="is being written by another run"):
            brontide.simulate(small, stations, threads=1, progress=False, store=path)
        code = (f"import brontide\nsc = brontide.Scenario.load({SMALL!r})\n"
                f"brontide.simulate(sc, sc.read_stations({STATIONS!r}), progress=False, store={str(path)!r})")
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 1 and "is being written by another run" in proc.stderr
    finally:
        _zarr.release(path)
    assert not _zarr.completed(group).any()
    rec = brontide.simulate(small, stations, threads=1, progress=False, store=path)
    assert np.array_equal(rec.acceleration, reference)


def runner_distances(scenario, stations):
    from brontide.geometry import distances

    return distances(scenario.segments, stations.longitude_deg.astype(np.float32),
                     stations.latitude_deg.astype(np.float32))


def test_two_concurrent_runs_into_one_new_store(tmp_path, reference):
    command = [sys.executable, "-m", "brontide", "run", SMALL, "--stations", STATIONS, "--no-progress",
               "--format", "zarr", "--threads", "1", "--chunk-size", "1"]
    for k in range(4):
        out = tmp_path / f"out{k}"
        procs = [subprocess.Popen([*command, "--out", str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True) for _ in range(2)]
        errs = [p.communicate(timeout=300)[1] for p in procs]
        codes = [p.returncode for p in procs]
        assert 0 in codes, errs
        for code, err in zip(codes, errs):
            if code != 0:  # the other run held the store: refused in one line
                lines = err.strip().splitlines()
                assert code == 2 and len(lines) == 1 and "is being written by another run" in lines[0], err
        assert np.array_equal(brontide.Records.open(out / "records.zarr").acceleration, reference)


# -- record files read back --------------------------------------------------------------------------


def _rewrite_npz(path, **change):
    with np.load(path) as z:
        arrays = {k: z[k] for k in z.files}
    arrays.update(change)
    with open(path, "wb") as f:
        np.savez(f, **arrays)


def _acc(path):
    with np.load(path) as z:
        return z["acceleration_cm_s2"]


BAD_FILES = {
    "dt zero": (lambda p: dict(dt=np.float64(0.0)), "dt = 0: must be a positive, finite time step"),
    "dt NaN": (lambda p: dict(dt=np.float64(np.nan)), "dt = nan: must be a positive"),
    "fewer records than stations": (lambda p: dict(acceleration_cm_s2=_acc(p)[:, :3]),
                                    "acceleration: has shape (3, 3, 400); the file's 6 stations"),
    "two components": (lambda p: dict(acceleration_cm_s2=_acc(p)[:2]), "acceleration: has shape (2, 6, 400)"),
    "float64 records": (lambda p: dict(acceleration_cm_s2=_acc(p).astype(np.float64)),
                        "acceleration: must be float32 records, not float64"),
    "distances of other stations": (lambda p: dict(rrup_km=np.zeros(4)), "rrup_km: has shape (4,)"),
}


@pytest.mark.parametrize("case", list(BAD_FILES), ids=list(BAD_FILES))
def test_records_open_refuses_a_malformed_file_in_one_line(tmp_path, small, stations, case):
    path = tmp_path / "records.npz"
    brontide.simulate(small, stations, threads=1, progress=False).save_npz(path)
    change, message = BAD_FILES[case]
    _rewrite_npz(path, **change(path))
    with pytest.raises(brontide.InputError) as got:
        brontide.Records.open(path)
    assert str(got.value) == f"{path}: {message}" or str(got.value).startswith(f"{path}: {message}")
    assert "\n" not in str(got.value)
