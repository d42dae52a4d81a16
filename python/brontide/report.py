"""What ``brontide measures`` and ``brontide compare`` write for people: the measures table and the compare report.

`write_measures_csv` writes one CSV row per station (the columns of
`brontide.measures.station_table`); `write_compare_report` writes the residual
table (CSV), one PNG of RotD50 against distance per plotted period and one
self-contained HTML page (images embedded, every text escaped). Both take the
records in memory (`brontide.Records.open` reads them).
"""

from __future__ import annotations

import base64
import csv
import html
import os
from collections.abc import Sequence
from pathlib import Path

from . import gmm, measures
from .io._atomic import replacing
from .records import Records
from .scenario import Scenario

__all__ = ["write_measures_csv", "spreadsheet_text", "write_compare_report", "write_compare_html", "DEFAULT_PLOT_PERIODS_S"]

PathLike = str | os.PathLike[str]

#: The periods `write_compare_report` plots against distance by default (s).
DEFAULT_PLOT_PERIODS_S = (0.2, 1.0, 3.0)


def write_measures_csv(records: Records, path: PathLike, periods_s: Sequence[float], *,
                       threads: int | None = None) -> None:
    """Writes per station its coordinates and the measures of `brontide.measures.station_table` as CSV."""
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


def write_compare_report(
    records: Records,
    scenario: Scenario,
    folder: PathLike,
    *,
    models: Sequence[str] = gmm.NGA_WEST2,
    periods_s: Sequence[float] = gmm.DEFAULT_PERIODS_S,
    plot_periods_s: Sequence[float] = DEFAULT_PLOT_PERIODS_S,
    vs30_default_m_s: float | None = 760.0,
    threads: int | None = None,
    title: str = "simulation and ground-motion models",
) -> gmm.GmmComparison:
    """Compares the records' RotD50 with ground-motion models and writes the report into `folder`.

    `folder` (made when missing) gets ``residuals.csv``, ``rotd50_<T>s.png`` per
    plotted period and ``compare.html``. The residual table covers `periods_s`
    and the plotted periods. Needs pygmm (the [gmm] extra) and matplotlib (the
    [plot] extra). Returns the comparison.
    """
    periods = sorted(set(float(p) for p in periods_s) | set(float(p) for p in plot_periods_s))
    result = gmm.compare_gmm(records, scenario, records.stations, models, periods_s=periods,
                             vs30_default_m_s=vs30_default_m_s, threads=threads)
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

