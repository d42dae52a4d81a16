"""The records store: a Zarr v3 folder that collects a run's records chunk by chunk and survives interruption.

Layout of ``<name>.zarr`` (format ``brontide-records-2``):

- ``acceleration``: float32 (component, station, time), cm/s², stored in chunks
  of (3, chunk_size, n_time): one run chunk is one storage chunk;
- ``done``: bool (chunk,), one storage chunk per entry, set only after the chunk's
  records and checksum are written, so a chunk cut off half-way is simply run again;
- ``checksum``: uint8 (chunk, 32), each finished chunk's SHA-256 of the store's
  fingerprints, the chunk's index and its float32 little-endian records in C
  order (`_digest`), written after the records: a chunk is accepted only at its
  own place in its own store;
- per-station arrays (station,): ``longitude_deg``, ``latitude_deg``, ``kappa_s``,
  ``q_frequency_exponent``, ``vs30_m_s``, ``station_seed``, ``rrup_km``, ``rjb_km``,
  ``rhyp_km``, ``azimuth_deg``;
- the coordinates of the three dimensions: ``component`` (090, 000, up),
  ``station`` (the names) and ``time`` (s from the origin, float64); every array
  with a unit names it in its ``units`` attribute;
- attributes: ``fingerprint`` (the scenario's), ``stations_fingerprint``,
  ``station_name``, ``seed``, ``dt``, ``n_time``, ``chunk_size``, ``components``, ``format``,
  and what made the store: ``brontide_version``, ``brontide_build``, ``brontide_vector_path``,
  ``brontide_transform_plans``; last, ``integrity``: the SHA-256 of each of those
  attributes, of each per-station array and coordinate, and of the layout of
  ``acceleration``, ``done`` and ``checksum`` (shape, chunks, type, fill value,
  dimensions), as they were when the store was made.

Every array names its dimensions and ``acceleration`` lists the per-station
arrays as its coordinates, so ``xarray.open_zarr(path)`` opens a store lazily as a
labelled dataset (Zarr v3's fill value does not mask data there), though unverified:
`brontide.io.open_records_dataset` opens the same dataset verified.

A store is valid at every moment: it is made whole in a temporary folder beside
it and renamed into place, and afterwards the mask names exactly the chunks whose
records are complete. Every opening (`open_store`: each reader and the resume)
first checks the folder (no link and nothing but folders and regular files in it,
so no reader follows a link out of the store or waits on a pipe) and then the
metadata against ``integrity``, refusing what was altered or deleted by name.
Finished chunks are verified against their checksums when a store is read
(`read_fields`, and chunk by chunk as `lazy_acceleration` and
`brontide.io.open_records_dataset` read them) or resumed (`create_or_open`): a
damaged one is refused naming its stations, or unmarked so that the run computes
it again. One process writes a store at a time, on any host that shares it: the
lock file ``.<name>.zarr.lock`` beside it (`brontide.io._lock`). Stores of the
earlier format ``brontide-records-1`` are refused in one line. A store of several
realisations (format ``brontide-realisations-1``) is a group whose member
``rNNNN`` is the records store of realisation NNNN.

Zarr is the ``[store]`` extra: it is imported when a store is opened, not with this module.
"""

from __future__ import annotations

import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import threading
import warnings
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, BinaryIO, cast

import numpy as np
import numpy.typing as npt

from .._errors import BrontideWarning, InputError
from .._files import open_regular
from ..stations import Stations
from . import _atomic, _lock as _locks, _provenance
from ..geometry import Distances
from ._records import COMPONENTS as _COMPONENTS, DISTANCES, LATER_DISTANCES, UNITS

if TYPE_CHECKING:
    import zarr

__all__ = ["create_or_open", "check_writable", "stations_done", "release", "lock_token", "repair", "damaged_chunks", "open_store", "open_complete", "completed", "write_chunk", "chunk_slices",
           "chunk_size_of", "read_stations", "get_array", "read", "read_fields", "lazy_acceleration",
           "member_name", "open_realisations", "finish_realisations", "read_realisations",
           "FORMAT", "REALISATIONS_FORMAT", "COMPONENTS", "DISTANCES"]

