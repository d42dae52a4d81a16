"""Ctrl-C at random moments of `brontide run`: every run must end with exit status 130.

    python bench/interrupts.py [--runs 200] [--threads 2] [--seed 1]

Runs the example scenario (20 s records, the example's 36 stations) again and
again, alternating the npz and zarr formats, and sends SIGINT at a random moment
after the run has started; a zarr run gets a second SIGINT half of the time
(while its running chunks finish). Counts the exit statuses and prints the end
of stderr of every run that did not end with 130, or that printed a traceback.
Exits non-zero when one did.
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    # Children inherit an ignored SIGINT (as in a background job) and would never see the Ctrl-C.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random(a.seed)
    counts: collections.Counter[str] = collections.Counter()
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        text = open(os.path.join(EXAMPLES, "scenario.toml")).read().replace("duration_s = 60.0", "duration_s = 20.0")
        with open(os.path.join(tmp, "scenario.toml"), "w") as f:
            f.write(text)
        for name in ("rupture.srf", "crust.txt"):
            shutil.copy(os.path.join(EXAMPLES, name), tmp)
        for i in range(a.runs):
            fmt = "npz" if i % 2 == 0 else "zarr"
            signals = 2 if fmt == "zarr" and rng.random() < 0.5 else 1
            out = os.path.join(tmp, "out")
            shutil.rmtree(out, ignore_errors=True)
            proc = subprocess.Popen([sys.executable, "-m", "brontide", "run", os.path.join(tmp, "scenario.toml"),
                                     "--stations", os.path.join(EXAMPLES, "stations.txt"), "--out", out, "--format",
                                     fmt, "--threads", str(a.threads), "--no-progress"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            assert proc.stdout is not None
            proc.stdout.readline()  # the run has started
            for _ in range(signals):
                time.sleep(rng.uniform(0.0, 2.0))
                proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=300)
            status = proc.returncode
            key = f"{fmt} x{signals}: " + (f"signal {signal.Signals(-status).name}" if status < 0 else f"exit {status}")
            counts[key] += 1
            if status != 130 or "Traceback" in err or "FATAL" in err:
                bad += 1
                print(f"run {i} ({key}):\n{err[-600:]}", flush=True)
    for key, n in sorted(counts.items()):
        print(f"{key}: {n}")
    print(f"{a.runs} runs, {bad} not ending in exit status 130 without a traceback")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
