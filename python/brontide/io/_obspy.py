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

from .._errors import InputError
from . import _atomic
from ._records import CHANNELS, RecordsLike

__all__ = ["to_stream", "write_files", "check_station_codes", "CODE_LIMITS", "file_names", "PROVENANCE_FILE"]

PathLike = str | os.PathLike[str]

#: Station codes the formats hold. ObsPy would cut longer names silently, making
#: stations such as SITE01 and SITE02 both SITE0 inside their files.
CODE_LIMITS = {"mseed": 5, "sac": 8}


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


def to_stream(records: RecordsLike, starttime: Any = None) -> Any:
    """An ObsPy Stream: per station traces HNE (090), HNN (000) and HNZ (up), network SY, float32 cm/s².

    Each trace carries the station coordinates (``stats.coordinates``) and SAC
    headers (``stats.sac``: stla, stlo, dist = Rhyp, az). `starttime` defaults to
    1970-01-01, standing for the origin time.
    """
    with warnings.catch_warnings():  # ObsPy's import warns about its own use of entry points
        warnings.simplefilter("ignore", DeprecationWarning)
        from obspy import Stream, Trace, UTCDateTime
        from obspy.core.util import AttribDict

    t0 = UTCDateTime(0) if starttime is None else UTCDateTime(starttime)
    st = records.stations
    traces = []
    for i, name in enumerate(st.name):
        for c, channel in enumerate(CHANNELS):
            tr = Trace(data=np.ascontiguousarray(records.acceleration[c, i], dtype=np.float32))
            tr.stats.network = "SY"
            tr.stats.station = name
            tr.stats.location = ""
            tr.stats.channel = channel
            tr.stats.delta = records.dt
            tr.stats.starttime = t0
            tr.stats.coordinates = AttribDict(latitude=float(st.latitude_deg[i]),
                                              longitude=float(st.longitude_deg[i]), elevation=0.0)
            tr.stats.sac = AttribDict(stla=float(st.latitude_deg[i]), stlo=float(st.longitude_deg[i]),
                                      dist=float(records.rhyp_km[i]), az=float(records.azimuth_deg[i]))
            traces.append(tr)
    return Stream(traces=traces)


#: The sidecar beside miniSEED and SAC files: what made them (their headers have no room for it).
PROVENANCE_FILE = "provenance.json"


def file_names(names: Sequence[str], fmt: str) -> list[str]:
    """The files `write_files` writes for stations `names`, the provenance sidecar last."""
    if fmt == "mseed":
        out = [f"SY.{name}.mseed" for name in names]
    else:
        out = [f"SY.{name}.{channel}.sac" for name in names for channel in CHANNELS]
    return [*out, PROVENANCE_FILE]


def write_files(records: RecordsLike, folder: PathLike, fmt: str) -> int:
    """Writes one miniSEED file per station (``SY.NAME.mseed``, float32) or one SAC file per station and
    channel (``SY.NAME.HNE.sac``) into `folder`, and ``provenance.json`` (the package version and build, the
    scenario's fingerprint, dt); returns how many record files were written.

    Every file is written in full before any is moved into place, so a failed write
    leaves the previous files as they were.
    """
    check_station_codes(records.stations.name, fmt)
    stream = to_stream(records)
    names = file_names(records.stations.name, fmt)
    n = 0
    with _atomic.replacing_folder_files(folder, names) as tmp:
        for i, name in enumerate(records.stations.name):
            traces = stream[3 * i : 3 * i + 3]
            if fmt == "mseed":
                traces.write(os.path.join(tmp, f"SY.{name}.mseed"), format="MSEED", encoding="FLOAT32")
                n += 1
            else:
                for tr in traces:
                    tr.write(os.path.join(tmp, f"SY.{name}.{tr.stats.channel}.sac"), format="SAC")
                    n += 1
        meta = {**records.provenance, "fingerprint": records.fingerprint, "dt": records.dt, "format": fmt,
                "stations": list(records.stations.name)}
        with open(os.path.join(tmp, PROVENANCE_FILE), "w", encoding="utf-8") as f:
            json.dump(meta, f, indent=1)
    return n
