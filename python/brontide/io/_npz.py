"""The records file: one compressed ``.npz`` archive of NumPy arrays.

Keys: ``acceleration_cm_s2`` float32 (component, station, time) in cm/s² (or, written
as another quantity, ``velocity_cm_s`` in cm/s or ``displacement_cm`` in cm, and
``quantity`` naming it; `brontide.Records` opens only acceleration); ``dt`` (s,
float64); ``components`` (090, 000, up); per station ``station_name``,
``longitude_deg``, ``latitude_deg``, ``station_seed`` (uint64), ``kappa_s``,
``q_frequency_exponent``, ``vs30_m_s``, ``rrup_km``, ``rjb_km``, ``rhyp_km``,
``azimuth_deg``; ``seed`` (the station list's, as text) and ``fingerprint`` (the
scenario's); ``brontide_version``, ``brontide_build`` and ``brontide_vector_path``
(text: what made the records, see `brontide.io`). Read with ``allow_pickle=False``:
the file holds no Python objects. The file is written under a temporary name and
renamed into place when complete.
"""

from __future__ import annotations

import os
import zipfile
from typing import Any

import numpy as np

from .._errors import InputError
from .._files import open_regular
from ..stations import Stations
from . import _atomic, _checks
from ._provenance import KEYS
from ._quantity import integrate
from ._records import COMPONENTS, DISTANCES, LATER_DISTANCES, QUANTITIES, RecordsLike

__all__ = ["write", "read_fields"]

PathLike = str | os.PathLike[str]


def _key(quantity: str) -> str:
    """The key of the values: the quantity and its unit (``acceleration_cm_s2``, ``velocity_cm_s``, ``displacement_cm``)."""
    return f"{quantity}_{QUANTITIES[quantity][0].replace('/', '_').replace('^', '')}"


def write(records: RecordsLike, path: PathLike, quantity: str = "acceleration") -> None:
    """Writes `records` (as `quantity`, see `brontide.io.integrate`) and their station arrays to one
    compressed ``.npz`` file, whole or not at all."""
    p = os.fspath(path)
    if not p.endswith(".npz"):  # as NumPy names the file
        p += ".npz"
    with _atomic.replacing(p) as tmp, open(tmp, "wb") as f:
        _write(records, f, quantity)


def _write(records: RecordsLike, f: Any, quantity: str) -> None:
    st = records.stations
    values: dict[str, Any] = {_key(quantity): integrate(records.acceleration, records.dt, quantity)}
    if quantity != "acceleration":
        values["quantity"] = np.array(quantity)
    np.savez_compressed(
        f,
        **values,
        dt=np.float64(records.dt),
        components=np.array(COMPONENTS),
        station_name=np.array(st.name, dtype=str),
        longitude_deg=st.longitude_deg,
        latitude_deg=st.latitude_deg,
        station_seed=st.station_seeds(),
        kappa_s=st.kappa_s,
        q_frequency_exponent=st.q_frequency_exponent,
        vs30_m_s=st.vs30_m_s,
        seed=np.array(str(st.seed)),
        fingerprint=np.array(records.fingerprint),
        **{key: np.array(str(value)) for key, value in records.provenance.items() if key in KEYS},  # type: ignore[arg-type]
        **{name: getattr(records, name) for name in DISTANCES},
    )


def read_fields(path: PathLike) -> dict[str, Any]:
    """The fields of `brontide.Records` from a file `write` wrote."""
    p = os.fspath(path)
    try:
        # Opened here, so that the file is closed even when NumPy cannot read it.
        with open_regular(p) as f, np.load(f, allow_pickle=False) as z:
            # Shapes and types from the headers first: nothing is loaded that cannot be right.
            headers = _checks.npz_headers(z.zip, p)
            if "quantity" not in headers:
                _checks.check_npz_shapes(headers, p, "acceleration_cm_s2",
                                         ("station_name", "longitude_deg", "latitude_deg", "station_seed", "kappa_s",
                                          "q_frequency_exponent", "vs30_m_s", *DISTANCES))
            stations = Stations(
                name=[str(n) for n in z["station_name"]],
                longitude_deg=z["longitude_deg"], latitude_deg=z["latitude_deg"], kappa_s=z["kappa_s"],
                q_frequency_exponent=z["q_frequency_exponent"], vs30_m_s=z["vs30_m_s"], seed=int(str(z["seed"])),
            )
            if "quantity" in z.files:
                raise InputError(f"holds {z['quantity']} ({_key(str(z['quantity']))}), not acceleration; "
                                 "brontide.Records hold acceleration: read it with numpy.load", file=p)
            seeds = z["station_seed"]
            if not np.array_equal(seeds, stations.station_seeds()):
                raise InputError("station_seed does not follow from the seed and the names", file=p)
            return dict(acceleration=z["acceleration_cm_s2"], dt=z["dt"].item(), stations=stations,
                        fingerprint=str(z["fingerprint"]), **{name: z[name] if name in z.files or name not in LATER_DISTANCES
                                                            else np.full(len(stations), np.nan) for name in DISTANCES},
                        provenance={key: str(z[key]) for key in KEYS if key in z.files})
    except KeyError as e:
        raise InputError(f"is not a records file of brontide (no {e})", file=p) from None
    except InputError:
        raise
    except (ValueError, EOFError, zipfile.BadZipFile) as e:
        raise InputError(f"is not a readable records file ({e})", file=p) from None
    except MemoryError:
        raise InputError("holds more records than this machine has memory for", file=p) from None
