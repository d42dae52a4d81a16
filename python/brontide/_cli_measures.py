"""Command-line commands ``brontide measures DIR`` and ``brontide compare DIR``.

Both read the records of a run directory, DIR/records.npz or DIR/records.zarr,
through `brontide.Records.open` (as ``brontide plot`` does); ``compare`` also
reads DIR/scenario.toml with `brontide.Scenario.load`.

``measures`` writes one CSV row per station; ``compare`` writes the residual
table (CSV), one PNG per plotted period and one self-contained HTML page.
Bad input raises `brontide.InputError`, which the command line prints as one
line (exit status 2).
"""

from __future__ import annotations

import argparse
import base64
import csv
import html
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _bias, gmm, measures
from ._cli_plot import find_records
from ._errors import InputError
from .records import Records
from .scenario import Scenario

__all__ = ["add_parser", "read_records", "run_compare", "run_measures"]

DEFAULT_PLOT_PERIODS_S = (0.2, 1.0, 3.0)


def read_records(directory: Path) -> Records:
    """The records of a run directory (records.npz or records.zarr)."""
    return Records.open(find_records(directory))


def _periods(text: Sequence[float], option: str = "--periods") -> NDArray[np.float64]:
    try:
        return measures._positive_vector(list(text), option)
    except (TypeError, ValueError) as err:
        raise InputError(str(err)) from None


def run_measures(
    directory: Path, periods_s: Sequence[float], out: Path | None = None, threads: int | None = None
) -> Path:
    """Writes DIR/measures.csv (or out): per station PGA and PGV (larger
    horizontal), RotD50 at periods_s, Arias intensity (sum of the horizontals,
    m/s) and the 5-75 % and 5-95 % significant durations (mean of the
    horizontals). Returns the path written."""
    rec = read_records(directory)
    periods = _periods(periods_s)
    horizontal = np.asarray(rec.acceleration[:2], dtype=np.float64)
    if not np.isfinite(horizontal).all():
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(horizontal))[0])
        raise InputError(f"has a non-finite value at {index}", field="acceleration",
                         value=float(horizontal[index]), file=find_records(directory))
    peak_a = measures.pga(horizontal, threads=threads).max(axis=0)
    peak_v = measures.pgv(horizontal, rec.dt, threads=threads).max(axis=0)
    ia = measures.arias(horizontal, rec.dt, threads=threads).sum(axis=0) / 100.0
    both = measures.significant_duration(horizontal, rec.dt, threads=threads)
    # Mean of the horizontals that have energy (NaN when neither has any).
    counted = np.isfinite(both).sum(axis=0)
    durations = np.where(counted > 0, np.nansum(both, axis=0) / np.maximum(counted, 1), np.nan)
    rotd50 = measures.rotd(horizontal[0], horizontal[1], rec.dt, periods, percentiles=(50,), threads=threads)[:, 0]
    target = out if out is not None else directory / "measures.csv"
    with open(target, "w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(
            ["station", "latitude_deg", "longitude_deg", "pga_cm_s2", "pgv_cm_s"]
            + [f"rotd50_{t:g}s_cm_s2" for t in periods]
            + ["arias_m_s", "d5_75_s", "d5_95_s"]
        )
        st = rec.stations
        for i, name in enumerate(st.name):
            w.writerow(
                [name, f"{st.latitude_deg[i]:.6f}", f"{st.longitude_deg[i]:.6f}", f"{peak_a[i]:.6g}", f"{peak_v[i]:.6g}"]
                + [f"{v:.6g}" for v in rotd50[i]]
                + [f"{ia[i]:.6g}", f"{durations[i, 0]:.4f}", f"{durations[i, 1]:.4f}"]
            )
    return target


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
) -> Path:
    """Writes residuals.csv, rotd50_<T>s.png and compare.html into out
    (default DIR/compare/). Returns the output directory."""
    rec = read_records(directory)
    for field_name, arr in (("rjb_km", rec.rjb_km), ("rrup_km", rec.rrup_km)):
        bad = np.flatnonzero(~np.isfinite(arr))
        if bad.size:
            raise InputError(f"is not finite at station {rec.stations.name[bad[0]]!r}", field=field_name,
                             value=float(arr[bad[0]]), file=find_records(directory))
    scenario_path = directory / "scenario.toml"
    if not scenario_path.is_file():
        # Scenario.save, not a copy of the TOML file: that would lose the
        # files its relative paths name.
        raise InputError(
            "not found: compare needs the scenario the records were made from (its magnitude and segments); "
            f"save it there with brontide.Scenario.load(\"SCENARIO.toml\").save(\"{scenario_path}\")",
            file=scenario_path)
    scenario = _load_scenario(scenario_path)
    for m in models:
        if m not in gmm.NGA_WEST2:
            raise InputError(f"unknown model; choose from {', '.join(gmm.NGA_WEST2)}", field="--models", value=m)
    periods = sorted(set(_periods(periods_s).tolist()) | set(_periods(plot_periods_s, "--plot-periods").tolist()))
    try:
        result = gmm.compare_gmm(rec, scenario, rec.stations, models, periods_s=periods,
                                 vs30_default_m_s=vs30_default_m_s, threads=threads)
    except ValueError as err:
        raise InputError(str(err), file=directory) from None
    target = out if out is not None else directory / "compare"
    target.mkdir(parents=True, exist_ok=True)
    gmm.write_residual_csv(result.rows, target / "residuals.csv")
    images: list[tuple[str, Path]] = []
    for period in plot_periods_s:
        png = target / f"rotd50_{period:g}s.png"
        gmm.plot_comparison(result, period, png)
        images.append((f"{period:g} s", png))
    _write_html(result, images, target / "compare.html", title=f"{directory.name}: simulation and ground-motion models")
    return target


