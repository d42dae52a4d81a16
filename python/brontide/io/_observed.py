"""Recorded motions to validate against: the two horizontal accelerations of each station of an ASDF file.

Read with pyasdf (the ``[asdf]`` extra). Per station of the file: its network
and station codes and coordinates (its StationXML), and of the first waveform
tag holding two horizontal channels, a pair of them: the channels whose codes
end in E and N, else in 1 and 2 (RotD and the significant durations do not
depend on which way the pair points). The two traces are cut to the span they
share. Where the StationXML gives the channel an instrument sensitivity with
input units of acceleration (M/S**2), it is removed (ObsPy's
``remove_sensitivity``: a flat response, which is what processed strong-motion
records and brontide's own files carry) and the values turned into cm/s²; a
channel without one is taken to hold cm/s² already. Velocity or displacement
channels are refused.

Stations without StationXML or without two horizontals are left out and named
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

__all__ = ["ObservedRecord", "ObservedSet", "read_asdf"]

PathLike = str | os.PathLike[str]

_PAIRS = (("E", "N"), ("1", "2"))


@dataclass(frozen=True)
class ObservedRecord:
    """One station's two horizontal accelerations (cm/s², float64 (2, n_time)) at sample interval dt (s)."""

    network: str
    station: str
    latitude_deg: float
    longitude_deg: float
    dt: float
    horizontals: NDArray[np.float64]
    channels: tuple[str, str]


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


def _cm_s2(trace: Any, inventory: Any, path: str) -> NDArray[np.float64]:
    tr = trace.copy()
    tr.data = np.asarray(tr.data, dtype=np.float64)
    try:
        response = inventory.get_response(tr.id, tr.stats.starttime)
        sensitivity = response.instrument_sensitivity
    except Exception:  # ObsPy raises plain Exceptions for a channel without a response
        sensitivity = None
    if sensitivity is None or not sensitivity.value:
        return np.asarray(tr.data, dtype=np.float64)
    unit = (sensitivity.input_units or "").upper().replace(" ", "")
    if unit not in ("M/S**2", "M/S^2", "M/S/S", "M/SEC**2"):
        raise InputError(f"channel {tr.id} records {sensitivity.input_units or 'an unknown unit'}; "
                         "validation needs acceleration (M/S**2)", file=path)
    tr.remove_sensitivity(inventory)
    return np.asarray(tr.data, dtype=np.float64) * 100.0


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
            a, b = pair
            if a.stats.sampling_rate != b.stats.sampling_rate:
                skipped.append((code, "horizontals at two sample rates"))
                continue
            start, end = max(a.stats.starttime, b.stats.starttime), min(a.stats.endtime, b.stats.endtime)
            a, b = a.slice(start, end), b.slice(start, end)
            n = min(a.stats.npts, b.stats.npts)
            if n < 2:
                skipped.append((code, "horizontals share no span"))
                continue
            coords = inventory.get_coordinates(a.id, a.stats.starttime)
            net, sta = code.split(".", 1) if "." in code else ("", code)
            records.append(ObservedRecord(
                network=net, station=sta, latitude_deg=float(coords["latitude"]),
                longitude_deg=float(coords["longitude"]), dt=float(a.stats.delta),
                horizontals=np.stack([_cm_s2(a, inventory, name)[:n], _cm_s2(b, inventory, name)[:n]]),
                channels=(a.stats.channel, b.stats.channel)))
    finally:
        del ds
    if not records:
        raise InputError("holds no station with StationXML and two horizontal channels", file=name)
    return ObservedSet(name, tuple(records), tuple(skipped))
