"""Velocity and displacement from acceleration records, as the writers write them.

Integration is done in the frequency domain: the record is padded with zeros
(so the transform's wrap-around does not fold the end of the record onto its
start), transformed, divided by i2πf once per integration, and multiplied by the
baseline filter before it is transformed back.

Baseline treatment: a zero-phase high-pass, the squared magnitude of a
fourth-order Butterworth filter with corner `corner_hz` (default 0.05 Hz, a 20 s
period), |H(f)|² = (f/fc)⁸ / (1 + (f/fc)⁸); the zero-frequency term is set to
zero. Without it, the low-frequency content of a stochastic record (and its
float32 rounding) grows into a drift of the displacement that no record of real
ground motion has. The filter leaves the motion above about twice the corner as
it is (within 0.4 % at 2 fc) and removes periods longer than the corner period:
records of strong motion carry little there, and a record shorter than the
corner period has none of it to keep.

Values are computed in double precision and returned as float32, in cm/s
(velocity) and cm (displacement).
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from .._errors import InputError
from ._records import QUANTITIES

__all__ = ["integrate", "DEFAULT_CORNER_HZ", "check_quantity"]

#: The default corner of the baseline high-pass, Hz.
DEFAULT_CORNER_HZ = 0.05
_ORDER = 4  # Butterworth order of the high-pass; applied twice (zero phase), so 8 in |H|²


def check_quantity(quantity: str) -> str:
    """`quantity` if it is one of acceleration, velocity, displacement; else `InputError`."""
    if quantity not in QUANTITIES:
        raise InputError(f"is not one of {', '.join(QUANTITIES)}", field="quantity", value=quantity)
    return quantity


def _fast_length(n: int) -> int:
    """The smallest 2^a 3^b 5^c at or above `n`: lengths NumPy's FFT transforms quickly."""
    best = 1 << max(n - 1, 0).bit_length()
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            p = p35
            while p < n:
                p *= 2
            best = min(best, p)
            p35 *= 3
        p5 *= 5
    return best


def integrate(acceleration: npt.ArrayLike, dt: float, quantity: str = "velocity",
              corner_hz: float = DEFAULT_CORNER_HZ) -> npt.NDArray[np.float32]:
    """Velocity (cm/s) or displacement (cm) of acceleration records (cm/s², time on the last axis).

    `quantity` ``acceleration`` gives the records back as float32 (the same
    values); ``velocity`` and ``displacement`` are integrated once and twice in
    the frequency domain with the baseline high-pass of corner `corner_hz`
    (see the module docstring). The shape is kept.
    """
    check_quantity(quantity)
    a = np.asarray(acceleration)
    if quantity == "acceleration":
        return np.asarray(a, dtype=np.float32)
    if not (math.isfinite(corner_hz) and 0 < corner_hz < 0.5 / dt):
        raise InputError(f"must be positive and below the Nyquist frequency {0.5 / dt:g} Hz",
                         field="corner_hz", value=corner_hz)
    n = a.shape[-1]
    if n == 0:
        return np.zeros(a.shape, dtype=np.float32)
    # The filter's impulse response lasts a few corner periods on each side: room for it after the
    # record keeps the circular transform from wrapping one end of the record onto the other.
    pad = int(math.ceil(4.0 / (corner_hz * dt)))
    m = _fast_length(n + pad)
    f = np.fft.rfftfreq(m, dt)
    r = (f[1:] / corner_hz) ** (2 * _ORDER)
    gain = np.zeros_like(f)
    gain[1:] = r / (1.0 + r)
    times = 1 if quantity == "velocity" else 2
    gain = gain.astype(np.complex128)
    gain[1:] /= (2j * np.pi * f[1:]) ** times
    out = np.empty(a.shape, dtype=np.float32)
    flat_in = a.reshape(-1, n)
    flat_out = out.reshape(-1, n)
    for i in range(flat_in.shape[0]):  # a trace at a time: memory for one padded trace, not a copy of all
        spectrum = np.fft.rfft(flat_in[i].astype(np.float64), m)
        flat_out[i] = np.fft.irfft(spectrum * gain, m)[:n]
    return out
