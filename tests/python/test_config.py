"""Argument binding, value conversions and the configuration classes."""

import math

import numpy as np
import pytest

import _brontide as b
from awkward_objects import FloatRaises, GetItemRaises, Index, IndexNotInt
from scenario import (
    config_kwargs,
    notes,
    path_kwargs,
    record_kwargs,
    segment,
    simulator,
    site_kwargs,
    slip_model,
    source_kwargs,
    station_kwargs,
    velocity_model,
)


def call_run_stations(*args, **kwargs):
    return simulator().run_stations(*args, **kwargs)


# ---------------------------------------------------------------- binding

BINDING_CASES = [
    pytest.param(
        lambda: b.SiteParameters(25.0),
        "SiteParameters.__new__() takes 0 positional arguments but 1 was given",
        id="keyword-only-given-positionally",
    ),
    pytest.param(
        lambda: b.RecordParameters(1.0, 2.0),
        "RecordParameters.__new__() takes 0 positional arguments but 2 were given",
        id="two-positional-were",
    ),
    pytest.param(
        lambda: b.SlipModel([], []),
        "SlipModel.__new__() takes 1 positional arguments but 2 were given",
        id="too-many-positional",
    ),
    pytest.param(
        lambda: b.Simulator(1, 2, 3, 4),
        "Simulator.__new__() takes 3 positional arguments but 4 were given",
        id="simulator-four-positional",
    ),
    pytest.param(
        lambda: b.SiteParameters(fmax_hz=25.0, fmax=1.0),
        "SiteParameters.__new__() got an unexpected keyword argument 'fmax'",
        id="unexpected-keyword",
    ),
    pytest.param(
        lambda: b.SlipModel([segment()], segments=[segment()]),
        "SlipModel.__new__() got multiple values for argument 'segments'",
        id="multiple-values",
    ),
    pytest.param(
        lambda: b.Simulator(1, 2, 3, 4, config=1),
        "Simulator.__new__() takes 3 positional arguments but 4 were given",
        id="too-many-positional-before-keywords",
    ),
    pytest.param(
        lambda: b.Simulator(1, config=1),
        "Simulator.__new__() got multiple values for argument 'config'",
        id="multiple-values-before-conversion",
    ),
    pytest.param(
        lambda: b.SiteParameters(),
        "SiteParameters.__new__() missing 1 required keyword argument: 'fmax_hz'",
        id="missing-one-keyword",
    ),
    pytest.param(
        lambda: b.RecordParameters(),
        "RecordParameters.__new__() missing 2 required keyword arguments: 'duration_s' and 'dt'",
        id="missing-two-keywords",
    ),
    pytest.param(
        lambda: b.HfConfig(site=b.SiteParameters(fmax_hz=1.0)),
        "HfConfig.__new__() missing 3 required keyword arguments: 'source', 'path', and 'record'",
        id="missing-three-keywords",
    ),
    pytest.param(
        lambda: b.SlipModel(),
        "SlipModel.__new__() missing 1 required positional argument: 'segments'",
        id="missing-positional",
    ),
    pytest.param(
        lambda: b.Simulator(velocity_model=velocity_model()),
        "Simulator.__new__() missing 2 required positional arguments: 'config' and 'slip_model'",
        id="missing-two-positional",
    ),
    pytest.param(
        lambda: call_run_stations(*station_kwargs().values()),
        "Simulator.run_stations() takes 0 positional arguments but 5 were given",
        id="run_stations-positional",
    ),
    pytest.param(
        lambda: call_run_stations(latitude_deg=np.zeros(1, np.float32)),
        "Simulator.run_stations() missing 4 required keyword arguments: "
        "'longitude_deg', 'station_seed', 'kappa_s', and 'q_frequency_exponent'",
        id="run_stations-missing",
    ),
    pytest.param(
        lambda: call_run_stations(**station_kwargs(), seed=1),
        "Simulator.run_stations() got an unexpected keyword argument 'seed'",
        id="run_stations-unexpected",
    ),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert notes(info.value) == []


def test_binding_error_comes_before_any_conversion():
    # A bad value and an unknown keyword: the keyword is reported.
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        b.SiteParameters(fmax_hz="not a number", bogus=1)


# ---------------------------------------------------------------- conversions

CONVERSION_ERRORS = [
    # real to f32
    pytest.param(lambda: b.SiteParameters(fmax_hz="25"), TypeError, None, "fmax_hz", id="f32-str"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=None), TypeError, None, "fmax_hz", id="f32-none"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=1j), TypeError, None, "fmax_hz", id="f32-complex"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=10**400), OverflowError, None, "fmax_hz", id="f32-huge-int"),
    pytest.param(
        lambda: b.SiteParameters(fmax_hz=FloatRaises()),
        ZeroDivisionError,
        "float conversion failed",
        "fmax_hz",
        id="f32-float-raises",
    ),
    pytest.param(
        lambda: b.SourceParameters(**source_kwargs(rupture_velocity_fraction=[0.8])),
        TypeError,
        None,
        "rupture_velocity_fraction",
        id="f32-third-of-six",
    ),
    pytest.param(
        lambda: b.RecordParameters(duration_s="a", dt="b"), TypeError, None, "duration_s", id="first-failure-wins"
    ),
    # 32-bit integer
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(path_duration_model=1.0)),
        TypeError,
        None,
        "path_duration_model",
        id="i32-float",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(path_duration_model="1")),
        TypeError,
        None,
        "path_duration_model",
        id="i32-str",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(path_duration_model=2**31)),
        OverflowError,
        None,
        "path_duration_model",
        id="i32-2**31",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(path_duration_model=-(2**31) - 1)),
        OverflowError,
        None,
        "path_duration_model",
        id="i32-below-min",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(path_duration_model=10**100)),
        OverflowError,
        None,
        "path_duration_model",
        id="i32-huge",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(path_duration_model=IndexNotInt())),
        TypeError,
        None,
        "path_duration_model",
        id="i32-bad-index",
    ),
    # sequence of 32-bit integers
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(rayset="12")),
        TypeError,
        "cannot be extracted as a sequence of items",
        "rayset",
        id="seq-str",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(rayset=5)),
        TypeError,
        "'int' object is not an instance of 'Sequence'",
        "rayset",
        id="seq-int",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(rayset=None)),
        TypeError,
        "'NoneType' object is not an instance of 'Sequence'",
        "rayset",
        id="seq-none",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(rayset={1, 2})),
        TypeError,
        "'set' object is not an instance of 'Sequence'",
        "rayset",
        id="seq-set",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(rayset=[1, 2.0])), TypeError, None, "rayset", id="seq-float-item"
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(rayset=[1, 2**31])),
        OverflowError,
        None,
        "rayset",
        id="seq-item-overflow",
    ),
    pytest.param(
        lambda: b.PathParameters(**path_kwargs(rayset=GetItemRaises())),
        LookupError,
        "item unavailable",
        "rayset",
        id="seq-getitem-raises",
    ),
    pytest.param(
        lambda: b.PathParameters(rayset="x", path_duration_model=1.5),
        TypeError,
        "cannot be extracted",
        "rayset",
        id="seq-before-integer",
    ),
    # instance of a class
    pytest.param(
        lambda: b.HfConfig(**config_kwargs(source=None)),
        TypeError,
        "'None' is not an instance of 'SourceParameters'",
        "source",
        id="instance-none",
    ),
    pytest.param(
        lambda: b.HfConfig(**config_kwargs(path=b.SiteParameters(**site_kwargs()))),
        TypeError,
        "'SiteParameters' object is not an instance of 'PathParameters'",
        "path",
        id="instance-wrong-class",
    ),
    pytest.param(
        lambda: b.HfConfig(**config_kwargs(record=record_kwargs())),
        TypeError,
        "'dict' object is not an instance of 'RecordParameters'",
        "record",
        id="instance-dict",
    ),
    pytest.param(
        lambda: b.HfConfig(**config_kwargs(site=None, record=None)),
        TypeError,
        "'None' is not an instance of 'SiteParameters'",
        "site",
        id="instance-first-failure-wins",
    ),
]


