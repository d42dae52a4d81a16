"""Low-frequency records from the layered crust's Green's functions, and broadband records.

The stochastic records are a high-frequency method. Below a matching frequency
``f_match`` (about 1 Hz) this module synthesises the motion deterministically:
the scenario's rupture, as a sum of point double couples, in the scenario's
1-D layered crust, with Green's functions from pygrt-kit (frequency-wavenumber
integration in a layered half-space with Q, free surface on top). `merge` then
joins the two bands (`brontide.merge`).

Notation: k a subfault, M0_k = μ A slip its moment (μ of its layer, as
`Scenario.moment` counts it), t_k its rupture time, T_k its rise time, (φs, δ, λ)
its segment's strike, dip and rake, az the azimuth from the subfault's surface
projection to the station (clockwise from north), r the epicentral distance.

The summation, per station, at the damped frequencies s = w + 2πif of the
Green's functions' library (w = ζπ / its time window):

    A(s) = s Σ_k M0_k S(s; T_k) e^{-s t_k} Σ_j c_j(φs, δ, λ, az) G_j(s; h_k, r_k)

the record being A's inverse transform times e^{wt} (`_station`).

G_j the eight fundamental Green's functions (vertical dip-slip DD: Z, R; dip
slip DS: Z, R, T; strike slip SS: Z, R, T; Z up, R away from the source, T
clockwise from R seen from above), each the displacement (cm) for a moment
impulse of 1e20 dyne·cm × δ(t), so that the displacement for a moment rate
Ṁ(t) is G ∗ Ṁ integrated once, and the acceleration G ∗ Ṁ differentiated
once; c_j their radiation coefficients (the ``A0 .. A5`` of the library's own
synthesis). Z, R, T are turned into 090 (east), 000 (north) and up; units
cm/s², time from the origin, like the high-frequency records.

Slip-rate function S, of unit area: the subfault's own sampled function where
its segment keeps one (an SRF file's, `Segment.slip_rate_cm_s`; its shape,
the line through its samples, scaled to unit area: the moment stays the
slip's), otherwise the cosine (Hann) pulse (1 − cos 2πt/T)/T on [0, T] with
the subfault's rise time T, smooth, whose spectrum falls as f^-3 above 1/T
(`_pulses`).

Green's function table: computed once per scenario for every subfault-row depth
(exact: the rows of a segment share one depth) and for distances on a regular
grid of step ``step_km`` (default 1 km) covering every subfault-station pair;
kept as spectra up to ``f_max = 2.5 f_match`` (the merge's low-pass gain there
is below 7e-4). A pair between two grid distances reads both neighbours, each
first shifted to the interpolated S arrival (the library's first-arrival
times), and mixes them linearly: the arrival moves with the distance, not in
two steps. The table holds the transforms s G_j(s) of the Green's functions'
time derivatives, the library's own (its records times e^{-wt}) on its own
frequencies (`_read_table`).

The static offset: G_j(0) is the static displacement, so the record's
displacement (its acceleration integrated twice) ends on the offset the
rupture leaves. The library leaves out its lowest frequencies (where its
wavenumber integration is least sure); they are put back from its static
Green's functions (`_static_table`, `_fill_static`). For a point source in a
homogeneous half-space the low band's final displacement is Okada's (1985)
within 1 % of the largest component (tests/python/test_broadband.py). The
sum's top band is tapered by a rational gain in s (`_top_taper`), and the
record keeps its offset when its first arrival comes a few seconds after the
origin: the low-passed records ring ahead of their arrivals, and what falls
before the origin is lost with its share of the offset.

Costs (docs/guide/broadband.md has the measured figures): the table is one call of
the library per scenario and station list, kept in a cache of computed tables
(`cache_dir`) that later runs of the same inputs read instead; a station's low
frequencies are then a few vectorised operations on (subfaults × 8 ×
frequencies) complex values, with memory of that size per station.
"""

from __future__ import annotations

import contextlib
import io
import math
import os
import re
import tempfile
import warnings
import zipfile
import zlib
from collections.abc import Sequence
from dataclasses import dataclass, replace
from importlib.metadata import PackageNotFoundError, version
from typing import Any

import numpy as np
import numpy.typing as npt

from ._band import BANDS, DEFAULT_F_MATCH_HZ, check_band, check_f_match_of, f_match_range
from ._errors import BrontideWarning, InputError
from ._model import Segment
from .geometry import subfault_centres
from .merge import Motion, merge
from .scenario import Scenario
from .stations import Stations

__all__ = ["BANDS", "CACHE_ENV", "DEFAULT_F_MATCH_HZ", "BandSimulator", "GreenTable", "band_fingerprint",
           "band_provenance", "band_records", "cache_dir", "check_band", "check_f_match", "check_f_match_of",
           "compute_table", "f_match_range", "green_table", "kept_table_path", "library_version", "low_frequency",
           "save_table", "table_key"]

F64 = npt.NDArray[np.float64]
C64 = npt.NDArray[np.complex64]

_COMPONENTS = ("DDZ", "DDR", "DSZ", "DSR", "DST", "SSZ", "SSR", "SST")
_LIBRARY = "pygrt-kit"
_ANSI = re.compile(r"\x1b\[[0-9;]*m")
_STEP_KM = 1.0  # the distance grid of the Green's function table
_WINDOW = 1.5  # the Green's functions' time window, in record lengths
_LENGTH_MARGIN = 1.5  # the wavenumber step's L beyond vmax T / r_max (see `compute_table`)
_KEPS = 1e-5  # the wavenumber integrals' convergence (see `compute_table`)
# The library's damping: it computes the spectra at ω - iζπ/T (T its time window) and undoes the damping
# on its records; the table keeps its damped spectra, and a record summed from them is undone once. Its
# lowest frequencies grow more accurate with more damping, while undoing it multiplies what error is
# left by up to e^{ζπ/1.5} at a record's end. The static offset of a point source 8 km deep in a half-space
# (stations 4, 12 and 25 km away, a 120 s record, rise time 1 s) against Okada's, the worst difference in
# per cent of a station's largest component, for ζ = 0.8, 1.2, 1.5, 2: 59, 4.1, 2.3, 1.7 (ζ of 0.3 and
# 0.1: tens of times the offset; 2.5: about 10). 1.5 is taken (the library's default is 0.8).
_ZETA = 1.5
_SKIPPED = re.compile(r"Skip low frequency \(iw=(\d+)")
# How many of the library's lowest kept frequencies the frequencies it leaves out are interpolated from,
# with the static displacement at zero frequency (`_fill_static`).
_FIT_BINS = 3
# What decides a table besides its inputs: a table kept or cached under other settings is computed again.
_SETTINGS = f"window {_WINDOW!r} length margin {_LENGTH_MARGIN!r} keps {_KEPS!r} zeta {_ZETA!r}"
# Per source type (DD, DS, SS): its Z/R coefficient (A0, A1, A2), its Z and R Green's functions, and its
# T coefficient (A4, A5; none for DD) and T Green's function; indices into _coefficients and _COMPONENTS.
_RADIATION = ((0, 0, 1, None, None), (1, 2, 3, 3, 4), (2, 5, 6, 4, 7))


