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
from . import _atomic
from ._quantity import check_quantity, integrate
from ._records import CHANNELS, ORIENTATIONS, QUANTITIES, Earthquake, RecordsLike

__all__ = ["to_stream", "write_files", "check_station_codes", "CODE_LIMITS", "file_names", "PROVENANCE_FILE"]

PathLike = str | os.PathLike[str]

#: Station codes the formats hold. ObsPy would cut longer names silently, making
#: stations such as SITE01 and SITE02 both SITE0 inside their files.
CODE_LIMITS = {"mseed": 5, "sac": 8}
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
        starttime = 0 if event is None else event.origin_time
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
    scenario's fingerprint, dt, the quantity and its unit); returns how many record files were written.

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
                "quantity": quantity, "unit": QUANTITIES[quantity][0], "stations": list(records.stations.name)}
        with open(os.path.join(tmp, PROVENANCE_FILE), "w", encoding="utf-8") as f:
            json.dump(meta, f, indent=1)
    return n
