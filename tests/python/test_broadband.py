"""Broadband records: the Green's function summation against a closed form, the bands, both runners and stores."""

import threading
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import broadband as bb
from brontide.merge import Motion, _low_pass_gain, merge

pytest.importorskip("pygrt")

DATA = Path(__file__).parent.parent / "data"

# -- a point source in a whole space ---------------------------------------------------------

VP, VS, RHO = 6.0, 3.46, 2.7  # km/s, km/s, g/cm³; Q high enough to be elastic
DEPTH_KM, STRIKE, DIP, RAKE, RISE_S, RUPTURE_S = 8.0, 100.0, 45.0, 110.0, 1.0, 2.0


def _moment_tensor(strike, dip, rake):
    """Unit double-couple moment tensor, x north, y east, z down (Aki & Richards, box 4.4)."""
    f, d, lam = np.radians([strike, dip, rake])
    sd, cd, s2d, c2d, sl, cl = np.sin(d), np.cos(d), np.sin(2 * d), np.cos(2 * d), np.sin(lam), np.cos(lam)
    xx = -(sd * cl * np.sin(2 * f) + s2d * sl * np.sin(f) ** 2)
    xy = sd * cl * np.cos(2 * f) + 0.5 * s2d * sl * np.sin(2 * f)
    xz = -(cd * cl * np.cos(f) + c2d * sl * np.sin(f))
    yy = sd * cl * np.sin(2 * f) - s2d * sl * np.cos(f) ** 2
    yz = -(cd * cl * np.sin(f) - c2d * sl * np.cos(f))
    zz = s2d * sl
    return np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]])


def _whole_space_displacement(xyz_km, moment_rate, dt):
    """Displacement (cm, x north, y east, z down) of a double couple in a homogeneous whole space, near,
    intermediate and far field (Aki & Richards eq. 4.29); moment_rate in dyne·cm/s sampled at dt from 0."""
    r = float(np.linalg.norm(xyz_km))
    g = np.asarray(xyz_km) / r
    rc, a, b = r * 1e5, VP * 1e5, VS * 1e5
    n = len(moment_rate)
    t = np.arange(n) * dt
    moment = np.cumsum(moment_rate) * dt

    def delayed(f, tau):
        return np.interp(t - tau, t, f, left=0.0)

    taus = np.arange(rc / a, rc / b, dt)
    near = sum(tau * delayed(moment, tau) for tau in taus) * dt
    m, d = _moment_tensor(STRIKE, DIP, RAKE), np.eye(3)
    u = np.zeros((3, n))
    k = 4 * np.pi * RHO
    for i in range(3):
        for p in range(3):
            for q in range(3):
                ggg = g[i] * g[p] * g[q]
                c_n = 15 * ggg - 3 * g[i] * d[p, q] - 3 * g[p] * d[i, q] - 3 * g[q] * d[i, p]
                c_ip = 6 * ggg - g[i] * d[p, q] - g[p] * d[i, q] - g[q] * d[i, p]
                c_is = -(6 * ggg - g[i] * d[p, q] - g[p] * d[i, q] - 2 * g[q] * d[i, p])
                c_fs = -(g[i] * g[p] - d[i, p]) * g[q]
                u[i] += m[p, q] * (c_n / (k * rc**4) * near
                                   + c_ip / (k * a**2 * rc**2) * delayed(moment, rc / a)
                                   + c_is / (k * b**2 * rc**2) * delayed(moment, rc / b)
                                   + ggg / (k * a**3 * rc) * delayed(moment_rate, rc / a)
                                   + c_fs / (k * b**3 * rc) * delayed(moment_rate, rc / b))
    return u


def _low_pass(acc, dt, f_match=1.0):
    n = 1 << int(np.ceil(np.log2(2 * acc.shape[-1])))
    spec = np.fft.rfft(acc, n=n, axis=-1) * _low_pass_gain(np.fft.rfftfreq(n, dt), f_match)
    return np.fft.irfft(spec, n=n, axis=-1)[..., : acc.shape[-1]]


@pytest.fixture(scope="module")
def whole_space_table():
    """Green's functions of a homogeneous whole space (two equal layers, no free surface), 1 km grid."""
    layer = [VP, VS, RHO, 1e5, 1e5]
    return bb.compute_table([[5.0, *layer], [0.0, *layer]], [DEPTH_KM], [11.0, 12.0, 13.0, 14.0],
                            f_max_hz=2.5, duration_s=30.0, latest_s=4.0, whole_space=True)


