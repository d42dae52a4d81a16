"""Storage and the runner core: labelled Zarr stores, the sampling interval in every output, a failing
chunk that keeps the finished ones, and modules that import without the other extras."""

import subprocess
import sys
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import runner
from brontide.cli import main
from brontide.io import _zarr

DATA = Path(__file__).parent.parent / "data"


def test_xarray_opens_a_store_lazily_with_its_labels(tmp_path, small, stations, reference):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")
    path = tmp_path / "records.zarr"
    rec = brontide.simulate(small, stations, threads=2, chunk_size=4, progress=False, store=path)
    ds = xr.open_zarr(path)
    acc = ds["acceleration"]
    assert acc.dims == ("component", "station", "time")
    assert acc.chunks is not None  # a dask array: nothing read until asked for
    assert list(ds["component"].values) == ["090", "000", "up"]
    assert list(ds["station"].values) == list(stations.name)
    assert np.array_equal(ds["latitude_deg"].values, stations.latitude_deg)
    assert np.array_equal(ds["longitude_deg"].values, stations.longitude_deg)
    assert {"latitude_deg", "longitude_deg", "vs30_m_s", "rrup_km"} <= set(acc.coords)
    # Time in seconds from the origin, at the records' own step.
    assert ds["time"].values[1] == rec.dt and len(ds["time"]) == small.n_time
    # The values are the records, bit for bit: the store's zero fill value masks nothing.
    bravo = acc.sel(station="BRAVO", component="up").values
    assert np.array_equal(bravo, reference[2, 1])
    assert np.array_equal(acc.values, reference)


@pytest.mark.parametrize("dt", [0.01, 0.02, 0.005])
def test_records_keep_the_users_dt_in_every_output(tmp_path, small, stations, dt):
    # The module steps at the single-precision dt; what the records say is the dt the user wrote, so a
    # trace at dt = 0.01 runs at exactly 100 Hz and can be added to real 100 Hz data.
    scenario = replace(small, record=brontide.RecordParameters(duration_s=small.record.duration_s, dt=dt))
    rec = brontide.simulate(scenario, stations[:2], threads=1, progress=False, store=tmp_path / "r.zarr")
    rec.save_npz(tmp_path / "r.npz")
    with np.load(tmp_path / "r.npz") as z:
        in_npz = float(z["dt"])
    got = {
        "records": rec.dt,
        "npz": in_npz,
        "npz opened": brontide.Records.open(tmp_path / "r.npz").dt,
        "zarr attribute": _zarr.open_store(tmp_path / "r.zarr").attrs["dt"],
        "zarr opened": brontide.Records.open(tmp_path / "r.zarr").dt,
    }
    assert got == dict.fromkeys(got, dt)
    assert rec.to_obspy()[0].stats.sampling_rate == 1.0 / dt


class FailAt:
    """run_chunk, failing on the chunk that holds station `name` (as bad input would) and noting the
    stations of every chunk that finished."""

    def __init__(self, name):
        self.name, self.finished, self.real = name, [], runner.run_chunk

    def __call__(self, simulator, chunk):
        if self.name in chunk.name:
            raise ValueError(f"station {self.name}: bad input")
        out = self.real(simulator, chunk)
        self.finished += chunk.name
        return out


@pytest.mark.parametrize("threads", [1, 2])
def test_a_failing_chunk_keeps_every_finished_chunk(tmp_path, monkeypatch, small, stations, reference, threads):
    path = tmp_path / "records.zarr"
    fail = FailAt("DELTA")
    monkeypatch.setattr(runner, "run_chunk", fail)
    with pytest.raises(ValueError, match="station DELTA: bad input") as got:
        brontide.simulate(small, stations, threads=threads, chunk_size=1, progress=False, store=path)
    monkeypatch.undo()
    done = _zarr.completed(_zarr.open_store(path))
    kept = [name for name, d in zip(stations.name, done) if d]
    # Every chunk computed is in the store, not only those handed back before the failure.
    assert sorted(kept) == sorted(fail.finished) and "DELTA" not in kept
    assert f"{len(kept)} of {len(stations)} stations are kept in {path}" in str(got.value)
    assert "run again with the same store to resume" in str(got.value)
    rec = brontide.simulate(small, stations, threads=threads, chunk_size=1, progress=False, store=path)
    assert np.array_equal(rec.acceleration, reference)


