"""A small valid scenario: keyword arguments and objects for every class.

Every builder takes overrides, so a test changes only the argument it is about.
"""

import numpy as np

import _brontide as b


def grid(rows=2, cols=2, value=1.0):
    return np.full((rows, cols), value, dtype=np.float32)


def segment_kwargs(**overrides):
    kwargs = dict(
        longitude_deg=10.0,
        latitude_deg=45.0,
        strike_deg=30.0,
        dip_deg=60.0,
        rake_deg=90.0,
        top_depth_km=2.0,
        subfault_length_km=2.0,
        subfault_width_km=2.0,
        hypocentre_along_strike_km=1.0,
        hypocentre_down_dip_km=1.0,
        slip=grid(value=100.0),
        rise_time_s=grid(value=1.0),
        rupture_time_s=grid(value=0.5),
        stress_drop_bars=grid(value=50.0),
    )
    kwargs.update(overrides)
    return kwargs


def segment(**overrides):
    return b.FaultSegment(**segment_kwargs(**overrides))


def slip_model(*segments):
    return b.SlipModel(list(segments) or [segment()])


def velocity_kwargs(**overrides):
    kwargs = dict(
        thickness_km=np.array([1.0, 2.0, 5.0, 10.0], dtype=np.float32),
        vp_km_s=np.array([3.5, 5.2, 6.3, 8.0]),
        vsh_km_s=np.array([2.0, 3.0, 3.6, 4.6]),
        density_g_cm3=np.array([2.2, 2.6, 2.8, 3.3]),
        quality_factor_p=np.array([100.0, 200.0, 400.0, 800.0], dtype=np.float32),
        quality_factor_s=np.array([50.0, 100.0, 200.0, 400.0], dtype=np.float32),
        vs_moho_km_s=4.5,
    )
    kwargs.update(overrides)
    return kwargs


def velocity_model(**overrides):
    return b.VelocityModel1D(**velocity_kwargs(**overrides))


def source_kwargs(**overrides):
    kwargs = dict(
        corner_frequency_constant=1.68,
        corner_frequency_alpha=0.0,
        rupture_velocity_fraction=0.8,
        rupture_velocity_shallow=0.6,
        rupture_velocity_deep=0.8,
        rupture_velocity_sigma=0.1,
    )
    kwargs.update(overrides)
    return kwargs


def path_kwargs(**overrides):
    kwargs = dict(rayset=[1, 2], path_duration_model=11)
    kwargs.update(overrides)
    return kwargs


def site_kwargs(**overrides):
    kwargs = dict(fmax_hz=25.0)
    kwargs.update(overrides)
    return kwargs


def record_kwargs(**overrides):
    kwargs = dict(duration_s=2.0, dt=0.05)  # n_time = 40
    kwargs.update(overrides)
    return kwargs


N_TIME = 40


def config_kwargs(**overrides):
    kwargs = dict(
        source=b.SourceParameters(**source_kwargs()),
        path=b.PathParameters(**path_kwargs()),
        site=b.SiteParameters(**site_kwargs()),
        record=b.RecordParameters(**record_kwargs()),
    )
    kwargs.update(overrides)
    return kwargs


def config(**record_overrides):
    """An HfConfig; keyword arguments change the record parameters."""
    return b.HfConfig(**config_kwargs(record=b.RecordParameters(**record_kwargs(**record_overrides))))


def simulator(**record_overrides):
    return b.Simulator(config(**record_overrides), slip_model(), velocity_model())


def station_kwargs(n=3, **overrides):
    """run_stations arguments for n stations a few kilometres from the fault."""
    kwargs = dict(
        latitude_deg=np.linspace(45.05, 45.15, n, dtype=np.float32),
        longitude_deg=np.linspace(10.05, 10.15, n, dtype=np.float32),
        station_seed=np.arange(1, n + 1, dtype=np.uint64),
        kappa_s=np.full(n, 0.04, dtype=np.float32),
        q_frequency_exponent=np.full(n, 0.6, dtype=np.float32),
    )
    kwargs.update(overrides)
    return kwargs


def notes(exc):
    """The notes added to an exception, [] when there are none."""
    return getattr(exc, "__notes__", [])


# One builder per class, in registration order.
INSTANCE_BUILDERS = {
    "FaultSegment": segment,
    "SlipModel": slip_model,
    "VelocityModel1D": velocity_model,
    "SourceParameters": lambda: b.SourceParameters(**source_kwargs()),
    "PathParameters": lambda: b.PathParameters(**path_kwargs()),
    "SiteParameters": lambda: b.SiteParameters(**site_kwargs()),
    "RecordParameters": lambda: b.RecordParameters(**record_kwargs()),
    "HfConfig": config,
    "Simulator": simulator,
}
