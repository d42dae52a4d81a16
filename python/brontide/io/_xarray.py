"""Records as labelled xarray objects, and a store of realisations as one dataset.

The dataset has the layout ``xarray.open_zarr`` gives of a records store, so a
dataset made in memory and a store opened from disk read back the same way:

- ``acceleration``: float32 (component, station, time), cm/s²;
- coordinates ``component`` (090, 000, up), ``station`` (the names), ``time``
  (s from the origin, float64), and per station ``longitude_deg``,
  ``latitude_deg``, ``kappa_s``, ``q_frequency_exponent``, ``vs30_m_s``,
  ``station_seed`` and the distances (``rrup_km``, ...);
- attributes ``fingerprint``, ``seed`` (the run seed), ``dt`` (s) and what made
  the records (``brontide_version``, ``brontide_build``, ``brontide_vector_path``,
  where known; see `brontide.io._provenance`).

The 64-bit seeds (the ``seed`` attribute and the ``station_seed`` coordinate) are
decimal text in a dataset made in memory, so that it can be written to any file
xarray writes, netCDF3 included (SciPy's writer, without netCDF4, has no 64-bit
integers); a records store holds ``station_seed`` as uint64. `from_dataset`
reads either.

xarray is the ``[store]`` extra: it is imported when a dataset is made or read.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt

from .._errors import InputError
from ..stations import Stations
from ._provenance import KEYS
from ._records import COMPONENTS, DISTANCES, LATER_DISTANCES, UNITS, RecordsLike

__all__ = ["to_dataset", "from_dataset", "labelled", "open_realisations_dataset", "STATION_COORDINATES", "UNITS"]

PathLike = str | os.PathLike[str]

#: The per-station coordinates besides the names, in the order of the store's arrays.
STATION_COORDINATES = ("longitude_deg", "latitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s",
                       "station_seed", *DISTANCES)


def _xarray() -> Any:
    try:
        import xarray
    except ImportError:
        raise ImportError("labelled records need xarray: pip install 'brontide[store]'") from None
    return xarray


def _station_arrays(records: RecordsLike) -> dict[str, npt.NDArray[Any]]:
    s = records.stations
    arrays: dict[str, npt.NDArray[Any]] = {
        "longitude_deg": s.longitude_deg, "latitude_deg": s.latitude_deg, "kappa_s": s.kappa_s,
        "q_frequency_exponent": s.q_frequency_exponent, "vs30_m_s": s.vs30_m_s,
        "station_seed": seed_text(s.station_seeds()),
    }
    for name in DISTANCES:
        arrays[name] = getattr(records, name)
    return arrays


def seed_text(seeds: npt.NDArray[np.uint64]) -> npt.NDArray[np.str_]:
    """The 64-bit seeds as decimal text: a labelled dataset holds them losslessly in every file format
    xarray writes (netCDF3, which SciPy writes without netCDF4, has no 64-bit integers)."""
    return np.array([str(int(v)) for v in seeds], dtype=str)


def _seeds(values: npt.NDArray[Any]) -> npt.NDArray[np.uint64]:
    """Seeds given as decimal text (a dataset in memory or from netCDF) or as uint64 (a records store)."""
    try:
        return np.array([int(v.decode() if isinstance(v, bytes) else v) for v in values], dtype=np.uint64)
    except (ValueError, OverflowError, TypeError):
        raise InputError("must be 64-bit seeds (uint64, or decimal text)", field="station_seed") from None


def _attrs(name: str) -> dict[str, str]:
    return {"units": UNITS[name]} if name in UNITS else {}


def station_coordinates(records: RecordsLike) -> dict[str, Any]:
    """The station coordinates of `records`, as xarray takes them: name -> (dims, values, attrs)."""
    coords: dict[str, Any] = {"station": ("station", np.array(records.stations.name, dtype=str))}
    for name, a in _station_arrays(records).items():
        coords[name] = ("station", a, _attrs(name))
    return coords


def to_dataset(records: RecordsLike) -> Any:
    """`records` as an `xarray.Dataset` (component, station, time); see the module's note."""
    xr = _xarray()
    coords = station_coordinates(records)
    coords["component"] = ("component", np.array(COMPONENTS, dtype=str))
    coords["time"] = ("time", np.arange(records.acceleration.shape[2], dtype=np.float64) * records.dt,
                      _attrs("time"))
    acc = xr.Variable(("component", "station", "time"), records.acceleration,
                      {"units": UNITS["acceleration"], "long_name": "ground acceleration"})
    return xr.Dataset({"acceleration": acc}, coords=coords, attrs={
        "fingerprint": records.fingerprint, "seed": str(records.stations.seed), "dt": records.dt,
        **{key: str(value) for key, value in records.provenance.items() if key in KEYS},
    })


