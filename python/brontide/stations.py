"""A list of stations: where they are, their site parameters, and their seeds."""

from __future__ import annotations

import hashlib
import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._convert import array, check_array, integer, is_scalar, real
from ._errors import InputError
from ._model import Q_EXPONENT_RANGE, _ArrayEq

__all__ = ["Stations", "station_seed", "VS30_RANGE_M_S", "KAPPA_RANGE_S"]

#: The Vs30 a station may have, m/s: from the softest sites of the strong-motion
#: databases (Bay mud and peat, about 90 m/s, the lowest Vs30 of the NGA-West2
#: site table) to hard rock (3000 m/s, the hard-rock reference of the NGA-East
#: site models). A value outside is a typo or a unit slip (km/s, ft/s), or a name
#: with a space read as two words.
VS30_RANGE_M_S = (90.0, 3000.0)
#: The kappa a station may have, s: [0, 0.2). Measured site kappas lie between
#: about 0.005 s (hard rock of stable regions) and 0.1 s (thick soft sediments);
#: 0.2 s leaves room for unusual sites while refusing milliseconds (40 for 0.040 s).
KAPPA_RANGE_S = (0.0, 0.2)

# A name becomes part of file names (one file per station), so it may hold no path
# separator, whitespace or control character, and may not start with a dot.
_NAME = re.compile(r"[^\s/\\\x00-\x1f.][^\s/\\\x00-\x1f]*")


def station_seed(seed: int, name: str) -> int:
    """The seed of station `name` in a run seeded with `seed`.

    ``int.from_bytes(blake2b(f"{seed}:{name}".encode(), digest_size=8).digest(), "little")``:
    a station keeps its record whatever its position in the list.
    """
    return int.from_bytes(hashlib.blake2b(f"{seed}:{name}".encode(), digest_size=8).digest(), "little")