PathLike = str | os.PathLike[str]
FORMAT = "brontide-records-2"
#: Earlier formats, refused in one line: their checksums covered neither a chunk's place nor the metadata.
_OLD_FORMATS = ("brontide-records-1",)
#: Format of a store of several realisations: a group of records stores, one per realisation.
REALISATIONS_FORMAT = "brontide-realisations-1"
COMPONENTS = list(_COMPONENTS)
_STATION_ARRAYS = ("longitude_deg", "latitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s", "station_seed")
_COORDINATES = ("component", "station", "time")
_MEMBERS = {"acceleration", "done", "checksum", *_STATION_ARRAYS, *DISTANCES, *_COORDINATES}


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
    distances: Distances,
    added: Mapping[str, str] | None = None,
) -> zarr.Group:
    """Opens the store at `path` for this run, creating it when it does not exist, and takes its writer's lock.

    An existing store must hold the same scenario (fingerprint, which includes the
    package version) and the same station list; it keeps its own chunk size,
    whatever `chunk_size` says. A store is created whole in a temporary folder
    beside `path` and renamed into place, so a creation cut off at any point leaves
    no store (and the leftover folder is removed by the next run); a store left
    unfinished by an older version is recognised and made again. Only one process
    writes a store at a time, on any host: the lock is taken before anything else
    and held until `release(path)`, and a second writer is refused. The store's
    metadata is verified (`open_store`); finished chunks are verified against their
    checksums, and a damaged one is reported (a warning naming its stations) and
    unmarked, so that the run computes it again. `added` holds the provenance entries
    of what the package adds to the records (`brontide._site.describe`); they are
    written with the store, so its integrity digests cover them.
    """
    p = os.fspath(path)
    _atomic.refuse_link(p)
    os.makedirs(os.path.dirname(os.path.abspath(p)), exist_ok=True)
    _lock(p)
    try:
        state = _identify(p)
        if state == "unfinished":
            shutil.rmtree(p)  # only our own members, checked by `_identify`; nobody else writes it (the lock)
            state = "absent"
        if state == "absent":
            _create(p, fingerprint=fingerprint, stations=stations, n_time=n_time, dt=dt, chunk_size=chunk_size,
                    distances=distances, added=dict(added or {}))
        _remove_partial_writes(p)
        g = open_store(p, mode="r+")
        _check_identity(g, p, fingerprint, stations, n_time)
        for text in repair(g, p):
            warnings.warn(text, BrontideWarning, stacklevel=3)
    except BaseException:
        release(p)
        raise
    return g


#: The temporary name under which Zarr writes a file of the store before renaming it into place.
_PARTIAL_WRITE = re.compile(r".+\.[0-9a-f]{32}\.partial")


def _remove_partial_writes(p: str) -> None:
    """Removes the temporary files of writes that a killed writer of the store left inside it (a failed
    write removes its own). Called with the store's lock held: no other writer runs. Links are not followed."""
    for root, _, files in os.walk(p):
        for name in files:
            if _PARTIAL_WRITE.fullmatch(name):
                try:
                    os.unlink(os.path.join(root, name))
                except OSError:
                    pass


def check_writable(path: PathLike, *, fingerprint: str, stations: Stations, n_time: int) -> None:
    """Refuses, changing nothing, a store at `path` this run could not write (another run's, damaged, a link).

    `create_or_open` makes the same checks; this lets the command line refuse a
    run before it writes anything else into the output folder.
    """
    p = os.fspath(path)
    _atomic.refuse_link(p)
    if _identify(p) == "store":
        g = open_store(p, mode="r")
        _check_identity(g, p, fingerprint, stations, n_time)
        if _held(p):
            raise _busy(p)


_REQUIRED = ("format", "fingerprint", "stations_fingerprint", "station_name", "seed", "dt", "n_time", "chunk_size",
             "components", "integrity")
_CREATING = ".creating-"


def _root_document(p: str) -> dict[str, Any]:
    """The store's root ``zarr.json``, read as JSON: refuses a damaged one in one line."""
    doc_path = os.path.join(p, "zarr.json")
    try:
        with _open_member(doc_path) as f:
            doc = json.loads(f.read().decode("utf-8"))
        if not isinstance(doc, dict):
            raise ValueError("not a JSON object")
    except FileNotFoundError:
        raise InputError("is missing; the store cannot be identified", file=doc_path) from None
    except (ValueError, UnicodeDecodeError) as e:
        raise InputError(f"is damaged ({type(e).__name__}: {str(e).splitlines()[0][:80]}); the store cannot be "
                         f"identified: delete the folder {p} and run the same command again to make it anew",
                         file=doc_path) from None
    return doc


