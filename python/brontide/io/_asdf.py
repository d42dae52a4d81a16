"""Records as one ASDF file (``records.h5``): waveforms, StationXML, the QuakeML event and provenance.

Written with pyasdf (the ``[asdf]`` extra), imported when a file is written:

- the event of `brontide.io._quakeml` (QuakeML), which every waveform names;
- per station its three traces (tag ``{event id}_synthetic``, `waveform_tag`;
  int32 counts or float32 values of the quantity written, after a pre-event
  window: see `brontide.io._samples` and `brontide.io._quantity`) and its
  StationXML (`brontide.io._stationxml`: channels, coordinates, the unit of the
  values and each channel's sensitivity);
- provenance: a W3C PROV document (SEIS-PROV terms) saying that brontide, its
  version, simulated the waveforms, and the auxiliary data item
  ``Provenance/brontide``: the scenario as self-contained TOML text (UTF-8 bytes),
  with its fingerprint, what made the records (brontide's version, build and
  vector path) and the quantity as parameters;
- the station table (`brontide.io._station_table`): the auxiliary data item
  ``StationTable/brontide``, JSON as UTF-8 bytes.

`read_fields` reads the file back: the samples from the origin of the event on
(as `brontide.io._obspy.trace_values` does), turned into the records' unit with
each channel's StationXML gain.

Stations are written a few at a time, so a file of many stations never holds
their records in memory a second time. A file that exists is refused (ASDF files
are not resumed: a run to resume writes a Zarr store).
"""

from __future__ import annotations

import io
import json
import os
import warnings
from collections.abc import Mapping
from importlib.metadata import version
from typing import Any

import numpy as np

from .._errors import InputError
from . import _samples, _station_table
from ._files import write_file
from ._obspy import to_stream, trace_values
from ._quakeml import event_id, to_event
from ._records import QUANTITIES, Earthquake, RecordsLike
from ._stationxml import stream_gains, to_inventory

__all__ = ["write", "read_fields", "check_new", "waveform_tag", "TAG", "FILE_NAME"]

PathLike = str | os.PathLike[str]

#: The label of every waveform: its tag is ``{event id}_synthetic`` (`waveform_tag`).
TAG = "synthetic"
#: The file name `brontide run --format asdf` writes in its folder.
FILE_NAME = "records.h5"
#: The auxiliary data type of the station table (`brontide.io._station_table`), at path ``brontide``.
TABLE_TYPE = "StationTable"
_STATIONS_PER_WRITE = 64


def check_new(path: PathLike) -> None:
    """Refuses (`InputError`) an ASDF file that exists: it is not overwritten or resumed."""
    if os.path.exists(path):
        raise InputError("exists; ASDF files are not resumed or overwritten: remove it or write elsewhere",
                         file=os.fspath(path))


def _provenance(event: Earthquake, quantity: str) -> Any:
    import prov.model

    doc = prov.model.ProvDocument()
    doc.add_namespace("seis_prov", "http://seisprov.org/seis_prov/0.1/#")
    key = (event.fingerprint or "scenario")[:16]
    agent = doc.agent(f"seis_prov:sp001_sa_{key}", other_attributes=[
        ("prov:label", "brontide"), ("prov:type", prov.model.PROV["SoftwareAgent"]),
        ("seis_prov:software_name", "brontide"), ("seis_prov:software_version", version("brontide"))])
    activity = doc.activity(f"seis_prov:sp001_ws_{key}", other_attributes=[
        ("prov:label", "Waveform Simulation"), ("prov:type", "seis_prov:waveform_simulation"),
        ("seis_prov:scenario_fingerprint", event.fingerprint), ("seis_prov:quantity", quantity)])
    entity = doc.entity(f"seis_prov:sp001_wf_{key}", other_attributes=[
        ("prov:label", "Waveform Trace"), ("prov:type", "seis_prov:waveform_trace")])
    doc.wasAssociatedWith(activity, agent)
    doc.wasGeneratedBy(entity, activity)
    return doc


