"""Inputs at the edges of what the method represents: thin layers give sound records or are refused in one line."""

import io
import shutil
import warnings
import zipfile
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.cli import main

EXAMPLES = Path(__file__).parent.parent.parent / "examples"
HEADER = "# thickness_km vp_km_s vs_km_s density_g_cm3 qp qs\n"


def example_layers():
    lines = (EXAMPLES / "crust.txt").read_text().splitlines()
    return [line.split() for line in lines[2:]]


def write_case(folder, layers, q_exponent=0.6):
    """The example scenario (20 s records) over `layers`; returns the scenario's path."""
    folder.mkdir(exist_ok=True)
    (folder / "crust.txt").write_text(f"{len(layers)}\n{HEADER}" + "".join(" ".join(r) + "\n" for r in layers))
    (folder / "rupture.srf").symlink_to(EXAMPLES / "rupture.srf")
    text = (EXAMPLES / "scenario.toml").read_text().replace("duration_s = 60.0", "duration_s = 20.0")
    text = text.replace("q_frequency_exponent = 0.6", f"q_frequency_exponent = {q_exponent}")
    (folder / "scenario.toml").write_text(text)
    return folder / "scenario.toml"


def peaks(path):
    """Peak ground acceleration of the example's six stations nearest the rupture."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", brontide.BrontideWarning)
        sc = brontide.Scenario.load(path)
        st = sc.read_stations(EXAMPLES / "stations.txt")
        rec = brontide.simulate(sc, st[np.argsort(_rrup(sc, st))[:6]],
                                threads=2, progress=False)
    assert np.isfinite(rec.acceleration).all()
    return np.abs(rec.acceleration).max(axis=(0, 2))


def _rrup(sc, st):
    from brontide.geometry import distances

    return distances(sc.segments, st.longitude_deg.astype(np.float32), st.latitude_deg.astype(np.float32))[0]


@pytest.fixture(scope="module")
def reference_peaks(tmp_path_factory):
    """The example crust as it is (a 30 m top layer), for both Q exponents."""
    return {q: peaks(write_case(tmp_path_factory.mktemp(f"ref{q}"), example_layers(), q)) for q in (0.6, 0.0)}


@pytest.mark.parametrize("top_m, q_exponent", [(1, 0.6), (5, 0.6), (10, 0.6), (15, 0.6), (20, 0.6), (5, 0.0),
                                               (15, 0.0)])
def test_a_thin_top_layer_over_the_example_crust_changes_peaks_little(tmp_path, reference_peaks, top_m, q_exponent):
    # The top layer only shapes the site term and the last metres of each ray: with
    # 1 to 20 m of it instead of 30 m, peak ground acceleration stays within a factor
    # of 3 at every station, finite, with Q frequency-dependent or not.
    layers = example_layers()
    layers[0][0] = str(top_m / 1000)
    got = peaks(write_case(tmp_path, layers, q_exponent))
    ratio = got / reference_peaks[q_exponent]
    assert np.all((ratio > 1 / 3) & (ratio < 3)), ratio


@pytest.mark.parametrize("top_m", [1, 5, 10, 15, 20, 39])
def test_a_crust_of_one_thin_layer_is_refused_in_one_line(tmp_path, capsys, top_m):
    # Every source lies below such a crust and is placed 20 m above its base: at or
    # above the station, where the rays degenerate (records of 1e6 cm/s^2, NaN, or an
    # internal error).
    layers = example_layers()
    layers = [[str(top_m / 1000)] + layers[0][1:], layers[-1]]
    path = write_case(tmp_path, layers)
    assert main(["run", str(path), "--stations", str(EXAMPLES / "stations.txt"), "--out", str(tmp_path / "out"),
                 "--no-progress"]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "crust.txt: thickness_km: the 1 layer(s) above the half-space" in err[0], err
    assert f"are {top_m:g} m thick in all" in err[0] and "at least 40 m" in err[0]
    assert not (tmp_path / "out").exists()


def test_a_crust_of_one_40_m_layer_runs(tmp_path):
    layers = example_layers()
    assert np.all(peaks(write_case(tmp_path, [["0.04"] + layers[0][1:], layers[-1]])) > 0)


# -- records files and numbers checked before use ------------------------------------------------------------

DATA = Path(__file__).parent.parent / "data"
SMALL = DATA / "small.toml"


def declared(shape, descr="<f4"):
    """A .npy member whose header declares `shape` and which holds no values."""
    f = io.BytesIO()
    np.lib.format.write_array_header_1_0(f, {"descr": descr, "fortran_order": False, "shape": shape})
    return f.getvalue()


def rewrite_npz(path, **members):
    """The records file at `path` with `members` replaced: arrays, or raw .npy bytes."""
    with np.load(path) as z:
        arrays = {k: z[k] for k in z.files}
    raw = {k: v for k, v in members.items() if isinstance(v, bytes)}
    arrays.update({k: v for k, v in members.items() if not isinstance(v, bytes)})
    with zipfile.ZipFile(path, "w") as zf:
        for k, v in arrays.items():
            if k not in raw:
                buf = io.BytesIO()
                np.save(buf, v)
                zf.writestr(k + ".npy", buf.getvalue())
        for k, v in raw.items():
            zf.writestr(k + ".npy", v)


def scenario_with(tmp_path, old, new):
    text = SMALL.read_text()
    assert old in text
    path = tmp_path / "e.toml"
    path.write_text(text.replace(old, new))
    for name in ("crust_metres.txt", "two_planes.srf"):
        if (DATA / name).exists():
            shutil.copy(DATA / name, tmp_path / name)
    return path


def acc_of(path):
    with np.load(path) as z:
        return z["acceleration_cm_s2"]


# id: (what to do to the run folder's records.npz or the inputs, command, what the one line holds)
RECORDS_CASES = {
    "1e12 samples declared": (lambda p: rewrite_npz(p, acceleration_cm_s2=declared((3, 6, 10**12))),
                              ["measures"], "acceleration_cm_s2: declares shape (3, 6, 1000000000000)"),
    "1e11 names declared": (lambda p: rewrite_npz(p, station_name=declared((10**11,), "<U8")),
                            ["plot"], "station_name: declares shape (100000000000,)"),
    "zero-length records": (lambda p: rewrite_npz(p, acceleration_cm_s2=acc_of(p)[:, :, :0]), ["plot"],
                            "acceleration: holds no samples"),
    "zero-length records measured": (lambda p: rewrite_npz(p, acceleration_cm_s2=acc_of(p)[:, :, :0]),
                                     ["measures"], "acceleration: holds no samples"),
    "dt 1e300": (lambda p: rewrite_npz(p, dt=np.float64(1e300)), ["measures"],
                 "dt = 1e+300: must be a positive, finite time step in [1e-06, 1000] s"),
    "dt 1e-300": (lambda p: rewrite_npz(p, dt=np.float64(1e-300)), ["plot"], "dt = 1e-300: must be a positive"),
    "dt a string": (lambda p: rewrite_npz(p, dt=np.array("0.02")), ["measures"],
                    "dt: must be one number of seconds, not <U4"),
    "NaN sample": (lambda p: rewrite_npz(p, acceleration_cm_s2=np.where(np.arange(400) == 7, np.float32(np.nan),
                                                                       acc_of(p))), ["measures"],
                   "acceleration = nan: has a non-finite value at (0, 0, 7)"),
    "measures --periods 1e-6": (None, ["measures", "--periods", "0.1", "1e-6"],
                                "periods[1] = 1e-06 s is outside [0.002, 20000] s"),
    "compare --periods 1e-9": (None, ["compare", "--periods", "1e-9"], "periods[0] = 1e-09 s is outside"),
    "measures --periods 1e9": (None, ["measures", "--periods", "1e9"], "periods[0] = 1e+09 s is outside"),
}


@pytest.mark.parametrize("case", list(RECORDS_CASES), ids=list(RECORDS_CASES))
def test_records_files_and_periods_are_checked_before_use(tmp_path, capsys, case):
    damage, command, fragment = RECORDS_CASES[case]
    folder = tmp_path / "run"
    assert main(["run", str(SMALL), "--stations", str(DATA / "small_stations.txt"), "--out", str(folder),
                 "--no-progress"]) == 0
    if damage is not None:
        damage(folder / "records.npz")
    capsys.readouterr()
    argv = [command[0], str(folder), *command[1:]]
    if command[0] == "plot":
        argv += ["--out", str(tmp_path / "r.png")]
    assert main(argv) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("brontide: error: ") and fragment in err[0], err


# id: (scenario text replaced, extra arguments or a station list, status, what the one line holds)
NUMBER_CASES = {
    "--threads 30000": (None, ["--threads", "30000"], 0, "warning: --threads = 30000: more than this machine's"),
    "--chunk-size 0": (None, ["--chunk-size", "0"], 2, "--chunk-size = 0: must be at least 1"),
    "4400-digit seed": (("seed = ", "seed = " + "9" * 4400 + "\nx = "), [], 2,
                        "e.toml: holds a number that cannot be read: Exceeds the limit (4300 digits)"),
    "strike 3.4e38": (("strike_deg = 30.0", "strike_deg = 3.4e38"), [], 2,
                      "strike_deg = 3.4e+38: must be in [-360, 360]"),
    "rake 1e10": (("rake_deg = 90.0", "rake_deg = 1e10"), [], 2, "rake_deg = 10000000000: must be in [-360, 360]"),
    "corner constant 65": (("corner_frequency_constant = 1.68", "corner_frequency_constant = 65"), [], 2,
                           "corner_frequency_constant = 65: must be in (0, 10]"),
    "corner alpha 9": (("corner_frequency_alpha = 0.0", "corner_frequency_alpha = 9"), [], 2,
                       "corner_frequency_alpha = 9: raises corner_frequency_constant = 1.68 to 16.8"),
    "Q near 0": (("quality_factor_s = [50.0,", "quality_factor_s = [1e-30,"), [], 2,
                 "quality_factor_s[0] = 1e-30: must be at least 1"),
    "rupture long before the origin": (("[[0.3, 0.0, 0.4]", "[[-100.0, 0.0, 0.4]"), [], 0,
                                       "subfaults rupture as early as -100 s"),
    "rays that arrive after the record": (("rayset = [1, 2]", "rayset = [99]"), [], 0,
                                          "get no waves within the 8 s record"),
}


@pytest.mark.parametrize("case", list(NUMBER_CASES), ids=list(NUMBER_CASES))
def test_numbers_are_refused_or_explained_in_one_line(tmp_path, capsys, case):
    replace, extra, status, fragment = NUMBER_CASES[case]
    path = scenario_with(tmp_path, *replace) if replace else SMALL
    assert main(["run", str(path), "--stations", str(DATA / "small_stations.txt"), "--out", str(tmp_path / "out"),
                 "--no-progress", *extra]) == status
    err = capsys.readouterr().err.strip().splitlines()
    if status == 2:
        assert len(err) == 1 and err[0].startswith("brontide: error: ") and fragment in err[0], err
    else:
        assert any(fragment in line for line in err), err


def test_info_threads_must_be_positive(capsys):
    assert main(["info", str(SMALL), "--threads", "-3", "--no-measure"]) == 2
    assert capsys.readouterr().err.strip() == "brontide: error: --threads = -3: must be a whole number, at least 1"


def test_the_subfault_duration_refusal_names_the_rupture_speed(tmp_path, capsys):
    path = scenario_with(tmp_path, "rupture_velocity_shallow = 0.6", "rupture_velocity_shallow = 1e-30")
    assert main(["info", str(path), "--no-measure"]) == 2
    err = capsys.readouterr().err.strip()
    assert "[source] rupture_velocity_shallow = " in err and "stress_drop_bars" not in err, err


def test_a_station_past_180_degrees_east_is_written_as_the_same_meridian(tmp_path):
    (tmp_path / "st.txt").write_text("-349.9 45.1 WEST\n10.1 45.1 NEAR\n")
    assert main(["run", str(SMALL), "--stations", str(tmp_path / "st.txt"), "--out", str(tmp_path / "out"),
                 "--format", "sac", "--no-progress"]) == 0
    import obspy

    inv = obspy.read_inventory(str(tmp_path / "out" / "stations.xml"))
    assert [round(s.longitude, 4) for s in inv[0]] == [10.1, 10.1]
    assert round(obspy.read(str(tmp_path / "out" / "SY.WEST.HNE.sac"))[0].stats.sac.stlo, 4) == 10.1


def test_a_layer_count_of_4400_digits_is_one_line(tmp_path, capsys):
    layers = example_layers()
    path = write_case(tmp_path, layers)
    text = (tmp_path / "crust.txt").read_text().split("\n", 1)[1]
    (tmp_path / "crust.txt").write_text("9" * 4400 + "\n" + text)
    assert main(["info", str(path), "--no-measure"]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "crust.txt:1: the first line must hold the layer count alone" in err[0], err
