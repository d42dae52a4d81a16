"""The four-rupture table: per rupture and period, the mean over the four NGA-West2 models of the bias
that `brontide compare` wrote (all distances), the event mean over the periods, and the spread.

    python bench/ruptures_table.py bench-out/ruptures [--names strike-slip normal reverse example]
"""

from __future__ import annotations

import argparse
import csv
from pathlib import Path

import numpy as np

PERIODS = ("0.01", "0.1", "0.2", "0.3")


def table(root: Path, names: list[str]) -> None:
    print(f"{'rupture':16s}" + "".join(f"{('PGA' if p == '0.01' else p + ' s'):>8s}" for p in PERIODS)
          + f"{'mean':>8s}   per model at 0.1 s (ASK BSSA CB CY)")
    means = []
    for name in names:
        rows = list(csv.DictReader(open(root / name / "run" / "compare" / "residuals.csv")))
        cells, permodel = [], []
        for p in PERIODS:
            biases = [float(r["bias_ln"]) for r in rows if r["band_km"] == "all" and r["period_s"] == p]
            cells.append(float(np.mean(biases)))
            if p == "0.1":
                permodel = biases
        means.append(float(np.mean(cells)))
        print(f"{name:16s}" + "".join(f"{c:+8.2f}" for c in cells) + f"{means[-1]:+8.2f}   "
              + " ".join(f"{b:+.2f}" for b in permodel))
    print(f"event means: spread {max(means) - min(means):.2f}, mean {np.mean(means):+.2f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("root")
    ap.add_argument("--names", nargs="+", default=["strike-slip", "strike-slip-2km", "normal", "reverse", "example"])
    a = ap.parse_args()
    table(Path(a.root), a.names)


if __name__ == "__main__":
    main()
