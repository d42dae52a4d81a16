"""Simulated records with their stations and source distances, and their files."""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt

from . import measures
from ._errors import InputError
from ._model import _ArrayEq
from .io import _checks, _formats, _npz, _obspy, _provenance, _quakeml, _quantity, _stationxml, _xarray
from .io._records import CHANNELS, COMPONENTS, DISTANCES, Earthquake
from .stations import Stations

__all__ = ["Records"]

PathLike = str | os.PathLike[str]
F64 = npt.NDArray[np.float64]


@dataclass(frozen=True, eq=False)
class Records(_ArrayEq):
    """Three-component acceleration records of a set of stations.

    ``acceleration``: float32 (3, n_station, n_time) in cm/s², components 090 (east),
    000 (north) and up; ``dt`` in s; ``stations``; per station ``rrup_km``,
    ``rjb_km``, ``rhyp_km``, ``azimuth_deg``, ``rx_km`` and ``ry0_km`` (see
    `brontide.geometry`; Rx and Ry0 are NaN for records that did not keep them);
    ``fingerprint``: the scenario's, where known; ``provenance``: what made them
    (``brontide_version``, ``brontide_build``, ``brontide_vector_path``; this
    process's for records made here, the file's for records read, empty for files
    that recorded none).
    """

    acceleration: npt.NDArray[np.float32]
    dt: float
    stations: Stations
    rrup_km: F64
    rjb_km: F64
    rhyp_km: F64
    azimuth_deg: F64
    fingerprint: str = ""
    provenance: Mapping[str, str] = field(default_factory=_provenance.provenance)
    rx_km: F64 | None = None
    ry0_km: F64 | None = None

    components: ClassVar[tuple[str, str, str]] = COMPONENTS
    channels: ClassVar[tuple[str, str, str]] = CHANNELS

    def __post_init__(self) -> None:
        for name in ("rx_km", "ry0_km"):
            if getattr(self, name) is None:
                object.__setattr__(self, name, np.full(len(self.stations), np.nan))

    def __len__(self) -> int:
        return len(self.stations)

    @property
    def n_time(self) -> int:
        return int(self.acceleration.shape[2])

    def save_npz(self, path: PathLike) -> None:
        """Writes the records and their station arrays to one compressed ``.npz`` file (see `brontide.io`)."""
        _npz.write(self, path)

    @classmethod
    def open(cls, path: PathLike) -> Records:
        """Records from any format brontide writes (see `brontide.io`): an ``.npz`` file (`save_npz`), a
        complete Zarr store, an ASDF file (``records.h5``), or a run folder holding any of these or miniSEED or
        SAC files with their ``stations.xml`` and ``provenance.json``.

        Integer samples are turned into cm/s² with their channel's StationXML gain;
        traces that start before the origin (a pre-event window) are read from the
        sample at the origin on: records always start at the origin.
        """
        p = os.fspath(path)
        fields = _formats.open_fields(p)
        _check_fields(fields, p)
        return cls(**fields)

    def __repr__(self) -> str:
        where = f", fingerprint {self.fingerprint[:12]}" if self.fingerprint else ""
        return (f"<brontide.Records: {len(self)} stations, {self.n_time} samples at dt = {self.dt:g} s "
                f"({self.n_time * self.dt:g} s){where}>")

    def integrate(self, quantity: str = "velocity",
                  corner_hz: float = _quantity.DEFAULT_CORNER_HZ) -> npt.NDArray[np.float32]:
        """The records as `quantity`: float32 (3, n_station, n_time) velocity in cm/s or displacement in cm.

        Integrated in the frequency domain with a zero-phase Butterworth high-pass
        of corner `corner_hz` (Hz) as the baseline treatment; ``acceleration``
        gives the records themselves. See `brontide.io.integrate`.
        """
        return _quantity.integrate(self.acceleration, self.dt, quantity, corner_hz)

    def to_event(self, scenario: _quakeml.ScenarioLike) -> Any:
        """The ObsPy Event of `scenario` (a `brontide.Scenario`): hypocentre at its origin time, Mw as the
        preferred magnitude, the main segment's strike, dip and rake, brontide's name and version."""
        return _quakeml.to_event(_quakeml.earthquake(scenario))

    def to_inventory(self, network: str = "SY", quantity: str = "acceleration") -> Any:
        """The ObsPy Inventory of the stations: network `network`, per station HNE, HNN and HNZ at the
        records' sample rate with a flat response of 100 counts per m/s² (the values are cm/s²; m/s and
        m for velocity and displacement)."""
        return _stationxml.to_inventory(self, network, quantity)

    def to_obspy(self, starttime: Any = None, event: Earthquake | None = None,
                 quantity: str = "acceleration") -> Any:
        """An ObsPy Stream: per station traces HNE (090), HNN (000) and HNZ (up), network SY, float32 cm/s²
        (cm/s, cm for `quantity` velocity, displacement).

        Each trace carries the station coordinates (``stats.coordinates``) and SAC
        headers (``stats.sac``: stla, stlo, dist = Rhyp, az, ...; with `event`, from
        `brontide.io.earthquake(scenario)`, the event headers and epicentral dist, az,
        baz, gcarc, and the traces start at its origin time). `starttime` defaults to
        the event's origin time or 1970-01-01, standing for it. miniSEED holds station codes of at
        most 5 characters and SAC of 8: ObsPy cuts longer names when writing them
        (`brontide.io.write_records` refuses them).
        """
        return _obspy.to_stream(self, starttime, event=event, quantity=quantity)

    # -- labelled records --------------------------------------------------------------

    def to_xarray(self) -> Any:
        """The records as an `xarray.Dataset` (the ``[store]`` extra).

        ``acceleration``: float32 (component, station, time) in cm/s²; coordinates
        ``component`` (090, 000, up), ``station`` (names), ``time`` (s from the
        origin) and per station ``longitude_deg``, ``latitude_deg``, ``kappa_s``,
        ``q_frequency_exponent``, ``vs30_m_s``, ``station_seed`` and the distances;
        attributes ``fingerprint``, ``seed``, ``dt`` and the provenance (``brontide_version``,
        ``brontide_build``, ``brontide_vector_path``, where the records know it); every
        variable with a unit carries it as ``units``. The 64-bit seeds (``seed`` and
        ``station_seed``) are decimal text, so that ``to_netcdf`` works with any
        backend, SciPy's netCDF3 included. The layout is otherwise that of
        ``xarray.open_zarr`` on a records store; `from_xarray` reads either back.
        """
        return _xarray.to_dataset(self)

    @classmethod
    def from_xarray(cls, dataset: Any) -> Records:
        """Records from a dataset of `to_xarray`'s layout, or a records store opened by ``xarray.open_zarr``.

        Exact: ``Records.from_xarray(r.to_xarray()) == r``.
        """
        return cls(**_xarray.from_dataset(dataset))

    def sel(self, station: str | Sequence[str]) -> Records:
        """The records of the station named `station`, or of the stations named in a list, in its order."""
        names = [station] if isinstance(station, str) else list(station)
        position = {n: i for i, n in enumerate(self.stations.name)}
        missing = [n for n in names if n not in position]
        if missing:
            raise InputError("is not a station of these records", field="station", value=missing[0])
        idx = np.array([position[n] for n in names], dtype=np.intp)
        return Records(
            acceleration=np.ascontiguousarray(self.acceleration[:, idx]),
            dt=self.dt,
            stations=self.stations[idx],
            fingerprint=self.fingerprint,
            provenance=self.provenance,
            **{name: getattr(self, name)[idx] for name in DISTANCES},
        )

    # -- intensity measures, labelled ------------------------------------------------------

    def pga(self, *, threads: int | None = None) -> Any:
        """Peak ground acceleration of each component, an `xarray.DataArray` (component, station), cm/s²."""
        return _xarray.labelled(self, measures.pga(self.acceleration, threads=threads), ("component", "station"),
                                {"component": list(self.components)}, "pga", "cm/s^2")

    def pgv(self, *, threads: int | None = None) -> Any:
        """Peak ground velocity of each component, an `xarray.DataArray` (component, station), cm/s: the peak of
        `integrate` ("velocity"), as `brontide.measures.pgv` defines PGV."""
        return _xarray.labelled(self, measures.pgv(self.acceleration, self.dt, threads=threads),
                                ("component", "station"), {"component": list(self.components)}, "pgv", "cm/s")

    def psa(self, periods_s: npt.ArrayLike, damping: float = 0.05, *, threads: int | None = None) -> Any:
        """Pseudo-spectral acceleration (`brontide.measures.psa`) of each component at `periods_s`.

        An `xarray.DataArray` (component, station, period) in cm/s², with the
        periods (s) as the coordinate ``period``; `damping` is the ratio of critical.
        """
        periods = np.atleast_1d(np.asarray(periods_s, dtype=np.float64))
        values = measures.psa(self.acceleration, self.dt, periods, damping, threads=threads)
        return _xarray.labelled(self, values, ("component", "station", "period"),
                                {"component": list(self.components), "period": ("period", periods, {"units": "s"})},
                                "psa", "cm/s^2")

    def rotd(self, periods_s: npt.ArrayLike, percentile: float = 50.0, damping: float = 0.05, *,
             threads: int | None = None) -> Any:
        """RotD`percentile` of the two horizontals (`brontide.measures.rotd`) at `periods_s`.

        An `xarray.DataArray` (station, period) in cm/s², with the periods (s) as
        the coordinate ``period`` and the percentile as the attribute ``percentile``.
        """
        periods = np.atleast_1d(np.asarray(periods_s, dtype=np.float64))
        values = measures.rotd(self.acceleration[0], self.acceleration[1], self.dt, periods,
                               percentiles=(percentile,), damping=damping, threads=threads)[:, 0]
        out = _xarray.labelled(self, values, ("station", "period"),
                               {"period": ("period", periods, {"units": "s"})}, f"rotd{percentile:g}", "cm/s^2")
        out.attrs["percentile"] = float(percentile)
        return out


def _check_fields(fields: dict[str, Any], path: str) -> None:
    """Refuses, in one line, records a file holds that cannot be right: the step, the shapes, the type."""
    acc = fields["acceleration"]
    n = len(fields["stations"])
    if not (isinstance(acc, np.ndarray) and acc.dtype == np.float32):
        raise InputError(f"must be float32 records, not {getattr(acc, 'dtype', type(acc).__name__)}",
                         field="acceleration", file=path)
    if acc.ndim != 3 or acc.shape[0] != 3 or acc.shape[1] != n:
        raise InputError(f"has shape {acc.shape}; the file's {n} stations need (3, {n}, n_time)",
                         field="acceleration", file=path)
    dt = fields["dt"]
    _checks.check_records(acc, dt, path)
    for name in DISTANCES:
        a = np.asarray(fields[name])
        if a.shape != (n,):
            raise InputError(f"has shape {a.shape}; the file has {n} stations", field=name, file=path)
