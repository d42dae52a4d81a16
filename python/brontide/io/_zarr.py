"""The records store: a Zarr v3 folder that collects a run's records chunk by chunk and survives interruption.

Layout of ``<name>.zarr`` (format ``brontide-records-1``):

- ``acceleration``: float32 (component, station, time), cm/s², stored in chunks
  of (3, chunk_size, n_time): one run chunk is one storage chunk;
- ``done``: bool (chunk,), one storage chunk per entry, set only after the chunk's
  records are written, so a chunk cut off half-way is simply run again;
- per-station arrays (station,): ``longitude_deg``, ``latitude_deg``, ``kappa_s``,
  ``q_frequency_exponent``, ``vs30_m_s``, ``station_seed``, ``rrup_km``, ``rjb_km``,
  ``rhyp_km``, ``azimuth_deg``;
- the coordinates of the three dimensions: ``component`` (090, 000, up),
  ``station`` (the names) and ``time`` (s from the origin, float64); every array
  with a unit names it in its ``units`` attribute;
- attributes: ``fingerprint`` (the scenario's), ``stations_fingerprint``,
  ``station_name``, ``seed``, ``dt``, ``n_time``, ``chunk_size``, ``components``, ``format``.

Every array names its dimensions and ``acceleration`` lists the per-station
arrays as its coordinates, so ``xarray.open_zarr(path)`` opens a store lazily as a
labelled dataset (Zarr v3's fill value does not mask data there). Stores written
before the coordinates existed lack them and read as before.

A store is valid at every moment: the mask names exactly the chunks whose records
are complete. A store of several realisations (format ``brontide-realisations-1``)
is a group whose member ``rNNNN`` is the records store of realisation NNNN.

Zarr is the ``[store]`` extra: it is imported when a store is opened, not with this module.
"""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from .._errors import InputError
from ..stations import Stations
from ._records import COMPONENTS as _COMPONENTS, DISTANCES, UNITS

if TYPE_CHECKING:
    import zarr

__all__ = ["create_or_open", "open_store", "open_complete", "completed", "write_chunk", "chunk_slices",
           "chunk_size_of", "read_stations", "get_array", "read", "read_fields", "lazy_acceleration",
           "member_name", "open_realisations", "finish_realisations", "read_realisations",
           "FORMAT", "REALISATIONS_FORMAT", "COMPONENTS", "DISTANCES"]

PathLike = str | os.PathLike[str]
FORMAT = "brontide-records-1"
#: Format of a store of several realisations: a group of records stores, one per realisation.
REALISATIONS_FORMAT = "brontide-realisations-1"
COMPONENTS = list(_COMPONENTS)
_STATION_ARRAYS = ("longitude_deg", "latitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s", "station_seed")
_COORDINATES = ("component", "station", "time")
_MEMBERS = {"acceleration", "done", *_STATION_ARRAYS, *DISTANCES, *_COORDINATES}


def _zarr() -> Any:
    import zarr

    return zarr


def chunk_slices(n_station: int, chunk_size: int) -> list[slice]:
    """The stations of each chunk: consecutive runs of `chunk_size` (the last may be shorter)."""
    return [slice(i, min(i + chunk_size, n_station)) for i in range(0, n_station, chunk_size)]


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
    g = cast("zarr.Group", _zarr().open_group(p, mode="w", zarr_format=3))
    g.create_array("acceleration", shape=(3, n, n_time), chunks=(3, chunk_size, max(n_time, 1)),
                   dtype="float32", fill_value=0.0, dimension_names=["component", "station", "time"],
                   attributes={"units": "cm/s^2", "long_name": "ground acceleration",
                               "coordinates": " ".join((*_STATION_ARRAYS, *DISTANCES))})
    g.create_array("done", shape=(len(chunk_slices(n, chunk_size)),), chunks=(1,), dtype="bool",
                   fill_value=False, dimension_names=["chunk"])
    arrays: dict[str, npt.NDArray[Any]] = {
        "longitude_deg": stations.longitude_deg,
        "latitude_deg": stations.latitude_deg,
        "kappa_s": stations.kappa_s,
        "q_frequency_exponent": stations.q_frequency_exponent,
        "vs30_m_s": stations.vs30_m_s,
        "station_seed": stations.station_seeds(),
        "component": np.array(COMPONENTS, dtype=str),
        "station": np.array(stations.name, dtype=str),
        "time": np.arange(n_time, dtype=np.float64) * dt,
    }
    for name, a in zip(DISTANCES, distances):
        arrays[name] = a
    for name, a in arrays.items():
        dim = name if name in _COORDINATES else "station"
        dtype: Any = str if a.dtype.kind == "U" else a.dtype
        arr = g.create_array(name, shape=a.shape, chunks=(max(len(a), 1),), dtype=dtype, dimension_names=[dim],
                             attributes={"units": UNITS[name]} if name in UNITS else {})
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
    # The layout in one document, so that readers (xarray among them) open the store without a
    # listing; the layout never changes after this, only the chunks and the mask are written.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "not part of the Zarr 3 specification (yet)": we read it ourselves
        _zarr().consolidate_metadata(p)
    return open_store(p, mode="r+")


