"""brontide validate: the tables against cases whose answers are known, compare's bias, recorded motions, the page."""

import base64
import csv
import dataclasses
import math
import shutil
import subprocess
import warnings
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import _bias, _cli_measures, cli, gmm, validation

pygmm = pytest.importorskip("pygmm")
pytest.importorskip("matplotlib")

# ECHO's Vs30 of 1100 m/s is beyond ASK14's recommended range: compare lets pygmm say so.
pytestmark = pytest.mark.filterwarnings("ignore:v_s30:UserWarning")

DATA = Path(__file__).resolve().parents[1] / "data"
PERIODS = [0.05, 0.2, 1.0]


def _run(folder: Path, seed: int):
    """The small scenario at `seed`, simulated and saved as a run directory; returns (records, scenario)."""
    folder.mkdir()
    text = (DATA / "small.toml").read_text().replace("seed = 7", f"seed = {seed}")
    (folder / "input.toml").write_text(text)
    scenario = brontide.Scenario.load(folder / "input.toml")
    stations = scenario.read_stations(DATA / "small_stations.txt")
    records = brontide.simulate(scenario, stations, threads=1, progress=False)
    records.save_npz(folder / "records.npz")
    scenario.save(folder / "scenario.toml")
    return records, scenario


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Two runs of the small scenario with different seeds: [(directory, records, scenario), ...]."""
    base = tmp_path_factory.mktemp("runs")
    return [(base / f"seed{s}", *_run(base / f"seed{s}", s)) for s in (7, 8)]


def _observed(records, scenario, path: Path, form: str = "asdf"):
    """The records relabelled as recorded motions, twice as strong: ALPHA renamed ZULU at its place (found by
    location), BRAVO renamed YANKEE and moved 50 km (matched to nothing). Written as an ASDF file, a folder
    of SAC files with stations.xml and event.xml, or a flatfile of measured values. The waveforms are
    written as exact float32 samples starting at the origin, so that the recorded side is the simulated one
    doubled, sample for sample."""
    st = records.stations
    names = ["ZULU" if n == "ALPHA" else "YANKEE" if n == "BRAVO" else n for n in st.name]
    lat = np.where(np.array(st.name) == "BRAVO", st.latitude_deg + 0.45, st.latitude_deg)
    moved = brontide.Stations(name=names, longitude_deg=st.longitude_deg, latitude_deg=lat, kappa_s=st.kappa_s,
                              q_frequency_exponent=st.q_frequency_exponent, vs30_m_s=st.vs30_m_s, seed=st.seed)
    observed = dataclasses.replace(records, acceleration=records.acceleration * np.float32(2.0), stations=moved)
    event = brontide.io.earthquake(scenario)
    if form == "asdf":
        brontide.io.write_records(observed, path, "asdf", event=event, sample_format="float32", pre_event_s=0)
    elif form == "sac":
        path.mkdir()
        brontide.io.write_records(observed, path, "sac", event=event, sample_format="float32", pre_event_s=0)
        brontide.io.write_metadata(observed, path, event)
    else:
        brontide.report.write_flatfile(observed, scenario, path, PERIODS)
    return path


def test_bias_is_compares_to_the_printed_digit(runs, capsys):
    (dir_a, rec_a, sc_a), (dir_b, rec_b, sc_b) = runs
    models = ["BSSA14", "ASK14"]
    # compare prints exactly the periods asked, per the bands asked
    assert cli.main(["compare", str(dir_a), "--models", *models, "--periods", "1", "0.05", "--plot-periods", "0.2",
                     "--bands", "0", "5", "50", "--threads", "1"]) == 0
    printed = capsys.readouterr().out.splitlines()
    table = [line.split() for line in printed if line.startswith("  ")]
    assert [row[0:2] for row in table[1:]] == [["0.05", "s"], ["1", "s"]]
    with open(dir_a / "compare" / "residuals.csv") as fh:
        rows = list(csv.DictReader(fh))
    assert {r["period_s"] for r in rows} == {"1", "0.05"} and {r["band_km"] for r in rows} == {"all", "0-5", "5-50"}

    one = validation.validate([(rec_a, sc_a)], models=models, periods_s=[0.05, 1.0], bands_km=((0, 5), (5, 50)),
                              threads=1)
    # the same numbers as compare's table, and so the same printed digits
    compared = {(r["model"], float(r["period_s"]), r["band_km"]): float(r["bias_ln"]) for r in rows}
    for r in one.residuals:
        band = "all" if r.band_km is None else f"{r.band_km[0]:g}-{r.band_km[1]:g}"
        if r.count:
            assert r.bias == pytest.approx(compared[(r.model, r.period_s, band)], rel=1e-5)
    cells = {token for row in table[1:] for token in row[2:] if token[0] in "+-"}
    assert {_bias.factor(r.bias).split()[0] for r in one.residuals if r.band_km is None} == cells

    # two runs of as many stations: the bias is the mean of the two; the scatter splits into within and between
    _, rows_b = _cli_measures.run_compare(dir_b, models, [0.05, 1.0], [1.0], dir_b / "c", threads=1)
    _, rows_a = _cli_measures.run_compare(dir_a, models, [0.05, 1.0], [1.0], dir_a / "c", threads=1)
    both = validation.validate([(rec_a, sc_a), (rec_b, sc_b)], models=models, periods_s=[0.05, 1.0], threads=1)
    for r, alone in zip((x for x in both.residuals if x.band_km is None),
                        (x for x in one.residuals if x.band_km is None)):
        a = next(x for x in rows_a if (x.model, x.period_s, x.band_km) == (r.model, r.period_s, None))
        b = next(x for x in rows_b if (x.model, x.period_s, x.band_km) == (r.model, r.period_s, None))
        assert alone.bias == a.bias  # one computation: the very same number
        assert r.bias == pytest.approx((a.bias + b.bias) / 2, abs=1e-12)
        assert r.between_std == pytest.approx(abs(a.bias - b.bias) / math.sqrt(2), abs=1e-12)
        # pooled within-event variance of two runs of n sites: ((n-1) s_a² + (n-1) s_b²) / (2n - 2)
        assert r.within_std == pytest.approx(math.sqrt((a.std**2 + b.std**2) / 2), rel=1e-12)
        assert r.ci90_low < r.bias < r.ci90_high and r.events == 2 and 0.2 < r.phi < 0.9 and 0.1 < r.tau < 0.7


def _with_horizontals(records, a, b):
    acc = np.zeros_like(records.acceleration)
    acc[0], acc[1] = a, b
    return dataclasses.replace(records, acceleration=acc)


def test_durations_and_ratio_of_records_with_known_answers(runs):
    _, records, scenario = runs[0]
    n, nt, dt = len(records), records.n_time, records.dt
    t = np.arange(nt) * dt
    # A 5 Hz sine between 1 s and 7 s: its Husid curve rises linearly (to within a ripple of a few ms), so
    # D5-75 = 0.70 x 6 s and D5-95 = 0.90 x 6 s. The same signal on both horizontals is motion along one
    # line: RotD100 = sqrt(2) x RotD50 exactly at every period (the median over 0..179 degrees of
    # |cos(theta - 45)| is cos 45).
    s = np.where((t >= 1.0) & (t < 7.0), np.sin(2 * np.pi * 5.0 * (t - 1.0)), 0.0) * 50.0
    line = np.broadcast_to(s, (n, nt)).astype(np.float32)
    v = validation.validate([(_with_horizontals(records, line, line), scenario)], models=["BSSA14"],
                            periods_s=PERIODS, threads=1)
    np.testing.assert_allclose(v.durations_simulated, np.broadcast_to([4.2, 5.4], (n, 2)), atol=0.02)
    # the residuals against Afshari & Stewart (2016), recomputed from pygmm here
    vs30 = np.where(np.isnan(records.stations.vs30_m_s), 760.0, records.stations.vs30_m_s)
    for k, (measure, field) in enumerate((("D5-75", "D_5t75"), ("D5-95", "D_5t95"))):
        model = [pygmm.AfshariStewart2016(pygmm.Scenario(mag=scenario.magnitude(), dist_rup=float(r), v_s30=float(x),
                                                         mechanism="RS")).duration[field]
                 for r, x in zip(records.rrup_km, vs30)]
        row = next(r for r in v.durations if r.measure == measure and r.band_km is None)
        assert row.count == n
        assert row.bias == pytest.approx(np.mean(np.log(v.durations_simulated[:, k] / np.array(model))), abs=1e-12)
    for r in v.ratio:
        assert r.ratio == pytest.approx(math.sqrt(2.0), rel=1e-6) and r.count == n
        assert r.ln_std == pytest.approx(0.0, abs=1e-6)
    assert [r.model_ratio for r in v.ratio] == pytest.approx(np.exp([0.171, 0.187, 0.216]), abs=1e-3)
    assert not next(x for x in v.verdicts if x.check.startswith("RotD100/RotD50")).passed

    # Circular motion (a cosine and a sine of one frequency, under a smooth envelope) shakes every direction
    # alike: RotD100 / RotD50 is 1 (to the oscillators' transients).
    envelope = np.sin(np.pi * t / t[-1]) ** 2 * 50.0
    phase = 2 * np.pi * 3.0 * t
    a = np.broadcast_to(envelope * np.cos(phase), (n, nt)).astype(np.float32)
    b = np.broadcast_to(envelope * np.sin(phase), (n, nt)).astype(np.float32)
    v = validation.validate([(_with_horizontals(records, a, b), scenario)], models=["BSSA14"], periods_s=PERIODS,
                            threads=1)
    assert [r.ratio for r in v.ratio] == pytest.approx([1.0] * len(PERIODS), abs=0.02)


def test_correlation_of_residuals_built_with_a_known_correlation():
    # Residuals whose within-event sample correlation is exactly C: orthonormal columns, each of zero mean
    # within every event, mixed by the Cholesky factor of C; then large event terms added, which the
    # within-event correlation must take out.
    rng = np.random.default_rng(3)
    events = np.repeat([0, 1, 2], 30)
    c = np.array([[1.0, 0.8, 0.3], [0.8, 1.0, 0.5], [0.3, 0.5, 1.0]])
    m = rng.standard_normal((events.size, 3))
    for e in range(3):
        m[events == e] -= m[events == e].mean(axis=0)
    q, _ = np.linalg.qr(m)
    resid = q @ np.linalg.cholesky(c).T + np.array([[2.0, -1.0, 0.5], [-3.0, 1.5, 0.0], [0.7, 2.2, -1.0]])[events]
    rho, count = validation.within_event_correlation(resid, events)
    np.testing.assert_allclose(rho, c, atol=1e-12)
    assert (count == events.size).all()
    # A missing residual leaves that record out of its pairs only; its event's term at that period is the
    # mean of the others.
    resid[5, 1] = np.nan
    rho, count = validation.within_event_correlation(resid, events)
    assert count[0, 2] == events.size and count[0, 1] == events.size - 1 and rho[0, 2] == pytest.approx(0.3)
    within = resid.copy()
    for e in range(3):
        within[events == e] -= np.nanmean(resid[events == e], axis=0)
    keep = np.isfinite(within[:, 1])
    assert rho[0, 1] == pytest.approx(np.corrcoef(within[keep, 0], within[keep, 1])[0, 1], rel=1e-12)
    model = gmm.correlation_model(PERIODS)
    assert (np.diag(model) == 1.0).all() and np.allclose(model, model.T) and (model[~np.eye(3, dtype=bool)] < 1).all()


@pytest.mark.parametrize("form, name", [("asdf", "observed.h5"), ("sac", "observed"), ("flatfile", "observed.csv")])
def test_recorded_motions_are_matched_and_give_their_residuals(runs, tmp_path, form, name):
    pytest.importorskip("obspy")
    if form == "asdf":
        pytest.importorskip("pyasdf")
    _, records, scenario = runs[0]
    path = _observed(records, scenario, tmp_path / name, form)
    v = validation.validate([(records, scenario)], names=["seed7"], models=["BSSA14"], periods_s=PERIODS,
                            observed=path, threads=1)
    rc = v.records
    assert rc is not None
    matched = dict(zip(rc.stations, zip(rc.observed_stations, rc.matched_by)))
    net = "" if form == "flatfile" else "SY"
    assert matched == {"ALPHA": (f"{net}.ZULU", "location"), "CHARLIE": (f"{net}.CHARLIE", "code"),
                       "DELTA": (f"{net}.DELTA", "code"), "ECHO": (f"{net}.ECHO", "code"),
                       "FOXTROT": (f"{net}.FOXTROT", "code")}
    assert rc.unmatched == (f"{net}.YANKEE",) and rc.runs == ("seed7",) * 5
    if form == "flatfile":
        # A flatfile holds the values measured on the records as they were (2 x the raw simulation), which the
        # comparison reads as they are; the simulated side is processed (high-pass, taper) all the same.
        order = [list(records.stations.name).index(n) for n in rc.stations]
        table = brontide.measures.station_table(records, PERIODS, threads=1)
        h = records.acceleration[:2].astype(np.float64)
        nga = brontide.measures.rotd(h[0], h[1], records.dt, PERIODS, (50,), threads=1, band_limited=False)[:, 0]
        np.testing.assert_allclose(rc.rotd50_observed, 2 * nga[order], rtol=1e-6)
        np.testing.assert_allclose(rc.durations_observed, np.stack([table["d5_75_s"], table["d5_95_s"]], 1)[order],
                                   rtol=1e-6)
    else:
        # recorded = 2 x simulated, processed alike: ln(simulated / recorded) = -ln 2 at every period, per
        # record; the durations and kappa do not scale
        with np.errstate(divide="ignore"):
            per_record = np.log(rc.rotd50_simulated / rc.rotd50_observed)
        np.testing.assert_allclose(per_record, -math.log(2.0), atol=1e-5)
        rows = {(r.measure, r.period_s): r for r in rc.rows}
        for p in PERIODS:
            assert rows[("PSA", p)].bias == pytest.approx(-math.log(2.0), abs=1e-5) and rows[("PSA", p)].count == 5
        for measure in ("D5-75", "D5-95"):
            assert next(r for r in rc.rows if r.measure == measure).bias == pytest.approx(0.0, abs=1e-5)
        fas = [r for r in rc.rows if r.measure == "FAS"]
        # 8 s records at 50 samples/s: 0.2 Hz (above 1/8 s) to 20 Hz (0.8 x Nyquist) all take part
        assert [r.frequency_hz for r in fas] == list(validation.FAS_FREQUENCIES_HZ) and {r.count for r in fas} == {5}
        assert [r.bias for r in fas] == pytest.approx([-math.log(2.0)] * len(fas), abs=1e-5)
    # the effective kappa is the simulation's: at least the site kappa (the path adds to it)
    assert np.all(rc.kappa_simulated > 0.8 * records.stations.kappa_s[0])
    verdicts = {x.check: x.passed for x in v.verdicts}
    assert verdicts["RotD50 against the records"] is False
    if form == "flatfile":  # no waveforms, no kappa
        assert np.isnan(rc.kappa_observed).all() and "effective κ against the records" not in verdicts
    else:
        assert next(r for r in rc.rows if r.measure == "kappa").bias == pytest.approx(0.0, abs=1e-5)
        assert verdicts["effective κ against the records"] is True


def test_the_comparison_does_not_depend_on_the_pre_event_window_or_the_sample_format(runs, tmp_path):
    """One motion, written from the origin and with a 30 s window of zeros before it, as float32 values and as
    int32 counts, with or without the StationXML beside it, is the same record: processed alike, it has the
    spectrum of the simulated record itself. (Without StationXML, int32 SAC files hold SAC's nm/s², as their
    headers say.)"""
    pytest.importorskip("obspy")
    _, records, scenario = runs[0]
    periods = np.geomspace(0.01, 3.0, 12)
    event = brontide.io.earthquake(scenario)
    got = {}
    for pre_event_s in (0.0, 30.0):
        for sample_format in ("float32", "int32"):
            folder = tmp_path / f"{sample_format}-{pre_event_s:g}s"
            folder.mkdir()
            brontide.io.write_records(records, folder, "sac", event=event, sample_format=sample_format,
                                      pre_event_s=pre_event_s)
            brontide.io.write_metadata(records, folder, event, format="sac", sample_format=sample_format)
            for with_xml in (True, False):
                if not with_xml:
                    (folder / "stations.xml").unlink()
                v = validation.validate([(records, scenario)], models=["BSSA14"], periods_s=periods,
                                        observed=folder, threads=1)
                assert v.records is not None and len(v.records.stations) == len(records.stations)
                got[sample_format, pre_event_s, with_xml] = v.records
    simulated = got["float32", 0.0, True].rotd50_simulated
    for (sample_format, _, with_xml), rc in got.items():
        # the window of zeros before the origin changes nothing at all
        np.testing.assert_array_equal(rc.rotd50_observed, got[sample_format, 0.0, with_xml].rotd50_observed)
        np.testing.assert_array_equal(rc.rotd50_simulated, simulated)
        # float32 holds the records' own values: the same samples but for the rounding of ObsPy's removal of the
        # sensitivity (1e-16), the same result to the precision of the measures (1e-6). int32 rounds each sample by
        # at most half a count, 1.2e-6 of the channel's peak; a 5 %-damped oscillator's response to that is at most
        # 2 / (pi * 0.05) = 13 times it, 1.6e-5 of the peak, and RotD50 here stays above 1/10 of the peak up to
        # 3 s: within 2e-4 relative (the roundings add up to far less than that bound).
        rtol = 1e-6 if sample_format == "float32" else 2e-4
        np.testing.assert_allclose(rc.rotd50_observed, simulated, rtol=rtol)
        np.testing.assert_allclose(rc.durations_observed, rc.durations_simulated, rtol=max(rtol, 1e-6))
        np.testing.assert_allclose(rc.fas_observed, rc.fas_simulated, rtol=rtol)
        np.testing.assert_allclose(rc.kappa_observed, rc.kappa_simulated, rtol=rtol)


def test_a_miniseed_run_folder_gives_each_channel_one_description(runs, tmp_path):
    """`brontide run --format mseed` describes every channel twice, in SY.NAME.xml beside the station's records
    and in stations.xml: read back, each channel has one description (ObsPy warns of none more than one), and
    its int32 counts divided by that one gain are the simulated records. A second description that differs is
    named in a warning, and the first file's is used."""
    obspy = pytest.importorskip("obspy")
    from brontide.io._observed import read_waveform_folder

    _, records, scenario = runs[0]
    st = records.stations
    short = dataclasses.replace(records, stations=dataclasses.replace(st, name=[n[:5] for n in st.name]))
    folder = tmp_path / "mseed"
    folder.mkdir()
    event = brontide.io.earthquake(scenario)
    brontide.io.write_records(short, folder, "mseed", event=event)
    brontide.io.write_metadata(short, folder, event, format="mseed")
    assert (folder / "stations.xml").is_file() and (folder / "SY.ALPHA.xml").is_file()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        v = validation.validate([(short, scenario)], models=["BSSA14"], periods_s=PERIODS, observed=folder,
                                threads=1)
    assert not [w for w in seen if "more than one matching" in str(w.message)]
    assert not [w for w in seen if issubclass(w.category, brontide.BrontideWarning)]
    assert v.records is not None and len(v.records.stations) == len(st)
    np.testing.assert_allclose(v.records.rotd50_observed, v.records.rotd50_simulated, rtol=2e-4)
    # Another gain in stations.xml for ALPHA's east channel: named, and SY.ALPHA.xml's is used.
    before = {r.station: r.horizontals for r in read_waveform_folder(folder).records}
    inv = obspy.read_inventory(str(folder / "stations.xml"))
    inv.select(station="ALPHA", channel="*E")[0][0][0].response.instrument_sensitivity.value *= 2.0
    inv.write(str(folder / "stations.xml"), format="STATIONXML")
    with pytest.warns(brontide.BrontideWarning, match=r"SY\.ALPHA\.\w*\.\w+E is described otherwise in .*SY\.ALPHA\.xml"):
        again = read_waveform_folder(folder)
    for r in again.records:
        np.testing.assert_array_equal(r.horizontals, before[r.station])


