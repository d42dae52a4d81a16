"""The `brontide` command: outputs, one-line errors with exit status 2, Ctrl-C with 130 and resume."""

import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.cli import main

DATA = Path(__file__).parent.parent / "data"
EXAMPLES = Path(__file__).parent.parent.parent / "examples"
SMALL = str(DATA / "small.toml")
STATIONS = str(DATA / "small_stations.txt")


def test_run_npz_then_plot(tmp_path, capsys):
    assert main(["run", SMALL, "--stations", STATIONS, "--out", str(tmp_path), "--no-progress"]) == 0
    assert "simulated 6 stations" in capsys.readouterr().out
    rec = brontide.Records.open(tmp_path / "records.npz")
    sc = brontide.Scenario.load(SMALL)
    st = sc.read_stations(STATIONS)
    assert np.array_equal(rec.acceleration, sc.simulator().run_stations(**st.module_arrays()))
    # The scenario is kept beside its records, self-contained.
    assert brontide.Scenario.load(tmp_path / "scenario.toml").fingerprint() == sc.fingerprint()
    assert main(["plot", str(tmp_path), "--stations", "ALPHA", "ECHO"]) == 0
    assert (tmp_path / "records.png").stat().st_size > 10000


@pytest.mark.parametrize("fmt, count", [("mseed", 6), ("sac", 18)])
def test_run_writes_one_file_per_station(tmp_path, fmt, count):
    # miniSEED station codes have at most 5 characters.
    text = Path(STATIONS).read_text()
    for long, short in (("CHARLIE", "CHARL"), ("FOXTROT", "FOXTR")):
        text = text.replace(long, short)
    (tmp_path / "st.txt").write_text(text)
    out = tmp_path / "out"
    assert main(["run", SMALL, "--stations", str(tmp_path / "st.txt"), "--out", str(out), "--format", fmt,
                 "--no-progress", "--sample-format", "float32", "--pre-event-s", "0"]) == 0
    files = sorted(out.glob(f"*.{fmt}"))
    assert len(files) == count
    import obspy

    sc = brontide.Scenario.load(SMALL)
    rec = brontide.simulate(sc, sc.read_stations(tmp_path / "st.txt"), progress=False)
    for i, name in enumerate(rec.stations.name):
        path = out / (f"SY.{name}.mseed" if fmt == "mseed" else f"SY.{name}.HNN.sac")
        tr = obspy.read(str(path))[0 if fmt == "sac" else 1]
        assert (tr.stats.network, tr.stats.station, tr.stats.channel) == ("SY", name, "HNN")
        assert np.array_equal(tr.data, rec.acceleration[1, i])


def test_version(capsys):
    with pytest.raises(SystemExit) as exit_:
        main(["--version"])
    assert exit_.value.code == 0
    assert capsys.readouterr().out.strip() == f"brontide {brontide.__version__}"


def test_info(tmp_path, capsys):
    png = tmp_path / "rupture.png"
    assert main(["info", SMALL, "--stations", STATIONS, "--plot", str(png)]) == 0
    out = capsys.readouterr().out
    assert "Mw" in out and "6 subfaults" in out and "400 samples" in out and "6 stations on" in out
    assert png.stat().st_size > 10000


@pytest.mark.parametrize("args, fragment", [
    (["run", "MISSING.toml", "--stations", STATIONS, "--out", "OUT"], "MISSING.toml: No such file"),
    (["run", SMALL, "--stations", "NOPE.txt", "--out", "OUT"], "NOPE.txt: No such file"),
    (["run", SMALL, "--stations", str(DATA / "crust_metres.txt"), "--out", "OUT"], "crust_metres.txt:2: expected 'lon lat name [vs30]'"),
    (["info", str(DATA / "two_planes.srf")], "two_planes.srf: not valid TOML"),
    (["plot", str(DATA)], "holds no records (records.npz, records.zarr"),
    (["run", SMALL, "--stations", STATIONS, "--out", "OUT", "--format", "mseed"],
     "small_stations.txt: station name = 'CHARLIE': is longer than the 5 characters"),
    (["run", SMALL, "--stations", STATIONS, "--out", "OUT", "--format", "zarr", "--pre-event-s", "30"],
     "--pre-event-s = 30: is for mseed, sac and asdf files; zarr records start at the origin time"),
    (["run", SMALL, "--stations", STATIONS, "--out", "OUT", "--sample-format", "int32"],
     "--sample-format = 'int32': is for mseed, sac and asdf files; npz records are float32"),
    (["run", SMALL, "--stations", STATIONS, "--out", "OUT", "--format", "sac", "--pre-event-s", "-1"],
     "--pre-event-s = -1: must be 0 to 86400 s"),
    (["run", SMALL, "--stations", STATIONS, "--out", "OUT", "--format", "sac", "--pre-event-s", "nan"],
     "--pre-event-s = nan: must be 0 to 86400 s"),
])
def test_bad_input_is_one_line_and_status_2(tmp_path, capsys, monkeypatch, args, fragment):
    monkeypatch.chdir(tmp_path)
    assert main(args) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("brontide: error: ") and fragment in err, err


@pytest.fixture
def sigint_default():
    """A child inherits an ignored SIGINT (as under a background job) and would never see the Ctrl-C."""
    old = signal.getsignal(signal.SIGINT)
    if old == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


