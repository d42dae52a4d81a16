"""brontide: stochastic synthesis of high-frequency earthquake ground motion.

Scenarios from the files seismologists have (TOML, SRF, 1-D crusts, station lists),
records on a thread pool with progress, resumable runs, and a command line.

    import brontide
    scenario = brontide.Scenario.load("examples/scenario.toml")
    stations = scenario.read_stations("examples/stations.txt")
    records = brontide.simulate(scenario, stations, store="out/records.zarr")
    records.save_npz("out/records.npz")
"""

from ._errors import BrontideWarning, InputError
from ._model import (
    PATH_DURATION_MODELS,
    PathParameters,
    RecordParameters,
    Segment,
    SiteParameters,
    SourceParameters,
    VelocityModel,
)
from .calibration import calibrate
from .gmm import compare_gmm
from .merge import Motion, merge
from .records import Records
from .runner import run_chunk, simulate
from .scenario import Scenario
from .stations import Stations, station_seed
from .validation import validate
from .variability import Variability

from importlib.metadata import version as _version

__version__: str = _version("brontide")
"""The installed version; its one source is `version` in pyproject.toml."""

__all__ = [
    "__version__",
    "BrontideWarning",
    "InputError",
    "Motion",
    "PATH_DURATION_MODELS",
    "PathParameters",
    "RecordParameters",
    "Records",
    "Scenario",
    "Segment",
    "SiteParameters",
    "SourceParameters",
    "Stations",
    "Variability",
    "VelocityModel",
    "calibrate",
    "compare_gmm",
    "merge",
    "run_chunk",
    "simulate",
    "station_seed",
    "validate",
]
