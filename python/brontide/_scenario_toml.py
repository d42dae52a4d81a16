"""The scenario file: reading and writing the TOML form of `brontide.Scenario`.

`load` reads a scenario file (see docs/scenario-toml.md), its rupture (an SRF
file, a segments sidecar or inline tables) and its crust (a velocity-model file
or inline layers); every error names the file, the line where it is known, the
field and the value. `save` writes the file `load` reads back. `Scenario.load`
and `Scenario.save` are these two.
"""

from __future__ import annotations

import io
import math
import os
import tomllib
import zipfile
from dataclasses import fields
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import tomli_w

from ._convert import real
from ._errors import InputError
from ._files import read_bytes, read_text
from .variability import Variability
from ._model import (
    LAYER_FIELDS,
    SEGMENT_GRIDS,
    SEGMENT_SCALARS,
    SEGMENT_SLIP_RATE,
    PathParameters,
    RecordParameters,
    Segment,
    SiteParameters,
    SourceParameters,
    VelocityModel,
)

if TYPE_CHECKING:
    from .scenario import Scenario

__all__ = ["load", "save"]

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


def load(cls: type[Scenario], path: PathLike) -> Scenario:
    """The scenario of a TOML file, as `cls`; paths inside it are relative to its folder."""
    file = os.fspath(path)
    text = read_text(path)
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise InputError(f"not valid TOML: {e}", file=file) from None
    except ValueError as e:  # Python's limit on the digits of an integer
        raise InputError(f"holds a number that cannot be read: {str(e).split(';')[0]}", file=file) from None
    loc = _Locator(text)
    base = Path(path).parent
    known = {"rupture", "crust", "stations", "event", "variability", "broadband", *_SECTIONS}
    for k in data:
        if k not in known:
            raise InputError(f"unknown section; expected {', '.join(sorted(known))}", field=f"[{k}]",
                             file=file, line=loc.line(k))
    try:
        crust = _load_crust(_table(data, "crust", file, loc), base, file, loc)
        rupture = _table(data, "rupture", file, loc)
        segments = _load_rupture(rupture, base, file, loc, crust)
        extra: dict[str, Any] = {}
        if "brune_stress_bars" in rupture:
            extra["brune_stress_bars"] = _positive(rupture, "rupture", "brune_stress_bars", file, loc)
        if "style_of_faulting" in rupture:
            where = {"field": "[rupture] style_of_faulting", "value": rupture["style_of_faulting"], "file": file,
                     "line": loc.line("rupture", "style_of_faulting")}
            if not isinstance(rupture["style_of_faulting"], bool):
                raise InputError("must be true or false", **where)
            if "brune_stress_bars" not in rupture:
                raise InputError("applies to brune_stress_bars only: the subfault stress drops given set the level "
                                 "as they are", **where)
            extra["style_of_faulting"] = rupture["style_of_faulting"]
        groups: dict[str, Any] = {}
        for name, kind in _SECTIONS.items():
            t = dict(_table(data, name, file, loc))
            names = {f.name for f in fields(kind)}
            if name == "site":
                if "site_response" in t:
                    if not isinstance(t["site_response"], bool):
                        raise InputError("must be true or false", field="[site] site_response",
                                         value=t["site_response"], file=file, line=loc.line("site", "site_response"))
                    extra["site_response"] = t.pop("site_response")
                _keys(t, name, names | {"site_response"}, names, file, loc)
            else:
                _keys(t, name, names, names, file, loc)
            try:
                groups[name] = kind(**t)
            except InputError as e:
                key = (e.field or "").split("[")[0]
                raise e.at(file, loc.line(name, key), prefix=f"[{name}]") from None
        event = _event(data, file, loc)
        if "variability" in data:
            extra["variability"] = _variability(data, file, loc)
        if "broadband" in data:
            extra.update(_broadband(data, groups["record"], file, loc))
        st = _table(data, "stations", file, loc)
        names = {"kappa_s", "q_frequency_exponent", "seed"}
        _keys(st, "stations", names, names, file, loc)
        try:
            return cls(segments=segments, crust=crust, kappa_s=st["kappa_s"],
                       q_frequency_exponent=st["q_frequency_exponent"], seed=st["seed"], **groups, **event, **extra)
        except InputError as e:
            key = (e.field or "").split("[")[0]
            section = "stations" if key in names else next(
                (n for n, kind in _SECTIONS.items() if key in {f.name for f in fields(kind)}), "rupture")
            raise e.at(file, loc.line(section, key), prefix=f"[{section}]") from None
    except InputError as e:
        raise e.at(file) from None


