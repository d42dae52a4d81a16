"""A whole earthquake scenario: rupture, crust, source, path, site and record parameters.

`Scenario.load` reads the TOML scenario file (see docs/scenario-toml.md); every
error names the file, the line where it is known, the field and the value.
"""

from __future__ import annotations

import hashlib
import io
import math
import os
import zipfile
import tomllib
import warnings
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import tomli_w

import _brontide

from ._convert import integer, real
from ._errors import BrontideWarning, InputError
from ._files import read_bytes, read_text
from ._model import (
    LAYER_FIELDS,
    MAX_SAMPLES,
    Q_EXPONENT_RANGE,
    SEGMENT_GRIDS,
    SEGMENT_SCALARS,
    PathParameters,
    RecordParameters,
    Segment,
    SiteParameters,
    SourceParameters,
    VelocityModel,
)
from .geometry import earliest_arrivals_s
from .stations import Stations

__all__ = ["Scenario"]

# The farthest a station can be from a subfault: half the circumference through the poles (km).
_HALF_MERIDIAN_KM = 20004.0

PathLike = str | os.PathLike[str]

_SECTIONS: dict[str, type[Any]] = {
    "source": SourceParameters,
    "path": PathParameters,
    "site": SiteParameters,
    "record": RecordParameters,
}


class _Locator:
    """Finds the line of a key in a TOML text (best effort: the first `key =` after its section header)."""

    def __init__(self, text: str) -> None:
        self.lines = text.splitlines()

    def line(self, section: str, key: str | None = None, occurrence: int = 0) -> int | None:
        header = None
        seen = -1
        for i, raw in enumerate(self.lines):
            s = raw.strip()
            if s.startswith("[") and s.strip("[] ").split("#")[0].strip() == section:
                seen += 1
                if seen == occurrence:
                    header = i
                    if key is None:
                        return i + 1
                    continue
            if header is not None and key is not None:
                if s.startswith("["):
                    break
                if s.split("=", 1)[0].strip() == key and "=" in s:
                    return i + 1
        return None if header is None else header + 1


def _table(data: dict[str, Any], name: str, file: str, loc: _Locator) -> dict[str, Any]:
    t = data.get(name)
    if t is None:
        raise InputError(f"missing section [{name}]", file=file)
    if not isinstance(t, dict):
        raise InputError(f"[{name}] must be a table", file=file, line=loc.line(name))
    return t


def _keys(t: dict[str, Any], section: str, allowed: set[str], required: set[str], file: str, loc: _Locator,
          occurrence: int = 0) -> None:
    for k in t:
        if k not in allowed:
            raise InputError(f"unknown key in [{section}]; expected one of {', '.join(sorted(allowed))}",
                             field=k, file=file, line=loc.line(section, k, occurrence))
    for k in sorted(required):
        if k not in t:
            raise InputError(f"missing key in [{section}]", field=k, file=file, line=loc.line(section, None,
                                                                                             occurrence))


