"""The bias of a run of the example against BSSA14, measured without the package.

Everything here is independent of brontide: the magnitude comes from the SRF
file's own points (shear modulus x area x slip), the distances from the SRF's
PLANE headers with GeographicLib, the RotD50 spectra from pyrotd, the median from
pygmm's BSSA14. The records are read from the .npz file with NumPy.

    brontide run examples/scenario.toml --stations examples/stations.txt --out out
    python bench/example_bias.py out/records.npz examples/rupture.srf examples/stations.txt

Prints the mean ln(simulated RotD50 / BSSA14 median) per period over all
stations and per rupture-distance band. Vs30 comes from the station file (760
m/s where a station has none).
"""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pygmm
import pyrotd
from geographiclib.geodesic import Geodesic

PERIODS_S = (0.0, 0.1, 0.2, 0.3, 1.0, 2.0)  # 0 is PGA
BANDS_KM = ((0.0, 10.0), (10.0, 30.0), (30.0, 60.0), (60.0, 100.0))
G_CM_S2 = 980.665
WGS84 = Geodesic.WGS84


@dataclass
class Plane:
    lon: float
    lat: float
    length_km: float
    width_km: float
    strike: float
    dip: float
    top_km: float


def read_srf(path: Path) -> tuple[list[Plane], float, float]:
    """The PLANE headers, the moment magnitude from the points and the moment-weighted rake."""
    words = Path(path).read_text().split()
    i = 1  # version
    assert words[i] == "PLANE", "expected a PLANE block"
    n = int(words[i + 1])
    i += 2
    planes = []
    for _ in range(n):
        lon, lat, _, _, length, width, strike, dip, top, _, _ = (float(w) for w in words[i:i + 11])
        planes.append(Plane(lon, lat, length, width, strike, dip, top))
        i += 11
    m0 = 0.0
    rake_sum = 0.0
    while i < len(words):  # one POINTS block per plane
        assert words[i] == "POINTS"
        npts = int(words[i + 1])
        i += 2
        for _ in range(npts):
            area, vs, den = float(words[i + 5]), float(words[i + 8]), float(words[i + 9])
            rake, slip1, nt1, slip2, nt2, slip3, nt3 = (float(w) for w in words[i + 10:i + 17])
            i += 17 + int(nt1) + int(nt2) + int(nt3)
            moment = den * vs * vs * area * math.hypot(slip1, slip2, slip3)  # dyne·cm
            m0 += moment
            rake_sum += rake * moment
    # Mw = (2/3)(log10 M0 - 9.1), M0 in N·m (1 dyne·cm = 1e-7 N·m)
    return planes, (2.0 / 3.0) * (math.log10(m0 * 1e-7) - 9.1), rake_sum / m0


def read_stations(path: Path) -> dict[str, tuple[float, float, float]]:
    out = {}
    for line in Path(path).read_text().splitlines():
        w = line.split("#", 1)[0].split()
        if w:
            out[w[2]] = (float(w[0]), float(w[1]), float(w[3]) if len(w) > 3 else 760.0)
    return out


def corners(p: Plane) -> np.ndarray:
    """(4, 3): lon, lat, depth of the plane's corners (top two first)."""
    out = []
    for along in (-0.5 * p.length_km, 0.5 * p.length_km):
        az = p.strike if along > 0 else p.strike + 180.0
        top = WGS84.Direct(p.lat, p.lon, az, abs(along) * 1000.0)
        out.append((top["lon2"], top["lat2"], p.top_km))
    for lon, lat, _ in list(out):
        bottom = WGS84.Direct(lat, lon, p.strike + 90.0, p.width_km * math.cos(math.radians(p.dip)) * 1000.0)
        out.append((bottom["lon2"], bottom["lat2"], p.top_km + p.width_km * math.sin(math.radians(p.dip))))
    return np.array([out[0], out[1], out[3], out[2]])