def save(scenario: Scenario, path: PathLike, *, inline: bool = False) -> None:
    """Writes `scenario` as TOML; the segments go to a sidecar ``<stem>.segments.npz`` unless `inline`."""
    p = Path(path)
    if inline:
        p.write_text(to_text(scenario), encoding="utf-8")
        return
    sidecar = p.with_name(p.stem + ".segments.npz")
    arrays: dict[str, Any] = {"count": np.array(len(scenario.segments))}
    for i, s in enumerate(scenario.segments):
        for name, value in s.as_dict().items():
            if name in SEGMENT_SLIP_RATE and s.slip_rate_cm_s is None:
                continue  # no slip-rate functions: nothing kept
            arrays[f"segment{i}_{name}"] = np.asarray(value, dtype=np.float64 if name == "slip_rate_dt_s"
                                                      else np.float32)
    with open(sidecar, "wb") as f:
        np.savez(f, **arrays)
    p.write_text(tomli_w.dumps(_document(scenario, {"segments": sidecar.name})), encoding="utf-8")


def to_text_with_srf(scenario: Scenario, srf: str, stress_drop_bars: float) -> str:
    """`scenario` as TOML text whose rupture is the SRF file `srf` (a path relative to where the text is
    written) with a uniform `stress_drop_bars`: the link to the user's file kept, its segments not copied."""
    return tomli_w.dumps(_document(scenario, {"srf": srf, "stress_drop_bars": stress_drop_bars}))


def srf_link(path: PathLike) -> Path | None:
    """The SRF file (resolved) of the scenario file `path` when its rupture is ``srf = ...`` with a
    ``stress_drop_bars``."""
    try:
        data = tomllib.loads(read_text(path))
    except (InputError, tomllib.TOMLDecodeError):
        return None
    t = data.get("rupture")
    if not isinstance(t, dict) or not isinstance(t.get("srf"), str) or "stress_drop_bars" not in t:
        return None
    return (Path(path).parent / str(t["srf"])).resolve()


def to_text(scenario: Scenario) -> str:
    """`scenario` as self-contained TOML text, the segments inline."""
    return tomli_w.dumps(_document(scenario, {"segment": [_segment_table(s) for s in scenario.segments]}))


def _document(scenario: Scenario, rupture: dict[str, Any]) -> dict[str, Any]:
    """The TOML tables of `scenario`, with `rupture` as its [rupture] table."""
    doc: dict[str, Any] = {"rupture": rupture}
    doc["crust"] = {name: _numbers(getattr(scenario.crust, name)) for name in LAYER_FIELDS}
    doc["crust"]["vs_moho_km_s"] = scenario.crust.vs_moho_km_s
    for name in _SECTIONS:
        section = getattr(scenario, name)
        # Every real of these sections is held in single precision.
        doc[name] = {f.name: _plain(_short32(getattr(section, f.name))) for f in fields(section)}
    doc["stations"] = {"kappa_s": scenario.kappa_s, "q_frequency_exponent": scenario.q_frequency_exponent,
                       "seed": scenario.seed}
    doc["event"] = {"origin_time": scenario.origin_time, "name": scenario.event_name}
    if scenario.brune_stress_bars is not None:
        # The level the stress drops were derived from: reading the file derives them again, alike.
        doc["rupture"]["brune_stress_bars"] = scenario.brune_stress_bars
        if not scenario.style_of_faulting:
            doc["rupture"]["style_of_faulting"] = False
    if not scenario.site_response:
        doc["site"]["site_response"] = False
    if (scenario.band, scenario.f_match_hz) != ("high", 1.0):
        doc["broadband"] = {"band": scenario.band, "f_match_hz": scenario.f_match_hz}
    if scenario.variability is not None:
        doc["variability"] = {f.name: getattr(scenario.variability, f.name) for f in fields(scenario.variability)}
    return doc


def _positive(t: dict[str, Any], section: str, key: str, file: str, loc: _Locator) -> float:
    value = real(f"[{section}] {key}", t[key])
    if not (math.isfinite(value) and value > 0):
        raise InputError("must be positive and finite", field=f"[{section}] {key}", value=value, file=file,
                         line=loc.line(section, key))
    return value


def _variability(data: dict[str, Any], file: str, loc: _Locator) -> Variability:
    """The optional [variability] table: its presence draws the terms; each standard deviation has a default."""
    t = _table(data, "variability", file, loc)
    names = {f.name for f in fields(Variability)}
    _keys(t, "variability", names, set(), file, loc)
    try:
        return Variability(**t)
    except InputError as e:
        raise e.at(file, loc.line("variability", e.field), prefix="[variability]") from None


