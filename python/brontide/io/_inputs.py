"""Readers and writers for the files seismologists have: SRF ruptures, 1-D crusts, station lists.

Every reader raises `InputError` naming the file, the line and what is wrong there.

Standard Rupture Format (versions 1.0 and 2.0), the subset read and written here:

- a version line, then a ``PLANE n`` header with two lines per segment:
  ``ELON ELAT NSTK NDIP LEN WID`` and ``STK DIP DTOP SHYP DHYP`` (degrees, km);
- one or more ``POINTS np`` blocks; each point is ``LON LAT DEP STK DIP AREA TINIT DT``
  (2.0 adds ``VS DEN``), then ``RAKE SLIP1 NT1 SLIP2 NT2 SLIP3 NT3``, then its
  NT1 + NT2 + NT3 slip-rate samples (cm/s), ending at a line end. CGS units: slip in cm.

Points in file order fill the first segment's grid along strike first, then down
dip, then the next segment's. Per subfault: slip = √(SLIP1² + SLIP2²), rupture time
= TINIT, rise time = NT × DT of the larger in-plane component (0 without samples).
A segment's rake is the direction of the sum of its points' slip vectors, each at
RAKE + atan2(SLIP2, SLIP1). The format has no stress drop: it is an argument.
"""

from __future__ import annotations

import math
import os
import re
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from .._errors import BrontideWarning, InputError
from .._files import read_text
from .._model import LAYER_FIELDS, Segment, VelocityModel, subfault_depths_km
from ..geometry import km_per_degree, subfault_centres
from ..stations import VS30_RANGE_M_S, Stations
from . import _atomic

__all__ = [
    "read_srf",
    "write_srf",
    "read_velocity_model",
    "write_velocity_model",
    "read_stations",
    "write_stations",
]

PathLike = str | os.PathLike[str]


# The largest count a header of an SRF file may give (points, segments, slip-rate
# samples): far above any rupture model, far below what would exhaust the memory.
_MAX_COUNT = 10**8


def _quote(word: str) -> str:
    """A word of a file as a message quotes it: at most 24 characters."""
    return repr(word if len(word) <= 24 else word[:21] + "...")


class _Tokens:
    """The numbers of a text file with their line numbers; `#` starts a comment."""

    def __init__(self, path: PathLike) -> None:
        self.path = os.fspath(path)
        self.items: list[tuple[str, int, bool, bool]] = []  # token, line, first on line, last on line
        for lineno, text in enumerate(read_text(path).split("\n"), 1):
            words = text.split("#", 1)[0].split()
            for k, w in enumerate(words):
                self.items.append((w, lineno, k == 0, k == len(words) - 1))
        self.pos = 0

    def error(self, problem: str, line: int | None = None) -> InputError:
        if line is None:
            line = self.items[min(self.pos, len(self.items) - 1)][1] if self.items else None
        return InputError(problem, file=self.path, line=line)

    def at_end(self) -> bool:
        return self.pos >= len(self.items)

    def peek(self) -> str:
        return self.items[self.pos][0]

    def line(self) -> int:
        return self.items[min(self.pos, len(self.items) - 1)][1]

    def word(self, what: str) -> str:
        if self.at_end():
            raise self.error(f"file ends where {what} was expected")
        w = self.items[self.pos][0]
        self.pos += 1
        return w

    def number(self, what: str, truncated: str | None = None) -> float:
        if self.at_end():
            raise self.error(truncated or f"file ends where {what} was expected",
                             line=None if truncated is None else self._trunc_line)
        w, line, _, _ = self.items[self.pos]
        try:
            v = float(w)
        except ValueError:
            if truncated is not None:
                raise self.error(truncated, line=self._trunc_line) from None
            raise self.error(f"{what} = {_quote(w)} is not a number", line=line) from None
        self.pos += 1
        return v

    def count(self, what: str) -> int:
        w, line = (self.items[self.pos][0], self.items[self.pos][1]) if not self.at_end() else ("", None)
        v = self.number(what)
        if not v.is_integer() or v < 0 or v > _MAX_COUNT:
            raise InputError(f"must be a whole number in [0, {_MAX_COUNT}]", field=what, value=w, file=self.path,
                             line=line)
        return int(v)

    _trunc_line: int | None = None


_HEAD = ("LON", "LAT", "DEP", "STK", "DIP", "AREA", "TINIT", "DT", "VS", "DEN")


_NO_SAMPLES = np.zeros(0)


class _Point:
    """One SRF point: its header values by name, RAKE, SLIP1, SLIP2, NT1, NT2, the line of each value, and
    its slip-rate samples along SLIP1 and SLIP2 (cm/s, DT apart)."""

    def __init__(self, values: dict[str, float], lines: dict[str, int],
                 rates: tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] = (_NO_SAMPLES, _NO_SAMPLES)) -> None:
        self.values = values
        self.lines = lines
        self.line = lines["LON"]
        self.rates = rates


