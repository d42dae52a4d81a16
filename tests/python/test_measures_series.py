"""Peak, integral and duration measures, smoothing, shapes and input checks."""

import numpy as np
import pytest

from brontide import measures


def test_sine_burst_peaks_and_arias():
    # a = A sin(2 pi f t) over whole cycles: v = A / (2 pi f) (1 - cos), so
    # PGV = A / (pi f); the integral of a^2 is A^2 T / 2.
    amplitude, f, dt = 50.0, 2.0, 0.0005
    t = np.arange(0, 3.0 + dt / 2, dt)
    acc = amplitude * np.sin(2 * np.pi * f * t)
    assert measures.pga(acc) == pytest.approx(amplitude, rel=1e-6)
    assert measures.pgv(acc, dt, corner_hz=None) == pytest.approx(amplitude / (np.pi * f), rel=1e-5)
    expected = np.pi / (2 * 980.665) * amplitude**2 * 3.0 / 2
    assert measures.arias(acc, dt) == pytest.approx(expected, rel=1e-5)
    assert measures.arias(acc / 100, dt, g=9.80665) == pytest.approx(expected / 100, rel=1e-5)


def test_pgv_is_the_peak_of_the_velocity_records():
    # One PGV: that of the velocity brontide writes (the 0.05 Hz baseline high-pass), whatever the caller.
    from brontide.io import integrate

    acc = np.random.default_rng(3).normal(size=(2, 3, 2000))
    velocity = integrate(acc, 0.01, "velocity")
    np.testing.assert_array_equal(measures.pgv(acc, 0.01), np.abs(velocity).max(axis=-1))


def test_rotated_peaks_of_one_component_and_of_a_circle():
    # b = 0: |a cos θ| peaks at |a|max |cos θ|, whose median over 0..179° is |a|max cos 45°... between ranks 89
    # and 90 of the sorted |cos θ|. A circle (a = cos, b = sin) has the same peak at every angle.
    t = np.linspace(0, 2 * np.pi, 3601)
    a = np.cos(t)
    median_cos = np.percentile(np.abs(np.cos(np.deg2rad(np.arange(180)))), 50)
    assert measures.rotd_peak(a, np.zeros_like(a))[0] == pytest.approx(median_cos, rel=1e-12)
    assert measures.rotd_peak(np.cos(t), np.sin(t), (0, 50, 100)) == pytest.approx([1, 1, 1], rel=1e-6)


def test_uniform_energy_gives_proportional_durations():
    # Constant |a| from 2 s to 12 s, zero around: the Husid curve is a straight
    # line over the 10 s, so 5-75 % lasts 7 s and 5-95 % 9 s.
    dt = 0.01
    acc = np.zeros(1500)
    acc[200:1201] = 1.0
    d = measures.significant_duration(acc, dt, ranges=((5, 75), (5, 95), (50, 100)))
    np.testing.assert_allclose(d, [7.0, 9.0, 5.0 + dt], atol=2 * dt)


def test_zero_record():
    acc = np.zeros((2, 100))
    assert np.all(measures.pga(acc) == 0) and np.all(measures.pgv(acc, 0.01) == 0)
    assert np.all(measures.psa(acc, 0.01, [0.01, 1.0]) == 0)
    assert np.isnan(measures.significant_duration(acc, 0.01)).all()


def test_records_without_samples():
    empty = np.zeros((3, 0))
    assert measures.psa(empty, 0.01, [0.1, 1.0]).tolist() == [[0.0, 0.0]] * 3
    assert measures.rotd(empty, empty, 0.01, [1.0]).shape == (3, 2, 1)
    assert measures.pga(empty).tolist() == [0.0] * 3


