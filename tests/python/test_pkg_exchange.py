"""The forms seismologists exchange: the event (QuakeML) and stations (StationXML) beside the records, SAC
event and station headers, ASDF files, velocity and displacement."""

from dataclasses import replace

import numpy as np
import pytest

import brontide
from brontide.cli import main
from brontide.io import _asdf
from event_run import SMALL, STATIONS, records, scenario, short_stations  # noqa: F401 (fixtures)

ORIGIN = "2024-05-01T10:30:15.250000Z"  # the same time in UTC

obspy = pytest.importorskip("obspy")


def _run(scenario, stations, out, *extra):
    assert main(["run", str(scenario), "--stations", str(stations), "--out", str(out), "--no-progress",
                 *extra]) == 0


# -- the event and the stations -------------------------------------------------------------------


def test_event_xml_holds_the_scenarios_earthquake(tmp_path, scenario, short_stations):
    from obspy.io.quakeml.core import _validate as validate_quakeml
    from obspy.io.stationxml.core import validate_stationxml

    _run(scenario, short_stations, tmp_path, "--format", "npz")
    assert validate_quakeml(str(tmp_path / "event.xml"))
    assert validate_stationxml(str(tmp_path / "stations.xml"))[0]
    sc = brontide.Scenario.load(scenario)
    (event,) = obspy.read_events(str(tmp_path / "event.xml"))
    origin, magnitude = event.preferred_origin(), event.preferred_magnitude()
    lon, lat, depth = brontide.geometry.hypocentre(sc.segments)
    assert origin.time == obspy.UTCDateTime(ORIGIN)
    assert (origin.longitude, origin.latitude, origin.depth) == pytest.approx((lon, lat, depth * 1000))
    assert (magnitude.magnitude_type, magnitude.mag) == ("Mw", pytest.approx(sc.magnitude()))
    plane = event.preferred_focal_mechanism().nodal_planes.nodal_plane_1
    seg = sc.segments[0]
    assert (plane.strike, plane.dip, plane.rake) == pytest.approx((seg.strike_deg, seg.dip_deg, seg.rake_deg))
    assert event.event_descriptions[0].text == "Monte Test"
    assert event.creation_info.version == brontide.__version__
    assert sc.fingerprint() in event.comments[0].text


def test_event_table_round_trips_and_changes_no_record(tmp_path, scenario):
    sc = brontide.Scenario.load(scenario)
    assert (sc.origin_time, sc.event_name) == (ORIGIN, "Monte Test")
    sc.save(tmp_path / "again.toml")
    assert brontide.Scenario.load(tmp_path / "again.toml") == sc
    plain = brontide.Scenario.load(SMALL)
    assert (plain.origin_time, plain.event_name) == ("1970-01-01T00:00:00Z", "")
    assert plain.fingerprint() == sc.fingerprint()


def test_main_segment_gives_the_mechanism(scenario, records):
    # The main segment is the one of largest potency (slip x area): here the larger one, with less slip.
    sc = brontide.Scenario.load(scenario)
    small = replace(sc.segments[0], strike_deg=200.0, dip_deg=80.0, rake_deg=-10.0, subfault_length_km=1.0,
                    subfault_width_km=1.0)
    big = replace(sc.segments[0], longitude_deg=10.2, subfault_length_km=1.0, subfault_width_km=1.0,
                  slip=np.full((3, 5), 90.0), rise_time_s=np.ones((3, 5)), rupture_time_s=np.ones((3, 5)),
                  stress_drop_bars=np.ones((3, 5)), hypocentre_along_strike_km=0.0)
    two = replace(sc, segments=(small, big))
    plane = records.to_event(two).focal_mechanisms[0].nodal_planes.nodal_plane_1
    assert (plane.strike, plane.dip, plane.rake) == (big.strike_deg, big.dip_deg, big.rake_deg)


@pytest.mark.parametrize("quantity, unit", [("acceleration", "M/S**2"), ("velocity", "M/S"),
                                            ("displacement", "M")])
