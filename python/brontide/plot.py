"""Figures: records with their Fourier spectra, and the rupture's grids (matplotlib, the [plot] extra)."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from .geometry import _hypocentre_segment
from .records import Records
from .scenario import Scenario

__all__ = ["plot_records", "plot_rupture", "pick_stations"]

PathLike = str | os.PathLike[str]


def _figure(width_in: float, height_in: float) -> Any:
    """A matplotlib Figure of its own: no pyplot state, the user's backend left
    as it is (the figure renders through the Agg canvas when saved)."""
    from matplotlib.figure import Figure

    return Figure(figsize=(width_in, height_in))


def pick_stations(records: Records, names: Sequence[str] | None = None) -> list[int]:
    """The stations named, or the nearest, a middle and the farthest by Rrup."""
    if names:
        index = {n: i for i, n in enumerate(records.stations.name)}
        return [index[n] for n in names if n in index]
    order = np.argsort(records.rrup_km, kind="stable")
    if len(order) == 0:
        return []
    return list(dict.fromkeys([int(order[0]), int(order[len(order) // 2]), int(order[-1])]))


def plot_records(records: Records, path: PathLike, stations: Sequence[int] | None = None) -> None:
    """Per station, the three components (cm/s², each on its own amplitude axis) and their Fourier spectra."""
    picks = list(stations) if stations is not None else pick_stations(records)
    if not picks:
        raise ValueError("no station to plot")
    t = np.arange(records.n_time) * records.dt
    freq = np.fft.rfftfreq(records.n_time, records.dt)
    fig = _figure(12, 1.6 * 3 * len(picks))
    axes = fig.subplots(3 * len(picks), 2, squeeze=False, gridspec_kw={"width_ratios": [2, 1]})
    for row, i in enumerate(picks):
        name = records.stations.name[i]
        for c, comp in enumerate(records.components):
            ax_t, ax_f = axes[3 * row + c]
            a = records.acceleration[c, i]
            ax_t.plot(t, a, lw=0.5, color="k")
            ax_t.set_ylabel(f"{comp}\ncm/s²", fontsize=8)
            ax_t.tick_params(labelsize=7)
            amplitude = np.abs(np.fft.rfft(a)) * records.dt
            ax_f.loglog(freq[1:], amplitude[1:], lw=0.6, color="C0")
            ax_f.set_xlim(0.1, 0.5 / records.dt)
            ax_f.set_ylabel("cm/s", fontsize=8)
            ax_f.tick_params(labelsize=7)
            if c == 0:
                ax_t.set_title(f"{name}: Rrup {records.rrup_km[i]:.1f} km, "
                               f"PGA {np.abs(records.acceleration[:2, i]).max():.1f} cm/s²", fontsize=9)
                ax_f.set_title("Fourier amplitude", fontsize=9)
        axes[3 * row + 2][0].set_xlabel("time (s)", fontsize=8)
        axes[3 * row + 2][1].set_xlabel("frequency (Hz)", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def plot_rupture(scenario: Scenario, path: PathLike) -> None:
    """Slip, rise time and rupture time on each segment, as seen on the fault plane.

    Along strike runs left to right from the segment's first column, down dip top to
    bottom from its top edge; a star marks the hypocentre on its segment. A grid
    given in the wrong order shows as a slip patch or rupture front in the wrong place.
    """
    segs = scenario.segments
    hyp = _hypocentre_segment(segs)
    fig = _figure(13, 2.8 * len(segs))
    axes = fig.subplots(len(segs), 3, squeeze=False)
    for k, s in enumerate(segs):
        extent = (-0.5 * s.length_km, 0.5 * s.length_km, s.width_km, 0.0)
        for ax, grid, title, unit in zip(axes[k], (s.slip, s.rise_time_s, s.rupture_time_s),
                                         ("slip", "rise time", "rupture time"), ("cm", "s", "s")):
            im = ax.imshow(grid, extent=extent, aspect="equal", cmap="viridis", interpolation="nearest")
            fig.colorbar(im, ax=ax, label=unit, shrink=0.8)
            if title == "rupture time" and min(s.shape) >= 2:  # contours need two rows and two columns
                x = (np.arange(s.shape[1]) + 0.5) * s.subfault_length_km - 0.5 * s.length_km
                y = (np.arange(s.shape[0]) + 0.5) * s.subfault_width_km
                ax.contour(x, y, grid, colors="w", linewidths=0.5)
            if s is hyp:
                ax.plot([s.hypocentre_along_strike_km], [s.hypocentre_down_dip_km], marker="*", color="r",
                        markersize=12)
            ax.set_title(f"segment {k}: {title} (strike {s.strike_deg:g}°, dip {s.dip_deg:g}°)", fontsize=9)
            ax.set_xlabel("along strike from the top edge's middle (km)", fontsize=8)
            ax.set_ylabel("down dip (km)", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
