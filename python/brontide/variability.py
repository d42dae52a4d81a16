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

Defaults, each in natural-log units:

- ``between_event_sd`` 0.35: BSSA14's between-event standard deviation for
  M ≥ 5.5 (Boore et al. 2014, τ₂; pygmm's coefficients): 0.348 at PGA, 0.458,
  0.309 and 0.229 at 0.1, 0.2 and 0.3 s.
- ``site_sd`` 0.45: the site-to-site standard deviation φS2S (the repeatable
  part of a station's within-event residual, in the terms of Al Atik et al.
  2010), short periods. Published values with a Vs30 site term span about
  0.23 (Lin et al. 2011, Taiwan, PGA, as Douglas's GMPE compendium lists it)
  to 0.53–0.62 (Stewart et al. 2019, the φS2S of the NGA-East sigma model for
  Vs30 ≤ 1200 m/s, PGA to 0.3 s). 0.45 sits inside that span and, with the
  record noise of the method (0.16–0.19 at PGA to 0.3 s) and the κ term, gives
  a within-event standard deviation near BSSA14's φ₂ (0.50–0.56 at PGA to
  0.3 s); the site term must stay below φ, as φ² is the sum of φS2S² and the
  single-station part.
- ``kappa_sd`` 0.3: the scatter of κ0 among sites of one Vs30 about the
  Van Houtte et al. (2011) relation (Ktenidou et al. 2014 review how widely κ0
  spreads at one Vs30). A judgement, not a tabulated value of either paper: a
  factor 1.35 at one sigma.

With the seed noise of the records themselves, the within-event standard
deviation of ln PSA at 0.1–0.3 s is then at least ``site_sd`` (the site term is
independent of everything else in the record) and about the models' φ.

The draws come from NumPy's PCG64 seeded with the run seed (event term) and
with the run seed and each station's seed (station terms), each under its own
stream key, so a station's terms do not depend on the other stations of the
run, and realisations with other run seeds draw independent terms, also when
they share one station list (`brontide.distributed.simulate_many`). A change to
these draws is a format change of the records, not a fix.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, fields

import numpy as np
import numpy.typing as npt

from ._convert import real
from ._errors import InputError

__all__ = ["Variability", "DEFAULT_BETWEEN_EVENT_SD", "DEFAULT_SITE_SD", "DEFAULT_KAPPA_SD"]

# BSSA14's τ₂ (M ≥ 5.5) at PGA is 0.348.
DEFAULT_BETWEEN_EVENT_SD = 0.35
# φS2S: within the published 0.23 (Lin et al. 2011) to 0.53–0.62 (Stewart et al. 2019) at short periods.
DEFAULT_SITE_SD = 0.45
# The scatter of κ0 at one Vs30 (Van Houtte et al. 2011; Ktenidou et al. 2014): a judgement.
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

    def station_terms(self, seed: int, station_seeds: npt.NDArray[np.uint64]) -> tuple[npt.NDArray[np.float64],
                                                                                      npt.NDArray[np.float64]]:
        """(δS, ln κ factor) of each station of the realisation with run seed `seed`, from the run seed and the
        station's own seed (so the realisations of one station list draw independent terms)."""
        site = np.empty(len(station_seeds))
        kappa = np.empty(len(station_seeds))
        run = seed & (2**64 - 1)
        for i, s in enumerate(station_seeds):
            rng = np.random.Generator(np.random.PCG64([_STATION_KEY, run, int(s)]))
            e = rng.standard_normal(2)
            site[i] = self.site_sd * e[0]
            kappa[i] = self.kappa_sd * e[1]
        return site, kappa
