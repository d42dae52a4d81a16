"""Records as ObsPy traces, and the seismological formats written through ObsPy: miniSEED and SAC.

ObsPy is the ``[obspy]`` extra: it is imported when a stream is made, not with this module.
"""

from __future__ import annotations

import json
import os
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._errors import InputError
from ..geometry import epicentral, wrapped_longitude
from . import _atomic, _station_table
from ._quantity import check_quantity, integrate
from ._records import CHANNELS, ORIENTATIONS, QUANTITIES, Earthquake, RecordsLike

__all__ = ["to_stream", "write_files", "read_fields", "trace_values", "record_files", "check_station_codes", "CODE_LIMITS", "file_names", "PROVENANCE_FILE"]

PathLike = str | os.PathLike[str]

#: Station codes the formats hold. ObsPy would cut longer names silently, making
#: stations such as SITE01 and SITE02 both SITE0 inside their files.
CODE_LIMITS = {"mseed": 5, "sac": 8}
#: The time the first sample of records without an event stands for (the origin).
_NO_EVENT_ORIGIN = "1970-01-01T00:00:00Z"
#: SAC's dependent-variable type per quantity.
_SAC_IDEP = {"acceleration": "iacc", "velocity": "ivel", "displacement": "idisp"}


def check_station_codes(names: Sequence[str], fmt: str, file: PathLike | None = None) -> None:
    """Refuses station names longer than the codes of format `fmt` hold (`InputError` naming the first)."""
    limit = CODE_LIMITS.get(fmt)
    if limit is None:
        return
    for name in names:
        if not name.isascii() or not name.isprintable() or any(c in name for c in "/\\ "):
            raise InputError(f"holds characters a station code cannot have in {fmt} files (ASCII letters, digits "
                             "and punctuation, no slash: the name is part of a file name); rename the station or "
                             "use --format npz or zarr", field="station name", value=name, file=file)
        if len(name) > limit:
            raise InputError(f"is longer than the {limit} characters a station code has in {fmt} "
                             "files; use shorter names or --format npz or zarr", field="station name",
                             value=name, file=file)


def _sac_enum(name: str) -> int:
    from obspy.io.sac.header import ENUM_VALS

    return int(ENUM_VALS[name])


def to_stream(records: RecordsLike, starttime: Any = None, event: Earthquake | None = None,
              quantity: str = "acceleration", network: str = "SY", stations: slice | None = None) -> Any:
    """An ObsPy Stream: per station traces HNE (090), HNN (000) and HNZ (up), network SY, float32.

    The values are `quantity` (acceleration in cm/s², velocity in cm/s or
    displacement in cm, see `brontide.io._quantity`). Each trace carries the
    station coordinates (``stats.coordinates``) and SAC headers (``stats.sac``):
    stla, stlo, kstnm, kcmpnm, cmpaz, cmpinc, idep, kuser0 (the unit) and, without
    an `event`, dist = Rhyp and az. With an `event` (`brontide.io.earthquake`) the
    traces start at its origin time and the headers also hold evla, evlo, evdp (km),
    mag (Mw), o (0, with iztype io: the origin is the reference time, unless
    `starttime` moves the start), kevnm (the event's name, or the
    start of the scenario's fingerprint) and the epicentral dist (km), az, baz and
    gcarc on the ellipsoid. `starttime` (default: the event's origin time, else
    1970-01-01, standing for it) overrides the start. `stations` (a slice) makes the
    stream of those stations only.
    """
    with warnings.catch_warnings():  # ObsPy's import warns about its own use of entry points
        warnings.simplefilter("ignore", DeprecationWarning)
        from obspy import Stream, Trace, UTCDateTime
        from obspy.core.util import AttribDict

    check_quantity(quantity)
    if starttime is None:
        starttime = _NO_EVENT_ORIGIN if event is None else event.origin_time
    t0 = UTCDateTime(starttime)
    st = records.stations
    which = range(len(st))[stations or slice(None)]
    if len(which) == 0:
        return Stream()
    rows = slice(which.start, which.stop, which.step)
    values = integrate(records.acceleration[:, rows], records.dt, quantity)
    far = None if event is None else epicentral(event.longitude_deg, event.latitude_deg, st.longitude_deg[rows],
                                                st.latitude_deg[rows])
    traces = []
    for k, i in enumerate(which):
        name = st.name[i]
        for c, channel in enumerate(CHANNELS):
            tr = Trace(data=np.ascontiguousarray(values[c, k], dtype=np.float32))
            tr.stats.network = network
            tr.stats.station = name
            tr.stats.location = ""
            tr.stats.channel = channel
            tr.stats.delta = records.dt
            tr.stats.starttime = t0
            tr.stats.coordinates = AttribDict(latitude=float(st.latitude_deg[i]),
                                              longitude=wrapped_longitude(st.longitude_deg[i]), elevation=0.0)
            cmpaz, cmpinc = ORIENTATIONS[c]
            sac = AttribDict(stla=float(st.latitude_deg[i]), stlo=wrapped_longitude(st.longitude_deg[i]), stel=0.0,
                             dist=float(records.rhyp_km[i]), az=float(records.azimuth_deg[i]),
                             kstnm=name, kcmpnm=channel, knetwk=network, cmpaz=cmpaz, cmpinc=cmpinc,
                             idep=_sac_enum(_SAC_IDEP[quantity]), kuser0=QUANTITIES[quantity][0], lcalda=0)
            if event is not None and far is not None:
                o = float(UTCDateTime(event.origin_time) - t0)
                sac.update(dict(evla=event.latitude_deg, evlo=event.longitude_deg, evdp=event.depth_km,
                                mag=event.magnitude, imagtyp=_sac_enum("imw"), o=o,
                                iztype=_sac_enum("io" if o == 0 else "ib"),
                                kevnm=(event.name or event.fingerprint or "brontide")[:16],
                                dist=float(far[0][k]), az=float(far[1][k]), baz=float(far[2][k]),
                                gcarc=float(far[3][k])))
            tr.stats.sac = sac
            traces.append(tr)
    return Stream(traces=traces)


