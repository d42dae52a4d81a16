"""Stores verified end to end, one writer across hosts, and records that do not depend on the vector path.

Every store case is one row of `STORE_CASES`: a damage done to a finished store,
and what each reader and a rerun must do with it (refuse it in one line naming
what is wrong, or compute a damaged chunk again); none may hang, follow a link
out of the store, relabel stations or end in a traceback.
"""

import json
import os
import signal
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.cli import main
from brontide.io import _lock, _zarr, open_records_dataset

DATA = Path(__file__).parent.parent / "data"
SMALL = str(DATA / "small.toml")
STATIONS = str(DATA / "small_stations.txt")


def run_cli(out, *extra):
    return main(["run", SMALL, "--stations", STATIONS, "--out", str(out), "--no-progress", "--threads", "1",
                 "--format", "zarr", "--chunk-size", "2", *extra])


@contextmanager
def no_hang(seconds=60):
    """Fails the test instead of waiting for ever (on a pipe, say)."""
    def stop(*_):
        raise TimeoutError("hung")

    old = signal.signal(signal.SIGALRM, stop)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def one_error_line(capsys):
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("brontide: error: "), err
    return err[0]


# -- damage, one row each ------------------------------------------------------------------------


def _edit_root(store, change):
    doc_path = store / "zarr.json"
    doc = json.loads(doc_path.read_text())
    change(doc["attributes"], doc)
    doc_path.write_text(json.dumps(doc))


def _chunk(store, i):
    return store / "acceleration" / "c" / "0" / str(i) / "0"


def _copy_chunk_with_its_checksum(store):
    _chunk(store, 0).write_bytes(_chunk(store, 1).read_bytes())
    (store / "checksum" / "c" / "0" / "0").write_bytes((store / "checksum" / "c" / "1" / "0").read_bytes())


def _swap_names(attrs, doc):
    attrs["station_name"][0], attrs["station_name"][1] = attrs["station_name"][1], attrs["station_name"][0]


def _edit_array(name, change):
    def damage(store):
        import zarr

        a = zarr.open_array(store / name, mode="r+")
        a[...] = change(a[...])
    return damage


def _link_a_chunk_folder_outside(store):
    outside = store.parent.parent / "outside"
    outside.mkdir()
    folder = store / "acceleration" / "c" / "0" / "1"
    for f in folder.iterdir():
        f.unlink()
    folder.rmdir()
    folder.symlink_to(outside, target_is_directory=True)


def _fifo(path):
    path.unlink()
    os.mkfifo(path)


def _layout(attrs, doc):
    doc["consolidated_metadata"]["metadata"]["acceleration"]["chunk_grid"]["configuration"]["chunk_shape"][1] = 3


REFUSED, RECOMPUTED = "refused", "recomputed"

#: damage, what the readers' message names, what a rerun does (and its message).
STORE_CASES = {
    "chunk copied over another with its checksum": (
        _copy_chunk_with_its_checksum, r"chunk 0 \(stations 1-2: ALPHA\.\.BRAVO\)", RECOMPUTED),
    "chunk deleted": (lambda s: _chunk(s, 2).unlink(), r"chunk 2 \(stations 5-6: ", RECOMPUTED),
    "station_name edited": (lambda s: _edit_root(s, _swap_names), "altered: attribute station_name", REFUSED),
    "seed edited": (lambda s: _edit_root(s, lambda a, d: a.update(seed=a["seed"] + 1)), "altered: attribute seed",
                    REFUSED),
    "station seeds edited": (_edit_array("station_seed", lambda v: v + 1), "altered: array station_seed", REFUSED),
    "station coordinate edited": (_edit_array("station", lambda v: v[::-1]), "altered: array station", REFUSED),
    "dt corrupted": (lambda s: _edit_root(s, lambda a, d: a.update(dt=0.5)), "altered: attribute dt", REFUSED),
    "chunk_size edited": (lambda s: _edit_root(s, lambda a, d: a.update(chunk_size=5)),
                          "altered: attribute chunk_size", REFUSED),
    "layout edited": (lambda s: _edit_root(s, _layout), "altered: layout acceleration", REFUSED),
    "dt deleted": (lambda s: _edit_root(s, lambda a, d: a.pop("dt")), "missing or unreadable: attribute dt|"
                   "attributes are missing", REFUSED),
    "station_name deleted": (lambda s: _edit_root(s, lambda a, d: a.pop("station_name")),
                             "missing or unreadable: attribute station_name|attributes are missing", REFUSED),
    "integrity deleted": (lambda s: _edit_root(s, lambda a, d: a.pop("integrity")),
                          "integrity attribute|attributes are missing", REFUSED),
    "earlier format": (lambda s: _edit_root(s, lambda a, d: a.update(format="brontide-records-1")),
                       "earlier format brontide-records-1", REFUSED),
    "symlinked chunk folder": (_link_a_chunk_folder_outside, "is a link inside a records store", REFUSED),
    "FIFO as a chunk": (lambda s: _fifo(_chunk(s, 1)), "is not a regular file", REFUSED),
    "FIFO as zarr.json": (lambda s: _fifo(s / "zarr.json"), "is not a regular file", REFUSED),
    "FIFO as an array's zarr.json": (lambda s: _fifo(s / "station" / "zarr.json"), "is not a regular file",
                                     REFUSED),
}


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    """A finished store of the small scenario in chunks of two stations, copied for each case."""
    out = tmp_path_factory.mktemp("finished") / "out"
    assert run_cli(out) == 0
    return out


