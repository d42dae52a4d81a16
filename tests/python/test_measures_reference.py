"""Oscillator spectra against an independent implementation and closed forms.

pyrotd computes the oscillator response in the frequency domain (a different
method from our time-domain recursion); given zero padding against its
circular wrap-around and 50 samples per oscillator period, it is a reference
to better than 0.2 % for band-limited records.
"""

import numpy as np
import pytest

from brontide import measures

pyrotd = pytest.importorskip("pyrotd")

PERIODS = np.geomspace(0.01, 10.0, 22)


def noise_record(rng, n, dt, corner_hz=15.0):
    """Enveloped noise, band-limited between 0.3 Hz and corner_hz."""
    t = np.arange(n) * dt
    x = rng.standard_normal(n) * (t / 5.0) ** 2 * np.exp(-t / 5.0)
    f = np.fft.rfftfreq(n, dt)
    spectrum = np.fft.rfft(x) / (1 + (f / corner_hz) ** 4) * (f / 0.3) ** 2 / (1 + (f / 0.3) ** 2)
    return np.fft.irfft(spectrum, n)


def padded(x, seconds, dt):
    return np.concatenate([x, np.zeros(int(seconds / dt))])


@pytest.fixture(scope="module", params=[(0.01, 4000, 15.0), (0.005, 6000, 40.0)], ids=["dt0.01", "dt0.005"])
def pair(request):
    dt, n, corner = request.param
    rng = np.random.default_rng(11)
    a = noise_record(rng, n, dt, corner)
    b = 0.7 * noise_record(rng, n, dt, corner) + 0.3 * a
    return dt, a, b


def test_psa_matches_pyrotd(pair):
    dt, a, _ = pair
    ref = pyrotd.calc_spec_accels(dt, padded(a, 300, dt), 1 / PERIODS, 0.05, max_freq_ratio=25)
    ours = measures.psa(a, dt, PERIODS)
    np.testing.assert_allclose(ours, np.asarray(ref.spec_accel), rtol=5e-3)


def test_rotd_matches_pyrotd(pair):
    dt, a, b = pair
    ref = pyrotd.calc_rotated_spec_accels(
        dt, padded(a, 300, dt), padded(b, 300, dt), 1 / PERIODS, 0.05, percentiles=[50, 100], max_freq_ratio=25
    )
    ours = measures.rotd(a, b, dt, PERIODS, percentiles=(50, 100))
    for q, percentile in enumerate((50, 100)):
        rows = np.asarray(ref.percentile) == percentile
        expected = np.asarray(ref.spec_accel)[rows][np.argsort(1 / np.asarray(ref.osc_freq)[rows])]
        np.testing.assert_allclose(ours[q], expected, rtol=5e-3, err_msg=f"RotD{percentile}")


@pytest.mark.parametrize("period", [0.05, 0.5, 2.0])
def test_resonant_sine_reaches_a_over_2_zeta(period):
    # a(t) = A sin(w t) at the oscillator's own frequency, from rest: the
    # displacement amplitude grows to A / (2 zeta w^2), so PSA -> A / (2 zeta).
    zeta, amplitude = 0.05, 3.0
    w = 2 * np.pi / period
    dt = period / 50
    t = np.arange(0, 30 / (zeta * w), dt)  # 30 time constants of the build-up
    acc = amplitude * np.sin(w * t)
    assert measures.psa(acc, dt, [period], zeta)[0] == pytest.approx(amplitude / (2 * zeta), rel=1e-3)


def test_rotd_of_one_component_and_of_equal_components():
    rng = np.random.default_rng(3)
    dt = 0.01
    a = noise_record(rng, 3000, dt)
    periods = [0.05, 0.3, 1.0, 4.0]
    single = measures.psa(a, dt, periods)
    # Only a: the peak at angle theta is |cos theta| PSA(a).
    alone = measures.rotd(a, np.zeros_like(a), dt, periods, percentiles=(0, 50, 100))
    cos = np.abs(np.cos(np.deg2rad(np.arange(180))))
    np.testing.assert_allclose(alone[2], single, rtol=1e-12)
    np.testing.assert_allclose(alone[1], np.percentile(cos, 50) * single, rtol=1e-4)
    # b = a: the response lies on the 45 degree line, sqrt(2) |cos(theta - 45)| PSA(a).
    both = measures.rotd(a, a, dt, periods, percentiles=(50, 100))
    diag = np.sqrt(2) * np.abs(np.cos(np.deg2rad(np.arange(180) - 45)))
    np.testing.assert_allclose(both[1], diag.max() * single, rtol=1e-9)
    np.testing.assert_allclose(both[0], np.percentile(diag, 50) * single, rtol=1e-4)
