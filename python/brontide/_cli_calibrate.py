"""`brontide calibrate SCENARIO.toml --stations FILE`: fit the stress drop to a ground-motion model."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any

import numpy as np

from . import gmm
from ._bias import factor, per_period_table
from ._errors import InputError
from ._threads import capped_threads
from .calibration import (DEFAULT_DISTANCE_KM, DEFAULT_PERIODS_S, Calibration, CalibrationRound, calibrate,
                          check_arguments, sample_stations)
from .scenario import Scenario

__all__ = ["add_parser", "run"]


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "calibrate", help="scale the stress drop so that RotD50 sits on a ground-motion model",
        description="Runs the stations within the distance range, takes the mean ln residual of their RotD50 "
        "against MODEL over the periods, scales every subfault's stress_drop_bars to remove it (a few rounds), "
        "prints the residuals before and after and writes the calibrated scenario. Needs pygmm (the [gmm] extra).")
    p.add_argument("scenario", metavar="SCENARIO.toml")
    p.add_argument("--stations", required=True, metavar="FILE",
                   help="station list: CSV with a header (longitude, latitude, name, [vs30], [kappa]) or "
                   "lon lat name [vs30] rows")
    p.add_argument("--model", default="BSSA14", metavar="MODEL",
                   help=f"ground-motion model, one of {', '.join(gmm.NGA_WEST2)} (default: %(default)s)")
    p.add_argument("--periods", type=float, nargs="+", default=list(DEFAULT_PERIODS_S), metavar="T",
                   help="periods in s whose mean residual is removed (default: %(default)s)")
    p.add_argument("--distance", type=float, nargs=2, default=list(DEFAULT_DISTANCE_KM), metavar=("LO", "HI"),
                   help="rupture-distance range in km, LO inclusive (default: %(default)s)")
    p.add_argument("--max-stations", type=int, default=None, metavar="N",
                   help="run at most N stations of the range, evenly spread in distance (default: all)")
    p.add_argument("--rounds", type=int, default=4, metavar="N", help="at most N runs after the first (default: 4)")
    p.add_argument("--tolerance", type=float, default=0.05, help="stop within this mean ln residual (default: 0.05)")
    p.add_argument("--vs30-default", type=float, default=760.0, help="Vs30 (m/s) for stations without one")
    p.add_argument("--out", metavar="CALIBRATED.toml", default=None,
                   help="where to write the calibrated scenario (default: ./<name>.calibrated.toml)")
    p.add_argument("--threads", type=int, default=None, metavar="N", help="threads (default: all cores)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.set_defaults(func=run)


def _stress(scenario: Scenario) -> str:
    values = np.concatenate([np.asarray(s.stress_drop_bars, np.float64).ravel() for s in scenario.segments])
    lo, hi = float(values.min()), float(values.max())
    return f"{lo:.3g} bar" if lo == hi else f"{lo:.3g}-{hi:.3g} bar"


def run(args: Any) -> int:
    scenario = Scenario.load(args.scenario)
    stations = scenario.read_stations(args.stations)
    out = Path(args.out) if args.out else Path(Path(args.scenario).stem + ".calibrated.toml")
    if out.suffix != ".toml":
        raise InputError("must be a .toml path", field="--out", value=str(out))
    if not out.parent.is_dir():
        # Said before the runs, not after them.
        raise InputError("its folder does not exist", field="--out", value=str(out))
    print(f"calibrate: {args.scenario} against {args.model}, RotD50 at "
          f"{' '.join(f'{p:g}' for p in args.periods)} s, stress drop {_stress(scenario)}")
    sys.stdout.flush()

    count = [0]

    def show(r: CalibrationRound) -> None:
        count[0] += 1
        print(f"  run {count[0]}: stress drop x{r.stress_drop_factor:.3f}: mean ln residual {factor(r.mean_residual)}",
              flush=True)

    option = {"periods_s": "--periods", "distance_km": "--distance", "model": "--model",
              "tolerance": "--tolerance", "max_rounds": "--rounds", "max_stations": "--max-stations"}
    if args.threads is not None:
        args.threads = capped_threads(args.threads, "--threads")
    try:
        check_arguments(args.model, args.periods, args.distance, args.tolerance, args.rounds, args.max_stations)
        sample = sample_stations(scenario, stations, (args.distance[0], args.distance[1]), args.max_stations)
    except InputError as e:
        # The library names its parameters; the command line names its options.
        if e.field in option and e.file is None:
            raise InputError(e.problem, field=option[e.field], value=e.value) from None
        raise
    lo, hi = args.distance
    print(f"  stations: {len(sample)} of {len(stations)} in the file, {lo:g} <= Rrup < {hi:g} km"
          + (f" (at most {args.max_stations}, evenly spread in distance, for speed)" if args.max_stations else ""),
          flush=True)
    result: Calibration = calibrate(
        scenario, stations, model=args.model, periods_s=args.periods, distance_km=args.distance,
        tolerance=args.tolerance, max_rounds=args.rounds, max_stations=args.max_stations,
        vs30_default_m_s=args.vs30_default, threads=args.threads, progress=not args.no_progress, on_round=show)
    for line in per_period_table([("before", result.before), ("after", result.after)]):
        print(line)
    verdict = "" if result.converged else f" (not within ±{args.tolerance:g} after {len(result.rounds)} runs)"
    print(f"  stress_drop_bars: x{result.stress_drop_factor:.3f}, {_stress(scenario)} -> "
          f"{_stress(result.scenario)}{verdict}")
    print(f"wrote {_write(result.scenario, Path(args.scenario), out)}")
    return 0


class _NotTheSame(Exception):
    pass


def _write(calibrated: Scenario, original: Path, out: Path) -> str:
    """Writes the calibrated scenario to `out`; returns what was written, for a person to read.

    The segments go to a sidecar (`brontide.io.write_scenario`) because a calibrated
    stress drop may be a grid, which an SRF file has no room for. A scenario read
    from an SRF file with one stress drop stays one after calibration (every
    subfault is scaled alike): then the written scenario links to the user's SRF
    file with the calibrated stress drop instead, provided it reads back to the
    calibrated scenario exactly (checked before the file is moved into place).
    """
    from . import _scenario_toml
    from .io import _atomic, write_scenario

    srf = _scenario_toml.srf_link(original)
    grids = [np.asarray(s.stress_drop_bars, np.float32) for s in calibrated.segments]
    if srf is not None and all((g == grids[0].flat[0]).all() for g in grids):
        rel = os.path.relpath(srf, out.resolve().parent)
        text = _scenario_toml.to_text_with_srf(calibrated, rel, float(grids[0].flat[0]))
        try:
            with _atomic.replacing(out) as tmp:
                Path(tmp).write_text(text, encoding="utf-8")
                if Scenario.load(tmp) != calibrated:
                    raise _NotTheSame
            return f"{out} (the rupture: {rel}, stress_drop_bars = {float(grids[0].flat[0]):g})"
        except (_NotTheSame, InputError):
            pass
    write_scenario(calibrated, out)
    return f"{out} (segments in {out.with_name(out.stem + '.segments.npz')})"