@pytest.mark.parametrize("case", list(STORE_CASES), ids=list(STORE_CASES))
def test_every_reader_and_the_rerun_check_the_store(tmp_path, capsys, finished, reference, case):
    import shutil

    damage, names, rerun = STORE_CASES[case]
    out = tmp_path / "run" / "out"
    shutil.copytree(finished, out, symlinks=True)
    store = out / "records.zarr"
    damage(store)
    capsys.readouterr()
    with no_hang():
        with pytest.raises(brontide.InputError, match=names):
            brontide.Records.open(store)
        with pytest.raises(brontide.InputError, match=names):
            _zarr.lazy_acceleration(store).compute(scheduler="synchronous")
        with pytest.raises(brontide.InputError, match=names):
            open_records_dataset(store)["acceleration"].values
        assert main(["measures", str(out)]) == 2
        assert len(one_error_line(capsys)) < 600
        assert not (out / "measures.csv").exists()
        if rerun == REFUSED:
            assert run_cli(out) == 2
            assert len(one_error_line(capsys)) < 600
            assert not (tmp_path / "run" / "outside").exists() or not any((tmp_path / "run" / "outside").iterdir())
        else:
            assert run_cli(out) == 0
            assert "computing them again" in capsys.readouterr().err
            assert np.array_equal(brontide.Records.open(store).acceleration, reference)


def test_a_sound_store_reads_the_same_through_every_reader(finished, reference):
    store = finished / "records.zarr"
    assert np.array_equal(brontide.Records.open(store).acceleration, reference)
    assert np.array_equal(_zarr.lazy_acceleration(store).compute(scheduler="synchronous"), reference)
    ds = open_records_dataset(store)
    assert list(ds["station"].values) == list(brontide.Records.open(store).stations.name)
    assert np.array_equal(ds["acceleration"].values, reference)
    assert "done" not in ds


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_a_lazy_read_verifies_each_chunk_when_it_is_read_in_any_worker(tmp_path, finished, reference, scheduler):
    """The chunks' checksums are read when the store is opened and each worker opens the store once; a chunk
    altered after that, even after a first read, is still refused when it is read again."""
    import shutil

    out = tmp_path / "out"
    shutil.copytree(finished, out)
    store = out / "records.zarr"
    lazy = _zarr.lazy_acceleration(store)
    with no_hang(120):
        assert np.array_equal(lazy.compute(scheduler=scheduler), reference)
        _chunk(store, 1).write_bytes(_chunk(store, 2).read_bytes())
        with pytest.raises(brontide.InputError, match=r"chunk 1 \(stations 3-4: CHARLIE\.\.DELTA\)"):
            lazy.compute(scheduler=scheduler)
        with pytest.raises(brontide.InputError, match=r"chunk 1 \(stations 3-4: "):
            open_records_dataset(store)["acceleration"].data.compute(scheduler=scheduler)


# -- one writer, across hosts ----------------------------------------------------------------------


