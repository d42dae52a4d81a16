"""FaultSegment, SlipModel and VelocityModel1D: arrays, checks and properties."""

import math

import numpy as np
import pytest

import _brontide as b
from awkward_objects import SubArray, misaligned
from scenario import grid, notes, segment, slip_model, velocity_kwargs, velocity_model

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


# ---------------------------------------------------------------- FaultSegment


def grids(every, **overrides):
    """The four grid arguments, all `every` unless overridden."""
    kwargs = dict(slip=every, rise_time_s=every, rupture_time_s=every, stress_drop_bars=every)
    kwargs.update(overrides)
    return kwargs


def test_single_subfault_segment():
    one = segment(**grids(grid(1, 1)))
    assert b.SlipModel([one]).subfault_count == 1


def test_grids_of_different_shapes():
    with pytest.raises(ValueError) as info:
        segment(**grids(grid(2, 3), stress_drop_bars=grid(3, 2)))
    assert str(info.value) == (
        "slip (2, 3), rise_time_s (2, 3), rupture_time_s (2, 3) and stress_drop_bars (3, 2) "
        "must have the same shape -- they describe the same subfaults"
    )
    assert notes(info.value) == []


def stress_layouts():
    """The grid [[5, -1], [0, 7]] in several memory layouts; row-major, -1 comes first."""
    values = np.array([[5, -1], [0, 7]], dtype=np.float32)
    wide = np.zeros((2, 5), dtype=np.float32)
    wide[:, ::2][:, :2] = values
    read_only = values.copy()
    read_only.flags.writeable = False
    raw = np.zeros(4 * 4 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float32).reshape(2, 2)
    unaligned[...] = values
    return [
        pytest.param(values, id="c-order"),
        pytest.param(np.asfortranarray(values), id="fortran-order"),
        pytest.param(np.ascontiguousarray(values.T).T, id="transposed-view"),
        pytest.param(values[::-1][::-1], id="double-flip"),
        pytest.param(np.ascontiguousarray(values[::-1, ::-1])[::-1, ::-1], id="negative-strides"),
        pytest.param(wide[:, ::2][:, :2], id="strided-view"),
        pytest.param(read_only, id="read-only"),
        pytest.param(unaligned, id="unaligned"),
        pytest.param(values.view(SubArray), id="ndarray-subclass"),
    ]


@pytest.mark.parametrize("stress", stress_layouts())
def test_grids_are_read_by_index_in_row_major_order(stress):
    np.testing.assert_array_equal(stress, [[5, -1], [0, 7]])
    with pytest.raises(ValueError) as info:
        segment(stress_drop_bars=stress)
    assert str(info.value) == "stress_drop_bars must be positive and finite everywhere; got -1"


