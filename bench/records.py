"""Save or compare the reference scenario's records for a few stations.

    python bench/records.py save out.npz [--stations 8]
    python bench/records.py compare reference.npz [--stations 8]

`compare` prints the largest relative difference (|a - b| / max|b| per record
row) and whether the records are bit-identical, and exits non-zero beyond 1e-5.
It also checks that two runs of the current build agree bit for bit.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scenario  # noqa: E402


def records(n: int) -> np.ndarray:
    sim = scenario.simulator()
    return np.asarray(sim.run_stations(**scenario.stations(n)))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=["save", "compare"])
    ap.add_argument("path")
    ap.add_argument("--stations", type=int, default=8)
    a = ap.parse_args()
    got = records(a.stations)
    if a.mode == "save":
        np.savez_compressed(a.path, records=got)
        print(f"saved {got.shape} to {a.path}")
        return 0
    ref = np.load(a.path)["records"]
    if ref.shape != got.shape:
        print(f"shape {got.shape} differs from the reference's {ref.shape}")
        return 1
    again = records(a.stations)
    repeat_ok = np.array_equal(got.view(np.uint32), again.view(np.uint32))
    scale = np.max(np.abs(ref), axis=-1, keepdims=True)
    scale[scale == 0] = 1
    rel = float(np.max(np.abs(got.astype(np.float64) - ref) / scale))
    same = np.array_equal(got.view(np.uint32), ref.view(np.uint32))
    differing = int(np.count_nonzero(got.view(np.uint32) != ref.view(np.uint32)))
    print(f"max relative difference {rel:.3e}; bit-identical {same} ({differing} of {got.size} samples differ); "
          f"repeat bit-identical {repeat_ok}")
    return 0 if rel <= 1e-5 and repeat_ok else 1


if __name__ == "__main__":
    sys.exit(main())
