"""What the low frequencies of broadband records cost on the example, beside the stochastic part.

    python bench/broadband_cost.py [--repeat 3] [--table FILE.pkl]

On examples/scenario.toml and its stations, one thread: the CPU time of the
Green's function table (the library's own process, paid once per scenario and
station list), then per station the CPU time of the low-frequency summation
with the table reused, of the stochastic records, and of the merge; the table's
memory and the working memory of one station's summation. `--table` keeps the
table in a file (read if it exists, written otherwise) so repeated runs skip
its computation. Prints a table of medians over `--repeat` runs and the load.
"""

from __future__ import annotations

import argparse
import os
import pickle
import resource
import statistics
import time
from dataclasses import replace
from pathlib import Path

import brontide
from brontide import broadband as bb

ROOT = Path(__file__).resolve().parent.parent


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--table", default=None, metavar="FILE.pkl")
    a = ap.parse_args()
    sc = brontide.Scenario.load(ROOT / "examples" / "scenario.toml")
    st = sc.read_stations(ROOT / "examples" / "stations.txt")
    n = len(st)
    table_cpu = float("nan")
    if a.table and os.path.exists(a.table):
        with open(a.table, "rb") as f:
            table = pickle.load(f)
        table = replace(table, spectra=table.spectra.astype("complex64"))
    else:
        c0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        s0 = time.process_time()
        table = bb.green_table(sc, st)
        c1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        table_cpu = (c1.ru_utime + c1.ru_stime - c0.ru_utime - c0.ru_stime) + time.process_time() - s0
        if a.table:
            with open(a.table, "wb") as f:
                pickle.dump(table, f)
    sim = sc.simulator()
    arrays = st.module_arrays()
    low_t, high_t, merge_t = [], [], []
    for _ in range(a.repeat):
        c0 = time.thread_time()
        low = bb._low_frequency(sc, arrays["longitude_deg"], arrays["latitude_deg"], table)
        c1 = time.thread_time()
        high = sim.run_stations(**arrays)
        c2 = time.thread_time()
        bb.band_records(high, sc.record.dt, low, "broadband")
        c3 = time.thread_time()
        low_t.append((c1 - c0) / n)
        high_t.append((c2 - c1) / n)
        merge_t.append((c3 - c2) / n)
    k = sc.subfault_count
    # The two neighbours' Green's functions gathered (complex64), and the per-row source terms and their
    # temporaries (complex128).
    work = 2 * k * 8 * table.n_freq * 8 + 3 * 2 * k * table.n_freq * 16
    print(f"example: {n} stations, {k} subfaults, {sc.n_time} samples; {table.library}")
    print(f"table: {len(table.depths_km)} depths x {len(table.distances_km)} distances "
          f"({table.distances_km[0]:g}-{table.distances_km[-1]:g} km), dt {table.dt:g} s, "
          f"{table.n_freq} frequencies; {table.nbytes / 2**20:.1f} MiB; CPU {table_cpu:.1f} s (once)")
    print(f"per station, CPU ms (median of {a.repeat}): low {1e3 * statistics.median(low_t):.1f}, "
          f"high {1e3 * statistics.median(high_t):.1f}, merge {1e3 * statistics.median(merge_t):.1f}")
    print(f"working memory of one station's summation: {work / 2**20:.1f} MiB")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
