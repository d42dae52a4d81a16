"""Figures: drawn on Figure objects of their own, for every valid segment shape."""

import re
from pathlib import Path

import numpy as np
import pytest

import brontide
from brontide.cli import main

matplotlib = pytest.importorskip("matplotlib")

SMALL = Path(__file__).parent.parent / "data" / "small.toml"

GRIDS = {
    "one-row": {"slip": "[[100.0, 150.0, 80.0]]", "rise_time_s": "[[1.0, 1.2, 0.9]]",
                "rupture_time_s": "[[0.3, 0.0, 0.4]]", "stress_drop_bars": "[[50.0, 50.0, 50.0]]"},
    "one-column": {"slip": "[[100.0], [120.0]]", "rise_time_s": "[[1.0], [1.1]]",
                   "rupture_time_s": "[[0.0], [0.6]]", "stress_drop_bars": "[[50.0], [50.0]]"},
}


@pytest.mark.parametrize("shape", GRIDS)
def test_info_plots_a_segment_of_one_row_or_column(tmp_path, shape, capsys):
    # A one-row segment is valid (a fault one subfault deep); its rupture-time
    # panel has no contours to draw but the figure is still made.
    text = SMALL.read_text()
    for field, value in GRIDS[shape].items():
        text = re.sub(rf"^{field} = .*$", f"{field} = {value}", text, flags=re.M)
    scenario = tmp_path / "thin.toml"
    scenario.write_text(text)
    png = tmp_path / "rupture.png"
    assert main(["info", str(scenario), "--plot", str(png)]) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_figures_leave_the_backend_and_pyplot_alone(tmp_path):
    # A user's backend (here the PDF one) stays chosen, and no figure is left
    # open in pyplot's list.
    import matplotlib.pyplot as plt

    from brontide import plot

    before = matplotlib.get_backend()
    matplotlib.use("pdf", force=True)
    try:
        plot.plot_rupture(brontide.Scenario.load(SMALL), tmp_path / "rupture.png")
        n_time, dt = 200, 0.01
        t = np.arange(n_time) * dt
        acc = np.sin(2 * np.pi * 3.0 * t)[None, None, :] * np.ones((3, 1, 1))
        stations = brontide.Stations(name=["S1"], latitude_deg=[45.1], longitude_deg=[10.1], kappa_s=[0.04],
                                     q_frequency_exponent=[0.6], vs30_m_s=[760.0])
        records = brontide.Records(acceleration=acc.astype(np.float32), dt=dt, stations=stations,
                                   rjb_km=np.ones(1), rrup_km=np.ones(1), rhyp_km=np.ones(1), azimuth_deg=np.zeros(1))
        plot.plot_records(records, tmp_path / "records.png")
        assert matplotlib.get_backend().lower() == "pdf"
        assert plt.get_fignums() == []
    finally:
        matplotlib.use(before, force=True)
    for name in ("rupture.png", "records.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