def read_srf(path: PathLike, *, stress_drop_bars: float, crust: VelocityModel | None = None) -> tuple[Segment, ...]:
    """The segments of an SRF 1.0 or 2.0 file, with a uniform `stress_drop_bars` (the format has none).

    Each point must lie in the subfault where the PLANE header puts it (within
    half a subfault of its centre): points written down dip first are put in their
    places, any other order is refused naming the point's line. With `crust`, an
    SRF 2.0 file whose VS and DEN differ from the crust's by more than 5 % at a
    point's depth is warned about with the moment magnitudes of the two; a segment
    whose points' rakes spread over more than 10° is warned about too.
    """
    t = _Tokens(path)
    if t.at_end():
        raise InputError("empty file; an SRF file starts with its version", file=t.path)
    version_line = t.line()
    version = t.word("the version")
    if version not in ("1.0", "2.0"):
        shown = f"version {version!r} is not 1.0 or 2.0" if re.fullmatch(r"[0-9.]{1,8}", version) else \
            "does not start with an SRF version (1.0 or 2.0); is it an SRF file?"
        raise t.error(shown, line=version_line)
    n_header = 10 if version == "2.0" else 8
    planes: list[dict[str, float]] = []
    points: list[_Point] = []
    points_line: int | None = None
    while not t.at_end():
        key_line = t.line()
        key = t.word("PLANE or POINTS")
        if key == "PLANE":
            if planes:
                raise t.error("a second PLANE header", line=key_line)
            n = t.count("the PLANE segment count")
            if n < 1:
                raise t.error("PLANE header with no segments", line=key_line)
            for _ in range(n):
                p: dict[str, float] = {}
                for name in ("ELON", "ELAT", "NSTK", "NDIP", "LEN", "WID", "STK", "DIP", "DTOP", "SHYP", "DHYP"):
                    p[name] = t.number(f"PLANE {name}")
                    if not math.isfinite(p[name]):
                        raise InputError("must be finite", field=f"PLANE {name}", value=p[name], file=t.path,
                                         line=t.items[t.pos - 1][1])
                p["line"] = key_line
                for name in ("NSTK", "NDIP"):
                    if not (p[name].is_integer() and 1 <= p[name] <= _MAX_COUNT):
                        raise t.error(f"PLANE {name} = {p[name]:g} must be a whole number ≥ 1", line=t.line())
                planes.append(p)
        elif key == "POINTS":
            if not planes:
                raise t.error("POINTS without a PLANE header before them; the segments' grids are unknown",
                              line=key_line)
            points_line = key_line
            n = t.count("the POINTS count")
            for _ in range(n):
                points.append(_point(t, n_header))
        else:
            raise t.error("expected PLANE or POINTS here", line=key_line)
    if not planes:
        raise InputError("no PLANE header: the file describes no segment", file=t.path)
    wanted = sum(int(p["NSTK"]) * int(p["NDIP"]) for p in planes)
    if len(points) != wanted:
        raise InputError(f"the POINTS blocks hold {len(points)} points, but the PLANE segments' grids "
                         f"(NSTK × NDIP) need {wanted}", file=t.path, line=points_line or int(planes[0]["line"]))
    segments = []
    start = 0
    for i, p in enumerate(planes):
        nstk, ndip = int(p["NSTK"]), int(p["NDIP"])
        pts = points[start : start + nstk * ndip]
        start += nstk * ndip
        slip = np.zeros((ndip, nstk))
        try:
            segment = Segment(
                longitude_deg=p["ELON"], latitude_deg=p["ELAT"], strike_deg=p["STK"], dip_deg=p["DIP"],
                rake_deg=0.0, top_depth_km=p["DTOP"], subfault_length_km=p["LEN"] / nstk,
                subfault_width_km=p["WID"] / ndip, hypocentre_along_strike_km=p["SHYP"],
                hypocentre_down_dip_km=p["DHYP"], slip=slip, rise_time_s=slip, rupture_time_s=slip,
                stress_drop_bars=np.full((ndip, nstk), stress_drop_bars),
            )
        except InputError as e:
            raise e.at(t.path, int(p["line"]), prefix=f"segment {i}") from None
        grid = _arrange(segment, pts, i, t.path)
        v = {name: np.array([[pt.values[name] for pt in row] for row in grid]) for name in
             ("SLIP1", "SLIP2", "TINIT", "RAKE", "NT1", "NT2", "DT")}
        rise = np.where(np.abs(v["SLIP1"]) >= np.abs(v["SLIP2"]), v["NT1"] * v["DT"], v["NT2"] * v["DT"])
        slip = np.hypot(v["SLIP1"], v["SLIP2"])
        theta = v["RAKE"] + np.degrees(np.arctan2(v["SLIP2"], v["SLIP1"]))
        seg_rake = _mean_rake(theta, slip)
        _check_rake_spread(theta, slip, seg_rake, i, t.path, int(p["line"]))
        rate, rate_dt = _slip_rates(grid, np.abs(v["SLIP1"]) >= np.abs(v["SLIP2"]), t.path, int(p["line"]))
        try:
            segment = Segment(**{**segment.as_dict(), "rake_deg": seg_rake, "slip": slip, "rise_time_s": rise,
                                 "rupture_time_s": v["TINIT"], "slip_rate_cm_s": rate, "slip_rate_dt_s": rate_dt})
        except InputError as e:
            field, value, line = _point_field(e, grid)
            if line is None:
                raise e.at(t.path, int(p["line"]), prefix=f"segment {i}") from None
            raise InputError(e.problem, field=field, value=value, file=t.path, line=line) from None
        segments.append(segment)
        if crust is not None and n_header == 10:
            _check_rigidity(segment, grid, crust, i, t.path)
    return tuple(segments)