def _unfinished_creation(path: str) -> bool:
    """A store whose creation was cut off: our arrays only, no attributes yet. It holds no records."""
    try:
        g = _zarr().open_group(path, mode="r")
    except Exception:
        return False
    return "format" not in g.attrs and set(g.keys()) <= _MEMBERS and not g.attrs


def open_store(path: PathLike, mode: str = "r") -> zarr.Group:
    """An existing records store; refuses folders that are not one."""
    p = os.fspath(path)
    if not os.path.exists(os.path.join(p, "zarr.json")):
        raise InputError("is not a records store (no zarr.json)", field="store", file=p)
    g: zarr.Group = _zarr().open_group(p, mode=mode)
    if g.attrs.get("format") != FORMAT:
        raise InputError("is not a complete records store of brontide", field="store", file=p)
    return g


def get_array(store: zarr.Group, name: str) -> zarr.Array[Any]:
    """The array `name` of a store."""
    a = store[name]
    if not isinstance(a, _zarr().Array):
        raise InputError("is not an array", field=name, file=str(store.store_path))
    return cast("zarr.Array[Any]", a)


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


def open_complete(path: PathLike, finish: str = "run the same command again to finish it") -> zarr.Group:
    """A store whose every chunk is complete; refuses an unfinished run, saying how to `finish` it."""
    p = os.fspath(path)
    g = open_store(p)
    done = completed(g)
    if not done.all():
        raise InputError(f"is an unfinished run: {int(done.sum())} of {len(done)} chunks are complete; {finish}",
                         field="store", file=p)
    return g


def read_fields(path: PathLike) -> dict[str, Any]:
    """The fields of `brontide.Records` from a complete store; refuses an unfinished run."""
    g = open_complete(path)
    return dict(
        acceleration=np.asarray(read(g, "acceleration"), dtype=np.float32),
        dt=float(g.attrs["dt"]),  # type: ignore[arg-type]
        stations=read_stations(g),
        fingerprint=str(g.attrs["fingerprint"]),
        **{name: np.asarray(read(g, name), dtype=np.float64) for name in DISTANCES},
    )


# -- a store of several realisations ------------------------------------------------------


def member_name(k: int, n: int) -> str:
    """The member of realisation `k` of `n`: ``r0000``, ``r0001``, ..."""
    return f"r{k:0{max(4, len(str(n - 1)))}d}"


def open_realisations(path: PathLike, fingerprints: list[str]) -> list[str]:
    """Creates or checks the group of a store of realisations; returns the member names.

    The group's attributes are written by `finish_realisations` once every member
    exists, so a group cut off while being made is recognised and made again.
    """
    p = os.fspath(path)
    n = len(fingerprints)
    members = [member_name(k, n) for k in range(n)]
    zarr = _zarr()
    if os.path.exists(os.path.join(p, "zarr.json")):
        g = zarr.open_group(p, mode="r+")
        fmt = g.attrs.get("format")
        if fmt == REALISATIONS_FORMAT:
            if list(g.attrs.get("fingerprints", [])) != fingerprints:
                raise InputError("holds the records of another list of scenarios; use another output folder",
                                 field="store", file=p)
            return members
        if fmt is not None or not set(g.keys()) <= set(members):
            raise InputError("exists and is not a store of realisations; refusing to write into it", field="store",
                             file=p)
        return members  # its creation was cut off: the member stores check themselves
    if os.path.exists(p) and os.listdir(p):
        raise InputError("exists and is not a store of realisations; refusing to write into it", field="store",
                         file=p)
    zarr.open_group(p, mode="w", zarr_format=3)
    return members


def finish_realisations(path: PathLike, fingerprints: list[str], members: list[str]) -> None:
    """Marks the group a store of realisations (attributes last), once its members exist."""
    g = _zarr().open_group(os.fspath(path), mode="r+")
    if g.attrs.get("format") != REALISATIONS_FORMAT:
        g.attrs.update({"format": REALISATIONS_FORMAT, "fingerprints": fingerprints, "members": members})


def read_realisations(path: PathLike) -> tuple[list[str], list[str]]:
    """The fingerprints and member names of a complete store of realisations."""
    p = os.fspath(path)
    if not os.path.exists(os.path.join(p, "zarr.json")):
        raise InputError("is not a store of realisations (no zarr.json)", field="store", file=p)
    g = _zarr().open_group(p, mode="r")
    if g.attrs.get("format") != REALISATIONS_FORMAT:
        raise InputError("is not a complete store of realisations of brontide", field="store", file=p)
    return ([str(f) for f in g.attrs["fingerprints"]], [str(m) for m in g.attrs["members"]])


def lazy_acceleration(path: PathLike) -> Any:
    """The records of a complete store as a lazy `dask.array` (component, station, time)."""
    import dask.array

    group = open_complete(path, "run it again to finish it")
    da: Any = dask.array  # not annotated
    return da.from_zarr(get_array(group, "acceleration"))
