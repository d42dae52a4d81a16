"""A whole earthquake scenario: rupture, crust, source, path, site and record parameters.

`Scenario.load` reads the TOML scenario file (see docs/scenario-toml.md) and
`Scenario.save` writes one, through `brontide._scenario_toml`; every error names
the file, the line where it is known, the field and the value.
"""

from __future__ import annotations

import dataclasses
import hashlib
import math
import os
import warnings
from dataclasses import dataclass, fields
from typing import Any

import numpy as np
import numpy.typing as npt

import _brontide

from . import _level, _scenario_toml
from ._convert import integer, real
from ._errors import BrontideWarning, InputError
from ._model import (
    LAYER_FIELDS,
    MAX_SAMPLES,
    Q_EXPONENT_RANGE,
    SEGMENT_GRIDS,
    SEGMENT_SCALARS,
    STRESS_DROP_BARS,
    PathParameters,
    RecordParameters,
    Segment,
    SiteParameters,
    SourceParameters,
    VelocityModel,
    subfault_depths_km,
)
from .geometry import earliest_arrivals_s
from .stations import Stations
from .variability import Variability

__all__ = ["Scenario"]

# The farthest a station can be from a subfault: half the circumference through the poles (km).
_HALF_MERIDIAN_KM = 20004.0

PathLike = str | os.PathLike[str]

