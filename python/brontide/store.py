"""A Zarr v3 directory that collects a run's records chunk by chunk and survives interruption.

Layout of ``<name>.zarr``:

- ``acceleration``: float32 (3, n_station, n_time), cm/s², components 090, 000, up,
  stored in chunks of (3, chunk_size, n_time): one run chunk is one storage chunk;
- ``done``: bool (n_chunk,), one storage chunk per entry, set only after the chunk's
  records are written, so a chunk cut off half-way is simply run again;
- per-station arrays: ``longitude_deg``, ``latitude_deg``, ``kappa_s``,
  ``q_frequency_exponent``, ``vs30_m_s``, ``station_seed``, ``rrup_km``, ``rjb_km``,
  ``rhyp_km``, ``azimuth_deg``;
- attributes: ``fingerprint`` (the scenario's), ``stations_fingerprint``,
  ``station_name``, ``seed``, ``dt``, ``n_time``, ``chunk_size``, ``components``, ``format``.

A store is valid at every moment: the mask names exactly the chunks whose records
are complete.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt
import zarr

from ._errors import InputError
from .runner import chunk_slices
from .stations import Stations

__all__ = ["create_or_open", "open_store", "completed", "write_chunk", "chunk_slices", "chunk_size_of", "read_stations",
           "get_array", "read"]

PathLike = str | os.PathLike[str]
FORMAT = "brontide-records-1"
COMPONENTS = ["090", "000", "up"]


def create_or_open(
    path: PathLike,
    *,
    fingerprint: str,
    stations: Stations,
    n_time: int,
    dt: float,
    chunk_size: int,
    distances: tuple[npt.NDArray[np.float64], ...],
) -> zarr.Group:
    """Opens the store at `path` for this run, creating it when it does not exist.

    An existing store must hold the same scenario (fingerprint) and the same station
    list; it keeps its own chunk size, whatever `chunk_size` says.
    """
    p = os.fspath(path)
    if os.path.exists(os.path.join(p, "zarr.json")) and not _unfinished_creation(p):
        g = open_store(p, mode="r+")
        if g.attrs.get("fingerprint") != fingerprint:
            raise InputError("holds the records of another scenario (its fingerprint "
                             f"{g.attrs.get('fingerprint')} is not this scenario's {fingerprint}); "
                             "use another output folder", field="store", file=p)
        if g.attrs.get("stations_fingerprint") != stations.fingerprint():
            raise InputError("holds the records of another station list; use another output folder",
                             field="store", file=p)
        if g.attrs.get("n_time") != n_time:  # cannot happen with equal fingerprints
            raise InputError("holds records of another length", field="store", file=p)
        return g
    if os.path.exists(p) and os.listdir(p) and not _unfinished_creation(p):
        raise InputError("exists and is not a records store; refusing to write into it", field="store", file=p)
    n = len(stations)
    chunk_size = max(1, min(chunk_size, max(n, 1)))
    g = zarr.open_group(p, mode="w", zarr_format=3)
    g.create_array("acceleration", shape=(3, n, n_time), chunks=(3, chunk_size, max(n_time, 1)),
                   dtype="float32", fill_value=0.0)
    g.create_array("done", shape=(len(chunk_slices(n, chunk_size)),), chunks=(1,), dtype="bool",
                   fill_value=False)
    arrays: dict[str, npt.NDArray[Any]] = {
        "longitude_deg": stations.longitude_deg,
        "latitude_deg": stations.latitude_deg,
        "kappa_s": stations.kappa_s,
        "q_frequency_exponent": stations.q_frequency_exponent,
        "vs30_m_s": stations.vs30_m_s,
        "station_seed": stations.station_seeds(),
    }
    for name, a in zip(("rrup_km", "rjb_km", "rhyp_km", "azimuth_deg"), distances):
        arrays[name] = a
    for name, a in arrays.items():
        arr = g.create_array(name, shape=a.shape, chunks=(max(len(a), 1),), dtype=a.dtype)
        if len(a):
            arr[...] = a
    # Attributes last: a folder without them is not (yet) a store of this run.
    g.attrs.update({
        "format": FORMAT,
        "fingerprint": fingerprint,
        "stations_fingerprint": stations.fingerprint(),
        "station_name": list(stations.name),
        "seed": stations.seed,
        "dt": dt,
        "n_time": n_time,
        "chunk_size": chunk_size,
        "components": COMPONENTS,
    })
    return g


_MEMBERS = {"acceleration", "done", "longitude_deg", "latitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s",
            "station_seed", "rrup_km", "rjb_km", "rhyp_km", "azimuth_deg"}


def _unfinished_creation(path: str) -> bool:
    """A store whose creation was cut off: our arrays only, no attributes yet. It holds no records."""
    try:
        g = zarr.open_group(path, mode="r")
    except Exception:
        return False
    return "format" not in g.attrs and set(g.keys()) <= _MEMBERS and not g.attrs


def open_store(path: PathLike, mode: str = "r") -> zarr.Group:
    """An existing records store; refuses folders that are not one."""
    p = os.fspath(path)
    if not os.path.exists(os.path.join(p, "zarr.json")):
        raise InputError("is not a records store (no zarr.json)", field="store", file=p)
    g = zarr.open_group(p, mode=mode)  # type: ignore[arg-type]
    if g.attrs.get("format") != FORMAT:
        raise InputError("is not a complete records store of brontide", field="store", file=p)
    return g


def get_array(store: zarr.Group, name: str) -> zarr.Array[Any]:
    """The array `name` of a store."""
    a = store[name]
    if not isinstance(a, zarr.Array):
        raise InputError("is not an array", field=name, file=str(store.store_path))
    return a


def read(store: zarr.Group, name: str) -> npt.NDArray[Any]:
    """The whole array `name` of a store, in memory."""
    return np.asarray(get_array(store, name)[...])


def completed(store: zarr.Group) -> npt.NDArray[np.bool_]:
    """The completion mask: one entry per chunk, True when its records are complete."""
    return np.asarray(read(store, "done"), dtype=bool)


def chunk_size_of(store: zarr.Group) -> int:
    return int(store.attrs["chunk_size"])  # type: ignore[arg-type]


def write_chunk(store: zarr.Group, chunk_index: int, array: npt.NDArray[np.float32]) -> None:
    """Writes one chunk's records (3, k, n_time), then marks the chunk complete."""
    size = chunk_size_of(store)
    acc = get_array(store, "acceleration")
    start = chunk_index * size
    stop = min(start + size, acc.shape[1])
    if array.shape != (3, stop - start, acc.shape[2]):
        raise ValueError(f"chunk {chunk_index} has shape {array.shape}, the store expects "
                         f"{(3, stop - start, acc.shape[2])}")
    acc[:, start:stop, :] = array
    get_array(store, "done")[chunk_index] = True


def read_stations(store: zarr.Group) -> Stations:
    """The station list a store was made for."""
    return Stations(
        name=[str(n) for n in store.attrs["station_name"]],  # type: ignore[union-attr]
        longitude_deg=read(store, "longitude_deg"),
        latitude_deg=read(store, "latitude_deg"),
        kappa_s=read(store, "kappa_s"),
        q_frequency_exponent=read(store, "q_frequency_exponent"),
        vs30_m_s=read(store, "vs30_m_s"),
        seed=int(store.attrs["seed"]),  # type: ignore[arg-type]
    )
