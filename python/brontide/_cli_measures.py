"""Command-line commands ``brontide measures DIR`` and ``brontide compare DIR``.

Both read a records directory written by a simulation:

- ``DIR/records.npz``: ``acceleration_cm_s2`` (3, n_station, n_time), float,
  components 090, 000, up; ``dt`` (s); per station ``station_name``,
  ``latitude_deg``, ``longitude_deg`` and, when present, ``rjb_km``,
  ``rrup_km``, ``vs30_m_s``;
- ``DIR/scenario.toml`` (``compare`` only): the scenario, read with
  ``brontide.Scenario.load``.

``measures`` writes one CSV row per station; ``compare`` writes the residual
table (CSV), one PNG per plotted period and one self-contained HTML page.
Bad input is reported as one line on stderr naming the file and field, with
exit status 2.
"""

from __future__ import annotations

import argparse
import base64
import csv
import html
import importlib
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from brontide import gmm, measures

__all__ = ["RecordsFile", "add_parser", "read_records", "run_compare", "run_measures"]

DEFAULT_PLOT_PERIODS_S = (0.2, 1.0, 3.0)


class InputError(Exception):
    """Bad input: the message names the file and the field."""


@dataclass(frozen=True)
class RecordsFile:
    """The arrays of DIR/records.npz this module uses (NaN where absent)."""

    path: Path
    acceleration: NDArray[np.float32]
    dt: float
    name: tuple[str, ...]
    latitude_deg: NDArray[np.float64]
    longitude_deg: NDArray[np.float64]
    rjb_km: NDArray[np.float64]
    rrup_km: NDArray[np.float64]
    vs30_m_s: NDArray[np.float64]


def read_records(directory: Path) -> RecordsFile:
    path = directory / "records.npz"
    if not path.is_file():
        raise InputError(f"{path}: not found")
    try:
        data = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as err:
        raise InputError(f"{path}: not a readable npz file ({err})") from None
    with data:
        if "acceleration_cm_s2" not in data:
            raise InputError(f"{path}: field acceleration_cm_s2 is missing")
        acc = np.asarray(data["acceleration_cm_s2"])
        if acc.ndim != 3 or acc.shape[0] != 3:
            raise InputError(f"{path}: field acceleration_cm_s2 must be (3, n_station, n_time), got shape {acc.shape}")
        if not np.issubdtype(acc.dtype, np.floating):
            raise InputError(f"{path}: field acceleration_cm_s2 must be floating point, got {acc.dtype}")
        n = acc.shape[1]
        if "dt" not in data:
            raise InputError(f"{path}: field dt is missing")
        dt_arr = np.asarray(data["dt"])
        if dt_arr.size != 1 or not np.issubdtype(dt_arr.dtype, np.number):
            raise InputError(f"{path}: field dt must be one number, got {dt_arr!r}")
        dt = float(dt_arr.reshape(()))
        if not (np.isfinite(dt) and dt > 0):
            raise InputError(f"{path}: field dt must be finite and positive, got {dt}")

        def station_array(field: str) -> NDArray[np.float64]:
            if field not in data:
                return np.full(n, np.nan)
            arr = np.asarray(data[field])
            if arr.shape != (n,) or not np.issubdtype(arr.dtype, np.number):
                raise InputError(f"{path}: field {field} must be {n} numbers (one per station), got shape {arr.shape}")
            return arr.astype(np.float64)

        if "station_name" in data:
            names_arr = np.asarray(data["station_name"])
            if names_arr.shape != (n,):
                raise InputError(f"{path}: field station_name must have {n} entries, got shape {names_arr.shape}")
            names = tuple(str(s) for s in names_arr)
        else:
            names = tuple(f"station_{i}" for i in range(n))
        return RecordsFile(
            path=path,
            acceleration=acc,
            dt=dt,
            name=names,
            latitude_deg=station_array("latitude_deg"),
            longitude_deg=station_array("longitude_deg"),
            rjb_km=station_array("rjb_km"),
            rrup_km=station_array("rrup_km"),
            vs30_m_s=station_array("vs30_m_s"),
        )


def _periods(text: Sequence[float]) -> NDArray[np.float64]:
    try:
        return measures._positive_vector(list(text), "--periods")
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
        raise InputError(f"{rec.path}: field acceleration_cm_s2 has a non-finite value at {index}")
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
        for i, name in enumerate(rec.name):
            w.writerow(
                [name, f"{rec.latitude_deg[i]:.6f}", f"{rec.longitude_deg[i]:.6f}", f"{peak_a[i]:.6g}", f"{peak_v[i]:.6g}"]
                + [f"{v:.6g}" for v in rotd50[i]]
                + [f"{ia[i]:.6g}", f"{durations[i, 0]:.4f}", f"{durations[i, 1]:.4f}"]
            )
    return target


@dataclass(frozen=True)
class _RecordsView:
    """What compare_gmm reads from a Records, built from the npz arrays."""

    acceleration: NDArray[np.float32]
    dt: float
    rjb_km: NDArray[np.float64]
    rrup_km: NDArray[np.float64]
    stations: Any


@dataclass(frozen=True)
class _StationsView:
    name: tuple[str, ...]
    longitude_deg: NDArray[np.float64]
    latitude_deg: NDArray[np.float64]
    vs30_m_s: NDArray[np.float64]


def _load_scenario(path: Path) -> Any:
    """brontide.Scenario.load(path); the Scenario type lives in the package core."""
    package = importlib.import_module("brontide")
    scenario_type = getattr(package, "Scenario", None)
    if scenario_type is None:
        raise InputError(f"{path}: cannot be read: this brontide has no Scenario type")
    return scenario_type.load(path)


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
            raise InputError(f"{rec.path}: field {field_name} is missing or not finite (station {bad[0]})")
    scenario_path = directory / "scenario.toml"
    if not scenario_path.is_file():
        raise InputError(f"{scenario_path}: not found (compare needs the scenario's magnitude and segments)")
    scenario = _load_scenario(scenario_path)
    for m in models:
        if m not in gmm.NGA_WEST2:
            raise InputError(f"--models: unknown model {m!r}; choose from {', '.join(gmm.NGA_WEST2)}")
    stations = _StationsView(rec.name, rec.longitude_deg, rec.latitude_deg, rec.vs30_m_s)
    view = _RecordsView(rec.acceleration, rec.dt, rec.rjb_km, rec.rrup_km, stations)
    try:
        result = gmm.compare_gmm(
            view,
            scenario,
            stations,
            models,
            periods_s=sorted(set(_periods(periods_s).tolist()) | set(_periods(plot_periods_s).tolist())),
            vs30_default_m_s=vs30_default_m_s,
            threads=threads,
        )
    except ValueError as err:
        raise InputError(f"{directory}: {err}") from None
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
    try:
        path = run_measures(Path(args.directory), args.periods, args.out, args.threads)
    except InputError as err:
        print(f"brontide measures: {err}", file=sys.stderr)
        return 2
    print(path)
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
    except InputError as err:
        print(f"brontide compare: {err}", file=sys.stderr)
        return 2
    except ImportError as err:
        print(f"brontide compare: {err}", file=sys.stderr)
        return 2
    print(path)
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
    p.add_argument("directory", metavar="DIR", help="records directory (records.npz)")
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
    c.add_argument("directory", metavar="DIR", help="records directory (records.npz and scenario.toml)")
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