def library_version() -> str:
    """``pygrt-kit <version>``, the library that computes the Green's functions."""
    try:
        return f"{_LIBRARY} {version(_LIBRARY)}"
    except PackageNotFoundError:
        return f"{_LIBRARY} (not installed)"


@dataclass(frozen=True, eq=False)
class GreenTable:
    """Spectra of the fundamental Green's functions on a (depth, distance) grid.

    ``spectra``: (n_depth, n_distance, 8, n_freq) complex64, the time derivative
    of the displacement for a moment impulse of 1e20 dyne·cm (the acceleration,
    cm/s², for a moment-rate impulse), damped: at s = ``damping_per_s`` + 2πi k / (n_fft dt), k < n_freq
    (a record summed from them is multiplied by e^{damping t}), in the order DDZ,
    DDR, DSZ, DSR, DST, SSZ, SSR, SST; ``s_time_s``: (n_depth, n_distance) the
    first S arrival (s); ``dt`` (s) and ``n_fft`` the grid the spectra are taken
    on; ``library``: the library and version that computed them; ``key``: a hash of
    what they were computed from, with which a kept table is recognised.
    """

    depths_km: F64
    distances_km: F64
    dt: float
    n_fft: int
    spectra: C64
    s_time_s: F64
    library: str
    key: str = ""  # a hash of everything the table was computed from (see `green_table`)
    damping_per_s: float = 0.0  # the spectra are taken at s = damping + 2πif (see `_read_table`)

    @property
    def n_freq(self) -> int:
        return int(self.spectra.shape[-1])

    @property
    def nbytes(self) -> int:
        return int(self.spectra.nbytes + self.s_time_s.nbytes)


def _model_rows(scenario: Scenario) -> F64:
    """The crust's kept layers as rows (thickness km, vp, vs km/s, density g/cm³, Qp, Qs); the last row is
    the half-space (thickness 0)."""
    c = scenario.crust
    k = c.kept_layers()
    rows = np.array([[float(c.thickness_km[i]), c.vp_km_s[i], c.vsh_km_s[i], c.density_g_cm3[i],
                      float(c.quality_factor_p[i]), float(c.quality_factor_s[i])] for i in range(k)])
    rows[-1, 0] = 0.0
    return rows


def _read_sac(path: str) -> tuple[dict[str, float], npt.NDArray[np.float32]]:
    """Header values and samples of a little-endian evenly sampled SAC file, as the library writes them."""
    raw = np.fromfile(path, dtype="<f4")
    head = raw[:70]
    npts = int(np.frombuffer(raw[79:80].tobytes(), dtype="<i4")[0])
    values = {"delta": float(head[0]), "b": float(head[5]), "t_p": float(head[10]), "t_s": float(head[11]),
              "evdp": float(head[38]), "dist": float(head[50]), "w_i": float(head[40])}
    return values, raw[158:158 + npts]


def _pairs(scenario: Scenario, longitude_deg: npt.ArrayLike, latitude_deg: npt.ArrayLike) -> tuple[F64, F64]:
    """Per (station, subfault): the epicentral distance (km) and the azimuth (deg, clockwise from north) from
    the subfault's centre, each (n_station, n_subfault).

    On the WGS84 ellipsoid's tangent plane at the pair's mid-latitude (the radii of curvature there): the
    distance within (r / 6371 km)² of the geodesic's (1 m over the example's 116 km), the azimuth half the
    meridians' convergence from the geodesic's at either end (0.3° over the example); the radiation
    pattern and the turn to east and north take this one azimuth.
    """
    lon, lat = (np.concatenate([c.ravel() for c in parts]) for parts in
                zip(*(subfault_centres(s)[:2] for s in scenario.segments)))
    slon = np.asarray(longitude_deg, dtype=np.float64).reshape(-1, 1)
    slat = np.asarray(latitude_deg, dtype=np.float64).reshape(-1, 1)
    a, f = 6378.137, 1.0 / 298.257223563
    e2 = f * (2.0 - f)
    mid = np.radians(0.5 * (slat + lat[None, :]))
    w = np.sqrt(1.0 - e2 * np.sin(mid) ** 2)
    k_north = np.radians(a * (1.0 - e2) / w**3)  # km per degree of latitude
    k_east = np.radians(a / w * np.cos(mid))     # km per degree of longitude
    dlon = (slon - lon[None, :] + 180.0) % 360.0 - 180.0
    east = dlon * k_east
    north = (slat - lat[None, :]) * k_north
    return np.hypot(east, north), np.degrees(np.arctan2(east, north)) % 360.0


def _depth_rows(scenario: Scenario) -> F64:
    return np.concatenate([c.ravel() for c in (subfault_centres(s)[2] for s in scenario.segments)])


def check_f_match(scenario: Scenario, f_match_hz: float, field: str = "f_match_hz") -> float:
    """`f_match_hz` as a float, refused unless within `f_match_range` of the scenario's records."""
    return check_f_match_of(scenario.record.dt, scenario.record.duration_s, f_match_hz, field)


