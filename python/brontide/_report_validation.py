"""The validation report: a CSV per table and one self-contained HTML page (`write_validation_report`).

The page embeds its figures as PNG data URIs and carries its style inline: it
opens with no network and names no other file. Every text from the inputs
(run and station names, paths) is escaped. Figures are drawn with matplotlib
on figures of their own (the caller's pyplot state is left alone).
"""

from __future__ import annotations

import base64
import csv
import html
import io
import math
import os
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import gmm
from .io._atomic import replacing
from .validation import Validation

__all__ = ["write_validation_report", "REPORT_FILES"]

PathLike = str | os.PathLike[str]

#: The files a report folder gets (records.csv and records_bias.csv only with recorded motions).
REPORT_FILES = ("models.csv", "durations.csv", "rotd_ratio.csv", "correlation.csv", "verdicts.csv",
                "records.csv", "records_bias.csv", "report.html")

#: The periods (s) of the residuals-against-distance figure (the nearest computed are shown).
DISTANCE_PLOT_PERIODS_S = (0.2, 1.0, 3.0)


def _band(band: tuple[float, float] | None) -> str:
    return "all" if band is None else f"{band[0]:g}-{band[1]:g}"


def _num(x: float) -> str:
    return f"{x:.6g}"


def _write_csv(path: Path, header: Sequence[str], rows: Iterable[Sequence[Any]]) -> None:
    with replacing(path) as tmp, open(tmp, "w", newline="", encoding="utf-8") as fh:
        out = csv.writer(fh)
        out.writerow(header)
        for row in rows:
            out.writerow([_num(v) if isinstance(v, float) else v for v in row])


def _write_tables(v: Validation, folder: Path) -> None:
    _write_csv(folder / "models.csv",
               ["model", "period_s", "band_km", "count", "bias_ln", "ci90_low_ln", "ci90_high_ln", "std_ln",
                "within_event_std_ln", "model_phi_ln", "between_run_std_ln", "model_tau_ln", "runs"],
               ([r.model, r.period_s, _band(r.band_km), r.count, r.bias, r.ci90_low, r.ci90_high, r.std,
                 r.within_std, r.phi, r.between_std, r.tau, r.events] for r in v.residuals))
    _write_csv(folder / "durations.csv",
               ["measure", "band_km", "count", "bias_ln", "ci90_low_ln", "ci90_high_ln", "std_ln",
                "within_event_std_ln", "model_sigma_ln"],
               ([r.measure, _band(r.band_km), r.count, r.bias, r.ci90_low, r.ci90_high, r.std, r.within_std,
                 r.model_sigma] for r in v.durations))
    _write_csv(folder / "rotd_ratio.csv",
               ["period_s", "count", "rotd100_over_rotd50", "ci90_low", "ci90_high", "ln_std", "model_ratio",
                "model_ln_std"],
               ([r.period_s, r.count, r.ratio, r.ci90_low, r.ci90_high, r.ln_std, r.model_ratio, r.model_ln_std]
                for r in v.ratio))
    c = v.correlation
    n = c.periods_s.size
    _write_csv(folder / "correlation.csv", ["period_i_s", "period_j_s", "count", "simulated", "baker_jayaram_2008"],
               ([float(c.periods_s[i]), float(c.periods_s[j]), int(c.count[i, j]), float(c.simulated[i, j]),
                 float(c.baker_jayaram[i, j])] for i in range(n) for j in range(n)))
    _write_csv(folder / "verdicts.csv", ["check", "verdict", "criterion", "found"],
               ([x.check, "pass" if x.passed else "fail", x.criterion, x.detail] for x in v.verdicts))
    rc = v.records
    if rc is not None:
        with np.errstate(divide="ignore", invalid="ignore"):
            psa = np.log(rc.rotd50_simulated / rc.rotd50_observed)
            fas = np.log(rc.fas_simulated / rc.fas_observed)
            dur = np.log(rc.durations_simulated / rc.durations_observed)
        _write_csv(folder / "records.csv",
                   ["run", "station", "recorded_station", "matched_by", "separation_km", "rrup_km",
                    *(f"ln_psa_{t:g}s" for t in rc.periods_s), *(f"ln_fas_{f:g}hz" for f in rc.fas_frequencies_hz),
                    *(f"ln_{m.replace('-', '_')}" for m in gmm.DURATION_RANGES),
                    "kappa_simulated_s", "kappa_recorded_s"],
                   ([rc.runs[k], rc.stations[k], rc.observed_stations[k], rc.matched_by[k],
                     float(rc.separation_km[k]), float(rc.rrup_km[k]), *(float(x) for x in psa[k]),
                     *(float(x) for x in fas[k]), *(float(x) for x in dur[k]), float(rc.kappa_simulated[k]),
                     float(rc.kappa_observed[k])]
                    for k in range(len(rc.stations))))
        _write_csv(folder / "records_bias.csv",
                   ["measure", "period_s", "frequency_hz", "count", "bias_ln", "ci90_low_ln", "ci90_high_ln",
                    "std_ln"],
                   ([r.measure, r.period_s, r.frequency_hz, r.count, r.bias, r.ci90_low, r.ci90_high, r.std]
                    for r in rc.rows))