def _write_html(result: gmm.GmmComparison, images: Sequence[tuple[str, Path]], path: Path, title: str) -> None:
    """One page, images embedded as data URIs, every text escaped."""
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{html.escape(title)}</title>",
        "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
        "td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}img{max-width:100%}</style>",
        "</head><body>",
        f"<h1>{html.escape(title)}</h1>",
        f"<p>{len(result.station_names)} stations; residual = ln(simulated RotD50 / model median), "
        "5 % damping; bands in rupture distance.</p>",
    ]
    for label, png in images:
        data = base64.b64encode(png.read_bytes()).decode("ascii")
        parts.append(f"<h2>RotD50 at {html.escape(label)}</h2>")
        parts.append(f'<img alt="RotD50 at {html.escape(label)}" src="data:image/png;base64,{data}">')
    parts.append("<h2>Residuals</h2><table><tr><th>model</th><th>period (s)</th><th>band (km)</th>"
                 "<th>count</th><th>bias (ln)</th><th>std (ln)</th></tr>")
    for r in result.rows:
        band = "all" if r.band_km is None else f"{r.band_km[0]:g}–{r.band_km[1]:g}"
        parts.append(
            f"<tr><td>{html.escape(r.model)}</td><td>{r.period_s:g}</td><td>{html.escape(band)}</td>"
            f"<td>{r.count}</td><td>{r.bias:.3f}</td><td>{r.std:.3f}</td></tr>"
        )
    parts.append("</table></body></html>")
    path.write_text("\n".join(parts), encoding="utf-8")


# ---------------------------------------------------------------------------
# argparse wiring
# ---------------------------------------------------------------------------


def _measures_command(args: argparse.Namespace) -> int:
    print(run_measures(Path(args.directory), args.periods, args.out, args.threads))
    return 0


def _compare_command(args: argparse.Namespace) -> int:
    try:
        path = run_compare(
            Path(args.directory),
            args.models,
            args.periods,
            args.plot_periods,
            args.out,
            None if args.vs30_default is None else float(args.vs30_default),
            args.threads,
        )
    except ImportError as err:  # an optional extra (pygmm, matplotlib) is not installed
        print(f"brontide: error: {err}", file=sys.stderr)
        return 2
    print(path)
    _bias.print_residual_csv(path / "residuals.csv")
    return 0


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text}")
    return value


def add_parser(subparsers: Any) -> None:
    """Registers ``measures`` and ``compare`` on an argparse subparsers object."""
    p = subparsers.add_parser(
        "measures",
        help="per-station intensity measures of a records directory (CSV)",
        description="Writes DIR/measures.csv: per station PGA and PGV (larger horizontal), RotD50 at the "
        "periods asked, Arias intensity (sum of the horizontals) and significant durations (mean of the horizontals).",
    )
    p.add_argument("directory", metavar="DIR", help="run directory (records.npz or records.zarr)")
    p.add_argument(
        "--periods", type=float, nargs="+", default=list(gmm.DEFAULT_PERIODS_S), metavar="T",
        help="oscillator periods in s (default: %(default)s)",
    )
    p.add_argument("--out", type=Path, default=None, help="CSV path (default DIR/measures.csv)")
    p.add_argument("--threads", type=_positive_int, default=None, help="worker threads (default: all cores)")
    p.set_defaults(func=_measures_command)

    c = subparsers.add_parser(
        "compare",
        help="compare RotD50 with ground-motion models (CSV, PNG, HTML)",
        description="Writes DIR/compare/: residuals.csv (bias and standard deviation of ln residuals per model, "
        "period and distance band), one PNG per plotted period and compare.html. Needs pygmm (the [gmm] extra).",
    )
    c.add_argument("directory", metavar="DIR",
                   help="run directory (records.npz or records.zarr, and scenario.toml)")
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
    c.add_argument("--out", type=Path, default=None, help="output directory (default DIR/compare)")
    c.add_argument("--threads", type=_positive_int, default=None, help="worker threads (default: all cores)")
    c.set_defaults(func=_compare_command)
