"""Fuzz the command line with mutated input files; run on demand, not by the test command.

    python bench/fuzz_inputs.py [--minutes 10] [--cases N] [--edge 0.5] [--seed 1] [--timeout 60] [--keep DIR]

Each case mutates one of the example's files (the scenario TOML, shortened to a
10 s record, the SRF rupture, the crust, or a three-station list): byte flips,
truncations, a number replaced by a huge, tiny, negative, zero, NaN or infinite
value, two numbers swapped, lines swapped, dropped or repeated; or, for a
fraction ``--edge`` of the cases, one number replaced by a value at the edge of
what the validators accept (0, the smallest single-precision values, 0.01, 0.02,
0.04, 1, 1.5, 90, 99, 180, 360, 3.4e38 and their neighbours just inside and
outside). Then it runs ``brontide info`` and a short ``brontide run`` in a
worker process and checks that each ends with status 0 or with status 2 and one
``brontide: error:`` line: no traceback, no other status, no signal, no hang
(the worker is killed after ``--timeout`` seconds); and that the records of a
run are finite, not absurd (a peak above 1e5 cm/s^2, a hundred times gravity and
twenty times the largest ground acceleration ever recorded), and not all zero
unless a warning explains it (the station gets no waves within the record, or
the subfaults radiate for so long that their waves can fall outside it).
Failing cases are written to ``--keep`` (default: fuzz-failures/) with their
files, and counted by kind at the end.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import multiprocessing as mp
import os
import random
import re
import shutil
import sys
import tempfile
import time
import traceback
from collections import Counter
from pathlib import Path
from typing import Any

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
NUMBER = re.compile(rb"(?<![\w.])[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?(?![\w.])")
ODD_NUMBERS = [b"1e308", b"-1e308", b"3.4e38", b"1e-300", b"-1", b"0", b"-0.0", b"nan", b"inf", b"-inf", b"1e9",
               b"-1e-9", b"0.5", b"90", b"1000000", b"2", b"1e-7"]


EDGE_NUMBERS = [b"0", b"-0.0", b"1e-45", b"1.2e-38", b"1e-30", b"1e-7", b"1e-6", b"0.001", b"0.00999", b"0.01",
                b"0.01001", b"0.0199", b"0.02", b"0.0201", b"0.0399", b"0.04", b"0.2", b"0.19999", b"0.999999", b"1",
                b"1.0000001", b"1.4999", b"1.5", b"1.5001", b"2", b"49", b"50", b"89.9999", b"90", b"90.0001", b"98",
                b"99", b"100", b"179.9999", b"180", b"180.0001", b"359.9999", b"360", b"360.0001", b"3600", b"10000",
                b"10000.001", b"6371", b"6371.1", b"3.4e38", b"3.4028235e38", b"3.5e38", b"-3.4e38", b"-1e-45",
                b"-90", b"-180", b"-360", b"-360.0001"]
#: Above this (cm/s^2, 100 g) a peak is absurd: twenty times the largest ground acceleration recorded.
ABSURD_CM_S2 = 1e5


def base_files() -> dict[str, bytes]:
    """The example's files, with a 10 s record and three stations."""
    toml = (EXAMPLES / "scenario.toml").read_bytes().replace(b"duration_s = 60.0", b"duration_s = 10.0")
    stations = (EXAMPLES / "stations.txt").read_bytes().split(b"\n")
    return {
        "scenario.toml": toml,
        "rupture.srf": (EXAMPLES / "rupture.srf").read_bytes(),
        "crust.txt": (EXAMPLES / "crust.txt").read_bytes(),
        "stations.txt": b"\n".join(stations[:4]) + b"\n",
    }


def edge(data: bytes, rng: random.Random) -> tuple[str, bytes]:
    """`data` with one number replaced by an edge value, and the kind."""
    numbers = list(NUMBER.finditer(data))
    if not numbers:
        return "edge", data
    m = rng.choice(numbers)
    return "edge", data[: m.start()] + rng.choice(EDGE_NUMBERS) + data[m.end():]


