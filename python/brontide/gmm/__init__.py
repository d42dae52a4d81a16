"""Comparison of simulated records with empirical ground-motion models.

Medians and logarithmic standard deviations come from the ``pygmm`` package
(install the ``[gmm]`` extra), for the four NGA-West2 models by default:
ASK14 (Abrahamson, Silva & Kamai 2014), BSSA14 (Boore, Stewart, Seyhan &
Atkinson 2014), CB14 (Campbell & Bozorgnia 2014) and CY14 (Chiou & Youngs
2014). Their RotD50 pseudo-spectral accelerations (5 % damping) are compared
with the records' RotD50 from :func:`brontide.measures.rotd`.

One module per concern, all names here:

- ``_models``: :func:`predict` on plain arrays (one entry per site), which
  knows nothing of brontide's data types, and :func:`mechanism_from_rake`;
- ``_residuals``: the one residual computation of ``compare`` and ``validate``:
  :func:`ln_residuals`, :func:`column_statistics` (bias, its 90 % interval,
  within- and between-event scatter), :func:`residual_table` and
  :func:`write_residual_csv`;
- ``_proxies``: the empirical models of durations (Afshari & Stewart 2016),
  RotD100/RotD50 (Shahi & Baker 2014) and the correlation across periods
  (Baker & Jayaram 2008);
- ``_source``: :class:`GmmSource`, the single plane the models see, from a
  scenario (:func:`gmm_source`, the package's one source description
  `brontide.geometry.source`), and each station's Rx and Ry0 (GC2,
  :func:`site_offsets`, from `brontide.geometry.Rupture`) for records that do
  not carry them;
- ``_compare``: :func:`compare_gmm`, which reads a ``Records``/``Scenario``/
  ``Stations`` triple, builds those arrays and calls the above;
- ``_plot``: :func:`plot_comparison` (matplotlib, drawn on a figure of its own).

Units: accelerations in cm/s² (pygmm's values in g are converted with
g = 980.665 cm/s²), distances in km, Vs30 in m/s, periods in s. Residuals are
natural logarithms, ln(observed / median).
"""

from __future__ import annotations

from ._compare import GmmComparison, compare_gmm
from ._models import DEFAULT_PERIODS_S, G_CM_S2, NGA_WEST2, Prediction, mechanism_from_rake, predict
from ._plot import plot_comparison
from ._proxies import DURATION_RANGES, correlation_model, duration_model, rotd_ratio_model
from ._residuals import (
    DEFAULT_BANDS_KM,
    ResidualRow,
    Statistics,
    band_selections,
    bands_from_edges,
    column_statistics,
    event_labels,
    ln_residuals,
    residual_table,
    write_residual_csv,
)
from ._source import GmmSource, gmm_source, site_offsets

#: The earlier names of `GmmSource` and `gmm_source` (``brontide.SourceParameters`` is the
#: simulation's source, another thing).
SourceParameters = GmmSource
source_parameters = gmm_source

__all__ = [
    "DEFAULT_BANDS_KM",
    "DEFAULT_PERIODS_S",
    "DURATION_RANGES",
    "G_CM_S2",
    "NGA_WEST2",
    "GmmComparison",
    "GmmSource",
    "Prediction",
    "ResidualRow",
    "Statistics",
    "band_selections",
    "bands_from_edges",
    "column_statistics",
    "correlation_model",
    "duration_model",
    "event_labels",
    "ln_residuals",
    "rotd_ratio_model",
    "SourceParameters",
    "compare_gmm",
    "gmm_source",
    "mechanism_from_rake",
    "plot_comparison",
    "predict",
    "residual_table",
    "site_offsets",
    "source_parameters",
    "write_residual_csv",
]
