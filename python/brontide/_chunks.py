"""The runner core: stations in chunks, progress, Ctrl-C, finished chunks into the store, resumption.

Both runners are this loop driving an executor: the thread pool of
`brontide.runner` and the Dask client of `brontide.distributed`. An executor
does three things (`Executor`): start a chunk, hand back the chunks that
finished, and cancel what has not started. Everything else is done here, once:

- the chunks still to run are those the completion mask does not mark (a
  resumed store marks the ones an earlier run finished, by either runner);
- at most `Executor.capacity` chunks are in flight, submitted in job order, so
  a cluster holds the Simulators of only a few realisations at a time;
- a chunk handed back as records is put in place and, with a store, written to
  it (records first, then the chunk's entry of the mask); a chunk whose worker
  wrote the store itself comes back as two flags per station;
- Ctrl-C (or any interruption): nothing new starts, the chunks that still
  finish are kept, and the interruption goes on;
- a chunk that fails: nothing new starts, every chunk that finished (or still
  finishes) is kept, and the chunk's error is raised, saying with a store how
  many stations are kept and how to resume.

A station's record depends only on the scenario and its own inputs and seed, so
records assembled from chunks are bit-identical to one `run_stations` call.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from ._errors import InputError
from .io import _zarr
from .stations import Stations

__all__ = ["Job", "Finished", "Executor", "run", "progress_bar", "chunk_flags", "records_dt", "check_memory",
           "available_memory"]

F32 = npt.NDArray[np.float32]
Flags = npt.NDArray[np.bool_]


def records_dt(dt: float) -> float:
    """The sampling interval the records carry: the user's ``dt``, not its single-precision rounding.

    The module computes with the single-precision step, which for ``dt = 0.01``
    is 0.009999999776; that number, carried into ObsPy, would make traces run at
    100.0000022 Hz. A scenario that holds only the rounded step gives back the
    shortest decimal that rounds to it, which is what the user wrote (0.01) and
    the same step for the module; a scenario that holds the user's double keeps it.
    """
    f32 = np.float32(dt)
    if float(f32) != dt:
        return float(dt)
    return float(np.format_float_positional(f32, unique=True, trim="-"))


def available_memory() -> int | None:
    """The memory this machine can give a new allocation now (bytes), or None when it cannot be known."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return int(os.sysconf("SC_AVPHYS_PAGES")) * int(os.sysconf("SC_PAGE_SIZE"))
    except (AttributeError, ValueError, OSError):
        return None


#: Working space of one station on one thread, in single-precision values per sample of the record:
#: its spectra and time series (about 4.5 measured on one station of 1.5e7 samples), with a margin.
_WORK_VALUES_PER_SAMPLE = 8


def memory_needed(n_station: int, n_time: int, threads: int, copies: int = 1) -> int:
    """Bytes a run holds at its peak: its records (`copies` times) and each thread's working space."""
    records = 3 * n_station * n_time * 4
    return copies * records + max(threads, 1) * _WORK_VALUES_PER_SAMPLE * n_time * 4


def check_memory(n_station: int, n_time: int, threads: int, copies: int = 1) -> None:
    """Refuses, before any simulation, a run whose records and working space cannot fit in the memory available."""
    need = memory_needed(n_station, n_time, threads, copies)
    free = available_memory()
    if free is None or need <= free:
        return
    gib = 2.0**30
    raise InputError(f"needs about {need / gib:.1f} GiB ({n_station} stations x {n_time} samples x 3 components "
                     f"of float32 records, held in memory with a store too, plus the working space of "
                     f"{threads} thread(s)); this machine has {free / gib:.1f} GiB available: split the "
                     "station list, use fewer threads, or shorten [record] duration_s or raise dt",
                     field="memory")


def chunk_flags(acceleration: F32) -> Flags:
    """(2, k): per station, whether its record is finite, and whether it is not all zero."""
    finite = np.isfinite(acceleration).all(axis=(0, 2))
    return np.stack([finite, np.any(acceleration != 0, axis=(0, 2))])


@dataclass
class Job:
    """One set of records being made (a run, or one realisation): its chunks, what is done, where they go.

    `out` holds the records in memory (None when only the store gets them);
    `store` is the store this process writes the handed-back chunks to (None
    when there is none, or when the executor's workers write it themselves);
    `store_path` names the store either way.
    """

    stations: Stations
    slices: list[slice]
    done: npt.NDArray[np.bool_]
    out: F32 | None = None
    store: Any = None
    store_path: str | None = None
    flags: Flags = field(init=False)

    def __post_init__(self) -> None:
        self.flags = np.ones((2, len(self.stations)), dtype=bool)

    def stations_done(self) -> int:
        return sum(s.stop - s.start for s, d in zip(self.slices, self.done) if d)


