# Stub of the compiled module brontide._measures (measures/bindings/module.cpp).
# Every array argument is a C-contiguous float64 array (rotd's a and b may
# both be float32 instead); brontide.measures prepares them.
import numpy as np
from numpy.typing import NDArray

def psa(acc: NDArray[np.float64], dt: float, periods: NDArray[np.float64], damping: float, threads: int) -> NDArray[np.float64]: ...
def rotd(
    a: NDArray[np.float64] | NDArray[np.float32],
    b: NDArray[np.float64] | NDArray[np.float32],
    dt: float,
    periods: NDArray[np.float64],
    percentiles: NDArray[np.float64],
    angles: NDArray[np.float64],
    damping: float,
    threads: int,
    band_limited: bool = True,
) -> NDArray[np.float64]: ...
def peaks(acc: NDArray[np.float64], dt: float, threads: int) -> NDArray[np.float64]: ...
def husid(acc: NDArray[np.float64], dt: float, fractions: NDArray[np.float64], threads: int) -> NDArray[np.float64]: ...
def konno_ohmachi(
    frequencies: NDArray[np.float64],
    amplitudes: NDArray[np.float64],
    centres: NDArray[np.float64],
    bandwidth: float,
    threads: int,
) -> NDArray[np.float64]: ...