class _Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.images, self.tags, self.refs = [], set(), []

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        for name, value in attrs:
            if name in ("src", "href") and tag != "img":
                self.refs.append(value)
        if tag == "img":
            self.images.append(dict(attrs)["src"])


def test_cli_writes_tables_and_a_self_contained_page(runs, tmp_path, capsys):
    pytest.importorskip("pyasdf")
    (dir_a, rec_a, sc_a), (dir_b, *_) = runs
    observed = _observed(rec_a, sc_a, tmp_path / "observed.h5")
    out = tmp_path / "report"
    assert cli.main(["validate", str(dir_a), str(dir_b), "--periods", *map(str, PERIODS), "--models", "BSSA14",
                     "CY14", "--bands", "0", "5", "50", "--records", str(observed), "--out", str(out),
                     "--threads", "1"]) == 0
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == str(out / "report.html") and all(line[:4] in ("pass", "FAIL") for line in printed[1:])
    with open(out / "models.csv") as fh:
        rows = list(csv.DictReader(fh))
    assert len(rows) == 2 * len(PERIODS) * 3 and {r["runs"] for r in rows if r["band_km"] == "all"} == {"2"}
    for name in ("durations.csv", "rotd_ratio.csv", "correlation.csv", "verdicts.csv", "records.csv",
                 "records_bias.csv"):
        assert (out / name).stat().st_size > 0
    with open(out / "records.csv") as fh:
        assert len(list(csv.DictReader(fh))) == 10  # five matched stations in each of the two runs
    text = (out / "report.html").read_text(encoding="utf-8")
    page = _Page()
    page.feed(text)
    # bias, sd, distance, durations, ratio, correlation, records: every one embedded
    assert len(page.images) == 7
    for src in page.images:
        assert src.startswith("data:image/png;base64,")
        assert base64.b64decode(src.split(",", 1)[1])[:8] == b"\x89PNG\r\n\x1a\n"
    assert page.refs == [] and not {"script", "link", "iframe", "object"} & page.tags
    assert "http://" not in text and "https://" not in text
    _shows_its_plots_in_a_browser(out / "report.html", tmp_path / "page.png")


