"""RotD peaks between samples, on records of the small scenario.

The peak at an angle may fall between two samples in a cycle other than the
one holding the largest sample (a crest halfway between samples stands up to
5 % above them at ten samples per period). RotD must find it wherever it is,
by the rule psa follows; by linearity, the oscillator response at angle theta
is the response to the record a cos theta + b sin theta, so psa of the
projected records is a brute-force RotD.
"""

from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import measures

DATA = Path(__file__).resolve().parents[1] / "data"
# From 0.02 s (resampled: dt is 0.02 s) to 3 s, dense where the records have
# few samples per period.
PERIODS = np.geomspace(0.02, 3.0, 41)


@pytest.fixture(scope="module")
def simulated():
    scenario = brontide.Scenario.load(DATA / "small.toml")
    stations = scenario.read_stations(DATA / "small_stations.txt")
    records = brontide.simulate(scenario, stations, progress=False)
    return np.asarray(records.acceleration, dtype=np.float64), float(records.dt)


def test_rotd100_of_one_component_is_its_psa(simulated):
    acc, dt = simulated
    a = acc.reshape(-1, acc.shape[-1])  # every component of every station
    alone = measures.rotd(a, np.zeros_like(a), dt, PERIODS, percentiles=(100,))[:, 0]
    np.testing.assert_allclose(alone, measures.psa(a, dt, PERIODS), rtol=1e-6)


def test_rotd_equals_psa_of_the_projected_records(simulated):
    acc, dt = simulated
    a, b = acc[0], acc[1]
    theta = np.deg2rad(np.arange(180))
    projected = np.cos(theta)[:, None, None] * a + np.sin(theta)[:, None, None] * b
    peaks = measures.psa(projected, dt, PERIODS)  # (angle, station, period)
    percentiles = (0, 50, 100)
    expected = np.moveaxis(np.percentile(peaks, percentiles, axis=0), 0, 1)
    ours = measures.rotd(a, b, dt, PERIODS, percentiles=percentiles)
    # The records are resampled in single precision, the projections before
    # and after it differ by its rounding.
    np.testing.assert_allclose(ours, expected, rtol=1e-5)


def test_single_precision_records_give_the_values_of_their_double_copies(simulated):
    # float32 records skip the float64 copy: the resampling's transforms are
    # single precision, so the values must be the same to the bit (the short
    # records take the unresampled path).
    acc, dt = simulated
    single = acc.astype(np.float32)
    a, b = single[0], single[1]
    for length in (single.shape[-1], 1, 0):
        got = measures.rotd(a[..., :length], b[..., :length], dt, PERIODS, percentiles=(0, 50, 100))
        want = measures.rotd(a[..., :length].astype(np.float64), b[..., :length].astype(np.float64), dt, PERIODS,
                             percentiles=(0, 50, 100))
        np.testing.assert_array_equal(got, want)
    with pytest.raises(brontide.InputError, match="a must be finite"):
        bad = a.copy()
        bad[0, 3] = np.nan
        measures.rotd(bad, b, dt, PERIODS)


def test_without_band_limiting_rotd_is_the_oscillator_of_the_piecewise_linear_record(simulated):
    # The record taken as linear between samples, at every period: the response of
    # the record linearly interpolated onto a 200 times finer step, by SciPy's exact
    # discretisation for such input (first-order hold), peaks at the fine samples
    # (at least 300 per period: within 6e-5 of the crest).
    signal = pytest.importorskip("scipy.signal")
    acc, dt = simulated
    a = acc[0, :2]
    periods = np.array([0.03, 0.05, 0.2, 1.0])  # 1.5 to 50 samples per period
    ours = measures.rotd(a, np.zeros_like(a), dt, periods, percentiles=(100,), band_limited=False)[:, 0]
    k = 200
    t = np.arange(a.shape[1]) * dt
    fine_t = np.arange((a.shape[1] - 1) * k + 1) * (dt / k)
    for p, period in enumerate(periods):
        w = 2 * np.pi / period
        system = (np.array([[0.0, 1.0], [-w * w, -2 * 0.05 * w]]), np.array([[0.0], [-1.0]]),
                  np.array([[1.0, 0.0]]), np.array([[0.0]]))
        num, den = signal.ss2tf(*signal.cont2discrete(system, dt / k, method="foh")[:4])
        for r in range(a.shape[0]):
            fine = np.interp(fine_t, t, a[r])
            # Rings on after the record, as the measures do: half a damped period of zeros at least.
            padded = np.concatenate([fine, np.zeros(int(np.ceil(period / (dt / k))))])
            x = signal.lfilter(num[0], den, padded)
            assert ours[r, p] == pytest.approx(w * w * np.abs(x).max(), rel=1e-4), (period, r)
    # The band-limited record is another record where a period has few samples: its spectrum differs.
    limited = measures.rotd(a, np.zeros_like(a), dt, periods[:1], percentiles=(100,))[:, 0, 0]
    assert np.abs(limited / ours[:, 0] - 1).max() > 1e-2