HOLD = """
import sys, time
from brontide.io import _lock
lock = _lock.acquire(sys.argv[1])
print("held", flush=True)
time.sleep(600)
"""


def test_two_processes_sharing_only_the_folder_never_both_hold_it(tmp_path):
    target = tmp_path / "records.zarr"
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(target)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        taker = subprocess.run([sys.executable, "-c", HOLD.replace("time.sleep(600)", ""), str(target)],
                               capture_output=True, text=True, timeout=120)
        assert taker.returncode == 1 and f"(process {holder.pid} on " in taker.stderr
        with pytest.raises(brontide.InputError, match="is being written by another run"):
            _lock.acquire(target)
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    # Killed, it frees the lock at once on its own host: its process is gone.
    lock = _lock.acquire(target)
    lock.release()
    assert not os.path.exists(_lock.lock_path(target))


def _foreign_lock(target, age_s):
    file = _lock.lock_path(target)
    Path(file).write_text(json.dumps({"host": "elsewhere", "boot": "x", "pid": 1, "token": "t"}))
    now = os.stat(file).st_mtime
    os.utime(file, (now - age_s, now - age_s))


def test_a_lock_of_another_host_is_respected_while_it_beats_and_taken_over_when_stale(tmp_path):
    target = tmp_path / "records.zarr"
    _foreign_lock(target, age_s=5)
    with pytest.raises(brontide.InputError, match=r"\(process 1 on elsewhere\)"):
        _lock.acquire(target)
    _foreign_lock(target, age_s=_lock.STALE_S + 60)
    lock = _lock.acquire(target)
    assert json.loads(Path(_lock.lock_path(target)).read_text())["token"] == lock.token
    lock.release()


def test_a_writer_whose_lock_was_taken_over_stops_writing(tmp_path, monkeypatch, small, stations):
    monkeypatch.setattr(_lock, "HEARTBEAT_S", 0.05)
    from brontide.geometry import distances

    path = tmp_path / "records.zarr"
    dist = distances(small.segments, stations.longitude_deg.astype(np.float32),
                     stations.latitude_deg.astype(np.float32))
    group = _zarr.create_or_open(path, fingerprint=small.fingerprint(), stations=stations, n_time=small.n_time,
                                 dt=small.record.dt, chunk_size=2, distances=dist)
    try:
        _foreign_lock(path, age_s=0)  # another run took it over while this one was stopped
        held = _zarr._LOCKS[os.path.abspath(path)]
        for _ in range(200):
            if held.lost:
                break
            held._stop.wait(0.05)
        chunk = np.zeros((3, 2, small.n_time), dtype=np.float32)
        with pytest.raises(brontide.InputError, match="was taken over by another run"):
            _zarr.write_chunk(group, 0, chunk)
        token = held.token
    finally:
        _zarr.release(path)
    assert os.path.exists(_lock.lock_path(path))  # the other run's lock is left to it
    # A Dask worker writes for its client's lock, which it names by its token.
    with pytest.raises(brontide.InputError, match="is no longer locked by the run this writer works for"):
        _zarr.write_chunk(_zarr.open_store(path, mode="r+"), 0, chunk, lock_token=token)
    assert not _zarr.completed(_zarr.open_store(path)).any()


