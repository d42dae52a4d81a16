"""Command-line commands ``brontide measures DIR`` and ``brontide compare DIR``.

Both read the records of a run directory, in any format brontide writes,
through `brontide.Records.open` (as ``brontide plot`` does); ``compare`` also
reads DIR/scenario.toml with `brontide.Scenario.load`. What they write is made
by `brontide.report`: ``measures`` one CSV row per station; ``compare`` the
residual table (CSV), one PNG per plotted period and one self-contained HTML
page. Bad input raises `brontide.InputError`, which the command line prints as
one line (exit status 2).
"""

from __future__ import annotations

import argparse
import math
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _bias, gmm, measures, report
from ._cli_plot import find_records
from ._errors import BrontideWarning, InputError
from .io import _provenance
from .records import Records
from .scenario import Scenario

__all__ = ["add_parser", "read_records", "check_scenario", "run_compare", "run_measures"]

DEFAULT_PLOT_PERIODS_S = report.DEFAULT_PLOT_PERIODS_S


def read_records(directory: Path) -> Records:
    """The records of a run directory (any format), checked against DIR/scenario.toml."""
    rec = Records.open(find_records(directory))
    scenario_path = directory / "scenario.toml"
    if scenario_path.is_file():
        check_scenario(_load_scenario(scenario_path), rec, scenario_path, find_records(directory))
    return rec


def check_scenario(scenario: Scenario, rec: Records, scenario_path: Path, records_path: Path) -> None:
    """Refuses a scenario file that is not the one the records were made from (their fingerprints differ).

    Records made by another version of brontide (or another family of vector maths) carry a
    fingerprint this version cannot reproduce: then a warning says the check was
    not made, naming both versions.
    """
    if not rec.fingerprint:
        return
    here = _provenance.provenance()
    theirs = rec.provenance
    if _provenance.record_identity(theirs) != _provenance.record_identity(here):
        warnings.warn(f"{records_path}: the records were made by {_provenance.describe_version(theirs)}, this is "
                      f"{_provenance.describe_version(here)}: {scenario_path} cannot be checked against them",
                      BrontideWarning, stacklevel=3)
        return
    expected = scenario.fingerprint()
    band = theirs.get("brontide_band")
    if band:  # records of the low or broadband band: their fingerprint also hashes the band's own keys
        from .broadband import band_fingerprint

        try:
            f_match = float(theirs.get("brontide_f_match_hz", ""))
        except ValueError:
            f_match = math.nan
        expected = band_fingerprint(expected, band, f_match, theirs.get("brontide_greens_functions"))
    if expected != rec.fingerprint:
        raise InputError(f"is not the scenario of {records_path} (its fingerprint {expected} is not "
                         f"the records' {rec.fingerprint}); put the scenario the records were made from there",
                         file=scenario_path)


def _periods(text: Sequence[float], option: str = "--periods") -> NDArray[np.float64]:
    try:
        return measures._positive_vector(list(text), option)
    except (TypeError, ValueError) as err:
        raise InputError(str(err)) from None


def run_measures(
    directory: Path, periods_s: Sequence[float], out: Path | None = None, threads: int | None = None,
    flatfile: Path | None = None,
) -> Path:
    """Writes DIR/measures.csv (or out), see `brontide.report.write_measures_csv`, and with `flatfile` the
    flatfile there too (`brontide.report.write_flatfile`, which needs DIR/scenario.toml). Returns the path of
    measures.csv."""
    rec = read_records(directory)
    periods = _periods(periods_s)
    scenario = _run_scenario(directory, "the flatfile") if flatfile is not None else None
    target = out if out is not None else directory / "measures.csv"
    try:
        table = measures.station_table(rec, periods.tolist(), threads=threads)
        report.write_measures_csv(rec, target, periods.tolist(), table=table)
        if scenario is not None and flatfile is not None:
            report.write_flatfile(rec, scenario, flatfile, periods.tolist(), table=table)
    except InputError as e:
        raise e.at(find_records(directory)) from None
    return target


def _run_scenario(directory: Path, what: str) -> Scenario:
    """DIR/scenario.toml, the scenario the records were made from."""
    scenario_path = directory / "scenario.toml"
    if not scenario_path.is_file():
        # Scenario.save, not a copy of the TOML file: that would lose the
        # files its relative paths name.
        raise InputError(
            f"not found: {what} needs the scenario the records were made from (its magnitude and segments); "
            f"save it there with brontide.Scenario.load(\"SCENARIO.toml\").save(\"{scenario_path}\")",
            file=scenario_path)
    return _load_scenario(scenario_path)


def _load_scenario(path: Path) -> Scenario:
    return Scenario.load(path)


