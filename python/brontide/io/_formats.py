"""The records formats, in one table the writers, the readers and the run folders share.

Each `RecordFormat` names where a run puts its records in its folder, how they
are written (`brontide.io.write_records`) and read back (`brontide.Records.open`),
and which files of a folder are its records (so a run can refuse, or with
``--overwrite`` remove, another run's records whatever their format, and the
outputs brontide's other commands wrote about them, `derived_outputs`):

========  =====================================  ==========================================
format    in a run folder                        module
========  =====================================  ==========================================
npz       ``records.npz``                        `brontide.io._npz`
zarr      ``records.zarr`` (written by runners)  `brontide.io._zarr`
mseed     ``NET.NAME.mseed``, provenance.json    `brontide.io._obspy`
sac       ``NET.NAME.CHA.sac``, provenance.json  `brontide.io._obspy`
asdf      ``records.h5``                         `brontide.io._asdf`
========  =====================================  ==========================================

Every reader returns the fields of `brontide.Records`, starting at the origin, in cm/s².
A new format is one more entry here and one private module.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from .._errors import InputError
from ._records import Earthquake, RecordsLike

__all__ = ["RecordFormat", "FORMATS", "get", "open_fields", "find_records", "records_in"]

PathLike = str | os.PathLike[str]
Fields = dict[str, Any]


@dataclass(frozen=True)
class RecordFormat:
    """One records format: its name, what a run writes in its folder, its writer and its reader.

    ``run_name``: the file or store a run writes in its folder (``None``: files in
    the folder itself, one or more per station); ``write(records, target, event,
    quantity, network, scenario_toml, **options)`` (options: what only some
    writers take, passed on to them) writes (``None``: the runners write it
    as they go) and returns what was written, for a person to read; ``read(path)``
    the fields of `brontide.Records` from the target.
    """

    name: str
    run_name: str | None
    write: Callable[..., str] | None
    read: Callable[[str], Fields]

    def target(self, folder: PathLike) -> str:
        """Where a run in `folder` writes these records (the file, store or folder)."""
        return os.path.join(folder, self.run_name) if self.run_name else os.fspath(folder)

    def run_files(self, names: Sequence[str], network: str) -> list[str]:
        """The names a run of stations `names` writes in its folder for these records."""
        if self.run_name:
            return [self.run_name]
        from ._obspy import file_names

        return file_names(names, self.name, network)

    def found(self, folder: PathLike) -> list[str]:
        """The names of this format's records in `folder` (empty when it holds none)."""
        if self.run_name:
            return [self.run_name] if os.path.lexists(os.path.join(folder, self.run_name)) else []
        from ._obspy import PROVENANCE_FILE, record_files

        files = record_files(folder)
        own = [f for f in files if f.endswith(f".{self.name}")
               or (self.name == "mseed" and f.endswith(".xml"))]
        if own or (PROVENANCE_FILE in files and _sidecar_format(os.path.join(folder, PROVENANCE_FILE)) == self.name):
            return own + [f for f in files if f == PROVENANCE_FILE]
        return []


def _sidecar_format(path: str) -> str | None:
    """The format a provenance sidecar names; None for one that cannot be read (a pipe is not waited on)."""
    from .._files import read_text

    try:
        doc = json.loads(read_text(path))
    except ValueError:  # InputError included: missing, not a regular file, too large, not UTF-8
        return None
    return str(doc.get("format")) if isinstance(doc, dict) else None


def _write_npz(records: RecordsLike, target: str, event: Earthquake | None, quantity: str, network: str,
               scenario_toml: str, **options: Any) -> str:
    from . import _npz

    _npz.write(records, target, quantity)
    return target


def _write_files(fmt: str) -> Callable[..., str]:
    def write(records: RecordsLike, target: str, event: Earthquake | None, quantity: str, network: str,
              scenario_toml: str, **options: Any) -> str:
        from . import _obspy

        n = _obspy.write_files(records, target, fmt, event=event, quantity=quantity, network=network, **options)
        return f"{n} {fmt} files in {target}"

    return write


def _write_asdf(records: RecordsLike, target: str, event: Earthquake | None, quantity: str, network: str,
                scenario_toml: str, **options: Any) -> str:
    from . import _asdf

    if event is None:
        raise InputError("needs the event (brontide.io.earthquake(scenario))", field="asdf event")
    return _asdf.write(records, target, event, scenario_toml, quantity=quantity, network=network, **options)


def _read_npz(path: str) -> Fields:
    from . import _npz

    return _npz.read_fields(path)


def _read_zarr(path: str) -> Fields:
    from . import _zarr

    return _zarr.read_fields(path)


def _read_asdf(path: str) -> Fields:
    from . import _asdf

    return _asdf.read_fields(path)


def _read_files(path: str) -> Fields:
    from . import _obspy

    return _obspy.read_fields(path)