# ---------------------------------------------------------------------------
# figures
# ---------------------------------------------------------------------------


def _png(draw: Callable[[Any], None], size: tuple[float, float], constrained: bool = False) -> bytes:
    """The PNG of a figure of `size` (inches) drawn by `draw`; laid out tightly, or `constrained` (a colour bar
    shared by several axes needs that)."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=size, layout="constrained" if constrained else None)
    draw(fig)
    if not constrained:
        fig.tight_layout()
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=100)
    return buf.getvalue()


def _colour(k: int) -> Any:
    from matplotlib import colormaps

    return colormaps["tab10"](k)


def _residual_axes(ax: Any, xlabel: str, ylabel: str, title: str) -> None:
    """Dresses axes of ln residuals against a logarithmic period, frequency or distance: the zero line, the
    labels, the title and the grid."""
    ax.axhline(0.0, color="k", lw=0.8)
    ax.set_xscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)


def _record_residuals(ax: Any, x: Any, resid: Any, rows: Sequence[Any], row_x: Sequence[float], xlabel: str,
                      ylabel: str, title: str) -> None:
    """One record's ln residuals per line (grey), and over them the mean of `rows` at `row_x` with its 90 %
    band (black)."""
    for k in range(resid.shape[0]):
        ax.plot(x, resid[k], color="0.6", lw=0.8)
    ax.plot(row_x, [r.bias for r in rows], "o-", color="k", ms=3, label="mean")
    ax.fill_between(row_x, [r.ci90_low for r in rows], [r.ci90_high for r in rows], color="k", alpha=0.15)
    _residual_axes(ax, xlabel, ylabel, title)


def _all_rows(v: Validation, model: str) -> list[gmm.ResidualRow]:
    return [r for r in v.residuals if r.model == model and r.band_km is None]


def _fig_bias(v: Validation) -> bytes:
    def draw(fig: Any) -> None:
        ax = fig.add_subplot()
        for k, model in enumerate(v.models):
            rows = _all_rows(v, model)
            t = [r.period_s for r in rows]
            ax.plot(t, [r.bias for r in rows], "o-", color=_colour(k), label=model, ms=3)
            ax.fill_between(t, [r.ci90_low for r in rows], [r.ci90_high for r in rows], color=_colour(k), alpha=0.15)
        lim = v.thresholds.bias_ln
        _residual_axes(ax, "period (s)", "mean ln(simulated / model median)",
                       f"Bias with its 90 % confidence band ({len(v.rrup_km)} records, {len(v.runs)} run(s)); "
                       f"dotted: ±{lim:g}")
        for y in (-lim, lim):
            ax.axhline(y, color="k", lw=0.8, ls=":")
        ax.legend(fontsize=8)

    return _png(draw, (7.5, 4.5))


def _fig_sd(v: Validation) -> bytes:
    several = len(v.runs) > 1

    def draw(fig: Any) -> None:
        axes = [fig.add_subplot(1, 2 if several else 1, k + 1) for k in range(2 if several else 1)]
        for k, model in enumerate(v.models):
            rows = _all_rows(v, model)
            t = [r.period_s for r in rows]
            axes[0].plot(t, [r.within_std for r in rows], "o-", color=_colour(k), ms=3, label=f"{model} simulated")
            axes[0].plot(t, [r.phi for r in rows], "--", color=_colour(k), label=f"{model} φ")
            if several:
                axes[1].plot(t, [r.between_std for r in rows], "o-", color=_colour(k), ms=3,
                             label=f"{model} simulated")
                axes[1].plot(t, [r.tau for r in rows], "--", color=_colour(k), label=f"{model} τ")
        axes[0].set_title("within-event sd (solid) against the model's φ (dashed)", fontsize=10)
        if several:
            axes[1].set_title(f"sd of the {len(v.runs)} run means (solid) against τ (dashed)", fontsize=10)
        for ax in axes:
            ax.set_xscale("log")
            ax.set_ylim(bottom=0.0)
            ax.set_xlabel("period (s)")
            ax.set_ylabel("standard deviation (ln)")
            ax.grid(True, which="both", alpha=0.3)
        axes[0].legend(fontsize=7, ncol=2)

    return _png(draw, (11.0 if several else 7.5, 4.5))


def _fig_distance(v: Validation) -> bytes:
    picks = sorted({int(np.argmin(np.abs(np.log(v.periods_s / t)))) for t in DISTANCE_PLOT_PERIODS_S})

    def draw(fig: Any) -> None:
        for a, p in enumerate(picks):
            ax = fig.add_subplot(1, len(picks), a + 1)
            for k, pred in enumerate(v.predictions):
                resid = gmm.ln_residuals(v.rotd50, pred)[:, p]
                ax.scatter(v.rrup_km, resid, s=10, color=_colour(k), label=pred.model, alpha=0.8)
            _residual_axes(ax, "Rrup (km)", "ln(simulated / median)", f"{v.periods_s[p]:g} s")
            if a == 0:
                ax.legend(fontsize=7)

    return _png(draw, (4.0 * len(picks), 4.0))


def _fig_durations(v: Validation) -> bytes:
    from matplotlib.ticker import LogFormatter

    order = np.argsort(v.rrup_km)

    def draw(fig: Any) -> None:
        for k, measure in enumerate(gmm.DURATION_RANGES):
            ax = fig.add_subplot(1, 2, k + 1)
            ax.scatter(v.rrup_km, v.durations_simulated[:, k], s=10, color="k", label="simulated")
            rows = [r for r in v.durations if r.measure == measure and r.band_km is None]
            sigma = rows[0].model_sigma if rows else math.nan
            med = v.durations_model[order, k]
            ax.plot(v.rrup_km[order], med, color="C3", label="Afshari & Stewart (2016)")
            if math.isfinite(sigma):
                ax.fill_between(v.rrup_km[order], med * math.exp(-sigma), med * math.exp(sigma), color="C3",
                                alpha=0.15)
            ax.set_xscale("log")
            ax.set_yscale("log")
            # seconds as plain numbers (3, 6, 20), not 3 × 10⁰: the axis spans about one decade
            ax.yaxis.set_major_formatter(LogFormatter())
            ax.yaxis.set_minor_formatter(LogFormatter(labelOnlyBase=False))
            ax.set_xlabel("Rrup (km)")
            ax.set_ylabel(f"{measure} (s)")
            ax.set_title(f"{measure}: simulated and the model (median ± σ)", fontsize=10)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)

    return _png(draw, (11.0, 4.2))


def _fig_ratio(v: Validation) -> bytes:
    def draw(fig: Any) -> None:
        ax = fig.add_subplot()
        t = [r.period_s for r in v.ratio]
        ax.plot(t, [r.ratio for r in v.ratio], "o-", color="k", ms=3, label="simulated (geometric mean)")
        ax.fill_between(t, [r.ci90_low for r in v.ratio], [r.ci90_high for r in v.ratio], color="k", alpha=0.12)
        m = np.array([r.model_ratio for r in v.ratio])
        s = np.array([r.model_ln_std for r in v.ratio])
        ax.plot(t, m, color="C3", label="Shahi & Baker (2014)")
        ax.fill_between(t, m * np.exp(-s), m * np.exp(s), color="C3", alpha=0.15)
        ax.axhline(1.0, color="k", lw=0.6)
        ax.axhline(math.sqrt(2.0), color="k", lw=0.6, ls=":")
        ax.set_xscale("log")
        ax.set_xlabel("period (s)")
        ax.set_ylabel("RotD100 / RotD50")
        ax.set_title("RotD100/RotD50 (band: 90 % interval; model ± σ); bounds 1 and √2", fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)

    return _png(draw, (7.5, 4.2))


def _fig_correlation(v: Validation) -> bytes:
    c = v.correlation
    labels = [f"{t:g}" for t in c.periods_s]

    def draw(fig: Any) -> None:
        image = None
        for k, (title, mat) in enumerate(((f"simulated (within-event, against {c.model})", c.simulated),
                                          ("Baker & Jayaram (2008)", c.baker_jayaram))):
            ax = fig.add_subplot(1, 2, k + 1)
            image = ax.imshow(mat, vmin=-1.0, vmax=1.0, cmap="RdBu_r", origin="lower")
            ax.set_xticks(range(len(labels)), labels, rotation=90, fontsize=7)
            ax.set_yticks(range(len(labels)), labels, fontsize=7)
            ax.set_xlabel("period (s)")
            ax.set_ylabel("period (s)")
            ax.set_title(title, fontsize=10)
        if image is not None:
            fig.colorbar(image, ax=fig.axes, shrink=0.8, label="correlation")

    return _png(draw, (11.0, 4.8), constrained=True)


def _fig_records(v: Validation) -> bytes:
    rc = v.records
    assert rc is not None

    def draw(fig: Any) -> None:
        with np.errstate(divide="ignore", invalid="ignore"):
            psa = np.log(rc.rotd50_simulated / rc.rotd50_observed)
            fas = np.log(rc.fas_simulated / rc.fas_observed)
        ax = fig.add_subplot(1, 3, 1)
        rows = [r for r in rc.rows if r.measure == "PSA"]
        _record_residuals(ax, rc.periods_s, psa, rows, [r.period_s for r in rows], "period (s)",
                          "ln(simulated / recorded RotD50)", f"RotD50: {len(rc.stations)} records (grey), mean")
        ax.legend(fontsize=8)
        rows = [r for r in rc.rows if r.measure == "FAS"]
        _record_residuals(fig.add_subplot(1, 3, 2), rc.fas_frequencies_hz, fas, rows, [r.frequency_hz for r in rows],
                          "frequency (Hz)", "ln(simulated / recorded FAS)", "smoothed Fourier amplitude")
        bx = fig.add_subplot(1, 3, 3)
        bx.scatter(rc.kappa_observed * 1000, rc.kappa_simulated * 1000, s=14, color="k")
        both = np.concatenate([rc.kappa_observed, rc.kappa_simulated]) * 1000
        finite = both[np.isfinite(both)]
        if finite.size:
            lo, hi = float(finite.min()), float(finite.max())
            pad = 0.1 * max(hi - lo, 1.0)
            bx.plot([lo - pad, hi + pad], [lo - pad, hi + pad], color="k", lw=0.8)
        bx.set_xlabel("recorded effective κ (ms)")
        bx.set_ylabel("simulated effective κ (ms)")
        bx.set_title(f"effective κ, {rc.kappa_band_hz[0]:g}–{rc.kappa_band_hz[1]:g} Hz", fontsize=10)
        bx.grid(True, alpha=0.3)

    return _png(draw, (14.0, 4.2))


# ---------------------------------------------------------------------------
# the page
# ---------------------------------------------------------------------------


def _img(alt: str, png: bytes) -> str:
    data = base64.b64encode(png).decode("ascii")
    return f'<img alt="{html.escape(alt)}" src="data:image/png;base64,{data}">'


def _table(header: Sequence[str], rows: Iterable[Sequence[str]]) -> str:
    head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>" for row in rows)
    return f"<table><tr>{head}</tr>{body}</table>"


def _f(x: float, digits: int = 2) -> str:
    return "–" if not math.isfinite(x) else f"{x:.{digits}f}"


def _page(v: Validation, title: str) -> str:
    th = v.thresholds
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{html.escape(title)}</title>",
        "<style>body{font-family:sans-serif;margin:2em;max-width:1200px}table{border-collapse:collapse;"
        "margin:0.5em 0 1.5em}td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}"
        "td:first-child,th:first-child{text-align:left}img{max-width:100%}.pass{background:#d8f0d8}"
        ".fail{background:#f6d5d5}table.verdicts td,table.verdicts th{text-align:left}</style>",
        "</head><body>",
        f"<h1>{html.escape(title)}</h1>",
        f"<p>{len(v.runs)} run(s): {html.escape(', '.join(v.runs))}; {len(v.rrup_km)} records; models "
        f"{html.escape(', '.join(v.models))}; periods {html.escape(', '.join(f'{t:g}' for t in v.periods_s))} s. "
        "Residuals are ln(simulated / model) (or / recorded): positive where the simulation is the larger. "
        "RotD50 and RotD100 at 5 % damping; durations the mean of the two horizontals.</p>",
    ]
    for note in v.notes:
        parts.append(f"<p><em>{html.escape(note)}</em></p>")
    parts.append("<h2>Verdicts</h2>")
    parts.append(f"<p>Thresholds: |bias| ≤ {th.bias_ln:g} ln; standard deviations within a factor "
                 f"{th.sd_factor:g} of the model's; |ln ratio| ≤ {th.ratio_ln:g} for RotD100/RotD50; correlation "
                 f"RMS difference ≤ {th.correlation_rms:g}; κ within a factor {th.kappa_factor:g}. The exit status "
                 "of brontide validate does not depend on them.</p>")
    rows = "".join(
        f'<tr class="{"pass" if x.passed else "fail"}"><td>{html.escape(x.check)}</td>'
        f'<td>{"pass" if x.passed else "fail"}</td><td>{html.escape(x.criterion)}</td>'
        f"<td>{html.escape(x.detail)}</td></tr>" for x in v.verdicts)
    parts.append('<table class="verdicts"><tr><th>check</th><th>verdict</th><th>criterion</th><th>found</th></tr>'
                 + rows + "</table>")

    parts.append("<h2>Bias against the models</h2>")
    parts.append(_img("bias against period per model", _fig_bias(v)))
    periods = [float(t) for t in v.periods_s]
    parts.append(_table(["period (s)", *v.models], (
        [f"{t:g}"] + [next((f"{_f(r.bias)} [{_f(r.ci90_low)}, {_f(r.ci90_high)}]" for r in _all_rows(v, m)
                            if r.period_s == t), "–") for m in v.models] for t in periods)))
    parts.append("<h2>Scatter against φ and τ</h2>")
    parts.append(_img("standard deviations against the models' phi and tau", _fig_sd(v)))
    parts.append(_table(["period (s)", *(f"{m} sd / φ" for m in v.models)], (
        [f"{t:g}"] + [next((f"{_f(r.within_std)} / {_f(r.phi)}" for r in _all_rows(v, m) if r.period_s == t), "–")
                      for m in v.models] for t in periods)))
    parts.append("<h2>Residuals against distance</h2>")
    parts.append(_img("residuals against rupture distance", _fig_distance(v)))
    band_rows = [r for r in v.residuals if r.band_km is not None and r.model == v.models[0]]
    parts.append(f"<p>Bias per rupture-distance band against {html.escape(v.models[0])} "
                 "(every model in models.csv):</p>")
    bands = list(dict.fromkeys(r.band_km for r in band_rows))
    parts.append(_table(["period (s)", *(f"{_band(b)} km" for b in bands)], (
        [f"{t:g}"] + [next((f"{_f(r.bias)} ({r.count})" for r in band_rows if r.period_s == t and r.band_km == b),
                           "–") for b in bands] for t in periods)))
    parts.append("<h2>Significant durations against Afshari &amp; Stewart (2016)</h2>")
    parts.append(_img("significant durations against the model", _fig_durations(v)))
    parts.append(_table(["measure", "band (km)", "count", "bias (ln)", "90 % interval", "sd", "model σ"], (
        [r.measure, _band(r.band_km), str(r.count), _f(r.bias), f"[{_f(r.ci90_low)}, {_f(r.ci90_high)}]",
         _f(r.std), _f(r.model_sigma)] for r in v.durations)))
    parts.append("<h2>RotD100/RotD50 against Shahi &amp; Baker (2014)</h2>")
    parts.append(_img("RotD100 over RotD50 against the model", _fig_ratio(v)))
    parts.append(_table(["period (s)", "count", "simulated", "90 % interval", "sd (ln)", "model", "model σ"], (
        [f"{r.period_s:g}", str(r.count), _f(r.ratio, 3), f"[{_f(r.ci90_low, 3)}, {_f(r.ci90_high, 3)}]",
         _f(r.ln_std, 3), _f(r.model_ratio, 3), _f(r.model_ln_std, 3)] for r in v.ratio)))
    parts.append("<h2>Correlation across periods against Baker &amp; Jayaram (2008)</h2>")
    parts.append(_img("correlation matrices, simulated and model", _fig_correlation(v)))
    rc = v.records
    if rc is not None:
        parts.append("<h2>Recorded motions</h2>")
        parts.append(f"<p>{html.escape(rc.path)}: {len(rc.stations)} matched record(s). Both sets processed with "
                     f"ObsPy: quiet ends left out, mean and linear trend removed, 1 s Hann taper, zero pads, "
                     f"zero-phase 4-pole Butterworth high-pass at {rc.highpass_hz:g} Hz, the pads kept; smoothed Fourier spectra Konno–Ohmachi, bandwidth 40; "
                     f"effective κ fitted over {rc.kappa_band_hz[0]:g}–{rc.kappa_band_hz[1]:g} Hz.</p>")
        if rc.unmatched:
            parts.append(f"<p>Recorded stations matched to none: {html.escape(', '.join(rc.unmatched))}.</p>")
        if rc.skipped:
            parts.append("<p>Left out of the file: " + html.escape("; ".join(f"{c} ({why})" for c, why in rc.skipped))
                         + ".</p>")
        if rc.stations:
            parts.append(_img("residuals against the recorded motions", _fig_records(v)))
        parts.append(_table(["run", "station", "recorded", "matched by", "Rrup (km)", "κ simulated (s)",
                             "κ recorded (s)"], (
            [rc.runs[k], rc.stations[k], rc.observed_stations[k], rc.matched_by[k], _f(float(rc.rrup_km[k]), 1),
             _f(float(rc.kappa_simulated[k]), 4), _f(float(rc.kappa_observed[k]), 4)]
            for k in range(len(rc.stations)))))
        parts.append(_table(["measure", "period (s)", "frequency (Hz)", "count", "mean ln(sim/rec)", "90 % interval",
                             "sd"], (
            [r.measure, "" if not math.isfinite(r.period_s) else f"{r.period_s:g}",
             "" if not math.isfinite(r.frequency_hz) else f"{r.frequency_hz:g}", str(r.count), _f(r.bias),
             f"[{_f(r.ci90_low)}, {_f(r.ci90_high)}]", _f(r.std)] for r in rc.rows)))
    parts.append("<p>Tables: models.csv, durations.csv, rotd_ratio.csv, correlation.csv, verdicts.csv"
                 + (", records.csv, records_bias.csv" if rc is not None else "") + ".</p>")
    parts.append("</body></html>")
    return "\n".join(parts)


def write_validation_report(v: Validation, folder: PathLike, *, title: str = "brontide validation") -> Path:
    """Writes the tables (CSV) and ``report.html`` of `v` into `folder` (made when missing); returns the page's path.

    Needs matplotlib (the [plot] extra).
    """
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    page = _page(v, title)  # every figure drawn before anything is written
    _write_tables(v, target)
    with replacing(target / "report.html") as tmp:
        Path(tmp).write_text(page, encoding="utf-8")
    return target / "report.html"