def from_dataset(ds: Any) -> dict[str, Any]:
    """The fields of `brontide.Records` from a dataset of `to_dataset`'s layout (or an opened records store).

    Checks that every station's seed still follows from the run seed and its name.
    """
    for name in ("acceleration", "station", *STATION_COORDINATES):
        if name not in ds.variables:
            raise InputError("is missing from the dataset", field=name)
    for name in ("dt", "seed"):
        if name not in ds.attrs:
            raise InputError("is missing from the dataset's attributes", field=name)
    acc = ds["acceleration"].transpose("component", "station", "time")
    if [str(c) for c in acc["component"].values] != list(COMPONENTS):
        raise InputError(f"must be {', '.join(COMPONENTS)}", field="component",
                         value=[str(c) for c in acc["component"].values])

    def station_values(name: str) -> npt.NDArray[Any]:
        return np.asarray(ds[name].values)

    stations = Stations(
        name=[str(n) for n in station_values("station")],
        **{f: station_values(f) for f in ("longitude_deg", "latitude_deg", "kappa_s", "q_frequency_exponent",
                                          "vs30_m_s")},
        seed=int(str(ds.attrs["seed"])),
    )
    if not np.array_equal(_seeds(station_values("station_seed")), stations.station_seeds()):
        raise InputError("does not follow from the run seed and the station names", field="station_seed")
    return dict(
        acceleration=np.ascontiguousarray(acc.values, dtype=np.float32),
        dt=float(ds.attrs["dt"]),
        stations=stations,
        fingerprint=str(ds.attrs.get("fingerprint", "")),
        provenance={key: str(ds.attrs[key]) for key in KEYS if key in ds.attrs},
        **{name: np.asarray(station_values(name), dtype=np.float64) if name in ds or name not in LATER_DISTANCES
           else np.full(len(stations), np.nan) for name in DISTANCES},
    )


def labelled(records: RecordsLike, values: npt.NDArray[np.float64], dims: tuple[str, ...],
             coords: dict[str, Any], name: str, units: str) -> Any:
    """`values` as an `xarray.DataArray` with `dims`, the records' station coordinates and `coords`."""
    xr = _xarray()
    all_coords = station_coordinates(records) if "station" in dims else {}
    all_coords.update(coords)
    return xr.DataArray(values, dims=dims, coords=all_coords, name=name,
                        attrs={"units": units, "fingerprint": records.fingerprint})


def open_records_dataset(path: PathLike) -> Any:
    """A complete records store as a lazy `xarray.Dataset` (component, station, time), verified as it is read.

    The layout ``xarray.open_zarr`` gives, without the completion mask; the store's
    folder and metadata are verified on opening (`brontide.io._zarr.open_store`) and
    each chunk of ``acceleration`` against its checksum when it is read: a damaged
    or deleted chunk is refused naming its stations, where ``xarray.open_zarr`` alone
    would read it as zeros.
    """
    from . import _zarr

    xr = _xarray()
    p = os.fspath(path)
    verified = _zarr.lazy_acceleration(p)  # verifies the folder and the metadata first
    ds = xr.open_zarr(p).drop_vars("done")
    acc = ds["acceleration"]
    return ds.assign(acceleration=xr.Variable(acc.dims, verified, attrs=acc.attrs))


def open_realisations_dataset(path: PathLike) -> Any:
    """A store of several realisations as one lazy `xarray.Dataset` (realisation, component, station, time).

    The coordinate ``realisation`` holds the member names (``r0000``, ...) and
    ``fingerprint`` each realisation's scenario fingerprint; per-station
    coordinates that differ between realisations (the distances, when the
    ruptures differ) gain the realisation dimension.
    """
    from . import _zarr

    xr = _xarray()
    fingerprints, members = _zarr.read_realisations(path)
    p = os.fspath(path)
    datasets = [open_records_dataset(os.path.join(p, m)) for m in members]
    ds = xr.concat(datasets, dim="realisation", data_vars="all", coords="different", compat="equals",
                   join="exact", combine_attrs="drop_conflicts")
    ds = ds.assign_coords(realisation=("realisation", members), fingerprint=("realisation", fingerprints))
    ds.attrs["format"] = _zarr.REALISATIONS_FORMAT
    return ds
