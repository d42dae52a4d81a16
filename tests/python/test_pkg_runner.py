"""The chunked runner: records equal to one run_stations call, the store, resume and interrupts."""

import subprocess
import sys
import warnings
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import runner, store

DATA = Path(__file__).parent.parent / "data"


@pytest.mark.parametrize("threads, chunk_size", [(1, None), (2, 1), (3, 4)])
def test_records_equal_one_run_stations_call(small, stations, reference, threads, chunk_size):
    rec = brontide.simulate(small, stations, threads=threads, chunk_size=chunk_size, progress=False)
    assert rec.acceleration.dtype == np.float32 and rec.acceleration.shape == reference.shape
    assert np.array_equal(rec.acceleration, reference)
    assert np.any(reference != 0) and np.isfinite(reference).all()
    assert rec.dt == 0.02 and rec.stations == stations and rec.fingerprint == small.fingerprint()


def test_a_station_keeps_its_record_whatever_its_position(small, stations, reference):
    order = np.array([4, 0, 5, 2, 1, 3])
    rec = brontide.simulate(small, stations[order], threads=2, chunk_size=2, progress=False)
    assert np.array_equal(rec.acceleration, reference[:, order])


def test_run_chunk(small, stations, reference):
    assert np.array_equal(runner.run_chunk(small.simulator(), stations[2:4]), reference[:, 2:4])


class Interrupt:
    """Raises KeyboardInterrupt, as Ctrl-C would, after `after` chunks have been written."""

    def __init__(self, after):
        self.after, self.written = after, 0
        self.write = store.write_chunk

    def __call__(self, group, index, array):
        self.write(group, index, array)
        self.written += 1
        if self.written == self.after:
            raise KeyboardInterrupt


def test_interrupted_run_resumes_to_the_same_records(tmp_path, monkeypatch, small, stations, reference):
    path = tmp_path / "records.zarr"
    monkeypatch.setattr(store, "write_chunk", Interrupt(after=2))
    with pytest.raises(KeyboardInterrupt):
        brontide.simulate(small, stations, threads=1, chunk_size=1, progress=False, store=path)
    monkeypatch.undo()
    done = store.completed(store.open_store(path))
    assert 2 <= done.sum() < len(done)
    with pytest.raises(brontide.InputError, match="unfinished run"):
        brontide.Records.open(path)
    # The finished chunks hold their final records already.
    acc = store.read(store.open_store(path), "acceleration")
    for i in np.nonzero(done)[0]:
        assert np.array_equal(acc[:, i], reference[:, i])
    calls = []
    real = runner.run_chunk
    monkeypatch.setattr(runner, "run_chunk", lambda sim, st: calls.append(len(st)) or real(sim, st))
    rec = brontide.simulate(small, stations, threads=2, chunk_size=3, progress=False, store=path)
    assert sum(calls) == int((~done).sum())  # only the missing chunks ran, at the store's chunk size
    assert np.array_equal(rec.acceleration, reference)
    opened = brontide.Records.open(path)
    assert opened == rec


def test_store_of_another_scenario_or_station_list_is_refused(tmp_path, small, stations):
    path = tmp_path / "records.zarr"
    brontide.simulate(small, stations[:2], threads=1, progress=False, store=path)
    other = replace(small, site=brontide.SiteParameters(fmax_hz=15.0))
    with pytest.raises(brontide.InputError, match="another scenario"):
        brontide.simulate(other, stations[:2], threads=1, progress=False, store=path)
    with pytest.raises(brontide.InputError, match="another station list"):
        brontide.simulate(small, stations[:3], threads=1, progress=False, store=path)
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "todo.txt").write_text("mine")
    with pytest.raises(brontide.InputError, match="not a records store"):
        brontide.simulate(small, stations[:2], threads=1, progress=False, store=tmp_path / "notes")


def test_npz_round_trip_and_obspy(tmp_path, small, stations):
    rec = brontide.simulate(small, stations, threads=2, progress=False)
    rec.save_npz(tmp_path / "r.npz")
    assert brontide.Records.open(tmp_path / "r.npz") == rec
    # A damaged file is an input error naming it, not a traceback.
    for name, data in (("garbage.npz", b"not a zip"), ("cut.npz", (tmp_path / "r.npz").read_bytes()[:300])):
        (tmp_path / name).write_bytes(data)
        with pytest.raises(brontide.InputError, match=name):
            brontide.Records.open(tmp_path / name)
    with np.load(tmp_path / "r.npz") as z:
        assert z["acceleration_cm_s2"].shape == (3, len(stations), small.n_time)
        assert list(z["station_name"]) == list(stations.name)
        assert z["station_seed"].dtype == np.uint64
    st = rec.to_obspy()
    assert len(st) == 3 * len(stations)
    tr = st[3 * 1 + 2]
    assert (tr.stats.network, tr.stats.station, tr.stats.channel) == ("SY", "BRAVO", "HNZ")
    assert tr.data.dtype == np.float32 and np.array_equal(tr.data, rec.acceleration[2, 1])
    assert tr.stats.delta == pytest.approx(small.record.dt)
    assert [t.stats.channel for t in st[:3]] == ["HNE", "HNN", "HNZ"]


