"""Recorded motions to validate against, from three kinds of input (`read_observed` tells them apart):

- an **ASDF file** (pyasdf, the ``[asdf]`` extra): per station its StationXML
  and, of the first waveform tag holding two horizontal channels, that pair;
- a **folder of miniSEED or SAC files** with a StationXML file beside them
  (ObsPy; what ``brontide run --format mseed`` or ``sac`` writes, with its
  ``stations.xml``): every file ObsPy reads as waveforms, the coordinates from
  the StationXML, else from the SAC headers (stla, stlo); QuakeML files beside
  them are left alone (the event is the scenario's);
- a **flatfile** (``.csv``) of measured values, one row per record, in the
  NGA-West2 column names: ``Station Name``, ``Station Latitude`` and ``Station
  Longitude`` (or ``Station Latitude (deg)`` and ``Station Longitude (deg)``, as
  `brontide.report.write_flatfile` writes them), RotD50 in g of NGA-West2's
  definition (the record as it is, linear between samples) as ``T<period>S`` or
  ``T<period>S (g)`` (``T0.100S``; brontide's ``Band-Limited`` columns are not
  read), and ``5-75% Duration (sec)``, ``5-95% Duration (sec)`` where known.

Of waveforms, a station's pair of horizontals is the channels whose codes end in
E and N, else in 1 and 2 (RotD and the significant durations do not depend on
which way the pair points), cut to the span they share. Where the StationXML
gives the channel an instrument sensitivity with input units of acceleration
(M/S**2), it is removed (ObsPy's ``remove_sensitivity``: a flat response, which
is what processed strong-motion records and brontide's own files carry) and the
values turned into cm/s²; a channel without one is taken to hold cm/s² already,
but for a SAC file whose header says it holds SAC's acceleration (idep IACC),
which SAC defines in nm/s² (as brontide's int32 SAC files do). Velocity or
displacement channels are refused.

Stations without coordinates or without two horizontals are left out and named
in `ObservedSet.skipped`.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .._errors import InputError

__all__ = ["ObservedRecord", "ObservedSet", "read_asdf", "read_flatfile", "read_observed", "read_waveform_folder"]

PathLike = str | os.PathLike[str]

_PAIRS = (("E", "N"), ("1", "2"))


@dataclass(frozen=True)
class ObservedRecord:
    """One station's record: its two horizontal accelerations (cm/s², float64 (2, n_time)) at sample interval
    dt (s), or for a flatfile row no waveforms (horizontals None) but the measured values: ``rotd50_cm_s2``
    (period in s → RotD50 in cm/s²) and ``durations_s`` ("D5-75", "D5-95" → s)."""

    network: str
    station: str
    latitude_deg: float
    longitude_deg: float
    dt: float
    horizontals: NDArray[np.float64] | None
    channels: tuple[str, str]
    rotd50_cm_s2: dict[float, float] = field(default_factory=dict)
    durations_s: dict[str, float] = field(default_factory=dict)


@dataclass(frozen=True)
class ObservedSet:
    """The stations read from a file, and those left out with the reason."""

    path: str
    records: tuple[ObservedRecord, ...]
    skipped: tuple[tuple[str, str], ...] = field(default_factory=tuple)


def _pair(stream: Any) -> tuple[Any, Any] | None:
    by_end = {tr.stats.channel[-1:].upper(): tr for tr in stream}
    for a, b in _PAIRS:
        if a in by_end and b in by_end:
            return by_end[a], by_end[b]
    return None


#: SAC's unit of acceleration (nm/s²) per cm/s².
_SAC_PER_CM = 1e7


def _as_given(trace: Any, path: str) -> NDArray[np.float64]:
    """The values of a channel without a sensitivity, in cm/s²: as they are, but a SAC file that says its values
    are SAC's acceleration (idep IACC) holds nm/s²."""
    from obspy.io.sac.header import ENUM_VALS

    data = np.asarray(trace.data, dtype=np.float64)
    sac = getattr(trace.stats, "sac", None)
    idep = sac.get("idep") if sac is not None else None
    for name, what in (("ivel", "velocity"), ("idisp", "displacement")):
        if idep == ENUM_VALS[name]:
            raise InputError(f"channel {trace.id} records {what} (its SAC header's idep); validation needs "
                             "acceleration", file=path)
    return data / _SAC_PER_CM if idep == ENUM_VALS["iacc"] else data


def _cm_s2(trace: Any, inventory: Any, path: str) -> NDArray[np.float64]:
    tr = trace.copy()
    tr.data = np.asarray(tr.data, dtype=np.float64)
    try:
        response = inventory.get_response(tr.id, tr.stats.starttime)
        sensitivity = response.instrument_sensitivity
    except Exception:  # ObsPy raises plain Exceptions for a channel without a response
        sensitivity = None
    if sensitivity is None or not sensitivity.value:
        return _as_given(trace, path)
    unit = (sensitivity.input_units or "").upper().replace(" ", "")
    if unit not in ("M/S**2", "M/S^2", "M/S/S", "M/SEC**2"):
        raise InputError(f"channel {tr.id} records {sensitivity.input_units or 'an unknown unit'}; "
                         "validation needs acceleration (M/S**2)", file=path)
    tr.remove_sensitivity(inventory)
    return np.asarray(tr.data, dtype=np.float64) * 100.0


