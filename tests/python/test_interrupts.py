"""A batch against the rest of the process: other threads changing the
environment while it runs, and Ctrl-C in the middle of it.

Each case runs in a child interpreter, so that a crash fails the test instead of
killing the suite.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

HERE = Path(__file__).parent


def run_child(code, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])))
    env.pop("ARVELO_FIXTURE_RNG", None)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def test_environment_changes_during_batches_neither_crash_nor_mix_modes():
    # Two threads run batches of one station repeated; the main thread adds and
    # deletes variables and toggles the mode switch. Every batch must be all one
    # mode: its rows equal each other and one of the two single-mode records.
    out = run_child("""
        import os, threading, time
        import numpy as np
        import scenario as s

        sim = s.simulator(duration_s=4.0, dt=0.01)
        one = s.station_kwargs(1)
        kw = {k: np.repeat(v, 40) for k, v in one.items()}
        pcg = sim.run_stations(**one)
        os.environ["ARVELO_FIXTURE_RNG"] = ""
        fixture = sim.run_stations(**one)
        del os.environ["ARVELO_FIXTURE_RNG"]
        assert not np.array_equal(pcg, fixture)

        stop = time.monotonic() + 4.0
        failures, batches = [], [0]
        def work():
            while time.monotonic() < stop:
                acc = sim.run_stations(**kw)
                if not (np.array_equal(acc, np.repeat(pcg, 40, axis=1))
                        or np.array_equal(acc, np.repeat(fixture, 40, axis=1))):
                    failures.append("a batch mixed the two generator modes")
                batches[0] += 1
        threads = [threading.Thread(target=work) for _ in range(2)]
        for t in threads:
            t.start()
        i = 0
        while time.monotonic() < stop:
            os.environ[f"BRONTIDE_CHURN_{i % 50}"] = "x" * (i % 300)
            os.environ.pop(f"BRONTIDE_CHURN_{(i + 25) % 50}", None)
            if i % 7 == 0:
                if "ARVELO_FIXTURE_RNG" in os.environ:
                    del os.environ["ARVELO_FIXTURE_RNG"]
                else:
                    os.environ["ARVELO_FIXTURE_RNG"] = "1"
            i += 1
        for t in threads:
            t.join()
        assert not failures, failures[:1]
        print(batches[0], i)
    """)
    batches, changes = map(int, out.split())
    assert batches > 10 and changes > 1000


def test_ctrl_c_stops_a_long_batch_promptly_and_leaks_nothing():
    out = run_child("""
        import gc, os, signal, sys, threading, time
        import numpy as np
        import scenario as s

        sim = s.simulator(duration_s=20.0, dt=0.01)
        kw = s.station_kwargs(3000)

        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

        def interrupted_batch():
            sent = []
            timer = threading.Timer(1.0, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT)))
            timer.start()
            try:
                sim.run_stations(**kw)
            except KeyboardInterrupt:
                return time.monotonic() - sent[0]
            finally:
                timer.join()
            raise AssertionError("the batch ran to its end")

        delays = [interrupted_batch()]
        gc.collect()
        refs = [sys.getrefcount(sim)] + [sys.getrefcount(v) for v in kw.values()]
        rss = rss_mb()
        delays += [interrupted_batch() for _ in range(4)]
        gc.collect()
        assert [sys.getrefcount(sim)] + [sys.getrefcount(v) for v in kw.values()] == refs
        growth = rss_mb() - rss
        assert growth < 20, f"resident memory grew by {growth:.0f} MB over four interrupted batches"
        # A batch that is not interrupted is unchanged.
        small = s.station_kwargs(3)
        assert np.array_equal(sim.run_stations(**small), sim.run_stations(**small))
        print(max(delays))
    """)
    assert float(out) < 2.0, f"the interrupt surfaced {float(out):.2f} s after the signal"
