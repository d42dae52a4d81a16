"""CPU time per station of the reference scenario, on one thread.

    python bench/station_cost.py [--stations 40] [--repeat 3]

A wall-clock rate measures the machine as much as the code: on a machine shared
with other work it falls with the load. The CPU time of the thread that runs
the stations counts only the work done for them, so on a busy machine it is the
steadier figure; its inverse is the one-thread rate of an idle core, up to cache
and clock effects. Prints the wall and CPU time per station of each repetition,
the median CPU figure, and the load average. Uses the reference scenario in
bench/scenario.py.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenario  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stations", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    sim = scenario.simulator()
    st = scenario.stations(a.stations)
    sim.run_stations(**scenario.stations(2))  # warm-up: transform plans, page faults
    cpu = []
    for i in range(a.repeat):
        w0, c0 = time.perf_counter(), time.thread_time()
        sim.run_stations(**st)  # runs on this thread, the interpreter lock released
        w1, c1 = time.perf_counter(), time.thread_time()
        cpu.append((c1 - c0) / a.stations)
        print(f"run {i + 1}: wall {1e3 * (w1 - w0) / a.stations:.1f} ms/station, "
              f"cpu {1e3 * cpu[-1]:.1f} ms/station")
    med = statistics.median(cpu)
    print(f"median cpu {1e3 * med:.1f} ms/station = {1 / med:.2f} stations/s per busy core")
    print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
