"""The figure of a comparison: RotD50 against distance with the models' medians (matplotlib, the [plot] extra)."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

import numpy as np

from ._compare import GmmComparison

__all__ = ["plot_comparison"]


def plot_comparison(
    result: GmmComparison, period_s: float, path: str | os.PathLike[str], *, title: str | None = None
) -> None:
    """RotD50 against rupture distance at one period (the nearest computed),
    with each model's median ± one standard deviation (models evaluated at the
    sites, drawn in distance order). Needs matplotlib (the [plot] extra)."""
    # A Figure of its own, not pyplot: the caller's backend and figures stay as they are.
    from matplotlib import colormaps
    from matplotlib.figure import Figure

    p = int(np.argmin(np.abs(np.log(result.periods_s / period_s))))
    order = np.argsort(result.rrup_km)
    fig = Figure(figsize=(6.4, 4.6))
    ax = fig.add_subplot()
    ax.scatter(result.rrup_km, result.observed[:, p], s=14, color="k", label="simulated RotD50", zorder=3)
    colours: Callable[[int], Any] = colormaps["tab10"]
    for k, pred in enumerate(result.predictions):
        med = pred.median[order, p]
        sig = pred.ln_std[order, p]
        x = result.rrup_km[order]
        ax.plot(x, med, color=colours(k), label=pred.model)
        ax.fill_between(x, med * np.exp(-sig), med * np.exp(sig), color=colours(k), alpha=0.12)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("rupture distance Rrup (km)")
    ax.set_ylabel(f"PSA RotD50 at {result.periods_s[p]:g} s (cm/s²)")
    ax.set_title(title or f"RotD50 at {result.periods_s[p]:g} s: simulation and models (median ± 1σ)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
