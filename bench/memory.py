"""Peak memory of a large station batch of the reference scenario.

    python bench/memory.py [--stations 1000] [--calls 2]

Prints, per call, the output size, the resident memory before the first call,
the peak, and what the peak holds beyond the interpreter and the output array
(the working memory of the station loop). Repeated calls show whether memory
grows. Uses the reference scenario in bench/scenario.py.
"""

from __future__ import annotations

import argparse
import gc
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario  # noqa: E402


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stations", type=int, default=1000)
    ap.add_argument("--calls", type=int, default=2)
    a = ap.parse_args()
    sim = scenario.simulator()
    st = scenario.stations(a.stations)
    base = rss_mib()
    for k in range(a.calls):
        t0 = time.perf_counter()
        acc = sim.run_stations(**st)
        elapsed = time.perf_counter() - t0
        out = acc.nbytes / 2**20
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"call {k}: {a.stations} stations in {elapsed:.1f} s; output {out:.1f} MiB; "
              f"rss before {base:.1f} MiB; peak {peak:.1f} MiB; beyond interpreter and output {peak - base - out:.1f} MiB",
              flush=True)
        del acc
        gc.collect()


if __name__ == "__main__":
    main()
