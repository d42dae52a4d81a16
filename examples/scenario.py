"""Simulate a realistic scenario end to end and save the records and a figure.

A magnitude-7-class oblique-reverse rupture on two fault segments (a few hundred
2 km subfaults), a layered crust, and stations on rings from 5 to 100 km. The
stations run on a thread pool of all cores: `Simulator.run_stations` releases the
interpreter lock, so the threads run in parallel.

    python examples/scenario.py                  # defaults: 36 stations, all cores
    python examples/scenario.py --stations 20 --out out/

Writes `<out>/records.npz` (acceleration in cm/s^2, shaped (3, n_station, n_time),
components 090/000/vertical, with station coordinates, seeds and dt) and
`<out>/records.png` (three components of a few stations and their Fourier
amplitude spectra).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

import numpy as np

import _brontide as b

SUBFAULT_KM = 2.0
LON0, LAT0 = -118.5, 34.2
DT = 0.01
DURATION_S = 60.0


def segment(lon: float, lat: float, strike: float, n_along: int, n_down: int, rng, hypo_along: float,
            hypo_down: float) -> b.FaultSegment:
    rows = np.arange(n_down)[:, None] + 0.5
    cols = np.arange(n_along)[None, :] + 0.5
    patch = np.exp(-(((cols - 0.45 * n_along) / (0.3 * n_along)) ** 2) - ((rows - 0.5 * n_down) / (0.35 * n_down)) ** 2)
    slip = (300.0 * patch * (1.0 + 0.3 * rng.standard_normal((n_down, n_along)))).clip(5.0)
    x = cols * SUBFAULT_KM - hypo_along
    y = rows * SUBFAULT_KM - hypo_down
    rupture = np.hypot(x, y) / 2.8
    return b.FaultSegment(
        longitude_deg=lon, latitude_deg=lat, strike_deg=strike, dip_deg=45.0, rake_deg=110.0,
        top_depth_km=1.0, subfault_length_km=SUBFAULT_KM, subfault_width_km=SUBFAULT_KM,
        hypocentre_along_strike_km=hypo_along - n_along * SUBFAULT_KM / 2, hypocentre_down_dip_km=hypo_down,
        slip=slip.astype(np.float32), rise_time_s=(0.6 + 0.02 * slip).astype(np.float32),
        rupture_time_s=rupture.astype(np.float32), stress_drop_bars=np.full((n_down, n_along), 60.0, np.float32),
    )


def slip_model() -> b.SlipModel:
    rng = np.random.default_rng(7)
    west = segment(LON0 - 0.12, LAT0, 100.0, 14, 10, rng, 20.0, 12.0)
    east = segment(LON0 + 0.15, LAT0 - 0.02, 110.0, 12, 10, rng, 2.0, 12.0)
    return b.SlipModel([west, east])


def velocity_model() -> b.VelocityModel1D:
    return b.VelocityModel1D(
        thickness_km=np.array([0.5, 1.5, 4.0, 10.0, 16.0, 0.0], np.float32),
        vp_km_s=np.array([3.2, 4.5, 5.8, 6.3, 6.8, 7.8]),
        vsh_km_s=np.array([1.8, 2.6, 3.4, 3.6, 3.9, 4.5]),
        density_g_cm3=np.array([2.2, 2.4, 2.6, 2.7, 2.9, 3.3]),
        quality_factor_p=np.array([200, 350, 600, 700, 800, 1000], np.float32),
        quality_factor_s=np.array([100, 175, 300, 350, 400, 500], np.float32),
        vs_moho_km_s=4.5,
    )


def config() -> b.HfConfig:
    return b.HfConfig(
        source=b.SourceParameters(corner_frequency_constant=2.1, corner_frequency_alpha=0.55,
                                  rupture_velocity_fraction=0.8, rupture_velocity_shallow=0.7,
                                  rupture_velocity_deep=0.7, rupture_velocity_sigma=0.1),
        path=b.PathParameters(rayset=[1, 2], path_duration_model=11),
        site=b.SiteParameters(fmax_hz=10.0),
        record=b.RecordParameters(duration_s=DURATION_S, dt=DT),
    )


def stations(n: int) -> dict[str, np.ndarray]:
    k = np.arange(n)
    dist_km = 5.0 + 95.0 * ((k * 0.618034) % 1.0)
    az = 2 * math.pi * ((k * 0.381966) % 1.0)
    lat = LAT0 + dist_km * np.cos(az) / 111.0
    lon = LON0 + dist_km * np.sin(az) / (111.0 * math.cos(math.radians(LAT0)))
    return dict(
        latitude_deg=lat.astype(np.float32), longitude_deg=lon.astype(np.float32),
        station_seed=np.arange(n, dtype=np.uint64) * np.uint64(104729) + np.uint64(11),
        kappa_s=np.full(n, 0.04, np.float32), q_frequency_exponent=np.full(n, 0.6, np.float32),
    ), dist_km


def run(sim: b.Simulator, st: dict[str, np.ndarray], threads: int) -> np.ndarray:
    """Runs the stations in small batches on a thread pool, printing progress."""
    n = len(st["latitude_deg"])
    batches = [np.arange(i, min(i + 2, n)) for i in range(0, n, 2)]
    out = None
    done = 0
    t0 = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        futures = {pool.submit(sim.run_stations, **{k: v[idx] for k, v in st.items()}): idx for idx in batches}
        for fut in as_completed(futures):
            idx = futures[fut]
            acc = fut.result()
            if out is None:
                out = np.zeros((3, n, acc.shape[2]), np.float32)
            out[:, idx, :] = acc
            done += len(idx)
            rate = done / (time.perf_counter() - t0)
            print(f"\r  {done:3d}/{n} stations  ({rate:.2f} stations/s)", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    return out


def figure(path: str, acc: np.ndarray, dist_km: np.ndarray, picks: list[int]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.arange(acc.shape[2]) * DT
    names = ["090", "000", "vertical"]
    fig, axes = plt.subplots(len(picks), 2, figsize=(12, 2.6 * len(picks)), squeeze=False)
    for row, i in enumerate(picks):
        ax_t, ax_f = axes[row]
        for c in range(3):
            ax_t.plot(t, acc[c, i] + (2 - c) * 1.2 * np.abs(acc[:, i]).max(), lw=0.5, label=names[c])
            spec = np.abs(np.fft.rfft(acc[c, i])) * DT
            freq = np.fft.rfftfreq(acc.shape[2], DT)
            ax_f.loglog(freq[1:], spec[1:], lw=0.6, label=names[c])
        ax_t.set_title(f"station {i}: {dist_km[i]:.0f} km, PGA {np.abs(acc[:2, i]).max():.1f} cm/s²", fontsize=9)
        ax_t.set_xlabel("time (s)")
        ax_t.set_yticks([])
        ax_f.set_xlim(0.1, 50)
        ax_f.set_xlabel("frequency (Hz)")
        ax_f.set_ylabel("Fourier amplitude (cm/s)")
        ax_f.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stations", type=int, default=36)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--out", default="out")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    sm = slip_model()
    vm = velocity_model()
    sim = b.Simulator(config(), sm, vm)
    st, dist_km = stations(a.stations)
    print(f"scenario: {sm.subfault_count} subfaults on 2 segments, {vm.layer_count} crustal layers, "
          f"{a.stations} stations at 5-100 km, {DURATION_S:g} s at dt={DT:g} s, {a.threads} threads")
    t0 = time.perf_counter()
    acc = run(sim, st, a.threads)
    elapsed = time.perf_counter() - t0

    npz = os.path.join(a.out, "records.npz")
    np.savez_compressed(npz, acceleration_cm_s2=acc, components=np.array(["090", "000", "vertical"]),
                        dt=np.float32(DT), distance_km=dist_km.astype(np.float32), **st)
    order = np.argsort(dist_km)
    picks = [int(order[0]), int(order[len(order) // 2]), int(order[-1])]
    png = os.path.join(a.out, "records.png")
    figure(png, acc, dist_km, picks)

    pga = np.abs(acc[:2]).max(axis=(0, 2))
    print(f"simulated {a.stations} stations in {elapsed:.1f} s ({a.stations / elapsed:.2f} stations/s)")
    for i in picks:
        print(f"  station {i:2d} at {dist_km[i]:5.1f} km: PGA {pga[i]:8.2f} cm/s^2")
    print(f"records:  {npz}  (np.load: acceleration_cm_s2 is (3, n_station, n_time), components 090/000/vertical)")
    print(f"figure:   {png}")


if __name__ == "__main__":
    main()