@pytest.mark.parametrize("call, exc_type, message, argument", CONVERSION_ERRORS)
def test_conversion_errors_carry_the_argument_note(call, exc_type, message, argument):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    if message is not None:
        assert message in str(info.value)
    assert notes(info.value) == [f"while processing '{argument}'"]


ACCEPTED = [
    pytest.param(lambda: b.SiteParameters(fmax_hz=25), id="f32-int"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=np.float64(25.5)), id="f32-numpy-scalar"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=Index(25)), id="f32-index-only"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=True), id="f32-bool"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=-1.0), id="f32-negative-not-checked"),
    pytest.param(lambda: b.SiteParameters(fmax_hz=math.nan), id="f32-nan"),
    pytest.param(lambda: b.SourceParameters(**source_kwargs(corner_frequency_constant=1e40)), id="f32-1e40"),
    pytest.param(lambda: b.SourceParameters(**source_kwargs(corner_frequency_alpha=-1e300)), id="f32--1e300"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(rayset=(1, 2))), id="seq-tuple"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(rayset=[])), id="seq-empty"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(rayset=range(3))), id="seq-range"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(rayset=[-5, 2**31 - 1, -(2**31)])), id="seq-i32-limits"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(rayset=np.array([1, 2]))), id="seq-ndarray"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(rayset=[Index(1)])), id="seq-index-items"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(path_duration_model=np.int64(12))), id="i32-numpy"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(path_duration_model=Index(2))), id="i32-index-only"),
    pytest.param(lambda: b.PathParameters(**path_kwargs(path_duration_model=True)), id="i32-bool"),
    pytest.param(lambda: b.RecordParameters(duration_s=10, dt=0), id="record-dt-zero"),
]