def test_a_failing_chunk_without_a_store_raises_its_own_error(monkeypatch, small, stations):
    monkeypatch.setattr(runner, "run_chunk", FailAt("BRAVO"))
    with pytest.raises(ValueError) as got:
        brontide.simulate(small, stations, threads=2, chunk_size=1, progress=False)
    assert str(got.value) == "station BRAVO: bad input"


# The optional libraries of each extra, and the public modules that must import without any of them.
EXTRAS = {"store": ["zarr", "xarray"], "obspy": ["obspy"], "asdf": ["pyasdf", "h5py", "prov"], "plot": ["matplotlib"],
          "gmm": ["pygmm"], "distributed": ["distributed", "dask"]}
CORE_MODULES = ["brontide", "brontide.io", "brontide.records", "brontide.runner", "brontide.store",
                "brontide.scenario", "brontide.stations", "brontide.geometry", "brontide.measures", "brontide.merge",
                "brontide.gmm", "brontide.plot", "brontide.report", "brontide.cli"]


@pytest.mark.parametrize("extra, modules", [("none", CORE_MODULES), ("distributed", ["brontide.distributed"])])
def test_public_modules_import_with_only_their_extra(extra, modules):
    blocked = [name for key, names in EXTRAS.items() if key != extra for name in names]
    code = "import sys\n" + "".join(f"sys.modules[{m!r}] = None\n" for m in blocked) + \
        "".join(f"import {m}\n" for m in modules)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


def test_plot_of_a_run_without_stations_is_one_error_line(tmp_path, small, stations, capsys):
    brontide.simulate(small, stations[:0], threads=1, progress=False).save_npz(tmp_path / "records.npz")
    assert main(["plot", str(tmp_path)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("brontide: error: ") and "no station" in err[0]


def test_a_missing_package_of_no_extra_names_no_extra(monkeypatch, tmp_path, capsys):
    from brontide import _cli_plot

    def needs_a_package(args):
        raise ModuleNotFoundError("No module named 'somepackage'", name="somepackage")

    monkeypatch.setattr(_cli_plot, "run", needs_a_package)
    assert main(["plot", str(tmp_path)]) == 2
    err = capsys.readouterr().err
    assert "'somepackage'" in err and "brontide[" not in err


@pytest.mark.parametrize("fmt", ["npz", "mseed", "sac"])
def test_write_records_writes_what_the_records_hold(tmp_path, small, stations, fmt):
    pytest.importorskip("obspy")
    from brontide.io import write_records

    rec = brontide.simulate(small, stations[:2], threads=1, progress=False)
    target = tmp_path / "r.npz" if fmt == "npz" else tmp_path
    if fmt == "npz":
        write_records(rec, target, format=fmt)
        assert brontide.Records.open(target) == rec
        return
    # The exact form: float32 samples from the origin time.
    write_records(rec, target, format=fmt, sample_format="float32", pre_event_s=0)
    import obspy

    got = obspy.read(str(tmp_path / f"SY.{stations.name[1]}.*[cd]"))
    tr = got.select(channel="HNN")[0]
    assert np.array_equal(tr.data, rec.acceleration[1, 1])
    assert tr.stats.sampling_rate == 1.0 / rec.dt


def test_write_records_refuses_an_unknown_format(tmp_path, small, stations):
    rec = brontide.simulate(small, stations[:1], threads=1, progress=False)
    with pytest.raises(brontide.InputError, match="format = 'csv': is not one of npz, mseed, sac"):
        brontide.io.write_records(rec, tmp_path / "r.csv", format="csv")