def _identify(p: str) -> str:
    """What is at `p`: ``absent`` (nothing, or an empty folder), ``store`` (a complete store, perhaps another
    run's), ``unfinished`` (a store whose creation an older version left cut off); anything else is refused."""
    if not os.path.lexists(p):
        return "absent"
    if not os.path.isdir(p):
        raise InputError("exists and is not a folder; refusing to write into it", field="store", file=p)
    entries = set(os.listdir(p))
    if not entries:
        return "absent"
    ours = entries <= _MEMBERS | {"zarr.json"}
    if ours:
        _check_tree(p)  # before anything in it is read or removed (a store found here is checked when opened)
    if "zarr.json" not in entries:
        if ours:
            return _unfinished(p)
        raise InputError("exists and is not a records store; refusing to write into it", field="store", file=p)
    doc = _root_document(p)
    attrs = doc.get("attributes") or {}
    if not isinstance(attrs, dict):
        attrs = {}
    fmt = attrs.get("format")
    if fmt in _OLD_FORMATS:
        raise _old_format(p, str(fmt))
    if fmt == FORMAT and all(k in attrs for k in _REQUIRED):
        return "store"
    if fmt in (None, FORMAT) and doc.get("node_type") == "group" and ours:
        return _unfinished(p)  # attributes are written last: a creation cut off before they all were
    raise InputError("exists and is not a records store; refusing to write into it", field="store", file=p)


def _unfinished(p: str) -> str:
    """``unfinished`` for our arrays without (all) their attributes, as long as they hold no records: a
    creation that was cut off. With records, the store was damaged afterwards: it is not removed."""
    chunks = os.path.join(p, "acceleration", "c")
    if os.path.isdir(chunks) and os.listdir(chunks):
        raise InputError("holds records but its attributes are missing or incomplete, so it cannot be identified: "
                         f"delete the folder {p} and run the same command again to make it anew", field="store",
                         file=p)
    return "unfinished"


def _old_format(p: str, fmt: str) -> InputError:
    return InputError(f"is a store of the earlier format {fmt}, which this version does not read or resume "
                      "(its checksums covered neither a chunk's place nor the metadata); read it with the "
                      "version that made it, or delete it and run again to make it anew", field="store", file=p)


def _open_member(path: str) -> BinaryIO:
    """A file of a store opened for reading: never through a link, never waiting on a pipe."""
    try:
        return open_regular(path, follow_links=False)
    except InputError:  # a folder, a pipe, a device or a socket
        raise InputError("is not a regular file; a records store holds only folders and files", field="store",
                         file=path) from None


def _check_tree(p: str) -> None:
    """Refuses a store folder holding a link or a special file (a pipe, device or socket) anywhere inside.

    A store is written by brontide only, as folders and regular files: a link in it
    would make a run write, or a reader read, outside the store, and a pipe would
    make a reader wait for ever. Listing the folder reads no file.
    """
    pending = [p]
    while pending:
        folder = pending.pop()
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.is_symlink():
                    raise InputError("is a link inside a records store; a store holds no links (a run would "
                                     "write through it outside the store): remove it, or delete the store and run "
                                     "again", field="store", file=entry.path)
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                elif not entry.is_file(follow_symlinks=False):
                    raise InputError("is not a regular file (a pipe, a device or a socket) inside a records "
                                     "store; remove it, or delete the store and run again", field="store",
                                     file=entry.path)


def _check_identity(g: zarr.Group, p: str, fingerprint: str, stations: Stations, n_time: int) -> None:
    theirs = g.attrs.get("fingerprint")
    if theirs != fingerprint:
        meta = {k: g.attrs.get(k) for k in _provenance.KEYS}
        here = _provenance.provenance()
        if _provenance.record_identity(meta) != _provenance.record_identity(here):
            raise InputError(f"holds records made by {_provenance.describe_version(meta)}; this is "
                             f"{_provenance.describe_version(here)}, and records of two versions are not mixed in "
                             "one store: use another output folder, or finish it with the version that began it",
                             field="store", file=p)
        raise InputError(f"holds the records of another scenario (its fingerprint {theirs} is not this "
                         f"scenario's {fingerprint}); use another output folder", field="store", file=p)
    if g.attrs.get("stations_fingerprint") != stations.fingerprint():
        raise InputError("holds the records of another station list; use another output folder",
                         field="store", file=p)
    if g.attrs.get("n_time") != n_time:  # cannot happen with equal fingerprints
        raise InputError("holds records of another length", field="store", file=p)


