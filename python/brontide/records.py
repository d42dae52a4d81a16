"""Simulated records with their stations and source distances, and their files."""

from __future__ import annotations

import os
import zipfile
import warnings
from dataclasses import dataclass
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt

from ._errors import InputError
from ._model import _ArrayEq
from .stations import Stations

__all__ = ["Records"]

PathLike = str | os.PathLike[str]
F64 = npt.NDArray[np.float64]

_DISTANCES = ("rrup_km", "rjb_km", "rhyp_km", "azimuth_deg")


@dataclass(frozen=True, eq=False)
class Records(_ArrayEq):
    """Three-component acceleration records of a set of stations.

    ``acceleration``: float32 (3, n_station, n_time) in cm/s², components 090 (east),
    000 (north) and up; ``dt`` in s; ``stations``; per station ``rrup_km``,
    ``rjb_km``, ``rhyp_km`` and ``azimuth_deg`` (see `brontide.geometry`);
    ``fingerprint``: the scenario's, where known.
    """

    acceleration: npt.NDArray[np.float32]
    dt: float
    stations: Stations
    rrup_km: F64
    rjb_km: F64
    rhyp_km: F64
    azimuth_deg: F64
    fingerprint: str = ""

    components: ClassVar[tuple[str, str, str]] = ("090", "000", "up")
    channels: ClassVar[tuple[str, str, str]] = ("HNE", "HNN", "HNZ")

    def __len__(self) -> int:
        return len(self.stations)

    @property
    def n_time(self) -> int:
        return int(self.acceleration.shape[2])

    def save_npz(self, path: PathLike) -> None:
        """Writes the records and their station arrays to one compressed ``.npz`` file."""
        st = self.stations
        np.savez_compressed(
            path,
            acceleration_cm_s2=self.acceleration,
            dt=np.float64(self.dt),
            components=np.array(self.components),
            station_name=np.array(st.name, dtype=str),
            longitude_deg=st.longitude_deg,
            latitude_deg=st.latitude_deg,
            station_seed=st.station_seeds(),
            kappa_s=st.kappa_s,
            q_frequency_exponent=st.q_frequency_exponent,
            vs30_m_s=st.vs30_m_s,
            seed=np.array(str(st.seed)),
            fingerprint=np.array(self.fingerprint),
            **{name: getattr(self, name) for name in _DISTANCES},
        )

    @classmethod
    def open(cls, path: PathLike) -> Records:
        """Records from an ``.npz`` file written by `save_npz` or from a complete Zarr store."""
        p = os.fspath(path)
        if os.path.isdir(p):
            return _from_store(p)
        try:
            # Opened here, so that the file is closed even when NumPy cannot read it.
            with open(p, "rb") as f, np.load(f, allow_pickle=False) as z:
                stations = Stations(
                    name=[str(n) for n in z["station_name"]],
                    longitude_deg=z["longitude_deg"], latitude_deg=z["latitude_deg"], kappa_s=z["kappa_s"],
                    q_frequency_exponent=z["q_frequency_exponent"], vs30_m_s=z["vs30_m_s"], seed=int(str(z["seed"])),
                )
                seeds = z["station_seed"]
                if not np.array_equal(seeds, stations.station_seeds()):
                    raise InputError("station_seed does not follow from the seed and the names", file=p)
                return cls(acceleration=z["acceleration_cm_s2"], dt=float(z["dt"]), stations=stations,
                           fingerprint=str(z["fingerprint"]), **{name: z[name] for name in _DISTANCES})
        except KeyError as e:
            raise InputError(f"is not a records file of brontide (no {e})", file=p) from None
        except InputError:
            raise
        except (ValueError, EOFError, zipfile.BadZipFile) as e:
            raise InputError(f"is not a readable records file ({e})", file=p) from None

    def to_obspy(self, starttime: Any = None) -> Any:
        """An ObsPy Stream: per station traces HNE (090), HNN (000) and HNZ (up), network SY, float32 cm/s².

        Each trace carries the station coordinates (``stats.coordinates``) and SAC
        headers (``stats.sac``: stla, stlo, dist = Rhyp, az). `starttime` defaults to
        1970-01-01, standing for the origin time. miniSEED holds station codes of at
        most 5 characters and SAC of 8: ObsPy cuts longer names when writing them.
        """
        with warnings.catch_warnings():  # ObsPy's import warns about its own use of entry points
            warnings.simplefilter("ignore", DeprecationWarning)
            from obspy import Stream, Trace, UTCDateTime
            from obspy.core.util import AttribDict

        t0 = UTCDateTime(0) if starttime is None else UTCDateTime(starttime)
        traces = []
        for i, name in enumerate(self.stations.name):
            for c, channel in enumerate(self.channels):
                tr = Trace(data=np.ascontiguousarray(self.acceleration[c, i], dtype=np.float32))
                tr.stats.network = "SY"
                tr.stats.station = name
                tr.stats.location = ""
                tr.stats.channel = channel
                tr.stats.delta = self.dt
                tr.stats.starttime = t0
                tr.stats.coordinates = AttribDict(latitude=float(self.stations.latitude_deg[i]),
                                                  longitude=float(self.stations.longitude_deg[i]), elevation=0.0)
                tr.stats.sac = AttribDict(stla=float(self.stations.latitude_deg[i]),
                                          stlo=float(self.stations.longitude_deg[i]),
                                          dist=float(self.rhyp_km[i]), az=float(self.azimuth_deg[i]))
                traces.append(tr)
        return Stream(traces=traces)


def _from_store(path: str) -> Records:
    from . import store as _store

    g = _store.open_store(path)
    done = _store.completed(g)
    if not done.all():
        raise InputError(f"is an unfinished run: {int(done.sum())} of {len(done)} chunks are complete; run the "
                         "same command again to finish it", field="store", file=path)
    return Records(
        acceleration=np.asarray(_store.read(g, "acceleration"), dtype=np.float32),
        dt=float(g.attrs["dt"]),  # type: ignore[arg-type]
        stations=_store.read_stations(g),
        fingerprint=str(g.attrs["fingerprint"]),
        **{name: np.asarray(_store.read(g, name), dtype=np.float64) for name in _DISTANCES},
    )
