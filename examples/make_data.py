"""Writes the example scenario's files: the rupture (SRF), the crust, the stations and the TOML.

A magnitude-7-class oblique-reverse rupture on two fault segments (260 subfaults
of 2 km), an eight-layer crust whose top describes a Vs30 = 760 m/s site, and 36
stations on rings from 5 to 100 km. Its parameters put its RotD50 on the NGA-West2
models from PGA to 0.3 s (docs/amplitude.md). The files
in this folder were written by it; run it again only to change the example:

    python examples/make_data.py [--stations 36] [--out examples/]
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np

import brontide
from brontide.io import write_srf, write_stations, write_velocity_model

SUBFAULT_KM = 2.0
LON0, LAT0 = -118.5, 34.2
VS30_M_S = 760.0  # the site the crust's top layers describe


def segment(lon: float, lat: float, strike: float, n_along: int, n_down: int, rng: np.random.Generator,
            hypo_along: float, hypo_down: float) -> brontide.Segment:
    """A segment with a smooth, rough-edged slip patch; the rupture spreads at 2.8 km/s from the hypocentre."""
    rows = np.arange(n_down)[:, None] + 0.5
    cols = np.arange(n_along)[None, :] + 0.5
    patch = np.exp(-(((cols - 0.45 * n_along) / (0.3 * n_along)) ** 2) - ((rows - 0.5 * n_down) / (0.35 * n_down)) ** 2)
    slip = (300.0 * patch * (1.0 + 0.3 * rng.standard_normal((n_down, n_along)))).clip(5.0)
    x = cols * SUBFAULT_KM - hypo_along
    y = rows * SUBFAULT_KM - hypo_down
    return brontide.Segment(
        longitude_deg=lon, latitude_deg=lat, strike_deg=strike, dip_deg=45.0, rake_deg=110.0,
        top_depth_km=1.0, subfault_length_km=SUBFAULT_KM, subfault_width_km=SUBFAULT_KM,
        hypocentre_along_strike_km=hypo_along - n_along * SUBFAULT_KM / 2, hypocentre_down_dip_km=hypo_down,
        slip=slip, rise_time_s=0.6 + 0.02 * slip, rupture_time_s=np.hypot(x, y) / 2.8,
        stress_drop_bars=np.full((n_down, n_along), 65.0),
    )


def segments() -> tuple[brontide.Segment, ...]:
    rng = np.random.default_rng(7)
    west = segment(LON0 - 0.12, LAT0, 100.0, 14, 10, rng, 20.0, 12.0)
    east = segment(LON0 + 0.15, LAT0 - 0.02, 110.0, 12, 10, rng, 2.0, 12.0)
    return (west, east)


def crust() -> brontide.VelocityModel:
    """A soft-rock site over a Southern-California-like crust.

    The top 500 m grade from 0.76 to 1.8 km/s, so the time-averaged shear speed of
    the top 30 m is 760 m/s, the Vs30 of every station. Qs = 50 Vs (Vs in km/s)
    and Qp = 2 Qs, the rule of thumb of the Southern California velocity models.
    """
    vs = [0.76, 1.2, 1.8, 2.6, 3.4, 3.6, 3.9, 4.5]
    qs = [50.0 * v for v in vs]
    return brontide.VelocityModel(
        thickness_km=[0.03, 0.07, 0.4, 1.5, 4.0, 10.0, 16.0, 0.0],
        vp_km_s=[1.8, 2.6, 3.2, 4.5, 5.8, 6.3, 6.8, 7.8],
        vsh_km_s=vs,
        density_g_cm3=[2.0, 2.1, 2.2, 2.4, 2.6, 2.7, 2.9, 3.3],
        quality_factor_p=[2.0 * q for q in qs],
        quality_factor_s=qs,
        vs_moho_km_s=4.5,
    )


def stations(n: int) -> brontide.Stations:
    """n stations spread over rings of 5-100 km around the fault centre."""
    k = np.arange(n)
    dist_km = 5.0 + 95.0 * ((k * 0.618034) % 1.0)
    az = 2 * math.pi * ((k * 0.381966) % 1.0)
    lat = LAT0 + dist_km * np.cos(az) / 111.0
    lon = LON0 + dist_km * np.sin(az) / (111.0 * math.cos(math.radians(LAT0)))
    return brontide.Stations(name=[f"S{i:03d}" for i in k], longitude_deg=np.round(lon, 5),
                             latitude_deg=np.round(lat, 5), kappa_s=0.04, q_frequency_exponent=0.6,
                             vs30_m_s=VS30_M_S)


TOML = """\
# The example scenario: an oblique-reverse Mw 6.9 rupture on two segments under an
# eight-layer crust, with the parameters recommended for active crustal regions: its
# RotD50 from PGA to 0.3 s sits on the NGA-West2 medians (docs/amplitude.md has the
# table and why each value matters).
# Paths are relative to this file. See docs/scenario-toml.md for every field.