def _create(p: str, **layout: Any) -> None:
    """Makes the store in a temporary folder beside `p` and renames it into place; the caller holds the lock.

    Only a run holding the store's lock makes its temporary folders, so those found
    now are leftovers of creations that were cut off, and are removed.
    """
    parent, base = os.path.split(os.path.abspath(p))
    prefix = f".{base}{_CREATING}"
    for name in os.listdir(parent):
        if name.startswith(prefix):
            shutil.rmtree(os.path.join(parent, name), ignore_errors=True)
    tmp = os.path.join(parent, f"{prefix}{secrets.token_hex(4)}")
    os.mkdir(tmp)
    try:
        try:
            _make(tmp, **layout)
        except OSError as e:  # a full disk: the store is not made
            raise _atomic.failed(e, p, "nothing was written there") from None
        try:
            os.rename(tmp, p)  # onto nothing or an empty folder
        except OSError as e:
            if e.errno not in (errno.EEXIST, errno.ENOTEMPTY):
                raise
            # Something was put there meanwhile by hand: the caller's checks refuse it.
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _make(
    p: str,
    *,
    fingerprint: str,
    stations: Stations,
    n_time: int,
    dt: float,
    chunk_size: int,
    distances: Distances,
    added: Mapping[str, str],
) -> None:
    n = len(stations)
    chunk_size = max(1, min(chunk_size, max(n, 1)))
    n_chunk = len(chunk_slices(n, chunk_size))
    g = cast("zarr.Group", _zarr().open_group(p, mode="a", zarr_format=3))
    g.create_array("acceleration", shape=(3, n, n_time), chunks=(3, chunk_size, max(n_time, 1)),
                   dtype="float32", fill_value=0.0, dimension_names=["component", "station", "time"],
                   attributes={"units": "cm/s^2", "long_name": "ground acceleration",
                               "coordinates": " ".join((*_STATION_ARRAYS, *DISTANCES))})
    g.create_array("done", shape=(n_chunk,), chunks=(1,), dtype="bool",
                   fill_value=False, dimension_names=["chunk"])
    g.create_array("checksum", shape=(n_chunk, 32), chunks=(1, 32), dtype="uint8", fill_value=0,
                   dimension_names=["chunk", "sha256"],
                   attributes={"long_name": "SHA-256 of the chunk's float32 little-endian records, C order"})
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
    for name in DISTANCES:
        arrays[name] = getattr(distances, name)
    for name, a in arrays.items():
        dim = name if name in _COORDINATES else "station"
        dtype: Any = str if a.dtype.kind == "U" else a.dtype
        arr = g.create_array(name, shape=a.shape, chunks=(max(len(a), 1),), dtype=dtype, dimension_names=[dim],
                             attributes={"units": UNITS[name]} if name in UNITS else {})
        if len(a):
            arr[...] = a
    g.attrs.update({
        "format": FORMAT,
        "fingerprint": fingerprint,
        "stations_fingerprint": stations.fingerprint(),
        "station_name": list(stations.name),
        "seed": int(stations.seed),
        "dt": float(dt),
        "n_time": int(n_time),
        "chunk_size": int(chunk_size),
        "components": COMPONENTS,
        **_provenance.provenance(),
        **added,
    })
    # Last: the digests of what was just written, as a reader will see it.
    g.attrs["integrity"] = {name: digest for name, digest in _observed(g).items() if digest is not None}
    # The layout in one document, so that readers (xarray among them) open the store without a
    # listing; the layout never changes after this, only the chunks, the checksums and the mask are written.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Zarr warns that consolidated metadata is not yet standard; we read it ourselves
        _zarr().consolidate_metadata(p)


# -- one writer per store -----------------------------------------------------------------

_LOCKS: dict[str, _locks.Lock] = {}
_LOCKS_GUARD = threading.Lock()


def _busy(p: str) -> InputError:
    return InputError("is being written by another run at this moment; wait until it ends (or stop it), then "
                      "run again", field="store", file=p)


def _lock(p: str) -> None:
    """Takes the writer's lock of the store at `p` (`brontide.io._lock`: it holds across hosts)."""
    key = os.path.abspath(p)
    with _LOCKS_GUARD:
        if key in _LOCKS:
            raise _busy(p)
        _LOCKS[key] = _locks.acquire(p)


def _held(p: str) -> bool:
    """Whether a writer holds the store's lock now."""
    return os.path.abspath(p) in _LOCKS or _locks.holder(p) is not None


def _check_held(store: zarr.Group, token: str | None) -> None:
    """Refuses to write on when the store's lock was taken over by another run.

    The lock is this process's, or (`token`) the one a Dask client holds for its workers.
    """
    root = getattr(store.store, "root", None)
    path = os.path.abspath(os.fspath(root)) if root is not None else None
    held = _LOCKS.get(path) if path is not None else None
    if held is not None:
        held.check()
    elif token is not None and path is not None:
        _locks.check_token(path, token)