def table_key(scenario: Scenario, stations: Stations, *, f_match_hz: float = DEFAULT_F_MATCH_HZ,
              step_km: float = _STEP_KM) -> str:
    """The key of the table `green_table` gives for these inputs, without computing it: runs whose keys
    are equal (the same crust, subfault depths, distance grid, frequencies, record length and latest
    source time) take the same table."""
    return _table_inputs(scenario, stations, f_match_hz, step_km)[-1]


def _table_inputs(scenario: Scenario, stations: Stations, f_match_hz: float,
                  step_km: float) -> tuple[F64, F64, F64, float, float, float, str]:
    """What a table is computed from: the crust's rows, the depths, the distance grid, the top frequency,
    the record length and the latest source time; and their key."""
    f_match = check_f_match(scenario, f_match_hz)
    if not (math.isfinite(step_km) and step_km > 0.0):
        raise InputError("must be a positive distance (km)", field="step_km", value=step_km)
    # The coordinates as the runners hand them on (single precision).
    dist, _ = _pairs(scenario, stations.longitude_deg.astype(np.float32), stations.latitude_deg.astype(np.float32))
    depths = np.unique(np.round(_depth_rows(scenario), 6))
    lo = math.floor(float(dist.min()) / step_km) * step_km  # 0 for a station above a subfault's centre
    hi = math.ceil(float(dist.max()) / step_km) * step_km
    grid = np.round(np.arange(lo, hi + 0.5 * step_km, step_km), 6)
    latest = max(0.0, max(float(np.max(s.rupture_time_s + s.rise_time_s)) for s in scenario.segments))
    rows, duration = _model_rows(scenario), scenario.n_time * scenario.record.dt
    f_max = 2.5 * f_match
    return rows, depths, grid, f_max, duration, latest, _table_key(rows, depths, grid, f_max, duration, latest)


def green_table(scenario: Scenario, stations: Stations, *, f_match_hz: float = DEFAULT_F_MATCH_HZ,
                step_km: float = _STEP_KM, threads: int = 1, work_dir: str | None = None,
                kept: str | os.PathLike[str] | None = None,
                cache: str | os.PathLike[str] | None | bool = True) -> GreenTable:
    """The Green's function table for `scenario`'s crust and subfault depths, covering the distances
    from every subfault to every one of `stations` on a grid of `step_km`, up to 2.5 × `f_match_hz`.

    Calls the library once (``threads`` OpenMP threads); its files go to a temporary folder (or
    `work_dir`) and are read back into memory. With `kept`, a table `save_table` kept there is
    taken instead when it was computed from the same inputs (crust, depths, distances, frequencies,
    record length, the library's settings and version); anything else there is ignored. Otherwise
    the table comes from the cache of computed tables (`cache`: True for `cache_dir`, a folder, or
    False/None for none) when it holds one of the same inputs, and a table computed here is added
    to it.
    """
    rows, depths, grid, f_max, duration, latest, key = _table_inputs(scenario, stations, f_match_hz, step_km)

    def read(path: str | os.PathLike[str]) -> GreenTable | None:
        table = _load_table(path, key)
        # The key hashes the inputs; the arrays must also be those of the inputs.
        if table is None or not (np.array_equal(table.depths_km, depths) and np.array_equal(table.distances_km, grid)
                                 and table.dt == 1.0 / (4.0 * f_max)
                                 and table.n_freq == int(math.floor(f_max * table.n_fft * table.dt)) + 1):
            return None
        return table

    if kept is not None:
        table = read(kept)
        if table is not None:
            return table
    folder = cache_dir() if cache is True else None if cache is False or cache is None else os.fspath(cache)
    cached = None if folder is None else os.path.join(folder, f"greens-{key}.npz")
    if cached is not None:
        table = read(cached)
        if table is not None:
            return table
    table = replace(compute_table(rows, depths, grid, f_max_hz=f_max, duration_s=duration,
                                  latest_s=latest, threads=threads, work_dir=work_dir), key=key)
    if cached is not None:
        try:
            os.makedirs(os.path.dirname(cached), exist_ok=True)
            _write_table(table, cached)
        except (OSError, InputError) as e:  # a cache that cannot be written costs the next run the table
            warnings.warn(f"the Green's function table could not be cached in {os.path.dirname(cached)} ({e}); "
                          f"set {CACHE_ENV} to another folder, or to nothing to cache none", BrontideWarning,
                          stacklevel=2)
    return table


#: The folder of the cache of computed Green's function tables: set to a folder to use it, or set empty
#: for no cache.
CACHE_ENV = "BRONTIDE_CACHE_DIR"


def cache_dir() -> str | None:
    """Where computed Green's function tables are kept for the next run: ``$BRONTIDE_CACHE_DIR`` when
    set (None when set empty: no cache), else ``$XDG_CACHE_HOME/brontide`` (``~/.cache/brontide``).

    A table is one file named by the hash of everything it was computed from (crust, depths,
    distances, frequencies, record length, the library's settings and version), written whole or not
    at all; one that does not read back whole, with its hash and shape, is computed again. Two runs
    may share the folder: each writes its own temporary file and renames it into place. Its files
    can be removed at any time.
    """
    env = os.environ.get(CACHE_ENV)
    if env is not None:
        return os.path.abspath(os.path.expanduser(env)) if env.strip() else None
    base = os.environ.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(base):  # relative values are to be ignored (XDG base directories)
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "brontide")


def kept_table_path(store: str | os.PathLike[str]) -> str:
    """Where a run with the records store `store` keeps its Green's function table: beside the store, so
    that a resumed run takes it instead of computing it again."""
    return os.fspath(store).rstrip("/" + os.sep) + ".greens.npz"


def _table_key(rows: F64, depths: F64, grid: F64, f_max_hz: float, duration_s: float, latest_s: float) -> str:
    import hashlib

    h = hashlib.blake2b(digest_size=16)
    h.update(f"brontide-greens-3\0{library_version()}\0{_SETTINGS}\0{f_max_hz!r} {duration_s!r} {latest_s!r}\0"
             .encode())
    for a in (rows, depths, grid):
        h.update(np.ascontiguousarray(a, dtype="<f8").tobytes() + b"\0")
    return h.hexdigest()


