"""Fixtures for a small valid scenario (see scenario.py for the builders), and the
package's small scenario file with its stations and records."""

from pathlib import Path

import pytest

import brontide
import scenario

DATA = Path(__file__).parent.parent / "data"


@pytest.fixture(scope="session", autouse=True)
def _green_table_cache(tmp_path_factory):
    """Green's function tables computed by the tests are cached in a folder of the session's, never the
    user's cache."""
    with pytest.MonkeyPatch.context() as m:
        m.setenv("BRONTIDE_CACHE_DIR", str(tmp_path_factory.mktemp("cache")))
        yield


@pytest.fixture(scope="module")
def sim():
    """A Simulator over one 2 x 2 segment and a four-layer crust; n_time = 40."""
    return scenario.simulator()


@pytest.fixture(params=list(scenario.INSTANCE_BUILDERS), ids=list(scenario.INSTANCE_BUILDERS))
def instance(request):
    """One instance of each of the nine classes."""
    return scenario.INSTANCE_BUILDERS[request.param]()


@pytest.fixture(scope="module")
def small():
    """tests/data/small.toml as a brontide.Scenario."""
    return brontide.Scenario.load(DATA / "small.toml")


@pytest.fixture(scope="module")
def stations(small):
    """The stations of tests/data/small_stations.txt with the small scenario's kappa, Q exponent and seed."""
    return small.read_stations(DATA / "small_stations.txt")


@pytest.fixture(scope="module")
def reference(small, stations):
    """One run_stations call over all those stations."""
    return small.simulator().run_stations(**stations.module_arrays())
