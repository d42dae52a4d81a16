"""The Dask runner on a local cluster of two worker processes: equal records, stores, realisations, faults."""

import os
import re
import signal
import sys
import threading
import time
from dataclasses import replace
from pathlib import Path

import cloudpickle
import numpy as np
import pytest
from distributed import Client, LocalCluster, WorkerPlugin

import brontide
from brontide import _site, cli, store
from brontide import distributed as bd

DATA = Path(__file__).parent.parent / "data"

# The plugin below is defined here, and worker processes cannot import this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as c:
        yield c


@pytest.fixture(scope="module")
def client(cluster):
    with Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def other(small):
    """A second realisation: the same event with other subfault corner frequencies (a spectrum cut would
    not do: with kappa > 0 the records do not depend on fmax)."""
    source = small.source
    return replace(small, source=replace(source, corner_frequency_constant=1.1 * source.corner_frequency_constant))


@pytest.fixture(scope="module")
def reference(small, stations):
    """The thread runner's records."""
    return brontide.simulate(small, stations, threads=1, progress=False)


def plugins(client):
    return {name for names in client.run(lambda dask_worker: list(dask_worker.plugins)).values() for name in names}


@pytest.mark.parametrize("chunk_size", [None, 1, 4])
def test_records_equal_the_thread_runner(client, small, stations, reference, chunk_size):
    before = len(client.get_events(bd.EVENT_TOPIC))
    rec = bd.simulate(client, small, stations, chunk_size=chunk_size, progress=False)
    assert rec == reference
    assert np.array_equal(rec.acceleration, reference.acceleration)
    # One Simulator per worker for the whole run, not one per chunk.
    built = [e["worker"] for _, e in client.get_events(bd.EVENT_TOPIC)[before:]]
    assert 1 <= len(built) <= 2 and len(set(built)) == len(built)
    assert not any(name.startswith("brontide-") for name in plugins(client))


def chunk_files(path, chunks):
    """mtime of the files of these chunks: their records and their entry of the mask."""
    files = [f for i in chunks for f in (path / "acceleration" / "c" / "0" / str(i) / "0", path / "done" / "c" / str(i))]
    return {f: f.stat().st_mtime_ns for f in files}


def cut_off(path, chunks):
    """Leaves the store as a run cut off before these chunks: not marked done, records gone."""
    g = store.open_store(path, mode="r+")
    size = store.chunk_size_of(g)
    acc = store.get_array(g, "acceleration")
    for i in chunks:
        store.get_array(g, "done")[i] = False
        acc[:, i * size:(i + 1) * size, :] = 0.0


@pytest.mark.parametrize("first, second", [("thread", "cluster"), ("cluster", "thread")])
def test_each_runner_resumes_the_others_store(tmp_path, client, small, stations, reference, first, second):
    path = tmp_path / "records.zarr"

    def run(kind, chunk_size):
        if kind == "thread":
            return brontide.simulate(small, stations, threads=2, chunk_size=chunk_size, progress=False, store=path)
        return bd.simulate(client, small, stations, chunk_size=chunk_size, progress=False, store=path)

    assert run(first, 2) == reference
    cut_off(path, [0, 2])
    kept = chunk_files(path, [1])
    time.sleep(0.01)
    rec = run(second, 3)  # the store keeps its own chunk size
    assert rec == reference
    assert brontide.Records.open(path) == reference
    assert store.chunk_size_of(store.open_store(path)) == 2
    assert chunk_files(path, [1]) == kept  # only the missing chunks were run and written again