def _station_record(code: str, a: Any, b: Any, inventory: Any, lat_lon: tuple[float, float] | None,
                    path: str) -> ObservedRecord | str:
    """The record of one station's pair of horizontals, or why it is left out."""
    if a.stats.sampling_rate != b.stats.sampling_rate:
        return "horizontals at two sample rates"
    start, end = max(a.stats.starttime, b.stats.starttime), min(a.stats.endtime, b.stats.endtime)
    a, b = a.slice(start, end), b.slice(start, end)
    n = min(a.stats.npts, b.stats.npts)
    if n < 2:
        return "horizontals share no span"
    if lat_lon is None:
        try:
            coords = inventory.get_coordinates(a.id, a.stats.starttime)
            lat_lon = (float(coords["latitude"]), float(coords["longitude"]))
        except Exception:  # ObsPy raises plain Exceptions for a channel it does not hold
            return "no coordinates"
    net, sta = code.split(".", 1) if "." in code else ("", code)
    scale = [_cm_s2(tr, inventory, path) if inventory is not None else _as_given(tr, path) for tr in (a, b)]
    return ObservedRecord(network=net, station=sta, latitude_deg=lat_lon[0], longitude_deg=lat_lon[1],
                          dt=float(a.stats.delta), horizontals=np.stack([scale[0][:n], scale[1][:n]]),
                          channels=(a.stats.channel, b.stats.channel))


def read_observed(path: PathLike) -> ObservedSet:
    """Recorded motions from an ASDF file, a folder of miniSEED/SAC files with StationXML, or a flatfile
    (``.csv``); see the module's text."""
    name = os.fspath(path)
    if os.path.isdir(name):
        return read_waveform_folder(name)
    if not os.path.isfile(name):
        raise InputError("not found (recorded motions: an ASDF file, a folder of miniSEED or SAC files, or a "
                         "flatfile)", file=name)
    if name.lower().endswith(".csv"):
        return read_flatfile(name)
    return read_asdf(name)


def _add_channels(inventory: Any, more: Any, path: str,
                  described: dict[tuple[str, str, str, str, Any], tuple[Any, str]]) -> None:
    """Adds to `inventory` the channels of `more` (read from `path`) that no file read before describes.

    A folder may describe a channel twice: ``brontide run --format mseed`` writes every
    station's StationXML beside its records (``SY.NAME.xml``) and all of them in
    ``stations.xml``. The channel is taken once, from the first file (by name), so that
    its gain and coordinates have one source; a second description that differs is
    named in a warning (`BrontideWarning`).
    """
    from .._errors import BrontideWarning

    for net in more.networks:
        stations = []
        for sta in net.stations:
            kept = []
            for cha in sta.channels:
                key = (net.code, sta.code, cha.location_code, cha.code, cha.start_date)
                first = described.get(key)
                if first is None:
                    described[key] = (cha, path)
                    kept.append(cha)
                elif cha != first[0]:
                    warnings.warn(f"{path}: channel {'.'.join(key[:4])} is described otherwise in {first[1]}; "
                                  f"the description in {first[1]} is used", BrontideWarning, stacklevel=4)
            if kept or not sta.channels:  # a station all of whose channels were described already goes
                sta.channels = kept
                stations.append(sta)
        net.stations = stations
    more.networks = [net for net in more.networks if net.stations]
    inventory += more


def read_waveform_folder(folder: PathLike) -> ObservedSet:
    """The stations of a folder of miniSEED or SAC files, with the StationXML files beside them."""
    import obspy

    name = os.fspath(folder)
    stream = obspy.Stream()
    inventory = obspy.Inventory()
    described: dict[tuple[str, str, str, str, Any], tuple[Any, str]] = {}
    for entry in sorted(os.listdir(name)):
        full = os.path.join(name, entry)
        if not os.path.isfile(full) or entry.startswith("."):
            continue
        if entry.lower().endswith(".xml"):
            try:
                more = obspy.read_inventory(full)
            except Exception:  # QuakeML or any other XML: not a station inventory
                continue
            _add_channels(inventory, more, full, described)
            continue
        try:
            stream += obspy.read(full)
        except Exception:  # ObsPy raises TypeError or its own errors for a file of no format it knows
            continue
    if not stream:
        raise InputError("holds no miniSEED or SAC file", file=name)
    stream.merge(method=1, fill_value=0)
    records: list[ObservedRecord] = []
    skipped: list[tuple[str, str]] = []
    for code in sorted({f"{tr.stats.network}.{tr.stats.station}" for tr in stream}):
        net, sta = code.split(".", 1)
        pair = _pair(stream.select(network=net, station=sta, component="[EN12]"))
        if pair is None:
            skipped.append((code, "no two horizontal channels"))
            continue
        sac = getattr(pair[0].stats, "sac", None)
        has_inventory = bool(inventory.select(network=net, station=sta))
        lat_lon = None
        if not has_inventory and sac is not None and "stla" in sac and "stlo" in sac:
            lat_lon = (float(sac.stla), float(sac.stlo))
        got = _station_record(code, *pair, inventory if has_inventory else None, lat_lon, name)
        if isinstance(got, str):
            skipped.append((code, got if has_inventory or lat_lon is not None else "no StationXML or SAC "
                            "coordinates"))
        else:
            records.append(got)
    if not records:
        raise InputError("holds no station with coordinates and two horizontal channels", file=name)
    return ObservedSet(name, tuple(records), tuple(skipped))


