"""A few stations of a small scenario, for comparing two builds of `_brontide`.

    python small_run.py OUT.npy     # saves the records; prints where _brontide came from

Imported, `records()` gives the same array from the `_brontide` of the importer.
"""

import sys

import numpy as np

import _brontide as b
import scenario

# Near, middle and far stations, one of them twice with another seed, and the
# largest seed.
LAT = [45.08, 45.20, 45.02, 45.08, 45.60]
LON = [10.10, 9.95, 10.30, 10.10, 10.70]
SEED = [11, 12, 13, 14, 2**64 - 1]


def records() -> np.ndarray:
    """float32 (3, 5, 600): a 3 x 2 segment of 2 km subfaults, rays 1 and 2, 12 s at 50 Hz."""
    segment = scenario.segment(
        slip=scenario.grid(2, 3, 100.0),
        rise_time_s=scenario.grid(2, 3, 1.0),
        rupture_time_s=np.array([[0.0, 0.7, 1.4], [0.7, 1.0, 1.7]], np.float32),
        stress_drop_bars=scenario.grid(2, 3, 50.0),
    )
    config = b.HfConfig(
        source=b.SourceParameters(**scenario.source_kwargs()),
        path=b.PathParameters(rayset=[1, 2], path_duration_model=11),
        site=b.SiteParameters(fmax_hz=10.0),
        record=b.RecordParameters(duration_s=12.0, dt=0.02),
    )
    sim = b.Simulator(config, b.SlipModel([segment]), scenario.velocity_model())
    n = len(LAT)
    return sim.run_stations(
        latitude_deg=np.array(LAT, np.float32),
        longitude_deg=np.array(LON, np.float32),
        station_seed=np.array(SEED, np.uint64),
        kappa_s=np.full(n, 0.04, np.float32),
        q_frequency_exponent=np.full(n, 0.6, np.float32),
    )


if __name__ == "__main__":
    np.save(sys.argv[1], records())
    print(b.__file__)
