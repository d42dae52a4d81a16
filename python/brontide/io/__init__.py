"""Every file brontide reads or writes, behind one surface.

Inputs (`_inputs`): SRF ruptures (`read_srf`, `write_srf`), 1-D crusts
(`read_velocity_model`, `write_velocity_model`) and station lists
(`read_stations`, `write_stations`); every reader raises `InputError` naming the
file, the line and what is wrong there.

Records (`write_records`, and `brontide.Records.open` to read them back), one
private module per on-disk form:

- ``_npz``: one compressed ``.npz`` archive (`brontide.Records.save_npz`);
- ``_zarr``: the resumable Zarr v3 records store the runners write chunk by chunk
  (records, completion mask, station arrays, coordinates xarray reads, attributes),
  and the store of several realisations; also reachable as `brontide.store`;
- ``_xarray``: records as labelled xarray datasets (`brontide.Records.to_xarray`),
  a records store as a lazy, verified dataset (`open_records_dataset`) and a store
  of realisations as one dataset (`open_realisations_dataset`);
- ``_obspy``: ObsPy streams (`brontide.Records.to_obspy`), miniSEED and SAC files
  (with the event and station headers);
- ``_asdf``: one ASDF file (pyasdf): waveforms, StationXML, QuakeML, provenance.

Metadata beside any of them: ``_quakeml`` (the earthquake as an ObsPy Event,
``event.xml``) and ``_stationxml`` (the stations as an ObsPy Inventory,
``stations.xml``); `write_metadata` writes both. ``_quantity`` makes velocity and
displacement from the acceleration records for every writer.

The optional libraries (Zarr, xarray, ObsPy, pyasdf) are imported when a file of theirs is
written or read, never with this package. Every records format is one entry of
the table in ``_formats`` (its place in a run folder, its writer and its reader),
which `write_records`, `brontide.Records.open` and the run folders' checks share;
a new format is one more entry there and one private module.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Protocol

from .._errors import InputError
from . import _atomic, _formats
from ._atomic import refuse_link
from ._inputs import read_srf, read_stations, read_velocity_model, write_srf, write_stations, write_velocity_model
from ._obspy import check_station_codes
from ._quakeml import DEFAULT_ORIGIN_TIME, ScenarioLike, earthquake, parse_origin_time
from ._quantity import DEFAULT_CORNER_HZ, check_quantity, integrate
from ._records import CHANNELS, COMPONENTS, DISTANCES, QUANTITIES, Earthquake, RecordsLike
from ._xarray import open_realisations_dataset, open_records_dataset

__all__ = [
    "read_srf",
    "write_srf",
    "read_velocity_model",
    "write_velocity_model",
    "read_stations",
    "write_stations",
    "write_records",
    "write_metadata",
    "check_station_codes",
    "earthquake",
    "parse_origin_time",
    "Earthquake",
    "integrate",
    "QUANTITIES",
    "open_realisations_dataset",
    "open_records_dataset",
    "write_scenario",
    "output_files",
    "refuse_link",
    "RECORD_FORMATS",
    "COMPONENTS",
    "CHANNELS",
    "DISTANCES",
]

PathLike = str | os.PathLike[str]

#: The formats `write_records` writes: a file (npz, asdf), a folder of files (mseed, sac).
#: Zarr stores are written by the runners as the chunks finish (``store=``).
RECORD_FORMATS = tuple(name for name, fmt in _formats.FORMATS.items() if fmt.write is not None)


def write_records(records: RecordsLike, path: PathLike, format: str = "npz", *, event: Earthquake | None = None,
                  quantity: str = "acceleration", network: str = "SY", scenario_toml: str = "") -> str:
    """Writes `records` to `path` in `format`; returns what was written, for a person to read.

    ``npz``: the file `path`. ``mseed`` and ``sac``: one file per station (miniSEED,
    float32) or per station and channel (SAC) in the folder `path`, which must
    exist; station names longer than the format's codes are refused. ``asdf``: the
    ASDF file `path` (refused if it exists), which needs `event`.

    `quantity` is acceleration (cm/s²), velocity (cm/s) or displacement (cm),
    integrated as `integrate` does. `event` (`earthquake(scenario)`) fills the
    event headers of SAC files and starts the traces at its origin time;
    `network` is the network code of mseed, sac and asdf; `scenario_toml` (the
    scenario's TOML text) goes into an ASDF file's provenance.
    """
    check_quantity(quantity)
    fmt = _formats.FORMATS.get(format)
    if fmt is None or fmt.write is None:
        raise InputError(f"is not one of {', '.join(RECORD_FORMATS)}" + (
            " (a zarr store is written by the runners as the chunks finish: store=)" if fmt else ""),
            field="format", value=format)
    return fmt.write(records, os.fspath(path), event, quantity, network, scenario_toml)


def write_metadata(records: RecordsLike, folder: PathLike, event: Earthquake, *, quantity: str = "acceleration",
                   network: str = "SY") -> list[str]:
    """Writes ``event.xml`` (QuakeML: the event) and ``stations.xml`` (StationXML: the stations, with the
    unit of `quantity`) into `folder`; returns their names."""
    from . import _quakeml, _stationxml

    return [_quakeml.write_event(event, os.path.join(folder, "event.xml")),
            _stationxml.write_inventory(records, os.path.join(folder, "stations.xml"), network, quantity)]
class _Saves(Protocol):
    def save(self, path: PathLike, *, inline: bool = False) -> None: ...


def write_scenario(scenario: _Saves, path: PathLike) -> list[str]:
    """Writes `scenario` (`brontide.Scenario.save`: the TOML and its segments sidecar) whole or not at all.

    Both files are written under temporary names and moved into place only when
    both are complete; returns the names written, beside `path`.
    """
    p = os.fspath(path)
    folder, name = os.path.split(p)
    stem = os.path.splitext(name)[0]
    names = [f"{stem}.segments.npz", name]  # the sidecar first: the TOML names it
    with _atomic.replacing_folder_files(folder or ".", names) as tmp:
        scenario.save(os.path.join(tmp, name))
    return names


def output_files(names: Sequence[str], format: str, network: str = "SY") -> list[str]:
    """The files (or the store folder) `brontide run` writes for stations `names` in `format`, and the
    event and stations files beside them."""
    return [*_formats.get(format).run_files(names, network), "event.xml", "stations.xml"]