@dataclass(frozen=True)
class Scenario:
    """Everything needed to simulate one earthquake, as plain picklable data.

    ``segments`` (one or more, diced alike), ``crust``, the four parameter groups, and
    the station defaults of the ``[stations]`` section: ``kappa_s``,
    ``q_frequency_exponent`` and the run ``seed``.
    """

    segments: tuple[Segment, ...]
    crust: VelocityModel
    source: SourceParameters
    path: PathParameters
    site: SiteParameters
    record: RecordParameters
    kappa_s: float
    q_frequency_exponent: float
    seed: int

    def __post_init__(self) -> None:
        segs = tuple(self.segments)
        object.__setattr__(self, "segments", segs)
        if not segs:
            raise InputError("a scenario needs at least one segment", field="segments")
        for i, s in enumerate(segs):
            if not isinstance(s, Segment):
                raise InputError(f"must be a brontide.Segment, not {type(s).__name__}", field=f"segments[{i}]")
        for i, s in enumerate(segs[1:], 1):
            for name in ("subfault_length_km", "subfault_width_km"):
                if getattr(s, name) != getattr(segs[0], name):
                    raise InputError(f"differs from segment 0's {getattr(segs[0], name):g} km; every segment must "
                                     "be diced alike", field=f"segment {i} {name}", value=getattr(s, name))
        kappa = real("kappa_s", self.kappa_s)
        if not 0 <= kappa < 0.2:
            raise InputError("must be in [0, 0.2) s (kappa is in seconds, not milliseconds)", field="kappa_s",
                             value=kappa)
        object.__setattr__(self, "kappa_s", kappa)
        q = real("q_frequency_exponent", self.q_frequency_exponent)
        if not Q_EXPONENT_RANGE[0] <= q <= Q_EXPONENT_RANGE[1]:
            raise InputError(f"must be in [{Q_EXPONENT_RANGE[0]:g}, {Q_EXPONENT_RANGE[1]:g}] (the exponent of "
                             "Q = Q0 f^eta)", field="q_frequency_exponent", value=q)
        object.__setattr__(self, "q_frequency_exponent", q)
        object.__setattr__(self, "seed", integer("seed", self.seed))
        if not np.any(self._raw_moments() > 0.001):
            raise InputError("no subfault has slip; the records would be NaN", field="slip")
        self._check_subfault_duration()
        self._check_sample_indices()

    def _check_sample_indices(self) -> None:
        """Refuses a dt so small that a wave from the far side of the Earth would start at a sample index the
        simulation's 32-bit indices cannot hold."""
        vs_max = float(np.max(self.crust.vsh_km_s[: self.crust.kept_layers()]))
        latest = _HALF_MERIDIAN_KM / vs_max + max(float(np.max(np.abs(s.rupture_time_s))) for s in self.segments)
        if not latest / self.record.dt < 2**30:
            raise InputError(f"would put waves arriving {latest:.0f} s after the origin (the antipode at the crust's "
                             f"fastest shear speed, {vs_max:g} km/s) at sample {latest / self.record.dt:.3g}, beyond "
                             "the 2^30 a record index may reach", field="dt", value=self.record.dt)

    def _check_subfault_duration(self) -> None:
        """Refuses a source whose subfaults would radiate for longer than any record may last.

        A subfault's radiation lasts about 1/fc0 × √(M0 / (√n × Δσ dl³)), fc0 its
        corner frequency (from the corner-frequency constant and alpha, the rupture
        speed and the shear speed) and the root its share of the moment; the
        simulation transforms twice that. Bounded here with the slowest rupture,
        the slowest layer and the smallest stress drop.
        """
        seg0 = self.segments[0]
        dl = math.sqrt(seg0.subfault_length_km * seg0.subfault_width_km)
        raw = self._raw_moments()
        n_active = int(np.count_nonzero(raw > 0.001))
        m0 = float(np.sum(raw)) * 1e20  # dyne·cm
        sd = min(float(np.min(s.stress_drop_bars)) for s in self.segments)
        ratio = m0 / (math.sqrt(n_active) * sd * dl**3 * 1e21)
        src = self.source
        r0 = src.rupture_velocity_fraction * min(1.0, src.rupture_velocity_shallow, src.rupture_velocity_deep)
        fc_coef = src.corner_frequency_constant * min(1.0, 1.0 + src.corner_frequency_alpha)
        vs = float(np.min(self.crust.vsh_km_s[: self.crust.kept_layers()]))
        fc0 = r0 * fc_coef * vs / (math.pi * dl)
        duration = math.sqrt(ratio) / fc0 if fc0 > 0 else math.inf
        longest = MAX_SAMPLES * self.record.dt
        if not duration <= longest:
            raise InputError(f"makes subfaults radiate for about {duration:.3g} s (corner frequency {fc0:.3g} Hz, "
                             f"moment ratio {ratio:.3g}), longer than the {longest:g} s of the longest record at "
                             f"dt = {self.record.dt:g} s; check the stress drop, the slip, the subfault size and dt", field="stress_drop_bars",
                             value=sd)

    # -- derived quantities -------------------------------------------------------------

    @property
    def n_time(self) -> int:
        """Samples per record."""
        return self.record.n_time

    @property
    def subfault_count(self) -> int:
        return sum(s.slip.size for s in self.segments)

    def _raw_moments(self) -> npt.NDArray[np.float64]:
        """Per subfault slip × rigidity × area in cm·(km/s)²·(g/cm³)·km² (× 1e13 gives N·m)."""
        out = []
        for s in self.segments:
            rows = np.arange(s.shape[0])
            depth = (rows + 0.5) * math.sin(math.radians(s.dip_deg)) * s.subfault_width_km + s.top_depth_km
            layer = self.crust.layer_at(depth)
            mu_a = (self.crust.vsh_km_s[layer] ** 2 * self.crust.density_g_cm3[layer]
                    * s.subfault_length_km * s.subfault_width_km)
            out.append((s.slip.astype(np.float64) * mu_a[:, None]).ravel())
        return np.concatenate(out)

    def moment(self) -> float:
        """Seismic moment in N·m: the sum of slip × shear modulus of the subfault's layer × area."""
        return float(np.sum(self._raw_moments())) * 1e13

    def magnitude(self) -> float:
        """Moment magnitude Mw = (2/3)(log10 M0 − 9.1), M0 in N·m."""
        return (2.0 / 3.0) * (math.log10(self.moment()) - 9.1)

    def check(self) -> list[str]:
        """Warnings about legal input that probably does not give the records meant."""
        out = []
        k = self.crust.kept_layers()
        for name in ("vp_km_s", "vsh_km_s"):
            v = getattr(self.crust, name)[:k]
            down = np.nonzero(np.diff(v) < 0)[0]
            if len(down):
                i = int(down[0]) + 1
                out.append(f"crust {name}[{i}] = {v[i]:g} is slower than the layer above ({v[i - 1]:g}); "
                           "speeds usually increase to the half-space")
        if math.isfinite(self.crust.vs_moho_km_s) and self.crust.kept_layers() == len(self.crust.vsh_km_s) and \
                not self.crust.vsh_km_s[-1] >= self.crust.vs_moho_km_s:
            out.append(f"no layer of the crust reaches vs_moho_km_s = {self.crust.vs_moho_km_s:g} km/s (the fastest "
                       f"is {float(np.max(self.crust.vsh_km_s)):g}); the deepest layer is taken as the half-space and "
                       "ray type 2 reflects off its top")
        nyquist = 0.5 / self.record.dt
        if nyquist < self.site.fmax_hz:
            out.append(f"record dt = {self.record.dt:g} s has a Nyquist frequency of {nyquist:g} Hz, below "
                       f"site fmax_hz = {self.site.fmax_hz:g}; the spectrum above it is lost")
        return out

    def check_stations(self, stations: Stations) -> list[str]:
        """Warnings about stations whose records will be empty or cut short, with the distance and the
        record length they need."""
        k = self.crust.kept_layers()
        vs_max = float(np.max(self.crust.vsh_km_s[:k]))
        first, last, nearest = earliest_arrivals_s(self.segments, vs_max, stations.longitude_deg,
                                                   stations.latitude_deg, with_distance=True)
        duration = self.n_time * self.record.dt
        out = []
        empty = np.nonzero(first > duration)[0]
        if len(empty):
            j = int(empty[np.argmin(nearest[empty])])
            out.append(f"{len(empty)} station(s) ({_names(stations, empty)}) get no waves within the {duration:g} s "
                       f"record: the nearest of them, {stations.name[j]}, is {nearest[j]:.0f} km from the rupture and "
                       f"its first arrival comes at {float(first[j]):.1f} s; a record of "
                       f"{math.ceil(float(np.max(first[empty])))} s would reach them all ([record] duration_s), "
                       "or check the coordinates")
        cut = np.nonzero((last > duration) & (first <= duration))[0]
        if len(cut):
            out.append(f"{len(cut)} station(s) ({_names(stations, cut)}) have arrivals after the end of the "
                       f"{duration:g} s record (up to {float(last[cut].max()):.1f} s); their records are cut short")
        return out

    def simulator(self) -> _brontide.Simulator:
        """The module's prepared simulator; shows the warnings of `check`."""
        for text in self.check():
            warnings.warn(text, BrontideWarning, stacklevel=2)
        config = _brontide.HfConfig(source=self.source.build(), path=self.path.build(), site=self.site.build(),
                                    record=self.record.build())
        slip = _brontide.SlipModel([s.build() for s in self.segments])
        return _brontide.Simulator(config, slip, self.crust.build())

    def fingerprint(self) -> str:
        """A stable hex hash of everything that changes a record besides the stations' own inputs.

        The values are hashed as the simulation takes them (single precision where it
        uses single precision), so 2 and 2.0 give the same fingerprint. Setting
        ARVELO_FIXTURE_RNG changes every record, so it is part of the fingerprint,
        and so are the package version and the vector path the compiled module
        takes on this CPU (see `brontide.io`): records of two versions or two
        vector paths are never mixed in one store. The fingerprint describes the
        records; it is not an input of them.
        """
        from .io._provenance import package_version, vector_path

        h = hashlib.blake2b(digest_size=16)

        def put(name: str, value: Any, dtype: str) -> None:
            a = np.ascontiguousarray(np.asarray(value, dtype=np.dtype(dtype).newbyteorder("<")))
            h.update(f"{name}:{a.dtype.str}:{a.shape}\0".encode())
            h.update(a.tobytes())

        put("format", 1, "i4")
        for i, s in enumerate(self.segments):
            for name in SEGMENT_SCALARS:
                put(f"s{i}.{name}", getattr(s, name), "f4")
            for name in SEGMENT_GRIDS:
                put(f"s{i}.{name}", getattr(s, name), "f4")
        for name in LAYER_FIELDS:
            a = getattr(self.crust, name)
            put(f"crust.{name}", a, a.dtype.str)
        put("crust.vs_moho_km_s", self.crust.vs_moho_km_s, "f8")
        for section in (self.source, self.site, self.record):
            for f in fields(section):
                put(f"{type(section).__name__}.{f.name}", getattr(section, f.name), "f4")
        put("path.rayset", list(self.path.rayset), "i4")
        put("path.path_duration_model", self.path.path_duration_model, "i4")
        put("fixture_rng", int("ARVELO_FIXTURE_RNG" in os.environ), "i4")
        h.update(f"brontide {package_version()}\0vector {vector_path()}\0".encode())
        return h.hexdigest()

    def read_stations(self, path: PathLike) -> Stations:
        """A station file (``lon lat name [vs30]``) with this scenario's kappa, Q exponent and seed."""
        from .io import read_stations

        return read_stations(path, kappa_s=self.kappa_s, q_frequency_exponent=self.q_frequency_exponent,
                             seed=self.seed)

    # -- files ---------------------------------------------------------------------------

    @classmethod
    def load(cls, path: PathLike) -> Scenario:
        """Reads a scenario TOML file; paths inside it are relative to its folder."""
        file = os.fspath(path)
        text = read_text(path)
        try:
            data = tomllib.loads(text)
        except tomllib.TOMLDecodeError as e:
            raise InputError(f"not valid TOML: {e}", file=file) from None
        loc = _Locator(text)
        base = Path(path).parent
        known = {"rupture", "crust", "stations", *_SECTIONS}
        for k in data:
            if k not in known:
                raise InputError(f"unknown section; expected {', '.join(sorted(known))}", field=f"[{k}]",
                                 file=file, line=loc.line(k))
        try:
            crust = _load_crust(_table(data, "crust", file, loc), base, file, loc)
            segments = _load_rupture(_table(data, "rupture", file, loc), base, file, loc, crust)
            groups: dict[str, Any] = {}
            for name, kind in _SECTIONS.items():
                t = _table(data, name, file, loc)
                names = {f.name for f in fields(kind)}
                _keys(t, name, names, names, file, loc)
                try:
                    groups[name] = kind(**t)
                except InputError as e:
                    key = (e.field or "").split("[")[0]
                    raise e.at(file, loc.line(name, key), prefix=f"[{name}]") from None
            st = _table(data, "stations", file, loc)
            names = {"kappa_s", "q_frequency_exponent", "seed"}
            _keys(st, "stations", names, names, file, loc)
            try:
                return cls(segments=segments, crust=crust, kappa_s=st["kappa_s"],
                           q_frequency_exponent=st["q_frequency_exponent"], seed=st["seed"], **groups)
            except InputError as e:
                key = (e.field or "").split("[")[0]
                section = "stations" if key in names else "record" if key in ("dt", "duration_s") else "rupture"
                raise e.at(file, loc.line(section, key), prefix=f"[{section}]") from None
        except InputError as e:
            raise e.at(file) from None

    def save(self, path: PathLike, *, inline: bool = False) -> None:
        """Writes the scenario as TOML; the segments go to a sidecar ``<stem>.segments.npz`` unless `inline`."""
        p = Path(path)
        doc: dict[str, Any] = {}
        if inline:
            doc["rupture"] = {"segment": [_segment_table(s) for s in self.segments]}
        else:
            sidecar = p.with_name(p.stem + ".segments.npz")
            arrays: dict[str, Any] = {"count": np.array(len(self.segments))}
            for i, s in enumerate(self.segments):
                for name, value in s.as_dict().items():
                    arrays[f"segment{i}_{name}"] = np.asarray(value, dtype=np.float32)
            with open(sidecar, "wb") as f:
                np.savez(f, **arrays)
            doc["rupture"] = {"segments": sidecar.name}
        doc["crust"] = {name: _numbers(getattr(self.crust, name)) for name in LAYER_FIELDS}
        doc["crust"]["vs_moho_km_s"] = self.crust.vs_moho_km_s
        for name in _SECTIONS:
            section = getattr(self, name)
            # Every real of these sections is held in single precision.
            doc[name] = {f.name: _plain(_short32(getattr(section, f.name))) for f in fields(section)}
        doc["stations"] = {"kappa_s": self.kappa_s, "q_frequency_exponent": self.q_frequency_exponent,
                           "seed": self.seed}
        p.write_text(tomli_w.dumps(doc), encoding="utf-8")