def test_stations_response_turns_the_values_into_si_units(records, quantity, unit):
    # A count is a centimetre (per second, per second squared): 100 counts per SI unit at every frequency.
    inv = records.to_inventory(network="XX", quantity=quantity)
    assert [s.code for s in inv[0]] == list(records.stations.name)
    ch = inv.select(station="ALPHA", channel="HNZ")[0][0][0]
    assert (ch.azimuth, ch.dip, ch.sample_rate) == (0.0, -90.0, 1 / records.dt)
    assert ch.response.instrument_sensitivity.input_units == unit
    stream = records.to_obspy(quantity=quantity).select(station="ALPHA")
    for tr in stream:
        tr.stats.network = "XX"
    values = records.integrate(quantity)[:, 0]
    exact = stream.copy().remove_sensitivity(inventory=inv)
    for c in range(3):
        assert np.allclose(exact[c].data, values[c] / 100, rtol=1e-6, atol=0)
    # remove_response divides in the frequency domain, where ObsPy leaves out the mean.
    output = {"acceleration": "ACC", "velocity": "VEL", "displacement": "DISP"}[quantity]
    spectral = stream.copy().remove_response(inventory=inv, output=output, taper=False, water_level=None)
    for c in range(3):
        si = values[c].astype(np.float64) / 100
        assert np.abs(spectral[c].data - (si - si.mean())).max() < 0.01 * np.abs(si).max()


# -- SAC headers -----------------------------------------------------------------------------------


def test_sac_files_carry_event_and_station_headers(tmp_path, scenario, short_stations, records):
    from obspy.geodetics import gps2dist_azimuth, locations2degrees

    _run(scenario, short_stations, tmp_path, "--format", "sac")
    sc = brontide.Scenario.load(scenario)
    lon, lat, depth = brontide.geometry.hypocentre(sc.segments)
    orientation = {"HNE": (90, 90), "HNN": (0, 90), "HNZ": (0, 0)}
    for i, name in enumerate(records.stations.name):
        for channel, (cmpaz, cmpinc) in orientation.items():
            tr = obspy.read(str(tmp_path / f"SY.{name}.{channel}.sac"))[0]
            h = tr.stats.sac
            # The pre-event window: the origin, header o, 30 s after the first sample.
            assert tr.stats.starttime == obspy.UTCDateTime(ORIGIN) - 30
            assert (h.kstnm, h.kcmpnm, h.kevnm, h.cmpaz, h.cmpinc) == (name, channel, "Monte Test", cmpaz, cmpinc)
            assert (h.idep, h.kuser0) == (8, "nm/s^2")  # SAC's "acceleration", in its unit
            assert (h.stla, h.stlo) == pytest.approx((records.stations.latitude_deg[i],
                                                      records.stations.longitude_deg[i]))
            assert (h.evla, h.evlo, h.evdp, h.mag, h.o) == pytest.approx((lat, lon, depth, sc.magnitude(), 30.0),
                                                                        abs=1e-4)
            # Epicentral distance and azimuths on the WGS84 ellipsoid, against ObsPy's own geodesic (SAC
            # keeps its headers in single precision).
            dist_m, az, baz = gps2dist_azimuth(lat, lon, h.stla, h.stlo)
            assert (h.dist, h.az, h.baz) == pytest.approx((dist_m / 1000, az, baz), rel=1e-4)
            assert h.gcarc == pytest.approx(locations2degrees(lat, lon, h.stla, h.stlo), rel=5e-3)
            n0 = round(30 / records.dt)
            whole = np.rint(records.acceleration[list(orientation).index(channel), i].astype(np.float64) * 1e7)
            assert np.array_equal(tr.data, np.concatenate([np.zeros(n0), whole]).astype(np.float32))


# -- ASDF ------------------------------------------------------------------------------------------