def test_a_store_of_realisations_opens_as_one_dataset(tmp_path, client, small, other, stations, reference):
    pytest.importorskip("xarray")
    from brontide.io import open_realisations_dataset

    path = tmp_path / "study.zarr"
    got = bd.simulate_many(client, [small, other], stations, chunk_size=2, progress=False, store=path)
    ds = open_realisations_dataset(path)
    assert ds["acceleration"].dims == ("realisation", "component", "station", "time")
    assert list(ds["realisation"].values) == got.members
    assert list(ds["fingerprint"].values) == [small.fingerprint(), other.fingerprint()]
    assert np.array_equal(ds["acceleration"].sel(realisation=got.members[0]).values, reference.acceleration)
    assert np.array_equal(ds["acceleration"].isel(realisation=1).values, got[1].acceleration)
    # one geometry for both: the distances stay one per station
    assert ds["rrup_km"].dims == ("station",)
    assert got.to_xarray().identical(ds)


def test_realisations_in_memory_and_in_one_store(tmp_path, client, small, other, stations, reference):
    second = brontide.simulate(other, stations, threads=1, progress=False)
    assert not np.array_equal(second.acceleration, reference.acceleration)
    got = bd.simulate_many(client, [small, other], stations, chunk_size=2, progress=False)
    assert list(got) == [reference, second]

    path = tmp_path / "study.zarr"
    got = bd.simulate_many(client, [small, other], stations, chunk_size=2, progress=False, store=path)
    assert isinstance(got, bd.Realisations) and len(got) == 2
    assert list(got) == [reference, second] and got[1:] == [second]
    assert got.fingerprints == [small.fingerprint(), other.fingerprint()]
    lazy = got.acceleration()
    assert lazy.shape == (2, 3, len(stations), small.n_time) and lazy.dtype == np.float32
    assert np.array_equal(lazy[1].compute(), second.acceleration)
    # Each realisation is an ordinary records store: the thread runner resumes it.
    cut_off(Path(got.path_of(1)), [1])
    with pytest.raises(brontide.InputError, match="unfinished run: 2 of 3 chunks"):
        got.acceleration()
    assert brontide.simulate(other, stations, threads=1, progress=False, store=got.path_of(1)) == second
    assert list(bd.simulate_many(client, [small, other], stations, progress=False, store=path)) == [reference, second]
    with pytest.raises(brontide.InputError, match="another list of scenarios"):
        bd.simulate_many(client, [other, small], stations, progress=False, store=path)


def test_progress_shows_realisations_and_stations(client, small, other, stations, capsys):
    bd.simulate_many(client, [small, other], stations, chunk_size=3)
    err = capsys.readouterr().err
    assert "2/2 realisations" in err and "12/12" in err


def test_a_failing_chunk_fails_the_run_with_the_modules_message(client, small, stations):
    # A scenario the module refuses, past the package's checks (as a newer file format might be).
    path = brontide.PathParameters(rayset=(1, 2), path_duration_model=11)
    object.__setattr__(path, "path_duration_model", 5)
    bad = replace(small, path=path)
    with pytest.raises(ValueError, match="path_duration_model 5 is not one of 0, 1, 2, 11, 12"):
        bd.simulate(client, bad, stations, chunk_size=1, progress=False)
    assert not any(name.startswith("brontide-") for name in plugins(client))


def test_a_worker_that_would_simulate_other_records_is_refused(client, small, stations):
    def fingerprint(change):
        from brontide.scenario import Scenario

        if change:
            Scenario.real_fingerprint = Scenario.fingerprint
            Scenario.fingerprint = lambda self: "0" * 32  # as another version or environment would
        else:
            Scenario.fingerprint = Scenario.real_fingerprint

    client.run(fingerprint, True)
    try:
        with pytest.raises(brontide.InputError, match=f"scenario fingerprint: is 0{{32}} on worker tcp://.*, not "
                           f"{small.fingerprint()} as on the client"):
            bd.simulate(client, small, stations, progress=False)
    finally:
        client.run(fingerprint, False)


@pytest.mark.parametrize("bad, message", [
    (dict(client=None), "client: must be a distributed.Client"),
    (dict(chunk_size=0), "chunk_size = 0: must be at least 1"),
])
def test_bad_arguments(client, small, stations, bad, message):
    kwargs = dict(client=client, scenario=small, stations=stations, progress=False) | bad
    with pytest.raises(brontide.InputError, match=message):
        bd.simulate(kwargs.pop("client"), kwargs.pop("scenario"), kwargs.pop("stations"), **kwargs)


