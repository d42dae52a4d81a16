"""A batch of hostile inputs for every argument of every callable.

Each call must either succeed or raise an ordinary exception (never crash, never
the internal-error class), and must leave no reference behind on what it was given.
"""

import sys

import numpy as np
import pytest

import _brontide as b
import scenario
from awkward_objects import (
    EndlessLies,
    FloatRaises,
    GetItemRaises,
    IndexNotInt,
    IndexRaises,
    IterRaises,
    SubArray,
)


def bad_values():
    grid = np.zeros((4, 4), np.float32)
    return [
        None,
        True,
        10**100,
        -(10**100),
        2**64,
        float("nan"),
        float("-inf"),
        "text",
        b"\x01\x02",
        1j,
        [],
        [[1, 2]],
        [None],
        {"a": 1},
        object(),
        FloatRaises(),
        IndexRaises(),
        IndexNotInt(),
        GetItemRaises(),
        IterRaises(),
        EndlessLies(),
        np.float32(1.0),
        np.array(1.0, np.float32),
        np.array(1.0),
        np.zeros(0, np.float32),
        np.zeros((0, 0), np.float32),
        np.zeros(6, np.float32)[::2],
        np.zeros(6)[::-2],
        np.zeros(3, np.uint64)[::-1],
        grid[::2, ::-3],
        grid.T,
        np.full((2, 2), np.nan, np.float32),
        np.zeros(3, np.float32).view(SubArray),
        np.zeros((2, 2), np.float32).view(SubArray),
        np.array([object()]),
        np.zeros(3, dtype=[("a", "f4")]),
        np.zeros(3, np.dtype(">f4")),
        np.ma.masked_array(np.zeros(3, np.float32)),
        [scenario.segment()] * 2,
        (scenario.segment(), None),
    ]


def call_run_stations(**kwargs):
    return SIMULATOR.run_stations(**kwargs)


SIMULATOR = scenario.simulator()

CALLABLES = {
    "FaultSegment": (b.FaultSegment, scenario.segment_kwargs),
    "SlipModel": (b.SlipModel, lambda: {"segments": [scenario.segment()]}),
    "VelocityModel1D": (b.VelocityModel1D, scenario.velocity_kwargs),
    "SourceParameters": (b.SourceParameters, scenario.source_kwargs),
    "PathParameters": (b.PathParameters, scenario.path_kwargs),
    "SiteParameters": (b.SiteParameters, scenario.site_kwargs),
    "RecordParameters": (b.RecordParameters, scenario.record_kwargs),
    "HfConfig": (b.HfConfig, scenario.config_kwargs),
    "Simulator": (
        b.Simulator,
        lambda: dict(
            config=scenario.config(), slip_model=scenario.slip_model(), velocity_model=scenario.velocity_model()
        ),
    ),
    "run_stations": (call_run_stations, scenario.station_kwargs),
}


@pytest.mark.parametrize("name", list(CALLABLES))
def test_hostile_arguments_fail_cleanly(name):
    call, make_kwargs = CALLABLES[name]
    values = bad_values()
    for argument in make_kwargs():
        for value in values:
            count = sys.getrefcount(value)
            kwargs = make_kwargs()
            kwargs[argument] = value
            try:
                result = call(**kwargs)
            except Exception:  # noqa: BLE001 -- any ordinary exception is a clean refusal
                pass
            else:
                del result
            del kwargs
            if value is not None and not isinstance(value, bool):
                assert sys.getrefcount(value) == count, (argument, value)


def test_hostile_positional_and_keyword_shapes():
    for call in (b.SlipModel, b.Simulator, b.SiteParameters, SIMULATOR.run_stations):
        for args, kwargs in [((None,) * 20, {}), ((), {"x" * 1000: 1}), ((), {"é": 1}), ((1,), {"segments": 1})]:
            with pytest.raises(TypeError):
                call(*args, **kwargs)


def test_successful_calls_keep_no_reference_to_their_arguments():
    kwargs = scenario.station_kwargs(4)
    before = {k: sys.getrefcount(v) for k, v in kwargs.items()}
    for _ in range(3):
        SIMULATOR.run_stations(**kwargs)
    assert {k: sys.getrefcount(v) for k, v in kwargs.items()} == before

    crust = scenario.velocity_kwargs()
    before = {k: sys.getrefcount(v) for k, v in crust.items()}
    b.VelocityModel1D(**crust)
    assert {k: sys.getrefcount(v) for k, v in crust.items()} == before

    segment = scenario.segment_kwargs()
    before = {k: sys.getrefcount(v) for k, v in segment.items()}
    b.FaultSegment(**segment)
    assert {k: sys.getrefcount(v) for k, v in segment.items()} == before
