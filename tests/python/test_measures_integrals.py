"""Arias intensity, the Husid curve and byte order: what the samples stand for."""

import numpy as np
import pytest

from brontide import _measures, measures

G = 980.665


@pytest.mark.parametrize("f_hz", [1.0, 10.0, 25.0], ids=["100-samples-per-cycle", "10-per-cycle", "4-per-cycle"])
def test_arias_of_a_sine_is_its_closed_form(f_hz):
    # A sine below the Nyquist frequency is its own band-limited record: over
    # whole cycles ∫a² dt = A² T / 2, so Arias intensity is π/(2g) A² T / 2,
    # however few samples a cycle has. (The square of the linear interpolant
    # would lose (1 - cos 2πf dt) / 3 of it: 6.4 % at ten samples a cycle.)
    amplitude, dt, duration = 80.0, 0.01, 10.0
    t = np.arange(round(duration / dt) + 1) * dt
    acc = amplitude * np.sin(2 * np.pi * f_hz * t)
    expected = np.pi / (2 * G) * amplitude**2 * duration / 2
    assert measures.arias(acc, dt) == pytest.approx(expected, rel=1e-9)


def test_husid_curve_weighs_high_and_low_frequencies_alike():
    # 10 s of a 10 Hz sine, then 10 s of a 1 Hz sine of the same amplitude:
    # each second carries the same energy, so the Husid curve is a straight
    # line through whole cycles, 5 % at 1 s, 50 % at 10 s, 95 % at 19 s. The
    # linear interpolant would under-count the 10 Hz part and push every time
    # about 0.3 s later.
    dt = 0.01
    t = np.arange(2001) * dt
    acc = np.where(t < 10.0, np.sin(2 * np.pi * 10.0 * t), np.sin(2 * np.pi * 1.0 * (t - 10.0)))
    d = measures.significant_duration(acc, dt, ranges=((5, 50), (50, 95), (5, 95)))
    np.testing.assert_allclose(d, [9.0, 9.0, 18.0], atol=dt / 10)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda x: _measures.psa(x, 0.01, np.ones(1), 0.05, 1), "acc"),
        (lambda x: _measures.rotd(np.zeros((2, 8)), x, 0.01, np.ones(1), np.ones(1), np.zeros(1), 0.05, 1), "b"),
        (lambda x: _measures.peaks(x, 0.01, 1), "acc"),
        (lambda x: _measures.husid(x, 0.01, np.zeros(0), 1), "acc"),
        (lambda x: _measures.konno_ohmachi(np.ones(8), x, np.ones(1), 40.0, 1), "amplitudes"),
    ],
    ids=["psa", "rotd", "peaks", "husid", "konno_ohmachi"],
)
def test_compiled_module_refuses_byte_swapped_float64(call, name):
    # Read as native doubles, the bytes of big-endian numbers are other
    # numbers (1.0 reads as about 3e-319): refused, naming the argument.
    swapped = np.linspace(0.1, 1.0, 16).reshape(2, 8).astype(np.dtype(np.float64).newbyteorder())
    with pytest.raises(TypeError, match=f"^{name} must be .* byte order"):
        call(swapped)


def test_package_functions_read_byte_swapped_records_by_value():
    rng = np.random.default_rng(3)
    acc = rng.standard_normal((2, 400))
    swapped = acc.astype(acc.dtype.newbyteorder())
    for f in (lambda a: measures.pga(a), lambda a: measures.arias(a, 0.01),
              lambda a: measures.psa(a, 0.01, [0.01, 1.0]), lambda a: measures.rotd(a[0], a[1], 0.01, [0.1])):
        np.testing.assert_array_equal(f(swapped), f(acc))