# What reading a damaged or foreign file can raise (a truncated zip, a bad CRC, a missing or odd array).
_UNREADABLE = (OSError, ValueError, KeyError, EOFError, TypeError, AttributeError, zipfile.BadZipFile, zlib.error)
_TABLE_FIELDS = ("depths_km", "distances_km", "dt", "n_fft", "spectra", "s_time_s", "library", "key",
                 "damping_per_s")


def save_table(table: GreenTable, path: str | os.PathLike[str]) -> None:
    """Keeps `table` in the npz file `path` (written whole or not at all) unless it holds it already."""
    if not table.key:
        return
    kept = _load_table(path, table.key) if _kept_key(path) == table.key else None
    if kept is not None and np.array_equal(kept.depths_km, table.depths_km) and \
            np.array_equal(kept.distances_km, table.distances_km) and kept.spectra.shape == table.spectra.shape:
        return
    _write_table(table, path)


def _write_table(table: GreenTable, path: str | os.PathLike[str]) -> None:
    """Writes `table` to `path` whole: a temporary file of this process's, renamed into place."""
    from .io import _atomic

    arrays: dict[str, Any] = {name: np.asarray(getattr(table, name)) for name in _TABLE_FIELDS}
    with _atomic.replacing(path) as tmp, open(tmp, "wb") as f:
        np.savez(f, **arrays)


def _kept_key(path: str | os.PathLike[str]) -> str | None:
    try:
        with open(path, "rb") as f, np.load(f, allow_pickle=False) as z:  # closed even when unreadable
            return str(z["key"])
    except _UNREADABLE:
        return None


def _load_table(path: str | os.PathLike[str], key: str) -> GreenTable | None:
    """The table kept at `path` when it has `key`; None when there is none, another or an unreadable one."""
    if _kept_key(path) != key:
        return None
    try:
        with open(path, "rb") as f, np.load(f, allow_pickle=False) as z:  # closed even when unreadable
            v = {name: z[name] for name in _TABLE_FIELDS}
        table = GreenTable(depths_km=np.asarray(v["depths_km"], np.float64),
                           distances_km=np.asarray(v["distances_km"], np.float64), dt=float(v["dt"]),
                           n_fft=int(v["n_fft"]), spectra=np.asarray(v["spectra"], np.complex64),
                           s_time_s=np.asarray(v["s_time_s"], np.float64), library=str(v["library"]),
                           key=str(v["key"]), damping_per_s=float(v["damping_per_s"]))
    except _UNREADABLE:
        return None
    shape = (len(table.depths_km), len(table.distances_km), len(_COMPONENTS))
    if table.spectra.shape[:3] != shape or table.s_time_s.shape != shape[:2] or \
            not (np.isfinite(table.spectra).all() and np.isfinite(table.s_time_s).all()):
        return None
    return table


def compute_table(model: npt.ArrayLike, depths_km: npt.ArrayLike, distances_km: npt.ArrayLike, *,
                  f_max_hz: float, duration_s: float, latest_s: float = 0.0, whole_space: bool = False,
                  threads: int = 1, work_dir: str | None = None,
                  options: dict[str, float] | None = None) -> GreenTable:
    """The Green's function table of a layered `model` (rows: thickness km, vp, vs km/s, density
    g/cm³, Qp, Qs; the last row the half-space) for sources at `depths_km` and receivers at the surface
    (depth 0) `distances_km` away (a regular grid), up to `f_max_hz`, for records of `duration_s` whose
    sources start up to `latest_s` after the origin. `whole_space`: no free surface (the top layer
    goes on upwards), for checks against closed forms. `options`: the library's wavenumber settings
    (``Length``, ``keps``) instead of the table's own, to measure what those change.
    """
    try:
        import pygrt
    except ImportError:
        raise InputError("broadband records need pygrt-kit (pip install 'brontide[broadband]')",
                         field="band") from None
    rows = np.asarray(model, dtype=np.float64)
    depths = np.asarray(depths_km, dtype=np.float64).reshape(-1)
    grid = np.asarray(distances_km, dtype=np.float64).reshape(-1)
    dt = 1.0 / (4.0 * f_max_hz)
    # The Green's functions cover the record and half as much again, so that the library's
    # damping keeps later arrivals from wrapping round into it (a window as long as the record
    # changes the example's RotD50 at 10 s by 1.5 %, this one by 0.5 % against twice the record), and the
    # latest source's delay. The sum is taken on the library's own frequencies (`_read_table`): its window
    # is the transform's.
    nt = int(math.ceil(_WINDOW * duration_s / dt)) + int(math.ceil(latest_s / dt)) + 2
    n_fft = nt
    n_freq = int(math.floor(f_max_hz * n_fft * dt)) + 1
    # The wavenumber step 2π / (L r_max) places the source's images L r_max apart; none reaches a
    # receiver within the window when L r_max exceeds the farthest distance and the way the fastest
    # wave goes in the window: the library's own bound, L = 1.5 + vmax T / r_max, which it raises
    # to at least 15 by default. Its cost goes as L (every wavenumber, at every distance); the bound
    # alone (L 8.4 on the example) leaves the example's records within 0.1 % (docs/guide/broadband.md).
    # Each wavenumber integral stops once its terms change it by less than _KEPS (Yao & Harkrider's
    # criterion, which the library leaves off by default): two fifths of the rest, the same 0.1 %
    # (1e-3 and 1e-4 change the example's spectra by 2.5 % and 0.3 %).
    r_max = float(grid.max()) if grid.size else 0.0
    length = 0.0 if r_max <= 0.0 else _LENGTH_MARGIN + float(rows[:, 1].max()) * nt * dt / r_max
    with tempfile.TemporaryDirectory(dir=work_dir) as tmp:
        path = os.path.join(tmp, "crust")
        with open(path, "w", encoding="ascii") as f:
            for row in rows:
                f.write(" ".join(repr(float(v)) for v in row) + "\n")
        grn = os.path.join(tmp, "grn")
        m = pygrt.PyModel1D(grn=grn, modelpath=path, topbound="halfspace" if whole_space else "free")
        # The library prints its warnings; they become ours, one line each. It leaves out the lowest
        # frequencies (the static part), naming each: `_read_table` puts them back from the static
        # Green's functions below.
        log = io.StringIO()
        with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
            m.greenfn(depsrc=list(depths) if len(depths) > 1 else float(depths[0]), deprcv=0.0,
                      dists=list(grid) if len(grid) > 1 else float(grid[0]), nt=nt, dt=dt, zeta=_ZETA,
                      freqband=(-1.0, f_max_hz), gf_source=["DC"], nthreads=threads, print_log=False,
                      **{"Length": length, "keps": _KEPS, **(options or {})})
        skipped = sorted({int(k) for k in _SKIPPED.findall(_ANSI.sub("", log.getvalue()))})
        for line in log.getvalue().splitlines():
            text = _ANSI.sub("", line).strip()
            if text and "Skip low frequency" not in text:
                warnings.warn(f"{_LIBRARY}: {text}", BrontideWarning, stacklevel=2)
        static = _static_table(pygrt, path, os.path.join(tmp, "static.nc"), depths, grid, whole_space)
        spectra, s_time, damping = _read_table(grn, depths, grid, dt, n_fft, n_freq, nt=nt, static=static,
                                               skipped=skipped)
    return GreenTable(depths_km=depths, distances_km=grid, dt=dt, n_fft=n_fft, spectra=spectra, s_time_s=s_time,
                      library=library_version(), damping_per_s=damping)


