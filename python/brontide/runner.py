"""Running stations on a thread pool in chunks, with progress, a resumable store and clean interrupts.

`Simulator.run_stations` releases the interpreter lock for a whole batch, and the
main thread sees Ctrl-C only between batches, so stations run in chunks (the
loop, the progress and the store are the runner core's, `brontide._chunks`; this
module is its thread-pool executor): Ctrl-C is seen by the main thread at once,
no new chunk starts, and with a store the chunks already running finish (about
one chunk of time) and are kept, a second Ctrl-C stopping them after the station
each is on; without a store nothing could keep them, so they stop after their
current station. Either way `simulate` returns or raises only once every pool
thread has left the compiled module: a process that ends while a thread is still
inside it would be torn down under that thread (a crash, not exit status 130).
KeyboardInterrupt goes on. A station's record depends only on its own inputs and
seed, so records assembled from chunks (and chunks from single stations) are
bit-identical to one `run_stations` call over all stations.
"""

from __future__ import annotations

import functools
import math
import os
import queue
import sys
import threading
import warnings
from concurrent.futures import FIRST_COMPLETED, Future, wait
from typing import Any

import numpy as np
import numpy.typing as npt

import _brontide

from . import _band, _chunks, _site
from ._errors import BrontideWarning, InputError
from ._threads import capped_threads
from .geometry import distances
from .io import _provenance, _zarr
from .io._zarr import chunk_slices
from .records import Records
from .scenario import Scenario
from .stations import Stations

__all__ = ["simulate", "run_chunk", "chunk_slices", "default_chunk_size", "check_stations", "check_records"]

PathLike = str | os.PathLike[str]


def run_chunk(simulator: _brontide.Simulator | Any, stations_chunk: Stations,
              scenario: Scenario | None = None) -> npt.NDArray[np.float32]:
    """The records (3, k, n_time) of `stations_chunk`, float32 cm/s² (one `run_stations` call).

    With the `scenario` the simulator was made from, each station also gets its own
    site (its Vs30 and κ, where they differ from the crust's) and, with the
    scenario's `Variability`, its drawn terms (`brontide._site`); without it, the
    simulation's records as they come. `simulator` may be a `broadband.BandSimulator`
    (records of another band; the site and drawn terms then apply to them).
    """
    if scenario is None:
        return simulator.run_stations(**stations_chunk.module_arrays())
    return _site.run_stations(simulator, scenario, stations_chunk, scenario.record.dt)


def default_chunk_size(n_station: int, threads: int) -> int:
    """About four chunks per thread, at most 8 stations each, so Ctrl-C answers within a few seconds."""
    return max(1, min(8, math.ceil(n_station / (4 * max(threads, 1)))))


def _names(stations: Stations, index: npt.NDArray[np.intp], limit: int = 5) -> str:
    names = [stations.name[int(i)] for i in index[:limit]]
    more = f" and {len(index) - limit} more" if len(index) > limit else ""
    return ", ".join(names) + more


def check_stations(scenario: Scenario, stations: Stations) -> list[str]:
    """Warnings about stations whose records will be empty or cut short."""
    return scenario.check_stations(stations)


def check_records(acceleration: npt.NDArray[np.float32], stations: Stations) -> list[str]:
    """Warnings about records that came back all zero or not finite."""
    out = []
    finite = np.isfinite(acceleration).all(axis=(0, 2))
    bad = np.nonzero(~finite)[0]
    if len(bad):
        out.append(f"{len(bad)} record(s) hold NaN or infinite values: {_names(stations, bad)}")
    zero = np.nonzero(finite & ~np.any(acceleration != 0, axis=(0, 2)))[0]
    if len(zero):
        out.append(f"{len(zero)} record(s) are all zero: {_names(stations, zero)}")
    return out


class _Abandoned(Exception):
    """A chunk left part-way because the run stops; its records are not kept."""