def test_ctrl_c_exits_130_and_the_run_resumes(tmp_path, sigint_default):
    # Twelve stations of the example, one per chunk on one thread: a fraction of a second each.
    sc = brontide.Scenario.load(EXAMPLES / "scenario.toml")
    st = sc.read_stations(EXAMPLES / "stations.txt")[:12]
    from brontide.io import write_stations

    write_stations(tmp_path / "st.txt", st)
    out = tmp_path / "out"
    cmd = [sys.executable, "-m", "brontide.cli", "run", str(EXAMPLES / "scenario.toml"), "--stations",
           str(tmp_path / "st.txt"), "--out", str(out), "--format", "zarr", "--threads", "1", "--chunk-size", "1"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    chunks = out / "records.zarr" / "done" / "c"
    deadline = time.monotonic() + 120
    while not (chunks.exists() and any(chunks.iterdir())) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert "Traceback" not in err and "run the same command again to resume" in err
    from brontide import store

    done = store.completed(store.open_store(out / "records.zarr"))
    assert 1 <= done.sum() < len(done)
    assert main(cmd[3:] + ["--no-progress"]) == 0
    rec = brontide.Records.open(out / "records.zarr")
    assert np.array_equal(rec.acceleration, sc.simulator().run_stations(**st.module_arrays()))



@pytest.mark.parametrize("fmt, signals", [("npz", 1), ("zarr", 1), ("zarr", 2)])
def test_ctrl_c_at_any_moment_of_a_run_is_exit_130(tmp_path, sigint_default, fmt, signals):
    # Pool threads run inside the compiled module; a process that ends while one is
    # still there dies of SIGABRT or SIGSEGV. Ctrl-C (and a second one while a store's
    # running chunks finish) at random moments must always end in exit status 130.
    text = (EXAMPLES / "scenario.toml").read_text().replace("duration_s = 60.0", "duration_s = 20.0")
    for name in ("rupture.srf", "crust.txt"):
        (tmp_path / name).symlink_to(EXAMPLES / name)
    (tmp_path / "scenario.toml").write_text(text)
    rng = random.Random(f"{fmt}{signals}")
    for trial in range(4):
        out = tmp_path / f"out{trial}"
        proc = subprocess.Popen([sys.executable, "-m", "brontide", "run", str(tmp_path / "scenario.toml"),
                                 "--stations", str(EXAMPLES / "stations.txt"), "--out", str(out), "--format", fmt,
                                 "--threads", "2", "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        assert proc.stdout is not None
        proc.stdout.readline()  # the run has started
        for _ in range(signals):
            time.sleep(rng.uniform(0.0, 1.0))
            proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 130, f"trial {trial}: exit status {proc.returncode}\n{err}"
        assert "Traceback" not in err and "FATAL" not in err, err

def test_warnings_are_shown_as_one_line_each(tmp_path, capsys):
    (tmp_path / "st.txt").write_text("10.05 45.05 NEAR\n14.0 45.0 FAR\n")
    assert main(["run", SMALL, "--stations", str(tmp_path / "st.txt"), "--out", str(tmp_path / "o"),
                 "--no-progress"]) == 0
    err = capsys.readouterr().err.splitlines()
    assert err == [line for line in err if line.startswith("brontide: warning: ")] and len(err) == 2
    assert "(FAR) get no waves within the 8 s record" in err[0] and "all zero: FAR" in err[1]


@pytest.mark.parametrize("raised, status", [
    (ValueError("fault segment 0: dip_deg = 0.5: must be in (0, 90]"), 2),
    (TypeError("station_seed must be a uint64 array"), 2),
], ids=["value", "type"])
def test_errors_the_package_did_not_foresee_are_one_line(tmp_path, capsys, monkeypatch, raised, status):
    # Whatever the simulation raises ends as one line and an exit status, never a traceback.
    from brontide import _cli_run

    def refuse(*args, **kwargs):
        raise raised

    monkeypatch.setattr(_cli_run, "simulate", refuse)
    assert main(["run", SMALL, "--stations", STATIONS, "--out", str(tmp_path), "--no-progress"]) == status
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("brontide: ")


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("command", [["info", SMALL, "--stations", STATIONS, "--no-measure"],
                                     ["run", SMALL, "--stations", STATIONS, "--no-progress"]], ids=["info", "run"])
def test_a_reader_that_goes_away_ends_the_program_quietly(tmp_path, command, buffered):
    """`brontide ... | head`: the reader of the output closes before the program writes. The program ends
    without a message or traceback, with Python's status for EPIPE (1): where the write fails, as a program
    ended by SIGPIPE does (unbuffered output: at the first line), or at the last flush of buffered output,
    when a run has written its records."""
    if command[0] == "run":
        command = [*command, "--out", str(tmp_path / "out")]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if not buffered:
        env["PYTHONUNBUFFERED"] = "1"
    read, write = os.pipe()
    os.close(read)  # the reader has gone
    try:
        proc = subprocess.run([sys.executable, "-m", "brontide", *command], stdout=write, stderr=subprocess.PIPE,
                              text=True, env=env, timeout=300)
    finally:
        os.close(write)
    assert (proc.returncode, proc.stderr) == (1, "")
    if command[0] == "run" and buffered:
        assert len(brontide.Records.open(tmp_path / "out")) == len(brontide.io.read_stations(STATIONS))