def _static_table(pygrt: Any, model: str, path: str, depths: F64, grid: F64, whole_space: bool) -> F64:
    """The static Green's functions (n_depth, n_distance, 8): the final displacement (cm) for a moment step
    of 1e20 dyne·cm, from the library's static module (elastic: it takes no Q), in `_COMPONENTS`' order."""
    from scipy.io import netcdf_file

    m = pygrt.PyModel1D(stgrn=path, modelpath=model, topbound="halfspace" if whole_space else "free")
    # The static module runs as a program that writes to the process's own output: sent to a file here.
    with tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") as log:
        with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
            m.static_greenfn(depsrc=list(depths) if len(depths) > 1 else float(depths[0]), deprcv=0.0,
                             dists=list(grid) if len(grid) > 1 else float(grid[0]))
        log.seek(0)
        for line in log.read().splitlines():
            text = _ANSI.sub("", line).strip()
            if "WARNING" in text and "attenuation" not in text:
                warnings.warn(f"{_LIBRARY}: {text}", BrontideWarning, stacklevel=3)
    with netcdf_file(path, "r", mmap=False) as nc:
        east = np.asarray(nc.variables["east"].data, dtype=np.float64)
        dep = np.asarray(nc.variables["depsrc"].data, dtype=np.float64)
        if east.shape != grid.shape or dep.shape != depths.shape or np.abs(east - grid).max() > 1e-6 or \
                np.abs(dep - depths).max() > 1e-6:
            raise RuntimeError("the static Green's functions are not on the table's grid")
        out = np.stack([np.asarray(nc.variables[c].data, dtype=np.float64).reshape(len(depths), len(grid))
                        for c in _COMPONENTS], axis=-1)
    if not np.isfinite(out).all():
        raise RuntimeError("the Green's function library gave non-finite static displacements")
    return out


def _fill_static(spec: npt.NDArray[np.complex128], s: npt.NDArray[np.complex128], d_static: float, t_s: float,
                 skipped: list[int]) -> npt.NDArray[np.complex128]:
    """The damped spectrum `spec` = G(s) of one of the library's Green's functions (the displacement for a
    moment impulse; `s` = w_i + iω on its own frequencies) with the frequencies it left out (`skipped`,
    their indices, zero in `spec`) put back.

    G is the transform of a transient whose integral is the static displacement: G(0) = `d_static`. About
    the S arrival `t_s`, G(s) e^{s t_s} is smooth in s, and the frequencies left out lie between s = 0 and
    the lowest ones kept: they are interpolated there, by the polynomial in s through G(0) and the
    `_FIT_BINS` lowest kept values of G(s) e^{s t_s}.
    """
    missing = np.array([k for k in skipped if k < len(s)], dtype=np.intp)
    if not missing.size:
        return spec
    kept = np.setdiff1d(np.arange(len(s)), missing)[:_FIT_BINS]
    nodes = np.concatenate([[0.0], s[kept]])
    values = np.concatenate([[d_static], spec[kept] * np.exp(s[kept] * t_s)])
    fill = np.zeros(missing.size, dtype=np.complex128)
    for i, (x, v) in enumerate(zip(nodes, values)):  # Lagrange's form on a few well-separated nodes
        term = np.full(missing.size, v, dtype=np.complex128)
        for j, y in enumerate(nodes):
            if j != i:
                term *= (s[missing] - y) / (x - y)
        fill += term
    out = spec.copy()
    out[missing] = fill * np.exp(-s[missing] * t_s)
    out[missing[missing == 0]] = out[missing[missing == 0]].real  # a real record's transform at a real s
    return out


