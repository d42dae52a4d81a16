"""Input that cannot be misread: values no earthquake has, values the simulation cannot take, and
files that are not what they claim, each refused in one line naming the file, the line, the field
and the value (or warned about, where legal but probably not meant)."""

import math
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.cli import main
from brontide.io import read_srf, read_stations, read_velocity_model, write_srf, write_velocity_model

DATA = Path(__file__).parent.parent / "data"
EXAMPLES = Path(__file__).parent.parent.parent / "examples"
SMALL = (DATA / "small.toml").read_text()


def edit(text, key, value, occurrence=0):
    """`text` with the value of the `occurrence`-th `key = ...` line replaced."""
    lines = text.split("\n")
    hits = [i for i, line in enumerate(lines) if re.match(rf"\s*{re.escape(key)}\s*=", line)]
    i = hits[occurrence]
    lines[i] = f"{key} = {value}"
    return "\n".join(lines), i + 1


@pytest.mark.parametrize("key, value, fragment", [
    ("vsh_km_s", "[2.0, 5.5, 3.6, 4.6]", "vsh_km_s[1] = 5.5: is not slower than vp"),
    ("hypocentre_along_strike_km", "30.0", "hypocentre_along_strike_km = 30: puts the hypocentre outside"),
    ("hypocentre_down_dip_km", "-2.0", "hypocentre_down_dip_km = -2: puts the hypocentre outside"),
    ("q_frequency_exponent", "60", "q_frequency_exponent = 60: must be in [0, 1.5]"),
    ("rupture_velocity_fraction", "8", "rupture_velocity_fraction = 8: must be in (0, 1.5]"),
    ("rupture_velocity_shallow", "-0.5", "rupture_velocity_shallow = -0.5: must be in (0, 1.5]"),
    ("corner_frequency_alpha", "-1.0", "corner_frequency_alpha = -1: must be in (-1, 10]"),
    ("corner_frequency_alpha", "3.4e38", "corner_frequency_alpha = 3.4e+38: must be in (-1, 10]"),
    ("duration_s", "3.4e38", "samples per record"),
    ("dt", "1e-7", "dt = 0.0000001: gives 8e+07 samples per record"),
    ("stress_drop_bars", "[[50.0, 50.0], [50.0, 50.0, 50.0]]", "rows of different lengths"),
    ("stress_drop_bars", "[[1e-30, 1e-30, 1e-30], [1e-30, 1e-30, 1e-30]]", "stress drop must be in [0.01, 10000]"),
    ("slip", "[[1e9, 150.0, 80.0], [120.0, 200.0, 60.0]]", "slip must be at most 10000 cm"),
    ("latitude_deg", "89.99", "latitude_deg = 89.99: is within 5° of a pole"),
    ("rupture_time_s", "[[0.3, 1e9, 0.4], [0.6, 0.5, 0.7]]", "rupture time must be finite and within ±3600 s"),
    ("rayset", "[1, 2000000]", "rayset[1] = 2000000: carries 999999 surface multiples"),
], ids=lambda v: v if isinstance(v, str) and v.isidentifier() else "")
def test_values_no_earthquake_has_are_refused_at_their_line(tmp_path, capsys, key, value, fragment):
    text, line = edit(SMALL, key, value)
    path = tmp_path / "s.toml"
    path.write_text(text)
    with pytest.raises(brontide.InputError) as e:
        brontide.Scenario.load(path)
    assert str(e.value).startswith(f"{path}:{line}: ") and fragment in str(e.value), str(e.value)
    assert main(["info", str(path)]) == 2  # the command line: one line, status 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("brontide: error: ") and "Traceback" not in err


def test_a_source_that_would_overflow_the_transforms_is_refused_before_the_module():
    # A tiny stress drop makes each subfault's share of the moment enormous: its radiation would
    # last longer than any transform can hold. Within the stress-drop range, the same through slip.
    sc = brontide.Scenario.load(DATA / "small.toml")
    seg = sc.segments[0]
    g = np.full(seg.shape, 0.01)
    small = brontide.Segment(**{**seg.as_dict(), "stress_drop_bars": g, "slip": np.full(seg.shape, 1e4),
                                "subfault_length_km": 300.0, "subfault_width_km": 300.0,
                                "hypocentre_along_strike_km": 0.0, "hypocentre_down_dip_km": 1.0})
    with pytest.raises(brontide.InputError, match="makes subfaults radiate for about"):
        brontide.Scenario(**{**{f: getattr(sc, f) for f in sc.__dataclass_fields__}, "segments": (small,)})