def _names(stations: Stations, index: npt.NDArray[np.intp], limit: int = 5) -> str:
    names = [stations.name[int(i)] for i in index[:limit]]
    more = f" and {len(index) - limit} more" if len(index) > limit else ""
    return ", ".join(names) + more


def _short32(v: Any) -> Any:
    """A real held in single precision, as the shortest decimal that reads back to it
    (0.01 rather than 0.009999999776482582); anything else as it is."""
    if isinstance(v, float) and math.isfinite(v):
        return float(str(np.float32(v)))
    return v


def _numbers(a: Any) -> list[float]:
    """An array's values for TOML: single-precision ones in their shortest form."""
    arr = np.asarray(a)
    if arr.dtype == np.float32:
        return [_short32(float(x)) for x in arr.ravel()]
    return [float(x) for x in arr.ravel()]


def _plain(v: Any) -> Any:
    if isinstance(v, tuple):
        return list(v)
    return v


def _segment_table(s: Segment) -> dict[str, Any]:
    t: dict[str, Any] = {name: _short32(getattr(s, name)) for name in SEGMENT_SCALARS}
    for name in SEGMENT_GRIDS:
        t[name] = [_numbers(row) for row in getattr(s, name)]
    return t


def _relative(base: Path, value: Any, field: str) -> Path:
    if not isinstance(value, str) or not value:
        raise InputError("must be a file path (a string)", field=field, value=value)
    return base / value