def test_asdf_file_holds_waveforms_stations_event_and_provenance(tmp_path, scenario, monkeypatch):
    pyasdf = pytest.importorskip("pyasdf")
    monkeypatch.setattr(_asdf, "_STATIONS_PER_WRITE", 4)  # the six stations in two writes
    _run(scenario, STATIONS, tmp_path, "--format", "asdf", "--quantity", "velocity", "--sample-format", "float32",
         "--pre-event-s", "0")
    sc = brontide.Scenario.load(scenario)
    rec = brontide.simulate(sc, sc.read_stations(STATIONS), threads=1, progress=False)
    velocity = rec.integrate("velocity")
    with _quiet():
        ds = pyasdf.ASDFDataSet(str(tmp_path / "records.h5"), mode="r")
    try:
        assert len(ds.events) == 1
        assert ds.events[0].preferred_magnitude().mag == pytest.approx(sc.magnitude())
        assert sorted(ds.waveforms.list()) == sorted(f"SY.{n}" for n in rec.stations.name)
        for i, name in enumerate(rec.stations.name):
            w = ds.waveforms[f"SY.{name}"]
            inv = w.StationXML
            assert [s.code for s in inv[0]] == [name]
            assert inv[0][0][0].response.instrument_sensitivity.input_units == "M/S"
            st = w[_asdf.waveform_tag(brontide.io.earthquake(sc))]
            assert [tr.stats.channel for tr in st] == ["HNE", "HNN", "HNZ"]
            for c, tr in enumerate(st):
                assert np.array_equal(tr.data, velocity[c, i])
                assert tr.stats.starttime == obspy.UTCDateTime(ORIGIN)
        item = ds.auxiliary_data.Provenance.brontide
        assert item.parameters["fingerprint"] == sc.fingerprint()
        assert item.parameters["unit"] == "cm/s"
        toml = tmp_path / "again.toml"
        toml.write_bytes(bytes(item.data[()]))
        assert brontide.Scenario.load(toml).fingerprint() == sc.fingerprint()
        assert ds.provenance.list() == ["brontide"]
    finally:
        del ds


def _read_back(out, fmt, name, sc):
    """The three traces of station `name` written in `fmt` into `out`, each with the sensitivity of its
    channel (counts per SI unit) as the StationXML beside it (or inside it) says."""
    if fmt == "mseed":
        return obspy.read(str(out / f"SY.{name}.mseed")), obspy.read_inventory(str(out / f"SY.{name}.xml"))
    if fmt == "sac":
        stream = obspy.Stream([obspy.read(str(out / f"SY.{name}.{c}.sac"))[0] for c in ("HNE", "HNN", "HNZ")])
        return stream, obspy.read_inventory(str(out / "stations.xml"))
    pyasdf = pytest.importorskip("pyasdf")
    with _quiet():
        ds = pyasdf.ASDFDataSet(str(out / "records.h5"), mode="r")
    try:
        w = ds.waveforms[f"SY.{name}"]
        return w[_asdf.waveform_tag(brontide.io.earthquake(sc))], w.StationXML
    finally:
        del ds


@pytest.mark.parametrize("form", ["int32", "float32"])
@pytest.mark.parametrize("fmt", ["mseed", "sac", "asdf"])
def test_samples_read_back_within_one_step_of_their_encoding(tmp_path, scenario, short_stations, records, fmt,
                                                            form):
    _run(scenario, short_stations, tmp_path, "--format", fmt, "--sample-format", form)
    sc = brontide.Scenario.load(scenario)
    n0 = round(30 / records.dt)  # the default pre-event window: 30 s of zeros before the origin
    outside = obspy.read_inventory(str(tmp_path / "stations.xml"))
    for i, name in enumerate(records.stations.name):
        stream, inventory = _read_back(tmp_path, fmt, name, sc)
        for c, tr in enumerate(stream):
            assert tr.stats.starttime == obspy.UTCDateTime(ORIGIN) - 30
            assert tr.data.size == n0 + records.acceleration.shape[-1] and not tr.data[:n0].any()
            gain = inventory.select(station=name, channel=tr.stats.channel)[0][0][0].response \
                .instrument_sensitivity.value
            # stations.xml beside the files says what the files say.
            assert outside.select(station=name, channel=tr.stats.channel)[0][0][0].response \
                .instrument_sensitivity.value == gain
            value = records.acceleration[c, i].astype(np.float64)
            got = tr.data[n0:].astype(np.float64) / gain * 100  # counts to m/s^2 to cm/s^2
            if fmt == "sac" and form == "int32":
                # SAC's unit, nm/s^2 (a gain of 1e9 per m/s^2), whole ones, in float32.
                assert gain == 1e9 and tr.data.dtype == np.float32 and tr.stats.sac.idep == 8  # iacc
                np.testing.assert_allclose(got, value, rtol=2.0**-24, atol=0.5e-7)
            elif form == "int32":
                # Counts: a power of ten per cm/s^2, the peak at most 2**22 counts, half a count off at most.
                assert tr.data.dtype == np.int32 and 2**22 / 10 < np.abs(tr.data).max() <= 2**22
                assert np.log10(gain / 100) == round(np.log10(gain / 100))
                assert np.abs(got - value).max() <= 0.5 * 100 / gain * (1 + 1e-9)
            else:  # the exact records, in cm/s^2 (SAC: a dependent variable of unknown type, iunkn)
                assert gain == 100 and tr.data.dtype == np.float32
                assert np.array_equal(tr.data[n0:], records.acceleration[c, i])
                if fmt == "sac":
                    assert (tr.stats.sac.idep, tr.stats.sac.kuser0) == (5, "cm/s^2")