#: Every records format, in the order a folder holding several is searched.
FORMATS: dict[str, RecordFormat] = {f.name: f for f in (
    RecordFormat("npz", "records.npz", _write_npz, _read_npz),
    RecordFormat("zarr", "records.zarr", None, _read_zarr),
    RecordFormat("mseed", None, _write_files("mseed"), _read_files),
    RecordFormat("sac", None, _write_files("sac"), _read_files),
    RecordFormat("asdf", "records.h5", _write_asdf, _read_asdf),
)}


def get(name: str) -> RecordFormat:
    """The format named `name` (`InputError` for another name)."""
    try:
        return FORMATS[name]
    except KeyError:
        raise InputError(f"is not one of {', '.join(FORMATS)}", field="format", value=name) from None


def find_records(folder: PathLike) -> tuple[str, RecordFormat]:
    """The records of the run folder `folder` and their format: the first format of `FORMATS` it holds."""
    for fmt in FORMATS.values():
        if fmt.found(folder):
            return fmt.target(folder), fmt
    raise InputError("holds no records (records.npz, records.zarr, records.h5, or miniSEED or SAC files with "
                     "their provenance.json)", field="DIR", value=os.fspath(folder))


def records_in(folder: PathLike) -> list[str]:
    """The names of every records file or store in `folder`, of every format."""
    return [name for fmt in FORMATS.values() for name in fmt.found(folder)]


def open_fields(path: PathLike) -> Fields:
    """The fields of `brontide.Records` from `path`: a records file, a Zarr store or a run folder."""
    p = os.fspath(path)
    if os.path.isdir(p):
        if os.path.exists(os.path.join(p, "zarr.json")):
            return FORMATS["zarr"].read(p)
        target, fmt = find_records(p)
        return fmt.read(target)
    if os.path.basename(p) == "provenance.json":
        return _read_files(os.path.dirname(p) or ".")
    return _format_of_file(p).read(p)


def _format_of_file(path: str) -> RecordFormat:
    """The format of the records file `path`: by its extension, else by its first bytes."""
    ext = os.path.splitext(path)[1].lower()
    if ext in (".h5", ".asdf", ".hdf5"):
        return FORMATS["asdf"]
    if ext != ".npz":
        from .._files import open_regular

        try:
            with open_regular(path) as f:
                magic = f.read(8)
        except (OSError, InputError):  # the npz reader names what it cannot read (a pipe is not waited on)
            magic = b""
        if magic.startswith(b"\x89HDF"):
            return FORMATS["asdf"]
    return FORMATS["npz"]


# -- run folders ----------------------------------------------------------------------------------
#
# One rule for every format: a run never writes into a folder holding another
# run's records. The one exception is a Zarr store of the same run (same
# scenario fingerprint, stations and length), which the run resumes. With
# ``overwrite`` the old records, and the event and station files describing
# them, are removed before the run writes anything (`remove_records`).

#: The files beside the records that describe them, removed with them.
_DESCRIBING = ("event.xml", "stations.xml")

#: What brontide's other commands write into a run folder about its records, at their default names: a file
#: is taken to be brontide's by its first bytes (`_DERIVED_FILES`: name -> bytes it starts with, or holds
#: among its first 256); in a folder (`_DERIVED_FOLDERS`: name -> the file name patterns brontide writes
#: there) only files of those names. Anything else, and another program's file of one of these names, is
#: someone else's: left alone. ``flatfile.csv`` (`brontide measures --flatfile`) is not among them: its
#: header is the NGA-West2 flatfile's, which a flatfile of recorded motions has too.
_DERIVED_FILES: dict[str, tuple[bytes, bool]] = {
    "measures.csv": (b"station,latitude_deg,longitude_deg,", True),  # `brontide measures`
    "records.png": (b"Software\x00Matplotlib", False),  # `brontide plot` (Matplotlib's PNG metadata)
    "records.zarr.greens.npz": (b"PK\x03\x04", True),  # the Green's function table a low-band run keeps
}
_DERIVED_FOLDERS: dict[str, tuple[str, ...]] = {
    "compare": ("residuals.csv", "rotd50_*s.png", "compare.html"),  # `brontide compare`
    "validate": ("models.csv", "durations.csv", "rotd_ratio.csv", "correlation.csv", "verdicts.csv",
                 "records.csv", "records_bias.csv", "report.html"),  # `brontide validate`
}


def _is_derived_file(path: str, mark: bytes, at_start: bool) -> bool:
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return False
    return head.startswith(mark) if at_start else mark in head


def derived_outputs(folder: PathLike) -> list[str]:
    """The outputs brontide's commands wrote in the run folder `folder` about its records (names relative to
    it; a folder as ``NAME/``, after its files, to be removed when nothing else is left in it): see
    `_DERIVED_FILES` and `_DERIVED_FOLDERS`. A link among them is refused (`InputError`), never followed."""
    import fnmatch

    from ._atomic import refuse_link

    p = os.fspath(folder)
    out = []
    for name, (mark, at_start) in _DERIVED_FILES.items():
        path = os.path.join(p, name)
        refuse_link(path)
        if _is_derived_file(path, mark, at_start):
            out.append(name)
    for name, patterns in _DERIVED_FOLDERS.items():
        path = os.path.join(p, name)
        refuse_link(path)
        if not os.path.isdir(path):
            continue
        files = sorted(f for f in os.listdir(path) if any(fnmatch.fnmatchcase(f, pat) for pat in patterns))
        for f in files:
            refuse_link(os.path.join(path, f))
        files = [f"{name}/{f}" for f in files if os.path.isfile(os.path.join(path, f))]
        out += files + [f"{name}/"] if files else []
    return out