def mutate(data: bytes, rng: random.Random) -> tuple[str, bytes]:
    """One mutation of `data`, and its kind."""
    kind = rng.choice(["flip", "truncate", "number", "number", "number", "swap-numbers", "swap-lines",
                       "drop-line", "repeat-line", "scale"])
    if kind == "flip" and data:
        b = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        return kind, bytes(b)
    if kind == "truncate":
        return kind, data[: rng.randrange(len(data) + 1)]
    numbers = list(NUMBER.finditer(data))
    if kind in ("number", "scale") and numbers:
        m = rng.choice(numbers)
        if kind == "number":
            new = rng.choice(ODD_NUMBERS)
        else:
            try:
                new = repr(float(m.group()) * 10 ** rng.choice([-6, -3, -1, 1, 3, 6])).encode()
            except ValueError:
                new = b"0"
        return kind, data[: m.start()] + new + data[m.end():]
    if kind == "swap-numbers" and len(numbers) >= 2:
        a, b_ = sorted(rng.sample(numbers, 2), key=lambda m: m.start())
        return kind, data[: a.start()] + b_.group() + data[a.end(): b_.start()] + a.group() + data[b_.end():]
    lines = data.split(b"\n")
    if len(lines) >= 2:
        i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
        if kind == "swap-lines":
            lines[i], lines[j] = lines[j], lines[i]
        elif kind == "drop-line":
            del lines[i]
        else:
            lines.insert(j, lines[i])
            kind = "repeat-line"
        return kind, b"\n".join(lines)
    return "truncate", data[: len(data) // 2]


def _call(args: list[str]) -> tuple[int, str]:
    from brontide.cli import main

    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        try:
            status = main(args)
        except SystemExit as e:  # argparse
            status = e.code if isinstance(e.code, int) else 1
        except BaseException:  # noqa: BLE001 - a traceback is what the fuzz looks for
            err.write("Traceback (escaped main)\n" + traceback.format_exc())
            status = -1
    return status, err.getvalue()


def worker(conn: Any) -> None:
    """Runs cases sent over `conn` in a folder of its own; answers with a list of problems per case."""
    import warnings

    import numpy as np

    warnings.simplefilter("default")
    root = Path(tempfile.mkdtemp(prefix="brontide-fuzz-"))
    while True:
        msg = conn.recv()
        if msg is None:
            break
        files, full_info = msg
        case = root / "case"
        shutil.rmtree(case, ignore_errors=True)
        case.mkdir()
        for name, data in files.items():
            (case / name).write_bytes(data)
        problems = []
        toml, st, out = str(case / "scenario.toml"), str(case / "stations.txt"), str(case / "out")
        runs = [("info", ["info", toml, "--stations", st, "--threads", "1"] + ([] if full_info else ["--no-measure"])),
                ("run", ["run", toml, "--stations", st, "--out", out, "--threads", "1", "--no-progress"])]
        for what, args in runs:
            status, err = _call(args)
            lines = [ln for ln in err.splitlines() if ln.strip()]
            errors = [ln for ln in lines if ln.startswith("brontide: error: ")]
            if "Traceback" in err:
                problems.append((f"{what}: traceback", err[-3000:]))
            elif status not in (0, 2):
                problems.append((f"{what}: status {status}", err[-3000:]))
            elif status == 2 and (len(errors) != 1 or lines[-1] != errors[0]):
                problems.append((f"{what}: status 2 without one error line", err[-3000:]))
            elif status == 0 and what == "run":
                try:
                    with np.load(case / "out" / "records.npz") as z:
                        acc = z["acceleration_cm_s2"]
                        names = [str(n) for n in z["station_name"]]
                    if not np.isfinite(acc).all():
                        problems.append(("run: non-finite records", err[-3000:]))
                    elif np.abs(acc).max(initial=0.0) > ABSURD_CM_S2:
                        problems.append(("run: absurd peak", f"{np.abs(acc).max():g} cm/s^2\n{err[-3000:]}"))
                    zero = [n for i, n in enumerate(names) if not np.any(acc[:, i])]
                    explained = " ".join(ln for ln in lines if "get no waves" in ln)
                    # Explained: named as getting no waves, or the whole source said to radiate past the record.
                    if zero and not any("leave records zero" in ln for ln in lines) and not (
                            "more)" in explained or all(f"{n}," in explained or f"{n})" in explained for n in zero)):
                        problems.append(("run: all-zero records unexplained", f"{zero}\n{err[-3000:]}"))
                except Exception as e:  # noqa: BLE001
                    problems.append(("run: records unreadable", repr(e)))
        conn.send(problems)
    shutil.rmtree(root, ignore_errors=True)


class Worker:
    def __init__(self) -> None:
        ctx = mp.get_context("spawn")
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=worker, args=(child,), daemon=True)
        self.proc.start()

    def run(self, files: dict[str, bytes], full_info: bool, timeout: float) -> list[tuple[str, str]]:
        self.conn.send((files, full_info))
        if self.conn.poll(timeout):
            try:
                return list(self.conn.recv())
            except EOFError:
                pass
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
            return [("hang", f"no answer within {timeout:g} s")]
        self.proc.join()
        return [(f"signal {-(self.proc.exitcode or 0)}" if (self.proc.exitcode or 0) < 0 else
                 f"worker died with status {self.proc.exitcode}", "")]

    def close(self) -> None:
        if self.proc.is_alive():
            self.conn.send(None)
            self.proc.join(5)
            if self.proc.is_alive():
                self.proc.kill()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--cases", type=int, default=None, help="stop after this many cases")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--keep", default="fuzz-failures")
    ap.add_argument("--edge", type=float, default=0.0, help="fraction of cases that take an edge value")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    base = base_files()
    w = Worker()
    deadline = time.monotonic() + 60 * a.minutes
    counts: Counter[str] = Counter()
    failures: Counter[str] = Counter()
    n = 0
    keep = Path(a.keep)
    try:
        while time.monotonic() < deadline and (a.cases is None or n < a.cases):
            n += 1
            target = rng.choice(list(base))
            kind, data = edge(base[target], rng) if rng.random() < a.edge else mutate(base[target], rng)
            files = {**base, target: data}
            counts[f"{target} {kind}"] += 1
            problems = w.run(files, full_info=rng.random() < 0.2, timeout=a.timeout)
            if problems and problems[0][0] in ("hang",) or any(p[0].startswith(("signal", "worker died"))
                                                               for p in problems):
                w = Worker()
            for what, detail in problems:
                failures[what] += 1
                folder = keep / f"case{n:05d}"
                folder.mkdir(parents=True, exist_ok=True)
                for name, content in files.items():
                    (folder / name).write_bytes(content)
                with open(folder / "problem.txt", "a") as fh:
                    fh.write(f"{target} {kind}: {what}\n{detail}\n")
            if n % 100 == 0:
                print(f"{n} cases, {sum(failures.values())} problems", file=sys.stderr, flush=True)
    finally:
        w.close()
    print(f"{n} cases in {a.minutes:g} min (seed {a.seed})")
    for key, c in sorted(counts.items()):
        print(f"  {c:5d}  {key}")
    print(f"problems: {sum(failures.values())}" + ("" if not failures else f" (kept in {keep}/)"))
    for key, c in failures.most_common():
        print(f"  {c:5d}  {key}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