@pytest.mark.parametrize("distance_km", [12.0, 12.5], ids=["on-a-node", "between-nodes"])
def test_a_point_source_matches_the_whole_space_closed_form(whole_space_table, distance_km):
    # One subfault of 1e20 dyne·cm: our radiation coefficients, orientation (090, 000, up), units, rupture
    # delay, slip-rate pulse and distance interpolation against Aki & Richards' near + far field.
    table, az = whole_space_table, 35.0
    sub = bb._Subfaults(depth_index=np.array([0]), moment=np.array([1.0]), rupture_s=np.array([RUPTURE_S]),
                        rise_s=np.array([RISE_S]), strike=np.array([STRIKE]), dip=np.array([DIP]),
                        rake=np.array([RAKE]))
    ours = bb._station(table, sub, np.array([distance_km]), np.array([az]), 300)
    dtc = 0.0025
    tc = np.arange(int(60 / dtc)) * dtc - RUPTURE_S
    rate = np.where((tc >= 0) & (tc <= RISE_S), (1 - np.cos(2 * np.pi * tc / RISE_S)) / RISE_S, 0.0) * 1e20
    xyz = [distance_km * np.cos(np.radians(az)), distance_km * np.sin(np.radians(az)), -DEPTH_KM]
    u = _whole_space_displacement(xyz, rate, dtc)
    acc = np.gradient(np.gradient(np.stack([u[1], u[0], -u[2]]), dtc, axis=1), dtc, axis=1)
    step = round(table.dt / dtc)
    ref = _low_pass(acc, dtc)[:, ::step][:, :300]
    got = _low_pass(ours, table.dt)
    peak = np.abs(ref).max(axis=1)
    # Peaks within 3 %, the whole record within 5 % of the strongest component's peak.
    np.testing.assert_allclose(np.abs(got).max(axis=1), peak, rtol=0.03)
    assert np.abs(got - ref).max() < 0.05 * peak.max()
    # Spectra from 0.05 Hz to the matching frequency within 5 % of the band's largest value.
    f = np.fft.rfftfreq(4096, table.dt)
    fc = np.fft.rfftfreq(1 << 16, dtc)
    band = (f >= 0.05) & (f <= 1.0)
    for c in range(3):
        s_ours = np.abs(np.fft.rfft(ours[c], 4096))[band] * table.dt
        s_ref = np.interp(f[band], fc, np.abs(np.fft.rfft(acc[c], 1 << 16)) * dtc)
        assert np.abs(s_ours - s_ref).max() < 0.05 * s_ref.max(), c


def test_a_subfault_in_the_examples_crust_matches_the_librarys_own_synthesis(tmp_path):
    # The same point source through pygrt-kit's own summation (its radiation pattern, rotation to ZNE and
    # source convolution) in the example's layered crust with Q; compared as velocity, since the
    # library differentiates by finite differences (a few per cent low near 1 Hz at dt = 0.1 s).
    pygrt = pytest.importorskip("pygrt")
    obspy = pytest.importorskip("obspy")
    rows = bb._model_rows(brontide.Scenario.load(Path(__file__).parents[2] / "examples" / "scenario.toml"))
    depth, distance, az = 7.363961, 20.0, 35.0
    table = bb.compute_table(rows, [depth], [19.0, 20.0, 21.0], f_max_hz=2.5, duration_s=40.0, latest_s=4.0)
    sub = bb._Subfaults(depth_index=np.array([0]), moment=np.array([1.0]), rupture_s=np.array([RUPTURE_S]),
                        rise_s=np.array([RISE_S]), strike=np.array([STRIKE]), dip=np.array([DIP]),
                        rake=np.array([RAKE]))
    n = 400
    acc = bb._station(table, sub, np.array([distance]), np.array([az]), n)
    spec = np.fft.rfft(acc, n=4096, axis=-1)
    f = np.fft.rfftfreq(4096, table.dt)
    spec[:, 0] = 0.0
    spec[:, 1:] /= 2j * np.pi * f[1:]
    ours = _low_pass(np.fft.irfft(spec, n=4096, axis=-1)[:, :n], table.dt)
    np.savetxt(tmp_path / "crust", rows)
    lib = pygrt.PyModel1D(grn=tmp_path / "grn", modelpath=tmp_path / "crust")
    lib.greenfn(depsrc=depth, deprcv=0.0, dists=[distance], nt=600, dt=table.dt, freqband=(-1, 2.5),
                gf_source=["DC"], nthreads=1, print_log=False)
    node = next(p for p in (tmp_path / "grn").iterdir() if p.is_dir())
    # Its cosine pulse rising and falling over half the rise time each is our pulse; the moment is 1e20.
    pygrt.PyModel1D(grn=node).syn(azimuth=az, output_path=tmp_path / "syn", scale=1e20, strike=STRIKE, dip=DIP,
                                  rake=RAKE, time_function=f"c/{RISE_S / 2}/{RISE_S / 2}+d{RUPTURE_S}", zne=True)
    ref = _low_pass(np.stack([obspy.read(str(tmp_path / "syn" / f"{c}.sac"))[0].data[:n].astype(float)
                              for c in "ENZ"]), table.dt)
    peak = np.abs(ref).max(axis=1)
    np.testing.assert_allclose(np.abs(ours).max(axis=1), peak, rtol=0.02)
    assert np.abs(ours - ref).max() < 0.03 * peak.max()


