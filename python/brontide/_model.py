"""The inputs of a simulation as plain, picklable, validated data.

Every class converts what it is given (numbers, lists, arrays of any dtype) to the
dtypes the compiled module takes, checks the values once, and builds the module's
object on demand with `build()`. Instances are immutable: their arrays are
read-only. Units are those of the module's keyword names: km, km/s, g/cm³, s, Hz,
degrees, cm for slip, bars for stress drop.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, fields
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt

import _brontide

from ._convert import array, check_array, integer, is_scalar, real, real32
from ._errors import InputError, format_value

__all__ = [
    "Segment",
    "VelocityModel",
    "SourceParameters",
    "PathParameters",
    "SiteParameters",
    "RecordParameters",
    "PATH_DURATION_MODELS",
    "SEGMENT_SCALARS",
    "SEGMENT_GRIDS",
    "SEGMENT_SLIP_RATE",
    "subfault_depths_km",
]

F32 = npt.NDArray[np.float32]
F64 = npt.NDArray[np.float64]

SEGMENT_SCALARS = (
    "longitude_deg",
    "latitude_deg",
    "strike_deg",
    "dip_deg",
    "rake_deg",
    "top_depth_km",
    "subfault_length_km",
    "subfault_width_km",
    "hypocentre_along_strike_km",
    "hypocentre_down_dip_km",
)
SEGMENT_GRIDS = ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")
#: A segment's optional sampled slip-rate functions (an SRF file's), which the simulation's own
#: segment does not take: only the low-frequency records (`brontide.broadband`) use them.
SEGMENT_SLIP_RATE = ("slip_rate_cm_s", "slip_rate_dt_s")
#: The most samples of one subfault's slip-rate function: an hour at 100 samples per second.
MAX_SLIP_RATE_SAMPLES = 360_000

# Depth of the thin air layer the simulation puts on top of the crust; stations sit
# at its base and no ray travels in it, so no subfault centre may lie inside it.
AIR_LAYER_KM = 0.0001

#: What each path-duration code means: the duration added to a subfault's own
#: duration grows with the distance R from the subfault to the station.
PATH_DURATION_MODELS: dict[int, str] = {
    0: "0.063 s per km of distance",
    1: "0.07 s per km of distance",
    2: "0.1 s per km of distance",
    11: "piecewise linear through (0 km, 0 s), (7, 2.4), (45, 8.4), (125, 10.9), (175, 17.4), (270, 34.2), "
    "then the last slope",
    12: "piecewise linear through (0 km, 0 s), (15, 2.6), (35, 17.5), (50, 25.1), (125, 25.1), (200, 28.5), "
    "(392, 46.0), (600, 69.1), then the last slope",
}


# Ranges outside which no earthquake lies; values beyond them are typing slips or
# unit mix-ups, and some (a stress drop of 1e-30 bars, a corner-frequency factor
# of zero) make the simulation's transform lengths overflow.
#: The largest |latitude| of a segment's reference point: the subfaults are placed
#: in a flat frame with the kilometres per degree of longitude at that latitude,
#: which vanish at the poles (at 85° a degree is still 9.7 km).
MAX_SEGMENT_LATITUDE = 85.0
#: The longest or widest segment (km); the longest ruptures known run some 1500 km.
MAX_SEGMENT_KM = 2000.0
#: The deepest point of a segment (km); the deepest earthquakes are at about 700 km.
MAX_DEPTH_KM = 800.0
#: The latest (and earliest) rupture time of a subfault (s); the longest ruptures last some 500 s.
MAX_RUPTURE_TIME_S = 3600.0
#: The largest slip of a subfault (cm): 100 m, above the some 60 m of the largest slips inferred.
MAX_SLIP_CM = 1e4
#: Stress drops allowed (bars): a decade beyond the range measured on either side.
STRESS_DROP_BARS = (0.01, 10000.0)
#: Fractions of the shear speed the rupture may run at (rupture_velocity_fraction
#: and its shallow and deep factors): above 1.5 it would outrun the P wave in
#: any crust (vp/vs ≈ 1.7), 0 or less is no rupture.
MAX_RUPTURE_VELOCITY = 1.5
#: The largest corner-frequency constant and alpha: far above the 1.5 to 3 and
#: the 0 to 1 of published calibrations. The high-frequency level grows with the
#: square of the corner frequency: the constant raised by alpha may reach 10, six
#: times the usual 1.68, which already makes ground accelerations of 10 g.
MAX_CORNER_CONSTANT = 10.0
MAX_CORNER_ALPHA = 10.0
#: Range of the exponent η of the frequency-dependent Q = Q0 f^η; measured values lie in 0.2 to 1.
Q_EXPONENT_RANGE = (0.0, 1.5)
#: Seismic speeds (km/s) and densities (g/cm³) of the Earth's materials, from soft
#: mud to the inner core (vp 13.7 km/s, 13 g/cm³), with room on either side.
SPEED_KM_S = (0.01, 20.0)
DENSITY_G_CM3 = (0.5, 20.0)
#: The thinnest crust above the half-space that holds a source 20 m from its interfaces (km).
_MIN_CRUST_KM = 2 * float(np.float32(0.02))
#: No layer of a crust is thicker than the Earth's radius (km).
EARTH_RADIUS_KM = 6371.0
#: The most rays summed per subfault, and the largest ray type (49 surface multiples).
MAX_RAYS = 64
MAX_RAY_TYPE = 99
#: The most samples a record may have: an hour at 1000 samples per second (2^22);
#: three components of a station then take 50 MB in single precision, and the
#: transforms of a subfault at most twice that.
MAX_SAMPLES = 2**22


class _ArrayEq:
    """Equality field by field, arrays compared by value (dtype and shape included)."""

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        for f in fields(self):  # type: ignore[arg-type]
            a, b = getattr(self, f.name), getattr(other, f.name)
            if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
                if not (np.asarray(a).dtype == np.asarray(b).dtype and np.array_equal(a, b, equal_nan=True)):
                    return False
            elif isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
                continue
            elif a != b:
                return False
        return True

    __hash__: ClassVar[None]  # type: ignore[assignment]


@dataclass(frozen=True, eq=False, init=False)
class Segment(_ArrayEq):
    """One rectangular fault segment diced into a grid of subfaults.

    Geometry (degrees and km, stored in single precision as the module stores them):

    - ``longitude_deg``, ``latitude_deg``: the reference point, the point on the
      surface above the *middle of the segment's top edge*;
    - ``strike_deg`` (clockwise from north; the fault dips to the right of the
      strike direction), ``dip_deg`` in (0, 90], ``rake_deg`` (slip direction,
      90 = reverse, 0 or 180 = strike-slip);
    - ``top_depth_km`` ≥ 0: depth of the top edge;
    - ``subfault_length_km`` (along strike) and ``subfault_width_km`` (down dip):
      the size of one subfault;
    - ``hypocentre_along_strike_km``: along-strike position of the hypocentre
      measured from the reference point (the middle of the top edge), positive in
      the strike direction; ``hypocentre_down_dip_km``: down-dip distance of the
      hypocentre from the top edge.

    Grids, all of one shape ``(down_dip, along_strike)``: row 0 is the top row of
    subfaults, column 0 the first subfault in the strike direction.

    - ``slip`` in cm (≥ 0), ``rise_time_s`` (≥ 0), ``rupture_time_s`` (when the
      rupture reaches the subfault, s after the origin), ``stress_drop_bars`` (> 0).

    Optional, the subfaults' sampled slip-rate functions (an SRF file's), which only the
    low-frequency records use: ``slip_rate_cm_s`` of shape (down_dip, along_strike, n) in
    cm/s (finite, ≥ 0), sample k at ``rupture_time_s + k × slip_rate_dt_s`` (s, > 0); a
    subfault whose samples are all zero has none (the low-frequency records then take a
    cosine pulse of its rise time). Their shape, not their area, is used: the slip stays
    ``slip``. None (and 0.0) when the segment has none.
    """

    longitude_deg: float
    latitude_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    subfault_length_km: float
    subfault_width_km: float
    hypocentre_along_strike_km: float
    hypocentre_down_dip_km: float
    slip: F32
    rise_time_s: F32
    rupture_time_s: F32
    stress_drop_bars: F32
    slip_rate_cm_s: F32 | None
    slip_rate_dt_s: float

    def __init__(
        self,
        *,
        longitude_deg: float,
        latitude_deg: float,
        strike_deg: float,
        dip_deg: float,
        rake_deg: float,
        top_depth_km: float,
        subfault_length_km: float,
        subfault_width_km: float,
        hypocentre_along_strike_km: float,
        hypocentre_down_dip_km: float,
        slip: npt.ArrayLike,
        rise_time_s: npt.ArrayLike,
        rupture_time_s: npt.ArrayLike,
        stress_drop_bars: npt.ArrayLike | float,
        slip_rate_cm_s: npt.ArrayLike | None = None,
        slip_rate_dt_s: float | None = None,
    ) -> None:
        given = dict(locals())
        for name in SEGMENT_SCALARS:
            v = real32(name, given[name])
            if not math.isfinite(v):
                raise InputError("must be finite", field=name, value=v)
            object.__setattr__(self, name, v)
        grids: dict[str, F32] = {}
        for name in SEGMENT_GRIDS:
            value = given[name]
            if name == "stress_drop_bars" and is_scalar(value) and "slip" in grids:
                value = np.full(grids["slip"].shape, real(name, value))
            grids[name] = array(name, value, np.float32, 2)
        shapes = {name: g.shape for name, g in grids.items()}
        if len(set(shapes.values())) != 1:
            text = ", ".join(f"{n} {s}" for n, s in shapes.items())
            raise InputError(f"the four grids must have one shape (down_dip, along_strike); got {text}", field="slip")
        if grids["slip"].size == 0:
            raise InputError(f"a segment needs at least one subfault; got a grid of shape {grids['slip'].shape}",
                             field="slip")
        for name, g in grids.items():
            object.__setattr__(self, name, g)
        self._set_slip_rate(slip_rate_cm_s, slip_rate_dt_s)
        self._check()

    def _set_slip_rate(self, rate: npt.ArrayLike | None, dt: float | None) -> None:
        if rate is None:
            if dt not in (None, 0.0):
                raise InputError("is given without slip_rate_cm_s", field="slip_rate_dt_s", value=dt)
            object.__setattr__(self, "slip_rate_cm_s", None)
            object.__setattr__(self, "slip_rate_dt_s", 0.0)
            return
        a = array("slip_rate_cm_s", rate, np.float32, 3)
        if a.shape[:2] != self.slip.shape or not 1 <= a.shape[2] <= MAX_SLIP_RATE_SAMPLES:
            raise InputError(f"must have the shape (down_dip, along_strike, n) = ({self.slip.shape[0]}, "
                             f"{self.slip.shape[1]}, n), 1 ≤ n ≤ {MAX_SLIP_RATE_SAMPLES}; got {a.shape}",
                             field="slip_rate_cm_s")
        check_array("slip_rate_cm_s", a, ~(np.isfinite(a) & (a >= 0)), "slip rate must be finite and ≥ 0 cm/s")
        step = real("slip_rate_dt_s", dt if dt is not None else math.nan)
        if not (math.isfinite(step) and step > 0):
            raise InputError("must be a positive number of seconds (the slip-rate samples' interval)",
                             field="slip_rate_dt_s", value=dt)
        object.__setattr__(self, "slip_rate_cm_s", a)
        object.__setattr__(self, "slip_rate_dt_s", step)

    def _check(self) -> None:
        if not 0.0 < self.dip_deg <= 90.0:
            raise InputError("must be in (0, 90]", field="dip_deg", value=self.dip_deg)
        for name in ("strike_deg", "rake_deg"):
            if not -360.0 <= getattr(self, name) <= 360.0:
                raise InputError("must be in [-360, 360]", field=name, value=getattr(self, name))
        if not -90.0 <= self.latitude_deg <= 90.0:
            raise InputError("must be in [-90, 90] (are latitude and longitude swapped?)", field="latitude_deg",
                             value=self.latitude_deg)
        if abs(self.latitude_deg) > MAX_SEGMENT_LATITUDE:
            raise InputError(f"is within {90 - MAX_SEGMENT_LATITUDE:g}° of a pole, where the flat frame that places "
                             f"the subfaults fails; segments must lie within ±{MAX_SEGMENT_LATITUDE:g}°",
                             field="latitude_deg", value=self.latitude_deg)
        if not -360.0 <= self.longitude_deg <= 360.0:
            raise InputError("must be in [-360, 360]", field="longitude_deg", value=self.longitude_deg)
        if self.top_depth_km < 0.0:
            raise InputError("must be at least 0 (depth of the top edge below the surface)", field="top_depth_km",
                             value=self.top_depth_km)
        for name in ("subfault_length_km", "subfault_width_km"):
            if not getattr(self, name) > 0.0:
                raise InputError("must be positive", field=name, value=getattr(self, name))
        if self.length_km > MAX_SEGMENT_KM or self.width_km > MAX_SEGMENT_KM:
            raise InputError(f"makes a segment of {self.length_km:g} km × {self.width_km:g} km; no fault segment is "
                             f"longer or wider than {MAX_SEGMENT_KM:g} km", field="subfault_length_km"
                             if self.length_km > MAX_SEGMENT_KM else "subfault_width_km",
                             value=self.subfault_length_km if self.length_km > MAX_SEGMENT_KM
                             else self.subfault_width_km)
        if self.top_depth_km + self.width_km * math.sin(math.radians(self.dip_deg)) > MAX_DEPTH_KM:
            raise InputError(f"puts the bottom edge below {MAX_DEPTH_KM:g} km, deeper than any earthquake",
                             field="top_depth_km", value=self.top_depth_km)
        half = 0.5 * self.length_km
        slack = 1e-4 * max(1.0, self.length_km, self.width_km)  # the single-precision rounding of the sizes
        if not -half - slack <= self.hypocentre_along_strike_km <= half + slack:
            raise InputError(f"puts the hypocentre outside its segment, which spans [{-half:g}, {half:g}] km along "
                             "strike from the middle of the top edge", field="hypocentre_along_strike_km",
                             value=self.hypocentre_along_strike_km)
        if not -slack <= self.hypocentre_down_dip_km <= self.width_km + slack:
            raise InputError(f"puts the hypocentre outside its segment, which spans [0, {self.width_km:g}] km down "
                             "dip from the top edge", field="hypocentre_down_dip_km",
                             value=self.hypocentre_down_dip_km)
        centre = self.top_depth_km + 0.5 * self.subfault_width_km * math.sin(math.radians(self.dip_deg))
        # The simulation places the centre in single precision; a centre that rounds onto the air
        # layer's base leaves an up-going ray nothing to travel through.
        f32 = np.float32
        centre32 = f32(f32(self.subfault_width_km) / f32(2) * np.sin(f32(self.dip_deg) * f32(math.pi) / f32(180))
                       + f32(self.top_depth_km))
        if centre <= AIR_LAYER_KM or not centre32 > f32(AIR_LAYER_KM):
            raise InputError(f"puts the top row's centres at {centre:g} km depth, inside the air layer on top of the "
                             "crust; deepen the segment", field="top_depth_km", value=self.top_depth_km)
        check_array("slip", self.slip, ~(np.isfinite(self.slip) & (self.slip >= 0)), "slip must be finite and ≥ 0 cm")
        check_array("slip", self.slip, self.slip > MAX_SLIP_CM,
                    f"slip must be at most {MAX_SLIP_CM:g} cm: no earthquake has slipped more than some 60 m")
        check_array("rise_time_s", self.rise_time_s, ~(np.isfinite(self.rise_time_s) & (self.rise_time_s >= 0)),
                    "rise time must be finite and ≥ 0 s")
        check_array("rupture_time_s", self.rupture_time_s, ~(np.abs(self.rupture_time_s) <= MAX_RUPTURE_TIME_S),
                    f"rupture time must be finite and within ±{MAX_RUPTURE_TIME_S:g} s: no rupture lasts an hour")
        check_array("stress_drop_bars", self.stress_drop_bars,
                    ~(np.isfinite(self.stress_drop_bars) & (self.stress_drop_bars > 0)),
                    "stress drop must be positive and finite")
        sd = self.stress_drop_bars
        check_array("stress_drop_bars", sd, (sd < STRESS_DROP_BARS[0]) | (sd > STRESS_DROP_BARS[1]),
                    f"stress drop must be in [{STRESS_DROP_BARS[0]:g}, {STRESS_DROP_BARS[1]:g}] bars; measured "
                    "stress drops lie between about 0.1 and 1000 bars")

    @property
    def shape(self) -> tuple[int, int]:
        """The grid shape (down_dip, along_strike)."""
        return (int(self.slip.shape[0]), int(self.slip.shape[1]))

    @property
    def length_km(self) -> float:
        return self.shape[1] * self.subfault_length_km

    @property
    def width_km(self) -> float:
        return self.shape[0] * self.subfault_width_km

    def build(self) -> _brontide.FaultSegment:
        return _brontide.FaultSegment(**{f.name: getattr(self, f.name) for f in fields(self)
                                         if f.name not in SEGMENT_SLIP_RATE})

    def as_dict(self) -> dict[str, Any]:
        return {f.name: getattr(self, f.name) for f in fields(self)}


def subfault_depths_km(segment: Segment) -> F32:
    """Depth (km) of the centre of each row of `segment`'s subfaults, top row first, computed as the
    simulation computes it: in single precision, (row + 0.5) × (sin(dip) × subfault width) + top depth."""
    f32 = np.float32
    angle = f32(segment.dip_deg) * f32(0.017453292)  # the simulation's π/180 in single precision
    step = f32(f32(math.sin(float(angle))) * f32(segment.subfault_width_km))
    rows = np.arange(segment.shape[0], dtype=np.float32) + f32(0.5)
    return np.asarray(rows * step + f32(segment.top_depth_km), dtype=np.float32)


LAYER_FIELDS = ("thickness_km", "vp_km_s", "vsh_km_s", "density_g_cm3", "quality_factor_p", "quality_factor_s")
_LAYER_DTYPES: dict[str, type[np.generic]] = {
    "thickness_km": np.float32,
    "vp_km_s": np.float64,
    "vsh_km_s": np.float64,
    "density_g_cm3": np.float64,
    "quality_factor_p": np.float32,
    "quality_factor_s": np.float32,
}


@dataclass(frozen=True, eq=False, init=False)
class VelocityModel(_ArrayEq):
    """A 1-D layered crust, one entry per layer from the surface down.

    ``thickness_km`` (> 0; the last layer is the half-space and its thickness is
    passed on as it stands), ``vp_km_s``, ``vsh_km_s`` (shear speed), ``density_g_cm3``,
    ``quality_factor_p`` and ``quality_factor_s`` (all > 0). ``vs_moho_km_s``: the
    first layer whose shear speed reaches it becomes the half-space and the layers
    below it are dropped; ``inf`` keeps every layer. Needs a layer above the
    half-space. Speeds that decrease with depth are allowed with a warning
    (`Scenario.check`).
    """

    thickness_km: F32
    vp_km_s: F64
    vsh_km_s: F64
    density_g_cm3: F64
    quality_factor_p: F32
    quality_factor_s: F32
    vs_moho_km_s: float

    def __init__(
        self,
        *,
        thickness_km: npt.ArrayLike,
        vp_km_s: npt.ArrayLike,
        vsh_km_s: npt.ArrayLike,
        density_g_cm3: npt.ArrayLike,
        quality_factor_p: npt.ArrayLike,
        quality_factor_s: npt.ArrayLike,
        vs_moho_km_s: float = math.inf,
    ) -> None:
        given = dict(locals())
        arrays = {name: array(name, given[name], _LAYER_DTYPES[name], 1) for name in LAYER_FIELDS}
        lengths = [len(a) for a in arrays.values()]
        if len(set(lengths)) != 1:
            raise InputError(f"every layer property needs one entry per layer; got lengths {lengths} for "
                             f"({', '.join(LAYER_FIELDS)})", field="thickness_km")
        for name, a in arrays.items():
            object.__setattr__(self, name, a)
        vm = real("vs_moho_km_s", vs_moho_km_s)
        object.__setattr__(self, "vs_moho_km_s", vm)
        self._check()

    def _check(self) -> None:
        n = len(self.thickness_km)
        if n < 2:
            raise InputError(f"a velocity model needs a layer above the half-space; got {n} layer(s)",
                             field="thickness_km")
        for name in LAYER_FIELDS:
            a = getattr(self, name)
            check_array(name, a, ~np.isfinite(a), "must be finite")
        t = self.thickness_km
        check_array("thickness_km", t[:-1], ~(t[:-1] > 0), "layer thickness must be positive")
        check_array("thickness_km", t[:-1], t[:-1] > EARTH_RADIUS_KM,
                    f"layer thickness must be at most the Earth's radius, {EARTH_RADIUS_KM:g} km")
        if not t[-1] >= 0:
            raise InputError("the half-space's thickness must be ≥ 0", field=f"thickness_km[{n - 1}]",
                             value=t[-1].item())
        for name in LAYER_FIELDS[1:]:
            a = getattr(self, name)
            check_array(name, a, ~(a > 0), "must be positive")
        for name in ("quality_factor_p", "quality_factor_s"):
            a = getattr(self, name)
            check_array(name, a, a < 1, "must be at least 1: a smaller quality factor damps a wave out within a "
                        "wavelength, and the records would come out zero")
        for name, (lo, hi), what in (("vp_km_s", SPEED_KM_S, "km/s"), ("vsh_km_s", SPEED_KM_S, "km/s"),
                                     ("density_g_cm3", DENSITY_G_CM3, "g/cm³")):
            a = getattr(self, name)
            check_array(name, a, (a < lo) | (a > hi), f"must be in [{lo:g}, {hi:g}] {what}: the Earth's materials "
                        "lie within it")
        check_array("vsh_km_s", self.vsh_km_s, self.vsh_km_s >= self.vp_km_s,
                    "is not slower than vp in its layer; are the vp and vs columns swapped?")
        if math.isnan(self.vs_moho_km_s) or not self.vs_moho_km_s > 0:
            raise InputError("must be positive (inf keeps every layer)", field="vs_moho_km_s", value=self.vs_moho_km_s)
        if self.vsh_km_s[0] >= self.vs_moho_km_s:
            raise InputError(f"the first layer's shear speed {self.vsh_km_s[0]:g} km/s already reaches it, so there "
                             "is no crust above the Moho", field="vs_moho_km_s", value=self.vs_moho_km_s)
        # A source is kept 20 m (the single-precision 0.02 km) from every interface, and one
        # below the crust is placed 20 m above its base: a crust thinner than 40 m cannot
        # hold it clear of the surface, and the rays from there are degenerate (records of
        # 1e6 cm/s^2 or NaN, or an internal error, for 20 m and less).
        above = self.thickness_km[:self.kept_layers() - 1]
        crust = float(np.sum(above.astype(np.float64)))
        if crust < _MIN_CRUST_KM:
            raise InputError(f"the {len(above)} layer(s) above the half-space (vs_moho_km_s = "
                             f"{format_value(self.vs_moho_km_s)} km/s) are {crust * 1000:.4g} m thick in all; sources "
                             "are kept 20 m from every interface, so they must be at least 40 m thick",
                             field="thickness_km")

    def kept_layers(self) -> int:
        """The number of layers the simulation keeps: down to the first that reaches vs_moho_km_s."""
        reached = np.nonzero(self.vsh_km_s >= self.vs_moho_km_s)[0]
        return int(reached[0]) + 1 if len(reached) else len(self.vsh_km_s)

    def layer_bottoms_km(self) -> F32:
        """Depth of each kept layer's bottom; the half-space's is the depth of its top.

        Summed layer by layer in single precision, as the simulation sums them, so
        that a depth read from the same numbers falls in the same layer here and there.
        """
        k = self.kept_layers()
        bottoms = np.empty(k, dtype=np.float32)
        d = np.float32(0.0)
        for i in range(k):
            if i < k - 1:
                d = np.float32(d + self.thickness_km[i])
            bottoms[i] = d
        return bottoms

    def layer_at(self, depth_km: npt.ArrayLike) -> npt.NDArray[np.intp]:
        """Index of the kept layer holding each depth (the half-space below the last interface).

        The simulation's convention: depths are taken in single precision, and a
        depth on an interface belongs to the layer above it (the first layer whose
        bottom is at or below it). A depth given in double precision is rounded to
        single first, so 0.03 read from a file finds the same layer as the 0.03 km
        thickness above it.
        """
        bottoms = self.layer_bottoms_km()
        depth = np.asarray(depth_km).astype(np.float32)
        idx = np.searchsorted(bottoms, depth, side="left")
        return np.minimum(idx, len(bottoms) - 1)

    def build(self) -> _brontide.VelocityModel1D:
        return _brontide.VelocityModel1D(**{name: getattr(self, name) for name in LAYER_FIELDS},
                                         vs_moho_km_s=self.vs_moho_km_s)


def _finite(cls_fields: tuple[str, ...], obj: object) -> None:
    for name in cls_fields:
        v = getattr(obj, name)
        if not math.isfinite(v):
            raise InputError("must be finite", field=name, value=v)


@dataclass(frozen=True)
class SourceParameters:
    """The earthquake source: how strong the high-frequency radiation is and how fast the rupture travels.

    ``corner_frequency_constant`` (> 0) and ``corner_frequency_alpha`` scale the
    subfault corner frequency (raised by alpha for reverse slip on shallow-dipping
    faults); the rupture runs at ``rupture_velocity_fraction`` (> 0) times the local
    shear speed, times ``rupture_velocity_shallow`` above 5 km (tapering to 1 at 8 km)
    and ``rupture_velocity_deep`` from 5 km below the deepest hypocentre (at least
    15 km) down, tapering in between, perturbed per subfault
    by a log-normal factor of standard deviation ``rupture_velocity_sigma`` (≥ 0).
    """

    corner_frequency_constant: float
    corner_frequency_alpha: float
    rupture_velocity_fraction: float
    rupture_velocity_shallow: float
    rupture_velocity_deep: float
    rupture_velocity_sigma: float

    def __post_init__(self) -> None:
        names = tuple(f.name for f in fields(self))
        for name in names:
            object.__setattr__(self, name, real32(name, getattr(self, name)))
        _finite(names, self)
        if not 0 < self.corner_frequency_constant <= MAX_CORNER_CONSTANT:
            raise InputError(f"must be in (0, {MAX_CORNER_CONSTANT:g}]: it scales the subfault corner frequency, "
                             "and calibrations find 1.5 to 3", field="corner_frequency_constant",
                             value=self.corner_frequency_constant)
        if not -1 < self.corner_frequency_alpha <= MAX_CORNER_ALPHA:
            raise InputError(f"must be in (-1, {MAX_CORNER_ALPHA:g}]: the corner frequency of reverse slip on a "
                             "shallow fault is raised by the factor 1 + alpha, which must stay positive",
                             field="corner_frequency_alpha", value=self.corner_frequency_alpha)
        raised = self.corner_frequency_constant * (1 + max(self.corner_frequency_alpha, 0.0))
        if raised > MAX_CORNER_CONSTANT:
            raise InputError(f"raises corner_frequency_constant = {self.corner_frequency_constant:g} to {raised:g} for "
                             f"reverse slip, above {MAX_CORNER_CONSTANT:g}: the high-frequency level grows with its "
                             "square, and published calibrations find alpha in 0 to 1",
                             field="corner_frequency_alpha", value=self.corner_frequency_alpha)
        for name in ("rupture_velocity_fraction", "rupture_velocity_shallow", "rupture_velocity_deep"):
            if not 0 < getattr(self, name) <= MAX_RUPTURE_VELOCITY:
                raise InputError(f"must be in (0, {MAX_RUPTURE_VELOCITY:g}]: a fraction of the shear speed, above "
                                 f"{MAX_RUPTURE_VELOCITY:g} the rupture would outrun the P wave",
                                 field=name, value=getattr(self, name))
        if self.rupture_velocity_sigma < 0:
            raise InputError("must be ≥ 0", field="rupture_velocity_sigma", value=self.rupture_velocity_sigma)

    def build(self) -> _brontide.SourceParameters:
        return _brontide.SourceParameters(**{f.name: getattr(self, f.name) for f in fields(self)})


@dataclass(frozen=True)
class PathParameters:
    """The path from source to site.

    ``rayset``: the rays summed for every subfault, in order. Type 0 is a straight
    ray from the subfault to the station; types 1 and up are traced through the
    layers: odd types leave the source upwards, even types downwards and reflect
    at the base of the crust, and type t carries (t−1)//2 (odd) or (t−2)//2 (even)
    extra surface multiples. So 1 is the direct ray, 2 the Moho reflection.

    ``path_duration_model``: one of the codes of `PATH_DURATION_MODELS`.
    """

    rayset: tuple[int, ...]
    path_duration_model: int

    def __post_init__(self) -> None:
        raw = self.rayset
        if isinstance(raw, (str, bytes)) or not hasattr(raw, "__iter__"):
            raise InputError("must be a list of ray types", field="rayset", value=raw)
        rays = tuple(integer(f"rayset[{i}]", r) for i, r in enumerate(raw))
        if not rays:
            raise InputError("is empty, so no ray would reach any station", field="rayset", value=[])
        if len(rays) > MAX_RAYS:
            raise InputError(f"lists {len(rays)} rays; at most {MAX_RAYS} are summed (each is traced and synthesised "
                             "for every subfault and station)", field="rayset")
        for i, r in enumerate(rays):
            if r < 0:
                raise InputError("is not a ray type (0 is the straight ray, 1 and up the traced rays)",
                                 field=f"rayset[{i}]", value=r)
            if r > MAX_RAY_TYPE:
                raise InputError(f"carries {(r - 1) // 2} surface multiples; ray types go up to {MAX_RAY_TYPE} (a ray "
                                 "bounced that often has lost its energy, and tracing it takes time in proportion)",
                                 field=f"rayset[{i}]", value=r)
        object.__setattr__(self, "rayset", rays)
        code = integer("path_duration_model", self.path_duration_model)
        if code not in PATH_DURATION_MODELS:
            raise InputError("must be one of 0, 1, 2, 11, 12", field="path_duration_model", value=code)
        object.__setattr__(self, "path_duration_model", code)

    def build(self) -> _brontide.PathParameters:
        return _brontide.PathParameters(rayset=list(self.rayset), path_duration_model=self.path_duration_model)


@dataclass(frozen=True)
class SiteParameters:
    """``fmax_hz``: the high-frequency cut of the target spectrum (> 0, Hz)."""

    fmax_hz: float

    def __post_init__(self) -> None:
        object.__setattr__(self, "fmax_hz", real32("fmax_hz", self.fmax_hz))
        if not (math.isfinite(self.fmax_hz) and self.fmax_hz > 0):
            raise InputError("must be positive and finite", field="fmax_hz", value=self.fmax_hz)

    def build(self) -> _brontide.SiteParameters:
        return _brontide.SiteParameters(fmax_hz=self.fmax_hz)


@dataclass(frozen=True)
class RecordParameters:
    """``duration_s`` and ``dt`` (s, both positive and finite): records have trunc(duration_s / dt) samples."""

    duration_s: float
    dt: float

    def __post_init__(self) -> None:
        for name in ("duration_s", "dt"):
            v = real32(name, getattr(self, name))
            if not (math.isfinite(v) and v > 0):
                raise InputError("must be positive and finite", field=name, value=v)
            object.__setattr__(self, name, v)
        with np.errstate(over="ignore"):
            q = float(np.float32(self.duration_s) / np.float32(self.dt))
        if q < 1:
            # Blame the sampling interval when no record is sampled that slowly (under once a
            # second: dt = 100 is a rate mistaken for a step), else the duration.
            if self.dt > 1.0:
                raise InputError(f"is longer than the whole record (duration_s = {self.duration_s:g} s): dt is the "
                                 "time between samples in seconds (0.01 for 100 samples per second)", field="dt",
                                 value=self.dt)
            raise InputError(f"is shorter than one sample of dt = {self.dt:g} s", field="duration_s",
                             value=self.duration_s)
        if not q < MAX_SAMPLES + 1:
            # Blame the duration when it is beyond an hour, else the sampling interval.
            field, other = ("duration_s", "dt") if not self.duration_s <= 3600 else ("dt", "duration_s")
            raise InputError(f"gives {q:.3g} samples per record with {other} = {getattr(self, other):g} s, more than "
                             f"the {MAX_SAMPLES} a record may have (an hour at 1000 samples per second)", field=field,
                             value=getattr(self, field))

    @property
    def n_time(self) -> int:
        """Samples per record: the single-precision quotient duration_s / dt, truncated."""
        with np.errstate(over="ignore"):
            q = np.float32(self.duration_s) / np.float32(self.dt)
        return int(np.trunc(q)) if np.isfinite(q) else 2**63

    def build(self) -> _brontide.RecordParameters:
        return _brontide.RecordParameters(duration_s=self.duration_s, dt=self.dt)