def test_two_runs_into_one_npz_folder_do_not_both_write_it(tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    with _lock.held(out / "records"):
        before = sorted(os.listdir(out))
        assert main(["run", SMALL, "--stations", STATIONS, "--out", str(out), "--no-progress"]) == 2
        assert "is being written by another run" in one_error_line(capsys)
        assert sorted(os.listdir(out)) == before
    assert main(["run", SMALL, "--stations", STATIONS, "--out", str(out), "--no-progress"]) == 0
    assert (out / "records.npz").exists() and not (out / ".records.lock").exists()


# -- the fingerprint names what decides the bits, not the vector path -------------------------------


PATH_RUN = """
import hashlib, json, sys
import numpy as np
import _brontide, brontide
sc = brontide.Scenario.load(sys.argv[1])
rec = brontide.simulate(sc, sc.read_stations(sys.argv[2]), threads=1, progress=False)
print(json.dumps({"path": _brontide._vector_path, "fingerprint": sc.fingerprint(),
                  "records": hashlib.sha256(rec.acceleration.tobytes()).hexdigest()}))
"""


def _on_path(path, code=PATH_RUN, *args):
    env = {**os.environ, "BRONTIDE_VECTOR_PATH": path}
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("path", ["avx512", "avx2", "sse"])
def test_vector_paths_of_one_family_give_the_same_records_and_fingerprint(small, reference, path):
    import _brontide

    from brontide.io import _provenance

    got = json.loads(_on_path(path, PATH_RUN, SMALL, STATIONS))
    if got["path"] != path:
        pytest.skip(f"this CPU cannot take the {path} path")
    same_family = _provenance.vector_maths(path) == _provenance.vector_maths(_brontide._vector_path)
    assert (got["fingerprint"] == small.fingerprint()) == same_family
    if same_family:  # the claim the fingerprint rests on: one family, one set of bits
        import hashlib

        assert got["records"] == hashlib.sha256(reference.tobytes()).hexdigest()


def test_a_store_begun_on_one_vector_path_resumes_on_another(tmp_path, small, stations, reference):
    import _brontide

    other = "avx2" if _brontide._vector_path == "avx512" else "avx512"
    path = tmp_path / "records.zarr"
    code = ("import sys, brontide\nsc = brontide.Scenario.load(sys.argv[1])\n"
            "brontide.simulate(sc, sc.read_stations(sys.argv[2]), threads=1, chunk_size=2, progress=False, "
            "store=sys.argv[3])\nimport _brontide\nprint(_brontide._vector_path)")
    began = _on_path(other, code, SMALL, STATIONS, str(path)).strip()
    if began != other:
        pytest.skip(f"this CPU cannot take the {other} path")
    import zarr

    zarr.open_array(path / "done", mode="r+")[1:] = False  # as if cut off after its first chunk
    rec = brontide.simulate(small, stations, threads=1, progress=False, store=path)
    assert np.array_equal(rec.acceleration, reference)


def test_a_cluster_whose_worker_takes_another_vector_path_completes_with_the_same_records(tmp_path, small, stations,
                                                                                          reference):
    import _brontide
    from distributed import Client, LocalCluster

    from brontide import distributed as bd

    other = "avx2" if _brontide._vector_path == "avx512" else "avx512"
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0",
                      env={"BRONTIDE_VECTOR_PATH": other}) as cluster, Client(cluster) as client:
        worker_path = list(client.run(lambda: __import__("_brontide")._vector_path).values())
        if worker_path != [other]:
            pytest.skip(f"this CPU cannot take the {other} path")
        path = tmp_path / "study.zarr"
        got = bd.simulate_many(client, [small, small], stations, chunk_size=2, progress=False, store=path)
        assert np.array_equal(got[0].acceleration, reference) and got.fingerprints[0] == small.fingerprint()
        assert np.array_equal(got.acceleration()[1].compute(), reference)
        # The lazy reader of realisations verifies each chunk it reads, and names the stations of a bad one.
        _chunk(path / got.members[1], 1).unlink()
        with pytest.raises(brontide.InputError, match=r"chunk 1 \(stations 3-4: "):
            got.acceleration().compute()
        # The group's member names are paths: an edited list is refused, never followed.
        doc = json.loads((path / "zarr.json").read_text())
        doc["attributes"]["members"] = ["r0000", "../../elsewhere"]
        (path / "zarr.json").write_text(json.dumps(doc))
        with pytest.raises(brontide.InputError, match="fingerprints and members were altered"):
            bd.Realisations(path)


@pytest.mark.parametrize("command", ["measures", "plot"])
def test_a_pipe_as_records_npz_is_refused_not_waited_on(tmp_path, capsys, command):
    out = tmp_path / "out"
    out.mkdir()
    os.mkfifo(out / "records.npz")
    with no_hang():
        assert main([command, str(out)]) == 2
    assert "records.npz: is not a regular file" in one_error_line(capsys)


def test_files_a_killed_taker_left_beside_the_lock_are_removed(tmp_path):
    target = tmp_path / "records.zarr"
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    host = _lock._HOST
    left = [f"{_lock.lock_path(target)}.{kind}.{dead.stdout.strip()}.0000beef.{host}" for kind in ("new", "stale")]
    for name in left:
        Path(name).write_text("{}")
    _lock.acquire(target).release()
    assert os.listdir(tmp_path) == []