def test_asdf_file_that_exists_is_refused_before_the_run(tmp_path, capsys):
    (tmp_path / "records.h5").write_bytes(b"earlier")
    assert main(["run", SMALL, "--stations", STATIONS, "--out", str(tmp_path), "--format", "asdf",
                 "--no-progress"]) == 2
    err = capsys.readouterr().err
    assert "records.h5" in err and "earlier run" in err and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["records.h5"]
    assert (tmp_path / "records.h5").read_bytes() == b"earlier"


def test_a_write_that_fails_half_way_leaves_no_file(tmp_path, records, monkeypatch):
    pytest.importorskip("pyasdf")
    calls = []
    stream = _asdf.to_stream

    def full_disk(*args, **kwargs):
        calls.append(1)
        if len(calls) > 1:
            raise OSError("No space left on device")
        return stream(*args, **kwargs)

    monkeypatch.setattr(_asdf, "_STATIONS_PER_WRITE", 2)
    monkeypatch.setattr(_asdf, "to_stream", full_disk)
    with pytest.raises(OSError, match="No space"):
        brontide.io.write_records(records, tmp_path / "records.h5", "asdf", event=_event_of(records))
    assert len(calls) == 2 and list(tmp_path.iterdir()) == []


# -- velocity and displacement ---------------------------------------------------------------------


@pytest.mark.parametrize("quantity", ["velocity", "displacement"])
def test_integration_of_a_gaussian_pulse_matches_its_closed_form(quantity):
    # Displacement d(t) = -2x/s·exp(-x²), x = (t - t0)/s: a Gaussian derivative, so every derivative has
    # no zero-frequency content and the spectrum (peak near 1/(π s√2) = 1.1 Hz) lies far above the 0.05 Hz
    # baseline corner, which it then leaves alone.
    dt, s, t0 = 0.01, 0.2, 20.0
    x = (np.arange(6000) * dt - t0) / s
    g = np.exp(-x**2)
    exact = {"displacement": -2 * x / s * g, "velocity": (4 * x**2 - 2) / s**2 * g}[quantity]
    acceleration = (-8 * x**3 + 12 * x) / s**3 * g
    got = brontide.io.integrate(np.stack([acceleration, -acceleration]), dt, quantity)
    assert got.dtype == np.float32 and got.shape == (2, 6000)
    for sign, row in zip((1, -1), got):
        assert np.abs(row - sign * exact).max() < 0.01 * np.abs(exact).max()


def test_baseline_corner_removes_a_constant_offset():
    # A constant 5 cm/s² for 40 s integrates to a parabola of 4000 cm of displacement, a drift no record
    # of ground motion has; the baseline high-pass leaves less than a hundredth of it.
    a = np.full(4000, 5.0)
    d = brontide.io.integrate(a, 0.01, "displacement")
    assert np.abs(d).max() < 0.01 * 0.5 * 5.0 * 40.0**2