def _load_rupture(t: dict[str, Any], base: Path, file: str, loc: _Locator,
                  crust: VelocityModel | None = None) -> tuple[Segment, ...]:
    forms = [k for k in ("srf", "segments", "segment") if k in t]
    if len(forms) != 1:
        raise InputError("needs exactly one of srf = \"file\" (with stress_drop_bars), segments = \"file.npz\" "
                         "or [[rupture.segment]] tables", field="[rupture]", file=file, line=loc.line("rupture"))
    if forms[0] == "srf":
        from .io import read_srf

        _keys(t, "rupture", {"srf", "stress_drop_bars"}, {"srf", "stress_drop_bars"}, file, loc)
        sd = real("stress_drop_bars", t["stress_drop_bars"])
        if not (math.isfinite(sd) and sd > 0):
            raise InputError("must be positive and finite", field="[rupture] stress_drop_bars", value=sd,
                             file=file, line=loc.line("rupture", "stress_drop_bars"))
        return read_srf(_relative(base, t["srf"], "[rupture] srf"), stress_drop_bars=sd, crust=crust)
    if forms[0] == "segments":
        _keys(t, "rupture", {"segments"}, {"segments"}, file, loc)
        side = _relative(base, t["segments"], "[rupture] segments")
        not_plain = InputError("is not a segments file written by Scenario.save (a plain .npz of numeric arrays)",
                               field="[rupture] segments", value=str(t["segments"]), file=file,
                               line=loc.line("rupture", "segments"))
        data = read_bytes(side)
        try:
            z = np.load(io.BytesIO(data), allow_pickle=False)
            if not isinstance(z, np.lib.npyio.NpzFile):
                raise not_plain
            with z:
                arrays = {name: z[name] for name in z.files}
        except (ValueError, OSError, EOFError, zipfile.BadZipFile, KeyError, RuntimeError) as e:
            raise not_plain from e
        count = arrays.get("count")
        if count is None or count.shape != () or count.dtype.kind not in "iu" or not 1 <= int(count) <= 10**4:
            raise not_plain
        out = []
        for i in range(int(count)):
            kw: dict[str, Any] = {}
            for name in (*SEGMENT_SCALARS, *SEGMENT_GRIDS):
                v = arrays.get(f"segment{i}_{name}")
                if v is None or v.dtype.kind not in "fiu":
                    raise not_plain
                kw[name] = float(v) if v.ndim == 0 else v
            try:
                out.append(Segment(**kw))
            except InputError as e:
                raise e.at(os.fspath(side), prefix=f"segment {i}") from None
        return tuple(out)
    tables = t["segment"]
    if not isinstance(tables, list):
        raise InputError("must be an array of tables [[rupture.segment]]", field="[rupture] segment", file=file)
    _keys(t, "rupture", {"segment"}, set(), file, loc)
    out = []
    names = set(SEGMENT_SCALARS) | set(SEGMENT_GRIDS)
    for i, st in enumerate(tables):
        _keys(st, "rupture.segment", names, names, file, loc, occurrence=i)
        try:
            out.append(Segment(**st))
        except InputError as e:
            key = (e.field or "").split("[")[0]
            raise e.at(file, loc.line("rupture.segment", key, i), prefix=f"[[rupture.segment]] {i}") from None
    return tuple(out)