@dataclass(frozen=True, eq=False, init=False)
class Stations(_ArrayEq):
    """Stations, one entry each in every array.

    - ``name``: unique names (no whitespace, no path separators, not starting with a dot);
    - ``longitude_deg``, ``latitude_deg`` (degrees, latitude in [-90, 90]);
    - ``kappa_s``: the high-frequency decay kappa in seconds, in [0, 0.2) (`KAPPA_RANGE_S`);
    - ``q_frequency_exponent``: the exponent of the frequency-dependent Q;
    - ``vs30_m_s``: time-averaged shear speed of the top 30 m in m/s, in [90, 3000]
      (`VS30_RANGE_M_S`), NaN where unknown: where it differs from the crust's, the
      station gets its own site response (`Scenario.site_response`), and the
      comparisons use it;
    - ``seed``: the run seed; each station's own seed is `station_seed(seed, name)`.

    Scalars given for kappa_s, q_frequency_exponent and vs30_m_s apply to every station.
    Coordinates are kept in double precision; the simulation takes them in single precision.
    """

    name: tuple[str, ...]
    longitude_deg: npt.NDArray[np.float64]
    latitude_deg: npt.NDArray[np.float64]
    kappa_s: npt.NDArray[np.float64]
    q_frequency_exponent: npt.NDArray[np.float64]
    vs30_m_s: npt.NDArray[np.float64]
    seed: int

    def __init__(
        self,
        *,
        name: Sequence[str],
        longitude_deg: npt.ArrayLike,
        latitude_deg: npt.ArrayLike,
        kappa_s: npt.ArrayLike,
        q_frequency_exponent: npt.ArrayLike,
        vs30_m_s: npt.ArrayLike = math.nan,
        seed: int = 0,
    ) -> None:
        if isinstance(name, str):
            raise InputError("must be a list of names, not one string", field="name", value=name)
        names = tuple(str(n) if isinstance(n, (str, np.str_)) else n for n in name)
        n = len(names)
        object.__setattr__(self, "name", names)
        object.__setattr__(self, "longitude_deg", array("longitude_deg", longitude_deg, np.float64, 1))
        object.__setattr__(self, "latitude_deg", array("latitude_deg", latitude_deg, np.float64, 1))
        for field, value in (("kappa_s", kappa_s), ("q_frequency_exponent", q_frequency_exponent),
                             ("vs30_m_s", vs30_m_s)):
            if is_scalar(value) and not isinstance(value, (str, bytes)):
                value = np.full(n, real(field, value), dtype=np.float64)
            object.__setattr__(self, field, array(field, value, np.float64, 1))
        object.__setattr__(self, "seed", integer("seed", seed))
        self._check()

    def _check(self) -> None:
        n = len(self.name)
        for field in ("longitude_deg", "latitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s"):
            if len(getattr(self, field)) != n:
                raise InputError(f"has {len(getattr(self, field))} entries for {n} station names", field=field)
        seen: dict[str, int] = {}
        for i, nm in enumerate(self.name):
            if not isinstance(nm, str) or not _NAME.fullmatch(nm):
                raise InputError("must be a non-empty name without whitespace or path separators, not starting "
                                 "with a dot", field=f"name[{i}]", value=nm)
            if nm in seen:
                raise InputError(f"is used twice (stations {seen[nm]} and {i}); names must be unique",
                                 field=f"name[{i}]", value=nm)
            seen[nm] = i
        check_array("latitude_deg", self.latitude_deg, ~(np.abs(self.latitude_deg) <= 90),
                    "must be in [-90, 90] (are latitude and longitude swapped?)")
        check_array("longitude_deg", self.longitude_deg, ~(np.abs(self.longitude_deg) <= 360),
                    "must be in [-360, 360]")
        check_array("kappa_s", self.kappa_s, ~((self.kappa_s >= KAPPA_RANGE_S[0]) & (self.kappa_s < KAPPA_RANGE_S[1])),
                    "must be in [0, 0.2) s (kappa is in seconds, not milliseconds)")
        q = self.q_frequency_exponent
        check_array("q_frequency_exponent", q, ~((q >= Q_EXPONENT_RANGE[0]) & (q <= Q_EXPONENT_RANGE[1])),
                    f"must be in [{Q_EXPONENT_RANGE[0]:g}, {Q_EXPONENT_RANGE[1]:g}] (the exponent of Q = Q0 f^eta)")
        v = self.vs30_m_s
        check_array("vs30_m_s", v, ~(np.isnan(v) | ((v >= VS30_RANGE_M_S[0]) & (v <= VS30_RANGE_M_S[1]))),
                    f"must be in [{VS30_RANGE_M_S[0]:g}, {VS30_RANGE_M_S[1]:g}] m/s (the plausible range of Vs30) "
                    "or NaN where unknown")

    def __len__(self) -> int:
        return len(self.name)

    def __getitem__(self, index: int | slice | npt.NDArray[Any] | Sequence[int]) -> Stations:
        """The stations selected by an index, a slice, an index array or a boolean mask, as Stations."""
        idx = np.atleast_1d(np.arange(len(self))[index])
        return Stations(
            name=[self.name[i] for i in idx],
            longitude_deg=self.longitude_deg[idx],
            latitude_deg=self.latitude_deg[idx],
            kappa_s=self.kappa_s[idx],
            q_frequency_exponent=self.q_frequency_exponent[idx],
            vs30_m_s=self.vs30_m_s[idx],
            seed=self.seed,
        )

    def station_seeds(self) -> npt.NDArray[np.uint64]:
        """Each station's seed, `station_seed(self.seed, name)`."""
        return np.array([station_seed(self.seed, nm) for nm in self.name], dtype=np.uint64)

    def module_arrays(self) -> dict[str, npt.NDArray[Any]]:
        """The five keyword arguments of `_brontide.Simulator.run_stations`, in the dtypes it takes."""
        return dict(
            latitude_deg=np.ascontiguousarray(self.latitude_deg, dtype=np.float32),
            longitude_deg=np.ascontiguousarray(self.longitude_deg, dtype=np.float32),
            station_seed=self.station_seeds(),
            kappa_s=np.ascontiguousarray(self.kappa_s, dtype=np.float32),
            q_frequency_exponent=np.ascontiguousarray(self.q_frequency_exponent, dtype=np.float32),
        )

    def fingerprint(self) -> str:
        """A hash of what the simulation sees of each station: names, seeds and the single-precision inputs."""
        h = hashlib.blake2b(digest_size=16)
        h.update(b"brontide-stations-1\0")
        h.update("\0".join(self.name).encode() + b"\0")
        for a in self.module_arrays().values():
            h.update(np.ascontiguousarray(a).astype(a.dtype.newbyteorder("<")).tobytes())
        # Vs30 sets a station's own site response (`brontide._site`).
        h.update(np.ascontiguousarray(self.vs30_m_s, dtype="<f8").tobytes())
        return h.hexdigest()
