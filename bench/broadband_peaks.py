"""How the merge moves the example's short-period peaks: the stochastic records' part below f_match.

    python bench/broadband_peaks.py [--f-match 1.0]

On examples/scenario.toml and its stations: the stochastic records (the high
band), the same records high-passed by the merge's own filter alone (the part
of them the broadband records keep, with no low band added), and the broadband
records (that part plus the low band low-passed). Prints, per period, the mean
over the stations of ln(RotD50 / the high band's RotD50) for the two, with the
spread over the stations: where the high-passed records alone come out as low
as the broadband ones, the stochastic records' peaks owed that much to their
motion below f_match, which the merge replaces by the (smaller) low band.
PGA is the RotD50 of the peak acceleration.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

import brontide
from brontide import broadband as bb
from brontide import measures

ROOT = Path(__file__).resolve().parent.parent
PERIODS_S = (0.05, 0.1, 0.2, 0.3, 0.5, 1.0)


def rotd50(acc: np.ndarray, dt: float) -> np.ndarray:
    """(n_station, 1 + n_period): RotD50 of the peak acceleration, then of the oscillators."""
    pga = measures.rotd_peak(acc[0], acc[1], (50,))[:, :1]
    sa = measures.rotd(acc[0], acc[1], dt, PERIODS_S, (50,), threads=1)[:, 0]
    return np.concatenate([pga, sa], axis=1)


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--f-match", type=float, default=bb.DEFAULT_F_MATCH_HZ, metavar="HZ")
    a = ap.parse_args()
    sc = brontide.Scenario.load(ROOT / "examples" / "scenario.toml")
    st = sc.read_stations(ROOT / "examples" / "stations.txt")
    dt = sc.record.dt
    arrays = st.module_arrays()
    high = sc.simulator().run_stations(**arrays)
    low = bb.low_frequency(sc, st, bb.green_table(sc, st, f_match_hz=a.f_match))
    no_low = brontide.Motion(acceleration=np.zeros_like(np.asarray(low.acceleration)), dt=low.dt,
                             start_s=low.start_s)
    passed = bb.band_records(high, dt, no_low, "broadband", a.f_match)
    broad = bb.band_records(high, dt, low, "broadband", a.f_match)
    ref = rotd50(high, dt)
    names = ["PGA"] + [f"{p:g} s" for p in PERIODS_S]
    print(f"example: {len(st)} stations; mean ln(RotD50 / the stochastic records'), (sd over the stations); "
          f"f_match {a.f_match:g} Hz")
    print(f"{'':>8} {'high-passed alone':>20} {'broadband':>20}")
    r_pass, r_broad = np.log(rotd50(passed, dt) / ref), np.log(rotd50(broad, dt) / ref)
    for i, name in enumerate(names):
        print(f"{name:>8} {r_pass[:, i].mean():+13.3f} ({r_pass[:, i].std():.3f}) "
              f"{r_broad[:, i].mean():+13.3f} ({r_broad[:, i].std():.3f})")


if __name__ == "__main__":
    main()