def distances(planes: list[Plane], lon: float, lat: float) -> tuple[float, float]:
    """Rjb and Rrup (km), in the station's azimuthal-equidistant frame (exact distances from it)."""
    rjb = rrup = math.inf
    u = np.linspace(0.0, 1.0, 401)[:, None]
    for p in planes:
        xyz = []
        for clon, clat, depth in corners(p):
            g = WGS84.Inverse(lat, lon, clat, clon)
            s, az = g["s12"] / 1000.0, math.radians(g["azi1"])
            xyz.append((s * math.sin(az), s * math.cos(az), depth))
        c = np.array(xyz)
        # A dense bilinear grid over the plane, and over its surface projection.
        top = c[0] + u * (c[1] - c[0])
        bottom = c[3] + u * (c[2] - c[3])
        grid = top[:, None, :] + u[None, :, :] * (bottom - top)[:, None, :]
        rrup = min(rrup, float(np.sqrt((grid ** 2).sum(axis=2)).min()))
        if _inside(c[:, :2]):
            rjb = 0.0
        else:
            rjb = min(rjb, float(np.hypot(grid[..., 0], grid[..., 1]).min()))
    return rjb, rrup


def _inside(poly: np.ndarray) -> bool:
    """Whether the origin lies inside a convex quadrilateral."""
    edge = np.roll(poly, -1, axis=0) - poly
    signs = edge[:, 0] * -poly[:, 1] - edge[:, 1] * -poly[:, 0]
    return all(s > 0 for s in signs) or all(s < 0 for s in signs)


def rotd50_pga(a: np.ndarray, b: np.ndarray) -> float:
    angles = np.radians(np.arange(180.0))
    peaks = np.abs(np.cos(angles)[:, None] * a[None, :] + np.sin(angles)[:, None] * b[None, :]).max(axis=1)
    return float(np.median(peaks))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("records")
    ap.add_argument("srf")
    ap.add_argument("stations")
    a = ap.parse_args()
    planes, mw, rake = read_srf(Path(a.srf))
    mechanism = "RS" if 30 < rake < 150 else "NS" if -150 < rake < -30 else "SS"
    sta = read_stations(Path(a.stations))
    with np.load(a.records) as z:
        acc = np.asarray(z["acceleration_cm_s2"], dtype=np.float64)
        dt = float(z["dt"])
        names = [str(s) for s in z["station_name"]]
    periods = np.array(PERIODS_S)
    psa_periods = periods[periods > 0]
    resid = np.empty((len(names), periods.size))
    rrups = np.empty(len(names))
    for i, name in enumerate(names):
        lon, lat, vs30 = sta[name]
        rjb, rrup = distances(planes, lon, lat)
        rrups[i] = rrup
        ga, gb = acc[0, i] / G_CM_S2, acc[1, i] / G_CM_S2
        rot = pyrotd.calc_rotated_spec_accels(dt, ga, gb, 1.0 / psa_periods, 0.05, percentiles=[50])
        sim = np.concatenate([[rotd50_pga(ga, gb)], np.asarray(rot.spec_accel, dtype=np.float64)])
        model = pygmm.BooreStewartSeyhanAtkinson2014(
            pygmm.Scenario(mag=mw, mechanism=mechanism, dist_jb=rjb, v_s30=vs30, region="global"))
        med = np.concatenate([[model.pga], np.asarray(model.interp_spec_accels(psa_periods))])
        resid[i] = np.log(sim / med)
    print(f"Mw {mw:.2f} ({mechanism}, rake {rake:.0f}), {len(names)} stations; "
          "mean ln(RotD50 / BSSA14 median), bands in Rrup")
    head = ["period", "all"] + [f"{lo:g}-{hi:g} km" for lo, hi in BANDS_KM]
    print("".join(f"{h:>12}" for h in head))
    counts = ["n", str(len(names))] + [str(int(((rrups >= lo) & (rrups < hi)).sum())) for lo, hi in BANDS_KM]
    print("".join(f"{c:>12}" for c in counts))
    for p, period in enumerate(periods):
        cells = [("PGA" if period == 0 else f"{period:g} s"), f"{resid[:, p].mean():+.2f}"]
        for lo, hi in BANDS_KM:
            sel = (rrups >= lo) & (rrups < hi)
            cells.append(f"{resid[sel, p].mean():+.2f}" if sel.any() else "-")
        print("".join(f"{c:>12}" for c in cells))


if __name__ == "__main__":
    main()
