"""What ``brontide measures`` and ``brontide compare`` write for people: the measures table and the compare report.

`write_measures_csv` writes one CSV row per station (the columns of
`brontide.measures.station_table`); `write_compare_report` writes the residual
table (CSV), one PNG of RotD50 against distance per plotted period and one
self-contained HTML page (images embedded, every text escaped);
`write_validation_report` the tables and the page of `brontide.validate`. Both take the
records in memory (`brontide.Records.open` reads them).
"""

from __future__ import annotations

import base64
import csv
import html
import os
from collections.abc import Sequence
from dataclasses import replace
from pathlib import Path
from typing import Any

import numpy as np

from . import geometry, gmm, measures
from ._errors import InputError
from ._report_validation import write_validation_report
from .io import _flatfile, earthquake
from .io._atomic import replacing
from .records import Records
from .scenario import Scenario

__all__ = ["write_measures_csv", "write_flatfile", "flatfile_columns", "spreadsheet_text", "write_compare_report",
           "write_compare_html", "write_validation_report", "DEFAULT_PLOT_PERIODS_S"]

PathLike = str | os.PathLike[str]

#: The periods `write_compare_report` plots against distance by default (s).
DEFAULT_PLOT_PERIODS_S = (0.2, 1.0, 3.0)


def write_measures_csv(records: Records, path: PathLike, periods_s: Sequence[float], *,
                       threads: int | None = None, table: dict[str, Any] | None = None) -> None:
    """Writes per station its coordinates and the measures of `brontide.measures.station_table` as CSV
    (`table`, when that table of these records and periods is at hand)."""
    if table is None:
        table = measures.station_table(records, periods_s, threads=threads)
    # Coordinates to the micro-degree, amplitudes to six digits, durations to 0.1 ms.
    digits = {name: ".4f" if name.startswith("d5_") else ".6g" for name in table}
    st = records.stations
    with replacing(path) as tmp, open(tmp, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(["station", "latitude_deg", "longitude_deg", *table])
        for i, name in enumerate(st.name):
            w.writerow([spreadsheet_text(name), f"{st.latitude_deg[i]:.6f}", f"{st.longitude_deg[i]:.6f}",
                        *(f"{values[i]:{digits[col]}}" for col, values in table.items())])


#: What makes a spreadsheet read a cell as a formula (or, for tab and carriage return, hide one).
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def spreadsheet_text(text: str) -> str:
    """A text cell a spreadsheet shows as text: one that would start a formula gets a leading apostrophe.

    Numbers stay numbers (``-3.5`` is not a formula).
    """
    if text.startswith(_FORMULA_START):
        try:
            float(text)
        except ValueError:
            return "'" + text
    return text
def flatfile_columns(records: Records, scenario: Scenario, periods_s: Sequence[float], *,
                     threads: int | None = None, table: dict[str, Any] | None = None,
                     event_name: str = "") -> dict[str, Any]:
    """The flatfile's columns, one value per record (see `brontide.io._flatfile` for names and units).

    The event from `scenario` (`brontide.io.earthquake`: the rupture's one source
    description), named `event_name` when the scenario names none; Rrup, Rjb, Rhyp,
    the azimuth, Rx and Ry0 as the records carry them (Rx and Ry0 of records
    written before they were kept: from `brontide.geometry.Rupture`, at the station
    coordinates the simulation took, single precision, as the records' own
    distances were) and the epicentral distance from `brontide.geometry.epicentral`
    there; the measures of `brontide.measures.station_table` (or `table`, that
    table when at hand), the RotD50 PGA, PGV and spectra of NGA-West2's
    definitions, accelerations in g. Periods that are given twice are refused.
    """
    periods = [float(p) for p in periods_s]
    seen: dict[str, float] = {}
    for t in periods:
        name = _flatfile.period_column(t)
        if name in seen:
            raise InputError("is given twice", field="periods", value=t)
        seen[name] = t
    if table is None:
        table = measures.station_table(records, periods, threads=threads)
    eq = earthquake(scenario)
    st = records.stations
    n = len(st)
    lon32, lat32 = st.longitude_deg.astype(np.float32), st.latitude_deg.astype(np.float32)
    rx, ry0 = np.asarray(records.rx_km, np.float64), np.asarray(records.ry0_km, np.float64)
    if not (np.isfinite(rx).all() and np.isfinite(ry0).all()):
        rx, ry0 = geometry.Rupture(scenario.segments).rx_ry0(lon32, lat32)
    epi = geometry.epicentral(eq.longitude_deg, eq.latitude_deg, lon32, lat32)[0]
    g = measures.STANDARD_GRAVITY_CM_S2
    horizontal = np.asarray(records.acceleration[:2], dtype=np.float64)
    rotd50_pga = measures.rotd_peak(horizontal[0], horizontal[1])[:, 0]
    velocity = records.integrate("velocity")[:2].astype(np.float64)
    rotd50_pgv = measures.rotd_peak(velocity[0], velocity[1])[:, 0]
    nga = measures.rotd(horizontal[0], horizontal[1], records.dt, periods, percentiles=(50,), threads=threads,
                        band_limited=False)[:, 0] if periods else np.zeros((n, 0))

    def every(value: Any) -> list[Any]:
        return [value] * n

    def single(value: float) -> np.float32:
        """A quantity the rupture holds in single precision (a segment's angles and depths, and the moment
        summed from them), written as such: 6.69, not 6.689999999145277."""
        return np.float32(value)

    columns: dict[str, Any] = {
        "Earthquake Name": every(spreadsheet_text(eq.name or event_name)),
        "Earthquake Magnitude": every(single(eq.magnitude)),
        "Magnitude Type": every("Mw"),
        "Hypocenter Latitude (deg)": every(eq.latitude_deg),
        "Hypocenter Longitude (deg)": every(eq.longitude_deg),
        "Hypocenter Depth (km)": every(eq.depth_km),
        "Strike (deg)": every(single(eq.strike_deg)),
        "Dip (deg)": every(single(eq.dip_deg)),
        "Rake Angle (deg)": every(single(eq.rake_deg)),
        "Mechanism Based on Rake Angle": every(_flatfile.mechanism(eq.rake_deg)),
        "Depth to Top Of Fault Rupture Model (km)": every(single(eq.ztor_km)),
        "Station Name": [spreadsheet_text(name) for name in st.name],
        "Station Latitude (deg)": st.latitude_deg,
        "Station Longitude (deg)": st.longitude_deg,
        "Vs30 (m/s) selected for analysis": st.vs30_m_s,
        "Kappa (s)": st.kappa_s,
        "EpiD (km)": epi,
        "HypD (km)": records.rhyp_km,
        "Joyner-Boore Dist. (km)": records.rjb_km,
        "ClstD (km)": records.rrup_km,
        "Rx (km)": rx,
        "Ry 0 (km)": ry0,
        "Epicentre to Site Azimuth (deg)": records.azimuth_deg,
        "PGA (g)": rotd50_pga / g,
        "PGV (cm/sec)": rotd50_pgv,
        "PGA Larger Horizontal (g)": table["pga_sampled_cm_s2"] / g,
        "PGV Larger Horizontal (cm/sec)": table["pgv_cm_s"],
        "Arias Intensity (m/sec)": table["arias_m_s"],
        "5-75% Duration (sec)": table["d5_75_s"],
        "5-95% Duration (sec)": table["d5_95_s"],
    }
    for j, t in enumerate(periods):
        columns[f"{_flatfile.period_column(t)} (g)"] = nga[:, j] / g
    for t in periods:
        columns[f"{_flatfile.period_column(t)} Band-Limited (g)"] = table[measures.rotd50_key(t)] / g
    columns["Scenario Fingerprint"] = every(records.fingerprint or scenario.fingerprint())
    return columns


def write_flatfile(records: Records, scenario: Scenario, path: PathLike, periods_s: Sequence[float], *,
                   threads: int | None = None, table: dict[str, Any] | None = None, event_name: str = "") -> str:
    """Writes the flatfile of `records` (one CSV row per record, `flatfile_columns`) to `path`; returns its name."""
    return _flatfile.write(flatfile_columns(records, scenario, periods_s, threads=threads, table=table,
                                            event_name=event_name), path)


def write_compare_report(
    records: Records,
    scenario: Scenario,
    folder: PathLike,
    *,
    models: Sequence[str] = gmm.NGA_WEST2,
    periods_s: Sequence[float] = gmm.DEFAULT_PERIODS_S,
    plot_periods_s: Sequence[float] = DEFAULT_PLOT_PERIODS_S,
    bands_km: Sequence[tuple[float, float]] = gmm.DEFAULT_BANDS_KM,
    vs30_default_m_s: float | None = 760.0,
    threads: int | None = None,
    title: str = "simulation and ground-motion models",
) -> gmm.GmmComparison:
    """Compares the records' RotD50 with ground-motion models and writes the report into `folder`.

    `folder` (made when missing) gets ``residuals.csv``, ``rotd50_<T>s.png`` per
    plotted period and ``compare.html``. The residual table covers `periods_s`
    exactly, per rupture-distance band of `bands_km`; the plotted periods are
    computed for the plots only. Needs pygmm (the [gmm] extra) and matplotlib
    (the [plot] extra). Returns the comparison, its rows those of the table.
    """
    asked = [float(p) for p in periods_s]
    periods = sorted(set(asked) | set(float(p) for p in plot_periods_s))
    result = gmm.compare_gmm(records, scenario, records.stations, models, periods_s=periods, bands_km=bands_km,
                             vs30_default_m_s=vs30_default_m_s, threads=threads)
    order = {p: k for k, p in enumerate(dict.fromkeys(asked))}
    rows = sorted((r for r in result.rows if r.period_s in order),
                  key=lambda r: (models.index(r.model) if r.model in models else 0, order[r.period_s]))
    result = replace(result, rows=rows)
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    with replacing(target / "residuals.csv") as tmp:
        gmm.write_residual_csv(result.rows, tmp)
    images: list[tuple[str, Path]] = []
    for period in plot_periods_s:
        png = target / f"rotd50_{period:g}s.png"
        with replacing(png) as tmp:
            gmm.plot_comparison(result, period, tmp)
        images.append((f"{period:g} s", png))
    write_compare_html(result, images, target / "compare.html", title=title)
    return result


def write_compare_html(result: gmm.GmmComparison, images: Sequence[tuple[str, Path]], path: PathLike,
                       title: str) -> None:
    """One page: the plots embedded as data URIs, the residual table; every text escaped."""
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
    with replacing(path) as tmp:
        Path(tmp).write_text("\n".join(parts), encoding="utf-8")

