"""RotD50 throughput: brontide.measures.rotd against pyrotd, on one core.

1000 three-component records of 6000 samples (dt = 0.01 s; enveloped noise
band-limited to 0.1-25 Hz, the two horizontals partly correlated), RotD50 at
30 periods spaced evenly in logarithm from 0.01 s to 10 s, 5 % damping, all
180 angles in 1-degree steps.

pyrotd is timed on a subset of the records (default 5) and scaled to 1000;
it runs with its defaults (no zero padding, max_freq_ratio 5) and one process.

Wall and CPU (process) time are both printed: on a shared machine the CPU
time is the steadier figure. Run on demand, on an otherwise idle machine:
    .venv/bin/python bench/measures_rotd.py [--records 1000] [--pyrotd-records 5]
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from brontide import measures


def records(n_records: int, n_time: int, dt: float, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(n_time) * dt
    envelope = (t / 8.0) ** 2 * np.exp(-t / 8.0)
    f = np.fft.rfftfreq(n_time, dt)
    shape = (f / 0.1) ** 2 / (1 + (f / 0.1) ** 2) / (1 + (f / 25.0) ** 4)
    out = np.empty((3, n_records, n_time), dtype=np.float32)
    for c in range(3):
        noise = rng.standard_normal((n_records, n_time)) * envelope
        out[c] = np.fft.irfft(np.fft.rfft(noise, axis=-1) * shape, n_time, axis=-1)
    out[1] = 0.7 * out[1] + 0.3 * out[0]
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--pyrotd-records", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    dt, n_time = 0.01, 6000
    periods = np.geomspace(0.01, 10.0, 30)
    acc = records(args.records, n_time, dt)
    print(f"{args.records} records x 3 components x {n_time} samples, dt {dt} s, {periods.size} periods, "
          f"threads={args.threads} (machine has {os.cpu_count()} cores)")

    start, cpu = time.perf_counter(), time.process_time()
    ours = measures.rotd(acc[0], acc[1], dt, periods, percentiles=(50,), threads=args.threads)
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    print(f"brontide.measures.rotd: {elapsed:.2f} s wall, {cpu:.2f} s CPU "
          f"({cpu / args.records * 1e3:.2f} ms CPU per record)")

    if args.pyrotd_records < 1:
        return
    try:
        import pyrotd
    except ImportError:
        print("pyrotd not installed: skipped")
        return
    k = min(args.pyrotd_records, args.records)
    start, cpu = time.perf_counter(), time.process_time()
    ref = [
        pyrotd.calc_rotated_spec_accels(dt, acc[0, i].astype(np.float64), acc[1, i].astype(np.float64),
                                        1.0 / periods, 0.05, percentiles=[50])
        for i in range(k)
    ]
    elapsed_ref, cpu_ref = time.perf_counter() - start, time.process_time() - cpu
    print(f"pyrotd (defaults, one process): {elapsed_ref:.2f} s wall, {cpu_ref:.2f} s CPU for {k} records -> "
          f"{cpu_ref / k * args.records:.0f} s CPU scaled to {args.records} ({cpu_ref / k * 1e3:.0f} ms CPU per record)")
    spread = [np.max(np.abs(ours[i, 0] / np.asarray(r.spec_accel)[np.argsort(1 / np.asarray(r.osc_freq))] - 1))
              for i, r in enumerate(ref)]
    print(f"largest relative difference on those records: {max(spread) * 100:.2f} % "
          "(pyrotd unpadded and sampled at 10 points per period)")


if __name__ == "__main__":
    main()