def _read_table(grn: str, depths: F64, grid: F64, dt: float, n_fft: int, n_freq: int, *, nt: int,
                static: F64, skipped: list[int]) -> tuple[C64, F64, float]:
    """Reads the library's SAC files into damped spectra of the Green's functions' time derivatives, the
    frequencies the library left out put back from `static` (n_depth, n_distance, 8; `_fill_static`).

    The spectra are the library's own, on its own frequencies, at s = w_i + 2πif with its damping w_i: the
    time derivative's transform s G(s) (G is zero before the first arrival). A record summed from them is
    undamped once (`_station`), as the library's own records are. Each step keeps the lowest frequencies,
    which carry the static offset: the library's records taken as they are lack the frequencies it left
    out (a growing error e^{w_i t}(a + b cos ω₁t + c sin ω₁t), a drift of the displacement); padded onto
    a longer grid, the ringing of their band edge that the library's periodic window wraps to its end
    moves by a whole window (errors of tens of per cent at the lowest frequencies).
    """
    # Single precision halves the table (what a Dask worker is sent); the library's files are single
    # precision too.
    spectra = np.zeros((len(depths), len(grid), len(_COMPONENTS), n_freq), dtype=np.complex64)
    s_time = np.full((len(depths), len(grid)), np.nan)
    if n_fft != nt:
        raise ValueError("the table's spectra are the library's own frequencies: n_fft must be its nt")
    damping = _ZETA * math.pi / (nt * dt)
    damp = np.exp(-damping * dt * np.arange(nt))
    s_lib = np.asarray(damping + 2j * math.pi * np.fft.rfftfreq(nt, dt), dtype=np.complex128)
    s = s_lib[:n_freq]
    for node in os.listdir(grn):
        folder = os.path.join(grn, node)
        if not os.path.isdir(folder):
            continue
        head, _ = _read_sac(os.path.join(folder, _COMPONENTS[0] + ".sac"))
        i = int(np.argmin(np.abs(depths - head["evdp"])))
        j = int(np.argmin(np.abs(grid - head["dist"])))
        if abs(depths[i] - head["evdp"]) > 1e-3 or abs(grid[j] - head["dist"]) > 1e-3:
            raise RuntimeError(f"Green's function node {node} is not on the table's grid")
        s_time[i, j] = head["t_s"]
        for c, name in enumerate(_COMPONENTS):
            h, g = _read_sac(os.path.join(folder, name + ".sac"))
            if abs(h["delta"] - dt) > 1e-6 * dt or len(g) != nt:
                raise RuntimeError(f"Green's function {node}/{name} has {len(g)} samples {h['delta']} s apart, "
                                   f"not {nt} {dt} s apart")
            if h["w_i"] > 0 and abs(h["w_i"] - damping) > 1e-4 * damping:
                raise RuntimeError(f"Green's function {node}/{name} is damped by {h['w_i']} /s, not {damping} /s")
            # The library's own damped spectrum (its record times e^{-w_i t}), completed, on its frequencies.
            lib = np.fft.rfft(g.astype(np.float64) * damp) * dt
            lib = _fill_static(lib, s_lib, float(static[i, j, c]), head["t_s"] - h["b"], skipped)
            spec = s * lib[:n_freq] / dt
            if h["b"] != 0.0:
                spec *= np.exp(-s * h["b"])
            spectra[i, j, c] = spec
    if np.isnan(s_time).any():
        raise RuntimeError("the Green's function library left nodes of the table uncomputed")
    return spectra, s_time, damping


def _hann_amplitude(f: npt.NDArray[np.complex128], rise_s: F64) -> npt.NDArray[np.complex128]:
    """The factor of the spectrum of the unit-area pulse (1 - cos 2πt/T)/T on [0, T] at the (complex)
    frequencies `f`, shape (n_sub, n_freq): sinc(fT) / (1 - (fT)²); the spectrum is it times e^{-iπfT}."""
    x = f[None, :] * rise_s[:, None]
    den = 1.0 - x * x
    near = np.abs(den) < 1e-9
    out: npt.NDArray[np.complex128] = np.sinc(x) / np.where(near, 1.0, den)
    out[near] = 0.5
    return out


def _top_taper(n_freq: int) -> F64:
    """The gain 1 / (1 + (f / f_c)^32) at the table's frequencies, f_c four fifths of its top (2 f_match):
    flat to 1e-4 below 1.5 f_match, 8e-4 at the top, where the table ends.

    On the damped frequencies s = w_i + 2πif it is 1 / (1 + ((s - w_i) / 2πi f_c)^32), a rational function
    of s whose poles lie a rate of 2π f_c sin(π/32) ≈ 1.2 f_match /s off the axis, far beyond w_i: the
    undamped sum is the one low-passed by it, and none of the band's edge comes down to the lowest
    frequencies (a taper that is no such function of s, such as a cosine over the top frequencies, brings
    some of the top band down to the lowest frequencies when undamped: a drift of the displacement).
    """
    x = np.arange(n_freq) / (0.8 * max(n_freq - 1, 1))
    return np.asarray(1.0 / (1.0 + x**32), dtype=np.float64)


def _coefficients(strike: F64, dip: F64, rake: F64, az: F64) -> F64:
    """Radiation coefficients (A0, A1, A2, A4, A5) per subfault, shape (5, n_sub)."""
    th = np.radians(az - strike)
    d, r = np.radians(dip), np.radians(rake)
    sd, cd, s2d, c2d = np.sin(d), np.cos(d), np.sin(2 * d), np.cos(2 * d)
    sr, cr = np.sin(r), np.cos(r)
    st, ct, s2t, c2t = np.sin(th), np.cos(th), np.sin(2 * th), np.cos(2 * th)
    return np.array([0.5 * s2d * sr,
                     cd * cr * ct - c2d * sr * st,
                     0.5 * s2d * sr * c2t + sd * cr * s2t,
                     -c2d * sr * ct - cd * cr * st,
                     sd * cr * c2t - 0.5 * s2d * sr * s2t])


@dataclass(frozen=True)
class _Subfaults:
    depth_index: npt.NDArray[np.intp]
    moment: F64  # 1e20 dyne·cm
    rupture_s: F64
    rise_s: F64
    strike: F64
    dip: F64
    rake: F64
    # Each subfault's unit-area slip-rate spectrum at the table's damped frequencies, its own delay from
    # the rupture time included (`_pulses`); None: the cosine pulse of every subfault's rise time.
    pulse: npt.NDArray[np.complex128] | None = None
    # Without `pulse`: the cosine pulses' amplitude factor at the frequencies `_station` sums on
    # (`_hann_amplitude`; their delay, half the rise time, joins each station's shift); None: made there.
    hann: npt.NDArray[np.complex128] | None = None


# The samples of a slip-rate function taken at a time, so that the transform's memory stays bounded.
_SAMPLE_BLOCK = 4096


