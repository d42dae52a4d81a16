"""Running stations on a thread pool in chunks, with progress, a resumable store and clean interrupts.

`Simulator.run_stations` releases the interpreter lock for a whole batch and
cannot be interrupted inside it, so stations run in chunks: Ctrl-C is seen by
the main thread at once, no new chunk starts, the chunks already running finish
(about one chunk of time), their records are kept, and KeyboardInterrupt goes on.
A station's record depends only on its own inputs and seed, so records assembled
from chunks are bit-identical to one `run_stations` call over all stations.
"""

from __future__ import annotations

import math
import os
import warnings
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from typing import Any

import numpy as np
import numpy.typing as npt

import _brontide

from ._errors import BrontideWarning, InputError
from .geometry import distances
from .records import Records
from .scenario import Scenario
from .stations import Stations

__all__ = ["simulate", "run_chunk", "chunk_slices", "default_chunk_size", "check_stations", "check_records"]

PathLike = str | os.PathLike[str]


def run_chunk(simulator: _brontide.Simulator, stations_chunk: Stations) -> npt.NDArray[np.float32]:
    """The records (3, k, n_time) of `stations_chunk`, float32 cm/s² (one `run_stations` call)."""
    return simulator.run_stations(**stations_chunk.module_arrays())


def chunk_slices(n_station: int, chunk_size: int) -> list[slice]:
    """The stations of each chunk: consecutive runs of `chunk_size` (the last may be shorter)."""
    return [slice(i, min(i + chunk_size, n_station)) for i in range(0, n_station, chunk_size)]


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


def _progress(total: int, initial: int, enabled: bool) -> Any:
    if not enabled:
        return None
    from tqdm import tqdm

    return tqdm(total=total, initial=initial, unit="station", desc="simulating", dynamic_ncols=True,
                smoothing=0.1)


def simulate(
    scenario: Scenario,
    stations: Stations,
    *,
    threads: int | None = None,
    chunk_size: int | None = None,
    progress: bool = True,
    store: PathLike | None = None,
) -> Records:
    """Simulates every station and returns its records.

    Stations run in chunks of `chunk_size` on `threads` threads (default: all cores).
    With `store` (a Zarr v3 folder, see `brontide.store`) each finished chunk is
    written as it completes; calling again with the same scenario and stations
    resumes, skipping finished chunks; a store of another scenario or station list
    is refused. On Ctrl-C the running chunks finish and are kept, and
    KeyboardInterrupt is raised. Shows warnings (`BrontideWarning`) for stations
    outside the record's reach and for records that come back zero or not finite.
    """
    if not isinstance(scenario, Scenario):
        raise InputError(f"must be a brontide.Scenario, not {type(scenario).__name__}", field="scenario")
    if not isinstance(stations, Stations):
        raise InputError(f"must be brontide.Stations, not {type(stations).__name__}", field="stations")
    threads = (os.cpu_count() or 1) if threads is None else threads
    if threads < 1:
        raise InputError("must be at least 1", field="threads", value=threads)
    n = len(stations)
    chunk_size = default_chunk_size(n, threads) if chunk_size is None else chunk_size
    if chunk_size < 1:
        raise InputError("must be at least 1", field="chunk_size", value=chunk_size)
    for text in check_stations(scenario, stations):
        warnings.warn(text, BrontideWarning, stacklevel=2)
    sim = scenario.simulator()
    n_time = scenario.n_time
    fingerprint = scenario.fingerprint()
    dist = distances(scenario.segments, stations.longitude_deg.astype(np.float32),
                     stations.latitude_deg.astype(np.float32))
    out = np.zeros((3, n, n_time), dtype=np.float32)

    group = None
    if store is not None:
        from . import store as _store  # the [store] extra: only a run with a store needs Zarr

        group = _store.create_or_open(store, fingerprint=fingerprint, stations=stations, n_time=n_time,
                                      dt=scenario.record.dt, chunk_size=chunk_size, distances=dist)
        chunk_size = _store.chunk_size_of(group)
    slices = chunk_slices(n, chunk_size)
    done = _store.completed(group) if group is not None else np.zeros(len(slices), dtype=bool)
    if group is not None:
        stored = _store.get_array(group, "acceleration")
        for i in np.nonzero(done)[0]:
            out[:, slices[i], :] = stored[:, slices[i], :]
    todo = [i for i in range(len(slices)) if not done[i]]
    bar = _progress(n, sum(slices[i].stop - slices[i].start for i in np.nonzero(done)[0]), progress)

    def finish(fut: Future[npt.NDArray[np.float32]], index: int) -> None:
        acc = fut.result()
        out[:, slices[index], :] = acc
        if group is not None:
            _store.write_chunk(group, index, acc)
        if bar is not None:
            bar.update(slices[index].stop - slices[index].start)

    pending: dict[Future[npt.NDArray[np.float32]], int] = {}
    queue = iter(todo)
    try:
        with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="brontide") as pool:
            try:
                while True:
                    while len(pending) < 2 * threads:
                        index = next(queue, None)
                        if index is None:
                            break
                        pending[pool.submit(run_chunk, sim, stations[slices[index]])] = index
                    if not pending:
                        break
                    finished, _ = wait(pending, timeout=0.5, return_when=FIRST_COMPLETED)
                    for fut in finished:
                        finish(fut, pending.pop(fut))
            except KeyboardInterrupt:
                # Keep what is done: cancel chunks not started, let the running ones finish.
                for fut in pending:
                    fut.cancel()
                for fut, index in pending.items():
                    if not fut.cancelled():
                        try:
                            finish(fut, index)
                        except Exception:
                            pass
                raise
    finally:
        if bar is not None:
            bar.close()
    for text in check_records(out, stations):
        warnings.warn(text, BrontideWarning, stacklevel=2)
    return Records(acceleration=out, dt=scenario.record.dt, stations=stations, rrup_km=dist[0], rjb_km=dist[1],
                   rhyp_km=dist[2], azimuth_deg=dist[3], fingerprint=fingerprint)
