"""`brontide run ... --scheduler ADDRESS` or `--cluster local:N`: the same run on a Dask distributed cluster.

Only the runner changes (`brontide.distributed.simulate` instead of the thread
runner): the records, the store and its resumption are the same.
"""

from __future__ import annotations

import argparse
import re
from typing import Any

from ._errors import InputError
from .records import Records
from .scenario import Scenario
from .stations import Stations

_LOCAL = re.compile(r"local:([0-9]+)")


def add_arguments(p: argparse.ArgumentParser) -> None:
    """Adds the cluster options to the `run` parser."""
    g = p.add_argument_group("running on a Dask distributed cluster (needs brontide[distributed])")
    m = g.add_mutually_exclusive_group()
    m.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the chunks on the cluster of this Dask scheduler (e.g. tcp://host:8786); with "
                   "--format zarr its workers write the store, so DIR must be a folder they share")
    m.add_argument("--cluster", metavar="local:N",
                   help="run the chunks on a cluster of N worker processes on this machine, --threads threads "
                   "each (default 1)")


def wanted(args: Any) -> bool:
    """Whether the command line asks for a cluster."""
    return args.scheduler is not None or args.cluster is not None


def simulate(args: Any, scenario: Scenario, stations: Stations, store: Any) -> Records:
    """Runs `brontide.distributed.simulate` on the cluster the options name, and closes what it opened."""
    workers = None
    if args.cluster is not None:
        match = _LOCAL.fullmatch(args.cluster)
        if match is None or int(match.group(1)) < 1:
            raise InputError("must be local:N with N worker processes, at least 1", field="--cluster",
                             value=args.cluster)
        workers = int(match.group(1))
        if args.threads is not None and args.threads < 1:
            raise InputError("must be at least 1", field="--threads", value=args.threads)
    elif args.threads is not None:
        raise InputError("sets the threads of this machine; the scheduler's workers have their own",
                         field="--threads", value=args.threads)
    try:
        import distributed

        from . import distributed as _distributed
    except ModuleNotFoundError as e:
        if e.name != "distributed":
            raise
        raise InputError("needs Dask distributed: pip install 'brontide[distributed]'",
                         field="--cluster" if workers is not None else "--scheduler") from None

    progress = not args.no_progress
    dask: Any = distributed  # parts of it are not annotated
    if workers is None:
        with dask.Client(args.scheduler) as client:
            return _distributed.simulate(client, scenario, stations, chunk_size=args.chunk_size, store=store,
                                         progress=progress, band=args.band,
                                         f_match_hz=args.f_match)
    with dask.LocalCluster(n_workers=workers, threads_per_worker=args.threads or 1, processes=True,
                      dashboard_address=":0") as cluster, dask.Client(cluster) as client:
        return _distributed.simulate(client, scenario, stations, chunk_size=args.chunk_size, store=store,
                                     progress=progress, band=args.band,
                                     f_match_hz=args.f_match)