def _pulses(segments: Sequence[Segment], s: npt.NDArray[np.complex128]) -> npt.NDArray[np.complex128] | None:
    """Every subfault's unit-area slip-rate spectrum (n_subfault, len(s)) at the damped frequencies `s`,
    delay from its rupture time included, in `Scenario._raw_moments`' order; None when no segment keeps
    slip-rate functions (then every subfault takes the cosine pulse of its rise time).

    A segment's sampled function (`Segment.slip_rate_cm_s`, samples r_k at k·Δ) is taken as the line
    through its samples, whose transform is Δ Σ_k r_k e^{-skΔ} sinc²(sΔ / 2πi), divided by its area Δ Σ r_k:
    its shape is kept, its area is the subfault's slip (its moment, as `Scenario.moment` counts it). A
    subfault without samples takes the cosine pulse.
    """
    if all(seg.slip_rate_cm_s is None for seg in segments):
        return None
    parts = []
    for seg in segments:
        rise = seg.rise_time_s.ravel().astype(np.float64)
        pulse = _hann_amplitude(s / (2j * np.pi), rise) * np.exp(-s[None, :] * (0.5 * rise)[:, None])
        if seg.slip_rate_cm_s is not None:
            rate = seg.slip_rate_cm_s.reshape(rise.size, -1).astype(np.float64)
            step = seg.slip_rate_dt_s
            area = rate.sum(axis=1)
            sampled = np.zeros_like(pulse)
            for k0 in range(0, rate.shape[1], _SAMPLE_BLOCK):
                k = np.arange(k0, min(k0 + _SAMPLE_BLOCK, rate.shape[1]))
                sampled += rate[:, k] @ np.exp(-np.outer(k * step, s))
            kernel = np.sinc(s / (2j * np.pi) * step) ** 2
            given = area > 0
            pulse[given] = sampled[given] / area[given, None] * kernel[None, :]
        parts.append(pulse)
    return np.asarray(np.concatenate(parts), dtype=np.complex128)


def _subfaults(scenario: Scenario, table: GreenTable) -> _Subfaults:
    """Every subfault of `scenario`, in the order of `Scenario._raw_moments`, with its depth's row of `table`."""
    depth = _depth_rows(scenario)
    index = np.array([int(np.argmin(np.abs(table.depths_km - d))) for d in depth], dtype=np.intp)
    if np.max(np.abs(table.depths_km[index] - depth)) > 1e-3:
        raise InputError("the Green's function table was computed for another scenario's depths", field="table")
    per = [(s.strike_deg, s.dip_deg, s.rake_deg, s.slip.size) for s in scenario.segments]
    rep = [np.repeat([p[i] for p in per], [p[3] for p in per]).astype(np.float64) for i in range(3)]

    def grid(name: str) -> F64:
        return np.concatenate([getattr(s, name).ravel() for s in scenario.segments]).astype(np.float64)

    s = np.asarray(table.damping_per_s + 2j * np.pi * np.arange(table.n_freq) / (table.n_fft * table.dt),
                   dtype=np.complex128)
    pulse = _pulses(scenario.segments, s)
    rise = grid("rise_time_s")
    hann = _hann_amplitude(_frequencies(table) / (2j * np.pi), rise) if pulse is None else None
    return _Subfaults(depth_index=index, moment=scenario._raw_moments(), rupture_s=grid("rupture_time_s"),
                      rise_s=rise, strike=rep[0], dip=rep[1], rake=rep[2], pulse=pulse, hann=hann)


def _frequencies(table: GreenTable) -> npt.NDArray[np.complex128]:
    """The table's damped frequencies s = w + 2πif, as `_station` sums on them."""
    f = np.arange(table.n_freq) / (table.n_fft * table.dt)
    return np.asarray(table.damping_per_s + 2j * np.pi * f, dtype=np.complex128)


def _station(table: GreenTable, sub: _Subfaults, dist: F64, az: F64, n_out: int) -> F64:
    """The low-frequency acceleration (3, n_out) of one station: 090, 000, up, cm/s², table.dt apart."""
    grid = table.distances_km
    last = len(grid) - 1
    step = grid[1] - grid[0] if last else 1.0
    pos = np.clip((dist - grid[0]) / step, 0.0, float(last))
    i0 = np.minimum(np.floor(pos).astype(np.intp), max(last - 1, 0))
    i1 = np.minimum(i0 + 1, last)
    w1 = pos - i0
    d = sub.depth_index
    # The table's damped frequencies: the source terms are taken there too, and the sum undamped.
    s = _frequencies(table)
    t0, t1 = table.s_time_s[d, i0], table.s_time_s[d, i1]
    t = (1.0 - w1) * t0 + w1 * t1
    # Both neighbours of every subfault as rows 0..K-1 and K..2K-1: each weighted and shifted from its
    # own S arrival to the interpolated one, times the source (moment, pulse, rupture delay).
    weight = np.concatenate([(1.0 - w1), w1]) * np.tile(sub.moment, 2)
    shift = np.concatenate([t0, t1]) - np.tile(t + sub.rupture_s, 2)
    if sub.pulse is None:
        hann = _hann_amplitude(s / (2j * np.pi), sub.rise_s) if sub.hann is None else sub.hann
        # The pulse's own delay (half its rise time) joins the shift: one complex exponential per row.
        rise = np.tile(sub.rise_s, 2)
        src = (weight[:, None] * np.concatenate([hann, hann])) * np.exp(s[None, :] * (shift - 0.5 * rise)[:, None])
    else:
        src = (weight[:, None] * np.concatenate([sub.pulse, sub.pulse])) * np.exp(s[None, :] * shift[:, None])
    g = np.concatenate([table.spectra[d, i0], table.spectra[d, i1]])
    # Radiation coefficients and the turn from Z, R, T to 090, 000, up, per (row, output, Green's function).
    a = np.tile(_coefficients(sub.strike, sub.dip, sub.rake, az), 2)
    saz, caz = np.tile(np.sin(np.radians(az)), 2), np.tile(np.cos(np.radians(az)), 2)
    c = np.zeros((len(weight), 3, len(_COMPONENTS)))
    for zr, z_idx, r_idx, tc, t_idx in _RADIATION:
        c[:, 2, z_idx] = a[zr]
        c[:, 0, r_idx] = a[zr] * saz  # R = (sin az, cos az) in (east, north)
        c[:, 1, r_idx] = a[zr] * caz
        if tc is not None and t_idx is not None:
            c[:, 0, t_idx] = a[tc] * caz  # T = (cos az, -sin az): R turned clockwise
            c[:, 1, t_idx] = -a[tc] * saz
    # einsum's own loops (no BLAS): the same sums in the same order on every machine and thread count.
    spec = np.einsum("kcj,kjf,kf->cf", c, g, src) * _top_taper(table.n_freq)
    undamp = np.exp(table.damping_per_s * table.dt * np.arange(n_out))
    out: F64 = np.fft.irfft(spec, n=table.n_fft, axis=-1)[:, :n_out] * undamp
    return out


