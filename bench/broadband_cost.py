"""What the low frequencies of broadband records cost on the example, beside the stochastic part.

    python bench/broadband_cost.py [--repeat 5] [--stations N] [--check]

On examples/scenario.toml and its stations (or the first N of them), one
thread, in one run: the CPU time of the Green's function table computed cold
(the library's own process included) and taken from the cache of computed
tables (a fresh temporary cache folder, removed at the end); then, over
`--repeat` runs, the median per-station CPU time of the low-frequency summation
(the table reused), in one call over all the stations and in one call per
station (as the thread runner calls it, so that a run can stop between two
stations: what a call sets up, the subfaults' slip-rate spectra, is then set
up for each station; the process's CPU time beside the thread's, which also
counts NumPy's BLAS threads), of the stochastic records and of the merge; the ratios;
the table's memory and the peak working memory of one station's summation
(traced), beside its count from the sizes that set it (subfaults × frequencies).
The table covers the distances of the stations taken: fewer stations may give
a shorter distance range and a cheaper table.

`--check` also computes the table with the library's own wavenumber settings
(its default step, L at least 15, and no convergence test: what the table used
before) and compares the stations' low band, low-passed at 1 Hz as the merge
takes it, on the records' grid: the largest difference of the waveforms over
their peak, of RotD50 at 1 to 10 s, and of the Fourier amplitude from 0.05 Hz
to f_match over its largest value in that band (several minutes of CPU).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np

import brontide
from brontide import broadband as bb

ROOT = Path(__file__).resolve().parent.parent


def cpu() -> float:
    """CPU time of this process and of its finished children (the library runs as one)."""
    c = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + c.ru_utime + c.ru_stime


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--stations", type=int, default=None, metavar="N", help="the first N stations only")
    ap.add_argument("--check", action="store_true",
                    help="compare the low band against a table of the library's own wavenumber settings")
    a = ap.parse_args()
    sc = brontide.Scenario.load(ROOT / "examples" / "scenario.toml")
    st = sc.read_stations(ROOT / "examples" / "stations.txt")
    if a.stations is not None:
        st = st[: a.stations]
    n = len(st)
    with tempfile.TemporaryDirectory() as cache:
        c0 = cpu()
        table = bb.green_table(sc, st, threads=1, cache=cache)
        cold = cpu() - c0
        c0, w0 = cpu(), time.perf_counter()
        cached = bb.green_table(sc, st, threads=1, cache=cache)
        warm, warm_wall = cpu() - c0, time.perf_counter() - w0
        assert np.array_equal(cached.spectra, table.spectra)
        file_mib = sum(f.stat().st_size for f in Path(cache).iterdir()) / 2**20
    sim = sc.simulator()
    arrays = st.module_arrays()
    low_t, single_t, single_p, high_t, merge_t = [], [], [], [], []
    for _ in range(a.repeat):
        c0 = time.thread_time()
        low = bb._low_frequency(sc, arrays["longitude_deg"], arrays["latitude_deg"], table)
        c1 = time.thread_time()
        high = sim.run_stations(**arrays)
        c2 = time.thread_time()
        bb.band_records(high, sc.record.dt, low, "broadband")
        c3 = time.thread_time()
        p3 = cpu()
        # As a runner calls it: a station at a time, the subfaults' terms made once per simulator.
        sub = bb._subfaults(sc, table)
        for j in range(n):
            bb._low_frequency(sc, arrays["longitude_deg"][j:j + 1], arrays["latitude_deg"][j:j + 1], table, sub)
        c4, p4 = time.thread_time(), cpu()
        low_t.append((c1 - c0) / n)
        high_t.append((c2 - c1) / n)
        merge_t.append((c3 - c2) / n)
        single_t.append((c4 - c3) / n)
        single_p.append((p4 - p3) / n)
    lo, one_lo, one_p, hi, mg = (statistics.median(t) for t in (low_t, single_t, single_p, high_t, merge_t))
    # One station's working memory, traced (NumPy reports its arrays to tracemalloc), and counted: the two
    # neighbouring Green's functions of every subfault gathered (2K x 8 x F complex64), the source terms and
    # their temporaries (about 3 x 2K x F complex128), the coefficients (2K x 3 x 8 float64).
    k, f = sc.subfault_count, table.n_freq
    one = {name: v[:1] for name, v in arrays.items()}
    tracemalloc.start()
    bb._low_frequency(sc, one["longitude_deg"], one["latitude_deg"], table)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    counted = 2 * k * 8 * f * 8 + 3 * 2 * k * f * 16 + 2 * k * 3 * 8 * 8
    print(f"example: {n} stations, {k} subfaults, {sc.n_time} samples; {table.library}; one thread")
    print(f"table: {len(table.depths_km)} depths x {len(table.distances_km)} distances "
          f"({table.distances_km[0]:g}-{table.distances_km[-1]:g} km), dt {table.dt:g} s, {f} frequencies; "
          f"{table.nbytes / 2**20:.1f} MiB in memory, {file_mib:.1f} MiB cached")
    print(f"table CPU: cold {cold:.1f} s, from the cache {warm:.2f} s ({warm_wall:.2f} s wall)")
    print(f"per station, CPU ms (median of {a.repeat}): low {1e3 * lo:.1f} (one call per station "
          f"{1e3 * one_lo:.1f}, the process {1e3 * one_p:.1f}), high {1e3 * hi:.1f}, merge {1e3 * mg:.1f}")
    print(f"ratios: low / high per station {lo / hi:.2f} (one call per station {one_lo / hi:.2f}); "
          f"table cold / high of {n} stations {cold / (hi * n):.1f}; "
          f"table from the cache / high of {n} stations {warm / (hi * n):.3f}")
    print(f"one station's summation: peak {peak / 2**20:.1f} MiB traced ({peak / (k * f):.0f} bytes x subfaults x "
          f"frequencies), {counted / 2**20:.1f} MiB counted; it does not grow with the stations")
    if a.check:
        check(sc, st, table)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def low_band(sc: brontide.Scenario, st: brontide.Stations, table: bb.GreenTable) -> np.ndarray:
    low = bb.low_frequency(sc, st, table)
    zeros = np.zeros((3, len(st), sc.n_time), dtype=np.float32)
    return bb.band_records(zeros, sc.record.dt, low, "low").astype(np.float64)


def check(sc: brontide.Scenario, st: brontide.Stations, table: bb.GreenTable) -> None:
    from brontide import measures

    c0 = cpu()
    ref_table = bb.compute_table(bb._model_rows(sc), table.depths_km, table.distances_km, f_max_hz=2.5,
                                 duration_s=sc.n_time * sc.record.dt, latest_s=max(
                                     float(np.max(s.rupture_time_s + s.rise_time_s)) for s in sc.segments),
                                 threads=1, options={"Length": 0.0, "keps": -1.0})
    ref_cpu = cpu() - c0
    ref, new = low_band(sc, st, ref_table), low_band(sc, st, table)
    dt = sc.record.dt
    wave = np.abs(new - ref).max(axis=(0, 2)) / np.abs(ref).max(axis=(0, 2))
    periods = [1.0, 1.5, 2.0, 3.0, 5.0, 10.0]
    r_ref = measures.rotd(ref[0], ref[1], dt, periods, (50,), threads=1)[:, 0]
    r_new = measures.rotd(new[0], new[1], dt, periods, (50,), threads=1)[:, 0]
    rotd = np.abs(r_new / r_ref - 1.0)
    n = 1 << int(np.ceil(np.log2(4 * sc.n_time)))
    f = np.fft.rfftfreq(n, dt)
    band = (f >= 0.05) & (f <= bb.DEFAULT_F_MATCH_HZ)
    a_ref = np.abs(np.fft.rfft(ref, n, axis=-1))[..., band]
    a_new = np.abs(np.fft.rfft(new, n, axis=-1))[..., band]
    fas = np.abs(a_new - a_ref).max(axis=-1) / a_ref.max(axis=-1)
    print(f"check: the library's own settings take {ref_cpu:.1f} s CPU for the same table; the low band of "
          f"{len(st)} stations differs by at most {wave.max():.2%} of its peak (median {np.median(wave):.2%}), "
          f"RotD50 1-10 s by {rotd.max():.2%}, the Fourier amplitude below 1 Hz by {fas.max():.2%} of its largest")


if __name__ == "__main__":
    main()
