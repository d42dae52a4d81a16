"""How the seismological formats (miniSEED, SAC, ASDF) store the samples, and what comes before them.

Sample formats:

- ``int32`` (the default of those formats): whole numbers, as recording
  instruments give and as processing tools for recorded data (USGS gmprocess:
  "Raw data type is not integer") require. miniSEED and ASDF hold counts: each
  channel's values times a power of ten, ``10**k`` counts per cm/s² (cm/s, cm),
  the largest for which the channel's peak is at most 2**22 counts: within the
  ±2**23 counts of the 24-bit recorders of strong motion, and below the 6e6
  counts above which gmprocess's clipping check takes a record for clipped. The
  peak then spans 4.2e5 to 4.2e6 counts, so a sample is off by at most half a
  count, 1.2e-6 of the channel's peak, for weak and strong motion alike (the
  scale follows each channel), and no value can overflow int32. The channel's
  response in StationXML says the scale: a sensitivity of ``100 * 10**k`` counts
  per m/s² (m/s, m), which ObsPy's ``remove_sensitivity`` and gmprocess divide by.
  SAC holds float32 in its own unit, nm/s² (nm/s, nm), as SAC defines the
  dependent variable and gmprocess's default SAC conversion (1e-7 to cm/s²)
  assumes; ``int32`` rounds them to whole nanometres (per s²), which float32
  holds exactly up to 1.68 cm/s² and, above it, rounds no further than float32
  itself does.
- ``float32``: the records' own float32 samples in cm/s² (cm/s, cm), exact,
  with a flat response of 100 counts per m/s²; SAC files then say their
  dependent variable is of unknown type (SAC's "acceleration" means nm/s²) and
  name the unit in ``kuser0``. Refused by tools that want the counts of an
  instrument.

Pre-event window: the seismological formats start `pre_event_s` seconds before
the origin time (`DEFAULT_PRE_EVENT_S` unless asked otherwise), a window of
zeros: the method simulates no ambient noise, so the ground is at rest until the
first arrival. Processing tools measure their noise there (gmprocess's
noise-window duration check wants one before the first arrival); it holds no
noise, which is the truth of a synthetic record, not a model of a site's noise.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from .._errors import InputError

__all__ = ["FORMATS", "SAMPLE_FORMATS", "DEFAULT_SAMPLE_FORMAT", "DEFAULT_PRE_EVENT_S", "COUNTS_PER_SI_PER_CGS",
           "SAC_PER_CGS", "counts_per_unit", "to_counts", "check_sample_format", "check_pre_event", "padded"]

#: The records formats whose samples and start are chosen here.
FORMATS = ("mseed", "sac", "asdf")
#: The sample formats of miniSEED, SAC and ASDF files.
SAMPLE_FORMATS = ("int32", "float32")
#: The one processing tools for recorded data read.
DEFAULT_SAMPLE_FORMAT = "int32"
#: Seconds of zeros before the origin time: enough for gmprocess's noise-window check
#: with its default configuration.
DEFAULT_PRE_EVENT_S = 30.0
#: SI units per CGS unit of the records (1 m/s² = 100 cm/s², and so for cm/s and cm).
COUNTS_PER_SI_PER_CGS = 100.0
#: SAC's unit (nm/s², nm/s, nm) per CGS unit of the records.
SAC_PER_CGS = 1e7
#: The largest count a channel's peak may reach: half the range of a 24-bit recorder.
_PEAK_COUNTS = float(2**22)
#: The scale of a channel of zeros: 10**4 counts per cm/s².
_ZERO_CHANNEL_EXPONENT = 4
#: The longest pre-event window: a day.
_MAX_PRE_EVENT_S = 86400.0


def check_sample_format(value: str) -> str:
    """`value` if it is one of `SAMPLE_FORMATS`; else `InputError`."""
    if value not in SAMPLE_FORMATS:
        raise InputError(f"is not one of {', '.join(SAMPLE_FORMATS)}", field="sample format", value=value)
    return value


def check_pre_event(value: float, dt: float) -> int:
    """The number of samples of a pre-event window of `value` seconds at `dt` (`InputError` if not 0 to a day)."""
    if not (isinstance(value, (int, float)) and math.isfinite(value) and 0.0 <= value <= _MAX_PRE_EVENT_S):
        raise InputError(f"must be 0 to {_MAX_PRE_EVENT_S:g} s", field="pre-event window", value=value)
    return int(round(value / dt))


def counts_per_unit(values: npt.NDArray[np.floating]) -> npt.NDArray[np.float64]:
    """Per channel (the last axis is time) the counts per cm/s² (cm/s, cm) of its int32 form: a power of ten.

    The largest ``10**k`` with the channel's peak times ``10**k`` at most 2**22;
    ``10**4`` for a channel of zeros. Non-finite values are refused (`InputError`).
    """
    peak = np.max(np.abs(values), axis=-1).astype(np.float64) if values.shape[-1] else np.zeros(values.shape[:-1])
    if not np.all(np.isfinite(peak)):
        raise InputError("the records hold values that are not finite; they cannot be written as counts")
    k = np.full(peak.shape, float(_ZERO_CHANNEL_EXPONENT))
    some = peak > 0
    k[some] = np.floor(np.log10(_PEAK_COUNTS / peak[some]))
    scale = 10.0 ** k
    # log10 of a value next to a power of ten may round up: step down where the peak would exceed the bound.
    over = peak * scale > _PEAK_COUNTS
    scale[over] = 10.0 ** (k[over] - 1.0)
    return scale


def to_counts(values: npt.NDArray[np.floating], per_unit: float) -> npt.NDArray[np.int32]:
    """The int32 counts of one channel's `values` at `per_unit` counts per unit (`counts_per_unit`)."""
    return np.rint(values.astype(np.float64) * per_unit).astype(np.int32)


def padded(values: npt.NDArray[Any], n_before: int) -> npt.NDArray[Any]:
    """`values` (time last) after `n_before` zeros."""
    if n_before == 0:
        return values
    width = [(0, 0)] * (values.ndim - 1) + [(n_before, 0)]
    return np.pad(values, width)