def low_frequency(scenario: Scenario, stations: Stations, table: GreenTable) -> Motion:
    """The low-frequency records of `stations`: acceleration (3, n_station, n) in cm/s² (090, 000, up),
    `table.dt` apart from the origin, n covering the scenario's record; up to the table's top frequency."""
    return _low_frequency(scenario, stations.longitude_deg, stations.latitude_deg, table)


def _low_frequency(scenario: Scenario, longitude_deg: npt.ArrayLike, latitude_deg: npt.ArrayLike,
                   table: GreenTable, sub: _Subfaults | None = None) -> Motion:
    """`low_frequency` at these coordinates; `sub`: the scenario's subfaults on `table`, when already made."""
    if sub is None:
        sub = _subfaults(scenario, table)
    dist, az = _pairs(scenario, longitude_deg, latitude_deg)
    grid = table.distances_km
    if dist.size and (dist.min() < grid[0] - 1e-6 or dist.max() > grid[-1] + 1e-6):
        raise InputError(f"stations lie {dist.min():.3g}–{dist.max():.3g} km from subfaults, outside the "
                         f"Green's function table's {grid[0]:g}–{grid[-1]:g} km", field="stations")
    duration = (scenario.n_time - 1) * scenario.record.dt
    n_out = int(math.floor(duration / table.dt + 1e-9)) + 1
    out = np.empty((3, len(dist), n_out))
    for j in range(len(dist)):
        out[:, j, :] = _station(table, sub, dist[j], az[j], n_out)
    return Motion(acceleration=out, dt=table.dt, start_s=0.0)


def band_records(high: npt.NDArray[np.float32], dt: float, low: Motion, band: str,
                 f_match_hz: float = DEFAULT_F_MATCH_HZ) -> npt.NDArray[np.float32]:
    """The records of `band` on the high-frequency records' grid (3, n_station, n_time) float32:
    ``broadband`` merges `low` and `high` at `f_match_hz`; ``low`` is `low` low-passed alike (the part
    the merge takes from it); ``high`` is `high` unchanged."""
    if check_band(band) == "high":
        return high
    hi = high if band == "broadband" else np.zeros_like(high)
    m = merge(low, Motion(acceleration=hi, dt=dt, start_s=0.0), f_match=f_match_hz)
    n = high.shape[-1]
    acc: Any = np.asarray(m.acceleration)
    # The merge extends its grid to cover both inputs; the records keep the high records' span.
    first = int(round(-m.start_s / dt))
    return np.ascontiguousarray(acc[..., first:first + n], dtype=np.float32)


class BandSimulator:
    """A simulator whose records are of one band: the high-frequency `simulator`'s records, the
    low frequencies of `table`, or the two merged at `f_match_hz`.

    ``run_stations`` takes the arguments of `_brontide.Simulator.run_stations` and gives records
    of the same shape and dtype; a station's records depend only on its own inputs, so records
    assembled from chunks equal one call over all stations. Picklable (for a Dask worker) when
    `simulator` is None: it is then prepared from the scenario where it first runs.
    """

    def __init__(self, scenario: Scenario, table: GreenTable, band: str, f_match_hz: float,
                 simulator: Any = None) -> None:
        if band not in BANDS[1:]:
            raise InputError(f"must be one of {', '.join(BANDS[1:])}", field="band", value=band)
        self.scenario, self.table, self.band, self.f_match_hz = scenario, table, band, float(f_match_hz)
        self._simulator = simulator
        # The subfaults' terms on the table (their slip-rate spectra among them), made once where the
        # simulator first runs and shared by every station after.
        self._subfaults: _Subfaults | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {**self.__dict__, "_simulator": None, "_subfaults": None}

    def run_stations(self, **arrays: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
        if self._simulator is None:
            self._simulator = self.scenario.simulator()
        high: npt.NDArray[np.float32] = self._simulator.run_stations(**arrays)
        if self._subfaults is None:
            self._subfaults = _subfaults(self.scenario, self.table)
        low = _low_frequency(self.scenario, arrays["longitude_deg"], arrays["latitude_deg"], self.table,
                             self._subfaults)
        return band_records(high, self.scenario.record.dt, low, self.band, self.f_match_hz)


def band_provenance(band: str, f_match_hz: float) -> dict[str, str]:
    """The provenance keys of records of `band` besides the package's (none for the high band)."""
    if band == "high":
        return {}
    return {"brontide_band": band, "brontide_f_match_hz": repr(float(f_match_hz)),
            "brontide_greens_functions": library_version()}


def band_fingerprint(scenario_fingerprint: str, band: str, f_match_hz: float, library: str | None = None) -> str:
    """The records' fingerprint: the scenario's for the high band (today's records); for the others a hash
    of the scenario's, the band, the matching frequency and the library (and version) that computes the
    Green's functions (`library`, default this process's), so that records of two bands are never mixed in
    one store. (The table's grid follows from the scenario and the stations, which a store checks on its
    own.)"""
    if band == "high":
        return scenario_fingerprint
    import hashlib

    h = hashlib.blake2b(digest_size=16)
    h.update(f"{scenario_fingerprint}\0band {band}\0f_match {float(f_match_hz)!r}\0{library or library_version()}\0"
             f"step_km {_STEP_KM!r}\0".encode())
    return h.hexdigest()
