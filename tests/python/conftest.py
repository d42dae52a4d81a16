"""Fixtures for a small valid scenario (see scenario.py for the builders)."""

import pytest

import scenario


@pytest.fixture(scope="module")
def sim():
    """A Simulator over one 2 x 2 segment and a four-layer crust; n_time = 40."""
    return scenario.simulator()


@pytest.fixture(params=list(scenario.INSTANCE_BUILDERS), ids=list(scenario.INSTANCE_BUILDERS))
def instance(request):
    """One instance of each of the nine classes."""
    return scenario.INSTANCE_BUILDERS[request.param]()
