"""Running stations on a Dask distributed cluster: many stations, many rupture realisations.

The cluster is the user's own (a `distributed.Client` connected to it); nothing
here schedules work itself. What travels and what stays:

- The scenario travels as plain data, never as a prepared `_brontide.Simulator`:
  it is carried by a worker plugin (`SimulatorCache`, registered with
  `client.register_plugin` for the length of one run), and each worker prepares
  one Simulator per scenario fingerprint on the first chunk that needs it and
  keeps it for every later chunk of that scenario. Workers that join, or that a
  nanny restarts, get the plugin too.
- A task is one chunk of stations: its station list goes out, and its records
  (3, k, n_time) come back. With a store, the worker that computed a chunk writes
  it into the Zarr store itself (records first, then the chunk's entry of the
  completion mask; the store is `brontide.io`'s), and only a few bytes come back.
  The store is the local runner's, so either runner resumes what the other left.
- The chunk loop, the progress, Ctrl-C and the resumption are the runner core's
  (`brontide._chunks`), shared with the thread runner: this module is its Dask
  executor, the worker plugin, and the runs of many realisations.
- A chunk's records depend only on the scenario and the chunk's own stations (each
  with its own seed), so they are bit-identical on every worker and on every
  re-run. When a worker dies, Dask runs its unfinished chunks elsewhere; a chunk
  that reached the store before the death is found complete there and not run
  again. A chunk that fails (a module error on bad input) fails the run with the
  module's own exception and message; the chunks still queued are cancelled.

The store must be a folder every worker reaches under the same path (a shared
file system); its path is made absolute on the client.
"""

from __future__ import annotations

import math
import os
import threading
import time
import uuid
import warnings
from collections import OrderedDict
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, overload

import numpy as np
import numpy.typing as npt
from distributed import Client, Future, WorkerPlugin, as_completed, get_worker
from distributed.worker import Worker

import _brontide

from . import _band, _chunks, _site, runner
from ._errors import BrontideWarning, InputError
from .io import _provenance
from .io import _zarr as _store
from .geometry import Distances, distances
from .records import Records
from .scenario import Scenario
from .stations import Stations

if TYPE_CHECKING:
    import zarr

__all__ = ["simulate", "simulate_many", "default_chunk_size", "SimulatorCache", "Realisations", "EVENT_TOPIC"]

PathLike = str | os.PathLike[str]
F32 = npt.NDArray[np.float32]

#: Topic of the worker events (`client.get_events(EVENT_TOPIC)`): one per Simulator prepared.
EVENT_TOPIC = "brontide-simulator"
#: Format of a store of several realisations: a group of records stores, one per realisation.
REALISATIONS_FORMAT = _store.REALISATIONS_FORMAT


def default_chunk_size(n_task_station: int, threads: int) -> int:
    """About four chunks per worker thread, at most 32 stations each.

    `n_task_station` counts the stations of every realisation. A cluster task carries
    a scheduler round trip of a few milliseconds and a reference station takes a
    few tenths of a second, so chunks are larger than the thread runner's; 32
    stations of a minute at 100 samples/s make a storage chunk of about 2 MB.
    """
    return max(1, min(32, math.ceil(n_task_station / (4 * max(threads, 1)))))


# -- on the workers ----------------------------------------------------------------------