# The most values a segment's slip-rate functions may hold once padded to its longest (800 MB in the
# reader's double precision).
_MAX_SLIP_RATE_VALUES = 10**8


def _slip_rates(grid: list[list[_Point]], first: npt.NDArray[np.bool_], file: str,
                line: int) -> tuple[npt.NDArray[np.float64] | None, float | None]:
    """The segment's slip-rate functions (rows, columns, n) cm/s, one interval apart, and the interval; each
    point's along its larger slip component (`first`: SLIP1), as its rise time is; (None, None) when no
    point has samples. Points sampled at other intervals than the finest are resampled to it (the line
    through their samples, their area kept); points without samples have zeros."""
    rows, cols = len(grid), len(grid[0])
    rates = [[grid[r][c].rates[0 if first[r, c] else 1] for c in range(cols)] for r in range(rows)]
    steps = {grid[r][c].values["DT"] for r in range(rows) for c in range(cols) if rates[r][c].size}
    if not steps:
        return None, None
    dt = min(steps)

    def length(a: npt.NDArray[np.float64], step: float) -> int:  # samples once at the finest interval
        return a.size if step == dt else int(math.ceil(a.size * step / dt - 1e-9))

    longest = max(length(rates[r][c], grid[r][c].values["DT"]) for r in range(rows) for c in range(cols))
    if rows * cols * longest > _MAX_SLIP_RATE_VALUES:
        raise InputError(f"the segment's slip-rate functions, each padded to its longest ({longest} samples "
                         f"{dt:g} s apart), would hold {rows * cols * longest:.3g} values, more than "
                         f"{_MAX_SLIP_RATE_VALUES:.0e}; resample the file's slip-rate functions more coarsely",
                         file=file, line=line)
    for r in range(rows):
        for c in range(cols):
            a, step = rates[r][c], grid[r][c].values["DT"]
            if a.size and step != dt:
                # The line through the samples, down to zero one interval after the last.
                k = np.arange(length(a, step))
                b = np.interp(k * dt, np.arange(a.size + 1) * step, np.append(a, 0.0))
                rates[r][c] = b * (a.sum() * step / (b.sum() * dt)) if b.sum() > 0 else b
    out = np.zeros((rows, cols, longest))
    for r in range(rows):
        for c in range(cols):
            out[r, c, :rates[r][c].size] = rates[r][c]
    return out, dt


def _mean_rake(theta: npt.NDArray[np.float64], slip: npt.NDArray[np.float64]) -> float:
    """The direction of the sum of the points' slip vectors (degrees)."""
    flat = theta.ravel()
    if np.all(flat == flat[0]):
        return float(flat[0])
    rad = np.radians(theta)
    sx, sy = float(np.sum(slip * np.cos(rad))), float(np.sum(slip * np.sin(rad)))
    return math.degrees(math.atan2(sy, sx)) if (sx, sy) != (0.0, 0.0) else float(flat[0])


# A segment takes one rake: points whose rakes spread over more than this are
# averaged into a slip direction that none of them has.
_RAKE_SPREAD_DEG = 10.0
# SRF 2.0 VS and DEN further than this from the crust's at a point's depth give
# another moment than the one simulated.
_RIGIDITY_TOLERANCE = 0.05


def _check_rake_spread(theta: npt.NDArray[np.float64], slip: npt.NDArray[np.float64], seg_rake: float, i: int,
                       file: str, line: int) -> None:
    slipping = slip > 0
    if not slipping.any():
        return
    dev = (theta[slipping] - seg_rake + 180.0) % 360.0 - 180.0
    spread = float(dev.max() - dev.min())
    if spread > _RAKE_SPREAD_DEG:
        warnings.warn(f"{file}:{line}: segment {i}: the points' rakes spread over {spread:.0f}° "
                      f"({seg_rake + float(dev.min()):.0f}° to {seg_rake + float(dev.max()):.0f}°); the segment "
                      f"takes one rake, the direction of their summed slip, {seg_rake:.0f}°", BrontideWarning,
                      stacklevel=3)


def _check_rigidity(segment: Segment, grid: list[list[_Point]], crust: VelocityModel, i: int, file: str) -> None:
    """Warns when the file's VS and DEN give another rigidity than the crust at the points' depths."""
    vs = np.array([[pt.values["VS"] for pt in row] for row in grid]) / 1e5  # cm/s to km/s
    den = np.array([[pt.values["DEN"] for pt in row] for row in grid])
    if not (np.all(vs > 0) and np.all(den > 0)):
        return  # -1 (or 0): not given
    layer = crust.layer_at(subfault_depths_km(segment))[:, None]
    mu_file = vs**2 * den
    mu_crust = crust.vsh_km_s[layer] ** 2 * crust.density_g_cm3[layer]
    off = np.abs(mu_file / mu_crust - 1.0)
    if not np.any(off > _RIGIDITY_TOLERANCE):
        return
    r, c = np.unravel_index(int(np.argmax(off)), off.shape)
    area = np.array([[pt.values["AREA"] for pt in row] for row in grid]) / 1e10  # cm² to km²
    slip = segment.slip.astype(np.float64)
    # slip (cm) × μ (km/s)²·(g/cm³) × area (km²) × 1e13 is a moment in N·m.
    m_file = float(np.sum(slip * mu_file * area)) * 1e13
    m_crust = float(np.sum(slip * mu_crust * segment.subfault_length_km * segment.subfault_width_km)) * 1e13

    def mw(m0: float) -> str:
        return f"{(2.0 / 3.0) * (math.log10(m0) - 9.1):.2f}" if m0 > 0 else "undefined"

    warnings.warn(f"{file}:{grid[r][c].line}: segment {i}: the points' VS and DEN differ from the crust at their "
                  f"depths by up to {100 * float(off[r, c]):.0f} % in rigidity; Mw {mw(m_file)} from the file's, "
                  f"Mw {mw(m_crust)} from the crust's (simulated)", BrontideWarning, stacklevel=3)