def write(records: RecordsLike, path: PathLike, event: Earthquake, scenario_toml: str = "",
          quantity: str = "acceleration", network: str = "SY",
          extra: Mapping[str, str] | None = None, *, sample_format: str = _samples.DEFAULT_SAMPLE_FORMAT,
          pre_event_s: float = _samples.DEFAULT_PRE_EVENT_S) -> str:
    """Writes the ASDF file `path` (which must not exist); returns its name.

    `scenario_toml` is the scenario's self-contained TOML text, kept in the file's
    provenance item with the fingerprint and the version; `extra` adds parameters
    to it. `sample_format` and `pre_event_s` are those of `brontide.io._samples`.
    """
    check_new(path)
    with warnings.catch_warnings():  # pyasdf and ObsPy import with deprecation warnings of their own
        warnings.simplefilter("ignore", DeprecationWarning)
        import pyasdf

    quakeml = to_event(event)
    tag = waveform_tag(event)

    def put(name: str) -> None:
        with _FirstFailureFile(name) as f:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ds = pyasdf.ASDFDataSet(f, mode="w", compression="gzip-3")  # our own temporary file
            try:
                ds.add_quakeml(quakeml)
                ds.add_provenance_document(_provenance(event, quantity), name="brontide")
                parameters = {**{k: str(v) for k, v in records.provenance.items()},
                              "fingerprint": event.fingerprint, "brontide_version": version("brontide"),
                              "quantity": quantity, "unit": QUANTITIES[quantity][0],
                              "sample_format": sample_format, "pre_event_s": str(pre_event_s),
                              "waveform_tag": tag, "content": "the scenario as TOML, UTF-8", **(extra or {})}
                ds.add_auxiliary_data(data=np.frombuffer(scenario_toml.encode("utf-8"), dtype=np.uint8).copy(),
                                      data_type="Provenance", path="brontide", parameters=parameters)
                table = json.dumps(_station_table.table(records, network)).encode("utf-8")
                ds.add_auxiliary_data(data=np.frombuffer(table, dtype=np.uint8).copy(), data_type=TABLE_TYPE,
                                      path="brontide", parameters={"content": "the station table as JSON, UTF-8"})
                n = len(records.stations)
                for start in range(0, n, _STATIONS_PER_WRITE):
                    part = slice(start, min(start + _STATIONS_PER_WRITE, n))
                    stream = to_stream(records, event=event, quantity=quantity, network=network, stations=part,
                                       sample_format=sample_format, pre_event_s=pre_event_s)
                    ds.add_waveforms(stream, tag=tag, event_id=quakeml)
                    ds.add_stationxml(to_inventory(records, network=network, quantity=quantity, stations=part,
                                                   counts_per_si=stream_gains(stream)))
            finally:
                ds._ASDFDataSet__file.close()  # pyasdf's own closing, when its data set goes, only warns
                del ds
            f.check()

    return write_file(path, put)


def waveform_tag(event: Earthquake) -> str:
    """The tag of every waveform of the ASDF file of `event`: ``{event id}_synthetic``
    (`brontide.io._quakeml.event_id`), the ``{event id}_{label}`` form of the waveforms processing tools put
    beside them (gmprocess)."""
    return f"{event_id(event)}_{TAG}"


class _FirstFailureFile(io.FileIO):
    """The temporary file HDF5 writes through (as a Python file): the first failed write (a full disk) is kept
    and raised by `check` once HDF5 is done, and every write after it is dropped as if made.

    HDF5 does not report many failed writes to its caller (it meets them while freeing its objects, prints
    them as it goes, and may crash on the broken file); given a file that does not fail, it finishes, and the
    file, known to be broken, is then removed.
    """

    def __init__(self, name: str) -> None:
        super().__init__(name, "w+")
        self.failure: OSError | None = None

    def write(self, data: Any) -> int:
        size = memoryview(data).nbytes
        if self.failure is None:
            try:
                written = super().write(data)
                return size if written is None else written
            except OSError as e:
                self.failure = OSError(e.errno, e.strerror)
        return size

    def truncate(self, size: int | None = None) -> int:
        if self.failure is None:
            try:
                return super().truncate(size)
            except OSError as e:
                self.failure = OSError(e.errno, e.strerror)
        return self.tell() if size is None else size

    def __fspath__(self) -> str:  # pyasdf keeps the name of the file it is given
        return str(self.name)

    def check(self) -> None:
        """Raises the first failure of a write, if there was one."""
        if self.failure is not None:
            raise self.failure


