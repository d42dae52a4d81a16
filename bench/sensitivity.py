"""How each parameter moves the example's ground motion: one change at a time.

Runs the example scenario (examples/scenario.toml on examples/stations.txt) and
variants of it that change one input each, with the same stations and seeds, and
prints the mean change of ln RotD50 per period and distance band against the
unchanged run, beside the change of the scenario's high-frequency level
(`brontide.calibration.high_frequency_level`, computed without running). The
table of docs/amplitude.md comes from it:

    python bench/sensitivity.py [--threads N]

About 15 runs of 36 stations; a few minutes on two cores.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
from collections.abc import Callable
from pathlib import Path

import numpy as np

import brontide
from brontide import measures
from brontide.calibration import high_frequency_level

ROOT = Path(__file__).resolve().parents[1]
BANDS_KM = ((0.0, 10.0), (10.0, 30.0), (30.0, 60.0), (60.0, 100.0))
PERIODS_S = (0.1, 0.3, 1.0)

Change = Callable[[brontide.Scenario], brontide.Scenario]


def source(**kw: float) -> Change:
    return lambda sc: dataclasses.replace(sc, source=dataclasses.replace(sc.source, **kw))


def stress(factor: float) -> Change:
    return lambda sc: dataclasses.replace(sc, segments=tuple(
        dataclasses.replace(s, stress_drop_bars=s.stress_drop_bars * factor) for s in sc.segments))


def uniform_slip(sc: brontide.Scenario) -> brontide.Scenario:
    """Every subfault the same slip, at the same moment."""
    flat = dataclasses.replace(sc, segments=tuple(
        dataclasses.replace(s, slip=np.ones_like(s.slip)) for s in sc.segments))
    return dataclasses.replace(flat, segments=tuple(
        dataclasses.replace(s, slip=np.full_like(s.slip, sc.moment() / flat.moment())) for s in flat.segments))


def crust(**scale: float) -> Change:
    def change(sc: brontide.Scenario) -> brontide.Scenario:
        c = sc.crust
        kw = {name: np.asarray(getattr(c, name)) * scale.get(name, 1.0)
              for name in ("thickness_km", "vp_km_s", "vsh_km_s", "density_g_cm3", "quality_factor_p",
                           "quality_factor_s")}
        return dataclasses.replace(sc, crust=brontide.VelocityModel(**kw, vs_moho_km_s=c.vs_moho_km_s))
    return change


def hard_top(sc: brontide.Scenario) -> brontide.Scenario:
    """The top 500 m at 1.8 km/s throughout: a rock site of Vs30 1800 m/s instead of 760."""
    c = sc.crust
    keep = slice(2, None)  # drop the 30 m and 70 m layers; the 400 m layer at 1.8 km/s grows to 500 m
    thickness = np.asarray(c.thickness_km)[keep].copy()
    thickness[0] += 0.1
    kw = {name: np.asarray(getattr(c, name))[keep] for name in ("vp_km_s", "vsh_km_s", "density_g_cm3",
                                                                 "quality_factor_p", "quality_factor_s")}
    return dataclasses.replace(sc, crust=brontide.VelocityModel(thickness_km=thickness, **kw,
                                                                vs_moho_km_s=c.vs_moho_km_s))


VARIANTS: list[tuple[str, Change]] = [
    ("stress_drop_bars x 0.5", stress(0.5)),
    ("stress_drop_bars x 2", stress(2.0)),
    ("corner_frequency_constant 1.68 -> 2.1", source(corner_frequency_constant=2.1)),
    ("corner_frequency_alpha 0 -> 0.55", source(corner_frequency_alpha=0.55)),
    ("rupture_velocity_fraction 0.8 -> 0.9", source(rupture_velocity_fraction=0.9)),
    ("rupture_velocity_shallow 0.6 -> 1.0", source(rupture_velocity_shallow=1.0)),
    ("uniform slip, same moment", uniform_slip),
    ("crust Qs and Qp x 2", crust(quality_factor_p=2.0, quality_factor_s=2.0)),
    ("crust Qs and Qp x 0.5", crust(quality_factor_p=0.5, quality_factor_s=0.5)),
    ("q_frequency_exponent 0.6 -> 0", lambda sc: dataclasses.replace(sc, q_frequency_exponent=0.0)),
    ("rayset [1, 2] -> [1]", lambda sc: dataclasses.replace(sc, path=dataclasses.replace(sc.path, rayset=[1]))),
    ("kappa_s 0.04 -> 0.02", lambda sc: dataclasses.replace(sc, kappa_s=0.02)),
    ("kappa_s 0.04 -> 0.06", lambda sc: dataclasses.replace(sc, kappa_s=0.06)),
    ("top 100 m at 1.8 km/s (Vs30 1800)", hard_top),
]


def spectra(sc: brontide.Scenario, stations: brontide.Stations, threads: int | None
            ) -> tuple[np.ndarray, np.ndarray]:
    st = dataclasses.replace(stations, kappa_s=np.full(len(stations), sc.kappa_s),
                             q_frequency_exponent=np.full(len(stations), sc.q_frequency_exponent))
    rec = brontide.simulate(sc, st, threads=threads, progress=False)
    h = np.asarray(rec.acceleration[:2], np.float64)
    pga = measures.rotd(h[0], h[1], rec.dt, [0.01], percentiles=(50,), threads=threads)[:, 0, :]
    psa = measures.rotd(h[0], h[1], rec.dt, PERIODS_S, percentiles=(50,), threads=threads)[:, 0, :]
    return np.log(np.concatenate([pga, psa], axis=1)), np.asarray(rec.rrup_km)


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--threads", type=int, default=None)
    a = ap.parse_args()
    sc = brontide.Scenario.load(ROOT / "examples" / "scenario.toml")
    stations = sc.read_stations(ROOT / "examples" / "stations.txt")
    ref, rrup = spectra(sc, stations, a.threads)
    level = high_frequency_level(sc).fourier_cm_s
    head = ["change", "level"] + ["PGA"] + [f"PGA {lo:g}-{hi:g}" for lo, hi in BANDS_KM] + \
        [f"{p:g} s" for p in PERIODS_S]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, change in VARIANTS:
        other = change(sc)
        d, _ = spectra(other, stations, a.threads)
        diff = d - ref
        cells = [name, f"{math.log(high_frequency_level(other).fourier_cm_s / level):+.2f}",
                 f"{diff[:, 0].mean():+.2f}"]
        for lo, hi in BANDS_KM:
            sel = (rrup >= lo) & (rrup < hi)
            cells.append(f"{diff[sel, 0].mean():+.2f}")
        cells += [f"{diff[:, 1 + k].mean():+.2f}" for k in range(len(PERIODS_S))]
        print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