@pytest.mark.parametrize("call", ACCEPTED)
def test_accepted_values(call):
    call()


@pytest.mark.parametrize("code", [0, 1, 2, 11, 12, -3, -(2**31)])
def test_path_duration_model_codes_accepted(code):
    b.PathParameters(rayset=[1, 2], path_duration_model=code)


@pytest.mark.parametrize("code", [3, 5, 10, 13, 2**31 - 1])
def test_path_duration_model_other_codes_rejected(code):
    with pytest.raises(ValueError) as info:
        b.PathParameters(rayset=[1, 2], path_duration_model=code)
    assert str(info.value) == f"path_duration_model {code} is not one of 0, 1, 2, 11, 12"
    assert notes(info.value) == []


def test_negative_path_duration_code_behaves_like_zero():
    # Both configurations give the same records.
    def run(code):
        cfg = b.HfConfig(**config_kwargs(path=b.PathParameters(rayset=[1, 2], path_duration_model=code)))
        return b.Simulator(cfg, slip_model(), velocity_model()).run_stations(**station_kwargs(2))

    np.testing.assert_array_equal(run(-3), run(0))


# ---------------------------------------------------------------- f32 rounding, seen through a message

# The dicing message writes the subfault width at single precision, which shows
# how the constructor rounded it.
F32_MAX = float(np.finfo(np.float32).max)
MIDPOINT = 2.0**128 - 2.0**103  # halfway between FLT_MAX and 2^128

WIDTH_ROUNDING = [
    pytest.param(0.1, "0.1", id="0.1"),
    pytest.param(1 / 3, "0.33333334", id="one-third"),
    pytest.param(1e-7, "0.0000001", id="1e-7"),
    pytest.param(1e-50, "0", id="underflow-to-zero"),
    pytest.param(F32_MAX, "340282350000000000000000000000000000000", id="flt-max"),
    pytest.param(math.nextafter(MIDPOINT, 0), "340282350000000000000000000000000000000", id="below-midpoint"),
    pytest.param(MIDPOINT, "inf", id="midpoint-rounds-to-even-inf"),
    pytest.param(1e39, "inf", id="1e39"),
    pytest.param(-1e39, "-inf", id="-1e39"),
    pytest.param(10**300, "inf", id="huge-int"),
    pytest.param(math.nan, "NaN", id="nan"),
]


@pytest.mark.parametrize("width, written", WIDTH_ROUNDING)
def test_real_to_f32_rounds_to_nearest(width, written):
    other = segment(subfault_width_km=width)
    with pytest.raises(ValueError) as info:
        b.Simulator(simulator_config(), b.SlipModel([segment(), other]), velocity_model())
    assert str(info.value).startswith(f"segment 1 has subfault_width_km = {written} km, but segment 0 has 2 km")


def simulator_config():
    return b.HfConfig(**config_kwargs())