class SimulatorCache(WorkerPlugin):
    """Worker plugin: a run's scenarios, and per worker one prepared Simulator per scenario fingerprint.

    Holds at most `max_simulators` prepared Simulators, dropping the least recently
    used (a run of many realisations has only a few of them in flight at a time).
    Each preparation is logged as a worker event under `EVENT_TOPIC` with the
    fingerprint. Records stores opened by the run's chunks are kept open too.
    """

    def __init__(self, scenarios: dict[str, Scenario], max_simulators: int = 16,
                 client_provenance: dict[str, str] | None = None,
                 bands: dict[str, tuple[str, Any]] | None = None) -> None:
        self.scenarios = dict(scenarios)
        # Records of another band: fingerprint -> (the scenario's fingerprint, its BandSimulator).
        self.bands = dict(bands or {})
        self.max_simulators = max_simulators
        self.client_provenance = dict(_provenance.provenance() if client_provenance is None else client_provenance)
        self._simulators: OrderedDict[str, _brontide.Simulator] = OrderedDict()
        self._stores: dict[str, zarr.Group] = {}
        self._lock = threading.Lock()
        self._worker: Worker | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {"scenarios": self.scenarios, "max_simulators": self.max_simulators,
                "client_provenance": self.client_provenance, "bands": self.bands}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(**state)  # type: ignore[misc]

    def setup(self, worker: Worker) -> None:
        self._worker = worker

    def teardown(self, worker: Worker) -> None:
        with self._lock:
            self._simulators.clear()
            self._stores.clear()

    def simulator(self, fingerprint: str) -> Any:
        """The prepared Simulator of the scenario with this fingerprint (prepared on first use); for
        records of another band, the band's simulator over it."""
        band = self.bands.get(fingerprint)
        if band is not None:
            from .broadband import BandSimulator

            b = band[1]
            return BandSimulator(b.scenario, b.table, b.band, b.f_match_hz, simulator=self.simulator(band[0]))
        with self._lock:
            sim = self._simulators.get(fingerprint)
            if sim is not None:
                self._simulators.move_to_end(fingerprint)
                return sim
            scenario = self.scenarios[fingerprint]
            # A worker that sees another fingerprint (another version of the package, or an environment
            # that changes the records) would write records the store does not describe.
            here = scenario.fingerprint()
            if here != fingerprint:
                where = self._worker.address if self._worker is not None else "a worker"
                mine = _provenance.provenance()
                if _provenance.record_identity(mine) != _provenance.record_identity(self.client_provenance):
                    raise InputError(f"worker {where} runs {_provenance.describe_version(mine)}, the client "
                                     f"{_provenance.describe_version(self.client_provenance)}: the worker would "
                                     "simulate other records; install the same version everywhere",
                                     field="brontide version")
                raise InputError(f"is {here} on worker {where}, not {fingerprint} as on the client: the worker "
                                 "would simulate other records (another brontide version or environment there)",
                                 field="scenario fingerprint")
            # The client has shown the scenario's warnings already; a worker's would only reach its log.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", BrontideWarning)
                sim = scenario.simulator()
            self._simulators[fingerprint] = sim
            while len(self._simulators) > self.max_simulators:
                self._simulators.popitem(last=False)
            if self._worker is not None:
                self._worker.log_event(EVENT_TOPIC, {"fingerprint": fingerprint, "worker": self._worker.address})
            return sim

    def store(self, path: str) -> zarr.Group:
        """The records store at `path`, opened once per worker."""
        with self._lock:
            group = self._stores.get(path)
            if group is None:
                try:
                    group = _store.open_store(path, mode="r+")
                except InputError as e:
                    where = self._worker.address if self._worker is not None else "a worker"
                    raise InputError(f"{e.problem} on worker {where}; every worker must reach the store under "
                                     "the same path (a shared folder)", field="store", file=path) from None
                self._stores[path] = group
            return group


def _run(plugin: SimulatorCache, fingerprint: str, stations: Stations) -> F32:
    """A chunk's records; with the scenario where the package adds to them (own sites, drawn terms)."""
    band = plugin.bands.get(fingerprint)
    scenario = plugin.scenarios[fingerprint if band is None else band[0]]
    if _site.adds_anything(scenario, stations):
        return runner.run_chunk(plugin.simulator(fingerprint), stations, scenario)
    return runner.run_chunk(plugin.simulator(fingerprint), stations)


def _run_chunk_task(plugin_name: str, fingerprint: str, stations: Stations, index: int,
                    store_path: str | None, lock_token: str | None = None) -> F32 | npt.NDArray[np.bool_] | None:
    """One chunk on a worker: its records, or with a store, its flags once the chunk is written.

    A chunk the store already holds complete (its worker died after writing it) is
    not run again: None. The chunk is written only while the client's lock of the
    store (`lock_token`) is still the store's lock.
    """
    plugin = get_worker().plugins[plugin_name]
    assert isinstance(plugin, SimulatorCache)
    if store_path is None:
        return _run(plugin, fingerprint, stations)
    group = plugin.store(store_path)
    if bool(_store.get_array(group, "done")[index]):
        return None
    acc = _run(plugin, fingerprint, stations)
    _store.write_chunk(group, index, acc, lock_token=lock_token)
    return _chunks.chunk_flags(acc)