class _Threads:
    """The thread-pool executor: a chunk is run station by station on a pool thread; its records come back.

    Each station is one `run_chunk` call, so that a pool thread can stop between
    two stations when the run stops (the module cannot stop a station half-way).
    `close` stops the threads and waits until every one has returned: none is left
    inside the compiled module, whatever Ctrl-Cs come meanwhile.
    """

    def __init__(self, simulator: _brontide.Simulator | Any, scenario: Scenario, job: _chunks.Job,
                 threads: int) -> None:
        self.simulator, self.job, self.threads = simulator, job, threads
        # The scenario, where the package adds to the simulation's records (own sites, drawn terms).
        self.scenario = scenario if _site.adds_anything(scenario, job.stations) else None
        self.pending: dict[Future[npt.NDArray[np.float32]], int] = {}
        self.queue: queue.SimpleQueue[tuple[Future[npt.NDArray[np.float32]], Stations] | None] = \
            queue.SimpleQueue()
        # Set when the running chunks are to be left after their current station.
        self.stop = threading.Event()
        self.workers = [threading.Thread(target=self._work, name=f"brontide-{i}", daemon=True)
                        for i in range(threads)]
        for t in self.workers:
            t.start()

    def _work(self) -> None:
        while True:
            item = self.queue.get()
            if item is None:
                return
            fut, stations = item
            if not fut.set_running_or_notify_cancel():
                continue
            try:
                fut.set_result(self._run(stations))
            except BaseException as e:  # handed to the main thread with the chunk
                fut.set_exception(e)

    def _run(self, stations: Stations) -> npt.NDArray[np.float32]:
        n = len(stations)
        if n == 0:
            return self._run_chunk(stations)
        out: npt.NDArray[np.float32] | None = None
        for i in range(n):
            if self.stop.is_set():
                raise _Abandoned()
            one = self._run_chunk(stations[i:i + 1])
            if out is None:
                out = np.empty((one.shape[0], n, one.shape[2]), dtype=one.dtype)
            out[:, i:i + 1, :] = one
        assert out is not None
        return out

    def _run_chunk(self, stations: Stations) -> npt.NDArray[np.float32]:
        return run_chunk(self.simulator, stations) if self.scenario is None \
            else run_chunk(self.simulator, stations, self.scenario)

    def close(self) -> None:
        """Stops the threads after their current station and waits for every one to return.

        A Ctrl-C during the wait does not end it (a thread still inside the module
        must not outlive the interpreter); it is raised once the threads are back.
        """
        self.stop.set()
        for _ in self.workers:
            self.queue.put(None)
        interrupted = False
        for t in self.workers:
            while t.is_alive():
                try:
                    t.join(timeout=0.5)
                except KeyboardInterrupt:
                    interrupted = True
        if interrupted:
            raise KeyboardInterrupt

    def capacity(self) -> int:
        return 2 * self.threads

    def submit(self, job: int, chunk: int) -> None:
        fut: Future[npt.NDArray[np.float32]] = Future()
        self.pending[fut] = chunk
        self.queue.put((fut, self.job.stations[self.job.slices[chunk]]))

    def _finished(self, futures: set[Future[npt.NDArray[np.float32]]]) -> list[_chunks.Finished]:
        out = []
        for fut in futures:
            chunk = self.pending.pop(fut)
            error = fut.exception()
            out.append(_chunks.Finished(0, chunk, error=error) if error is not None
                       else _chunks.Finished(0, chunk, records=fut.result()))
        return out

    def wait(self) -> list[_chunks.Finished]:
        # A timeout, so that the main thread sees Ctrl-C within half a second.
        finished, _ = wait(self.pending, timeout=0.5, return_when=FIRST_COMPLETED)
        return self._finished(finished)

    def cancel(self, interrupted: bool = True) -> list[_chunks.Finished]:
        # Chunks not started are cancelled. With a store the running ones finish and
        # are kept; a second Ctrl-C leaves them after their current station (they run
        # again on resume). Without a store nothing would keep them: they are left
        # after their current station at once.
        for fut in self.pending:
            fut.cancel()
        running = {fut for fut in self.pending if not fut.cancelled()}
        self.pending = {fut: self.pending[fut] for fut in running}
        if self.job.store is None:
            self.stop.set()
            done = {fut for fut in running if fut.done()}
            self.pending = {fut: self.pending[fut] for fut in done}
            return self._finished(done)
        if interrupted and running and not all(fut.done() for fut in running):
            print(f"brontide: waiting for {len(running)} running chunk(s) to finish and be kept "
                  "(Ctrl-C stops them after their current station; they run again on resume)", file=sys.stderr,
                  flush=True)
        wait(running)
        return self._finished(running)


