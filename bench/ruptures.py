"""Writes the test ruptures of the source-level fit: four more ruptures beside the example.

Each goes to a folder of its own with its SRF file, the example's crust, a ring
of stations and a scenario file that gives the level as the recommended Brune
stress (docs/amplitude.md) and nothing tuned to the rupture:

- ``strike-slip``: vertical strike-slip, 20 x 12 km on 1 km subfaults, rough
  random slip, Mw 6.2; ``strike-slip-2km``: the same slip averaged onto 2 km
  subfaults;
- ``normal``: normal slip on a fault dipping 50°, 30 x 16 km, rough slip, Mw 6.6;
- ``reverse``: reverse slip on a fault dipping 40°, 34 x 18 km, a smooth slip
  patch (no roughness), Mw 6.7;
- ``example``: the example's rupture (``examples/rupture.srf``) with the Brune
  form instead of its fitted 65 bar.

With ``--untuned``, two more that the recommended value was not fitted on (for
checking it, not for fitting): ``oblique-6.0``, oblique reverse (rake 110, dip
45°), 13.5 x 9 km on 1.5 km subfaults, rough slip, Mw 6.0; ``strike-slip-7.2``,
vertical strike-slip, 64 x 18 km on 2 km subfaults, rough slip, Mw 7.2 (its
scenario runs 60 s).

    python bench/ruptures.py [--out bench-out/ruptures] [--stations 40] [--duration 45] [--untuned]
    brontide run bench-out/ruptures/normal/scenario.toml --stations bench-out/ruptures/normal/stations.txt --out X
    brontide compare X/records.npz bench-out/ruptures/normal/scenario.toml --stations ...

The stations lie on rings of 5 to 80 km around the fault centre, at the crust's
Vs30 (760 m/s), so the comparison sees the source and the path alone.
"""

from __future__ import annotations

import argparse
import math
import shutil
from pathlib import Path

import numpy as np

import brontide
from brontide.io import write_srf, write_stations, write_velocity_model

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"
LON0, LAT0 = -118.5, 34.2
#: The recommended Brune stress for active crustal regions (docs/amplitude.md).
BRUNE_BARS = 105.0


def crust() -> brontide.VelocityModel:
    return brontide.Scenario.load(EXAMPLES / "scenario.toml").crust


def slip_grid(n_down: int, n_along: int, rng: np.random.Generator, rough: float) -> np.ndarray:
    """A slip patch centred a little off the middle, with `rough` relative noise (0: smooth), peak about 1."""
    rows = np.arange(n_down)[:, None] + 0.5
    cols = np.arange(n_along)[None, :] + 0.5
    patch = np.exp(-(((cols - 0.45 * n_along) / (0.3 * n_along)) ** 2)
                   - ((rows - 0.5 * n_down) / (0.35 * n_down)) ** 2)
    return np.asarray((patch * (1.0 + rough * rng.standard_normal((n_down, n_along)))).clip(0.02), np.float64)


def segment(slip: np.ndarray, dl: float, strike: float, dip: float, rake: float, top: float,
            hypo_along: float, hypo_down: float) -> brontide.Segment:
    n_down, n_along = slip.shape
    rows = np.arange(n_down)[:, None] + 0.5
    cols = np.arange(n_along)[None, :] + 0.5
    x = cols * dl - hypo_along
    y = rows * dl - hypo_down
    return brontide.Segment(
        longitude_deg=LON0, latitude_deg=LAT0, strike_deg=strike, dip_deg=dip, rake_deg=rake, top_depth_km=top,
        subfault_length_km=dl, subfault_width_km=dl, hypocentre_along_strike_km=hypo_along - n_along * dl / 2,
        hypocentre_down_dip_km=hypo_down, slip=slip, rise_time_s=0.6 + 0.02 * slip,
        rupture_time_s=np.hypot(x, y) / 2.8, stress_drop_bars=np.full(slip.shape, 50.0))


def scaled(seg: brontide.Segment, magnitude: float) -> brontide.Segment:
    """`seg` with its slip scaled to the moment magnitude `magnitude` in the example's crust."""
    sc = _scenario((seg,), 40.0)
    factor = 10 ** (1.5 * (magnitude - sc.magnitude()))
    slip = seg.slip.astype(np.float64) * factor
    return brontide.Segment(**{**seg.as_dict(), "slip": slip, "rise_time_s": 0.6 + 0.02 * slip})


def _scenario(segments: tuple[brontide.Segment, ...], duration: float) -> brontide.Scenario:
    base = brontide.Scenario.load(EXAMPLES / "scenario.toml")
    return brontide.Scenario(segments=segments, crust=base.crust, source=base.source, path=base.path,
                             site=base.site, record=brontide.RecordParameters(duration_s=duration, dt=0.01),
                             kappa_s=base.kappa_s, q_frequency_exponent=base.q_frequency_exponent, seed=base.seed)


