"""Hybrid merging: each input survives unchanged in its own band."""

import numpy as np
import pytest

from brontide import Motion, merge


def fourier_amplitude(motion, freqs):
    """|sum x(t) exp(-2 pi i f t)| dt at the given frequencies: independent of
    the grid, the start time and the length, for a record that is zero outside."""
    acc = np.asarray(motion.acceleration)
    t = motion.times()
    return np.abs(np.exp(-2j * np.pi * np.outer(freqs, t)) @ acc.T).T * motion.dt


def pulse(t, centre, width):
    """A Gaussian pulse shaped by 1 - 0.3 u^2: its spectrum has no zeros."""
    u = (t - centre) / width
    return np.exp(-0.5 * u**2) * (1.0 - 0.3 * u**2)


@pytest.mark.parametrize("f_match", [0.5, 1.0, 2.0])
def test_low_below_half_and_high_above_twice_f_match(f_match):
    # Low: coarser grid, its own start between high's samples; high: longer.
    low = Motion(np.stack([pulse(np.arange(1200) * 0.02 + 1.305, 10.0, 0.25 / f_match)] * 2), dt=0.02, start_s=1.305)
    t_hi = np.arange(3000) * 0.005
    high = Motion(np.stack([pulse(t_hi, 9.0, 0.01), 0.5 * pulse(t_hi, 8.0, 0.012)]), dt=0.005)
    out = merge(low, high, f_match=f_match)
    assert out.dt == 0.005
    assert out.start_s <= min(low.start_s, high.start_s)
    assert out.start_s + out.dt * (np.shape(out.acceleration)[-1] - 1) >= low.times()[-1]
    # Start on high's grid: high's samples keep their times.
    assert (high.start_s - out.start_s) / out.dt == pytest.approx(round((high.start_s - out.start_s) / out.dt))

    below = np.linspace(0.1, f_match / 2, 12)
    above = np.linspace(2 * f_match, 30.0, 30)
    np.testing.assert_allclose(fourier_amplitude(out, below), fourier_amplitude(low, below), rtol=0.01)
    np.testing.assert_allclose(fourier_amplitude(out, above), fourier_amplitude(high, above), rtol=0.01)


def test_equal_inputs_come_back_unchanged():
    # The two gains add up to one: a record merged with itself is itself.
    t = np.arange(2000) * 0.01
    rec = Motion(pulse(t, 8.0, 0.2), dt=0.01, start_s=0.0)
    out = merge(rec, rec, f_match=1.0)
    np.testing.assert_allclose(out.acceleration, rec.acceleration, atol=1e-9)


@pytest.mark.parametrize(
    "low, high, f_match, message",
    [
        (Motion(np.zeros((2, 50)), 0.02), Motion(np.zeros((3, 50)), 0.01), 1.0, "same leading shape"),
        (Motion(np.zeros(50), 0.2), Motion(np.zeros(50), 0.01), 3.0, "below the low records' Nyquist"),
        (Motion(np.zeros(50), 0.02), Motion(np.zeros(50), 0.01), 6.0, "at most 5 Hz"),
        (Motion(np.zeros(50), -0.02), Motion(np.zeros(50), 0.01), 1.0, "low.dt must be a finite positive"),
        (Motion(np.zeros(50), 0.02), Motion([0.0, np.inf, 0.0], 0.01), 1.0, r"high.acceleration must be finite"),
    ],
)
def test_bad_input(low, high, f_match, message):
    with pytest.raises(ValueError, match=message):
        merge(low, high, f_match)


@pytest.mark.parametrize(
    "lo_dt, hi_dt, lo_start, n_lo",
    [(0.05, 0.01, 0.3, 777), (0.1, 0.01, 0.0, 1000), (0.02, 0.005, 1.305, 1200)],
    ids=["ends-on-rounding", "origin-aligned", "late-start"],
)
def test_low_part_is_the_low_passed_record_everywhere(lo_dt, hi_dt, lo_start, n_lo):
    # Silence as the high input, running 5 s past the low record's end: at the
    # low record's own sample times the output is the low record (zero outside
    # its span) low-passed, every sample kept, the last one too, and so are the
    # tails the zero-phase filter spreads before its start and after its end.
    rng = np.random.default_rng(11)
    acc = rng.standard_normal(n_lo)
    high_n = round((lo_start + lo_dt * (n_lo - 1) + 5.0) / hi_dt) + 1
    out = merge(Motion(acc, lo_dt, lo_start), Motion(np.zeros(high_n), hi_dt), f_match=0.5)
    step = round(lo_dt / hi_dt)
    first = round((lo_start - out.start_s) / hi_dt) % step        # first output sample on low's grid
    got = np.asarray(out.acceleration)[first::step]
    k = np.arange(got.size) + round((out.start_s + first * hi_dt - lo_start) / lo_dt)   # low sample index
    padded = 8 * n_lo                                             # long enough for the tails to die out
    f = np.fft.rfftfreq(padded, lo_dt)
    filtered = np.fft.irfft(np.fft.rfft(acc, padded) / (1 + (f / 0.5) ** 8), padded)
    np.testing.assert_allclose(got, filtered[k % padded], atol=1e-9)
    assert k[0] <= 0 and k[-1] > n_lo - 1                           # the whole record and its end tail


def test_memory_stays_a_few_times_the_inputs():
    # 40 stations of three components, in single precision like Records: the
    # fine grid of the resampled low records (80 times their length here) is
    # built a few rows at a time, so the peak stays within twice the inputs in
    # double precision plus the output.
    import tracemalloc

    rng = np.random.default_rng(2)
    low = Motion(rng.standard_normal((3, 40, 1000)).astype(np.float32), dt=0.1)
    high = Motion(rng.standard_normal((3, 40, 10000)).astype(np.float32), dt=0.01)
    tracemalloc.start()
    try:
        out = merge(low, high, f_match=1.0)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    budget = 2 * (2 * (low.acceleration.nbytes + high.acceleration.nbytes) + np.asarray(out.acceleration).nbytes)
    assert peak < budget, f"peak {peak / 1e6:.0f} MB, budget {budget / 1e6:.0f} MB"