class InterruptingBar:
    """A progress bar that raises KeyboardInterrupt, as Ctrl-C would, after `after` chunks."""

    def __init__(self, after):
        self.after = after

    def update(self, n):
        self.after -= 1
        if self.after == 0:
            raise KeyboardInterrupt

    def set_description(self, *args, **kwargs):
        pass

    def close(self):
        pass


def test_ctrl_c_stops_the_run_and_keeps_finished_chunks(tmp_path, monkeypatch, client, small, stations, reference):
    path = tmp_path / "records.zarr"
    client.register_plugin(SlowChunks(0.2), name="test-slow-chunks")
    try:
        monkeypatch.setattr(bd, "_progress", lambda *args: InterruptingBar(after=2))
        with pytest.raises(KeyboardInterrupt):
            bd.simulate(client, small, stations, chunk_size=1, store=path)
        monkeypatch.undo()
        for _ in range(100):  # the queued chunks are cancelled, not left running
            if not any(client.processing().values()):
                break
            time.sleep(0.05)
        assert not any(client.processing().values())
        done = store.completed(store.open_store(path))
        assert 2 <= done.sum() < len(done)
        assert not any(name.startswith("brontide-") for name in plugins(client))
    finally:
        client.unregister_worker_plugin("test-slow-chunks")
    assert bd.simulate(client, small, stations, progress=False, store=path) == reference


class SlowChunks(WorkerPlugin):
    """Every chunk takes `seconds` longer, so that a test can act in the middle of a run."""

    def __init__(self, seconds):
        self.seconds = seconds

    def setup(self, worker):
        from brontide import runner

        self.real = real = runner.run_chunk

        def slow(simulator, stations):
            time.sleep(self.seconds)
            return real(simulator, stations)

        runner.run_chunk = slow

    def teardown(self, worker):
        from brontide import runner

        runner.run_chunk = self.real


def test_a_killed_worker_loses_only_its_unfinished_chunks(tmp_path, client, small, stations, reference):
    path = tmp_path / "records.zarr"
    client.register_plugin(SlowChunks(0.5), name="test-slow-chunks")
    try:
        result = {}
        run = threading.Thread(target=lambda: result.update(
            records=bd.simulate(client, small, stations, chunk_size=1, progress=False, store=path)))
        run.start()
        for _ in range(600):  # until two chunks are done
            try:
                done = store.completed(store.open_store(path))
            except brontide.InputError:  # not made yet
                done = np.zeros(1, dtype=bool)
            if done.sum() >= 2:
                break
            time.sleep(0.05)
        kept = chunk_files(path, np.nonzero(done)[0])
        busy = [addr for addr, keys in client.processing().items() if keys]
        pids = client.run(os.getpid)
        os.kill(pids[busy[0]], signal.SIGKILL)
        assert not store.completed(store.open_store(path)).all()
        run.join(timeout=120)
        assert not run.is_alive()
    finally:
        client.unregister_worker_plugin("test-slow-chunks")
    assert result["records"] == reference
    assert chunk_files(path, np.nonzero(done)[0]) == kept  # the chunks finished before the kill did not run again
    assert brontide.Records.open(path) == reference


@pytest.mark.parametrize("option", ["--scheduler", "--cluster"])
def test_command_line(tmp_path, cluster, stations, reference, option, capsys):
    value = cluster.scheduler_address if option == "--scheduler" else "local:1"
    status = cli.main(["run", str(DATA / "small.toml"), "--stations", str(DATA / "small_stations.txt"),
                       "--out", str(tmp_path), "--format", "zarr", "--no-progress", option, value])
    assert status == 0, capsys.readouterr().err
    assert brontide.Records.open(tmp_path / "records.zarr") == reference