def read_fields(path: PathLike) -> dict[str, Any]:
    """The fields of `brontide.Records` from an ASDF file `write` wrote."""
    p = os.fspath(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import pyasdf
        from obspy import UTCDateTime

        from ._provenance import KEYS
        from ._records import CHANNELS
        from ._stationxml import unit_scales
    if not os.path.isfile(p):
        raise InputError("is missing", file=p)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = pyasdf.ASDFDataSet(p, mode="r")
    except Exception as e:  # h5py and pyasdf raise many kinds for a file that is not ASDF
        raise InputError(f"is not a readable ASDF file ({type(e).__name__}: {e})", file=p) from None
    try:
        aux = ds.auxiliary_data
        if "Provenance" not in aux.list() or TABLE_TYPE not in aux.list():
            raise InputError("is not an ASDF file of brontide records with their station table (written by an "
                             "older brontide, or by another program); write the records again", file=p)
        params = dict(aux["Provenance"]["brontide"].parameters)
        quantity = str(params.get("quantity", "acceleration"))
        if quantity != "acceleration":
            raise InputError(f"holds {quantity} records, not acceleration; brontide.Records hold acceleration: "
                             "read them with pyasdf", file=p)
        try:
            doc = json.loads(bytes(np.asarray(aux[TABLE_TYPE]["brontide"].data)).decode("utf-8"))
        except ValueError as e:
            raise InputError(f"holds a station table that cannot be read ({e})", file=p) from None
        fields = _station_table.fields(doc, p)
        network, n_time, dt = fields.pop("network"), fields.pop("n_time"), fields["dt"]
        events = ds.events
        if len(events) != 1:
            raise InputError(f"holds {len(events)} events, not the one of its records", file=p)
        origin = (events[0].preferred_origin() or events[0].origins[0]).time
        stations = fields["stations"]
        acc = np.empty((3, len(stations), n_time), dtype=np.float32)
        start = UTCDateTime(origin)
        held = set(ds.waveforms.list())  # the file's stations, listed once, not once per station
        for i, name in enumerate(stations.name):
            code = f"{network}.{name}"
            if code not in held:
                raise InputError("has no waveforms of a station of its table", field=code, file=p)
            wf = ds.waveforms[code]
            scales = unit_scales(wf.StationXML, p)
            tags = list(wf.get_waveform_tags())
            if TAG not in tags and len(tags) != 1:
                raise InputError(f"holds waveforms tagged {', '.join(tags) or 'nothing'}, not {TAG} alone",
                                 field=code, file=p)
            stream = wf[TAG if TAG in tags else tags[0]]
            for c, channel in enumerate(CHANNELS):
                traces = [tr for tr in stream if tr.stats.channel == channel]
                if len(traces) != 1 or (network, name, channel) not in scales:
                    raise InputError(f"holds {len(traces)} {TAG} traces of channel {channel} (and its response "
                                     f"{'is' if (network, name, channel) in scales else 'is not'} there), not one",
                                     field=code, file=p)
                acc[c, i] = trace_values(traces[0], start, dt, n_time, scales[(network, name, channel)], p)
        provenance = {k: str(params[k]) for k in KEYS if k in params}
        return dict(acceleration=acc, fingerprint=str(params.get("fingerprint", "")), provenance=provenance,
                    **fields)
    finally:
        del ds
