"""The station table: what records files without room for it in their headers keep of the stations.

miniSEED, SAC and ASDF files hold the station codes, the coordinates and the
samples, but not the rest of `brontide.Records`: each station's kappa, Q exponent,
Vs30, the run seed and the source distances. Their writers keep these in a JSON
table (``provenance.json`` beside miniSEED and SAC files; the auxiliary data item
``StationTable/brontide`` of an ASDF file, as UTF-8 JSON bytes):

``{"station_name": [...], "network": "SY", "seed": "<run seed>", "n_time": N, "dt": s,
"longitude_deg": [...], "latitude_deg": [...], "kappa_s": [...],
"q_frequency_exponent": [...], "vs30_m_s": [...], "rrup_km": [...], ...}``

one entry per station in the records' order, every real written in the shortest
form that reads back to the same double (JSON's), NaN as ``null``. The readers
take the stations and distances from it and the samples from the waveform files,
so every format reads back to the same `brontide.Records`.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from .._errors import InputError
from ..stations import Stations
from ._records import DISTANCES, LATER_DISTANCES, RecordsLike

__all__ = ["table", "fields", "STATION_ARRAYS"]

#: The per-station arrays of the table, besides the names.
STATION_ARRAYS = ("longitude_deg", "latitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s", *DISTANCES)


def _json_list(a: Any) -> list[float | None]:
    return [None if not math.isfinite(v) else float(v) for v in np.asarray(a, dtype=np.float64)]


def table(records: RecordsLike, network: str) -> dict[str, Any]:
    """The station table of `records` (JSON-ready), written with network code `network`."""
    st = records.stations
    out: dict[str, Any] = {"station_name": list(st.name), "network": network, "seed": str(st.seed),
                           "n_time": int(records.acceleration.shape[2]), "dt": float(records.dt)}
    for name in STATION_ARRAYS:
        source = st if hasattr(st, name) else records
        out[name] = _json_list(getattr(source, name))
    return out


def fields(doc: Mapping[str, Any], file: str) -> dict[str, Any]:
    """The stations, ``dt`` and distances of `brontide.Records` from a station table; `file` names it in errors."""
    try:
        names = [str(n) for n in doc["station_name"]]
        n = len(names)

        def column(key: str) -> np.ndarray[Any, np.dtype[np.float64]]:
            if key not in doc and key in LATER_DISTANCES:
                return np.full(n, np.nan)
            a = np.array([math.nan if v is None else float(v) for v in doc[key]], dtype=np.float64)
            if a.shape != (n,):
                raise InputError(f"has {a.size} entries for {n} stations", field=key, file=file)
            return a

        stations = Stations(name=names, longitude_deg=column("longitude_deg"), latitude_deg=column("latitude_deg"),
                            kappa_s=column("kappa_s"), q_frequency_exponent=column("q_frequency_exponent"),
                            vs30_m_s=column("vs30_m_s"), seed=int(str(doc["seed"])))
        return dict(stations=stations, dt=float(doc["dt"]), n_time=int(doc["n_time"]), network=str(doc["network"]),
                    **{name: column(name) for name in DISTANCES})
    except InputError as e:
        raise e.at(file) from None
    except KeyError as e:
        raise InputError(f"holds no station table entry {e}: written by a brontide that did not record the "
                         "stations with the records; write the records again", file=file) from None
    except (TypeError, ValueError) as e:
        raise InputError(f"holds a station table that cannot be read ({e})", file=file) from None
