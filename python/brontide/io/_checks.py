"""Checks of a records file made before its arrays are read, and of the values read.

An ``.npz`` member is a ``.npy`` file: its header gives the shape and type, and
the zip directory the size of what it holds. A header may declare any shape (10^12
samples in a file of a few bytes): reading it would allocate all of it first. So
the headers are checked (`npz_headers`) before any array is loaded, and the values
afterwards (`check_records`): the step a positive number of seconds in range, the
samples finite, the records not empty.
"""

from __future__ import annotations

import math
import os
import zipfile
from typing import Any

import numpy as np
import numpy.typing as npt

from .._errors import InputError

__all__ = ["npz_headers", "check_npz_shapes", "check_records", "DT_RANGE_S"]

PathLike = str | os.PathLike[str]

#: The time steps records may have (s): from a megahertz to one sample per quarter of an hour.
DT_RANGE_S = (1e-6, 1000.0)


def npz_headers(archive: zipfile.ZipFile, path: PathLike) -> dict[str, tuple[tuple[int, ...], np.dtype[Any]]]:
    """The shape and type of every array of an ``.npz`` archive, read from the headers only.

    Refuses, naming `path` and the array, a member that is not a ``.npy`` file, an
    object array, and a header that declares more bytes than its member holds.
    """
    out: dict[str, tuple[tuple[int, ...], np.dtype[Any]]] = {}
    for info in archive.infolist():
        name = info.filename.removesuffix(".npy")
        try:
            with archive.open(info) as f:
                version = np.lib.format.read_magic(f)
                if version == (1, 0):
                    shape, _, dtype = np.lib.format.read_array_header_1_0(f)
                elif version == (2, 0):
                    shape, _, dtype = np.lib.format.read_array_header_2_0(f)
                else:
                    raise ValueError(f"an array format {version[0]}.{version[1]} this reader does not know")
                header = f.tell()
        except (ValueError, OSError, EOFError, zipfile.BadZipFile, RuntimeError) as e:
            raise InputError(f"cannot be read ({e})", field=name, file=os.fspath(path)) from None
        if dtype.hasobject:
            raise InputError("holds Python objects, which a records file never does", field=name,
                             file=os.fspath(path))
        need = math.prod(shape) * dtype.itemsize
        if header + need > info.file_size:
            raise InputError(f"declares shape {shape} of {dtype} ({need} bytes), but the file holds "
                             f"{max(info.file_size - header, 0)} bytes of it", field=name, file=os.fspath(path))
        out[name] = (tuple(int(n) for n in shape), dtype)
    return out


def check_npz_shapes(headers: dict[str, tuple[tuple[int, ...], np.dtype[Any]]], path: PathLike, values: str,
                     station_arrays: tuple[str, ...]) -> None:
    """Refuses records of another shape or type than (3, n_station, n_time) float32 with one entry per station
    in each of `station_arrays` and a scalar floating ``dt``, before anything is loaded."""
    file = os.fspath(path)
    for key in (values, "dt", "station_name"):
        if key not in headers:
            raise InputError(f"is not a records file of brontide (no '{key}')", file=file)
    shape, dtype = headers[values]
    names = headers["station_name"][0]
    n = names[0] if len(names) == 1 else -1
    if dtype != np.float32:
        raise InputError(f"must be float32 records, not {dtype}", field="acceleration", file=file)
    if len(shape) != 3 or shape[0] != 3 or shape[1] != n:
        raise InputError(f"has shape {shape}; the file's {n} stations need (3, {n}, n_time)", field="acceleration",
                         file=file)
    for key in station_arrays:
        if key in headers and headers[key][0] != (n,):
            raise InputError(f"has shape {headers[key][0]}; the file has {n} stations", field=key, file=file)
    dt_shape, dt_type = headers["dt"]
    if dt_shape != () or dt_type.kind != "f":
        raise InputError(f"must be one number of seconds, not {dt_type} of shape {dt_shape}", field="dt", file=file)


def check_records(acceleration: npt.NDArray[np.float32], dt: Any, path: PathLike) -> None:
    """Refuses records that cannot be measured or plotted: stations without samples, samples not finite, a step
    that is not a number of seconds in `DT_RANGE_S`."""
    file = os.fspath(path)
    if isinstance(dt, (bool, str, bytes)) or not isinstance(dt, (float, int, np.floating, np.integer)):
        raise InputError(f"must be a number of seconds, not {type(dt).__name__}", field="dt", value=dt, file=file)
    lo, hi = DT_RANGE_S
    if not lo <= float(dt) <= hi:
        raise InputError(f"must be a positive, finite time step in [{lo:g}, {hi:g}] s", field="dt", value=float(dt),
                         file=file)
    if acceleration.ndim == 3 and acceleration.shape[1] > 0 and acceleration.shape[2] == 0:
        raise InputError(f"holds no samples (shape {acceleration.shape}): nothing to measure or plot",
                         field="acceleration", file=file)
    bad = ~np.isfinite(acceleration)
    if bad.any():
        at = tuple(int(i) for i in np.unravel_index(int(np.argmax(bad)), acceleration.shape))
        raise InputError(f"has a non-finite value at {at}", field="acceleration", value=acceleration[at].item(),
                         file=file)
