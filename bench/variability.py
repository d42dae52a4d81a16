"""The scatter of records with the variability model: within-event and between-realisation.

Runs one scenario (default: the strike-slip rupture of bench/ruptures.py) for
several run seeds, once without and each time with the ``[variability]`` table
at its defaults, and prints per period the within-event standard deviation of
the ln residuals of RotD50 against BSSA14 (over the stations of a realisation,
mean over the realisations) and the standard deviation over the realisations
of the event mean residual, beside BSSA14's φ and τ.

    python bench/ruptures.py --out bench-out/ruptures
    python bench/variability.py bench-out/ruptures/strike-slip [--realisations 8]
"""

from __future__ import annotations

import argparse
import dataclasses
from pathlib import Path

import numpy as np

import brontide
from brontide import gmm

PERIODS_S = (0.01, 0.1, 0.2, 0.3, 1.0)


def residual_stats(scenario: brontide.Scenario, stations: brontide.Stations) -> tuple[np.ndarray, np.ndarray]:
    """(mean, sd) of the ln residuals per period of one run."""
    rec = brontide.simulate(scenario, stations, threads=2, progress=False)
    cmp = gmm.compare_gmm(rec, scenario, stations, ("BSSA14",), periods_s=PERIODS_S, bands_km=(), threads=2)
    rows = [r for r in cmp.rows if r.band_km is None]
    return np.array([r.bias for r in rows]), np.array([r.std for r in rows])


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("folder", help="a folder of bench/ruptures.py (scenario.toml, stations.txt)")
    ap.add_argument("--realisations", type=int, default=8)
    a = ap.parse_args()
    folder = Path(a.folder)
    base = brontide.Scenario.load(folder / "scenario.toml")
    stations = base.read_stations(folder / "stations.txt")
    _, sd0 = residual_stats(base, stations)
    means, sds = [], []
    for k in range(a.realisations):
        sc = dataclasses.replace(base, seed=base.seed + 1 + k, variability=brontide.Variability())
        m, s = residual_stats(sc, stations.__class__(**{**_fields(stations), "seed": sc.seed}))
        means.append(m)
        sds.append(s)
    means_a, sds_a = np.array(means), np.array(sds)
    print(f"{folder.name}: {len(stations)} stations, {a.realisations} realisations with the default variability")
    print(f"{'period':>8}{'sd off':>9}{'within':>9}{'between':>9}")
    for p, period in enumerate(PERIODS_S):
        label = "PGA" if period == 0.01 else f"{period:g} s"
        print(f"{label:>8}{sd0[p]:9.2f}{sds_a[:, p].mean():9.2f}{means_a[:, p].std(ddof=1):9.2f}")


def _fields(stations: brontide.Stations) -> dict[str, object]:
    return {f.name: getattr(stations, f.name) for f in dataclasses.fields(stations)}


if __name__ == "__main__":
    main()