def test_a_subfaults_own_slip_rate_function_gives_its_spectrum(whole_space_table):
    # One subfault whose segment keeps a boxcar slip-rate function (an SRF's samples, 0.8 s long) against
    # the cosine pulse of its 1 s rise time, at the same station: the records' spectra differ by the ratio
    # of the two pulses' closed forms, sinc(f T_b) e^{-iπf T_b} over the cosine pulse's, within 1 % where
    # the boxcar's spectrum is not near a zero; the boxcar's height does not count (its area is the slip).
    table, az, n, step, count = whole_space_table, 35.0, 300, 0.02, 40
    seg = brontide.Segment(longitude_deg=0.0, latitude_deg=0.0, strike_deg=STRIKE, dip_deg=DIP, rake_deg=RAKE,
                           top_depth_km=DEPTH_KM - 0.35, subfault_length_km=1.0, subfault_width_km=1.0,
                           hypocentre_along_strike_km=0.0, hypocentre_down_dip_km=0.5, slip=[[100.0]],
                           rise_time_s=[[RISE_S]], rupture_time_s=[[RUPTURE_S]], stress_drop_bars=50.0,
                           slip_rate_cm_s=np.full((1, 1, count), 123.0), slip_rate_dt_s=step)
    s = table.damping_per_s + 2j * np.pi * np.arange(table.n_freq) / (table.n_fft * table.dt)
    kw = dict(depth_index=np.array([0]), moment=np.array([1.0]), rupture_s=np.array([RUPTURE_S]),
              rise_s=np.array([RISE_S]), strike=np.array([STRIKE]), dip=np.array([DIP]), rake=np.array([RAKE]))
    hann = bb._station(table, bb._Subfaults(**kw), np.array([12.5]), np.array([az]), n)
    box = bb._station(table, bb._Subfaults(**kw, pulse=bb._pulses([seg], s)), np.array([12.5]), np.array([az]), n)
    f = np.fft.rfftfreq(4096, table.dt)
    ratio = np.fft.rfft(box, 4096) / np.fft.rfft(hann, 4096)
    # The line through the samples: a boxcar of count × step centred on the samples' middle.
    length, centre = count * step, 0.5 * (count - 1) * step
    want = np.sinc(f * length) * np.exp(-2j * np.pi * f * (centre - 0.5 * RISE_S)) / bb._hann_amplitude(
        f.astype(complex), np.array([RISE_S]))[0]
    # From 0.1 Hz: three periods in the 30 s records, below which their spectra no longer stand for the pulses.
    band = (f >= 0.1) & (f <= 1.0) & (np.abs(np.sinc(f * length)) > 0.3)
    assert band.sum() > 100
    np.testing.assert_allclose(ratio[:, band], np.broadcast_to(want[band], (3, band.sum())), rtol=0.01)
    # Segments without functions take the cosine pulse: no pulses at all.
    assert bb._pulses([replace(seg, slip_rate_cm_s=None, slip_rate_dt_s=None)], s) is None


# -- the static offset: a point source in a homogeneous half-space against Okada (1985) -------------


def _okada_point_source(east_km, north_km, depth_km, strike, dip, rake, moment_dyne_cm, vp, vs, rho):
    """Surface displacement (cm; east, north, up) of a point shear dislocation in a homogeneous elastic
    half-space: Okada (1985), "Surface deformation due to shear and tensile faults in a half-space",
    BSSA 75, 1135-1154, the point-source formulas (strike-slip and dip-slip parts, potency U dS = M0 / μ).
    Okada's x runs along strike and y to its left (the fault dips towards -y)."""
    mu = rho * (vs * 1e5) ** 2
    lam = rho * (vp * 1e5) ** 2 - 2.0 * mu
    potency = moment_dyne_cm / mu
    u1, u2 = potency * np.cos(np.radians(rake)), potency * np.sin(np.radians(rake))
    phi = np.radians(strike)
    e, n, d = east_km * 1e5, north_km * 1e5, depth_km * 1e5
    x, y = e * np.sin(phi) + n * np.cos(phi), -e * np.cos(phi) + n * np.sin(phi)
    cd, sd = np.cos(np.radians(dip)), np.sin(np.radians(dip))
    p, q = y * cd + d * sd, y * sd - d * cd
    r = np.sqrt(x * x + y * y + d * d)
    a = mu / (lam + mu)
    i1 = a * y * (1 / (r * (r + d) ** 2) - x * x * (3 * r + d) / (r**3 * (r + d) ** 3))
    i2 = a * x * (1 / (r * (r + d) ** 2) - y * y * (3 * r + d) / (r**3 * (r + d) ** 3))
    i3 = a * x / r**3 - i2
    i4 = a * -x * y * (2 * r + d) / (r**3 * (r + d) ** 2)
    i5 = a * (1 / (r * (r + d)) - x * x * (2 * r + d) / (r**3 * (r + d) ** 2))
    ux = -u1 / (2 * np.pi) * (3 * x * x * q / r**5 + i1 * sd) - u2 / (2 * np.pi) * (3 * x * p * q / r**5 - i3 * sd * cd)
    uy = -u1 / (2 * np.pi) * (3 * x * y * q / r**5 + i2 * sd) - u2 / (2 * np.pi) * (3 * y * p * q / r**5 - i1 * sd * cd)
    uz = -u1 / (2 * np.pi) * (3 * x * d * q / r**5 + i4 * sd) - u2 / (2 * np.pi) * (3 * d * p * q / r**5 - i5 * sd * cd)
    return np.array([ux * np.sin(phi) - uy * np.cos(phi), ux * np.cos(phi) + uy * np.sin(phi), uz])


