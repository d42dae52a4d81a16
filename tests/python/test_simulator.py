"""Simulator construction and the binding side of run_stations.

The records' contents belong to the station pipeline's own tests; here only the
arguments, the output array's form and the failure paths are checked.
"""

import sys

import numpy as np
import pytest

import _brontide as b
from awkward_objects import SubArray, misaligned
from scenario import (
    N_TIME,
    config,
    grid,
    notes,
    segment,
    simulator,
    slip_model,
    station_kwargs,
    velocity_model,
)

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
ARGUMENTS = ["latitude_deg", "longitude_deg", "station_seed", "kappa_s", "q_frequency_exponent"]


def internal_error_of(call):
    """Runs call, which must raise the internal-error class; returns the exception."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 -- must not be reached
        pytest.fail(f"an ordinary exception escaped: {exc!r}")
    except BaseException as exc:  # the internal-error class derives from BaseException only
        return exc
    pytest.fail("no exception was raised")


# ---------------------------------------------------------------- construction


def test_keyword_arguments_in_any_order_match_positional():
    cfg, model, crust = config(), slip_model(), velocity_model()
    positional = b.Simulator(cfg, model, crust)
    keyword = b.Simulator(velocity_model=crust, config=cfg, slip_model=model)
    mixed = b.Simulator(cfg, velocity_model=crust, slip_model=model)
    expected = positional.run_stations(**station_kwargs())
    for other in (keyword, mixed):
        np.testing.assert_array_equal(other.run_stations(**station_kwargs()), expected)


def test_two_simulators_from_the_same_inputs_are_independent():
    cfg, model, crust = config(), slip_model(), velocity_model()
    first = b.Simulator(cfg, model, crust)
    second = b.Simulator(cfg, model, crust)
    assert first is not second
    a = first.run_stations(**station_kwargs())
    del first
    np.testing.assert_array_equal(second.run_stations(**station_kwargs()), a)


def test_simulator_keeps_no_reference_to_its_inputs():
    cfg, model, crust = config(), slip_model(), velocity_model()
    before = [sys.getrefcount(x) for x in (cfg, model, crust)]
    s = b.Simulator(cfg, model, crust)
    assert [sys.getrefcount(x) for x in (cfg, model, crust)] == before
    del cfg, model, crust
    assert s.run_stations(**station_kwargs(1)).shape == (3, 1, N_TIME)


SIMULATOR_TYPE_ERRORS = [
    pytest.param(
        lambda: (None, slip_model(), velocity_model()),
        "'None' is not an instance of 'HfConfig'",
        "config",
        id="config-none",
    ),
    pytest.param(
        lambda: (config(), config(), velocity_model()),
        "'HfConfig' object is not an instance of 'SlipModel'",
        "slip_model",
        id="config-as-slip-model",
    ),
    pytest.param(
        lambda: (config(), slip_model(), slip_model()),
        "'SlipModel' object is not an instance of 'VelocityModel1D'",
        "velocity_model",
        id="slip-model-as-crust",
    ),
    pytest.param(
        lambda: (config(), [segment()], velocity_model()),
        "'list' object is not an instance of 'SlipModel'",
        "slip_model",
        id="list-as-slip-model",
    ),
    pytest.param(
        lambda: (config(), None, None),
        "'None' is not an instance of 'SlipModel'",
        "slip_model",
        id="first-failure-wins",
    ),
]


@pytest.mark.parametrize("make_args, message, argument", SIMULATOR_TYPE_ERRORS)
def test_simulator_argument_types(make_args, message, argument):
    with pytest.raises(TypeError) as info:
        b.Simulator(*make_args())
    assert str(info.value) == message
    assert notes(info.value) == [f"while processing '{argument}'"]


def sized_segment(length, width, **overrides):
    return segment(subfault_length_km=length, subfault_width_km=width, **overrides)


PREPARATION_ERRORS = [
    pytest.param(
        lambda: [sized_segment(2, 1.5), sized_segment(2, 2)],
        "segment 1 has subfault_width_km = 2 km, but segment 0 has 1.5 km; every segment must be diced "
        "the same way because the subfault size is one quantity for the whole run",
        id="widths-differ",
    ),
    pytest.param(
        lambda: [sized_segment(2, 2), sized_segment(2, 3), sized_segment(3, 2)],
        "segment 1 has subfault_width_km = 3 km, but segment 0 has 2 km; every segment must be diced "
        "the same way because the subfault size is one quantity for the whole run",
        id="first-bad-segment",
    ),
    pytest.param(
        lambda: [sized_segment(float("nan"), 2), sized_segment(float("nan"), 2)],
        "segment 1 has subfault_length_km = NaN km, but segment 0 has NaN km; every segment must be diced "
        "the same way because the subfault size is one quantity for the whole run",
        id="nan-lengths",
    ),
    pytest.param(
        lambda: [segment(slip=grid(value=0.0)), segment(slip=grid(value=0.0))],
        "the slip model has no active subfault: every subfault moment is at most 0.001, so nothing would radiate",
        id="all-slips-zero",
    ),
]


@pytest.mark.parametrize("make_segments, message", PREPARATION_ERRORS)
def test_preparation_errors(make_segments, message):
    with pytest.raises(ValueError) as info:
        b.Simulator(config(), b.SlipModel(make_segments()), velocity_model())
    assert str(info.value) == message
    assert notes(info.value) == []


# ---------------------------------------------------------------- run_stations: output


@pytest.mark.parametrize("n", [0, 1, 3], ids=lambda n: f"{n}-stations")
def test_output_shape_and_form(sim, n):
    out = sim.run_stations(**station_kwargs(n))
    assert type(out) is np.ndarray
    assert out.shape == (3, n, N_TIME)
    assert out.dtype == np.float32
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.aligned
    # The buffer belongs to the module and is owned through the base object.
    assert not out.flags.owndata
    assert type(out.base).__name__ == "PyCapsule"
    out[...] = 1.0  # writeable for real


def test_output_outlives_everything_it_came_from():
    out = simulator().run_stations(**station_kwargs(2))
    view = out[1]
    del out
    view += 2.0
    assert view.shape == (2, N_TIME)


@pytest.mark.parametrize(
    "duration_s, dt",
    [(0.0, 0.05), (-1.0, 0.05), (float("nan"), 0.05), (0.0, 0.0)],
    ids=["zero", "negative", "nan", "zero-over-zero"],
)
def test_zero_samples(duration_s, dt):
    out = simulator(duration_s=duration_s, dt=dt).run_stations(**station_kwargs(2))
    assert out.shape == (3, 2, 0)
    assert out.dtype == np.float32


def test_calls_are_independent(sim):
    first = sim.run_stations(**station_kwargs(2))
    first[...] = 7.0
    second = sim.run_stations(**station_kwargs(2))
    assert not np.shares_memory(first, second)
    assert not (second == 7.0).all()


# ---------------------------------------------------------------- run_stations: arguments

RUN_STATIONS_TYPE_ERRORS = [
    pytest.param("latitude_deg", np.zeros(3, np.float64), "ndarray", id="float64-latitude"),
    pytest.param("longitude_deg", [10.0, 10.1, 10.2], "list", id="list-longitude"),
    pytest.param("kappa_s", np.zeros((3, 1), np.float32), "ndarray", id="two-dimensional-kappa"),
    pytest.param("station_seed", np.arange(3, dtype=np.int64), "ndarray", id="int64-seed"),
    pytest.param("station_seed", np.arange(3, dtype=np.float32), "ndarray", id="float32-seed"),
    pytest.param("station_seed", np.arange(3, dtype=np.dtype(">u8")), "ndarray", id="big-endian-seed"),
    pytest.param("q_frequency_exponent", np.array(0.6, np.float32), "ndarray", id="zero-dimensional"),
    pytest.param("q_frequency_exponent", np.float32(0.6), "float32", id="numpy-scalar"),
    pytest.param("latitude_deg", None, None, id="none"),
]


@pytest.mark.parametrize("argument, value, type_name", RUN_STATIONS_TYPE_ERRORS)
def test_run_stations_argument_types(sim, argument, value, type_name):
    with pytest.raises(TypeError) as info:
        sim.run_stations(**station_kwargs(3, **{argument: value}))
    if type_name is None:
        assert str(info.value) == "'None' is not an instance of 'ndarray'"
    else:
        assert str(info.value) == f"'{type_name}' object is not an instance of 'ndarray'"
    assert notes(info.value) == [f"while processing '{argument}'"]


def test_run_stations_conversions_in_order(sim):
    with pytest.raises(TypeError) as info:
        sim.run_stations(**station_kwargs(3, station_seed=None, kappa_s=None, longitude_deg=np.zeros(3)))
    assert notes(info.value) == ["while processing 'longitude_deg'"]


RUN_STATIONS_LAYOUT_ERRORS = [
    pytest.param("latitude_deg", lambda: np.zeros(6, np.float32)[::2], id="strided-latitude"),
    pytest.param("kappa_s", lambda: np.zeros(3, np.float32)[::-1], id="reversed-kappa"),
    pytest.param("q_frequency_exponent", lambda: misaligned(np.zeros(3), np.float32), id="misaligned"),
    pytest.param("station_seed", lambda: np.arange(6, dtype=np.uint64)[1::2], id="strided-seed"),
]


@pytest.mark.parametrize("argument, make", RUN_STATIONS_LAYOUT_ERRORS)
def test_run_stations_arrays_must_be_contiguous_and_aligned(sim, argument, make):
    with pytest.raises(TypeError) as info:
        sim.run_stations(**station_kwargs(3, **{argument: make()}))
    assert str(info.value) == NOT_CONTIGUOUS
    assert notes(info.value) == []


def test_layout_is_checked_after_every_conversion(sim):
    with pytest.raises(TypeError) as info:
        sim.run_stations(**station_kwargs(3, latitude_deg=np.zeros(6, np.float32)[::2], kappa_s=[0.0] * 3))
    assert notes(info.value) == ["while processing 'kappa_s'"]


def test_run_stations_accepts_read_only_views_subclasses_and_one_array_twice(sim):
    kwargs = station_kwargs(3)
    shared = np.full(3, 0.5, np.float32)
    shared.flags.writeable = False
    kwargs["kappa_s"] = shared
    kwargs["q_frequency_exponent"] = shared
    kwargs["latitude_deg"] = kwargs["latitude_deg"].view(SubArray)
    kwargs["longitude_deg"] = np.zeros(8, np.float32)[2:5]  # contiguous slice of a larger array
    assert sim.run_stations(**kwargs).shape == (3, 3, N_TIME)


@pytest.mark.parametrize("odd", ARGUMENTS)
@pytest.mark.parametrize("length", [2, 4])
def test_every_array_needs_one_entry_per_station(sim, odd, length):
    # Stations beyond a shorter array would otherwise come back as all-zero rows.
    kwargs = station_kwargs(3)
    kwargs[odd] = station_kwargs(length)[odd]
    lengths = [length if name == odd else 3 for name in ARGUMENTS]
    with pytest.raises(ValueError) as info:
        sim.run_stations(**kwargs)
    assert str(info.value) == (
        "latitude_deg, longitude_deg, station_seed, kappa_s and q_frequency_exponent must have one entry per "
        f"station; got lengths [{', '.join(map(str, lengths))}]"
    )
    assert notes(info.value) == []


def test_lengths_are_checked_after_layout(sim):
    with pytest.raises(TypeError, match="not contiguous"):
        sim.run_stations(**station_kwargs(3, kappa_s=np.zeros(4, np.float32)[::2]))


# ---------------------------------------------------------------- run_stations: failures


@pytest.mark.parametrize("n", [0, 1], ids=["no-station", "one-station"])
def test_unrepresentable_output_is_an_internal_error(n):
    # duration 10 s at dt 0 saturates n_time to 2^64 - 1.
    s = simulator(duration_s=10.0, dt=0.0)
    exc = internal_error_of(lambda: s.run_stations(**station_kwargs(n)))
    cls = type(exc)
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert len(exc.args) == 1 and isinstance(exc.args[0], str) and exc.args[0]
    assert not any(getattr(b, name, None) is cls for name in dir(b))
    # The class is created once: a second failure raises the same class.
    assert type(internal_error_of(lambda: s.run_stations(**station_kwargs(n)))) is cls


def test_output_too_large_to_allocate_raises_memory_error():
    # 3 x 2^45 float32 samples (384 TiB) cannot be allocated on any machine.
    s = simulator(duration_s=float(2**45), dt=1.0)
    with pytest.raises(MemoryError):
        s.run_stations(**station_kwargs(1))
    # The Simulator is unharmed and still usable for an empty batch.
    assert s.run_stations(**station_kwargs(0)).shape == (3, 0, 2**45)