def simulate(
    scenario: Scenario,
    stations: Stations,
    *,
    threads: int | None = None,
    chunk_size: int | None = None,
    progress: bool = True,
    store: PathLike | None = None,
    band: str | None = None,
    f_match_hz: float | None = None,
) -> Records:
    """Simulates every station and returns its records.

    `band`: ``high`` (the stochastic records), ``low`` (the low frequencies from the
    layered crust's Green's functions, low-passed at `f_match_hz`) or ``broadband``
    (the two merged at `f_match_hz`); see `brontide.broadband`. Either, when not
    given, is the scenario's (its ``[broadband]`` table: by default ``high`` and 1 Hz).

    Stations run in chunks of `chunk_size` on `threads` threads (default: all cores).
    With `store` (a Zarr v3 folder, see `brontide.io`) each finished chunk is
    written as it completes; calling again with the same scenario and stations
    resumes, skipping finished chunks; a store of another scenario or station list
    is refused. On Ctrl-C the running chunks finish and are kept, and
    KeyboardInterrupt is raised. When a chunk fails, every chunk that finished is
    kept in the store and the chunk's error is raised, saying how many stations are
    kept. Shows warnings (`BrontideWarning`) for stations outside the record's reach
    and for records that come back zero or not finite.
    """
    if not isinstance(scenario, Scenario):
        raise InputError(f"must be a brontide.Scenario, not {type(scenario).__name__}", field="scenario")
    if not isinstance(stations, Stations):
        raise InputError(f"must be brontide.Stations, not {type(stations).__name__}", field="stations")
    threads = (os.cpu_count() or 1) if threads is None else capped_threads(threads)
    band, f_match_hz = _band.resolve(scenario, band, f_match_hz)
    n = len(stations)
    chunk_size = default_chunk_size(n, threads) if chunk_size is None else chunk_size
    if chunk_size < 1:
        raise InputError("must be at least 1", field="chunk_size", value=chunk_size)
    _chunks.check_memory(n, scenario.n_time, threads)
    for text in check_stations(scenario, stations):
        warnings.warn(text, BrontideWarning, stacklevel=2)
    _site.check_available(scenario, stations)
    sim: Any = scenario.simulator()
    n_time = scenario.n_time
    dt = _chunks.records_dt(scenario.record.dt)
    fingerprint = scenario.fingerprint()
    band_keys: dict[str, str] = {}
    keep: Any = None  # keeps the Green's function table beside the store, once the store has taken the run
    if band != "high":
        from . import broadband

        kept = None if store is None else broadband.kept_table_path(store)
        table = broadband.green_table(scenario, stations, f_match_hz=f_match_hz, threads=threads, kept=kept)
        if kept is not None:
            keep = functools.partial(broadband.save_table, table, kept)
        sim = broadband.BandSimulator(scenario, table, band, f_match_hz, simulator=sim)
        fingerprint = broadband.band_fingerprint(fingerprint, band, f_match_hz)
        band_keys = broadband.band_provenance(band, f_match_hz)
    dist = distances(scenario.segments, stations.longitude_deg.astype(np.float32),
                     stations.latitude_deg.astype(np.float32))
    out = np.zeros((3, n, n_time), dtype=np.float32)
    group = None
    if store is not None:
        # Refuses another run's store, takes the writer's lock, and unmarks damaged chunks.
        group = _zarr.create_or_open(store, fingerprint=fingerprint, stations=stations, n_time=n_time, dt=dt,
                                     chunk_size=chunk_size, distances=dist,
                                     added={**_site.describe(scenario, stations), **band_keys})
    try:
        if keep is not None:
            keep()
        if group is not None:
            chunk_size = _zarr.chunk_size_of(group)
        slices = chunk_slices(n, chunk_size)
        done = _zarr.completed(group) if group is not None else np.zeros(len(slices), dtype=bool)
        if group is not None:
            stored = _zarr.get_array(group, "acceleration")
            for i in np.nonzero(done)[0]:
                out[:, slices[i], :] = stored[:, slices[i], :]
        job = _chunks.Job(stations=stations, slices=slices, done=done, out=out, store=group,
                          store_path=None if store is None else os.fspath(store))
        bar = _chunks.progress_bar(n, job.stations_done(), progress)
        executor = _Threads(sim, scenario, job, threads)
        try:
            _chunks.run([job], executor, bar)
        finally:
            try:
                executor.close()  # every pool thread is back before anything goes on
            finally:
                if bar is not None:
                    bar.close()
    finally:
        if store is not None:
            _zarr.release(store)
    for text in check_records(out, stations):
        warnings.warn(text, BrontideWarning, stacklevel=2)
    return Records(acceleration=out, dt=dt, stations=stations, rrup_km=dist[0], rjb_km=dist[1],
                   rhyp_km=dist[2], azimuth_deg=dist[3], rx_km=dist.rx_km, ry0_km=dist.ry0_km,
                   fingerprint=fingerprint, provenance={**_provenance.provenance(),
                                                        **_site.describe(scenario, stations), **band_keys})