# -- on the client -----------------------------------------------------------------------


@dataclass
class _Job:
    """One realisation of a run: its scenario and the core's job (chunks, mask, where the records go)."""

    scenario: Scenario
    fingerprint: str
    distances: Distances
    chunks: _chunks.Job
    band: Any = None  # a BandSimulator for records of another band than the stochastic ones
    band_keys: dict[str, str] = field(default_factory=dict)  # their provenance keys


def _threads(client: Client) -> int:
    """Worker threads of the cluster, at least 1."""
    c: Any = client  # parts of the Client are not annotated
    return max(1, int(sum(c.nthreads().values())))


def _check_client(client: Any) -> None:
    if not isinstance(client, Client):
        raise InputError(f"must be a distributed.Client, not {type(client).__name__}", field="client")


def _check_stations(stations: Any) -> Stations:
    if not isinstance(stations, Stations):
        raise InputError(f"must be brontide.Stations, not {type(stations).__name__}", field="stations")
    return stations


def _warn_inputs(scenarios: Sequence[Scenario], stations: Stations) -> None:
    """The warnings the thread runner shows, each text once (and its refusal of stations that need pygmm
    without it)."""
    seen: dict[str, None] = {}
    for sc in scenarios:
        _site.check_available(sc, stations)
        for text in sc.check() + runner.check_stations(sc, stations):
            seen[text] = None
    for text in seen:
        warnings.warn(text, BrontideWarning, stacklevel=3)


def _distances(scenario: Scenario, stations: Stations) -> Distances:
    return distances(scenario.segments, stations.longitude_deg.astype(np.float32),
                     stations.latitude_deg.astype(np.float32))


_progress = _chunks.progress_bar


class _Dask:
    """The Dask executor: a chunk is one task; its records, or with a store its flags, come back."""

    def __init__(self, client: Client, jobs: list[_Job], plugin_name: str, token: str) -> None:
        self.client, self.jobs, self.plugin_name, self.token = client, jobs, plugin_name, token
        self.pending: dict[Future[Any], tuple[int, int]] = {}
        self.threads, self.refreshed = _threads(client), time.monotonic()
        # Results are gathered in the background as chunks finish, not one round trip at a time.
        self.completed: Any = as_completed(with_results=True)  # type: ignore[no-untyped-call]
        self.results = iter(self.completed)

    def capacity(self) -> int:
        if time.monotonic() - self.refreshed > 2.0:  # the cluster may have grown or shrunk
            self.threads, self.refreshed = _threads(self.client), time.monotonic()
        return max(4, 2 * self.threads)

    def submit(self, job: int, chunk: int) -> None:
        j = self.jobs[job]
        c = j.chunks
        fut = self.client.submit(_run_chunk_task, self.plugin_name, j.fingerprint, c.stations[c.slices[chunk]],
                                 chunk, c.store_path, None if c.store_path is None else _store.lock_token(c.store_path),
                                 key=f"brontide-chunk-{self.token}-{job}-{chunk}", pure=False)
        self.pending[fut] = (job, chunk)
        self.completed.add(fut)

    def wait(self) -> list[_chunks.Finished]:
        try:
            fut, result = next(self.results)
        except Exception as e:  # a failed chunk's own exception; which chunk does not matter
            return [_chunks.Finished(-1, -1, error=e)]
        job, chunk = self.pending.pop(fut)
        if self.jobs[job].chunks.store_path is None:
            return [_chunks.Finished(job, chunk, records=result)]
        return [_chunks.Finished(job, chunk, flags=result)]  # None: a chunk the store held already

    def cancel(self, interrupted: bool = True) -> list[_chunks.Finished]:
        # Nothing more runs; the chunks already in the store stay there.
        try:
            untyped: Any = self.client  # parts of the Client are not annotated
            untyped.cancel(list(self.pending))
        except Exception:  # the cluster may be gone; the first error is the one to see
            pass
        self.pending.clear()
        # The workers wrote every chunk they finished into the store, also those whose
        # answer had not reached the client yet: the store's mask says what is kept.
        for job in self.jobs:
            c = job.chunks
            if c.store_path is not None:
                try:
                    c.done[:] = _store.completed(_store.open_store(c.store_path)) | c.done
                except Exception:  # the store cannot be read now; the client's count stays
                    pass
        return []