def _load_crust(t: dict[str, Any], base: Path, file: str, loc: _Locator) -> VelocityModel:
    if "velocity_model" in t:
        from .io import read_velocity_model

        allowed = {"velocity_model", "vs_moho_km_s", "columns", "metres"}
        _keys(t, "crust", allowed, {"velocity_model", "vs_moho_km_s"}, file, loc)
        kw: dict[str, Any] = {}
        if "columns" in t:
            kw["columns"] = t["columns"]
        if "metres" in t:
            if not isinstance(t["metres"], bool):
                raise InputError("must be true or false", field="[crust] metres", value=t["metres"], file=file,
                                 line=loc.line("crust", "metres"))
            kw["metres"] = t["metres"]
        vm = real("[crust] vs_moho_km_s", t["vs_moho_km_s"])
        try:
            return read_velocity_model(_relative(base, t["velocity_model"], "[crust] velocity_model"),
                                       vs_moho_km_s=vm, **kw)
        except InputError as e:
            if e.file is None:
                raise e.at(file, loc.line("crust", (e.field or "").split("[")[0]), prefix="[crust]") from None
            raise
    names = set(LAYER_FIELDS) | {"vs_moho_km_s"}
    _keys(t, "crust", names, names, file, loc)
    try:
        return VelocityModel(**t)
    except InputError as e:
        raise e.at(file, loc.line("crust", (e.field or "").split("[")[0]), prefix="[crust]") from None
