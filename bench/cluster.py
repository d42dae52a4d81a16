"""Stations per second of the reference scenario on a local Dask cluster, against the thread runner.

    python bench/cluster.py [--stations 40] [--chunk-size 4] [--overhead-stations 200] [--repeat 3]

Runs the reference scenario (built by bench/scenario.py's builders, as
package data) with the thread runner on 1 and 2 threads and with the Dask runner
on local clusters of 1 and 2 worker processes of one thread each, and prints
stations/s and the ratio to the thread runner. The cluster's start and the
workers' imports are not timed; the Simulator's preparation on each worker is.

Then the overhead per task: the small test scenario (a few milliseconds per
station) in one-station chunks on 1 worker process against 1 thread, without and
with a store; (cluster time - thread time) / tasks is what a task costs beyond
its stations: submission, scheduling, shipping the stations and the records, and
with a store the worker's write of the chunk and its mask entry (the thread
runner writes the same store in its main thread).

Run on demand, on an otherwise idle machine.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import time
import types
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import scenario as reference  # noqa: E402

import brontide  # noqa: E402
from brontide import distributed as bd  # noqa: E402


def reference_scenario() -> brontide.Scenario:
    """The reference scenario as package data: its builders' arguments, captured instead of built."""
    real = reference.b
    reference.b = types.SimpleNamespace(  # type: ignore[assignment]
        FaultSegment=lambda **kw: kw, SlipModel=lambda segments: segments, VelocityModel1D=lambda **kw: kw,
        SourceParameters=lambda **kw: kw, PathParameters=lambda **kw: kw, SiteParameters=lambda **kw: kw,
        RecordParameters=lambda **kw: kw, HfConfig=lambda **kw: kw)
    try:
        segments: Any = reference.slip_model()
        crust: Any = reference.velocity_model()
        config: Any = reference.config()
    finally:
        reference.b = real
    scenario = brontide.Scenario(
        segments=tuple(brontide.Segment(**s) for s in segments), crust=brontide.VelocityModel(**crust),
        source=brontide.SourceParameters(**config["source"]), path=brontide.PathParameters(**config["path"]),
        site=brontide.SiteParameters(**config["site"]), record=brontide.RecordParameters(**config["record"]),
        kappa_s=0.04, q_frequency_exponent=0.6, seed=20261213)
    # The capture is faithful: the same records as the builders' own Simulator.
    st = reference.stations(2)
    assert np.array_equal(scenario.simulator().run_stations(**st), reference.simulator().run_stations(**st))
    return scenario


def reference_stations(n: int) -> brontide.Stations:
    st = reference.stations(n)
    return brontide.Stations(name=[f"S{i:05d}" for i in range(n)], longitude_deg=st["longitude_deg"],
                             latitude_deg=st["latitude_deg"], kappa_s=0.04, q_frequency_exponent=0.6, seed=1)


def timed(f: Any) -> tuple[float, Any]:
    t0 = time.perf_counter()
    out = f()
    return time.perf_counter() - t0, out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stations", type=int, default=40)
    ap.add_argument("--chunk-size", type=int, default=4)
    ap.add_argument("--overhead-stations", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3, help="runs of each, interleaved; medians are shown")
    a = ap.parse_args()

    from distributed import Client, LocalCluster

    scenario = reference_scenario()
    stations = reference_stations(a.stations)
    small = brontide.Scenario.load(HERE.parent / "tests" / "data" / "small.toml")
    k = np.arange(a.overhead_stations)
    few = brontide.Stations(name=[f"T{i:05d}" for i in k], longitude_deg=10.0 + 0.1 * np.cos(k),
                            latitude_deg=45.0 + 0.1 * np.sin(k), kappa_s=0.04, q_frequency_exponent=0.6, seed=7)
    tmp = Path(tempfile.mkdtemp(prefix="brontide-bench-"))
    print(f"reference scenario: {scenario.subfault_count} subfaults, {scenario.n_time} samples; "
          f"{a.stations} stations in chunks of {a.chunk_size}; medians of {a.repeat} interleaved runs")
    expected = brontide.simulate(scenario, stations, threads=2, chunk_size=a.chunk_size, progress=False)
    try:
        for n in (1, 2):
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0") as c, \
                    Client(c) as client:
                client.run(__import__, "brontide.distributed")  # the workers' imports belong to their start
                thread_t, cluster_t = [], []
                for _ in range(a.repeat):  # interleaved, so that both see the same load of the machine
                    t, _ = timed(lambda: brontide.simulate(scenario, stations, threads=n, chunk_size=a.chunk_size,
                                                           progress=False))
                    thread_t.append(t)
                    t, rec = timed(lambda: bd.simulate(client, scenario, stations, chunk_size=a.chunk_size,
                                                       progress=False))
                    assert rec == expected
                    cluster_t.append(t)
                thread_rate = a.stations / float(np.median(thread_t))
                rate = a.stations / float(np.median(cluster_t))
                print(f"thread runner, {n} thread(s):            {thread_rate:7.3f} stations/s")
                print(f"Dask runner, {n} worker process(es):     {rate:7.3f} stations/s "
                      f"({rate / thread_rate:.3f} of the thread runner)")
                if n != 1:
                    continue
                m = a.overhead_stations
                for label, with_store in (("no store", False), ("store", True)):
                    over = []
                    for r in range(a.repeat):
                        ts, _ = timed(lambda: brontide.simulate(
                            small, few, threads=1, chunk_size=1, progress=False,
                            store=tmp / f"thread-{r}.zarr" if with_store else None))
                        tc, _ = timed(lambda: bd.simulate(
                            client, small, few, chunk_size=1, progress=False,
                            store=tmp / f"cluster-{r}.zarr" if with_store else None))
                        over.append((tc - ts) / m)
                    print(f"overhead per task, 1 worker, {label:8s}: {1e3 * float(np.median(over)):6.2f} ms "
                          f"({m} one-station tasks of the small scenario, cluster time - thread time)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
