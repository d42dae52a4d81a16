"""The small scenario with an [event] table, its stations under names every exchange format can carry,
and their records: fixtures shared by the tests of the output formats (import them into a test module)."""

from pathlib import Path

import pytest

import brontide

DATA = Path(__file__).parent.parent / "data"
SMALL = str(DATA / "small.toml")
STATIONS = str(DATA / "small_stations.txt")
EVENT = '\n[event]\norigin_time = "2024-05-01T12:30:15.25+02:00"\nname = "Monte Test"\n'


@pytest.fixture(scope="module")
def scenario(tmp_path_factory):
    """small.toml with an [event] table, beside links to the files it names."""
    p = tmp_path_factory.mktemp("sc") / "small.toml"
    p.write_text(Path(SMALL).read_text() + EVENT)
    for side in DATA.glob("small*"):
        if side.suffix != ".toml" and not (p.parent / side.name).exists():
            (p.parent / side.name).symlink_to(side)
    return p


@pytest.fixture(scope="module")
def short_stations(tmp_path_factory):
    # SAC and miniSEED station codes have at most 8 and 5 characters.
    p = tmp_path_factory.mktemp("st") / "st.txt"
    p.write_text(Path(STATIONS).read_text().replace("CHARLIE", "CHARL").replace("FOXTROT", "FOXTR"))
    return p


@pytest.fixture(scope="module")
def records(scenario, short_stations):
    sc = brontide.Scenario.load(scenario)
    return brontide.simulate(sc, sc.read_stations(short_stations), threads=1, progress=False)
