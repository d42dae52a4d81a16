"""`brontide plot DIR`: waveforms and Fourier spectra of a run's records, as a PNG."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from ._errors import InputError
from .io import _formats
from .io._atomic import replacing
from .records import Records


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "plot", help="plot the records of a run", description="Plot three components and their Fourier spectra "
        "for the nearest, a middle and the farthest station of DIR (records in any format brontide writes), or "
        "the named ones.")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--stations", nargs="+", metavar="NAME", help="stations to plot")
    p.add_argument("--out", metavar="PNG", help="figure file (default: DIR/records.png)")
    p.set_defaults(func=run)


def find_records(folder: Path) -> Path:
    """The records of a run folder in any format (see `brontide.io`)."""
    return Path(_formats.find_records(folder)[0])


def run(args: Any) -> int:
    from .plot import pick_stations, plot_records

    folder = Path(args.dir)
    path = find_records(folder)
    records = Records.open(path)
    if len(records) == 0:
        raise InputError("holds the records of no station: there is nothing to plot", file=path)
    if args.stations:
        missing = [n for n in args.stations if n not in records.stations.name]
        if missing:
            raise InputError("no such station in the records", field="--stations", value=missing[0])
    picks = pick_stations(records, args.stations)
    out = Path(args.out) if args.out else folder / "records.png"
    with replacing(out) as tmp:
        plot_records(records, tmp, picks)
    print(f"figure: {out}")
    return 0
