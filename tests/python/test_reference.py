"""The stored reference records: every scenario of tests/data/reference_records.bin
simulated again must stay within 1e-5 of each record's peak per component
(tests/data/reference.py describes the file, the norm and how to regenerate it)."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "data"))
import reference  # noqa: E402

SCENARIOS = reference.read()


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.name for s in SCENARIOS])
def test_records_match_the_stored_ones(scenario, monkeypatch):
    monkeypatch.delenv("ARVELO_FIXTURE_RNG", raising=False)
    simulated = reference.simulate(scenario)
    assert scenario.records is not None
    assert simulated.shape == scenario.records.shape
    assert reference.mismatches(simulated, scenario.records) == []


def test_every_scenario_is_stored():
    assert [s.name for s in SCENARIOS] == [make.__name__ for make in reference.SCENARIOS]
