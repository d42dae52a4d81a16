"""Command-line command ``brontide validate DIR [DIR ...]``: `brontide.validate` on run directories, and its report.

Each DIR is read as ``brontide compare`` reads it (its records through
`brontide.Records.open`, checked against DIR/scenario.toml, which it needs).
The report (`brontide.report.write_validation_report`) goes to --out (default
the first DIR's ``validate/``); the verdicts are printed. The exit status is 0
whatever the verdicts; bad input is one line and status 2.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import Any

import numpy as np

from . import gmm, report, validation
from ._cli_measures import _periods, _positive_int, _run_scenario, add_bands_argument, read_records
from ._errors import InputError

__all__ = ["add_parser", "run_validate"]


def run_validate(args: argparse.Namespace) -> tuple[Path, validation.Validation]:
    """Reads the runs, validates them and writes the report; returns the page's path and the validation."""
    directories = [Path(d) for d in args.directories]
    if len(set(d.resolve() for d in directories)) != len(directories):
        raise InputError("names one run directory twice", field="DIR")
    periods = _periods(args.periods)
    bands = gmm.DEFAULT_BANDS_KM if args.bands is None else gmm.bands_from_edges(args.bands, "--bands")
    for name, value in (("--match-tolerance-km", args.match_tolerance_km), ("--highpass", args.highpass)):
        if not (math.isfinite(value) and value > 0.0):
            raise InputError("must be a positive number", field=name, value=value)
    f1, f2 = args.kappa_band
    if not (math.isfinite(f2) and 0.0 < f1 < f2):
        raise InputError("must be two frequencies 0 < F1 < F2 (Hz)", field="--kappa-band", value=f"{f1:g} {f2:g}")
    records_path = None if args.records is None else Path(args.records)
    if records_path is not None and not records_path.exists():
        raise InputError("not found (recorded motions: an ASDF file, a folder of miniSEED or SAC files with "
                         "StationXML, or a flatfile .csv)", field="--records", value=str(records_path))
    runs = []
    for d in directories:
        rec = read_records(d)
        for field_name, arr in (("rjb_km", rec.rjb_km), ("rrup_km", rec.rrup_km)):
            bad = np.flatnonzero(~np.isfinite(arr))
            if bad.size:
                raise InputError(f"is not finite at station {rec.stations.name[bad[0]]!r}", field=field_name,
                                 value=float(arr[bad[0]]), file=d)
        runs.append((rec, _run_scenario(d, "validate")))
    names = [d.resolve().name or str(d) for d in directories]
    if len(set(names)) != len(names):
        names = [str(d) for d in directories]
    result = validation.validate(
        runs, names=names, models=args.models, periods_s=periods.tolist(), bands_km=bands, observed=records_path,
        match_tolerance_km=args.match_tolerance_km, highpass_hz=args.highpass, kappa_band_hz=(f1, f2),
        vs30_default_m_s=args.vs30_default, threads=args.threads)
    out = args.out if args.out is not None else directories[0] / "validate"
    page = report.write_validation_report(result, out, title=f"Validation: {', '.join(names)}")
    return page, result


def _command(args: argparse.Namespace) -> int:
    page, result = run_validate(args)
    print(page)
    for v in result.verdicts:
        print(f"{'pass' if v.passed else 'FAIL'}  {v.check}: {v.detail}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``validate`` on an argparse subparsers object."""
    p = subparsers.add_parser(
        "validate",
        help="validate runs against the ground-motion models and recorded motions (CSV tables, one HTML page)",
        description="Writes the validation report of one or more runs (events, or realisations of one): per model "
        "and period the bias with its 90 % interval and the scatter against φ and τ, per distance band; "
        "durations against Afshari & Stewart (2016), RotD100/RotD50 against Shahi & Baker (2014), the "
        "correlation of residuals across periods against Baker & Jayaram (2008); with --records, the residuals "
        "against recorded motions and the effective κ of both. A CSV per table and report.html (self-contained). "
        "Exit status 0 whatever the verdicts. Needs pygmm (the [gmm] extra) and matplotlib (the [plot] extra); "
        "--records needs ObsPy, and pyasdf for an ASDF file (the [asdf] extra).",
    )
    p.add_argument("directories", nargs="+", metavar="DIR",
                   help="run directory (records.npz or records.zarr, and scenario.toml)")
    p.add_argument("--models", nargs="+", default=list(gmm.NGA_WEST2), choices=list(gmm.NGA_WEST2), metavar="MODEL",
                   help="models among %(choices)s (default: all)")
    p.add_argument("--periods", type=float, nargs="+", default=list(gmm.DEFAULT_PERIODS_S), metavar="T",
                   help="periods in s (default: %(default)s)")
    add_bands_argument(p)
    p.add_argument("--records", default=None, metavar="OBSERVED",
                   help="recorded motions (acceleration): an ASDF file, a folder of miniSEED or SAC files with "
                   "StationXML, or a flatfile .csv of measured values; stations matched by code, else by location")
    p.add_argument("--match-tolerance-km", type=float, default=1.0, metavar="KM",
                   help="largest distance between a recorded and a simulated station of other codes (default 1 km)")
    p.add_argument("--highpass", type=float, default=validation.DEFAULT_HIGHPASS_HZ, metavar="HZ",
                   help="high-pass corner applied alike to recorded and simulated records (default %(default)s Hz)")
    p.add_argument("--kappa-band", type=float, nargs=2, default=list(validation.DEFAULT_KAPPA_BAND_HZ),
                   metavar=("F1", "F2"), help="band of the effective-κ fit in Hz (default: %(default)s)")
    p.add_argument("--vs30-default", type=float, default=760.0, help="Vs30 (m/s) for stations without one")
    p.add_argument("--out", type=Path, default=None, help="output directory (default: the first DIR's validate/)")
    p.add_argument("--threads", type=_positive_int, default=None, help="worker threads (default: all cores)")
    p.set_defaults(func=_command)
