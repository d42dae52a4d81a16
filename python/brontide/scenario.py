"""A whole earthquake scenario: rupture, crust, source, path, site and record parameters.

`Scenario.load` reads the TOML scenario file (see docs/scenario-toml.md); every
error names the file, the line where it is known, the field and the value.
"""

from __future__ import annotations

import hashlib
import math
import os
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
from ._model import (
    LAYER_FIELDS,
    SEGMENT_GRIDS,
    SEGMENT_SCALARS,
    PathParameters,
    RecordParameters,
    Segment,
    SiteParameters,
    SourceParameters,
    VelocityModel,
)
from .stations import Stations

__all__ = ["Scenario"]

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
    ``q_frequency_exponent`` and the run ``seed``; and of the optional ``[event]``
    section, ``origin_time`` (ISO 8601 UTC, the time of the records' first sample)
    and ``event_name``, which only the metadata of the records carry (they change
    no record, and are not part of the fingerprint).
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
    origin_time: str = "1970-01-01T00:00:00Z"
    event_name: str = ""

    def __post_init__(self) -> None:
        from .io import parse_origin_time

        object.__setattr__(self, "origin_time", parse_origin_time(self.origin_time))
        if not isinstance(self.event_name, str):
            raise InputError("must be a string", field="event_name", value=self.event_name)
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
        if not math.isfinite(q):
            raise InputError("must be finite", field="q_frequency_exponent", value=q)
        object.__setattr__(self, "q_frequency_exponent", q)
        object.__setattr__(self, "seed", integer("seed", self.seed))
        if not np.any(self._raw_moments() > 0.001):
            raise InputError("no subfault has slip; the records would be NaN", field="slip")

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
        nyquist = 0.5 / self.record.dt
        if nyquist < self.site.fmax_hz:
            out.append(f"record dt = {self.record.dt:g} s has a Nyquist frequency of {nyquist:g} Hz, below "
                       f"site fmax_hz = {self.site.fmax_hz:g}; the spectrum above it is lost")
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
        ARVELO_FIXTURE_RNG changes every record, so it is part of the fingerprint.
        """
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
        text = Path(path).read_text(encoding="utf-8")
        try:
            data = tomllib.loads(text)
        except tomllib.TOMLDecodeError as e:
            raise InputError(f"not valid TOML: {e}", file=file) from None
        loc = _Locator(text)
        base = Path(path).parent
        known = {"rupture", "crust", "stations", "event", *_SECTIONS}
        for k in data:
            if k not in known:
                raise InputError(f"unknown section; expected {', '.join(sorted(known))}", field=f"[{k}]",
                                 file=file, line=loc.line(k))
        try:
            crust = _load_crust(_table(data, "crust", file, loc), base, file, loc)
            segments = _load_rupture(_table(data, "rupture", file, loc), base, file, loc)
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
            event = _event(data, file, loc)
            st = _table(data, "stations", file, loc)
            names = {"kappa_s", "q_frequency_exponent", "seed"}
            _keys(st, "stations", names, names, file, loc)
            try:
                return cls(segments=segments, crust=crust, kappa_s=st["kappa_s"],
                           q_frequency_exponent=st["q_frequency_exponent"], seed=st["seed"], **groups, **event)
            except InputError as e:
                key = (e.field or "").split("[")[0]
                section = "stations" if key in names else "rupture"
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
        doc["event"] = {"origin_time": self.origin_time, "name": self.event_name}
        p.write_text(tomli_w.dumps(doc), encoding="utf-8")

    def to_toml(self) -> str:
        """The scenario as self-contained TOML text (segments inline), as `save` with `inline` writes it."""
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "scenario.toml"
            self.save(path, inline=True)
            return path.read_text(encoding="utf-8")


def _event(data: dict[str, Any], file: str, loc: _Locator) -> dict[str, Any]:
    """The optional [event] table: origin_time (ISO 8601, UTC by default) and name."""
    if "event" not in data:
        return {}
    from .io import parse_origin_time

    t = _table(data, "event", file, loc)
    _keys(t, "event", {"origin_time", "name"}, set(), file, loc)
    out: dict[str, Any] = {}
    if "origin_time" in t:
        try:
            out["origin_time"] = parse_origin_time(t["origin_time"], "[event] origin_time")
        except InputError as e:
            raise e.at(file, loc.line("event", "origin_time")) from None
    if "name" in t:
        if not isinstance(t["name"], str):
            raise InputError("must be a string", field="[event] name", value=t["name"], file=file,
                             line=loc.line("event", "name"))
        out["event_name"] = t["name"]
    return out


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


def _load_rupture(t: dict[str, Any], base: Path, file: str, loc: _Locator) -> tuple[Segment, ...]:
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
        return read_srf(_relative(base, t["srf"], "[rupture] srf"), stress_drop_bars=sd)
    if forms[0] == "segments":
        _keys(t, "rupture", {"segments"}, {"segments"}, file, loc)
        side = _relative(base, t["segments"], "[rupture] segments")
        try:
            with np.load(side, allow_pickle=False) as z:
                n = int(z["count"])
                out = []
                for i in range(n):
                    kw = {name: z[f"segment{i}_{name}"] for name in (*SEGMENT_SCALARS, *SEGMENT_GRIDS)}
                    try:
                        out.append(Segment(**{k: (float(v) if v.ndim == 0 else v) for k, v in kw.items()}))
                    except InputError as e:
                        raise e.at(os.fspath(side), prefix=f"segment {i}") from None
                return tuple(out)
        except KeyError as e:
            raise InputError(f"is not a segments file written by Scenario.save (no {e})", field="[rupture] segments",
                             value=str(t["segments"]), file=file, line=loc.line("rupture", "segments")) from None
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
