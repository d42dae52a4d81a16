"""`brontide run SCENARIO.toml --stations FILE --out DIR`: simulate and write the records."""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import os
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

from . import _band, _cli_cluster
from ._chunks import check_memory
from ._errors import InputError
from ._threads import capped_threads
from .io import (DEFAULT_PRE_EVENT_S, QUANTITIES, SAMPLE_FORMATS, _formats, _lock, _zarr, check_station_codes,
                 earthquake, output_files, refuse_link, write_metadata, write_records, write_scenario)
from .io._samples import check_pre_event
from .runner import simulate
from .scenario import Scenario

FORMATS = ("npz", "zarr", "mseed", "sac", "asdf")


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "run", help="simulate a scenario's records at a list of stations",
        description="Simulate the records of SCENARIO.toml at the stations of FILE and write them to DIR: "
        "records.npz (npz), records.zarr (zarr: resumes by itself an unfinished run of the same scenario and "
        "stations), one file per station and channel (mseed, sac) or records.h5 (asdf: waveforms, StationXML, QuakeML "
        "and provenance in one file); beside them the event as QuakeML (event.xml), the stations as StationXML "
        "(stations.xml, with ObsPy) and the scenario itself, self-contained, as scenario.toml. mseed, sac and asdf "
        "files hold whole counts and start with a pre-event window of zeros, as gmprocess reads them "
        "(--sample-format, --pre-event-s).")
    p.add_argument("scenario", metavar="SCENARIO.toml")
    p.add_argument("--stations", required=True, metavar="FILE",
                   help="station list: CSV with a header (longitude, latitude, name, [vs30], [kappa]) or "
                   "lon lat name [vs30] rows")
    p.add_argument("--out", required=True, metavar="DIR")
    p.add_argument("--threads", type=int, default=None, metavar="N", help="threads (default: all cores)")
    p.add_argument("--chunk-size", type=int, default=None, metavar="K", help="stations per chunk")
    p.add_argument("--format", choices=FORMATS, default="npz")
    p.add_argument("--quantity", choices=tuple(QUANTITIES), default="acceleration",
                   help="what the records hold: acceleration (cm/s^2), or velocity (cm/s) or displacement (cm) "
                   "integrated with a 0.05 Hz zero-phase high-pass (default: acceleration; zarr stores hold "
                   "acceleration)")
    p.add_argument("--band", choices=("high", "low", "broadband"), default=None,
                   help="high: the stochastic records; low: the low frequencies from the layered crust's "
                   "Green's functions (needs pygrt-kit: pip install brontide[broadband]); broadband: the two merged "
                   "at the matching frequency (default: the scenario's [broadband] band, else high)")
    p.add_argument("--f-match", type=float, default=None, metavar="HZ",
                   help="matching frequency of the low and broadband records (default: the scenario's [broadband] "
                   "f_match_hz, else 1 Hz)")
    p.add_argument("--overwrite", action="store_true",
                   help="remove the records of an earlier run in DIR (any format), and what brontide wrote about "
                   "them there (event.xml, stations.xml, measures.csv, records.png, compare/, validate/, the kept "
                   "Green's function table), before running; others' files stay. Without it such a DIR is refused "
                   "(an unfinished zarr run of the same scenario and stations resumes)")
    p.add_argument("--network", default="SY", metavar="CODE", help="network code of the stations (default: SY)")
    p.add_argument("--sample-format", choices=SAMPLE_FORMATS, default=None,
                   help="samples of mseed, sac and asdf files: int32 (default: whole counts with each channel's "
                   "gain in the StationXML, SAC in whole nm/s^2, as processing tools for recorded data such as "
                   "gmprocess read them) or float32 (the exact values)")
    p.add_argument("--pre-event-s", type=float, default=None, metavar="S",
                   help=f"seconds of zeros before the origin time in mseed, sac and asdf files (default: "
                   f"{DEFAULT_PRE_EVENT_S:g}, the noise window processing tools look for; the synthetic ground "
                   "is at rest before the first arrival)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    _cli_cluster.add_arguments(p)  # --scheduler, --cluster
    p.set_defaults(func=run)


def run(args: Any) -> int:
    if args.threads is not None and not _cli_cluster.wanted(args):
        args.threads = capped_threads(args.threads, "--threads")
    if args.chunk_size is not None and args.chunk_size < 1:
        raise InputError("must be at least 1", field="--chunk-size", value=args.chunk_size)
    scenario = Scenario.load(args.scenario)
    if not scenario.event_name:  # the event is named after its scenario file in every output (the metadata only)
        scenario = dataclasses.replace(scenario, event_name=Path(args.scenario).stem)
    stations = scenario.read_stations(args.stations)
    check_station_codes(stations.name, args.format, file=args.stations)  # before the run, not after it
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise InputError("exists and is not a folder", field="--out", value=str(out))
    if args.format == "zarr" and args.quantity != "acceleration":
        raise InputError("is for the written files; a zarr store holds acceleration (Records.integrate gives the "
                         "others)", field="--quantity", value=args.quantity)
    # The band and matching frequency asked for on the command line, else the scenario's; the run and the
    # scenario written beside its records take them.
    band, f_match = _band.resolve(scenario, args.band, args.f_match, "--band", "--f-match")
    if (band, f_match) != (scenario.band, scenario.f_match_hz):
        scenario = dataclasses.replace(scenario, band=band, f_match_hz=f_match)
    args.band, args.f_match = band, None if band == "high" else f_match
    if args.band != "high" and importlib.util.find_spec("pygrt") is None:
        raise InputError("needs pygrt-kit, which computes the Green's functions (pip install brontide[broadband])",
                         field="--band", value=args.band)
    if not (1 <= len(args.network) <= 2 and args.network.isalnum()):
        raise InputError("must be one or two letters or digits", field="--network", value=args.network)
    if args.format in ("npz", "zarr"):
        if args.sample_format not in (None, "float32"):
            raise InputError(f"is for mseed, sac and asdf files; {args.format} records are float32",
                             field="--sample-format", value=args.sample_format)
        if args.pre_event_s not in (None, 0.0):
            raise InputError(f"is for mseed, sac and asdf files; {args.format} records start at the origin time",
                             field="--pre-event-s", value=args.pre_event_s)
    elif args.pre_event_s is not None:
        try:
            check_pre_event(args.pre_event_s, scenario.record.dt)
        except InputError as e:
            raise InputError(e.problem, field="--pre-event-s", value=args.pre_event_s) from None
    # Every check that can refuse the run comes before anything is written into DIR:
    # a refused run leaves DIR as it was.
    store = out / "records.zarr" if args.format == "zarr" else None

    def check_folder() -> list[str]:
        return _formats.check_run_folder(
            out, args.format, overwrite=args.overwrite,
            same_run=lambda path: _zarr.check_writable(path, fingerprint=_fingerprint(scenario, args),
                                                       stations=stations, n_time=scenario.n_time))

    check_folder()
    copy = out / "scenario.toml"
    same = copy.exists() and not copy.is_symlink() and copy.samefile(args.scenario)
    for name in ([] if same else ["scenario.toml", "scenario.segments.npz"]) + output_files(
            stations.name, args.format, args.network):
        refuse_link(out / name)
    # On a cluster this machine holds the records only; here it also runs the threads.
    threads = 0 if _cli_cluster.wanted(args) else args.threads if args.threads is not None and args.threads >= 1 \
        else os.cpu_count() or 1
    # The writers take a few stations at a time; only an integrated npz file holds a second copy.
    check_memory(len(stations), scenario.n_time, threads,
                 copies=2 if args.format == "npz" and args.quantity != "acceleration" else 1)
    out.mkdir(parents=True, exist_ok=True)
    # One run writes DIR at a time, whatever the format, on any host that shares it.
    with _lock.held(out / "records"):
        # Asked again under the lock: a run that ended since the first asking left its records.
        old = check_folder()
        if old:
            _formats.remove_records(out, old)
            print(f"removed the earlier run's records from {out}: {_formats.removed_summary(old)}")
            if (out / "flatfile.csv").exists():
                print(f"kept {out / 'flatfile.csv'}: a flatfile of recorded motions looks the same; remove it "
                      "if it was written from the earlier records")
        return _simulate_and_write(args, scenario, stations, out, store, threads, same)


def _simulate_and_write(args: Any, scenario: Scenario, stations: Any, out: Path, store: Path | None, threads: int,
                        same: bool) -> int:
    copy = out / "scenario.toml"
    # The scenario beside its records, self-contained (segments in a sidecar, no
    # paths relative to the original file), for `brontide compare DIR` and for
    # whoever reads the records later.
    if not same:
        write_scenario(scenario, copy)
    print(f"{args.scenario}: Mw {scenario.magnitude():.2f}, {scenario.subfault_count} subfaults, "
          f"{scenario.n_time} samples at dt = {scenario.record.dt:g} s; {len(stations)} stations")
    if args.band != "high":
        from .broadband import library_version

        print(f"band {args.band}: low frequencies from the layered crust's Green's functions ({library_version()}), "
              f"matched at {args.f_match:g} Hz")
    already = _zarr.stations_done(store) if store is not None else 0
    if already:
        print(f"resuming, {already} of {len(stations)} done")
    t0 = time.perf_counter()
    try:
        if _cli_cluster.wanted(args):
            records = _cli_cluster.simulate(args, scenario, stations, store)
        else:
            records = simulate(scenario, stations, threads=args.threads, chunk_size=args.chunk_size,
                               progress=not args.no_progress, store=store, band=args.band, f_match_hz=args.f_match)
    except KeyboardInterrupt:
        if store is not None:
            print(f"brontide: finished chunks are kept in {store}; run the same command again to resume",
                  file=sys.stderr)
        raise
    elapsed = time.perf_counter() - t0
    event = earthquake(scenario)
    if args.format == "zarr":
        written = str(store)  # the runner wrote it chunk by chunk
    else:
        written = write_records(records, _formats.get(args.format).target(out), args.format, event=event,
                                quantity=args.quantity, network=args.network,
                                scenario_toml=scenario.to_toml() if args.format == "asdf" else "",
                                sample_format=args.sample_format, pre_event_s=args.pre_event_s)
    metadata = _metadata(records, out, event, args)
    # The rate counts the stations simulated now, not those a resumed store already held.
    fresh = len(stations) - already
    rate = fresh / elapsed if elapsed > 0 else float("inf")
    print(f"simulated {fresh} stations in {elapsed:.1f} s ({rate:.2f} stations/s)")
    if len(stations):
        pga = np.abs(records.acceleration[:2]).max(axis=(0, 2))
        order = np.argsort(records.rrup_km, kind="stable")
        for i in dict.fromkeys([int(order[0]), int(order[len(order) // 2]), int(order[-1])]):
            print(f"  {records.stations.name[i]:>10s}  Rrup {records.rrup_km[i]:6.1f} km  "
                  f"PGA {pga[i]:9.2f} cm/s^2")
    print(f"records: {written}")
    if metadata:
        print(f"event and stations: {', '.join(metadata)}")
    return 0


def _fingerprint(scenario: Scenario, args: Any) -> str:
    from .broadband import band_fingerprint  # the scenario's own for the high band

    return band_fingerprint(scenario.fingerprint(), args.band, args.f_match)


def _metadata(records: Any, out: Path, event: Any, args: Any) -> list[str]:
    """event.xml and stations.xml beside the records, when ObsPy is there to write them."""
    if importlib.util.find_spec("obspy") is None:
        print("brontide: event.xml and stations.xml need ObsPy (pip install brontide[obspy]); not written",
              file=sys.stderr)
        return []
    return write_metadata(records, out, event, quantity=args.quantity, network=args.network, format=args.format,
                          sample_format=args.sample_format)