def test_a_dt_too_fine_for_the_record_indices_is_refused_at_its_line(tmp_path):
    # At dt = 3e-6 s a wave from the antipode (20004 km at 4.6 km/s, 4349 s) would start beyond
    # sample 2^30, although the 4 s record itself is short.
    text, _ = edit(SMALL, "duration_s", "4.0")
    text, line = edit(text, "dt", "3e-6")
    (tmp_path / "s.toml").write_text(text)
    with pytest.raises(brontide.InputError) as e:
        brontide.Scenario.load(tmp_path / "s.toml")
    assert str(e.value).startswith(f"{tmp_path / 's.toml'}:{line}: [record] dt = 0.000003: would put waves"), \
        str(e.value)


def test_a_crust_that_never_reaches_the_moho_speed_is_warned_about(tmp_path):
    text, _ = edit(SMALL, "vs_moho_km_s", "6.0")
    (tmp_path / "s.toml").write_text(text)
    texts = brontide.Scenario.load(tmp_path / "s.toml").check()
    assert any("no layer of the crust reaches vs_moho_km_s = 6 km/s (the fastest is 4.6)" in t for t in texts)


def test_a_station_beyond_the_record_is_warned_with_its_distance_and_the_length_needed():
    sc = brontide.Scenario.load(DATA / "small.toml")
    st = brontide.Stations(name=["NEAR", "FAR"], longitude_deg=[10.05, 14.0], latitude_deg=[45.05, 45.0],
                           kappa_s=0.04, q_frequency_exponent=0.6)
    (text,) = [t for t in sc.check_stations(st) if "no waves" in t]
    # FAR is some 315 km from the rupture: at the fastest shear speed a ray crosses (3.6 km/s, the
    # crust above the 4.6 km/s half-space) its first waves come after about 87 s, far beyond the 8 s record.
    found = re.search(r"FAR, is (\d+) km from the rupture .* a record of (\d+) s would reach", text)
    assert found, text
    assert 300 < int(found[1]) < 330 and 80 < int(found[2]) < 95


def test_an_empty_station_list_is_refused(tmp_path):
    (tmp_path / "st.txt").write_text("# lon lat name\n\n")
    with pytest.raises(brontide.InputError, match="st.txt: lists no station"):
        read_stations(tmp_path / "st.txt")


# -- SRF points placed by their own coordinates ----------------------------------------------------

def srf_blocks(text):
    """The header lines and each point's lines (its two lines and slip-rate lines)."""
    lines = text.strip("\n").split("\n")
    k = next(i for i, line in enumerate(lines) if line.startswith("POINTS"))
    head, body = lines[: k + 1], lines[k + 1:]
    points, i = [], 0
    while i < len(body):
        nt = sum(int(body[i + 1].split()[j]) for j in (2, 4, 6))
        rows = math.ceil(nt / 6)
        points.append(body[i: i + 2 + rows])
        i += 2 + rows
    return head, points


@pytest.fixture
def rupture(tmp_path):
    """A 3 × 4 segment written as SRF 2.0 with the crust's VS and DEN, and that crust."""
    sc = brontide.Scenario.load(DATA / "small.toml")
    seg = sc.segments[0]
    rng = np.random.default_rng(1)
    grid = rng.uniform(50, 150, (3, 4))
    seg = brontide.Segment(**{**seg.as_dict(), "slip": grid, "rise_time_s": grid / 100,
                              "rupture_time_s": grid / 50, "stress_drop_bars": 50.0,
                              "hypocentre_along_strike_km": 0.0})
    path = tmp_path / "r.srf"
    write_srf(path, [seg], crust=sc.crust)
    return seg, path, sc.crust