HALF_SPACE = [[5.0, VP, VS, RHO, 1e5, 1e5], [0.0, VP, VS, RHO, 1e5, 1e5]]  # one layer over its own kind
STATIC_DISTANCES_KM = [4.0, 12.0]


def _enu(table_or_static, coeffs, az):
    """Components j (DDZ .. SST, last axis) summed with radiation coefficients into east, north, up."""
    g = table_or_static
    a = coeffs
    z = a[0] * g[..., 0] + a[1] * g[..., 2] + a[2] * g[..., 5]
    r = a[0] * g[..., 1] + a[1] * g[..., 3] + a[2] * g[..., 6]
    t = a[3] * g[..., 4] + a[4] * g[..., 7]
    saz, caz = np.sin(np.radians(az)), np.cos(np.radians(az))
    return np.array([r * saz + t * caz, r * caz - t * saz, z])


@pytest.fixture(scope="module")
def half_space_table():
    """A long record's table (120 s) for a source 8 km deep in a homogeneous half-space, 4 to 13 km away."""
    return bb.compute_table(HALF_SPACE, [DEPTH_KM], np.arange(4.0, 14.0), f_max_hz=2.5, duration_s=120.0,
                            latest_s=6.0)


def test_the_static_greens_functions_match_okada(tmp_path):
    # The static module's displacements, summed with our radiation coefficients and turned to east, north
    # and up, against the closed form: the same elastic half-space, so they agree to the library's
    # wavenumber integration (0.5 % of the largest component).
    pygrt = pytest.importorskip("pygrt")
    np.savetxt(tmp_path / "model", HALF_SPACE)
    static = bb._static_table(pygrt, str(tmp_path / "model"), str(tmp_path / "static.nc"), np.array([DEPTH_KM]),
                              np.array(STATIC_DISTANCES_KM), False)
    az = 35.0
    a = bb._coefficients(np.array([STRIKE]), np.array([DIP]), np.array([RAKE]), np.array([az]))[:, 0]
    for j, r in enumerate(STATIC_DISTANCES_KM):
        ours = _enu(static[0, j], a, az)  # for the table's unit moment, 1e20 dyne·cm
        ref = _okada_point_source(r * np.sin(np.radians(az)), r * np.cos(np.radians(az)), DEPTH_KM, STRIKE, DIP,
                                  RAKE, 1e20, VP, VS, RHO)
        np.testing.assert_allclose(ours, ref, atol=0.005 * np.abs(ref).max())


@pytest.mark.parametrize("distance_km", STATIC_DISTANCES_KM)
def test_the_low_band_keeps_the_static_offset_of_okada(half_space_table, distance_km):
    # The low band of a long record (the merge's low-pass of our sum), integrated twice: its final
    # displacement is the permanent offset, which must be Okada's for the same source. The table's
    # lowest frequencies come from its static Green's functions and its sum is taken at damped
    # frequencies and undone once (see the module), so nothing drifts: over the last 20 s the displacement
    # moves by less than 2 % of the offset (a drift of the velocity would carry it off over a long record).
    # Tolerance: 3 % of the station's largest component, the accuracy of the library's lowest
    # frequencies (about 1 % of the peak displacement, which is 3 to 10 times the offset here).
    table, az, dt = half_space_table, 35.0, 0.05
    sub = bb._Subfaults(depth_index=np.array([0]), moment=np.array([1.0]), rupture_s=np.array([5.0]),
                        rise_s=np.array([RISE_S]), strike=np.array([STRIKE]), dip=np.array([DIP]),
                        rake=np.array([RAKE]))
    n_low = int(round(120.0 / table.dt)) + 1
    low = bb._station(table, sub, np.array([distance_km]), np.array([az]), n_low)[:, None, :]
    n = int(round(120.0 / dt)) + 1
    rec = bb.band_records(np.zeros((3, 1, n), np.float32), dt, Motion(low, table.dt), "low").astype(float)[:, 0]
    disp = np.cumsum(np.cumsum(rec, axis=-1) * dt, axis=-1) * dt
    ref = _okada_point_source(distance_km * np.sin(np.radians(az)), distance_km * np.cos(np.radians(az)), DEPTH_KM,
                              STRIKE, DIP, RAKE, 1e20, VP, VS, RHO)
    np.testing.assert_allclose(disp[:, -1], ref, atol=0.03 * np.abs(ref).max())
    last = disp[:, -int(20.0 / dt):]
    assert np.ptp(last, axis=-1).max() < 0.02 * np.abs(ref).max()
    # Broadband records keep it: the merge high-passes the stochastic records (gain (f/f_match)^8), which
    # leaves their displacement no offset. Here a burst of noise far stronger than the low band.
    t = np.arange(n) * dt
    noise = np.random.default_rng(1).normal(size=(3, 1, n)) * np.exp(-(((t - 30.0) / 8.0) ** 2))
    noise *= 50.0 * np.abs(rec).max() / np.abs(noise).max()
    both = bb.band_records(noise.astype(np.float32), dt, Motion(low, table.dt), "broadband").astype(float)[:, 0]
    final = (np.cumsum(np.cumsum(both, axis=-1) * dt, axis=-1) * dt)[:, -1]
    np.testing.assert_allclose(final, disp[:, -1], atol=0.01 * np.abs(ref).max())