@pytest.mark.parametrize("args, message", [
    (["--cluster", "local:0"], "--cluster = 'local:0': must be local:N"),
    (["--cluster", "tcp://host:8786"], "--cluster = 'tcp://host:8786': must be local:N"),
    (["--scheduler", "tcp://127.0.0.1:1", "--threads", "2"], "--threads = 2: sets the threads of this machine"),
])
def test_command_line_refuses_bad_cluster_options(tmp_path, args, message, capsys):
    status = cli.main(["run", str(DATA / "small.toml"), "--stations", str(DATA / "small_stations.txt"),
                       "--out", str(tmp_path), "--no-progress", *args])
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1 and message in err, err


def test_a_worker_of_another_version_is_refused_naming_both(client, small, stations):
    def version(change):
        from brontide.io import _provenance

        if change:
            _provenance.real = (_provenance.package_version, _provenance.provenance)
            _provenance.package_version = lambda: "9.9.9"
            _provenance.provenance = lambda: {**_provenance.real[1](), "brontide_version": "9.9.9"}
        else:
            _provenance.package_version, _provenance.provenance = _provenance.real

    client.run(version, True)
    try:
        with pytest.raises(brontide.InputError, match=rf"brontide version: worker tcp://\S+ runs brontide 9\.9\.9 "
                           rf"\([^)]+\), the client brontide {brontide.__version__} \([^)]+\)"):
            bd.simulate(client, small, stations, progress=False)
    finally:
        client.run(version, False)


def test_a_failing_chunk_on_the_cluster_keeps_every_finished_chunk(tmp_path, client, small, stations, reference):
    def fail_at_delta(change):
        from brontide import runner

        if change:
            runner.real_run_chunk = runner.run_chunk

            def run_chunk(simulator, chunk):
                if "DELTA" in chunk.name:
                    raise ValueError("station DELTA: bad input")
                return runner.real_run_chunk(simulator, chunk)

            runner.run_chunk = run_chunk
        else:
            runner.run_chunk = runner.real_run_chunk

    path = tmp_path / "records.zarr"
    client.run(fail_at_delta, True)
    try:
        with pytest.raises(ValueError, match="station DELTA: bad input") as got:
            bd.simulate(client, small, stations, chunk_size=1, store=path, progress=False)
    finally:
        client.run(fail_at_delta, False)
    done = store.completed(store.open_store(path))
    assert not done[stations.name.index("DELTA")]
    # Workers store what they finish themselves, also chunks whose answer never reached the client; the
    # count comes from the store (a chunk still running when the error came may be stored after it).
    kept = re.search(rf"; (\d+) of {len(stations)} stations are kept in {re.escape(os.path.abspath(path))}; run again "
                     "with the same store to resume", str(got.value))
    assert kept is not None and 0 < int(kept.group(1)) <= int(done.sum())
    rec = bd.simulate(client, small, stations, store=path, progress=False)
    assert np.array_equal(rec.acceleration, reference.acceleration)


def test_realisations_with_variability_draw_their_own_terms_on_the_cluster(client, small, stations):
    """Each realisation (its own seed) draws its own event and station terms, on a worker as on a thread."""
    first = replace(small, variability=brontide.Variability(), seed=101)
    second = replace(first, seed=102)
    here = [brontide.simulate(sc, stations, threads=1, progress=False) for sc in (first, second)]
    got = bd.simulate_many(client, [first, second], stations, chunk_size=2, progress=False)
    assert list(got) == here
    assert first.variability.event_term(101) != first.variability.event_term(102)
    # The station terms too: one station list, two run seeds, two independent draws.
    a, b = (_site.site_terms(sc, stations) for sc in (first, second))
    assert np.all(a.ln_site_term != b.ln_site_term) and np.all(a.kappa_s != b.kappa_s)
    assert not np.array_equal(here[0].acceleration, here[1].acceleration)