# Each column by the names it goes by: NGA-West2's, then brontide's own flatfile's.
_FLATFILE_STATION = {"name": ("Station Name",), "latitude": ("Station Latitude", "Station Latitude (deg)"),
                     "longitude": ("Station Longitude", "Station Longitude (deg)")}
_FLATFILE_DURATIONS = {"D5-75": "5-75% Duration (sec)", "D5-95": "5-95% Duration (sec)"}
_G_CM_S2 = 980.665


def read_flatfile(path: PathLike) -> ObservedSet:
    """The records of a flatfile of measured values (see the module's text)."""
    import csv
    import re

    name = os.fspath(path)
    with open(name, newline="", encoding="utf-8-sig") as fh:
        reader = csv.DictReader(fh)
        header = reader.fieldnames or []
        found = {key: next((c for c in names if c in header), None) for key, names in _FLATFILE_STATION.items()}
        missing = [names[0] for key, names in _FLATFILE_STATION.items() if found[key] is None]
        if missing:
            needed = ", ".join(names[0] for names in _FLATFILE_STATION.values())
            raise InputError(f"has no column {missing[0]!r} (a flatfile needs {needed})", file=name)
        name_col, lat_col, lon_col = (str(found[key]) for key in ("name", "latitude", "longitude"))
        periods = {c: float(m.group(1)) for c in header
                   if (m := re.fullmatch(r"T(\d+(?:\.\d*)?)S(?: \(g\))?", c))}
        if not periods:
            raise InputError("has no RotD50 column (T<period>S, in g, as T0.100S)", file=name)
        records = []
        for line, row in enumerate(reader, start=2):
            def number(column: str) -> float:
                text = (row.get(column) or "").strip()
                if not text:
                    return float("nan")
                try:
                    return float(text)
                except ValueError:
                    raise InputError("is not a number", field=column, value=text, file=name, line=line) from None

            station = (row.get(name_col) or "").strip().lstrip("'")
            lat, lon = number(lat_col), number(lon_col)
            if not station or not (np.isfinite(lat) and np.isfinite(lon)):
                raise InputError("needs a station name and its coordinates", file=name, line=line)
            rotd = {t: number(c) * _G_CM_S2 for c, t in periods.items()}
            durations = {k: number(c) for k, c in _FLATFILE_DURATIONS.items() if c in header}
            records.append(ObservedRecord("", station, lat, lon, float("nan"), None, ("", ""), rotd, durations))
    if not records:
        raise InputError("holds no record", file=name)
    return ObservedSet(name, tuple(records))


def read_asdf(path: PathLike) -> ObservedSet:
    """The stations of an ASDF file with two horizontal acceleration channels (see the module's text)."""
    name = os.fspath(path)
    if not os.path.isfile(name):
        raise InputError("not found (--records needs an ASDF file)", file=name)
    with warnings.catch_warnings():  # pyasdf and ObsPy import with deprecation warnings of their own
        warnings.simplefilter("ignore", DeprecationWarning)
        import pyasdf
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = pyasdf.ASDFDataSet(name, mode="r")
    except (OSError, ValueError, TypeError) as err:
        raise InputError(f"is not a readable ASDF file: {err}", file=name) from None
    records: list[ObservedRecord] = []
    skipped: list[tuple[str, str]] = []
    try:
        for code in ds.waveforms.list():
            group = ds.waveforms[code]
            if "StationXML" not in group.list():
                skipped.append((code, "no StationXML"))
                continue
            inventory = group.StationXML
            pair = None
            for tag in group.get_waveform_tags():
                pair = _pair(group[tag].select(component="[EN12]"))
                if pair is not None:
                    break
            if pair is None:
                skipped.append((code, "no two horizontal channels"))
                continue
            got = _station_record(code, *pair, inventory, None, name)
            if isinstance(got, str):
                skipped.append((code, got))
            else:
                records.append(got)
    finally:
        del ds
    if not records:
        raise InputError("holds no station with StationXML and two horizontal channels", file=name)
    return ObservedSet(name, tuple(records), tuple(skipped))
