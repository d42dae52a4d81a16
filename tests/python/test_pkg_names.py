"""One convention across the package: writers take (object, path), bad input is brontide.InputError."""

from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide import gmm, measures
from brontide.io import write_srf, write_stations, write_velocity_model

DATA = Path(__file__).parent.parent / "data"


@pytest.mark.parametrize("write, part", [
    (write_srf, lambda sc: sc.segments),
    (write_velocity_model, lambda sc: sc.crust),
    (write_stations, lambda sc: sc.read_stations(DATA / "small_stations.txt")),
], ids=["srf", "crust", "stations"])
def test_writers_take_the_object_then_the_path_and_still_the_earlier_order(small, tmp_path, write, part):
    obj = part(small)
    write(obj, tmp_path / "new")
    write(tmp_path / "earlier", obj)
    write(obj, str(tmp_path / "text"))
    assert (tmp_path / "new").read_bytes() == (tmp_path / "earlier").read_bytes() == (tmp_path / "text").read_bytes()
    assert (tmp_path / "new").stat().st_size > 0


SOURCE = dict(magnitude=6.7, rake_deg=90.0, dip_deg=45.0, ztor_km=2.0, width_km=15.0)


@pytest.mark.parametrize("call", [
    lambda: measures.psa([0.0, np.nan], 0.01, [1.0]),
    lambda: measures.psa("not numbers", 0.01, [1.0]),
    lambda: measures.pgv([0.0, 1.0], "a tenth"),
    lambda: measures.rotd(np.zeros(5), np.zeros(6), 0.01, [1.0]),
    lambda: measures.smoothed_fas([1.0], 0.01),
    lambda: gmm.mechanism_from_rake(float("nan")),
    lambda: gmm.residual_table(np.ones((2, 2)), [gmm.Prediction("X", np.ones(1), np.ones((2, 1)), np.ones((2, 1)))],
                               [1.0, 2.0]),
], ids=["nan-record", "text-record", "text-dt", "shapes", "one-sample", "nan-rake", "table-shape"])
def test_bad_input_is_an_input_error(call):
    with pytest.raises(brontide.InputError):
        call()


def test_bad_model_input_is_an_input_error():
    pytest.importorskip("pygmm")
    with pytest.raises(brontide.InputError, match="model must be one of"):
        gmm.predict("XX", periods_s=[1.0], rjb_km=[1.0], rrup_km=[2.0], vs30_m_s=[760.0], **SOURCE)