def lock_token(path: PathLike) -> str | None:
    """The token of the lock this process holds on the store at `path`, for writers it starts elsewhere."""
    held = _LOCKS.get(os.path.abspath(os.fspath(path)))
    return None if held is None else held.token


def release(path: PathLike) -> None:
    """Releases the writer's lock `create_or_open` took on the store at `path` (nothing when none is held)."""
    with _LOCKS_GUARD:
        held = _LOCKS.pop(os.path.abspath(os.fspath(path)), None)
    if held is not None:
        held.release()


# -- checksums ----------------------------------------------------------------------------


def _digest_prefix(store: zarr.Group) -> bytes:
    """What every chunk's checksum of `store` begins with: the store's fingerprints."""
    return f"{store.attrs.get('fingerprint')}\0{store.attrs.get('stations_fingerprint')}\0".encode()


def _digest_after(prefix: bytes, index: int, array: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The checksum of chunk `index` of a store whose `_digest_prefix` is `prefix`."""
    h = hashlib.sha256(prefix + f"chunk {index}\0".encode())
    h.update(np.ascontiguousarray(array, dtype="<f4").data)  # the records' bytes, hashed in place
    return np.frombuffer(h.digest(), dtype=np.uint8)


def _digest(store: zarr.Group, index: int, array: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """A chunk's checksum: SHA-256 of the store's fingerprints, the chunk's index and its records.

    Bound to the store and the place: a chunk copied over another, or from another
    store, with its checksum does not match there.
    """
    return _digest_after(_digest_prefix(store), index, array)


def _stations_text(slices: list[slice], chunks: list[int], names: list[str]) -> str:
    parts = []
    for i in chunks[:5]:
        s = slices[i]
        first, last = names[s.start], names[s.stop - 1]
        parts.append(f"chunk {i} (stations {s.start + 1}-{s.stop}: {first}..{last})" if s.stop - s.start > 1
                     else f"chunk {i} (station {s.start + 1}: {first})")
    more = f" and {len(chunks) - 5} more" if len(chunks) > 5 else ""
    return ", ".join(parts) + more


def _verified_block(acc: Any, prefix: bytes, i: int, where: slice, expected: bytes
                    ) -> npt.NDArray[np.float32] | None:
    """The records of chunk `i` (stations `where`) of the ``acceleration`` array `acc` of a store whose
    `_digest_prefix` is `prefix`, when they read back whole and match the checksum `expected`; else None."""
    try:
        block = np.asarray(acc[:, where, :], dtype=np.float32)
    except Exception:  # a truncated or garbled chunk file: the codec cannot read it
        return None
    return block if _digest_after(prefix, i, block).tobytes() == expected else None


def damaged_chunks(store: zarr.Group, out: npt.NDArray[np.float32] | None = None) -> list[int]:
    """The finished chunks that are missing, truncated or do not match their checksums.

    With `out` (3, n_station, n_time), the records of the sound chunks are copied
    into it.
    """
    acc, sums = get_array(store, "acceleration"), get_array(store, "checksum")
    slices = chunk_slices(acc.shape[1], chunk_size_of(store))
    prefix = _digest_prefix(store)
    bad = []
    for i in (int(k) for k in np.nonzero(completed(store))[0]):
        try:
            expected = np.asarray(sums[i], dtype=np.uint8).tobytes()
        except Exception:  # a truncated or garbled checksum chunk
            block = None
        else:
            block = _verified_block(acc, prefix, i, slices[i], expected)
        if block is None:
            bad.append(i)
        elif out is not None:
            out[:, slices[i], :] = block
    return bad


def _repair_documents(p: str) -> list[str]:
    """Rewrites the arrays' ``zarr.json`` that are missing or damaged from the layout the root document holds."""
    consolidated = _root_document(p).get("consolidated_metadata")
    members = consolidated.get("metadata") if isinstance(consolidated, dict) else None
    if not isinstance(members, dict):
        return []
    repaired = []
    for name, doc in members.items():
        if name not in _MEMBERS or not isinstance(doc, dict):
            continue
        target = os.path.join(p, name, "zarr.json")
        try:
            with _open_member(target) as f:
                if json.loads(f.read().decode("utf-8")) == doc:
                    continue
        except (OSError, ValueError, UnicodeDecodeError, InputError):
            pass
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with _atomic.replacing(target) as tmp, open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=2)
        repaired.append(name)
    return repaired