def ruptures() -> dict[str, tuple[brontide.Segment, ...]]:
    rng = np.random.default_rng(62)
    ss = scaled(segment(slip_grid(12, 20, rng, 0.35), 1.0, 30.0, 90.0, 180.0, 1.0, 8.0, 7.0), 6.2)
    # The same slip on 2 km subfaults: the mean of each 2 x 2 block (the moment stays).
    coarse = ss.slip.astype(np.float64).reshape(6, 2, 10, 2).mean(axis=(1, 3))
    ss2 = segment(coarse, 2.0, 30.0, 90.0, 180.0, 1.0, 8.0, 7.0)
    ss2 = brontide.Segment(**{**ss2.as_dict(), "rise_time_s": 0.6 + 0.02 * coarse})
    normal = scaled(segment(slip_grid(8, 15, np.random.default_rng(66), 0.3), 2.0, 120.0, 50.0, -90.0, 2.0,
                            14.0, 9.0), 6.6)
    reverse = scaled(segment(slip_grid(9, 17, rng, 0.0), 2.0, 300.0, 40.0, 90.0, 2.0, 18.0, 12.0), 6.7)
    return {"strike-slip": (ss,), "strike-slip-2km": (ss2,), "normal": (normal,), "reverse": (reverse,)}


def untuned() -> dict[str, tuple[brontide.Segment, ...]]:
    """Ruptures outside the fitted set: another magnitude, subfault size and mechanism mix."""
    rng = np.random.default_rng(60)
    oblique = scaled(segment(slip_grid(6, 9, rng, 0.3), 1.5, 250.0, 45.0, 110.0, 2.0, 6.0, 5.0), 6.0)
    large = scaled(segment(slip_grid(9, 32, rng, 0.3), 2.0, 320.0, 90.0, 180.0, 1.0, 24.0, 12.0), 7.2)
    return {"oblique-6.0": (oblique,), "strike-slip-7.2": (large,)}


def stations(n: int) -> brontide.Stations:
    """n stations on rings of 5-80 km around (LON0, LAT0), at Vs30 760 m/s."""
    k = np.arange(n)
    dist_km = 5.0 + 75.0 * ((k * 0.618034) % 1.0)
    az = 2 * math.pi * ((k * 0.381966) % 1.0)
    lat = LAT0 + dist_km * np.cos(az) / 111.0
    lon = LON0 + dist_km * np.sin(az) / (111.0 * math.cos(math.radians(LAT0)))
    return brontide.Stations(name=[f"R{i:03d}" for i in k], longitude_deg=np.round(lon, 5),
                             latitude_deg=np.round(lat, 5), kappa_s=0.04, q_frequency_exponent=0.6, vs30_m_s=760.0)


def toml(srf: str, duration: float) -> str:
    text = (EXAMPLES / "scenario.toml").read_text()
    head, rest = text.split("[rupture]", 1)
    rest = rest[rest.index("[crust]"):]
    rupture = (f'[rupture]\nsrf = "{srf}"\nbrune_stress_bars = {BRUNE_BARS:g}   # the recommended level for active '
               "crustal regions,\n                           # as a strike-slip event's (the style-of-faulting "
               "factor on);\n                           # the subfault stress drop follows from it\n\n")
    text = "# A test rupture of bench/ruptures.py; the rest is the example's.\n" + rupture + rest
    text = text.replace('velocity_model = "crust.txt"', 'velocity_model = "../crust.txt"')
    return text.replace("duration_s = 60.0", f"duration_s = {duration:g}")


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--out", default="bench-out/ruptures")
    ap.add_argument("--stations", type=int, default=40)
    ap.add_argument("--duration", type=float, default=45.0)
    ap.add_argument("--untuned", action="store_true", help="also write the ruptures outside the fitted set")
    a = ap.parse_args()
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    write_velocity_model(crust(), out / "crust.txt")
    extra = untuned() if a.untuned else {}
    for name, segs in {**ruptures(), **extra}.items():
        folder = out / name
        folder.mkdir(exist_ok=True)
        write_srf(segs, folder / "rupture.srf", crust=crust())
        write_stations(stations(a.stations), folder / "stations.txt")
        duration = max(a.duration, 60.0) if name == "strike-slip-7.2" else a.duration
        (folder / "scenario.toml").write_text(toml("rupture.srf", duration), encoding="utf-8")
    folder = out / "example"
    folder.mkdir(exist_ok=True)
    shutil.copyfile(EXAMPLES / "rupture.srf", folder / "rupture.srf")
    shutil.copyfile(EXAMPLES / "stations.txt", folder / "stations.txt")
    (folder / "scenario.toml").write_text(toml("rupture.srf", 60.0), encoding="utf-8")
    for name in (*ruptures(), "example", *extra):
        sc = brontide.Scenario.load(out / name / "scenario.toml")
        lv = brontide.calibration.high_frequency_level(sc)
        seg = sc.segments[0]
        mechanism, factor = sc.style_of_faulting_factor()
        print(f"{name:16s} Mw {sc.magnitude():.2f}  {seg.length_km:g} x {seg.width_km:g} km, dip {seg.dip_deg:g}, "
              f"rake {seg.rake_deg:g} ({mechanism}, x {factor:.3f}): finite-fault Brune "
              f"{sc.finite_fault_brune_stress_bars():.1f} bar, subfault stress drop "
              f"{float(seg.stress_drop_bars[0, 0]):.1f} bar, point-source Brune {lv.point_source_stress_bars:.0f} bar")


if __name__ == "__main__":
    main()