@pytest.mark.parametrize(
    "bad, written",
    [(0.0, "0"), (-1e-7, "-0.0000001"), (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN")],
    ids=["zero", "negative-tiny", "inf", "-inf", "nan"],
)
def test_stress_drop_must_be_positive_and_finite(bad, written):
    with pytest.raises(ValueError, match=f"^stress_drop_bars must be positive and finite everywhere; got {written}$"):
        segment(stress_drop_bars=grid(value=bad))


def test_subnormal_stress_drop_and_any_slip_are_accepted():
    segment(stress_drop_bars=grid(value=1e-45), slip=grid(value=math.nan), rise_time_s=grid(value=-1.0))


@pytest.mark.parametrize("shape", [(0, 4), (3, 0), (0, 0)], ids=str)
def test_empty_grid(shape):
    with pytest.raises(ValueError, match="^a segment needs at least one subfault; got an empty grid$"):
        segment(**grids(np.zeros(shape, dtype=np.float32)))


def test_shape_message_comes_before_stress_and_empty_checks():
    empty = np.zeros((0, 4), dtype=np.float32)
    with pytest.raises(ValueError, match="must have the same shape"):
        segment(**grids(empty, rupture_time_s=np.zeros((0, 3), np.float32)))
    with pytest.raises(ValueError, match="must have the same shape"):
        segment(**grids(grid(2, 2), rupture_time_s=grid(2, 3), stress_drop_bars=grid(value=math.nan)))


GRID_TYPE_ERRORS = [
    pytest.param("slip", np.ones((2, 2)), "ndarray", id="float64"),
    pytest.param("slip", [[1.0, 1.0], [1.0, 1.0]], "list", id="list"),
    pytest.param("rise_time_s", np.ones(4, np.float32), "ndarray", id="one-dimensional"),
    pytest.param("rupture_time_s", np.ones((1, 2, 2), np.float32), "ndarray", id="three-dimensional"),
    pytest.param("stress_drop_bars", np.float32(1.0), "float32", id="numpy-scalar"),
    pytest.param("stress_drop_bars", np.array(1.0, np.float32), "ndarray", id="zero-dimensional"),
    pytest.param("slip", np.ones((2, 2), np.int32), "ndarray", id="int32"),
    pytest.param("slip", np.ones((2, 2), np.dtype(">f4")), "ndarray", id="big-endian"),
    pytest.param("slip", None, None, id="none"),
]


@pytest.mark.parametrize("argument, value, type_name", GRID_TYPE_ERRORS)
def test_grid_type_errors(argument, value, type_name):
    with pytest.raises(TypeError) as info:
        segment(**{argument: value})
    if type_name is None:
        assert str(info.value) == "'None' is not an instance of 'ndarray'"
    else:
        assert str(info.value) == f"'{type_name}' object is not an instance of 'ndarray'"
    assert notes(info.value) == [f"while processing '{argument}'"]


def test_scalars_are_converted_before_grids():
    with pytest.raises(TypeError) as info:
        segment(slip=None, hypocentre_down_dip_km="x")
    assert notes(info.value) == ["while processing 'hypocentre_down_dip_km'"]


# ---------------------------------------------------------------- SlipModel


def test_subfault_count_sums_over_segments():
    model = b.SlipModel([segment(**grids(grid(2, 3))), segment(**grids(grid(4, 1)))])
    assert model.subfault_count == 10
    assert type(model.subfault_count) is int


@pytest.mark.parametrize(
    "make",
    [lambda s: [s], lambda s: (s, s), lambda s: np.array([s], dtype=object)],
    ids=["list", "tuple", "object-array"],
)
def test_slip_model_accepts_sequences(make):
    s = segment()
    model = b.SlipModel(make(s))
    assert model.subfault_count == 4 * len(make(s))
    assert b.SlipModel(segments=make(s)).subfault_count == model.subfault_count


SLIP_MODEL_ERRORS = [
    pytest.param(lambda: [segment(), 3], "'int' object is not an instance of 'FaultSegment'", id="int-item"),
    pytest.param(lambda: [None], "'None' is not an instance of 'FaultSegment'", id="none-item"),
    pytest.param(lambda: [slip_model()], "'SlipModel' object is not an instance of 'FaultSegment'", id="model-item"),
    pytest.param(lambda: "segments", "cannot be extracted as a sequence of items", id="str"),
    pytest.param(lambda: segment(), "'FaultSegment' object is not an instance of 'Sequence'", id="bare-segment"),
    pytest.param(lambda: iter([]), "'list_iterator' object is not an instance of 'Sequence'", id="iterator"),
]


@pytest.mark.parametrize("make, message", SLIP_MODEL_ERRORS)
def test_slip_model_conversion_errors(make, message):
    with pytest.raises(TypeError) as info:
        b.SlipModel(make())
    assert message in str(info.value)
    assert notes(info.value) == ["while processing 'segments'"]


def test_slip_model_needs_a_segment():
    with pytest.raises(ValueError) as info:
        b.SlipModel([])
    assert str(info.value) == "a slip model needs at least one segment"
    assert notes(info.value) == []


def test_slip_model_keeps_no_reference_to_its_segments():
    import sys

    s = segment()
    before = sys.getrefcount(s)
    model = b.SlipModel([s, s])
    assert sys.getrefcount(s) == before
    del s
    assert model.subfault_count == 8


# ---------------------------------------------------------------- VelocityModel1D

VELOCITY_TYPE_ERRORS = [
    pytest.param("vp_km_s", np.ones(4, np.float32), id="float32-vp"),
    pytest.param("thickness_km", np.ones(4), id="float64-thickness"),
    pytest.param("density_g_cm3", np.ones(4, np.int64), id="int-density"),
    pytest.param("quality_factor_p", np.ones(4, np.float16), id="float16-qp"),
    pytest.param("quality_factor_s", np.ones((4, 1), np.float32), id="two-dimensional-qs"),
    pytest.param("vsh_km_s", np.array(3.0), id="zero-dimensional-vs"),
    pytest.param("vsh_km_s", np.ones(4, np.dtype(">f8")), id="big-endian-vs"),
    pytest.param("vp_km_s", [3.5, 5.2, 6.3, 8.0], id="list-vp"),
]


@pytest.mark.parametrize("argument, value", VELOCITY_TYPE_ERRORS)
def test_velocity_model_array_type_errors(argument, value):
    with pytest.raises(TypeError) as info:
        velocity_model(**{argument: value})
    type_name = type(value).__name__
    assert str(info.value) == f"'{type_name}' object is not an instance of 'ndarray'"
    assert notes(info.value) == [f"while processing '{argument}'"]


def test_vs_moho_is_converted_after_the_arrays():
    with pytest.raises(TypeError) as info:
        velocity_model(vp_km_s=None, vs_moho_km_s="fast")
    assert notes(info.value) == ["while processing 'vp_km_s'"]
    with pytest.raises(TypeError) as info:
        velocity_model(vs_moho_km_s="fast")
    assert notes(info.value) == ["while processing 'vs_moho_km_s'"]


NOT_CONTIGUOUS_CASES = [
    pytest.param("vp_km_s", lambda: np.arange(8, dtype=np.float64)[::2], id="strided"),
    pytest.param("vsh_km_s", lambda: np.array([2.0, 3.0, 3.6, 4.6])[::-1], id="reversed"),
    pytest.param("thickness_km", lambda: misaligned([1, 2, 5, 10], np.float32), id="misaligned-f32"),
    pytest.param("density_g_cm3", lambda: misaligned([2.2, 2.6, 2.8, 3.3], np.float64), id="misaligned-f64"),
]


@pytest.mark.parametrize("argument, make", NOT_CONTIGUOUS_CASES)
def test_velocity_model_arrays_must_be_contiguous_and_aligned(argument, make):
    with pytest.raises(TypeError) as info:
        velocity_model(**{argument: make()})
    assert str(info.value) == NOT_CONTIGUOUS
    assert notes(info.value) == []


def test_contiguity_is_checked_after_every_conversion():
    with pytest.raises(TypeError) as info:
        velocity_model(vp_km_s=np.arange(8, dtype=np.float64)[::2], vs_moho_km_s=None)
    assert notes(info.value) == ["while processing 'vs_moho_km_s'"]


def test_velocity_model_lengths_must_agree():
    with pytest.raises(ValueError) as info:
        b.VelocityModel1D(
            thickness_km=np.ones(3, np.float32),
            vp_km_s=np.ones(3),
            vsh_km_s=np.ones(2),
            density_g_cm3=np.ones(3),
            quality_factor_p=np.ones(3, np.float32),
            quality_factor_s=np.ones(3, np.float32),
            vs_moho_km_s=4.5,
        )
    assert str(info.value) == (
        "every layer property must have one entry per layer. Got lengths [3, 3, 2, 3, 3, 3] for "
        "(thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s)"
    )
    assert notes(info.value) == []


def empty_velocity_kwargs():
    return dict(
        thickness_km=np.zeros(0, np.float32),
        vp_km_s=np.zeros(0),
        vsh_km_s=np.zeros(0),
        density_g_cm3=np.zeros(0),
        quality_factor_p=np.zeros(0, np.float32),
        quality_factor_s=np.zeros(0, np.float32),
        vs_moho_km_s=4.5,
    )


def test_six_empty_arrays_have_no_layers():
    with pytest.raises(ValueError) as info:
        b.VelocityModel1D(**empty_velocity_kwargs())
    assert str(info.value) == "velocity model has no layers"
    assert notes(info.value) == []


def crust(vs_moho):
    return b.VelocityModel1D(
        thickness_km=np.array([1, 2, 5, 10], np.float32),
        vp_km_s=np.array([3.5, 5.2, 7.8, 8.0]),
        vsh_km_s=np.array([2.0, 3.0, 4.5, 4.6]),
        density_g_cm3=np.array([2.2, 2.6, 3.2, 3.3]),
        quality_factor_p=np.full(4, 400, np.float32),
        quality_factor_s=np.full(4, 200, np.float32),
        vs_moho_km_s=vs_moho,
    )


@pytest.mark.parametrize(
    "vs_moho, count",
    [(4.5, 3), (4, 3), (4.55, 4), (5.0, 4), (math.nan, 4), (math.inf, 4), (3.0, 2)],
    ids=["at-layer-3", "int", "between", "above-all", "nan", "inf", "at-layer-2"],
)
def test_layer_count_after_moho_truncation(vs_moho, count):
    model = crust(vs_moho)
    assert model.layer_count == count
    assert type(model.layer_count) is int


@pytest.mark.parametrize(
    "vs_moho, written", [(2.0, "2"), (1.5, "1.5"), (1.0000000001, "1.0000000001")], ids=["2", "1.5", "f64-precision"]
)
def test_first_layer_already_at_the_moho(vs_moho, written):
    # vs_moho is converted to f64: 1.0000000001 keeps its digits.
    with pytest.raises(ValueError) as info:
        crust(vs_moho)
    assert str(info.value) == (
        f"the first layer already reaches vs_moho = {written} km/s, so there is no model above the Moho to simulate"
    )
    assert notes(info.value) == []


def test_velocity_model_accepts_read_only_arrays_and_subclasses():
    kwargs = velocity_kwargs()
    for name in ("thickness_km", "vp_km_s", "quality_factor_s"):
        kwargs[name] = kwargs[name].copy()
        kwargs[name].flags.writeable = False
    kwargs["vsh_km_s"] = kwargs["vsh_km_s"].view(SubArray)
    assert b.VelocityModel1D(**kwargs).layer_count == 4