# -- bands, runners and stores on the small scenario -----------------------------------------------


@pytest.fixture(scope="module")
def high(small, stations):
    return brontide.simulate(small, stations, threads=1, progress=False)


@pytest.fixture(scope="module")
def broadband(small, stations):
    return brontide.simulate(small, stations, threads=1, progress=False, band="broadband")


def test_the_bands_add_up_and_keep_the_records_grid(small, stations, high, broadband):
    low = brontide.simulate(small, stations, threads=1, progress=False, band="low")
    for rec in (low, broadband):
        assert rec.acceleration.shape == high.acceleration.shape and rec.acceleration.dtype == np.float32
        assert rec.dt == high.dt and rec.fingerprint != high.fingerprint
    assert low.fingerprint != broadband.fingerprint
    assert "brontide_band" not in high.provenance
    assert low.provenance["brontide_band"] == "low" and broadband.provenance["brontide_band"] == "broadband"
    assert broadband.provenance["brontide_greens_functions"].startswith("pygrt-kit ")
    # The merge's two gains add up to one: broadband = low band + high-passed stochastic records.
    high_passed = merge(Motion(np.zeros_like(high.acceleration), float(small.record.dt)),
                        Motion(high.acceleration, float(small.record.dt)))
    np.testing.assert_allclose(broadband.acceleration, low.acceleration + high_passed.acceleration,
                               atol=1e-4 * float(np.abs(broadband.acceleration).max()))
    # Low-frequency records start at the origin: nothing before the first possible arrival.
    assert np.all(np.isfinite(low.acceleration)) and np.abs(low.acceleration).max() > 0
    assert brontide.simulate(small, stations, threads=1, progress=False, band="high") == high


def test_slip_rate_functions_change_the_low_band_only(small, stations, high):
    # The scenario's segments given their own slip-rate functions (0.5 s boxcars, shorter than every
    # rise time, 0.8 to 1.5 s): the stochastic records stay bit for bit, the low band takes them (from
    # 0.6 to 1.2 Hz a 0.5 s boxcar's spectrum stays above 0.5, where the cosine pulses of the longer rise
    # times fall well below it: more motion there), and records of the two never share a store.
    segs = tuple(replace(sg, slip_rate_cm_s=np.ones((*sg.shape, 10), np.float32), slip_rate_dt_s=0.05)
                 for sg in small.segments)
    boxcars = replace(small, segments=segs)
    assert np.array_equal(brontide.simulate(boxcars, stations, threads=1, progress=False).acceleration,
                          high.acceleration)
    low = brontide.simulate(small, stations, threads=1, progress=False, band="low")
    low_box = brontide.simulate(boxcars, stations, threads=1, progress=False, band="low")
    assert low_box.fingerprint != low.fingerprint
    f = np.fft.rfftfreq(low.n_time, low.dt)
    near = (f > 0.6) & (f < 1.2)
    power = [np.sum(np.abs(np.fft.rfft(r.acceleration, axis=-1))[..., near] ** 2) for r in (low, low_box)]
    assert power[1] > power[0]


@pytest.mark.parametrize("threads, chunk_size", [(2, 1), (1, 4)], ids=["2-threads-chunks-of-1", "1-thread-chunks-of-4"])
def test_broadband_records_do_not_depend_on_threads_or_chunks(small, stations, broadband, threads, chunk_size):
    rec = brontide.simulate(small, stations, threads=threads, chunk_size=chunk_size, progress=False,
                            band="broadband")
    assert np.array_equal(rec.acceleration, broadband.acceleration)


