"""Verified lazy reads of a records store against Zarr's own unverified reads.

A store of 500 stations x 20 000 samples (3 components, float32: 120 MB) in
chunks of 10 stations (50 chunks), filled with noise, is read whole through
Dask three ways, alternately, `--repeats` times each:

- ``unverified``: ``dask.array.from_zarr(store, component="acceleration")``,
  which reads every chunk as Zarr gives it (a deleted chunk reads as zeros);
- ``lazy_acceleration``: `brontide.io._zarr.lazy_acceleration`, every chunk
  checked against its SHA-256 as it is read (opening included: the folder and
  the metadata are verified once);
- ``open_records_dataset``: the same through the labelled xarray dataset.

Prints the median wall time of each and its ratio to the unverified read, and
the same of the CPU time of this process (the steadier figure on a shared
machine; it leaves out the workers of the process pool), for
Dask's threaded scheduler and, with ``--scheduler processes``, its process pool
(the blocks' functions are then pickled to the workers). Run on demand, on an
otherwise idle machine:

    .venv/bin/python bench/store_read.py [--stations 500] [--samples 20000] [--chunk 10] [--repeats 7]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import brontide
from brontide.geometry import Distances
from brontide.io import _zarr, open_records_dataset


def make_store(path: str, n_station: int, n_time: int, chunk: int) -> None:
    rng = np.random.default_rng(1)
    names = [f"S{i:04d}" for i in range(n_station)]
    zeros = np.zeros(n_station)
    stations = brontide.Stations(name=names, longitude_deg=np.linspace(10, 11, n_station),
                                 latitude_deg=np.full(n_station, 45.0), kappa_s=zeros + 0.04,
                                 q_frequency_exponent=zeros + 0.6, vs30_m_s=zeros + 760.0, seed=1)
    distances = Distances(zeros + 10, zeros + 10, zeros + 12, zeros, zeros, zeros)
    g = _zarr.create_or_open(path, fingerprint="bench", stations=stations, n_time=n_time, dt=0.01,
                             chunk_size=chunk, distances=distances)
    try:
        for i, s in enumerate(_zarr.chunk_slices(n_station, chunk)):
            block = rng.standard_normal((3, s.stop - s.start, n_time), dtype=np.float32)
            _zarr.write_chunk(g, i, block)
    finally:
        _zarr.release(path)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stations", type=int, default=500)
    parser.add_argument("--samples", type=int, default=20000)
    parser.add_argument("--chunk", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--scheduler", choices=("threads", "processes", "synchronous"), default="threads")
    args = parser.parse_args()
    import dask.array as da

    with tempfile.TemporaryDirectory(prefix="brontide-bench-") as tmp:
        path = os.path.join(tmp, "records.zarr")
        make_store(path, args.stations, args.samples, args.chunk)
        size = 3 * args.stations * args.samples * 4 / 1e6
        n_chunk = len(_zarr.chunk_slices(args.stations, args.chunk))
        print(f"store: {args.stations} stations x {args.samples} samples ({size:.0f} MB, {n_chunk} chunks); "
              f"scheduler {args.scheduler}; {args.repeats} repeats; machine has {os.cpu_count()} cores")
        ways = {
            "unverified": lambda: da.from_zarr(path, component="acceleration").compute(scheduler=args.scheduler),
            "lazy_acceleration": lambda: _zarr.lazy_acceleration(path).compute(scheduler=args.scheduler),
            "open_records_dataset": lambda: open_records_dataset(path)["acceleration"].data.compute(
                scheduler=args.scheduler),
        }
        reference = ways["unverified"]()
        for name, read in ways.items():  # a first read of each, untimed: imports, the page cache, the pool
            assert np.array_equal(read(), reference), name
        times: dict[str, list[float]] = {name: [] for name in ways}
        cpu: dict[str, list[float]] = {name: [] for name in ways}
        for _ in range(args.repeats):
            for name, read in ways.items():
                start, start_cpu = time.perf_counter(), time.process_time()
                read()
                times[name].append(time.perf_counter() - start)
                cpu[name].append(time.process_time() - start_cpu)
        base, base_cpu = statistics.median(times["unverified"]), statistics.median(cpu["unverified"])
        for name, got in times.items():
            med, med_cpu = statistics.median(got), statistics.median(cpu[name])
            print(f"{name:>22}: wall median {med:.3f} s (min {min(got):.3f}), {med / base:.2f} x unverified; "
                  f"CPU (this process) median {med_cpu:.3f} s, {med_cpu / base_cpu:.2f} x")


if __name__ == "__main__":
    main()