@dataclass(frozen=True)
class Scenario:
    """Everything needed to simulate one earthquake, as plain picklable data.

    ``segments`` (one or more, diced alike), ``crust``, the four parameter groups, and
    the station defaults of the ``[stations]`` section: ``kappa_s``,
    ``q_frequency_exponent`` and the run ``seed``; and of the optional ``[event]``
    section, ``origin_time`` (ISO 8601 UTC, the time of the records' first sample)
    and ``event_name``, which only the metadata of the records carry (they change
    no record, and are not part of the fingerprint).

    What the package adds to the compiled module's inputs:

    - ``brune_stress_bars``: the short-period level as a finite-fault Brune stress
      (`brontide._level`) of a strike-slip event; when given, every subfault's
      stress drop is replaced by the one value that radiates it (derived from the
      slip weights, the corner frequencies and the fault's extent, not from the
      stress drops given), times the style-of-faulting factor of the rupture's
      mechanism unless ``style_of_faulting`` is False (`finite_fault_brune_stress_bars`);
    - ``style_of_faulting``: whether ``brune_stress_bars`` takes that factor (on by
      default; it changes nothing when the level is given as subfault stress drops);
    - ``site_response``: whether stations whose Vs30 differs from the crust's get
      their own site (`brontide._site`; on by default);
    - ``variability``: the drawn event and station terms (`brontide.Variability`),
      or None for the median model;
    - ``band`` and ``f_match_hz``: the records a run gives when it is not told
      (`brontide.simulate`'s `band`): ``high`` (the stochastic records), ``low`` or
      ``broadband`` (`brontide.broadband`), and the matching frequency of the last
      two. They are not part of the fingerprint: records of another band have the
      band's own (`broadband.band_fingerprint`), the same whichever way it was asked.
    """

    segments: tuple[Segment, ...]
    crust: VelocityModel
    source: SourceParameters
    path: PathParameters
    site: SiteParameters
    record: RecordParameters
    kappa_s: float
    q_frequency_exponent: float
    seed: int
    origin_time: str = "1970-01-01T00:00:00Z"
    event_name: str = ""
    brune_stress_bars: float | None = None
    site_response: bool = True
    style_of_faulting: bool = True
    variability: Variability | None = None
    band: str = "high"
    f_match_hz: float = 1.0

    def __post_init__(self) -> None:
        from .io import parse_origin_time

        object.__setattr__(self, "origin_time", parse_origin_time(self.origin_time))
        if not isinstance(self.event_name, str):
            raise InputError("must be a string", field="event_name", value=self.event_name)
        segs = tuple(self.segments)
        object.__setattr__(self, "segments", segs)
        if not segs:
            raise InputError("a scenario needs at least one segment", field="segments")
        for i, s in enumerate(segs):
            if not isinstance(s, Segment):
                raise InputError(f"must be a brontide.Segment, not {type(s).__name__}", field=f"segments[{i}]")
        for i, s in enumerate(segs[1:], 1):
            for name in ("subfault_length_km", "subfault_width_km"):
                if getattr(s, name) != getattr(segs[0], name):
                    raise InputError(f"differs from segment 0's {getattr(segs[0], name):g} km; every segment must "
                                     "be diced alike", field=f"segment {i} {name}", value=getattr(s, name))
        if not isinstance(self.style_of_faulting, bool):
            raise InputError("must be true or false", field="style_of_faulting", value=self.style_of_faulting)
        if self.brune_stress_bars is not None:
            self._derive_stress_drop()
        if not isinstance(self.site_response, bool):
            raise InputError("must be true or false", field="site_response", value=self.site_response)
        if self.variability is not None and not isinstance(self.variability, Variability):
            raise InputError(f"must be a brontide.Variability or None, not {type(self.variability).__name__}",
                             field="variability")
        from ._band import check_band, check_f_match_of

        check_band(self.band)
        # The default matters only to records of the other bands (some records' dt or length allow no 1 Hz).
        if self.band != "high" or self.f_match_hz != 1.0:
            object.__setattr__(self, "f_match_hz", check_f_match_of(self.record.dt, self.record.duration_s,
                                                                    self.f_match_hz))
        kappa = real("kappa_s", self.kappa_s)
        if not 0 <= kappa < 0.2:
            raise InputError("must be in [0, 0.2) s (kappa is in seconds, not milliseconds)", field="kappa_s",
                             value=kappa)
        object.__setattr__(self, "kappa_s", kappa)
        q = real("q_frequency_exponent", self.q_frequency_exponent)
        if not Q_EXPONENT_RANGE[0] <= q <= Q_EXPONENT_RANGE[1]:
            raise InputError(f"must be in [{Q_EXPONENT_RANGE[0]:g}, {Q_EXPONENT_RANGE[1]:g}] (the exponent of "
                             "Q = Q0 f^eta)", field="q_frequency_exponent", value=q)
        object.__setattr__(self, "q_frequency_exponent", q)
        object.__setattr__(self, "seed", integer("seed", self.seed))
        if not np.any(self._raw_moments() > 0.001):
            raise InputError("no subfault has slip; the records would be NaN", field="slip")
        self._check_subfault_duration()
        self._check_sample_indices()

    def _derive_stress_drop(self) -> None:
        """Sets every subfault's stress drop to the one value that gives the rupture the finite-fault
        Brune stress `brune_stress_bars` (`brontide._level`)."""
        brune = real("brune_stress_bars", self.brune_stress_bars)
        if not (math.isfinite(brune) and STRESS_DROP_BARS[0] <= brune <= STRESS_DROP_BARS[1]):
            raise InputError(f"must be in [{STRESS_DROP_BARS[0]:g}, {STRESS_DROP_BARS[1]:g}] bars (a Brune stress "
                             "parameter; active crustal regions need tens to a few hundred)",
                             field="brune_stress_bars", value=brune)
        object.__setattr__(self, "brune_stress_bars", brune)
        if not any(np.any(s.slip > 0) for s in self.segments):
            return  # refused below, with the reason
        target = self.finite_fault_brune_stress_bars()
        assert target is not None
        sd = _level.subfault_stress_drop(self.segments, self.crust, self.source, target)
        if not STRESS_DROP_BARS[0] <= sd <= STRESS_DROP_BARS[1]:
            raise InputError(f"needs a subfault stress drop of {sd:.3g} bars for this rupture, outside the "
                             f"[{STRESS_DROP_BARS[0]:g}, {STRESS_DROP_BARS[1]:g}] the simulation takes",
                             field="brune_stress_bars", value=brune)
        segs = tuple(dataclasses.replace(s, stress_drop_bars=np.full(s.shape, sd, dtype=np.float32))
                     for s in self.segments)
        object.__setattr__(self, "segments", segs)

    def style_of_faulting_factor(self) -> tuple[str, float]:
        """The rupture's style-of-faulting class ("SS", "NS" or "RS", from its main segment's rake) and the
        factor `brune_stress_bars` takes for it: `brontide._level.style_of_faulting`, or 1 with
        ``style_of_faulting`` off."""
        mechanism, factor = _level.style_of_faulting(self.segments)
        return mechanism, factor if self.style_of_faulting else 1.0

    def finite_fault_brune_stress_bars(self) -> float | None:
        """The finite-fault Brune stress the subfault stress drops are derived from: `brune_stress_bars`
        times the style-of-faulting factor (`style_of_faulting_factor`); None when the level is given as
        subfault stress drops."""
        if self.brune_stress_bars is None:
            return None
        return self.brune_stress_bars * self.style_of_faulting_factor()[1]

    def _check_sample_indices(self) -> None:
        """Refuses a dt so small that a wave from the far side of the Earth would start at a sample index the
        simulation's 32-bit indices cannot hold."""
        vs_max = float(np.max(self.crust.vsh_km_s[: self.crust.kept_layers()]))
        latest = _HALF_MERIDIAN_KM / vs_max + max(float(np.max(np.abs(s.rupture_time_s))) for s in self.segments)
        if not latest / self.record.dt < 2**30:
            raise InputError(f"would put waves arriving {latest:.0f} s after the origin (the antipode at the crust's "
                             f"fastest shear speed, {vs_max:g} km/s) at sample {latest / self.record.dt:.3g}, beyond "
                             "the 2^30 a record index may reach", field="dt", value=self.record.dt)

    def _subfault_duration_bound(self) -> tuple[float, float, float, float]:
        """The longest a subfault radiates (s), bounded as `_check_subfault_duration` says; with the corner
        frequency, the moment ratio and the stress drop of the bound."""
        seg0 = self.segments[0]
        dl = math.sqrt(seg0.subfault_length_km * seg0.subfault_width_km)
        raw = self._raw_moments()
        n_active = int(np.count_nonzero(raw > 0.001))
        m0 = float(np.sum(raw)) * 1e20  # dyne·cm
        sd = min(float(np.min(s.stress_drop_bars)) for s in self.segments)
        ratio = m0 / (math.sqrt(n_active) * sd * dl**3 * 1e21)
        src = self.source
        r0 = src.rupture_velocity_fraction * min(1.0, src.rupture_velocity_shallow, src.rupture_velocity_deep)
        fc_coef = src.corner_frequency_constant * min(1.0, 1.0 + src.corner_frequency_alpha)
        vs = float(np.min(self.crust.vsh_km_s[: self.crust.kept_layers()]))
        fc0 = r0 * fc_coef * vs / (math.pi * dl)
        duration = math.sqrt(ratio) / fc0 if fc0 > 0 else math.inf
        return duration, fc0, ratio, sd

    def _check_subfault_duration(self) -> None:
        """Refuses a source whose subfaults would radiate for longer than any record may last.

        A subfault's radiation lasts about 1/fc0 × √(M0 / (√n × Δσ dl³)), fc0 its
        corner frequency (from the corner-frequency constant and alpha, the rupture
        speed and the shear speed) and the root its share of the moment; the
        simulation transforms twice that. Bounded here with the slowest rupture,
        the slowest layer and the smallest stress drop.
        """
        duration, fc0, ratio, sd = self._subfault_duration_bound()
        src = self.source
        fc_coef = src.corner_frequency_constant * min(1.0, 1.0 + src.corner_frequency_alpha)
        longest = MAX_SAMPLES * self.record.dt
        if not duration <= longest:
            # Named: the input that lengthens the duration most beyond its usual value (rupture speed
            # factors near 1, corner-frequency constant near 1.68, stress drops near 50 bars).
            blame = {"stress_drop_bars": (0.5 * math.log(50.0 / sd), sd),
                     "corner_frequency_constant": (math.log(1.68 / fc_coef), src.corner_frequency_constant)}
            for name in ("rupture_velocity_fraction", "rupture_velocity_shallow", "rupture_velocity_deep"):
                v = getattr(src, name)
                blame[name] = (-math.log(min(1.0, v)), v)
            field = max(blame, key=lambda k: blame[k][0])
            raise InputError(f"makes subfaults radiate for about {duration:.3g} s (corner frequency {fc0:.3g} Hz, "
                             f"moment ratio {ratio:.3g}), longer than the {longest:g} s of the longest record at "
                             f"dt = {self.record.dt:g} s; check the stress drop, the rupture speed, the slip, the "
                             "subfault size and dt", field=field, value=blame[field][1])

    # -- derived quantities -------------------------------------------------------------

    @property
    def n_time(self) -> int:
        """Samples per record."""
        return self.record.n_time

    @property
    def subfault_count(self) -> int:
        return sum(s.slip.size for s in self.segments)

    def _raw_moments(self) -> npt.NDArray[np.float64]:
        """Per subfault slip × rigidity × area in cm·(km/s)²·(g/cm³)·km² (× 1e13 gives N·m)."""
        out = []
        for s in self.segments:
            layer = self.crust.layer_at(subfault_depths_km(s))
            mu_a = (self.crust.vsh_km_s[layer] ** 2 * self.crust.density_g_cm3[layer]
                    * s.subfault_length_km * s.subfault_width_km)
            out.append((s.slip.astype(np.float64) * mu_a[:, None]).ravel())
        return np.concatenate(out)

    def moment(self) -> float:
        """Seismic moment in N·m: the sum of slip × shear modulus of the subfault's layer × area."""
        return float(np.sum(self._raw_moments())) * 1e13

    def magnitude(self) -> float:
        """Moment magnitude Mw = (2/3)(log10 M0 − 9.1), M0 in N·m."""
        return (2.0 / 3.0) * (math.log10(self.moment()) - 9.1)

    def check(self) -> list[str]:
        """Warnings about legal input that probably does not give the records meant."""
        out = []
        k = self.crust.kept_layers()
        for name in ("vp_km_s", "vsh_km_s"):
            v = getattr(self.crust, name)[:k]
            down = np.nonzero(np.diff(v) < 0)[0]
            if len(down):
                i = int(down[0]) + 1
                out.append(f"crust {name}[{i}] = {v[i]:g} is slower than the layer above ({v[i - 1]:g}); "
                           "speeds usually increase to the half-space")
        if math.isfinite(self.crust.vs_moho_km_s) and self.crust.kept_layers() == len(self.crust.vsh_km_s) and \
                not self.crust.vsh_km_s[-1] >= self.crust.vs_moho_km_s:
            out.append(f"no layer of the crust reaches vs_moho_km_s = {self.crust.vs_moho_km_s:g} km/s (the fastest "
                       f"is {float(np.max(self.crust.vsh_km_s)):g}); the deepest layer is taken as the half-space and "
                       "ray type 2 reflects off its top")
        duration = self._subfault_duration_bound()[0]
        record = self.n_time * self.record.dt
        earliest = min(float(np.min(s.rupture_time_s)) for s in self.segments)
        if earliest < -record:
            out.append(f"subfaults rupture as early as {earliest:g} s, more than the {record:g} s record before the "
                       "origin: their waves can arrive before the record begins and leave records zero; check the "
                       "rupture times")
        if 0.2 * duration > 2 * record:
            # A subfault's waves start a fifth of its duration before its arrival, and its series is cut to
            # twice the record: one this long ends before the record begins.
            out.append(f"subfaults may radiate for up to about {duration:.3g} s, more than ten times the "
                       f"{record:g} s record: their waves can fall wholly outside it and leave records zero; "
                       "lengthen [record] duration_s, or check the stress drop, the corner-frequency constant and "
                       "the rupture speed")
        nyquist = 0.5 / self.record.dt
        if nyquist < self.site.fmax_hz:
            out.append(f"record dt = {self.record.dt:g} s has a Nyquist frequency of {nyquist:g} Hz, below "
                       f"site fmax_hz = {self.site.fmax_hz:g}; the spectrum above it is lost")
        return out

    def check_stations(self, stations: Stations) -> list[str]:
        """Warnings about stations whose records will be empty or cut short, with the distance and the
        record length they need."""
        k = self.crust.kept_layers()
        # Traced rays cross the crust above the half-space only; the straight ray
        # arrives at 3.7/0.7 km/s.
        crust_km = float(np.sum(self.crust.thickness_km[:k - 1].astype(np.float64)))
        first, last, nearest = earliest_arrivals_s(self.segments, float(np.max(self.crust.vsh_km_s[:k - 1])),
                                                   stations.longitude_deg, stations.latitude_deg,
                                                   with_distance=True, rayset=self.path.rayset, crust_km=crust_km,
                                                   straight_speed_km_s=3.7 / 0.7)
        duration = self.n_time * self.record.dt
        out = []
        empty = np.nonzero(first > duration)[0]
        if len(empty):
            j = int(empty[np.argmin(nearest[empty])])
            out.append(f"{len(empty)} station(s) ({_names(stations, empty)}) get no waves within the {duration:g} s "
                       f"record: the nearest of them, {stations.name[j]}, is {nearest[j]:.0f} km from the rupture and "
                       f"its first arrival comes at {float(first[j]):.1f} s; a record of "
                       f"{math.ceil(float(np.max(first[empty])))} s would reach them all ([record] duration_s), "
                       "or check the coordinates")
        cut = np.nonzero((last > duration) & (first <= duration))[0]
        if len(cut):
            out.append(f"{len(cut)} station(s) ({_names(stations, cut)}) have arrivals after the end of the "
                       f"{duration:g} s record (up to {float(last[cut].max()):.1f} s); their records are cut short")
        return out

    def simulator(self) -> _brontide.Simulator:
        """The module's prepared simulator; shows the warnings of `check`."""
        for text in self.check():
            warnings.warn(text, BrontideWarning, stacklevel=2)
        config = _brontide.HfConfig(source=self.source.build(), path=self.path.build(), site=self.site.build(),
                                    record=self.record.build())
        segments = self.segments
        if self.variability is not None and self.variability.between_event_sd > 0:
            # The realisation's between-event term, on the level: the level is linear in the stress drop.
            factor = math.exp(self.variability.event_term(self.seed))
            segments = tuple(dataclasses.replace(s, stress_drop_bars=(np.asarray(s.stress_drop_bars, np.float64)
                                                                      * factor).astype(np.float32))
                             for s in segments)
        slip = _brontide.SlipModel([s.build() for s in segments])
        return _brontide.Simulator(config, slip, self.crust.build())

    def fingerprint(self) -> str:
        """A stable hex hash of everything that changes a record besides the stations' own inputs.

        The values are hashed as the simulation takes them (single precision where it
        uses single precision), so 2 and 2.0 give the same fingerprint. Setting
        ARVELO_FIXTURE_RNG changes every record, so it is part of the fingerprint,
        and so is what decides the records' bits besides the inputs: the package
        version, the family of vector maths the compiled module takes on this CPU
        and its transform plans (`brontide.io._provenance.record_identity`; AVX-512
        and AVX2 are one family, as they give the same bits). Records of two
        versions, families or plans are never mixed in one store. The fingerprint
        describes the records; it is not an input of them.
        """
        from .io._provenance import provenance, record_identity

        h = hashlib.blake2b(digest_size=16)

        def put(name: str, value: Any, dtype: str) -> None:
            a = np.ascontiguousarray(np.asarray(value, dtype=np.dtype(dtype).newbyteorder("<")))
            h.update(f"{name}:{a.dtype.str}:{a.shape}\0".encode())
            h.update(a.tobytes())

        put("format", 1, "i4")
        for i, s in enumerate(self.segments):
            for name in SEGMENT_SCALARS:
                put(f"s{i}.{name}", getattr(s, name), "f4")
            for name in SEGMENT_GRIDS:
                put(f"s{i}.{name}", getattr(s, name), "f4")
            if s.slip_rate_cm_s is not None:  # only the low-frequency records take them
                put(f"s{i}.slip_rate_cm_s", s.slip_rate_cm_s, "f4")
                put(f"s{i}.slip_rate_dt_s", s.slip_rate_dt_s, "f8")
        for name in LAYER_FIELDS:
            a = getattr(self.crust, name)
            put(f"crust.{name}", a, a.dtype.str)
        put("crust.vs_moho_km_s", self.crust.vs_moho_km_s, "f8")
        for section in (self.source, self.site, self.record):
            for f in fields(section):
                put(f"{type(section).__name__}.{f.name}", getattr(section, f.name), "f4")
        put("path.rayset", list(self.path.rayset), "i4")
        put("path.path_duration_model", self.path.path_duration_model, "i4")
        put("fixture_rng", int("ARVELO_FIXTURE_RNG" in os.environ), "i4")
        # What the package adds to the simulation's records, where it can change them: the stations' own
        # sites are on unless switched off, and the drawn terms are off unless asked for.
        if not self.site_response:
            put("site_response", 0, "i4")
        if self.variability is not None:
            # The run seed draws the event term, so it is part of what makes the records.
            put("variability", [getattr(self.variability, f.name) for f in fields(self.variability)], "f8")
            put("variability.seed", self.seed & (2**64 - 1), "u8")
        version, maths, plans = record_identity(provenance())
        h.update(f"brontide {version}\0vector maths {maths}\0".encode())
        h.update(f"transform_plans:{plans}\0".encode())
        return h.hexdigest()

    def read_stations(self, path: PathLike) -> Stations:
        """A station file (CSV with a header, or ``lon lat name [vs30]`` rows) with this scenario's kappa,
        Q exponent and seed."""
        from .io import read_stations

        return read_stations(path, kappa_s=self.kappa_s, q_frequency_exponent=self.q_frequency_exponent,
                             seed=self.seed)

    # -- files ---------------------------------------------------------------------------

    @classmethod
    def load(cls, path: PathLike) -> Scenario:
        """Reads a scenario TOML file; paths inside it are relative to its folder."""
        return _scenario_toml.load(cls, path)

    def save(self, path: PathLike, *, inline: bool = False) -> None:
        """Writes the scenario as TOML; the segments go to a sidecar ``<stem>.segments.npz`` unless `inline`."""
        _scenario_toml.save(self, path, inline=inline)

    def to_toml(self) -> str:
        """The scenario as self-contained TOML text (segments inline), as `save` with `inline` writes it."""
        return _scenario_toml.to_text(self)


def _names(stations: Stations, index: npt.NDArray[np.intp], limit: int = 5) -> str:
    names = [stations.name[int(i)] for i in index[:limit]]
    more = f" and {len(index) - limit} more" if len(index) > limit else ""
    return ", ".join(names) + more
