"""Labelled records: Records as xarray datasets and back, selection by station name, labelled
intensity measures (a store of realisations as one dataset: test_distributed)."""

from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import measures

xr = pytest.importorskip("xarray")

DATA = Path(__file__).parent.parent / "data"


@pytest.fixture(scope="module")
def records(small, stations):
    return brontide.simulate(small, stations, threads=2, progress=False)


def test_dataset_carries_labels_units_and_provenance(records):
    ds = records.to_xarray()
    acc = ds["acceleration"]
    assert acc.dims == ("component", "station", "time")
    assert acc.dtype == np.float32 and acc.attrs["units"] == "cm/s^2"
    assert list(ds["component"].values) == ["090", "000", "up"]
    assert list(ds["station"].values) == list(records.stations.name)
    # time in seconds from the origin, one sample per dt
    assert ds["time"].attrs["units"] == "s"
    assert np.allclose(np.diff(ds["time"].values), records.dt) and ds["time"].values[0] == 0.0
    for name, values in [("latitude_deg", records.stations.latitude_deg), ("vs30_m_s", records.stations.vs30_m_s),
                         ("kappa_s", records.stations.kappa_s),
                         ("station_seed", records.stations.station_seeds().astype(str)),
                         ("rrup_km", records.rrup_km), ("rjb_km", records.rjb_km),
                         ("azimuth_deg", records.azimuth_deg)]:
        assert ds[name].dims == ("station",)
        np.testing.assert_array_equal(ds[name].values, values)
    assert ds["rrup_km"].attrs["units"] == "km" and ds["longitude_deg"].attrs["units"] == "degrees_east"
    assert ds.attrs["fingerprint"] == records.fingerprint and ds.attrs["brontide_version"] == brontide.__version__
    assert {k: ds.attrs[k] for k in records.provenance} == dict(records.provenance)
    # selection by name picks the same samples as the array index
    name = records.stations.name[3]
    np.testing.assert_array_equal(acc.sel(station=name, component="up").values, records.acceleration[2, 3])


def test_round_trip_is_exact(records):
    back = brontide.Records.from_xarray(records.to_xarray())
    assert back == records
    assert back.acceleration.dtype == np.float32 and back.dt == records.dt
    assert back.stations.seed == records.stations.seed and back.fingerprint == records.fingerprint
    assert back.provenance == records.provenance


def test_a_store_opened_by_xarray_reads_back_as_the_records(small, stations, records, tmp_path):
    pytest.importorskip("dask")
    path = tmp_path / "records.zarr"
    brontide.simulate(small, stations, threads=2, chunk_size=4, progress=False, store=path)
    stored = xr.open_zarr(path)
    assert brontide.Records.from_xarray(stored) == records
    # one layout on disk and in memory: the same labels with the same units
    memory = records.to_xarray()
    for name in ("acceleration", "time", "longitude_deg", "latitude_deg", "vs30_m_s", "rrup_km", "azimuth_deg"):
        assert stored[name].dims == memory[name].dims
        assert stored[name].attrs.get("units") == memory[name].attrs["units"], name


@pytest.mark.parametrize("change, field", [
    (lambda ds: ds.drop_vars("rrup_km"), "rrup_km"),
    (lambda ds: ds.assign_coords(station_seed=(ds["station_seed"].values.astype(np.uint64) + np.uint64(1))
                                 .astype(str)), "station_seed"),
    (lambda ds: ds.assign_coords(station_seed=ds["station_seed"].values.astype(np.uint64)), None),
    (lambda ds: ds.isel(component=[1, 0, 2]), "component"),
], ids=["missing-distance", "seed-not-from-name", "seeds-as-integers", "components-reordered"])
def test_from_xarray_refuses_a_dataset_that_is_not_records(records, change, field):
    if field is None:  # read as it is
        assert brontide.Records.from_xarray(change(records.to_xarray())) == records
        return
    with pytest.raises(brontide.InputError, match=field):
        brontide.Records.from_xarray(change(records.to_xarray()))


def test_a_dataset_goes_to_netcdf_without_netcdf4_and_back(records, tmp_path):
    # SciPy's netCDF3 writer has no 64-bit integers: the seeds travel as decimal text, losslessly.
    pytest.importorskip("scipy")
    records.to_xarray().to_netcdf(tmp_path / "r.nc", engine="scipy")
    with xr.open_dataset(tmp_path / "r.nc", engine="scipy") as ds:
        assert brontide.Records.from_xarray(ds.load()) == records


def test_sel_by_station_keeps_every_field_of_the_chosen_stations(records):
    names = [records.stations.name[4], records.stations.name[1]]
    picked = records.sel(station=names)
    assert picked.stations.name == tuple(names)
    np.testing.assert_array_equal(picked.acceleration, records.acceleration[:, [4, 1]])
    np.testing.assert_array_equal(picked.rhyp_km, records.rhyp_km[[4, 1]])
    assert picked.stations.station_seeds().tolist() == records.stations.station_seeds()[[4, 1]].tolist()
    assert picked.dt == records.dt and picked.fingerprint == records.fingerprint
    one = records.sel(station=names[0])
    assert len(one) == 1 and one == records.sel(station=[names[0]])
    with pytest.raises(brontide.InputError, match="NOWHERE"):
        records.sel(station="NOWHERE")


def test_labelled_measures_equal_the_array_functions(records):
    periods = [0.1, 0.3, 1.0]
    psa = records.psa(periods_s=periods)
    assert psa.dims == ("component", "station", "period")
    assert list(psa["period"].values) == periods and psa["period"].attrs["units"] == "s"
    np.testing.assert_array_equal(psa.values, measures.psa(records.acceleration, records.dt, periods))
    rotd = records.rotd(periods_s=periods)
    assert rotd.dims == ("station", "period") and rotd.attrs["percentile"] == 50.0
    expected = measures.rotd(records.acceleration[0], records.acceleration[1], records.dt, periods, (50,))[:, 0]
    np.testing.assert_array_equal(rotd.values, expected)
    name = records.stations.name[2]
    assert float(rotd.sel(station=name, period=0.3)) == expected[2, 1]
    assert float(rotd["rrup_km"].sel(station=name)) == records.rrup_km[2]
    pga = records.pga()
    assert pga.dims == ("component", "station") and pga.attrs["units"] == "cm/s^2"
    np.testing.assert_array_equal(pga.sel(component="000").values, measures.pga(records.acceleration[1]))
    np.testing.assert_array_equal(records.pgv().values, measures.pgv(records.acceleration, records.dt))