def test_points_written_down_dip_first_are_read_in_their_places(rupture, tmp_path):
    seg, path, _ = rupture
    head, points = srf_blocks(path.read_text())
    rows, cols = seg.shape
    dip_first = [points[r * cols + c] for c in range(cols) for r in range(rows)]
    other = tmp_path / "dip_first.srf"
    other.write_text("\n".join(head + [x for p in dip_first for x in p]) + "\n")
    (again,) = read_srf(other, stress_drop_bars=50.0)
    (plain,) = read_srf(path, stress_drop_bars=50.0)
    assert again == plain and np.allclose(again.slip, seg.slip)


def test_points_in_any_other_order_are_refused_naming_the_point_line(rupture, tmp_path):
    _, path, _ = rupture
    head, points = srf_blocks(path.read_text())
    points[1], points[5] = points[5], points[1]
    other = tmp_path / "swapped.srf"
    other.write_text("\n".join(head + [x for p in points for x in p]) + "\n")
    line = len(head) + sum(len(p) for p in points[:1]) + 1
    with pytest.raises(brontide.InputError) as e:
        read_srf(other, stress_drop_bars=50.0)
    assert str(e.value).startswith(f"{other}:{line}: LON LAT DEP: segment 0: the point lies"), str(e.value)


def _example_with_dtop(tmp_path, dtop):
    """The example's SRF with the first PLANE's DTOP changed (its points stay 1.7 to 15 km deep, dip 45°)."""
    lines = (Path(__file__).resolve().parents[2] / "examples" / "rupture.srf").read_text().split("\n")
    words = lines[3].split()
    words[2] = dtop
    lines[3] = " ".join(words)
    path = tmp_path / "dtop.srf"
    path.write_text("\n".join(lines))
    return path


def _in_metres(tmp_path, path):
    """`path` with every point's DEP written in metres."""
    head, points = srf_blocks(path.read_text())
    for p in points:
        words = p[0].split()
        words[2] = repr(float(words[2]) * 1000)
        p[0] = " ".join(words)
    other = tmp_path / "metres.srf"
    other.write_text("\n".join(head + [x for p in points for x in p]) + "\n")
    return other


@pytest.mark.parametrize("make, fragment", [
    # A PLANE 10 km deeper than its points: their positions on the map fit the plane, their depths do not.
    (lambda tmp, path: _example_with_dtop(tmp, "12"), "segment 0: the point lies 7.778 km above the plane"),
    (lambda tmp, path: _in_metres(tmp, path), "read as metres would fit: write them in km"),
], ids=["dtop-below-the-points", "dep-in-metres"])
def test_points_off_their_plane_in_depth_are_refused_in_one_line(rupture, tmp_path, make, fragment):
    _, path, _ = rupture
    bad = make(tmp_path, path)
    with pytest.raises(brontide.InputError) as e:
        read_srf(bad, stress_drop_bars=50.0)
    text = str(e.value)
    assert "\n" not in text and ": DEP = " in text and fragment in text, text


def test_shipped_srf_files_lie_on_their_planes():
    root = Path(__file__).resolve().parents[2]
    for path in (root / "examples" / "rupture.srf", root / "tests" / "data" / "two_planes.srf"):
        with warnings.catch_warnings():  # two_planes.srf's spread of rakes is warned about, on purpose
            warnings.simplefilter("ignore", brontide.BrontideWarning)
            assert read_srf(path, stress_drop_bars=50.0)


@pytest.mark.parametrize("field, index, value, problem", [
    ("SLIP1", 1, "nan", "SLIP1 = nan: must be finite"),
    ("TINIT", 6, "inf", "TINIT = inf: must be finite"),
    ("DT", 7, "-0.1", "DT = -0.1: must be ≥ 0"),
])
def test_a_point_error_names_the_point_line_and_field(rupture, tmp_path, field, index, value, problem):
    _, path, _ = rupture
    head, points = srf_blocks(path.read_text())
    which = 1 if field == "SLIP1" else 0  # SLIP1 is on the point's second line
    words = points[3][which].split()
    words[index] = value
    points[3][which] = " ".join(words)
    other = tmp_path / "bad.srf"
    other.write_text("\n".join(head + [x for p in points for x in p]) + "\n")
    line = len(head) + sum(len(p) for p in points[:3]) + 1 + which
    with pytest.raises(brontide.InputError) as e:
        read_srf(other, stress_drop_bars=50.0)
    assert str(e.value).startswith(f"{other}:{line}: {problem}"), str(e.value)