def _execute(client: Client, jobs: list[_Job], stations: Stations, progress: bool, many: bool) -> None:
    """Runs every missing chunk of every job on the cluster; returns when all are done.

    Chunks are submitted in realisation order, a bounded number at a time (two per
    worker thread), so a worker holds the Simulators of only a few realisations.
    """
    token = uuid.uuid4().hex[:12]
    plugin_name = f"brontide-simulators-{token}"
    cores = [job.chunks for job in jobs]

    def desc() -> str:
        return f"{sum(bool(c.done.all()) for c in cores)}/{len(cores)} realisations" if many else "simulating"

    bar = _progress(len(stations) * len(jobs), sum(c.stations_done() for c in cores), progress, desc())
    untyped: Any = client  # parts of the Client are not annotated
    try:
        if all(c.done.all() for c in cores):
            return
        scenarios = {job.scenario.fingerprint() if job.band is not None else job.fingerprint: job.scenario
                     for job in jobs}
        bands = {job.fingerprint: (job.scenario.fingerprint(), job.band) for job in jobs if job.band is not None}
        client.register_plugin(SimulatorCache(scenarios, bands=bands), name=plugin_name)
        _chunks.run(cores, _Dask(client, jobs, plugin_name, token), bar, desc if many else None)
    finally:
        if bar is not None:
            bar.close()
        try:
            untyped.unregister_worker_plugin(plugin_name)
        except Exception:  # the cluster may be gone (or the plugin was never registered)
            pass


def _store_path(store: PathLike) -> str:
    return os.path.abspath(os.fspath(store))


def simulate(
    client: Client,
    scenario: Scenario,
    stations: Stations,
    *,
    chunk_size: int | None = None,
    store: PathLike | None = None,
    progress: bool = True,
    band: str | None = None,
    f_match_hz: float | None = None,
) -> Records:
    """Simulates every station on the cluster of `client` and returns its records.

    `band` and `f_match_hz` as for `brontide.simulate` (the Green's function table is
    computed once, here, and sent to the workers).

    The same records, bit for bit, as `brontide.simulate`. Stations run in chunks
    of `chunk_size` (default: `default_chunk_size` over the cluster's threads), one
    task each. With `store` (a Zarr records store, see `brontide.store`, in a folder
    every worker reaches) each chunk is written by the worker that ran it; calling
    again, with this runner or the thread runner, resumes, skipping finished chunks.
    A store of another scenario or station list is refused. Shows the thread
    runner's warnings (`BrontideWarning`).
    """
    _check_client(client)
    if not isinstance(scenario, Scenario):
        raise InputError(f"must be a brontide.Scenario, not {type(scenario).__name__}", field="scenario")
    stations = _check_stations(stations)
    if chunk_size is not None and chunk_size < 1:
        raise InputError("must be at least 1", field="chunk_size", value=chunk_size)
    _warn_inputs([scenario], stations)
    n = len(stations)
    _chunks.check_memory(n, scenario.n_time, 0)  # the client holds the records; the workers, a chunk each
    size = default_chunk_size(n, _threads(client)) if chunk_size is None else chunk_size
    band, f_match_hz = _band.resolve(scenario, band, f_match_hz)
    job = _job(scenario, stations, size, None if store is None else _store_path(store), in_memory=store is None,
               band=band, f_match_hz=f_match_hz)
    try:
        _execute(client, [job], stations, progress, many=False)
    finally:
        if store is not None:
            _store.release(_store_path(store))
    c = job.chunks
    if c.out is not None:
        out = c.out
    else:
        assert c.store_path is not None
        out = _store.read_fields(c.store_path)["acceleration"]  # every chunk verified, as any reader does
    for text in runner.check_records(out, stations):
        warnings.warn(text, BrontideWarning, stacklevel=2)
    return _records(job, out)


def _records(job: _Job, out: npt.NDArray[np.float32]) -> Records:
    d = job.distances
    return Records(acceleration=out, dt=_chunks.records_dt(job.scenario.record.dt), stations=job.chunks.stations,
                   rrup_km=d[0], rjb_km=d[1], rhyp_km=d[2], azimuth_deg=d[3], rx_km=d.rx_km, ry0_km=d.ry0_km,
                   fingerprint=job.fingerprint, provenance={**_provenance.provenance(),
                                                            **_site.describe(job.scenario, job.chunks.stations),
                                                            **job.band_keys})


