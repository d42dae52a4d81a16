"""Stored reference records: a few stations of three small scenarios, with every
input needed to simulate them again.

Both test suites read `reference_records.bin` beside this file, rebuild each
scenario from the inputs stored there (the C++ suite through the core, the
Python suite through `_brontide`), simulate its stations in the pcg32 stream
mode and compare with the stored records. A sample passes when

    |simulated - stored| <= 1e-5 * peak

where peak is the largest |stored| of that station's component row: the
tolerance is relative to the record's peak per component, so rounding-level
changes pass and anything that moves a result beyond rounding fails.

Regenerate the file only for a change that is meant to move the results (and
say so in the commit):

    .venv/bin/python tests/data/reference.py

File format: an ASCII header of lines, then the line `data`, then the records
as little-endian float32. Header lines are `key value ...`, blank or `#`
comments. The first line is `brontide-reference 1`. Each scenario is a block

    scenario NAME
    source CFC CFA FRACTION SHALLOW DEEP SIGMA      (SourceParameters, in order)
    rayset T ...                                    (may be empty)
    path_duration_model CODE
    fmax_hz F
    record DURATION_S DT
    vs_moho_km_s V
    layer THICKNESS VP VS DENSITY QP QS             (one line per layer, surface down)
    segment LON LAT STRIKE DIP RAKE TOP L W HYPO_ALONG HYPO_DOWN ROWS COLS
    slip ... / rise_time_s ... / rupture_time_s ... / stress_drop_bars ...
                                                    (ROWS * COLS values, row-major, after each segment)
    station LATITUDE LONGITUDE SEED KAPPA Q          (one line per station)
    records N_STATION N_TIME
    end

Reals are written as Python floats and read as doubles, then converted to
the field's precision (f64 for vp, vs, density and vs_moho, f32 otherwise), as
the binding converts Python floats. The payload holds, per scenario in file
order, the float32 array (3, N_STATION, N_TIME) in C order.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import numpy.typing as npt

PATH = Path(__file__).with_name("reference_records.bin")
MAGIC = "brontide-reference 1"
RELATIVE_TOLERANCE = 1e-5

F32 = npt.NDArray[np.float32]


@dataclass
class Segment:
    scalars: list[float]  # the ten reals of FaultSegment, in constructor order
    rows: int
    cols: int
    grids: dict[str, list[float]]  # slip, rise_time_s, rupture_time_s, stress_drop_bars; row-major


@dataclass
class Station:
    latitude_deg: float
    longitude_deg: float
    seed: int
    kappa_s: float
    q_frequency_exponent: float


@dataclass
class Scenario:
    name: str
    source: list[float]
    rayset: list[int]
    path_duration_model: int
    fmax_hz: float
    record: tuple[float, float]
    vs_moho_km_s: float
    layers: list[list[float]]  # thickness, vp, vs, density, qp, qs
    segments: list[Segment] = field(default_factory=list)
    stations: list[Station] = field(default_factory=list)
    records: F32 | None = None  # (3, n_station, n_time)


GRIDS = ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")
SCALARS = (
    "longitude_deg", "latitude_deg", "strike_deg", "dip_deg", "rake_deg", "top_depth_km",
    "subfault_length_km", "subfault_width_km", "hypocentre_along_strike_km", "hypocentre_down_dip_km",
)


# ---------------------------------------------------------------- the scenarios


def small() -> Scenario:
    """The C++ tests' small scenario: one 2 x 3 segment of 2 km subfaults, a
    three-layer crust, 12 s at 50 samples per second."""
    s = Scenario(
        "small", [2.1, 0.55, 0.8, 0.7, 0.7, 0.1], [1, 2], 11, 10.0, (12.0, 0.02), 4.5,
        [[2.0, 3.0, 1.8, 2.1, 150.0, 75.0], [10.0, 5.5, 3.2, 2.6, 400.0, 200.0], [0.0, 7.8, 4.5, 3.3, 1000.0, 500.0]],
    )
    s.segments.append(Segment(
        [-118.0, 34.0, 90.0, 60.0, 120.0, 2.0, 2.0, 2.0, 0.0, 2.0], 2, 3,
        {"slip": [80, 120, 60, 100, 150, 90], "rise_time_s": [1.0] * 6,
         "rupture_time_s": [0, 0.7, 1.4, 0.7, 1.0, 1.7], "stress_drop_bars": [50.0] * 6},
    ))
    s.stations = [Station(34.1, -117.9, 1, 0.04, 0.6), Station(34.02, -118.05, 2, 0.03, 0.5),
                  Station(34.3, -117.7, 2**64 - 1, 0.05, 0.7)]
    return s


def two_segments() -> Scenario:
    """Two segments, the straight ray and an up-going traced ray, path-duration
    model 12 and no rupture-velocity perturbation."""
    s = Scenario(
        "two_segments", [1.68, 0.4, 0.8, 0.6, 0.8, 0.0], [0, 1, 3], 12, 15.0, (10.0, 0.02), 4.5,
        [[1.0, 2.8, 1.5, 2.0, 120.0, 60.0], [4.0, 5.0, 2.9, 2.5, 300.0, 150.0],
         [12.0, 6.2, 3.6, 2.8, 600.0, 300.0], [0.0, 8.0, 4.6, 3.3, 1000.0, 500.0]],
    )
    s.segments.append(Segment(
        [140.0, 37.0, 200.0, 67.5, 90.0, 3.0, 2.0, 1.5, 1.0, 2.0], 2, 2,
        {"slip": [120, 80, 40, 150], "rise_time_s": [1.0] * 4,
         "rupture_time_s": [0.2, 0.8, 0.9, 1.3], "stress_drop_bars": [30.0, 40.0, 50.0, 60.0]},
    ))
    s.segments.append(Segment(
        [140.03, 37.01, 20.0, 30.0, 0.0, 4.0, 2.0, 1.5, 1.0, 1.0], 1, 3,
        {"slip": [60, 0.0, 90], "rise_time_s": [1.0] * 3,
         "rupture_time_s": [1.5, 2.0, 2.5], "stress_drop_bars": [30.0] * 3},
    ))
    s.stations = [Station(37.05, 140.1, 7, 0.04, 0.6), Station(36.9, 139.9, 8, 0.02, 0.8)]
    return s


def reference_short() -> Scenario:
    """The shared reference scenario (one 40 km x 16 km segment of 160
    subfaults, six-layer crust, rays 1 and 2) cut to 8 s of record, three
    stations within 20 km."""
    rng = np.random.default_rng(20261213)
    n_along, n_down, km = 20, 8, 2.0
    rows = np.arange(n_down)[:, None] + 0.5
    cols = np.arange(n_along)[None, :] + 0.5
    patch = np.exp(-(((cols - 9.0) / 6.0) ** 2) - ((rows - 4.0) / 3.0) ** 2)
    slip = (220.0 * patch * (1.0 + 0.3 * rng.standard_normal((n_down, n_along)))).clip(5.0)
    rupture = np.hypot(cols * km - 12.0, rows * km - 11.0) / 2.8
    rise = 0.6 + 0.02 * slip

    def exact(a: npt.NDArray[np.float64]) -> list[float]:
        return [float(x) for x in a.astype(np.float32).ravel()]

    s = Scenario(
        "reference_short", [2.1, 0.55, 0.8, 0.7, 0.7, 0.1], [1, 2], 11, 10.0, (8.0, 0.01), 4.5,
        [[0.5, 3.2, 1.8, 2.2, 200, 100], [1.5, 4.5, 2.6, 2.4, 350, 175], [4.0, 5.8, 3.4, 2.6, 600, 300],
         [10.0, 6.3, 3.6, 2.7, 700, 350], [16.0, 6.8, 3.9, 2.9, 800, 400], [0.0, 7.8, 4.5, 3.3, 1000, 500]],
    )
    s.segments.append(Segment(
        [-118.0, 34.0, 90.0, 90.0, 180.0, 0.5, km, km, 12.0 - n_along * km / 2, 11.0], n_down, n_along,
        {"slip": exact(slip), "rise_time_s": exact(rise), "rupture_time_s": exact(rupture),
         "stress_drop_bars": [50.0] * (n_down * n_along)},
    ))
    s.stations = [Station(34.045, -118.0, 1, 0.04, 0.6), Station(34.0, -117.9, 7920, 0.04, 0.6),
                  Station(33.87, -118.12, 15839, 0.04, 0.6)]
    return s


SCENARIOS = (small, two_segments, reference_short)


# ---------------------------------------------------------------- reading and writing


def _words(values: list[float] | list[int] | tuple[float, ...]) -> str:
    return " ".join(repr(float(v)) if isinstance(v, float) else str(v) for v in values)


def header(s: Scenario, n_time: int) -> list[str]:
    lines = [f"scenario {s.name}", f"source {_words(s.source)}", f"rayset {_words(s.rayset)}".rstrip(),
             f"path_duration_model {s.path_duration_model}", f"fmax_hz {s.fmax_hz!r}",
             f"record {_words(s.record)}", f"vs_moho_km_s {s.vs_moho_km_s!r}"]
    lines += [f"layer {_words([float(v) for v in layer])}" for layer in s.layers]
    for seg in s.segments:
        lines.append(f"segment {_words([float(v) for v in seg.scalars])} {seg.rows} {seg.cols}")
        lines += [f"{g} {_words([float(v) for v in seg.grids[g]])}" for g in GRIDS]
    lines += [f"station {st.latitude_deg!r} {st.longitude_deg!r} {st.seed} {st.kappa_s!r} {st.q_frequency_exponent!r}"
              for st in s.stations]
    lines += [f"records {len(s.stations)} {n_time}", "end"]
    return lines


def read(path: Path = PATH) -> list[Scenario]:
    raw = path.read_bytes()
    cut = raw.index(b"\ndata\n")
    lines = raw[:cut].decode("ascii").splitlines()
    payload = np.frombuffer(raw[cut + len(b"\ndata\n"):], dtype="<f4")
    if lines[0] != MAGIC:
        raise ValueError(f"{path}: first line {lines[0]!r} is not {MAGIC!r}")
    scenarios: list[Scenario] = []
    offset = 0
    cur: Scenario | None = None
    for line in lines[1:]:
        if not line.strip() or line.startswith("#"):
            continue
        key, *words = line.split()
        if key == "scenario":
            cur = Scenario(words[0], [], [], 0, 0.0, (0.0, 0.0), 0.0, [])
            continue
        assert cur is not None, f"{path}: {key} outside a scenario"
        if key == "source":
            cur.source = [float(w) for w in words]
        elif key == "rayset":
            cur.rayset = [int(w) for w in words]
        elif key == "path_duration_model":
            cur.path_duration_model = int(words[0])
        elif key == "fmax_hz":
            cur.fmax_hz = float(words[0])
        elif key == "record":
            cur.record = (float(words[0]), float(words[1]))
        elif key == "vs_moho_km_s":
            cur.vs_moho_km_s = float(words[0])
        elif key == "layer":
            cur.layers.append([float(w) for w in words])
        elif key == "segment":
            cur.segments.append(Segment([float(w) for w in words[:10]], int(words[10]), int(words[11]), {}))
        elif key in GRIDS:
            cur.segments[-1].grids[key] = [float(w) for w in words]
        elif key == "station":
            cur.stations.append(Station(float(words[0]), float(words[1]), int(words[2]), float(words[3]),
                                        float(words[4])))
        elif key == "records":
            shape = (3, int(words[0]), int(words[1]))
            count = shape[0] * shape[1] * shape[2]
            cur.records = payload[offset:offset + count].reshape(shape)
            offset += count
        elif key == "end":
            scenarios.append(cur)
            cur = None
        else:
            raise ValueError(f"{path}: unknown key {key!r}")
    if offset != payload.size:
        raise ValueError(f"{path}: {payload.size} stored values, the header describes {offset}")
    return scenarios


# ---------------------------------------------------------------- simulating


def simulate(s: Scenario) -> F32:
    """The scenario's records, (3, n_station, n_time), in the pcg32 stream mode
    (the caller makes sure ARVELO_FIXTURE_RNG is not set)."""
    import _brontide as b

    cfc, cfa, fraction, shallow, deep, sigma = s.source
    config = b.HfConfig(
        source=b.SourceParameters(corner_frequency_constant=cfc, corner_frequency_alpha=cfa,
                                  rupture_velocity_fraction=fraction, rupture_velocity_shallow=shallow,
                                  rupture_velocity_deep=deep, rupture_velocity_sigma=sigma),
        path=b.PathParameters(rayset=s.rayset, path_duration_model=s.path_duration_model),
        site=b.SiteParameters(fmax_hz=s.fmax_hz),
        record=b.RecordParameters(duration_s=s.record[0], dt=s.record[1]),
    )
    segments = []
    for seg in s.segments:
        grids = {g: np.array(seg.grids[g], np.float64).astype(np.float32).reshape(seg.rows, seg.cols) for g in GRIDS}
        segments.append(b.FaultSegment(**dict(zip(SCALARS, seg.scalars)), **grids))
    layers = np.array(s.layers, np.float64)
    velocity = b.VelocityModel1D(
        thickness_km=layers[:, 0].astype(np.float32), vp_km_s=layers[:, 1].copy(), vsh_km_s=layers[:, 2].copy(),
        density_g_cm3=layers[:, 3].copy(), quality_factor_p=layers[:, 4].astype(np.float32),
        quality_factor_s=layers[:, 5].astype(np.float32), vs_moho_km_s=s.vs_moho_km_s,
    )
    sim = b.Simulator(config, b.SlipModel(segments), velocity)
    st = s.stations
    acc: F32 = sim.run_stations(
        latitude_deg=np.array([x.latitude_deg for x in st], np.float64).astype(np.float32),
        longitude_deg=np.array([x.longitude_deg for x in st], np.float64).astype(np.float32),
        station_seed=np.array([x.seed for x in st], np.uint64),
        kappa_s=np.array([x.kappa_s for x in st], np.float64).astype(np.float32),
        q_frequency_exponent=np.array([x.q_frequency_exponent for x in st], np.float64).astype(np.float32),
    )
    return acc


def mismatches(simulated: F32, stored: F32) -> list[str]:
    """One line per (station, component) row beyond the tolerance."""
    out = []
    for c in range(stored.shape[0]):
        for i in range(stored.shape[1]):
            ref, got = stored[c, i].astype(np.float64), simulated[c, i].astype(np.float64)
            peak = float(np.abs(ref).max(initial=0.0))
            err = float(np.abs(got - ref).max(initial=0.0))
            if not err <= RELATIVE_TOLERANCE * peak:
                out.append(f"station {i} component {c}: max error {err:.3g} with peak {peak:.3g}")
    return out


def main() -> None:
    import os

    if "ARVELO_FIXTURE_RNG" in os.environ:
        sys.exit("unset ARVELO_FIXTURE_RNG: the reference records use the pcg32 streams")
    text = [MAGIC, "# Stored reference records; regenerate with: .venv/bin/python tests/data/reference.py"]
    payload = []
    for make in SCENARIOS:
        s = make()
        # Simulate from the inputs as they read back from the file.
        lines = [MAGIC, *header(s, 0), "data"]
        tmp = PATH.with_suffix(".tmp")
        tmp.write_bytes(("\n".join(lines) + "\n").encode("ascii"))
        records = simulate(read(tmp)[0])
        tmp.unlink()
        text += header(s, records.shape[2])
        payload.append(np.ascontiguousarray(records, dtype="<f4").tobytes())
        print(f"{s.name}: {records.shape}, peak {float(np.abs(records).max()):.4g} cm/s^2")
    PATH.write_bytes(("\n".join(text) + "\ndata\n").encode("ascii") + b"".join(payload))
    print(f"wrote {PATH} ({PATH.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