def test_srf_rigidity_unlike_the_crust_warns_with_both_magnitudes(rupture, tmp_path):
    seg, path, crust = rupture
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        read_srf(path, stress_drop_bars=50.0, crust=crust)  # VS and DEN from this crust: no warning
    softer = brontide.VelocityModel(**{**{f: getattr(crust, f) for f in crust.__dataclass_fields__},
                                       "vsh_km_s": crust.vsh_km_s * 0.8})
    with pytest.warns(brontide.BrontideWarning) as rec:
        read_srf(path, stress_drop_bars=50.0, crust=softer)
    text = str(rec[0].message)
    mws = [float(x) for x in re.findall(r"Mw (\d+\.\d+)", text)]
    # μ scales with vs²: the crust's moment is 0.64 of the file's, 0.13 lower in Mw.
    assert len(mws) == 2 and mws[0] - mws[1] == pytest.approx(2 / 3 * math.log10(1 / 0.64), abs=0.011), text


# -- files read safely ------------------------------------------------------------------------------

def small_files(tmp_path):
    """The small scenario with its crust in a file, and a station file, all in tmp_path."""
    sc = brontide.Scenario.load(DATA / "small.toml")
    write_velocity_model(tmp_path / "crust.txt", sc.crust)
    (tmp_path / "st.txt").write_text((DATA / "small_stations.txt").read_text())
    text = SMALL.split("[crust]")[0] + '[crust]\nvelocity_model = "crust.txt"\nvs_moho_km_s = 4.5\n' + \
        "[source]" + SMALL.split("[source]")[1]
    (tmp_path / "s.toml").write_text(text)
    return tmp_path / "s.toml"


@pytest.mark.parametrize("name", ["s.toml", "crust.txt", "st.txt"])
def test_a_byte_that_is_not_utf8_names_the_file_and_offset(tmp_path, capsys, name):
    toml = small_files(tmp_path)
    target = tmp_path / name
    data = target.read_bytes()
    at = data.index(b"\n", 40) + 1
    target.write_bytes(data[:at] + b"\xff" + data[at:])
    args = ["info", str(toml), "--stations", str(tmp_path / "st.txt")]
    assert main(args) == 2
    err = capsys.readouterr().err
    line = data[:at].count(b"\n") + 1
    assert err == f"brontide: error: {target}:{line}: is not UTF-8 text: byte 0xff at offset {at} cannot be " \
        "decoded\n", err


def test_srf_decode_error_names_the_offset(rupture, tmp_path):
    _, path, _ = rupture
    data = path.read_bytes()
    path.write_bytes(data[:100] + b"\xc3(" + data[100:])
    with pytest.raises(brontide.InputError, match=r"is not UTF-8 text: byte 0xc3 at offset 100"):
        read_srf(path, stress_drop_bars=50.0)


