"""End-to-end behaviour of station batches: determinism, threads, stream modes,
failures inside the station loop, and a physical sanity check."""

import threading

import numpy as np
import pytest

import _brontide as b
import scenario


def make_simulator(rayset=(1, 2), duration_s=12.0, dt=0.02, slip=100.0):
    """A 3 x 2 segment of 2 km subfaults with a real record length (600 samples)."""
    seg = scenario.segment(
        slip=scenario.grid(2, 3, slip),
        rise_time_s=scenario.grid(2, 3, 1.0),
        rupture_time_s=np.array([[0.0, 0.7, 1.4], [0.7, 1.0, 1.7]], np.float32),
        stress_drop_bars=scenario.grid(2, 3, 50.0),
    )
    config = b.HfConfig(
        source=b.SourceParameters(**scenario.source_kwargs()),
        path=b.PathParameters(rayset=list(rayset), path_duration_model=11),
        site=b.SiteParameters(fmax_hz=10.0),
        record=b.RecordParameters(duration_s=duration_s, dt=dt),
    )
    return b.Simulator(config, b.SlipModel([seg]), scenario.velocity_model())


def stations(lat, lon, seed):
    n = len(lat)
    return dict(
        latitude_deg=np.asarray(lat, np.float32),
        longitude_deg=np.asarray(lon, np.float32),
        station_seed=np.asarray(seed, np.uint64),
        kappa_s=np.full(n, 0.04, np.float32),
        q_frequency_exponent=np.full(n, 0.6, np.float32),
    )


LAT = [45.08, 45.20, 45.02, 45.08]
LON = [10.10, 9.95, 10.30, 10.10]
SEED = [11, 12, 13, 2**64 - 1]


@pytest.fixture(scope="module")
def sim():
    return make_simulator()


@pytest.fixture(scope="module")
def batch(sim):
    return sim.run_stations(**stations(LAT, LON, SEED))


def test_records_are_finite_and_not_silent(batch):
    assert batch.shape == (3, 4, 600)
    assert np.isfinite(batch).all()
    assert (np.abs(batch).max(axis=2) > 0).all()


def test_same_seed_same_record_across_calls_batches_and_positions(sim, batch):
    again = sim.run_stations(**stations(LAT, LON, SEED))
    np.testing.assert_array_equal(again, batch)
    # Each station alone, and the batch reversed: every station's rows are the same bits.
    for i in range(4):
        alone = sim.run_stations(**stations(LAT[i:i + 1], LON[i:i + 1], SEED[i:i + 1]))
        np.testing.assert_array_equal(alone[:, 0], batch[:, i])
    rev = sim.run_stations(**stations(LAT[::-1], LON[::-1], SEED[::-1]))
    np.testing.assert_array_equal(rev[:, ::-1], batch)


def test_seed_and_place_change_the_record(batch):
    # Stations 0 and 3 share a place but not a seed.
    assert not np.array_equal(batch[:, 0], batch[:, 3])
    assert not np.array_equal(batch[:, 0], batch[:, 1])


def test_two_threads_on_one_simulator_match_serial(sim):
    args = [stations(LAT, LON, SEED), stations(LAT[:2], LON[:2], [5, 6])]
    serial = [sim.run_stations(**a) for a in args]
    results = [None, None]

    def work(k):
        for _ in range(3):
            results[k] = sim.run_stations(**args[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, serial):
        np.testing.assert_array_equal(got, want)


def test_empty_rayset_gives_zeros():
    out = make_simulator(rayset=()).run_stations(**stations(LAT, LON, SEED))
    assert out.shape == (3, 4, 600)
    assert not out.any()


def test_fixture_mode_differs_from_pcg32_and_is_repeatable(sim, batch, monkeypatch):
    monkeypatch.setenv("ARVELO_FIXTURE_RNG", "")
    fixture = sim.run_stations(**stations(LAT, LON, SEED))
    np.testing.assert_array_equal(fixture, sim.run_stations(**stations(LAT, LON, SEED)))
    assert not np.array_equal(fixture, batch)
    assert np.isfinite(fixture).all()


def test_negative_ray_type_is_an_internal_error():
    sim = make_simulator(rayset=(1, -1))
    with pytest.raises(BaseException) as info:
        try:
            sim.run_stations(**stations(LAT, LON, SEED))
        except Exception:  # must not catch it
            pytest.fail("the internal error was caught by `except Exception`")
    assert not isinstance(info.value, Exception)
    assert "ray type -1 is negative" in str(info.value)


def geometric_mean_fas(acc, dt, band=(1.0, 5.0)):
    spec = np.abs(np.fft.rfft(acc, axis=-1)) * dt
    freq = np.fft.rfftfreq(acc.shape[-1], dt)
    keep = (freq >= band[0]) & (freq <= band[1])
    return np.sqrt(spec[0, :, keep] * spec[1, :, keep]).mean(axis=0)


def test_physical_sanity_peak_and_decay_with_distance():
    # A small fault (six 2 km subfaults, about Mw 5), stations due north at growing distance.
    sim = make_simulator(duration_s=40.0, dt=0.01)
    lat = 45.0 + np.array([10.0, 20.0, 40.0, 80.0]) / 111.0
    acc = sim.run_stations(**stations(lat, [10.0] * 4, [1, 2, 3, 4]))
    pga = np.abs(acc[:2]).max(axis=(0, 2))
    assert np.isfinite(acc).all()
    assert ((pga > 1.0) & (pga < 2000.0)).all(), pga  # cm/s^2
    fas = geometric_mean_fas(acc, 0.01)
    assert (np.diff(fas) < 0).all(), fas