def repair(store: zarr.Group, path: PathLike) -> list[str]:
    """Repairs what a run can repair in a store: the arrays' damaged metadata documents (rewritten from the
    root document), and damaged finished chunks (unmarked, so that the run computes them again); what it found."""
    out = []
    fixed = _repair_documents(os.fspath(path))
    if fixed:
        out.append(f"{os.fspath(path)}: the zarr.json of {', '.join(fixed)} was missing or damaged; rewritten from "
                   "the store's own layout")
    bad = damaged_chunks(store)
    if not bad:
        return out
    done = get_array(store, "done")
    for i in bad:
        done[i] = False
    slices = chunk_slices(get_array(store, "acceleration").shape[1], chunk_size_of(store))
    names = [str(n) for n in store.attrs["station_name"]]  # type: ignore[union-attr]
    return [*out, f"{os.fspath(path)}: {len(bad)} finished chunk(s) are missing, truncated or altered: "
            f"{_stations_text(slices, bad, names)}; computing them again"]


def open_store(path: PathLike, mode: str = "r") -> zarr.Group:
    """An existing records store, its folder and metadata verified; refuses what is not one, or was altered.

    Refused in one line each: a folder that is not a store, a damaged ``zarr.json``,
    a link or a special file inside, a store of an earlier format, and metadata
    (attributes, coordinates, per-station arrays, layout) that is missing or does
    not match the digests the store was made with, naming each item.
    """
    p = os.fspath(path)
    if not os.path.isdir(p):
        raise InputError("is not a records store (not a folder)", field="store", file=p)
    _check_tree(p)
    if not os.path.exists(os.path.join(p, "zarr.json")):
        raise InputError("is not a records store (no zarr.json)", field="store", file=p)
    fmt = (_root_document(p).get("attributes") or {}).get("format")
    if fmt in _OLD_FORMATS:
        raise _old_format(p, str(fmt))
    try:
        g: zarr.Group = _zarr().open_group(p, mode=mode)
    except (ValueError, KeyError, TypeError) as e:
        raise InputError(f"is not a readable records store ({type(e).__name__}: {str(e).splitlines()[0][:80]}); "
                         f"delete the folder {p} and run the same command again to make it anew",
                         field="store", file=p) from None
    if g.attrs.get("format") != FORMAT:
        raise InputError("is not a complete records store of brontide", field="store", file=p)
    _verify_metadata(g, p)
    return g


# -- the metadata's digests ---------------------------------------------------------------

_ATTRIBUTES = (*[k for k in _REQUIRED if k != "integrity"], *_provenance.KEYS)
_LAYOUTS = ("acceleration", "done", "checksum")


def _sha(text: bytes) -> str:
    return hashlib.sha256(text).hexdigest()


def _observed(g: zarr.Group) -> dict[str, str | None]:
    """The digest of each item of the metadata as a reader sees it; None for an item missing or unreadable.

    Items: ``attribute <key>``, ``array <name>`` (per-station arrays and coordinates:
    their values) and ``layout <name>`` (shape, chunks, type, fill value, dimensions).
    """
    out: dict[str, str | None] = {}
    attrs = g.attrs.asdict()
    for key in _ATTRIBUTES:
        out[f"attribute {key}"] = (_sha(json.dumps(attrs[key], sort_keys=True, separators=(",", ":")).encode())
                                   if key in attrs else None)
    for name in (*_STATION_ARRAYS, *DISTANCES, *_COORDINATES):
        try:
            a = np.asarray(read(g, name))
        except Exception:  # missing, or its chunk cannot be decoded
            out[f"array {name}"] = None
            continue
        if a.dtype.kind in "OUST":
            text = json.dumps([str(v) for v in a.ravel()]).encode()
        else:
            text = f"{a.dtype.newbyteorder('<').str}{a.shape}".encode() + np.ascontiguousarray(
                a, dtype=a.dtype.newbyteorder("<")).tobytes()
        out[f"array {name}"] = _sha(text)
    for name in _LAYOUTS:
        try:
            arr = get_array(g, name)
            layout = [list(arr.shape), list(arr.chunks), np.dtype(arr.dtype).str, str(arr.fill_value),
                      list(arr.metadata.dimension_names or [])]  # type: ignore[union-attr]
        except Exception:
            out[f"layout {name}"] = None
            continue
        out[f"layout {name}"] = _sha(json.dumps(layout).encode())
    return out