def test_devices_pipes_folders_and_huge_files_are_not_read(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    huge = tmp_path / "huge.txt"
    with open(huge, "wb") as f:
        f.truncate(257 * 2**20)  # sparse: no disk used
    for path, problem in [("/dev/zero", "is not a regular file"), (fifo, "is not a regular file"),
                          (tmp_path, "is a folder"), (huge, "more than the 256 MiB")]:
        with pytest.raises(brontide.InputError, match=re.escape(problem)):
            read_velocity_model(path)
    toml = small_files(tmp_path)
    toml.write_text(toml.read_text().replace('"crust.txt"', '"/dev/zero"'))
    with pytest.raises(brontide.InputError, match="/dev/zero: is not a regular file"):
        brontide.Scenario.load(toml)


def test_pipes_where_records_or_their_sidecar_are_looked_for_are_not_opened(tmp_path):
    # Opening a pipe waits for a writer that never comes: run in a child, so a regression fails, not hangs.
    os.mkfifo(tmp_path / "records.dat")
    (tmp_path / "out").mkdir()
    os.mkfifo(tmp_path / "out" / "provenance.json")
    code = f"""
import brontide
from brontide.io import _formats
print(_formats.records_in({str(tmp_path / "out")!r}))
try:
    brontide.Records.open({str(tmp_path / "records.dat")!r})
except brontide.InputError as e:
    print(e)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    found, refusal = proc.stdout.splitlines()
    assert found == "[]" and "is not a regular file" in refusal, proc.stdout


@pytest.mark.parametrize("form, key", [("srf", "srf"), ("crust", "velocity_model"), ("segments", "segments")])
def test_a_file_of_another_kind_is_not_quoted(tmp_path, form, key):
    secret = tmp_path / "secret.txt"
    secret.write_text("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n")
    toml = small_files(tmp_path)
    text = toml.read_text()
    if form == "srf":
        text = text.split("[rupture]")[0] + f'[rupture]\nsrf = "{secret}"\nstress_drop_bars = 50.0\n\n[crust]' + \
            text.split("[crust]")[1]
    elif form == "crust":
        text = text.replace('"crust.txt"', f'"{secret}"')
    else:
        text = text.split("[rupture]")[0] + f'[rupture]\nsegments = "{secret}"\n\n[crust]' + \
            text.split("[crust]")[1]
    toml.write_text(text)
    with pytest.raises(brontide.InputError) as e:
        brontide.Scenario.load(toml)
    assert "bin/bash" not in str(e.value) and "daemon" not in str(e.value), str(e.value)


@pytest.mark.parametrize("content", [b"not an npz at all", b"\x80\x04K\x01.", None], ids=["text", "pickle", "objects"])
def test_a_segments_sidecar_that_is_not_a_plain_npz_is_refused(tmp_path, content):
    side = tmp_path / "seg.npz"
    if content is None:
        np.savez(side, count=np.array(1), segment0_slip=np.array([object()], dtype=object))
    else:
        side.write_bytes(content)
    toml = small_files(tmp_path)
    text = toml.read_text()
    toml.write_text(text.split("[rupture]")[0] + '[rupture]\nsegments = "seg.npz"\n\n[crust]' + text.split("[crust]")[1])
    with pytest.raises(brontide.InputError, match="is not a segments file written by Scenario.save"):
        brontide.Scenario.load(toml)


def _missing_srf(text):
    return text.split("[rupture]")[0] + '[rupture]\nsrf = "gone.srf"\nstress_drop_bars = 50.0\n\n[crust]' + \
        text.split("[crust]")[1]


def _missing_sidecar(text):
    return text.split("[rupture]")[0] + '[rupture]\nsegments = "gone.npz"\n\n[crust]' + text.split("[crust]")[1]


def _missing_crust(text):
    return text.replace('"crust.txt"', '"gone.txt"')


@pytest.mark.parametrize("edit_text, field", [(_missing_srf, "[rupture] srf"), (_missing_sidecar, "[rupture] segments"),
                                              (_missing_crust, "[crust] velocity_model")],
                         ids=["srf", "segments", "crust"])
def test_a_missing_file_is_reported_with_the_scenario_line_that_names_it(tmp_path, edit_text, field):
    toml = small_files(tmp_path)
    text = edit_text(toml.read_text())
    toml.write_text(text)
    line = next(i for i, t in enumerate(text.split("\n"), 1) if "gone." in t)
    with pytest.raises(brontide.InputError) as e:
        brontide.Scenario.load(toml)
    assert str(e.value).startswith(f"{toml}:{line}: {field} = 'gone."), str(e.value)
    assert "does not exist" in str(e.value)


def test_a_crust_in_metres_is_refused_pointing_to_metres_true(tmp_path):
    toml = small_files(tmp_path)
    crust = tmp_path / "crust.txt"
    rows = crust.read_text().split("\n")
    metric = [rows[0]] + [" ".join(str(float(w) * 1000) if k < 4 else w for k, w in enumerate(r.split()))
                          if r and not r.startswith("#") else r for r in rows[1:]]
    crust.write_text("\n".join(metric))
    with pytest.raises(brontide.InputError, match=r"crust.txt:\d+: vp = 3500: .*metres = true"):
        brontide.Scenario.load(toml)
    toml.write_text(toml.read_text().replace('velocity_model = "crust.txt"', 'velocity_model = "crust.txt"\nmetres = true'))
    assert brontide.Scenario.load(toml).crust == brontide.Scenario.load(DATA / "small.toml").crust
