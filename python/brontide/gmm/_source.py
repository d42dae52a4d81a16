"""The source a ground-motion model sees, and each station's Rx and Ry0, from the rupture's one geometry."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import geometry
from .._errors import InputError
from .._model import Segment as _Segment

if TYPE_CHECKING:
    from ..scenario import Scenario

__all__ = ["GmmSource", "gmm_source", "site_offsets"]

Float64Array = NDArray[np.float64]

#: The single-plane source the models see: the package's one source description, `brontide.geometry.Source`.
GmmSource = geometry.Source


def gmm_source(scenario: Scenario) -> GmmSource:
    """The models' source of a Scenario (``magnitude()`` and ``segments``): `brontide.geometry.source`."""
    segments: Sequence[object] = tuple(scenario.segments)
    if not segments:
        raise InputError("scenario.segments must hold at least one segment")
    return geometry.source(segments, float(scenario.magnitude()))


def site_offsets(scenario: Scenario, longitude_deg: ArrayLike,
                 latitude_deg: ArrayLike) -> tuple[Float64Array | None, Float64Array | None]:
    """Rx and Ry0 (km) of each station, for the models' hanging-wall terms: GC2's over the whole rupture
    (`brontide.geometry.Rupture`), on the ellipsoid. For a stand-in scenario whose segments are not
    `brontide.Segment` s there is no rupture geometry: (None, None), and the models place every site on the
    footwall and estimate Ry0."""
    segments = tuple(scenario.segments)
    if segments and all(isinstance(s, _Segment) for s in segments):
        return geometry.Rupture(segments).rx_ry0(longitude_deg, latitude_deg)
    return None, None