[rupture]
srf = "rupture.srf"          # Standard Rupture Format 2.0, two PLANE segments
brune_stress_bars = 105.0    # the short-period level as a Brune stress: the value recommended
                             # for active crustal regions, as a strike-slip event's (fitted on
                             # five ruptures, Mw 6.2-6.9; docs/amplitude.md); a reverse rupture
                             # like this one takes x 1.02, a normal one x 0.75, the NGA-West2
                             # models' style-of-faulting factor (style_of_faulting = false: none),
                             # and every subfault gets the stress drop that gives the result
                             # (63.9 bar here, `brontide info` prints it)

[crust]
velocity_model = "crust.txt" # thickness vp vs density qp qs, km, km/s, g/cm3
vs_moho_km_s = 4.5           # the first layer this fast becomes the half-space
# The top layers are the site: 30 m at 0.76 km/s make Vs30 = 760 m/s, as the
# stations file says; Qs = 50 Vs (km/s), Qp = 2 Qs.

[source]
corner_frequency_constant = 1.68  # subfault corner frequency = 1.68 x rupture speed / (pi dl)
corner_frequency_alpha = 0.0      # no reverse-slip boost: the NGA-West2 models give reverse
                                  # events at most +0.1 ln over strike-slip ones
rupture_velocity_fraction = 0.8   # rupture at 0.8 of the local shear speed
rupture_velocity_shallow = 0.6    # slower above 5 km (weak shallow rock, less radiation)
rupture_velocity_deep = 0.8       # slower below the seismogenic depth
rupture_velocity_sigma = 0.1      # 10 % log-normal scatter per subfault

[path]
rayset = [1, 2]              # direct ray and Moho reflection
path_duration_model = 11     # the path duration grows piecewise linearly with distance

[site]
fmax_hz = 10.0               # used only when kappa_s = 0: with kappa > 0, kappa alone
                             # cuts the high frequencies

[record]
duration_s = 60.0
dt = 0.01

[stations]
kappa_s = 0.04               # seconds; typical of Vs30 760 m/s rock in California
q_frequency_exponent = 0.6   # Q(f) = Q f^0.6
seed = 20261213              # each station's seed follows from it and the station's name
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--stations", type=int, default=36)
    ap.add_argument("--out", default=str(Path(__file__).parent))
    a = ap.parse_args()
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    write_srf(segments(), out / "rupture.srf", crust=crust())
    write_velocity_model(crust(), out / "crust.txt")
    write_stations(stations(a.stations), out / "stations.txt")
    (out / "scenario.toml").write_text(TOML, encoding="utf-8")
    scenario = brontide.Scenario.load(out / "scenario.toml")
    print(f"wrote {out}: Mw {scenario.magnitude():.2f}, {scenario.subfault_count} subfaults, {a.stations} stations")


if __name__ == "__main__":
    main()