def _shows_its_plots_in_a_browser(page, shot):
    """The page as a reader sees it: headless Chromium, no network, draws the figures.

    The figures' lines are drawn in the first colours of matplotlib's tab10 cycle
    (one per model, two here); nothing else on the page uses them, so finding many pixels of
    each in the screenshot shows that the embedded images were decoded and drawn.
    """
    browser = shutil.which("chromium")
    if browser is None:
        pytest.skip("chromium is not installed (scripts/setup.sh installs it)")
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--proxy-server=127.0.0.1:9", "--window-size=1300,6000", f"--screenshot={shot}",
                    page.as_uri()], check=True, capture_output=True, timeout=120)
    from matplotlib import image

    pixels = image.imread(shot)[..., :3]
    for colour in ("#1f77b4", "#ff7f0e"):  # the two models the page compares with
        rgb = np.array([int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5)])
        assert (np.abs(pixels - rgb).max(axis=-1) < 0.03).sum() > 100, colour


@pytest.mark.parametrize(
    "argv, message",
    [
        (lambda d: ["validate", str(d / "nowhere")], "holds no records"),
        (lambda d: ["validate", str(d), str(d)], "DIR: names one run directory twice"),
        (lambda d: ["validate", str(d), "--bands", "10", "5"], "--bands[1] = 5: edges must be finite"),
        (lambda d: ["validate", str(d), "--records", str(d / "none.h5")], "--records = "),
        (lambda d: ["validate", str(d), "--kappa-band", "20", "10"], "--kappa-band = '20 10'"),
        (lambda d: ["validate", str(d), "--periods", "0"], "--periods"),
    ],
    ids=["no-records", "twice", "bands", "records-missing", "kappa-band", "period"],
)
def test_bad_input_is_one_line_and_status_2(runs, capsys, argv, message):
    directory = runs[0][0]
    assert cli.main(argv(directory)) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("brontide: error: ") and message in err, err