def _job(scenario: Scenario, stations: Stations, chunk_size: int, store_path: str | None, *,
         in_memory: bool, band: str = "high", f_match_hz: float | None = None,
         tables: dict[str, Any] | None = None) -> _Job:
    """A realisation's chunks; with a store, creates or opens it and takes its chunk size and mask.

    `tables`: Green's function tables by key, shared by the realisations of one run; a realisation
    whose table is there takes it (and keeps none beside its store), else its table is added."""
    n = len(stations)
    fingerprint = scenario.fingerprint()
    band_sim = None
    band_keys: dict[str, str] = {}
    keep = False
    if band != "high":
        from . import broadband

        f_match = broadband.DEFAULT_F_MATCH_HZ if f_match_hz is None else f_match_hz
        key = None if tables is None else broadband.table_key(scenario, stations, f_match_hz=f_match)
        table = None if tables is None or key is None else tables.get(key)
        if table is None:
            kept = None if store_path is None else broadband.kept_table_path(store_path)
            table = broadband.green_table(scenario, stations, f_match_hz=f_match, threads=os.cpu_count() or 1,
                                          kept=kept)
            keep = True
            if tables is not None and key is not None:
                tables[key] = table
        band_sim = broadband.BandSimulator(scenario, table, band, f_match)
        fingerprint = broadband.band_fingerprint(fingerprint, band, f_match)
        band_keys = broadband.band_provenance(band, f_match)
    dist = _distances(scenario, stations)
    done = None
    if store_path is not None:
        group = _store.create_or_open(store_path, fingerprint=fingerprint, stations=stations, n_time=scenario.n_time,
                                      dt=_chunks.records_dt(scenario.record.dt), chunk_size=chunk_size,
                                      distances=dist, added={**_site.describe(scenario, stations), **band_keys})
        chunk_size = _store.chunk_size_of(group)
        done = _store.completed(group)
        if band_sim is not None and keep:
            # Once the store has taken this run, the table is kept beside it for a resumed run (in a run
            # of realisations, beside the first of those that share it).
            broadband.save_table(band_sim.table, broadband.kept_table_path(store_path))
    slices = _store.chunk_slices(n, chunk_size)
    # The workers write the store themselves: the core gets no store to write.
    chunks = _chunks.Job(stations=stations, slices=slices,
                         done=np.zeros(len(slices), dtype=bool) if done is None else done.copy(),
                         out=np.zeros((3, n, scenario.n_time), dtype=np.float32) if in_memory else None,
                         store_path=store_path)
    return _Job(scenario=scenario, fingerprint=fingerprint, distances=dist, chunks=chunks, band=band_sim,
                band_keys=band_keys)


# -- many realisations -------------------------------------------------------------------


class Realisations(Sequence[Records]):
    """The records of each realisation in a store of several, read from the store when indexed.

    ``path`` is the store; ``fingerprints`` the scenarios' in order; ``realisations[k]``
    the `Records` of realisation k (its folder ``path/rNNNN`` is an ordinary records
    store: `brontide.Records.open` and `brontide.simulate(..., store=)` take it);
    `acceleration()` all of them as one lazy array with the realisation axis first.
    """

    def __init__(self, path: PathLike) -> None:
        self.path = os.fspath(path)
        self.fingerprints: list[str]
        self.members: list[str]
        self.fingerprints, self.members = _store.read_realisations(self.path)

    def __len__(self) -> int:
        return len(self.members)

    @overload
    def __getitem__(self, index: int) -> Records: ...

    @overload
    def __getitem__(self, index: slice) -> list[Records]: ...

    def __getitem__(self, index: int | slice) -> Records | list[Records]:
        if isinstance(index, slice):
            return [self[k] for k in range(len(self))[index]]
        return Records.open(os.path.join(self.path, self.members[index]))

    def __iter__(self) -> Iterator[Records]:
        for k in range(len(self)):
            yield self[k]

    def path_of(self, k: int) -> str:
        """The records store of realisation k."""
        return os.path.join(self.path, self.members[k])

    def to_xarray(self) -> Any:
        """The store as one lazy `xarray.Dataset` (realisation, component, station, time); see
        `brontide.io.open_realisations_dataset`."""
        from .io import open_realisations_dataset

        return open_realisations_dataset(self.path)

    def acceleration(self) -> Any:
        """Every record as one lazy `dask.array` (realisation, component, station, time), float32 cm/s².

        Reads the store chunk by chunk when computed, so it serves studies larger than memory; each
        chunk is verified against its checksum as it is read (`brontide.store.lazy_acceleration`).
        """
        import dask.array

        da: Any = dask.array  # not annotated
        return da.stack([_store.lazy_acceleration(self.path_of(k)) for k in range(len(self))])