def test_shapes_and_threads_agree():
    rng = np.random.default_rng(5)
    acc = rng.standard_normal((3, 4, 500))
    periods = [0.01, 0.1, 1.0]
    one = measures.psa(acc, 0.01, periods, threads=1)
    assert one.shape == (3, 4, 3)
    np.testing.assert_array_equal(measures.psa(acc, 0.01, periods, threads=3), one)
    np.testing.assert_array_equal(measures.psa(acc[1, 2], 0.01, periods), one[1, 2])
    r = measures.rotd(acc[0], acc[1], 0.01, periods, percentiles=(0, 50, 100), threads=2)
    assert r.shape == (4, 3, 3)
    assert np.all(r[:, 0] <= r[:, 1]) and np.all(r[:, 1] <= r[:, 2])
    assert measures.significant_duration(acc, 0.01).shape == (3, 4, 2)
    f, s = measures.smoothed_fas(acc, 0.01, frequencies=[1.0, 2.0, 5.0])
    assert s.shape == (3, 4, 3) and f.tolist() == [1.0, 2.0, 5.0]


def test_smoothed_fas_against_direct_formula():
    rng = np.random.default_rng(8)
    dt, b = 0.01, 40.0
    acc = rng.standard_normal(1000)
    centres = np.array([0.5, 1.0, 3.3, 20.0])
    freqs, smooth = measures.smoothed_fas(acc, dt, centres, b)
    f = np.fft.rfftfreq(1000, dt)[1:]
    amp = np.abs(np.fft.rfft(acc))[1:] * dt
    x = b * np.log10(f[None, :] / centres[:, None])
    with np.errstate(invalid="ignore", divide="ignore"):
        w = np.where(x == 0, 1.0, np.sin(x) / x) ** 4
    np.testing.assert_allclose(smooth, (w * amp).sum(1) / w.sum(1), rtol=1e-12)
    # An impulse has a flat spectrum, which smoothing leaves flat.
    impulse = np.zeros(1000)
    impulse[10] = 1.0
    np.testing.assert_allclose(measures.smoothed_fas(impulse, dt)[1], dt, rtol=1e-12)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: measures.psa([0.0, np.nan, 1.0], 0.01, [1.0]), r"acc must be finite, got nan at index \(1,\)"),
        (lambda: measures.psa([0.0, 1.0], 0.0, [1.0]), "dt must be a finite positive"),
        (lambda: measures.psa([0.0, 1.0], 0.01, [1.0, -2.0]), r"periods\[1\] must be finite and positive"),
        (lambda: measures.psa([0.0, 1.0], 0.01, [1.0], damping=1.0), r"damping must be a ratio in \[0, 1\)"),
        (lambda: measures.psa([0.0, 1.0], 0.01, [1.0], threads=0), "threads must be a positive integer"),
        (lambda: measures.rotd(np.zeros(5), np.zeros(6), 0.01, [1.0]), "a and b must have the same shape"),
        (lambda: measures.rotd(np.zeros(5), np.zeros(5), 0.01, [1.0], (50, 101)), r"percentiles\[1\] must be in"),
        (lambda: measures.significant_duration(np.ones(5), 0.01, ((75, 5),)), r"ranges\[0\] must satisfy"),
        (lambda: measures.arias(np.ones(5), 0.01, g=-1.0), "g must be a finite positive"),
    ],
)
def test_bad_input_is_named(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_compiled_module_checks_what_it_relies_on():
    from brontide import _measures

    with pytest.raises(TypeError, match="acc must be a C-contiguous float64 array of 2"):
        _measures.psa(np.zeros((2, 5), np.float32), 0.01, np.ones(1), 0.05, 1)
    with pytest.raises(ValueError, match=r"periods\[0\] must be finite and positive, got -1"):
        _measures.psa(np.zeros((2, 5)), 0.01, -np.ones(1), 0.05, 1)
    with pytest.raises(ValueError, match="a and b must have the same shape"):
        _measures.rotd(np.zeros((2, 5)), np.zeros((2, 6)), 0.01, np.ones(1), np.ones(1), np.zeros(1), 0.05, 1)