@pytest.mark.parametrize("quantity, key", [("acceleration", "acceleration_cm_s2"), ("velocity", "velocity_cm_s"),
                                           ("displacement", "displacement_cm")])
def test_npz_names_the_quantity_and_its_unit(tmp_path, records, quantity, key):
    path = tmp_path / "r.npz"
    brontide.io.write_records(records, path, "npz", quantity=quantity)
    with np.load(path) as z:
        assert np.array_equal(z[key], records.integrate(quantity))
    if quantity == "acceleration":
        assert brontide.Records.open(path) == records
    else:
        with pytest.raises(brontide.InputError, match=f"holds {quantity} \\({key}\\), not acceleration"):
            brontide.Records.open(path)


def test_zarr_with_another_quantity_is_refused_before_the_run(tmp_path, capsys):
    assert main(["run", SMALL, "--stations", STATIONS, "--out", str(tmp_path / "o"), "--format", "zarr",
                 "--quantity", "velocity", "--no-progress"]) == 2
    assert "--quantity = 'velocity'" in capsys.readouterr().err
    assert not (tmp_path / "o").exists()


def _event_of(records):
    sc = brontide.Scenario.load(SMALL)
    return brontide.io.earthquake(sc)


def _quiet():
    import contextlib
    import warnings

    @contextlib.contextmanager
    def cm():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            yield

    return cm()


# -- the flatfile ----------------------------------------------------------------------------------