def _broadband(data: dict[str, Any], record: RecordParameters, file: str, loc: _Locator) -> dict[str, Any]:
    """The optional [broadband] table: the band of the records a run gives (`band`, default high) and the
    matching frequency of the low and broadband ones (`f_match_hz`, default 1 Hz)."""
    from ._band import check_band, check_f_match_of

    t = _table(data, "broadband", file, loc)
    _keys(t, "broadband", {"band", "f_match_hz"}, set(), file, loc)
    out: dict[str, Any] = {}
    try:
        if "band" in t:
            out["band"] = check_band(t["band"], "[broadband] band")
        if "f_match_hz" in t:
            if isinstance(t["f_match_hz"], bool) or not isinstance(t["f_match_hz"], (int, float)):
                raise InputError("must be a number (Hz)", field="[broadband] f_match_hz", value=t["f_match_hz"])
            out["f_match_hz"] = check_f_match_of(record.dt, record.duration_s, t["f_match_hz"],
                                                 "[broadband] f_match_hz")
    except InputError as e:
        raise e.at(file, loc.line("broadband", (e.field or "").split()[-1])) from None
    return out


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
    if s.slip_rate_cm_s is not None:
        t["slip_rate_cm_s"] = [[_numbers(point) for point in row] for row in s.slip_rate_cm_s]
        t["slip_rate_dt_s"] = s.slip_rate_dt_s
    return t


def _relative(base: Path, value: Any, field: str, file: str | None = None, line: int | None = None) -> Path:
    """The file `value` names, relative to the scenario's folder `base`; with `file`, one that does not exist
    is refused naming the scenario's line that names it."""
    if not isinstance(value, str) or not value:
        raise InputError("must be a file path (a string)", field=field, value=value)
    path = base / value
    if file is not None and not os.path.lexists(path):
        raise InputError(f"names {path}, which does not exist (paths are relative to the scenario's folder)",
                         field=field, value=value, file=file, line=line)
    return path


def _load_rupture(t: dict[str, Any], base: Path, file: str, loc: _Locator,
                  crust: VelocityModel | None = None) -> tuple[Segment, ...]:
    forms = [k for k in ("srf", "segments", "segment") if k in t]
    if len(forms) != 1:
        raise InputError("needs exactly one of srf = \"file\" (with stress_drop_bars), segments = \"file.npz\" "
                         "or [[rupture.segment]] tables", field="[rupture]", file=file, line=loc.line("rupture"))
    if forms[0] == "srf":
        from .io import read_srf

        _keys(t, "rupture", {"srf", "stress_drop_bars", "brune_stress_bars", "style_of_faulting"}, {"srf"}, file, loc)
        if ("stress_drop_bars" in t) == ("brune_stress_bars" in t):
            raise InputError("needs exactly one of brune_stress_bars (the level as a Brune stress, from which the "
                             "subfault stress drop is derived) and stress_drop_bars (the subfault stress drop)",
                             field="[rupture]", file=file, line=loc.line("rupture"))
        sd = real("stress_drop_bars", t.get("stress_drop_bars", 1.0))
        if not (math.isfinite(sd) and sd > 0):
            raise InputError("must be positive and finite", field="[rupture] stress_drop_bars", value=sd,
                             file=file, line=loc.line("rupture", "stress_drop_bars"))
        return read_srf(_relative(base, t["srf"], "[rupture] srf", file, loc.line("rupture", "srf")),
                        stress_drop_bars=sd, crust=crust)
    if forms[0] == "segments":
        _keys(t, "rupture", {"segments", "brune_stress_bars", "style_of_faulting"}, {"segments"}, file, loc)
        side = _relative(base, t["segments"], "[rupture] segments", file,
                         loc.line("rupture", "segments"))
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
            for name in (*SEGMENT_SCALARS, *SEGMENT_GRIDS, *SEGMENT_SLIP_RATE):
                v = arrays.get(f"segment{i}_{name}")
                if v is None and name in SEGMENT_SLIP_RATE:
                    continue  # optional: a segment without slip-rate functions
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
    _keys(t, "rupture", {"segment", "brune_stress_bars", "style_of_faulting"}, set(), file, loc)
    out = []
    names = set(SEGMENT_SCALARS) | set(SEGMENT_GRIDS)
    for i, st in enumerate(tables):
        _keys(st, "rupture.segment", names | set(SEGMENT_SLIP_RATE), names, file, loc, occurrence=i)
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
            return read_velocity_model(_relative(base, t["velocity_model"], "[crust] velocity_model", file,
                                                 loc.line("crust", "velocity_model")),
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