#: The sidecar beside miniSEED and SAC files: what made them (their headers have no room for it).
PROVENANCE_FILE = "provenance.json"


def file_names(names: Sequence[str], fmt: str, network: str = "SY") -> list[str]:
    """The files `write_files` writes for stations `names`, the provenance sidecar last."""
    if fmt == "mseed":
        out = [f"{network}.{name}.mseed" for name in names]
    else:
        out = [f"{network}.{name}.{channel}.sac" for name in names for channel in CHANNELS]
    return [*out, PROVENANCE_FILE]


def write_files(records: RecordsLike, folder: PathLike, fmt: str, event: Earthquake | None = None,
                quantity: str = "acceleration", network: str = "SY") -> int:
    """Writes one miniSEED file per station (``SY.NAME.mseed``, float32) or one SAC file per station and
    channel (``SY.NAME.HNE.sac``) into `folder`, and ``provenance.json`` (the package version and build, the
    scenario's fingerprint, dt, the quantity and its unit, the origin time and the station table of
    `brontide.io._station_table`); returns how many record files were written.

    The traces are those of `to_stream` (with `event`, `quantity` and `network`),
    made a few stations at a time: the files of a large run never hold all its
    records in memory a second time. Every file is written in full before any is
    moved into place, so a failed write leaves the previous files as they were.
    """
    check_station_codes(records.stations.name, fmt)
    names = file_names(records.stations.name, fmt, network)
    n = 0
    step = 64
    with _atomic.replacing_folder_files(folder, names) as tmp:
        for start in range(0, len(records.stations), step):
            stream = to_stream(records, event=event, quantity=quantity, network=network,
                               stations=slice(start, start + step))
            for k in range(len(stream) // 3):
                traces = stream[3 * k : 3 * k + 3]
                name = traces[0].stats.station
                if fmt == "mseed":
                    traces.write(os.path.join(tmp, f"{network}.{name}.mseed"), format="MSEED", encoding="FLOAT32")
                    n += 1
                else:
                    for tr in traces:
                        tr.write(os.path.join(tmp, f"{network}.{name}.{tr.stats.channel}.sac"), format="SAC")
                        n += 1
        meta = {**records.provenance, "fingerprint": records.fingerprint, "dt": records.dt, "format": fmt,
                "quantity": quantity, "unit": QUANTITIES[quantity][0], "stations": list(records.stations.name),
                "origin_time": event.origin_time if event is not None else _NO_EVENT_ORIGIN,
                "station_table": _station_table.table(records, network)}
        with open(os.path.join(tmp, PROVENANCE_FILE), "w", encoding="utf-8") as f:
            json.dump(meta, f, indent=1)
    return n


# -- reading back ------------------------------------------------------------------------------
#
# Records start at the origin: their first sample is the origin time. Traces that
# start earlier (a pre-event window) are read from the sample at the origin on,
# the window dropped; a trace that starts after the origin, or between two of its
# samples, is refused. Samples are turned into the records' unit with the gain of
# their channel in StationXML (`brontide.io._stationxml.unit_scales`).


def trace_values(trace: Any, origin: Any, dt: float, n_time: int, scale: float, file: str) -> npt.NDArray[np.float32]:
    """The `n_time` float32 samples of `trace` from `origin` (an ObsPy UTCDateTime) on, times `scale`."""
    where = f"{trace.stats.network}.{trace.stats.station}.{trace.stats.channel}"
    if not abs(float(trace.stats.delta) - dt) <= 1e-6 * dt:  # the rate the file stores is 1 / dt, rounded
        raise InputError(f"is sampled every {trace.stats.delta:g} s, not every {dt:g} s as the records are",
                         field=where, file=file)
    ahead = float(origin - trace.stats.starttime) / dt  # samples before the origin
    k = round(ahead)
    if k < 0 or abs(ahead - k) > 1e-3:
        raise InputError(f"starts at {trace.stats.starttime}, {'after' if k < 0 else 'between samples of'} the "
                         f"origin {origin}: records begin with a sample at the origin", field=where, file=file)
    data = np.asarray(trace.data)[k:]
    if data.size != n_time:
        raise InputError(f"has {data.size} samples from the origin on; the records have {n_time}", field=where,
                         file=file)
    if scale == 1.0 and data.dtype == np.float32:
        return data
    return (data.astype(np.float64) * scale).astype(np.float32)


def record_files(folder: PathLike) -> list[str]:
    """The miniSEED and SAC record files in `folder`, a StationXML file beside a miniSEED station's
    (``NET.NAME.xml``, where processing tools look for it) and the provenance sidecar (names, sorted)."""
    try:
        names = set(os.listdir(folder))
    except FileNotFoundError:
        return []
    return sorted(n for n in names if n.endswith((".mseed", ".sac")) or n == PROVENANCE_FILE
                  or (n.endswith(".xml") and n[:-4] + ".mseed" in names))


def _read_json(path: str) -> dict[str, Any]:
    from .._files import read_text

    try:
        doc = json.loads(read_text(path))
    except ValueError as e:
        raise InputError(f"is not a readable JSON file ({e})", file=path) from None
    if not isinstance(doc, dict):
        raise InputError("does not hold a JSON object", file=path)
    return doc


def read_fields(folder: PathLike) -> dict[str, Any]:
    """The fields of `brontide.Records` from a folder `write_files` wrote (with ``stations.xml`` beside).

    ``provenance.json`` gives the format, quantity, origin and station table;
    ``stations.xml`` the gain of every channel; the station files the samples.
    """
    from . import _stationxml
    from ._provenance import KEYS

    p = os.fspath(folder)
    side = os.path.join(p, PROVENANCE_FILE)
    meta = _read_json(side)
    fmt = meta.get("format")
    if fmt not in CODE_LIMITS:
        raise InputError(f"names the format {fmt!r}, not mseed or sac", field="format", file=side)
    quantity = meta.get("quantity", "acceleration")
    if quantity != "acceleration":
        raise InputError(f"holds {quantity} records, not acceleration; brontide.Records hold acceleration: read "
                         "them with obspy.read", file=side)
    fields = _station_table.fields(meta.get("station_table") or {}, side)
    network, n_time, dt = fields.pop("network"), fields.pop("n_time"), fields["dt"]
    stations = fields["stations"]
    inv_path = os.path.join(p, "stations.xml")
    scales = _stationxml.unit_scales(_stationxml.read_inventory(inv_path), inv_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        from obspy import UTCDateTime, read
    origin = UTCDateTime(meta.get("origin_time", _NO_EVENT_ORIGIN))
    acc = np.empty((3, len(stations), n_time), dtype=np.float32)
    for i, name in enumerate(stations.name):
        for c, channel in enumerate(CHANNELS):
            if fmt == "mseed":
                file = os.path.join(p, f"{network}.{name}.mseed")
                if c == 0:
                    stream = _read_stream(read, file, "MSEED")
                traces = [tr for tr in stream if tr.stats.channel == channel]
            else:
                file = os.path.join(p, f"{network}.{name}.{channel}.sac")
                traces = list(_read_stream(read, file, "SAC"))
            if len(traces) != 1:
                raise InputError(f"holds {len(traces)} traces of channel {channel}, not one", file=file)
            scale = scales.get((network, name, channel))
            if scale is None:
                raise InputError(f"has no channel {network}.{name}.{channel}", file=inv_path)
            acc[c, i] = trace_values(traces[0], origin, dt, n_time, scale, file)
    return dict(acceleration=acc, fingerprint=str(meta.get("fingerprint", "")),
                provenance={k: str(meta[k]) for k in KEYS if k in meta}, **fields)


def _read_stream(read: Any, file: str, fmt: str) -> Any:
    if not os.path.isfile(file):
        raise InputError("is missing: the records name this station", file=file)
    try:
        return read(file, format=fmt)
    except Exception as e:  # ObsPy raises many kinds for a damaged file
        raise InputError(f"is not a readable {fmt} file ({type(e).__name__}: {e})", file=file) from None