def _arrange(seg: Segment, pts: Sequence[_Point], i: int, file: str) -> list[list[_Point]]:
    """The segment's points as rows (down dip) of columns (along strike), by their own positions.

    Points go along strike first; a file written down dip first is read in that
    order. Each point must lie within half a subfault of the centre the PLANE
    header gives its place, along strike and down dip, and within half a
    subfault of the plane itself (DTOP, DIP and the top edge's position), so
    that its depth DEP agrees with the header's.
    """
    rows, cols = seg.shape
    along, across, dep = _frame(seg, pts)
    _check_on_plane(seg, pts, across, dep, i, file)
    d = math.radians(seg.dip_deg)
    # Down dip: from the depth below the top edge on a steep fault, from the horizontal offset on a shallow one.
    down = np.where(math.sin(d) >= math.cos(d), (dep - seg.top_depth_km) / math.sin(d), across / math.cos(d))
    ucent = (np.arange(cols) + 0.5) * seg.subfault_length_km - 0.5 * seg.length_km
    vcent = (np.arange(rows) + 0.5) * seg.subfault_width_km
    # Half a subfault, and a little for the rounding of coordinates written with few decimals.
    tol_u = 0.5 * seg.subfault_length_km * 1.01 + 1e-3
    tol_v = 0.5 * seg.subfault_width_km * 1.01 + 1e-3
    k = np.arange(rows * cols)
    orders = {"along strike first": (k // cols, k % cols), "down dip first": (k % rows, k // rows)}
    first_bad: dict[str, int] = {}
    for name, (r, c) in orders.items():
        bad = (np.abs(along - ucent[c]) > tol_u) | (np.abs(down - vcent[r]) > tol_v)
        if not bad.any():
            grid: list[list[_Point]] = [[pts[0]] * cols for _ in range(rows)]
            for j, pt in enumerate(pts):
                grid[int(r[j])][int(c[j])] = pt
            return grid
        first_bad[name] = int(np.argmax(bad))
    j = first_bad["along strike first"]
    r0, c0 = divmod(j, cols)
    raise InputError(f"segment {i}: the point lies {along[j]:.3f} km along strike and {down[j]:.3f} km down dip of "
                     f"the top edge's middle, but as point {j + 1} of the segment (points go along strike first, "
                     f"then down dip) the PLANE header puts its subfault's centre at {ucent[c0]:.3f} km and "
                     f"{vcent[r0]:.3f} km (row {r0}, column {c0})", field="LON LAT DEP",
                     file=file, line=pts[j].line)


def _frame(seg: Segment, pts: Sequence[_Point]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64],
                                                         npt.NDArray[np.float64]]:
    """Each point's along-strike offset from the reference point, its horizontal offset across strike towards
    the dip (km), and its DEP."""
    ke, kn = km_per_degree(seg.latitude_deg)
    lon = np.array([pt.values["LON"] for pt in pts])
    lat = np.array([pt.values["LAT"] for pt in pts])
    dep = np.array([pt.values["DEP"] for pt in pts])
    east = ((lon - seg.longitude_deg + 180.0) % 360.0 - 180.0) * ke
    north = (lat - seg.latitude_deg) * kn
    s = math.radians(seg.strike_deg)
    along = east * math.sin(s) + north * math.cos(s)
    across = east * math.cos(s) - north * math.sin(s)
    return along, across, dep


def _off_plane(seg: Segment, across: npt.NDArray[np.float64], dep: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Each point's distance (km) from the segment's plane, positive below it, from its `_frame` offsets."""
    d = math.radians(seg.dip_deg)
    return np.asarray((dep - seg.top_depth_km) * math.cos(d) - across * math.sin(d), dtype=np.float64)


def _check_on_plane(seg: Segment, pts: Sequence[_Point], across: npt.NDArray[np.float64],
                    dep: npt.NDArray[np.float64], i: int, file: str) -> None:
    """Refuses a point further than half a subfault from the plane its PLANE header gives (a DTOP, DIP or DEP
    that disagrees with the others), with a hint where the depths read as metres would fit."""
    tol = 0.5 * min(seg.subfault_length_km, seg.subfault_width_km) * 1.01 + 1e-3
    off = _off_plane(seg, across, dep)
    bad = np.abs(off) > tol
    if not bad.any():
        return
    j = int(np.argmax(bad))
    hint = ""
    if not np.any(np.abs(_off_plane(seg, across, dep * 1e-3)) > tol):
        hint = "; DEP is in km, and these depths read as metres would fit: write them in km"
    raise InputError(f"segment {i}: the point lies {abs(float(off[j])):.3f} km {'below' if off[j] > 0 else 'above'} "
                     f"the plane its PLANE header gives (DTOP {seg.top_depth_km:g} km, dip "
                     f"{seg.dip_deg:g}° from the top edge below ELON ELAT), more than half a subfault "
                     f"({tol:.3f} km){hint}", field="DEP", value=pts[j].values["DEP"], file=file,
                     line=pts[j].lines.get("DEP", pts[j].line))


_GRID_POINT_FIELDS = {"slip": "SLIP1", "rise_time_s": "DT", "rupture_time_s": "TINIT"}


def _point_field(e: InputError, grid: list[list[_Point]]) -> tuple[str | None, object, int | None]:
    """The SRF field, value and line of the point a grid error names (``slip[r, c]``), if it names one."""
    if e.field is None or "[" not in e.field:
        return e.field, e.value, None
    name = e.field.split("[", 1)[0]
    try:
        r, c = (int(x) for x in e.field.split("[", 1)[1].rstrip("]").split(","))
        pt = grid[r][c]
    except (ValueError, IndexError):
        return e.field, e.value, None
    field = _GRID_POINT_FIELDS.get(name, name)
    return field, pt.values.get(field, e.value), pt.lines.get(field, pt.line)


def _point(t: _Tokens, n_header: int) -> _Point:
    """One point: its header values, RAKE, SLIP1, SLIP2, NT1 and NT2, and its slip-rate samples along SLIP1
    and SLIP2 (those along SLIP3, normal to the fault, are read past)."""
    if not t.at_end() and not t.items[t.pos][2]:
        raise t.error("a point must start on a new line; the slip-rate block before it is longer than its "
                      "NT1 + NT2 + NT3")
    line = t.line()
    values: dict[str, float] = {}
    lines: dict[str, int] = {}

    def take(name: str, count: bool = False) -> float:
        lines[name] = t.line() if not t.at_end() else line
        v = float(t.count(name)) if count else t.number(name)
        if not math.isfinite(v):
            raise InputError("must be finite", field=name, value=v, file=t.path, line=lines[name])
        values[name] = v
        return v

    for name in _HEAD[:n_header]:
        take(name)
    take("RAKE")
    take("SLIP1")
    nt1 = int(take("NT1", count=True))
    take("SLIP2")
    nt2 = int(take("NT2", count=True))
    take("SLIP3")
    nt3 = int(take("NT3", count=True))
    if values["DT"] < 0:
        raise InputError("must be ≥ 0 (the slip-rate sampling interval, s)", field="DT", value=values["DT"],
                         file=t.path, line=lines["DT"])
    total = nt1 + nt2 + nt3
    t._trunc_line = line
    msg = f"the slip-rate block of the point starting here is truncated: NT1 + NT2 + NT3 = {total} samples"
    if total > len(t.items) - t.pos:
        raise t.error(msg, line=line)
    if total and values["DT"] <= 0:
        raise InputError("must be positive where the point has slip-rate samples (NT1 + NT2 + NT3 > 0)",
                         field="DT", value=values["DT"], file=t.path, line=lines["DT"])
    samples = np.empty(total)
    for k in range(total):
        sample_line = t.line()
        samples[k] = v = t.number("a slip-rate sample", truncated=msg)
        if not (math.isfinite(v) and v >= 0) and k < nt1 + nt2:
            raise InputError(f"slip-rate sample {k + 1 if k < nt1 else k + 1 - nt1} of "
                             f"{'SLIP1' if k < nt1 else 'SLIP2'} must be finite and ≥ 0 cm/s", value=v,
                             file=t.path, line=sample_line)
    t._trunc_line = None
    if total and not t.items[t.pos - 1][3]:
        raise t.error(msg + " end in the middle of a line", line=line)
    return _Point(values, lines, (samples[:nt1], samples[nt1:nt1 + nt2]))


def _num(x: float) -> str:
    """A number written so that it reads back to the same double."""
    r = repr(float(x))
    return r[:-2] if r.endswith(".0") else r


def _num32(x: float) -> str:
    """A single-precision number in the shortest form that reads back to it."""
    return np.format_float_positional(np.float32(x), unique=True, trim="-")


def _object_path(obj: Any, path: Any) -> tuple[Any, PathLike]:
    """(object, path) of a writer called as ``write(obj, path)``, or as ``write(path, obj)``, the order of 0.1."""
    if isinstance(obj, (str, os.PathLike)) and not isinstance(path, (str, os.PathLike)):
        return path, obj
    return obj, path


def write_srf(segments: Sequence[Segment], path: PathLike, *, crust: VelocityModel | None = None,
              version: str = "2.0", slip_rate_dt: float = 0.1) -> None:
    """Writes `segments` as SRF to `path`; `read_srf` gives them back (stress drop aside).

    A segment's own slip-rate functions (`Segment.slip_rate_cm_s`, as `read_srf` keeps
    them) are written as they are, each subfault's NT1 samples its rise time's worth
    (or up to its last non-zero sample); any other subfault gets the cosine pulse
    (1 - cos 2πt/T) / T of its rise time T (the low-frequency records' own), sampled at
    about `slip_rate_dt`. Version 2.0's VS
    (cm/s) and DEN (g/cm³) come from `crust` at each subfault's depth, or are written
    as -1 without one.
    """
    segments, path = _object_path(segments, path)
    if version not in ("1.0", "2.0"):
        raise InputError("must be 1.0 or 2.0", field="version", value=version)
    out = [version, f"PLANE {len(segments)}"]
    for s in segments:
        rows, cols = s.shape
        out.append(f"{_num32(s.longitude_deg)} {_num32(s.latitude_deg)} {cols} {rows} "
                   f"{_num(cols * s.subfault_length_km)} {_num(rows * s.subfault_width_km)}")
        out.append(f"{_num32(s.strike_deg)} {_num32(s.dip_deg)} {_num32(s.top_depth_km)} "
                   f"{_num32(s.hypocentre_along_strike_km)} {_num32(s.hypocentre_down_dip_km)}")
    for s in segments:
        rows, cols = s.shape
        out.append(f"POINTS {rows * cols}")
        lon, lat, dep = subfault_centres(s)
        area_cm2 = s.subfault_length_km * s.subfault_width_km * 1e10
        if crust is not None:
            layer = np.broadcast_to(crust.layer_at(subfault_depths_km(s))[:, None], dep.shape)
            vs = crust.vsh_km_s[layer] * 1e5
            den = crust.density_g_cm3[layer]
        for r in range(rows):
            for c in range(cols):
                rise = float(s.rise_time_s[r, c])
                slip = float(s.slip[r, c])
                own = s.slip_rate_cm_s[r, c] if s.slip_rate_cm_s is not None else None
                if own is not None and own.any():
                    last = int(np.flatnonzero(own)[-1]) + 1
                    nt = min(own.size, max(last, int(round(rise / s.slip_rate_dt_s))))
                    dt = s.slip_rate_dt_s
                    samples = [_num32(float(x)) for x in own[:nt]]
                else:
                    # The cosine pulse of the rise time the low-frequency records take, at the samples'
                    # midpoints, of area the slip (a single sample: a boxcar).
                    nt = max(1, math.ceil(rise / slip_rate_dt)) if rise > 0 else 0
                    dt = rise / nt if nt else slip_rate_dt
                    mid = (np.arange(nt) + 0.5) / nt
                    pulse = (1.0 - np.cos(2.0 * np.pi * mid)) if nt > 1 else np.ones(nt)
                    samples = [f"{slip / rise * x:.5e}" for x in pulse]
                head = (f"{lon[r, c]:.6f} {lat[r, c]:.6f} {dep[r, c]:.5f} {_num32(s.strike_deg)} {_num32(s.dip_deg)} "
                        f"{area_cm2:.5e} {_num32(float(s.rupture_time_s[r, c]))} {_num(dt)}")
                if version == "2.0":
                    head += (f" {vs[r, c]:.5e} {den[r, c]:.5e}" if crust is not None else " -1 -1")
                out.append(head)
                out.append(f"{_num32(s.rake_deg)} {_num32(slip)} {nt} 0 0 0 0")
                for k in range(0, nt, 6):
                    out.append(" ".join(samples[k:k + 6]))
    _atomic.write_text(path, "\n".join(out) + "\n")


_COLUMNS = ("thickness", "vp", "vs", "density", "qp", "qs")


def read_velocity_model(path: PathLike, *, vs_moho_km_s: float = math.inf,
                        columns: Sequence[str] = _COLUMNS, metres: bool = False) -> VelocityModel:
    """A layered crust: a layer-count line, then one row per layer, the last being the half-space.

    Rows hold ``thickness vp vs density qp qs`` (km, km/s, km/s, g/cm³) unless
    `columns` names another order of these six names; with `metres`, thickness is
    in m, speeds in m/s and density in kg/m³. The half-space's thickness is passed
    on as it stands. `#` starts a comment.
    """
    file = os.fspath(path)
    cols = tuple(columns)
    if sorted(cols) != sorted(_COLUMNS):
        raise InputError(f"must name each of {', '.join(_COLUMNS)} once", field="columns", value=list(cols))
    rows: list[tuple[int, list[str]]] = []
    for lineno, text in enumerate(read_text(path).split("\n"), 1):
        words = text.split("#", 1)[0].split()
        if words:
            rows.append((lineno, words))
    if not rows:
        raise InputError("empty file; expected a layer-count line", file=file)
    count_line, words = rows[0]
    if len(words) != 1 or not (words[0].isascii() and words[0].isdigit()) or len(words[0]) > 9:
        raise InputError("the first line must hold the layer count alone (a whole number below 10^9)", file=file,
                         line=count_line)
    n = int(words[0])
    layers = rows[1:]
    if len(layers) != n:
        raise InputError(f"the layer count says {n} layers but {len(layers)} rows follow", file=file,
                         line=count_line)
    values = np.empty((n, 6))
    for i, (lineno, words) in enumerate(layers):
        if len(words) != 6:
            raise InputError(f"expected 6 columns ({' '.join(cols)}), found {len(words)}", file=file, line=lineno)
        for k, w in enumerate(words):
            try:
                values[i, k] = float(w)
            except ValueError:
                raise InputError("is not a number", field=cols[k], value=w, file=file, line=lineno) from None
    by_name = {name: values[:, k] for k, name in enumerate(cols)}
    # No crust has a P speed of 20 km/s: such values are m/s, with thicknesses in metres.
    fast = np.nonzero(by_name["vp"] > 20.0)[0]
    if not metres and fast.size:
        i = int(fast[0])
        raise InputError(f"is {by_name['vp'][i]:g}, faster than any crust in km/s: the file looks like metres and "
                         "m/s; read it with metres = true in the scenario's [crust] (metres=True)", field="vp",
                         value=float(by_name["vp"][i]), file=file, line=layers[i][0])
    if metres:
        for name in ("thickness", "vp", "vs", "density"):
            by_name[name] = by_name[name] / 1000.0
    try:
        return VelocityModel(thickness_km=by_name["thickness"], vp_km_s=by_name["vp"], vsh_km_s=by_name["vs"],
                             density_g_cm3=by_name["density"], quality_factor_p=by_name["qp"],
                             quality_factor_s=by_name["qs"], vs_moho_km_s=vs_moho_km_s)
    except InputError as e:
        line = None
        if e.field is not None and "[" in e.field:
            try:
                line = layers[int(e.field.split("[", 1)[1].split("]", 1)[0])][0]
            except (ValueError, IndexError):
                line = None
        raise e.at(file, line) from None


def write_velocity_model(crust: VelocityModel, path: PathLike) -> None:
    """Writes `crust` to `path` in the form `read_velocity_model` reads (km, km/s, g/cm³); vs_moho_km_s is not
    part of it."""
    crust, path = _object_path(crust, path)
    lines = [f"{len(crust.thickness_km)}", "# thickness_km vp_km_s vs_km_s density_g_cm3 qp qs"]
    for i in range(len(crust.thickness_km)):
        lines.append(" ".join(_num(float(getattr(crust, name)[i])) for name in LAYER_FIELDS))
    _atomic.write_text(path, "\n".join(lines) + "\n")


# Station lists come in two forms. CSV with a header row (the first line that is
# not blank or a ``#`` comment holds a comma): columns are found by name, in any
# order and case, units in brackets ignored (``Vs30 (m/s)``); other columns are
# ignored; cells may be quoted. Or whitespace-separated ``lon lat name [vs30]``
# rows without a header. Either way every row must parse, or the file is refused
# naming the line.
_STATION_COLUMNS = {
    "longitude": ("longitude", "lon", "long", "lng", "x", "longitudedeg", "londeg", "stlo", "stationlongitude"),
    "latitude": ("latitude", "lat", "y", "latitudedeg", "latdeg", "stla", "stationlatitude"),
    "name": ("name", "station", "code", "sta", "stationname", "stationcode", "stationid", "site", "sitename", "id"),
    "vs30": ("vs30", "vs30ms", "vs30m/s", "vs30mps", "vs30selectedforanalysis"),
    "kappa": ("kappa", "kappas", "kappa0", "kappa0s", "k0"),
}


def _column_key(header: str) -> str:
    """A header cell as it is matched: lower case, a bracketed unit dropped, only letters, digits and '/'."""
    text = re.sub(r"[(\[].*?[)\]]", "", header.strip().lower())
    return re.sub(r"[^a-z0-9/]", "", text)


def _station_columns(header: list[str], file: str, line: int) -> dict[str, int]:
    """Which cell of a row holds each quantity of `_STATION_COLUMNS` (name, longitude, latitude required)."""
    where: dict[str, int] = {}
    for i, cell in enumerate(header):
        key = _column_key(cell)
        for quantity, aliases in _STATION_COLUMNS.items():
            if key in aliases:
                if quantity in where:
                    raise InputError(f"names the {quantity} twice (columns {where[quantity] + 1} and {i + 1})",
                                     field="header", value=cell, file=file, line=line)
                where[quantity] = i
    for quantity in ("longitude", "latitude", "name"):
        if quantity not in where:
            raise InputError(f"has no {quantity} column (a header named one of "
                             f"{', '.join(_STATION_COLUMNS[quantity][:4])}, ...)", field="header", file=file,
                             line=line)
    return where


def _station_rows_csv(text: str, file: str, delimiter: str) -> list[tuple[int, str, float, float, float, float]]:
    """(line, name, lon, lat, vs30 or NaN, kappa or NaN) of each row of a CSV station list whose cells are
    separated by `delimiter` (" ": by whitespace, a ``#`` starting a comment)."""
    import csv
    import io

    lines = [("" if t.lstrip().startswith("#") else t) for t in text.split("\n")]
    if delimiter == " ":
        lines = [" ".join(t.split("#", 1)[0].split()) for t in lines]
    reader = csv.reader(io.StringIO("\n".join(lines)), delimiter=delimiter, skipinitialspace=True, strict=True)
    rows: list[tuple[int, str, float, float, float, float]] = []
    where: dict[str, int] | None = None
    header: list[str] = []
    try:
        for cells in reader:
            line = reader.line_num
            if not cells or all(not c.strip() for c in cells):
                continue
            if where is None:
                header, where = cells, _station_columns(cells, file, line)
                continue
            if len(cells) != len(header):
                raise InputError(f"has {len(cells)} cells; the header names {len(header)} columns", file=file,
                                 line=line)
            vals: dict[str, float] = {}
            for quantity in ("longitude", "latitude", "vs30", "kappa"):
                word = cells[where[quantity]].strip() if quantity in where else ""
                if not word and quantity in ("vs30", "kappa"):
                    vals[quantity] = math.nan  # unknown Vs30; the default kappa
                    continue
                try:
                    vals[quantity] = float(word)
                except ValueError:
                    raise InputError("is not a number", field=header[where[quantity]].strip(), value=word, file=file,
                                     line=line) from None
            rows.append((line, cells[where["name"]].strip(), vals["longitude"], vals["latitude"], vals["vs30"],
                         vals["kappa"]))
    except csv.Error as e:
        raise InputError(f"is not CSV that can be read ({e})", file=file, line=reader.line_num) from None
    if where is None:
        raise InputError("has no header row", file=file)
    return rows


def _station_rows_plain(text: str, file: str) -> list[tuple[int, str, float, float, float, float]]:
    """(line, name, lon, lat, vs30 or NaN, NaN) of each ``lon lat name [vs30]`` row."""
    rows: list[tuple[int, str, float, float, float, float]] = []
    for lineno, line in enumerate(text.split("\n"), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) not in (3, 4):
            raise InputError(f"expected 'lon lat name [vs30]', found {len(words)} columns (station names hold no "
                             "spaces)", file=file, line=lineno)
        vals = []
        for field, w in zip(("lon", "lat", "vs30"), words[:2] + words[3:]):
            try:
                vals.append(float(w))
            except ValueError:
                raise InputError("is not a number", field=field, value=w, file=file, line=lineno) from None
        vs30 = vals[2] if len(vals) == 3 else math.nan
        if not (math.isnan(vs30) or VS30_RANGE_M_S[0] <= vs30 <= VS30_RANGE_M_S[1]):
            raise InputError(f"is outside the plausible range [{VS30_RANGE_M_S[0]:g}, {VS30_RANGE_M_S[1]:g}] m/s; "
                             f"if {words[2]} {words[3]} is one station's name, names hold no spaces (write "
                             f"{words[2]}_{words[3]})", field="vs30", value=words[3], file=file, line=lineno)
        rows.append((lineno, words[2], vals[0], vals[1], vs30, math.nan))
    return rows


def _station_delimiter(first: str) -> str | None:
    """How the cells of a station list whose first row is `first` are separated: ``,`` or ``;`` (CSV, with a
    header), whitespace after a header of column names (`` ``), or None for ``lon lat name [vs30]`` rows."""
    for delimiter in (",", ";"):
        if delimiter in first:
            return delimiter
    words = first.split("#", 1)[0].split()
    known = {alias for aliases in _STATION_COLUMNS.values() for alias in aliases}
    return " " if sum(_column_key(w) in known for w in words) >= 3 else None


def read_stations(path: PathLike, *, kappa_s: float = 0.04, q_frequency_exponent: float = 0.6,
                  seed: int = 0) -> Stations:
    """Stations from a station list: CSV with a header, or ``lon lat name [vs30]`` rows (degrees, m/s).

    CSV (cells separated by commas or semicolons, or by whitespace after a header
    row of column names): the first line that is not blank or a ``#``
    comment is the header; the columns are found by name (longitude/lon/long/x, latitude/lat/y,
    name/station/code, and optionally vs30 and kappa, in any case and order, with
    units in brackets such as ``Vs30 (m/s)`` ignored); cells may be quoted; an empty
    Vs30 cell is unknown (NaN), an empty kappa cell takes `kappa_s`. Otherwise
    whitespace-separated rows, ``#`` comments. Vs30 and kappa must lie in the
    plausible ranges `brontide.Stations` states. Every station gets
    `q_frequency_exponent` (and `kappa_s` unless its row gives one); `seed` is the
    run seed. A row that does not parse, and duplicate names, are refused naming the line.
    """
    file = os.fspath(path)
    text = read_text(path)
    first = next((t for t in text.split("\n") if t.strip() and not t.lstrip().startswith("#")), "")
    delimiter = _station_delimiter(first)
    rows = _station_rows_csv(text, file, delimiter) if delimiter else _station_rows_plain(text, file)
    first_line: dict[str, int] = {}
    for line, name, *_ in rows:
        if name in first_line:
            raise InputError(f"is already the name of the station on line {first_line[name]}", field="name",
                             value=name, file=file, line=line)
        first_line[name] = line
    if not rows:
        raise InputError("lists no station; expected CSV with a header (longitude, latitude, name, ...) or rows of "
                         "'lon lat name [vs30]'", file=file)
    lines = [r[0] for r in rows]
    kappa = np.array([r[5] for r in rows], dtype=np.float64)
    try:
        return Stations(name=[r[1] for r in rows], longitude_deg=[r[2] for r in rows],
                        latitude_deg=[r[3] for r in rows], vs30_m_s=[r[4] for r in rows],
                        kappa_s=np.where(np.isnan(kappa), kappa_s, kappa),
                        q_frequency_exponent=q_frequency_exponent, seed=seed)
    except InputError as e:
        at: int | None = None
        if e.field is not None and "[" in e.field:
            try:
                at = lines[int(e.field.split("[", 1)[1].split("]", 1)[0])]
            except (ValueError, IndexError):
                at = None
        raise e.at(file, at) from None


def write_stations(stations: Stations, path: PathLike) -> None:
    """Writes ``lon lat name [vs30]`` rows to `path` that `read_stations` reads back."""
    stations, path = _object_path(stations, path)
    lines = ["# lon lat name [vs30_m_s]"]
    for i, name in enumerate(stations.name):
        row = f"{_num(stations.longitude_deg[i])} {_num(stations.latitude_deg[i])} {name}"
        if not math.isnan(stations.vs30_m_s[i]):
            row += f" {_num(stations.vs30_m_s[i])}"
        lines.append(row)
    _atomic.write_text(path, "\n".join(lines) + "\n")