def simulate_many(
    client: Client,
    scenarios: Sequence[Scenario],
    stations: Stations,
    *,
    chunk_size: int | None = None,
    store: PathLike | None = None,
    progress: bool = True,
    band: str | None = None,
    f_match_hz: float | None = None,
) -> Sequence[Records]:
    """Simulates every station for each scenario (e.g. slip realisations of one event) on the cluster.

    Realisation k's records equal ``brontide.simulate(scenarios[k], stations)`` bit
    for bit; every realisation uses the same stations and station seeds, so two
    realisations differ only by their scenarios. Chunks of every realisation share
    the cluster; the progress shows stations and finished realisations.

    Without `store` the records are returned in memory, a list of `Records`. With
    `store` (a folder every worker reaches) they go to one store with a realisation
    axis: a group whose member ``rNNNN`` is the records store of realisation NNNN
    (so one realisation resumes or reads like any records store); the result is then
    `Realisations`, which reads a realisation when it is indexed. Calling again
    resumes; a store of another list of scenarios is refused.

    `band` and `f_match_hz` as for `simulate`, for every realisation; where not given,
    each realisation's own scenario says (its ``[broadband]`` table), so realisation k
    is ``simulate(client, scenarios[k], stations)``'s records. Realisations whose
    Green's function tables agree (the same crust, subfault depths, rupture times and
    record grid) share one table: computed once, here, and sent to the workers once.
    With `store`, a store of another band (or matching frequency) is refused, and a
    shared table is kept beside the first realisation that uses it.
    """
    _check_client(client)
    scenarios = list(scenarios)
    for k, sc in enumerate(scenarios):
        if not isinstance(sc, Scenario):
            raise InputError(f"must be a brontide.Scenario, not {type(sc).__name__}", field=f"scenarios[{k}]")
    stations = _check_stations(stations)
    if chunk_size is not None and chunk_size < 1:
        raise InputError("must be at least 1", field="chunk_size", value=chunk_size)
    bands = [_band.resolve(sc, band, f_match_hz) for sc in scenarios]
    _warn_inputs(scenarios, stations)
    n = len(stations)
    size = default_chunk_size(n * len(scenarios), _threads(client)) if chunk_size is None else chunk_size
    root = None if store is None else _store_path(store)
    members: list[str] = []
    if root is not None:
        from .broadband import band_fingerprint

        members = _store.open_realisations(root, [band_fingerprint(sc.fingerprint(), b, f) for sc, (b, f)
                                                  in zip(scenarios, bands)])
    paths = [] if root is None else [os.path.join(root, m) for m in members]
    tables: dict[str, Any] = {}
    try:
        jobs = [_job(sc, stations, size, None if root is None else paths[k], in_memory=root is None,
                     band=bands[k][0], f_match_hz=bands[k][1], tables=tables)
                for k, sc in enumerate(scenarios)]
        if root is not None:
            _store.finish_realisations(root, [job.fingerprint for job in jobs], members)
        _execute(client, jobs, stations, progress, many=True)
    finally:
        for path in paths:
            _store.release(path)
    for k, job in enumerate(jobs):
        c = job.chunks
        if c.out is not None:
            texts = runner.check_records(c.out, stations)
        else:  # what the chunks run now found; the store's earlier chunks were checked when they ran
            proxy = np.where(c.flags[0], np.where(c.flags[1], 1.0, 0.0), np.nan).astype(np.float32)
            texts = runner.check_records(proxy[None, :, None], stations)
        for text in texts:
            warnings.warn(f"realisation {k}: {text}", BrontideWarning, stacklevel=2)
    if root is not None:
        return Realisations(root)
    out = []
    for job in jobs:
        assert job.chunks.out is not None
        out.append(_records(job, job.chunks.out))
    return out