def test_a_broadband_store_resumes_and_refuses_the_stochastic_run(tmp_path, small, stations, broadband):
    path = tmp_path / "records.zarr"
    first = brontide.simulate(small, stations, threads=1, chunk_size=2, progress=False, band="broadband", store=path)
    again = brontide.simulate(small, stations, threads=1, progress=False, band="broadband", store=path)
    assert np.array_equal(first.acceleration, broadband.acceleration)
    assert np.array_equal(again.acceleration, broadband.acceleration)
    # The band and the Green's functions' library travel with the records into the files.
    broadband.save_npz(tmp_path / "records.npz")
    keys = ("brontide_band", "brontide_f_match_hz", "brontide_greens_functions")
    for kept in (brontide.Records.open(path), brontide.Records.open(tmp_path / "records.npz")):
        assert {k: kept.provenance[k] for k in keys} == {k: broadband.provenance[k] for k in keys}
    with pytest.raises(brontide.InputError):
        brontide.simulate(small, stations, threads=1, progress=False, store=path)



def test_a_resumed_run_takes_the_table_kept_beside_its_store(tmp_path, monkeypatch, small, stations, broadband):
    monkeypatch.setenv(bb.CACHE_ENV, "")  # no cache: the table comes from beside the store or not at all
    path = tmp_path / "records.zarr"
    brontide.simulate(small, stations, threads=1, progress=False, band="broadband", store=path)
    kept = Path(bb.kept_table_path(path))
    assert kept.is_file()

    def refuse(*args, **kwargs):
        raise AssertionError("the kept table was computed again")

    monkeypatch.setattr(bb, "compute_table", refuse)
    again = brontide.simulate(small, stations, threads=1, progress=False, band="broadband", store=path)
    assert np.array_equal(again.acceleration, broadband.acceleration)
    # A kept table of other inputs (here: another matching frequency) is not taken.
    Path(bb.kept_table_path(tmp_path / "other.zarr")).write_bytes(kept.read_bytes())
    with pytest.raises(AssertionError, match="computed again"):
        brontide.simulate(small, stations, threads=1, progress=False, band="broadband", f_match_hz=0.5,
                          store=tmp_path / "other.zarr")


def test_the_dask_runner_gives_the_thread_runners_broadband_records(tmp_path, small, stations, broadband):
    distributed = pytest.importorskip("distributed")
    from brontide import distributed as bd

    path = tmp_path / "records.zarr"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as c, \
            distributed.Client(c) as client:
        rec = bd.simulate(client, small, stations, chunk_size=2, progress=False, band="broadband")
        stored = bd.simulate(client, small, stations, chunk_size=2, progress=False, band="broadband", store=path)
    for r in (rec, stored):
        assert np.array_equal(r.acceleration, broadband.acceleration)
        assert r.fingerprint == broadband.fingerprint and r.provenance["brontide_band"] == "broadband"
    # The thread runner takes the Dask runner's store as its own.
    again = brontide.simulate(small, stations, threads=1, progress=False, band="broadband", store=path)
    assert np.array_equal(again.acceleration, broadband.acceleration)


def test_realisations_on_the_dask_runner_take_their_band_and_share_one_table(tmp_path, monkeypatch, small, stations):
    distributed = pytest.importorskip("distributed")
    from dataclasses import replace

    from brontide import distributed as bd

    monkeypatch.setenv(bb.CACHE_ENV, "")  # no cache: a table that is not shared is computed again
    toml = tmp_path / "bb.toml"
    toml.write_text((DATA / "small.toml").read_text() + '\n[broadband]\nband = "broadband"\nf_match_hz = 1.0\n')
    first = brontide.Scenario.load(toml)
    # Another realisation of the event with the same crust, rupture and record grid: the same table.
    second = replace(first, source=replace(first.source, corner_frequency_constant=2.0))
    computed = []
    compute = bb.compute_table
    monkeypatch.setattr(bb, "compute_table", lambda *a, **k: computed.append(1) or compute(*a, **k))
    path = tmp_path / "study.zarr"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as c, \
            distributed.Client(c) as client:
        # The scenarios' own band, as the single-realisation runner takes it.
        got = bd.simulate_many(client, [first, second], stations, chunk_size=2, progress=False)
        stored = bd.simulate_many(client, [first, second], stations, chunk_size=2, progress=False, store=path)
        assert len(computed) == 2  # one table per run, shared by its realisations
        expected = [bd.simulate(client, sc, stations, chunk_size=3, progress=False) for sc in (first, second)]
        # The arguments override the scenario's band, as for one realisation.
        low = bd.simulate_many(client, [small], stations, progress=False, band="low", f_match_hz=0.5)
        low_expected = bd.simulate(client, small, stations, progress=False, band="low", f_match_hz=0.5)
        # The store is refused to the stochastic band, and resumes from the one table kept in it.
        with pytest.raises(brontide.InputError, match="another list of scenarios"):
            bd.simulate_many(client, [first, second], stations, progress=False, band="high", store=path)
        assert len(list(path.glob("*.greens.npz"))) == 1
        _refuse_to_compute(monkeypatch)
        again = bd.simulate_many(client, [first, second], stations, progress=False, store=path)
        with pytest.raises(brontide.InputError, match="f_match_hz"):
            bd.simulate_many(client, [small], stations, progress=False, f_match_hz=0.5)  # the high band has none
    keys = ("brontide_band", "brontide_f_match_hz", "brontide_greens_functions")
    pairs = [*zip(got, expected), *zip(stored, expected), *zip(again, expected), (low[0], low_expected)]
    for records, reference in pairs:
        assert np.array_equal(records.acceleration, reference.acceleration)
        assert records.fingerprint == reference.fingerprint
        assert {k: records.provenance[k] for k in keys} == {k: reference.provenance[k] for k in keys}
    assert expected[0].provenance["brontide_band"] == "broadband" and low[0].provenance["brontide_band"] == "low"
    assert not np.array_equal(got[0].acceleration, got[1].acceleration)