def test_warnings_name_the_stations(small):
    far = brontide.Stations(name=["NEAR", "FAR"], longitude_deg=[10.05, 14.0], latitude_deg=[45.05, 45.0],
                            kappa_s=0.04, q_frequency_exponent=0.6)
    with pytest.warns(brontide.BrontideWarning) as got:
        brontide.simulate(small, far, threads=1, progress=False)
    texts = [str(w.message) for w in got]
    assert any("(FAR) get no waves" in t for t in texts), texts
    assert any("all zero: FAR" in t for t in texts), texts
    assert not any("NEAR" in t for t in texts)


def test_no_warning_for_a_clean_run(small, stations):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        brontide.simulate(small, stations[:2], threads=1, progress=False)


def test_a_store_cut_off_while_being_created_is_made_again(tmp_path, small, stations, reference):
    import zarr

    half = zarr.open_group(tmp_path / "records.zarr", mode="w")
    half.create_array("acceleration", shape=(3, 1, 1), dtype="float32")  # no attributes yet: no records
    rec = brontide.simulate(small, stations, threads=1, progress=False, store=tmp_path / "records.zarr")
    assert np.array_equal(rec.acceleration, reference)
    assert brontide.Records.open(tmp_path / "records.zarr") == rec


def test_runs_without_zarr_unless_a_store_is_asked_for(tmp_path):
    # Zarr is the [store] extra: a run without a store, and `brontide run` to npz,
    # must work where it is not installed; asking for a store says what is missing.
    code = f"""
import sys
sys.modules["zarr"] = None  # as if the package were not installed
import brontide
from brontide.cli import main
sc = brontide.Scenario.load({str(DATA / "small.toml")!r})
st = sc.read_stations({str(DATA / "small_stations.txt")!r})
assert brontide.simulate(sc, st, progress=False).acceleration.shape[1] == len(st)
assert main(["run", {str(DATA / "small.toml")!r}, "--stations", {str(DATA / "small_stations.txt")!r},
             "--out", {str(tmp_path / "npz")!r}, "--no-progress"]) == 0
assert main(["run", {str(DATA / "small.toml")!r}, "--stations", {str(DATA / "small_stations.txt")!r},
             "--out", {str(tmp_path / "zarr")!r}, "--no-progress", "--format", "zarr"]) == 2
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "needs the package 'zarr'" in proc.stderr and "brontide[store]" in proc.stderr


@pytest.mark.parametrize("form", ["memory", "npz", "zarr", "xarray"])
def test_rx_and_ry0_travel_with_the_records(tmp_path, small, stations, form):
    # The hanging-wall distances are the ones the ground-motion models take, so every form
    # of the records carries them, equal to the geometry's.
    rec = brontide.simulate(small, stations, progress=False,
                            store=tmp_path / "records.zarr" if form == "zarr" else None)
    if form == "npz":
        rec.save_npz(tmp_path / "records.npz")
        rec = brontide.Records.open(tmp_path / "records.npz")
    elif form == "zarr":
        rec = brontide.Records.open(tmp_path / "records.zarr")
    elif form == "xarray":
        rec = brontide.Records.from_xarray(rec.to_xarray())
    d = brontide.geometry.distances(small.segments, stations.longitude_deg.astype(np.float32),
                                    stations.latitude_deg.astype(np.float32))
    assert np.array_equal(rec.rx_km, d.rx_km) and np.array_equal(rec.ry0_km, d.ry0_km)
    assert np.isfinite(rec.rx_km).all()


def test_a_records_file_without_rx_and_ry0_reads_them_as_nan(tmp_path, small, stations):
    rec = brontide.simulate(small, stations, progress=False)
    rec.save_npz(tmp_path / "records.npz")
    with np.load(tmp_path / "records.npz") as z:
        older = {k: z[k] for k in z.files if k not in ("rx_km", "ry0_km")}
    np.savez(tmp_path / "older.npz", **older)
    back = brontide.Records.open(tmp_path / "older.npz")
    assert np.isnan(back.rx_km).all() and np.isnan(back.ry0_km).all()
    assert np.array_equal(back.acceleration, rec.acceleration) and np.array_equal(back.rrup_km, rec.rrup_km)