def _verify_metadata(g: zarr.Group, p: str) -> None:
    """Refuses a store whose metadata is missing or differs from the digests it was made with, naming each item."""
    expected = g.attrs.get("integrity")
    if not isinstance(expected, dict):
        raise InputError("has no integrity attribute (the digests of its metadata), or a damaged one, so its "
                         f"metadata cannot be verified: delete the folder {p} and run the same command again to "
                         "make it anew", field="store", file=p)
    seen = _observed(g)
    missing = [name for name, digest in seen.items() if digest is None and name in expected]
    altered = [name for name, digest in seen.items() if digest is not None and expected.get(name) != digest]
    if missing or altered:
        what = "; ".join(part for part in (
            f"missing or unreadable: {', '.join(missing)}" if missing else "",
            f"altered: {', '.join(altered)}" if altered else "") if part)
        raise InputError(f"its metadata does not match what the store was made with ({what}); its records cannot "
                         f"be labelled safely: delete the folder {p} and run the same command again to make it anew",
                         field="store", file=p)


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


def write_chunk(store: zarr.Group, chunk_index: int, array: npt.NDArray[np.float32], *,
                lock_token: str | None = None) -> None:
    """Writes one chunk's records (3, k, n_time), then its checksum, then marks the chunk complete.

    Refuses when the store's lock, this process's or the one of `lock_token`, was taken over.
    """
    size = chunk_size_of(store)
    acc = get_array(store, "acceleration")
    start = chunk_index * size
    stop = min(start + size, acc.shape[1])
    if array.shape != (3, stop - start, acc.shape[2]):
        raise ValueError(f"chunk {chunk_index} has shape {array.shape}, the store expects "
                         f"{(3, stop - start, acc.shape[2])}")
    _check_held(store, lock_token)
    try:
        acc[:, start:stop, :] = array
        get_array(store, "checksum")[chunk_index] = _digest(store, chunk_index, array)
        get_array(store, "done")[chunk_index] = True
    except OSError as e:  # a full disk: the chunk is not marked complete, and a rerun computes it again
        raise _atomic.failed(e, str(getattr(store.store, "root", "records.zarr")),
                             f"chunk {chunk_index} is not written, the finished chunks are kept: run the same "
                             "command again to resume") from None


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