def test_an_unknown_band_is_refused(small, stations):
    with pytest.raises(brontide.InputError, match="band"):
        brontide.simulate(small, stations, threads=1, progress=False, band="middle")


def test_the_command_line_runs_a_band_and_refuses_a_matching_frequency_without_one(tmp_path, capsys, broadband):
    from brontide.cli import main

    small, stations = str(DATA / "small.toml"), str(DATA / "small_stations.txt")
    assert main(["run", small, "--stations", stations, "--out", str(tmp_path), "--band", "broadband",
                 "--threads", "1", "--no-progress"]) == 0
    assert "band broadband" in capsys.readouterr().out
    rec = brontide.Records.open(tmp_path / "records.npz")
    assert np.array_equal(rec.acceleration, broadband.acceleration)
    assert rec.provenance["brontide_band"] == "broadband"
    # compare recognises the scenario of broadband records (their fingerprint hashes the band too).
    pytest.importorskip("pygmm")
    assert main(["compare", str(tmp_path), "--models", "BSSA14", "--periods", "1", "--plot-periods", "1",
                 "--threads", "1"]) == 0
    capsys.readouterr()
    assert main(["run", small, "--stations", stations, "--out", str(tmp_path / "x"), "--f-match", "0.5"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "--f-match" in err


# -- the cache of computed tables --------------------------------------------------------------


def _refuse_to_compute(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the table was computed again")

    monkeypatch.setattr(bb, "compute_table", refuse)


@pytest.mark.parametrize("env, xdg, expected", [
    (None, None, "~/.cache/brontide"),
    (None, "/x/cache", "/x/cache/brontide"),
    (None, "relative", "~/.cache/brontide"),  # relative XDG paths are to be ignored
    ("/y/tables", "/x/cache", "/y/tables"),
    ("", "/x/cache", None),  # set empty: no cache
], ids=["home", "xdg", "xdg-relative", "env", "off"])
def test_the_cache_folder(monkeypatch, env, xdg, expected):
    for name, value in ((bb.CACHE_ENV, env), ("XDG_CACHE_HOME", xdg)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    monkeypatch.setenv("HOME", "/home/u")
    assert bb.cache_dir() == (None if expected is None else expected.replace("~", "/home/u"))


def test_a_table_is_computed_once_then_taken_from_the_cache(tmp_path, monkeypatch, small, stations):
    monkeypatch.setenv(bb.CACHE_ENV, str(tmp_path / "cache"))
    first = bb.green_table(small, stations)
    (file,) = (tmp_path / "cache").iterdir()
    assert file.name == f"greens-{first.key}.npz"
    _refuse_to_compute(monkeypatch)
    again = bb.green_table(small, stations)
    assert again.key == first.key and np.array_equal(again.spectra, first.spectra)
    assert np.array_equal(again.s_time_s, first.s_time_s) and again.n_fft == first.n_fft
    # Other inputs (a matching frequency, fewer stations: another distance range) are another table.
    for kwargs in ({"f_match_hz": 0.5}, {}):
        with pytest.raises(AssertionError, match="computed again"):
            bb.green_table(small, stations[:1] if not kwargs else stations, **kwargs)
    # Switched off, nothing is read from or written to the cache.
    monkeypatch.setenv(bb.CACHE_ENV, "")
    with pytest.raises(AssertionError, match="computed again"):
        bb.green_table(small, stations)


def _damaged(good: bytes, table):
    import io

    other = io.BytesIO()  # a whole file with the right key whose arrays are of another grid
    np.savez(other, **{**{n: np.asarray(getattr(table, n)) for n in bb._TABLE_FIELDS},
                       "distances_km": table.distances_km + 1.0})
    nan = io.BytesIO()
    np.savez(nan, **{**{n: np.asarray(getattr(table, n)) for n in bb._TABLE_FIELDS},
                     "spectra": np.full_like(table.spectra, np.nan)})
    npy = io.BytesIO()  # one array, not an archive
    np.save(npy, table.spectra)
    flipped = bytearray(good)
    flipped[len(good) // 2] ^= 0xFF  # one byte of the spectra: the zip's CRC no longer holds
    return {"truncated": good[: len(good) // 2], "empty": b"", "not-a-zip": b"x" * 1000,
            "byte-flipped": bytes(flipped), "other-grid": other.getvalue(), "not-finite": nan.getvalue(), "npy": npy.getvalue()}


@pytest.mark.parametrize("damage", ["truncated", "empty", "not-a-zip", "byte-flipped", "other-grid", "not-finite",
                                    "npy"])
def test_a_damaged_cache_file_is_computed_again_and_replaced(tmp_path, monkeypatch, small, stations, damage):
    monkeypatch.setenv(bb.CACHE_ENV, str(tmp_path))
    table = bb.green_table(small, stations)
    file = tmp_path / f"greens-{table.key}.npz"
    good = file.read_bytes()
    file.write_bytes(_damaged(good, table)[damage])
    calls = []
    compute = bb.compute_table
    monkeypatch.setattr(bb, "compute_table", lambda *a, **k: calls.append(1) or compute(*a, **k))
    again = bb.green_table(small, stations)
    assert calls == [1] and np.array_equal(again.spectra, table.spectra)
    # The damaged file was replaced by a whole one, which the next run takes.
    assert np.array_equal(bb.green_table(small, stations).spectra, table.spectra) and calls == [1]


def test_a_cache_that_cannot_be_written_warns_and_the_run_goes_on(tmp_path, monkeypatch, small, stations):
    (tmp_path / "file").write_text("")
    monkeypatch.setenv(bb.CACHE_ENV, str(tmp_path / "file" / "cache"))  # under a file: no folder can be made
    with pytest.warns(brontide.BrontideWarning, match="could not be cached"):
        table = bb.green_table(small, stations)
    assert table.n_freq > 0


def test_a_reader_never_sees_a_partly_written_cache_file(tmp_path, monkeypatch, small, stations):
    # Two runs that computed the same table write it at once; a third reads meanwhile: each write is a
    # whole file renamed into place, so every read finds the table whole.
    monkeypatch.setenv(bb.CACHE_ENV, str(tmp_path))
    table = bb.green_table(small, stations)
    file = tmp_path / f"greens-{table.key}.npz"
    stop = threading.Event()

    def write():
        while not stop.is_set():
            bb._write_table(table, file)

    writers = [threading.Thread(target=write) for _ in range(2)]
    for w in writers:
        w.start()
    try:
        reads = [bb._load_table(file, table.key) for _ in range(30)]
    finally:
        stop.set()
        for w in writers:
            w.join()
    assert all(r is not None and np.array_equal(r.spectra, table.spectra) for r in reads)


# -- the band asked for in the scenario file ------------------------------------------------------


def test_the_scenario_files_band_gives_the_flags_records_and_stores(tmp_path, capsys, small, stations, high,
                                                                    broadband):
    from brontide.cli import main

    toml = tmp_path / "bb.toml"
    toml.write_text((DATA / "small.toml").read_text() + '\n[broadband]\nband = "broadband"\nf_match_hz = 1.0\n')
    sc = brontide.Scenario.load(toml)
    st = str(DATA / "small_stations.txt")
    # Python: the scenario's band is the run's default, and gives the flag's records, fingerprint and provenance.
    rec = brontide.simulate(sc, stations, threads=1, progress=False)
    assert np.array_equal(rec.acceleration, broadband.acceleration)
    assert rec.fingerprint == broadband.fingerprint and rec.provenance == broadband.provenance
    # The command line: a store begun from the file is the flag route's store (it resumes it, and is refused to
    # the high band), and --band high overrides the file.
    run = ["--stations", st, "--threads", "1", "--no-progress"]
    assert main(["run", str(toml), "--out", str(tmp_path / "a"), "--format", "zarr", *run]) == 0
    assert main(["run", str(DATA / "small.toml"), "--out", str(tmp_path / "a"), "--format", "zarr", "--band",
                 "broadband", *run]) == 0
    assert f"resuming, {len(stations)} of {len(stations)} done" in capsys.readouterr().out
    stored = brontide.Records.open(tmp_path / "a" / "records.zarr")
    assert np.array_equal(stored.acceleration, broadband.acceleration) and stored.fingerprint == broadband.fingerprint
    assert main(["run", str(DATA / "small.toml"), "--out", str(tmp_path / "a"), "--format", "zarr", *run]) == 2
    assert main(["run", str(toml), "--out", str(tmp_path / "h"), "--band", "high", *run]) == 0
    assert brontide.Records.open(tmp_path / "h" / "records.npz") == high
    # The scenario written beside the records asks for the band they hold.
    assert brontide.Scenario.load(tmp_path / "h" / "scenario.toml").band == "high"
    assert brontide.Scenario.load(tmp_path / "a" / "scenario.toml").band == "broadband"
    # A matching frequency for the high band is refused, from the file's band as from the flag's.
    capsys.readouterr()
    assert main(["run", str(toml), "--out", str(tmp_path / "x"), "--band", "high", "--f-match", "0.5", *run]) == 2
    assert "--f-match" in capsys.readouterr().err
