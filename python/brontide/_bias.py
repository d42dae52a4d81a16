"""Residual biases printed for a person: ln values with the factor they mean, and what to look at."""

from __future__ import annotations

import math
from collections.abc import Sequence

from .gmm import ResidualRow

__all__ = ["factor", "hints", "per_period_table", "print_bias"]

#: A mean short-period residual beyond this (ln) is more than the spread of
#: event terms in the NGA-West2 data (about 0.35-0.45 ln): worth a hint.
SHORT_PERIOD_LIMIT = 0.5


def factor(bias: float) -> str:
    """+1.06 as "+1.06 (x2.9)", -0.69 as "-0.69 (/2.0)"; blank for NaN."""
    if not math.isfinite(bias):
        return "-"
    ratio = math.exp(abs(bias))
    return f"{bias:+.2f} ({'x' if bias >= 0 else '/'}{ratio:.{1 if ratio < 9.95 else 0}f})"


def per_period_table(columns: Sequence[tuple[str, Sequence[ResidualRow]]], indent: str = "  ") -> list[str]:
    """Lines of a table: one row per period, one column per (title, rows) pair,
    each cell the mean ln residual with its factor; the rows are those of all sites."""
    periods = sorted({r.period_s for _, rows in columns for r in rows if r.band_km is None})
    cells = [["period", "records"] + [title for title, _ in columns]]
    for p in periods:
        found = [next((r for r in rows if r.band_km is None and r.period_s == p), None) for _, rows in columns]
        count = max((r.count for r in found if r is not None), default=0)
        cells.append([f"{p:g} s", str(count)] + [factor(r.bias) if r is not None else "-" for r in found])
    widths = [max(len(row[k]) for row in cells) for k in range(len(cells[0]))]
    return [indent + "  ".join(c.rjust(w) for c, w in zip(row, widths)) for row in cells]


def hints(rows: Sequence[ResidualRow]) -> list[str]:
    """What a large bias points at: the short-period level (0.05-0.5 s) and the long periods (≥ 1 s)."""
    out = []
    short = [r.bias for r in rows if r.band_km is None and 0.05 <= r.period_s <= 0.5 and math.isfinite(r.bias)]
    if short and abs(sum(short) / len(short)) > SHORT_PERIOD_LIMIT:
        mean = sum(short) / len(short)
        out.append(f"the short-period level is {factor(mean)} off the models: it follows brune_stress_bars (or "
                   "stress_drop_bars), the square "
                   "of the corner-frequency factors (corner_frequency_constant, corner_frequency_alpha, the rupture "
                   "velocity), the crust's top layers and kappa; `brontide calibrate` fits that level "
                   "(see 'What sets the amplitude' in the documentation)")
    long = [r.bias for r in rows if r.band_km is None and r.period_s >= 1.0 and math.isfinite(r.bias)]
    if long and sum(long) / len(long) > SHORT_PERIOD_LIMIT:
        out.append("periods of 1 s and longer are high, as the high-frequency method is there: run with "
                   "--band broadband (low frequencies from the crust's Green's functions), or combine the records "
                   "with a low-frequency simulation below about 1 Hz (brontide.merge)")
    return out


def print_bias(rows: Sequence[ResidualRow]) -> None:
    """Prints the all-sites bias per period and model of a residual table, and the hints it calls for."""
    by_model: dict[str, list[ResidualRow]] = {}
    for row in rows:
        if row.band_km is None:
            by_model.setdefault(row.model, []).append(row)
    if not by_model:
        return
    print("mean ln(simulated RotD50 / model median) over all stations, with the factor:")
    for line in per_period_table(list(by_model.items())):
        print(line)
    all_rows = [r for rows in by_model.values() for r in rows]
    for text in hints(all_rows):
        print(f"note: {text}")