def _derived_summary(names: list[str]) -> str:
    """``measures.csv, compare/ (3 files)``: the derived outputs `names`, a folder's files counted."""
    parts = []
    for n in names:
        if n.endswith("/"):
            k = sum(1 for m in names if m.startswith(n) and m != n)
            parts.append(f"{n} ({k} file{'s' if k != 1 else ''})")
        elif "/" not in n:
            parts.append(n)
    return ", ".join(parts)


def removed_summary(names: list[str]) -> str:
    """What `remove_records` removed, for a person: the records as `check_run_folder` names them, then the
    outputs about them."""
    derived = [n for n in names if "/" in n or n in _DERIVED_FILES]
    rest = [n for n in names if n not in derived]
    return ", ".join(x for x in (", ".join(rest), _derived_summary(derived)) if x)


def _summary(names: list[str]) -> str:
    files = [n for n in names if n.endswith((".mseed", ".sac"))]
    beside = [n for n in names if n.endswith(".xml")]
    rest = [n for n in names if n not in files and n not in beside]
    if beside:
        rest = [f"{len(beside)} station StationXML files", *rest]
    kinds = sorted({"miniSEED" if n.endswith(".mseed") else "SAC" for n in files})
    parts = [f"{len(files)} {' and '.join(kinds)} files"] if files else []
    return ", ".join(parts + rest)


def check_run_folder(folder: PathLike, fmt: str, *, overwrite: bool, same_run: Callable[[str], None]) -> list[str]:
    """Refuses (`InputError`, changing nothing) a run into `folder` that holds another run's records;
    returns the names `remove_records` must remove first (empty when there is nothing to remove).

    Records of any format count. A Zarr store alone, for a `fmt` zarr run, is
    handed to `same_run` (which refuses a store of another run), and kept to be
    resumed. With `overwrite` every records file or store is to be removed, with
    ``event.xml``, ``stations.xml`` and the outputs about them (`derived_outputs`:
    measures, plot, compare and validate reports, the kept Green's function
    table). Without it, such outputs in a folder with no records are refused too:
    the new records would sit beside outputs about others.
    """
    p = os.fspath(folder)
    if not os.path.isdir(p):
        return []
    found = records_in(p)
    store = FORMATS["zarr"].run_name or ""
    if not found:
        # Outputs about records no longer there would sit beside the new ones as if about them. The kept
        # Green's function table is a cache that a run checks against its own key: no reason to refuse.
        derived = derived_outputs(p)
        stale = [n for n in derived if n != f"{store}.greens.npz"]
        if overwrite:
            return derived
        if stale:
            raise InputError(f"holds outputs about an earlier run's records ({_derived_summary(stale)}), which the "
                             "new records would sit beside: use --overwrite to remove them first, or another --out",
                             field="--out", value=p)
        return []
    from ._atomic import refuse_link

    for name in found:  # a link is refused as such, and never followed or removed
        refuse_link(os.path.join(p, name))
    if overwrite:
        if store in found:
            from . import _zarr

            if _zarr._held(os.path.join(p, store)):  # never removed under a run that is writing it
                raise _zarr._busy(os.path.join(p, store))
        return found + [n for n in _DESCRIBING if os.path.lexists(os.path.join(p, n))] + derived_outputs(p)
    if fmt == "zarr" and found == [store]:
        try:
            same_run(os.path.join(p, store))
        except InputError as e:
            if not e.problem.startswith("holds the records of another"):
                raise
            raise InputError(f"{e.problem}, or --overwrite to remove it first", field=e.field, value=e.value,
                             file=e.file, line=e.line) from None
        return []
    raise InputError(f"holds the records of an earlier run ({_summary(found)}); a run does not mix its records "
                     "with another's: use --overwrite to remove them first, or another --out",
                     field="--out", value=p)


def remove_records(folder: PathLike, names: list[str]) -> None:
    """Removes `names` (found by `check_run_folder`) from `folder`, each at once: a file is unlinked, a store
    renamed out of the way before it is deleted, so no half-removed store is ever left under its name."""
    import shutil

    from ._atomic import refuse_link

    p = os.fspath(folder)
    for name in names:
        path = os.path.join(p, name)
        if name.endswith("/"):  # a folder of derived outputs, once its files are gone: only if nothing is left
            try:
                os.rmdir(path)
            except OSError:  # someone else's files are in it, or it is gone already
                pass
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            refuse_link(path)
            gone = os.path.join(p, f".removing-{os.getpid()}-{name}")
            os.replace(path, gone)
            shutil.rmtree(gone)
        else:
            try:
                os.unlink(path)
            except FileNotFoundError:  # gone already: what was asked
                pass
