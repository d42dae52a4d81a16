"""The `brontide` command: a thin shell over the library.

Each command group is a module with ``add_parser(subparsers)``, which registers its
subcommand and sets ``func`` to a function of the parsed arguments returning the
exit status. Bad input prints one line and exits with 2; Ctrl-C exits with 130; a
reader of the output that goes away first (``brontide info | head``) ends the
program quietly with 1 (`BROKEN_PIPE_STATUS`).
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import warnings
from collections.abc import Sequence
from types import ModuleType
from typing import Any, TextIO

from . import __version__
from ._errors import BrontideWarning, InputError

__all__ = ["main", "console", "COMMAND_MODULES"]

#: The modules that add subcommands, in the order of the help text.
COMMAND_MODULES = ["brontide._cli_run", "brontide._cli_info", "brontide._cli_plot", "brontide._cli_measures",
                   "brontide._cli_calibrate", "brontide._cli_validate"]


def _modules() -> list[ModuleType]:
    return [importlib.import_module(name) for name in COMMAND_MODULES]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="brontide", description="Stochastic synthesis of high-frequency "
                                     "earthquake ground motion.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for module in _modules():
        module.add_parser(sub)
    return parser


#: The extra that brings each optional package.
_EXTRA_OF = {"zarr": "store", "xarray": "store", "obspy": "obspy", "pyasdf": "asdf", "h5py": "asdf", "prov": "asdf",
             "matplotlib": "plot", "pygmm": "gmm", "distributed": "distributed", "dask": "distributed"}


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: TextIO | None = None, line: str | None = None) -> None:
    print(f"brontide: warning: {message}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args: Any = build_parser().parse_args(argv)
    old = warnings.showwarning
    warnings.showwarning = _show_warning
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", BrontideWarning)
            warnings.showwarning = _show_warning
            status = args.func(args)
            return int(status)
    except InputError as e:
        print(f"brontide: error: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        if isinstance(e, BrokenPipeError) and _reader_gone(sys.stdout):
            raise  # the reader of the output has gone (`brontide info | head`): `console` ends quietly
        where = f"{e.filename}: " if e.filename else ""
        print(f"brontide: error: {where}{e.strerror or e}", file=sys.stderr)
        return 2
    except (ValueError, TypeError) as e:
        # A value the package's own checks let through and the simulation refused:
        # still bad input, and still one line.
        print(f"brontide: error: {e}", file=sys.stderr)
        return 2
    except ModuleNotFoundError as e:
        # An optional extra that this command needs is not installed (or a package of no extra).
        extra = _EXTRA_OF.get(e.name or "")
        hint = f"pip install 'brontide[{extra}]'" if extra is not None else f"pip install {e.name}"
        print(f"brontide: error: this command needs the package {e.name!r}, which is not installed ({hint})",
              file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("brontide: interrupted", file=sys.stderr)
        return 130
    finally:
        warnings.showwarning = old


#: The exit status when the reader of the output goes away first (``brontide info | head``): CPython's own
#: on EPIPE, as its documentation of SIGPIPE handling has it.
BROKEN_PIPE_STATUS = 1


def _reader_gone(stream: Any) -> bool:
    """Whether `stream` is a pipe whose reading end is closed (so a write to it fails with EPIPE)."""
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return False
    import select

    if not hasattr(select, "poll"):  # no poll (Windows): a broken pipe without a file name is taken as stdout
        return True
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    try:
        events = poller.poll(0)
    except OSError:
        return False
    # A pipe with no reader left reports POLLERR to its writer (POLLHUP on some systems).
    return any(ev & (select.POLLERR | select.POLLHUP) for _, ev in events)


def _drop_stdout() -> None:
    """Points the standard output at os.devnull: what is left in its buffer goes nowhere, without an error."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


def console() -> int:
    """The `brontide` program: `main`, and once it has returned no Ctrl-C can turn the exit into a crash.

    A Ctrl-C that comes while `main` prints its last line, or while the
    interpreter shuts down, would otherwise end the process by the signal (or
    with a traceback) instead of the exit status the command chose.

    When the reader of the standard output goes away first (``brontide info | head``),
    the program ends quietly with `BROKEN_PIPE_STATUS`: its output is pointed at
    os.devnull so that the interpreter's last flush cannot fail again, as Python's
    documentation of SIGPIPE does it.
    """
    try:
        try:
            status = main()
        finally:
            # Here, not at the interpreter's exit, where a failure is only a message; also after the
            # exit of --help and --version.
            sys.stdout.flush()
    except KeyboardInterrupt:
        status = 130
    except BrokenPipeError:
        _drop_stdout()
        status = BROKEN_PIPE_STATUS
    except OSError as e:  # the output could not be written (a full disk): one line, as any error
        _drop_stdout()
        print(f"brontide: error: the output could not be written: {e.strerror or e}", file=sys.stderr)
        status = 2
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if status == 130:
        # Interrupted: the command has already stopped its threads and kept what it
        # could; the process ends here. Left to the interpreter's shutdown, CPython
        # 3.11 ends it by SIGINT instead of 130 when the Ctrl-C came while code run
        # by exec() was on the stack (as dataclasses and namedtuples are made), even
        # though it was handled.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(130)
    return status


if __name__ == "__main__":
    sys.exit(console())