def test_flatfile_rows_hold_the_records_distances_and_measures(tmp_path, scenario, capsys):
    import csv

    _run(scenario, STATIONS, tmp_path, "--format", "npz")
    assert main(["measures", str(tmp_path), "--periods", "0.1", "1", "--flatfile"]) == 0
    with open(tmp_path / "flatfile.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    sc = brontide.Scenario.load(scenario)
    rec = brontide.Records.open(tmp_path / "records.npz")
    table = brontide.measures.station_table(rec, [0.1, 1.0])
    g = brontide.measures.STANDARD_GRAVITY_CM_S2

    def column(name):
        return np.array([float(r[name]) if r[name] else np.nan for r in rows])

    assert [r["Station Name"] for r in rows] == list(rec.stations.name)
    # Every numeric column names its unit.
    text = {"Earthquake Name", "Magnitude Type", "Station Name", "Scenario Fingerprint", "Earthquake Magnitude",
            "Mechanism Based on Rake Angle"}
    assert all("(" in name for name in rows[0] if name not in text), list(rows[0])
    # Distances as the records carry them, Rx and Ry0 too; values written exactly.
    for name, values in (("ClstD (km)", rec.rrup_km), ("Joyner-Boore Dist. (km)", rec.rjb_km),
                         ("HypD (km)", rec.rhyp_km), ("Epicentre to Site Azimuth (deg)", rec.azimuth_deg),
                         ("Rx (km)", rec.rx_km), ("Ry 0 (km)", rec.ry0_km),
                         ("Station Latitude (deg)", rec.stations.latitude_deg),
                         ("Vs30 (m/s) selected for analysis", rec.stations.vs30_m_s)):
        assert np.array_equal(column(name), values, equal_nan=True), name
    h = rec.acceleration[:2].astype(np.float64)
    v = rec.integrate("velocity")[:2].astype(np.float64)
    nga = brontide.measures.rotd(h[0], h[1], rec.dt, [0.1, 1.0], percentiles=(50,), band_limited=False)[:, 0]
    # The measures of `brontide measures` under their own names, NGA-West2's definitions under its names.
    for name, values in (("PGA Larger Horizontal (g)", table["pga_sampled_cm_s2"] / g),
                         ("PGV Larger Horizontal (cm/sec)", table["pgv_cm_s"]),
                         ("PGA (g)", brontide.measures.rotd_peak(h[0], h[1])[:, 0] / g),
                         ("PGV (cm/sec)", brontide.measures.rotd_peak(v[0], v[1])[:, 0]),
                         ("T0.100S (g)", nga[:, 0] / g), ("T1.000S (g)", nga[:, 1] / g),
                         ("T0.100S Band-Limited (g)", table["rotd50_0.1s_band_limited_cm_s2"] / g),
                         ("T1.000S Band-Limited (g)", table["rotd50_1s_band_limited_cm_s2"] / g),
                         ("Arias Intensity (m/sec)", table["arias_m_s"]), ("5-95% Duration (sec)", table["d5_95_s"])):
        assert np.array_equal(column(name), values), name
    # The recorded horizontals are two of the rotations: their larger peak lies between RotD0 and RotD100.
    lowest, highest = brontide.measures.rotd_peak(h[0], h[1], (0, 100)).T / g
    assert (lowest <= column("PGA (g)")).all() and (column("PGA Larger Horizontal (g)") <= highest).all()
    first = rows[0]
    # Single-precision quantities are written as such: no float32 noise in the digits.
    assert first["Earthquake Magnitude"] == str(np.float32(sc.magnitude()))
    assert (first["Earthquake Name"], first["Magnitude Type"], first["Mechanism Based on Rake Angle"]) == \
        ("Monte Test", "Mw", "2")  # rake 90°: reverse
    assert float(first["Depth to Top Of Fault Rupture Model (km)"]) == sc.segments[0].top_depth_km
    lon, lat, depth = brontide.geometry.hypocentre(sc.segments)
    assert float(first["Hypocenter Depth (km)"]) == depth
    # The hypocentral distance is the epicentral geodesic and the depth, at right angles.
    assert np.allclose(np.hypot(column("EpiD (km)"), depth), column("HypD (km)"), rtol=1e-6, atol=0)
    assert (tmp_path / "measures.csv").exists()


def test_flatfile_event_is_named_after_the_scenario_file_when_unnamed(tmp_path, capsys):
    import csv

    _run(SMALL, STATIONS, tmp_path, "--format", "npz")
    assert main(["measures", str(tmp_path), "--periods", "0.1", "--flatfile"]) == 0
    with open(tmp_path / "flatfile.csv", newline="") as fh:
        assert {r["Earthquake Name"] for r in csv.DictReader(fh)} == {"small"}


@pytest.mark.parametrize("periods, names", [
    ([0.0125, 0.013], ["T0.0125S", "T0.013S"]),
    ([0.01, 0.1, 10.0], ["T0.010S", "T0.100S", "T10.000S"]),
    ([1.0, 1.0000001], ["T1.000S", "T1.0000001S"]),
])
def test_period_columns_have_a_name_each(periods, names):
    from brontide.io import _flatfile

    assert [_flatfile.period_column(p) for p in periods] == names


@pytest.mark.parametrize("periods", [[0.1, 0.1], [1.0, 1.0, 2.0]], ids=["twice", "twice among others"])
def test_a_period_given_twice_is_refused(records, periods, scenario):
    from brontide import report

    with pytest.raises(brontide.InputError, match="is given twice"):
        report.flatfile_columns(records, brontide.Scenario.load(scenario), periods)
    with pytest.raises(brontide.InputError, match=r"periods_s = (1|0.1): is given twice"):
        brontide.measures.station_table(records, periods)


@pytest.mark.parametrize("rake, mechanism", [(0, 0), (-170, 0), (180, 0), (30, 0), (45, 3), (90, 2), (135, 3),
                                             (-90, 1), (-45, 4), (-135, 4), (270, 1)])
def test_mechanism_classes_of_nga_west2(rake, mechanism):
    from brontide.io import _flatfile

    assert _flatfile.mechanism(rake) == mechanism


def test_flatfile_needs_the_scenario(tmp_path, capsys):
    _run(SMALL, STATIONS, tmp_path, "--format", "npz")
    (tmp_path / "scenario.toml").unlink()
    assert main(["measures", str(tmp_path), "--flatfile", str(tmp_path / "f.csv")]) == 2
    assert "the flatfile needs the scenario" in capsys.readouterr().err
    assert not (tmp_path / "f.csv").exists() and not (tmp_path / "measures.csv").exists()