def run_compare(
    directory: Path,
    models: Sequence[str],
    periods_s: Sequence[float],
    plot_periods_s: Sequence[float],
    out: Path | None = None,
    vs30_default_m_s: float | None = 760.0,
    threads: int | None = None,
    band_edges_km: Sequence[float] | None = None,
) -> tuple[Path, list[gmm.ResidualRow]]:
    """Writes residuals.csv, rotd50_<T>s.png and compare.html into out
    (default DIR/compare/), see `brontide.report.write_compare_report`; the distance bands from their
    edges (km; default `brontide.gmm.DEFAULT_BANDS_KM`). Returns the output directory and the residual
    rows written."""
    rec = Records.open(find_records(directory))
    for field_name, arr in (("rjb_km", rec.rjb_km), ("rrup_km", rec.rrup_km)):
        bad = np.flatnonzero(~np.isfinite(arr))
        if bad.size:
            raise InputError(f"is not finite at station {rec.stations.name[bad[0]]!r}", field=field_name,
                             value=float(arr[bad[0]]), file=find_records(directory))
    scenario = _run_scenario(directory, "compare")
    check_scenario(scenario, rec, directory / "scenario.toml", find_records(directory))
    for m in models:
        if m not in gmm.NGA_WEST2:
            raise InputError(f"unknown model; choose from {', '.join(gmm.NGA_WEST2)}", field="--models", value=m)
    periods = _periods(periods_s).tolist()
    _periods(plot_periods_s, "--plot-periods")  # a bad one is refused before any work
    bands = gmm.DEFAULT_BANDS_KM if band_edges_km is None else gmm.bands_from_edges(band_edges_km, "--bands")
    target = out if out is not None else directory / "compare"
    try:
        result = report.write_compare_report(rec, scenario, target, models=models, periods_s=periods,
                                    plot_periods_s=list(plot_periods_s), bands_km=bands,
                                    vs30_default_m_s=vs30_default_m_s,
                                    threads=threads, title=f"{directory.name}: simulation and ground-motion models")
    except InputError:
        raise
    except ValueError as err:
        raise InputError(str(err), file=directory) from None
    return target, list(result.rows)


# ---------------------------------------------------------------------------
# argparse wiring
# ---------------------------------------------------------------------------


def _measures_command(args: argparse.Namespace) -> int:
    flatfile = None
    if args.flatfile is not None:
        flatfile = Path(args.directory) / "flatfile.csv" if args.flatfile == "" else Path(args.flatfile)
    print(run_measures(Path(args.directory), args.periods, args.out, args.threads, flatfile))
    if flatfile is not None:
        print(flatfile)
    return 0


def _compare_command(args: argparse.Namespace) -> int:
    try:
        path, rows = run_compare(
            Path(args.directory),
            args.models,
            args.periods,
            args.plot_periods,
            args.out,
            None if args.vs30_default is None else float(args.vs30_default),
            args.threads,
            args.bands,
        )
    except ImportError as err:  # an optional extra (pygmm, matplotlib) is not installed
        print(f"brontide: error: {err}", file=sys.stderr)
        return 2
    print(path)
    _bias.print_bias(rows)
    return 0


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text}")
    return value


def add_bands_argument(parser: argparse.ArgumentParser) -> None:
    """``--bands EDGE ...``: the rupture-distance bands of a residual table, by their edges in km."""
    edges = " ".join(f"{e:g}" for e in [gmm.DEFAULT_BANDS_KM[0][0], *(hi for _, hi in gmm.DEFAULT_BANDS_KM)])
    parser.add_argument("--bands", type=float, nargs="+", default=None, metavar="KM",
                        help=f"edges of the rupture-distance bands in km, increasing (default: {edges}, "
                        "the bands 0-10, 10-30, ...)")


def add_parser(subparsers: Any) -> None:
    """Registers ``measures`` and ``compare`` on an argparse subparsers object."""
    p = subparsers.add_parser(
        "measures",
        help="per-station intensity measures of a records directory (CSV)",
        description="Writes DIR/measures.csv: per station PGA and PGV (larger horizontal), RotD50 at the "
        "periods asked, Arias intensity (sum of the horizontals) and significant durations (mean of the horizontals).",
    )
    p.add_argument("directory", metavar="DIR", help="run directory (records in any format)")
    p.add_argument(
        "--periods", type=float, nargs="+", default=list(gmm.DEFAULT_PERIODS_S), metavar="T",
        help="oscillator periods in s (default: %(default)s)",
    )
    p.add_argument("--out", type=Path, default=None, help="CSV path (default DIR/measures.csv)")
    p.add_argument("--flatfile", nargs="?", const="", default=None, metavar="PATH",
                   help="write also the flatfile (default PATH: DIR/flatfile.csv): one row per record with the "
                   "event, the station, the distances and the measures, in NGA-West2 column names and units; "
                   "needs DIR/scenario.toml")
    p.add_argument("--threads", type=_positive_int, default=None, help="worker threads (default: all cores)")
    p.set_defaults(func=_measures_command)

    c = subparsers.add_parser(
        "compare",
        help="compare RotD50 with ground-motion models (CSV, PNG, HTML)",
        description="Writes DIR/compare/: residuals.csv (bias and standard deviation of ln residuals per model, "
        "period and distance band), one PNG per plotted period and compare.html. Needs pygmm (the [gmm] extra).",
    )
    c.add_argument("directory", metavar="DIR",
                   help="run directory (records in any format, and scenario.toml)")
    c.add_argument(
        "--models", nargs="+", default=list(gmm.NGA_WEST2), choices=list(gmm.NGA_WEST2), metavar="MODEL",
        help="models among %(choices)s (default: all)",
    )
    c.add_argument(
        "--periods", type=float, nargs="+", default=list(gmm.DEFAULT_PERIODS_S), metavar="T",
        help="periods of the residual table in s",
    )
    c.add_argument(
        "--plot-periods", type=float, nargs="+", default=list(DEFAULT_PLOT_PERIODS_S), metavar="T",
        help="periods plotted against distance (default: %(default)s)",
    )
    c.add_argument("--vs30-default", type=float, default=760.0, help="Vs30 (m/s) for stations without one")
    add_bands_argument(c)
    c.add_argument("--out", type=Path, default=None, help="output directory (default DIR/compare)")
    c.add_argument("--threads", type=_positive_int, default=None, help="worker threads (default: all cores)")
    c.set_defaults(func=_compare_command)