@dataclass
class Finished:
    """A chunk that came back: its records, or its flags when its worker stored them, or its error."""

    job: int
    chunk: int
    records: F32 | None = None
    flags: Flags | None = None
    error: BaseException | None = None


class Executor(Protocol):
    """What runs the chunks: a thread pool, a cluster."""

    def capacity(self) -> int:
        """How many chunks may be in flight now."""

    def submit(self, job: int, chunk: int) -> None:
        """Starts chunk `chunk` of job `job`."""

    def wait(self) -> list[Finished]:
        """Chunks that finished since the last call; waits for at least one, or for a short while."""

    def cancel(self, interrupted: bool = True) -> list[Finished]:
        """Starts nothing more; returns the chunks that still finish (their records are kept). `interrupted`:
        the run stops for Ctrl-C (else for an error, which says why itself)."""


def progress_bar(total: int, initial: int, enabled: bool, desc: str = "simulating") -> Any:
    """A progress bar counting stations, or None."""
    if not enabled:
        return None
    from tqdm import tqdm

    return tqdm(total=total, initial=initial, unit="station", desc=desc, dynamic_ncols=True, smoothing=0.1)


def run(jobs: list[Job], executor: Executor, bar: Any = None, describe: Callable[[], str] | None = None) -> None:
    """Runs every chunk of `jobs` that is not done on `executor`; returns when all are done.

    `bar` (a tqdm-like object, or None) is updated with each chunk's stations and,
    with `describe`, given a new description; the caller made it and closes it.
    """
    queue = iter([(k, i) for k, job in enumerate(jobs) for i in range(len(job.slices)) if not job.done[i]])
    in_flight = 0

    def accept(f: Finished) -> None:
        job = jobs[f.job]
        where = job.slices[f.chunk]
        if f.records is not None:
            if job.out is not None:
                job.out[:, where, :] = f.records
            if job.store is not None:
                _zarr.write_chunk(job.store, f.chunk, f.records)
            job.flags[:, where] = chunk_flags(f.records)
        elif f.flags is not None:
            job.flags[:, where] = f.flags
        job.done[f.chunk] = True
        if bar is not None:
            bar.update(where.stop - where.start)
            if describe is not None:
                bar.set_description(describe(), refresh=False)

    def keep(finished: list[Finished]) -> None:
        # The run stops: keep what finished, whatever else goes wrong on the way out.
        for f in finished:
            if f.error is None:
                try:
                    accept(f)
                except Exception:
                    pass

    failed: Finished | None = None
    try:
        while failed is None:
            while in_flight < executor.capacity():
                item = next(queue, None)
                if item is None:
                    break
                executor.submit(*item)
                in_flight += 1
            if in_flight == 0:
                return
            finished = executor.wait()
            in_flight -= len(finished)
            failed = next((f for f in finished if f.error is not None), None)
            if failed is not None:
                keep(finished)
            else:
                for f in finished:
                    accept(f)
    except BaseException as e:
        keep(executor.cancel(interrupted=isinstance(e, KeyboardInterrupt)))
        raise
    keep(executor.cancel(interrupted=False))
    assert failed.error is not None
    hinted = _with_resume_hint(failed.error, jobs)
    if hinted is failed.error:
        raise hinted
    raise hinted from failed.error


def _with_resume_hint(error: BaseException, jobs: list[Job]) -> BaseException:
    """The chunk's error, saying (with a store) how many stations are kept and how to resume."""
    stored = [job for job in jobs if job.store_path is not None]
    if stored:
        kept = sum(job.stations_done() for job in stored)
        total = sum(len(job.stations) for job in stored)
        paths = [job.store_path for job in stored if job.store_path is not None]
        where = paths[0] if len(paths) == 1 else os.path.dirname(paths[0])
        hint = f"{kept} of {total} stations are kept in {where}; run again with the same store to resume"
        if type(error) is InputError:
            error = InputError(f"{error.problem}; {hint}", field=error.field, value=error.value, file=error.file,
                               line=error.line)
        elif type(error) in (ValueError, RuntimeError):
            error = type(error)(f"{error}; {hint}")
        else:
            error.add_note(hint)
    return error
