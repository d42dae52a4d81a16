"""Aleatory variability: the terms that make real records scatter around the median model.

A scenario without a `Variability` gives the median model's records. With one,
each realisation (each run seed) draws, reproducibly:

- a **between-event** term δB ~ N(0, ``between_event_sd``) on the source level:
  every subfault's stress drop is multiplied by exp(δB), which moves the
  short-period spectrum of every record of the event by about δB in ln (the
  level is linear in the stress drop);
- per station, a **site term** δS ~ N(0, ``site_sd``): a gain exp(δS) on the
  station's three records, the station-to-station variability of site
  amplification that a Vs30 does not predict;
- per station, a **κ term** ε ~ N(0, 1): the station's κ times
  exp(``kappa_sd`` ε), the scatter of κ0 among sites of one Vs30.

Defaults: ``between_event_sd`` 0.35, the between-event standard deviation τ of
BSSA14 (Boore et al. 2014) at PGA for M ≥ 5.5 (τ₂ = 0.348; 0.23–0.46 from 0.3 to
0.1 s); ``site_sd`` 0.45, the site-to-site standard deviation φS2S at short
periods of the partially non-ergodic decompositions (about 0.35–0.55 in Al Atik
et al. 2010, Rodriguez-Marek et al. 2013, Kotha et al. 2017); ``kappa_sd`` 0.3, the
scatter of κ0 about its Vs30 relations (Van Houtte et al. 2011; Ktenidou et al.
2014). With the seed noise of the records themselves, the within-event standard
deviation of ln PSA at 0.1–0.3 s is then about the models' φ (0.5–0.6).

The draws come from NumPy's PCG64 seeded with the run seed (event term) and
with each station's seed (station terms), each under its own stream key, so a
station's terms do not depend on the other stations of the run, and realisations
with other seeds draw independent terms. A change to these draws is a format
change of the records, not a fix.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, fields

import numpy as np
import numpy.typing as npt

from ._convert import real
from ._errors import InputError

__all__ = ["Variability", "DEFAULT_BETWEEN_EVENT_SD", "DEFAULT_SITE_SD", "DEFAULT_KAPPA_SD"]

DEFAULT_BETWEEN_EVENT_SD = 0.35
DEFAULT_SITE_SD = 0.45
DEFAULT_KAPPA_SD = 0.3
# Stream keys: the event term and the station terms come from streams of their own.
_EVENT_KEY = 0x65766E74  # "evnt"
_STATION_KEY = 0x73746E73  # "stns"
# The largest standard deviation taken (ln units): a factor e^3 at one sigma is no ground motion.
_MAX_SD = 3.0


@dataclass(frozen=True)
class Variability:
    """The standard deviations (natural log units) of the drawn terms; see the module docstring."""

    between_event_sd: float = DEFAULT_BETWEEN_EVENT_SD
    site_sd: float = DEFAULT_SITE_SD
    kappa_sd: float = DEFAULT_KAPPA_SD

    def __post_init__(self) -> None:
        for f in fields(self):
            v = real(f.name, getattr(self, f.name))
            if not (math.isfinite(v) and 0.0 <= v <= _MAX_SD):
                raise InputError(f"must be in [0, {_MAX_SD:g}] (a standard deviation of natural logarithms)",
                                 field=f.name, value=v)
            object.__setattr__(self, f.name, v)

    def event_term(self, seed: int) -> float:
        """δB of the realisation with run seed `seed`."""
        rng = np.random.Generator(np.random.PCG64([_EVENT_KEY, seed & (2**64 - 1)]))
        return float(self.between_event_sd * rng.standard_normal())

    def station_terms(self, station_seeds: npt.NDArray[np.uint64]) -> tuple[npt.NDArray[np.float64],
                                                                           npt.NDArray[np.float64]]:
        """(δS, ln κ factor) of each station, from its own seed."""
        site = np.empty(len(station_seeds))
        kappa = np.empty(len(station_seeds))
        for i, s in enumerate(station_seeds):
            rng = np.random.Generator(np.random.PCG64([_STATION_KEY, int(s)]))
            e = rng.standard_normal(2)
            site[i] = self.site_sd * e[0]
            kappa[i] = self.kappa_sd * e[1]
        return site, kappa
