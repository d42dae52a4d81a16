"""The flatfile: one CSV row per record, with the event, the station, the distances and the measures.

Column names and units follow the NGA-West2 flatfile (Ancheta et al. 2014) where it
has the quantity with the same definition, with the unit added where NGA-West2's
name lacks one: ``Earthquake Name`` (the scenario's event name, else the name of
its file), ``Earthquake Magnitude``, ``Magnitude Type``, ``Hypocenter Latitude
(deg)``, ``Hypocenter Longitude (deg)``, ``Hypocenter Depth (km)``, ``Strike (deg)``,
``Dip (deg)``, ``Rake Angle (deg)``, ``Mechanism Based on Rake Angle``, ``Depth to
Top Of Fault Rupture Model (km)``, ``Station Name``, ``Station Latitude (deg)``,
``Station Longitude (deg)``, ``Vs30 (m/s) selected for analysis``, ``EpiD (km)``,
``HypD (km)``, ``Joyner-Boore Dist. (km)``, ``ClstD (km)`` (Rrup), ``Rx (km)`` and
``Ry 0 (km)`` (GC2's, over the whole rupture, as the records carry them); ``PGA (g)`` and ``PGV (cm/sec)``: RotD50 of the peaks of the rotated
horizontals (`brontide.measures.rotd_peak`); ``T<period>S (g)``: RotD50 of 5
%-damped pseudo-spectral acceleration of the record as it is, linear between
samples (the exact recursion of Nigam & Jennings 1969, NGA-West2's definition),
period written with three decimals (``T0.010S``) or as many more as tell it from
every other period (``T0.0125S``). Quantities NGA-West2 defines otherwise or lacks
have names of their own in the same style: ``T<period>S Band-Limited (g)`` (the
RotD50 of `brontide.measures.rotd`, on the band-limited record the samples stand
for, which ``brontide measures`` reports), ``Epicentre to Site Azimuth (deg)``
(clockwise from north; NGA-West2's source-to-site azimuth is measured from the
strike), ``Kappa (s)``, ``PGA Larger Horizontal (g)`` and ``PGV Larger Horizontal
(cm/sec)``, ``Arias Intensity (m/sec)`` (sum of the horizontals), ``5-75% Duration
(sec)`` and ``5-95% Duration (sec)`` (mean of the horizontals), and ``Scenario
Fingerprint``. PGV is that of `brontide.measures.pgv` throughout: the peak of the
velocity records brontide writes (0.05 Hz baseline high-pass).

Mechanism classes from the rake λ (NGA-West2): 0 strike slip (|λ| ≤ 30° or
|λ| ≥ 150°), 1 normal (−120° ≤ λ ≤ −60°), 2 reverse (60° ≤ λ ≤ 120°), 3 reverse
oblique (30° < λ < 60° or 120° < λ < 150°), 4 normal oblique (−150° < λ < −120°
or −60° < λ < −30°).
"""

from __future__ import annotations

import csv
import os
from collections.abc import Mapping, Sequence

import numpy as np
import numpy.typing as npt

from ._files import write_file

__all__ = ["write", "mechanism", "period_column"]

PathLike = str | os.PathLike[str]


def mechanism(rake_deg: float) -> int:
    """The NGA-West2 mechanism class of rake `rake_deg` (see the module docstring)."""
    r = (rake_deg + 180.0) % 360.0 - 180.0
    a = abs(r)
    if a <= 30.0 or a >= 150.0:
        return 0
    if 60.0 <= a <= 120.0:
        return 2 if r > 0 else 1
    return 3 if r > 0 else 4


def period_column(period_s: float) -> str:
    """The name of RotD50 at `period_s`: ``T0.010S``, ``T1.000S``, ``T10.000S``, ``T0.0125S``: three decimals,
    or the shortest form that reads back to the period, so that two periods never share a name."""
    return f"T{np.format_float_positional(float(period_s), unique=True, min_digits=3)}S"


Column = Sequence[object] | npt.NDArray[np.generic]


def write(columns: Mapping[str, Column], path: PathLike) -> str:
    """Writes `columns` (name → one value per row, in order) as CSV to `path`; returns its name.

    Reals are written in the shortest form that reads back to the same double
    (float32 values, the quantities held in single precision, to the same float),
    NaN as an empty cell.
    """
    names = list(columns)
    n = len(next(iter(columns.values()))) if names else 0

    def cell(v: object) -> str:
        if isinstance(v, np.float32):
            return "" if not np.isfinite(v) else repr(float(str(v)))  # str: the shortest single-precision form
        if isinstance(v, (float, np.floating)):
            return "" if not np.isfinite(v) else repr(float(v))
        return str(v)

    def put(name: str) -> None:
        with open(name, "w", newline="", encoding="utf-8") as fh:
            w = csv.writer(fh)
            w.writerow(names)
            for i in range(n):
                w.writerow([cell(columns[c][i]) for c in names])

    return write_file(path, put)
