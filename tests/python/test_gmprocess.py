"""USGS gmprocess, the open processing of recorded strong motion, reads the records brontide writes as they
are written (miniSEED with StationXML, SAC, ASDF), processes every station with its default configuration
(its quality checks included: integer counts, noise window, clipping, SNR) and measures the RotD50 PGA we
measure.

gmprocess lives in a virtual environment of its own (its pinned dependencies are not ours), made and cached
by scripts/gmprocess_env.sh, which the test command runs; gmprocess_check.py runs inside it.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.cli import main

pytestmark = pytest.mark.gmprocess

ROOT = Path(__file__).parent.parent.parent
EXAMPLE = ROOT / "examples"
N_STATIONS = 4


def _gmprocess_python():
    given = os.environ.get("BRONTIDE_GMPROCESS_PYTHON")
    if given:
        assert Path(given).exists(), f"BRONTIDE_GMPROCESS_PYTHON={given} does not exist"
        return given
    local = ROOT / ".venv-gmprocess" / "bin" / "python"
    if not local.exists():
        pytest.skip("gmprocess's environment is made by scripts/gmprocess_env.sh (the test command runs it)")
    return str(local)


def rotd50_pga(records):
    """Per station the median over rotation angles 0..179 degrees of the peak |a cos θ + b sin θ| of the two
    horizontal records: RotD50 of the peak ground acceleration."""
    theta = np.deg2rad(np.arange(180.0))[:, None, None]
    a, b = (records.acceleration[c].astype(np.float64) for c in (0, 1))
    peaks = np.abs(a[None] * np.cos(theta) + b[None] * np.sin(theta)).max(axis=-1)
    return np.median(peaks, axis=0)


@pytest.fixture(scope="module")
def processed(tmp_path_factory):
    python = _gmprocess_python()
    tmp = tmp_path_factory.mktemp("gmprocess")
    stations = tmp / "stations.txt"
    rows = [line for line in (EXAMPLE / "stations.txt").read_text().splitlines() if line and line[0] != "#"]
    stations.write_text("\n".join(rows[:N_STATIONS]) + "\n")
    for fmt in ("mseed", "sac", "asdf"):
        assert main(["run", str(EXAMPLE / "scenario.toml"), "--stations", str(stations), "--out", str(tmp / fmt),
                     "--format", fmt, "--no-progress", "--threads", "2"]) == 0
    proc = subprocess.run([python, str(Path(__file__).parent / "gmprocess_check.py"), f"mseed={tmp / 'mseed'}",
                           f"sac={tmp / 'sac'}", f"asdf={tmp / 'asdf' / 'records.h5'}"],
                          capture_output=True, text=True, timeout=3600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    scenario = brontide.Scenario.load(EXAMPLE / "scenario.toml")
    ours = brontide.simulate(scenario, scenario.read_stations(stations), threads=2, progress=False)
    return json.loads(proc.stdout.splitlines()[-1]), ours


@pytest.mark.parametrize("fmt", ["mseed", "sac", "asdf"])
def test_gmprocess_passes_every_station(processed, fmt):
    result, ours = processed
    stations = result[fmt]["stations"]
    assert sorted(stations) == sorted(ours.stations.name)
    assert {name: s["failures"] for name, s in stations.items() if not s["passed"]} == {}


@pytest.mark.parametrize("fmt", ["mseed", "sac", "asdf"])
def test_gmprocess_measures_our_rotd50_pga(processed, fmt):
    result, ours = processed
    stations = result[fmt]["stations"]
    names = list(ours.stations.name)
    assert sorted(stations) == sorted(names)
    # gmprocess's processing (baseline, band-pass around the record's usable band) leaves the peak of
    # records with no noise and no offset within a few tenths of a percent of the raw one.
    pga = np.array([stations[name]["pga"] for name in names])
    np.testing.assert_allclose(pga, rotd50_pga(ours), rtol=0.05)


def test_gmprocess_reads_the_asdf_label(processed):
    assert processed[0]["asdf"]["labels"] == ["synthetic"]