def stations_done(path: PathLike) -> int:
    """How many stations the store at `path` holds finished (0 when there is no store yet)."""
    if _identify(os.fspath(path)) != "store":
        return 0
    g = open_store(path)
    slices = chunk_slices(len(g.attrs["station_name"]), chunk_size_of(g))  # type: ignore[arg-type]
    return sum(s.stop - s.start for s, d in zip(slices, completed(g)) if d)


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
    p = os.fspath(path)
    g = open_complete(p)
    acc = get_array(g, "acceleration")
    out = np.zeros(acc.shape, dtype=np.float32)
    bad = damaged_chunks(g, out)
    if bad:
        slices = chunk_slices(acc.shape[1], chunk_size_of(g))
        names = [str(n) for n in g.attrs["station_name"]]  # type: ignore[union-attr]
        raise InputError(f"{len(bad)} finished chunk(s) are missing, truncated or altered: "
                         f"{_stations_text(slices, bad, names)}; run the same command again to compute them again",
                         field="store", file=p)
    stations = read_stations(g)
    return dict(
        acceleration=out,
        dt=float(g.attrs["dt"]),  # type: ignore[arg-type]
        stations=stations,
        fingerprint=str(g.attrs["fingerprint"]),
        **{name: np.asarray(read(g, name), dtype=np.float64) if name in g or name not in LATER_DISTANCES
           else np.full(len(stations), np.nan) for name in DISTANCES},
        provenance={key: str(g.attrs[key]) for key in _provenance.KEYS if key in g.attrs},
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
    if os.path.isdir(p):
        _check_tree(p)  # no member reached through a link, no pipe read
    if os.path.exists(os.path.join(p, "zarr.json")):
        _root_document(p)  # a damaged one in one line
        g = zarr.open_group(p, mode="r+")
        fmt = g.attrs.get("format")
        if fmt == REALISATIONS_FORMAT:
            if list(g.attrs.get("fingerprints", [])) != fingerprints:
                raise InputError("holds the records of another list of scenarios; use another output folder",
                                 field="store", file=p)
            return members
        if fmt is not None or not {k for k in g.keys() if not k.startswith(".")} <= set(members):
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
    _check_tree(p)
    _root_document(p)
    g = _zarr().open_group(p, mode="r")
    if g.attrs.get("format") != REALISATIONS_FORMAT:
        raise InputError("is not a complete store of realisations of brontide", field="store", file=p)
    fingerprints, members = g.attrs.get("fingerprints"), g.attrs.get("members")
    # The member names are paths: only the names this group was made with, each holding its realisation.
    if not isinstance(fingerprints, list) or members != [member_name(k, len(fingerprints))
                                                         for k in range(len(fingerprints))]:
        raise InputError("its attributes fingerprints and members were altered (they do not name the members "
                         "rNNNN of its realisations); delete the folder and run again to make it anew",
                         field="store", file=p)
    for m, f in zip(members, fingerprints):
        theirs = (_root_document(os.path.join(p, m)).get("attributes") or {}).get("fingerprint")
        if theirs != f:
            raise InputError(f"its member {m} holds the records of fingerprint {theirs}, not {f} as the group "
                             "says; delete the folder and run again to make it anew", field="store", file=p)
    return [str(f) for f in fingerprints], list(members)


def lazy_acceleration(path: PathLike) -> Any:
    """The records of a complete store as a lazy `dask.array` (component, station, time), one block per chunk.

    The store's folder and metadata are verified now, and the chunks' checksums
    read; each chunk is verified against its checksum as it is read, and a damaged
    or deleted one is refused (an InputError naming its stations) instead of being
    read as zeros. The blocks' reader (`_VerifiedChunks`) pickles to Dask's worker
    processes as a few names and numbers; each process opens the store's
    ``acceleration`` once and reuses it.
    """
    import dask.array
    from dask.base import tokenize

    p = os.path.abspath(os.fspath(path))
    group = open_complete(p, "run it again to finish it")
    acc = get_array(group, "acceleration")
    size = chunk_size_of(group)
    slices = chunk_slices(acc.shape[1], size)
    expected = np.asarray(read(group, "checksum"), dtype=np.uint8)
    layout = str(cast("dict[str, Any]", group.attrs["integrity"]).get("layout acceleration"))
    reader = _VerifiedChunks(p, layout, _digest_prefix(group), size, int(acc.shape[1]))
    name = "verified-acceleration-" + tokenize(p, layout, expected.tobytes())
    graph = {(name, 0, i, 0): (reader, i, expected[i].tobytes()) for i in range(len(slices))}
    da: Any = dask.array  # not annotated
    return da.Array(graph, name, chunks=((3,), tuple(s.stop - s.start for s in slices), (acc.shape[2],)),
                    dtype=np.float32, meta=np.empty((0, 0, 0), dtype=np.float32))


#: The ``acceleration`` arrays the verified readers of this process opened: (process, store, layout digest).
_OPENED: dict[tuple[int, str, str], Any] = {}
_OPENED_GUARD = threading.Lock()
_OPENED_MAX = 16


def _opened_acceleration(path: str, layout: str) -> Any:
    """The ``acceleration`` array of the store at `path`, opened once per process and store layout.

    Keyed by the process (a child made by fork opens its own) and by the layout's
    digest (a store made anew at the same path with another layout is opened anew).
    """
    key = (os.getpid(), path, layout)
    with _OPENED_GUARD:
        found = _OPENED.get(key)
    if found is not None:
        return found
    acc = get_array(cast("zarr.Group", _zarr().open_group(path, mode="r")), "acceleration")
    with _OPENED_GUARD:
        while len(_OPENED) >= _OPENED_MAX:
            _OPENED.pop(next(iter(_OPENED)))
        return _OPENED.setdefault(key, acc)


class _VerifiedChunks:
    """Reads chunk `i` of one store and checks it against the checksum read when the store was opened.

    Holds only the store's path, its layout digest, the checksums' prefix (its
    fingerprints) and the chunking, so it pickles small; the array is opened in
    the process that reads (`_opened_acceleration`).
    """

    def __init__(self, path: str, layout: str, prefix: bytes, chunk_size: int, n_station: int) -> None:
        self.path, self.layout, self.prefix = path, layout, prefix
        self.chunk_size, self.n_station = chunk_size, n_station

    def __call__(self, i: int, expected: bytes) -> npt.NDArray[np.float32]:
        where = slice(i * self.chunk_size, min((i + 1) * self.chunk_size, self.n_station))
        try:
            acc = _opened_acceleration(self.path, self.layout)
        except Exception:  # the store's array cannot be opened any more
            acc = None
        block = None if acc is None else _verified_block(acc, self.prefix, i, where, expected)
        if block is None:
            raise self._refusal(i)
        return block

    def _refusal(self, i: int) -> InputError:
        slices = chunk_slices(self.n_station, self.chunk_size)
        try:
            names = [str(n) for n in _root_document(self.path)["attributes"]["station_name"]]
            where = _stations_text(slices, [i], names)
        except (InputError, KeyError, TypeError, IndexError):  # the store's own document is gone too
            where = f"chunk {i} (stations {slices[i].start + 1}-{slices[i].stop})"
        return InputError(f"1 finished chunk is missing, truncated or altered: {where}; run the same command "
                          "again to compute it again", field="store", file=self.path)
