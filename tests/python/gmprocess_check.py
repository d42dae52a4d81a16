"""Reads brontide's run folders with USGS gmprocess, processes them with its default configuration and prints,
as JSON, per format and station whether every check passed (with the reasons it failed) and the RotD50 PGA
in cm/s^2. miniSEED and SAC folders are read file by file as gmprocess reads a folder of raw data, with the
event from event.xml; ASDF files through gmprocess's workspace, event and label included.

Run by test_gmprocess.py with the Python of gmprocess's own virtual environment (it does not import brontide):
``python gmprocess_check.py mseed=DIR sac=DIR asdf=DIR/records.h5``.
"""

import glob
import json
import logging
import os
import sys
import warnings

warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)

from gmprocess.core.scalar_event import ScalarEvent  # noqa: E402
from gmprocess.core.streamcollection import StreamCollection  # noqa: E402
from gmprocess.io.asdf.stream_workspace import StreamWorkspace  # noqa: E402
from gmprocess.io.read import read_data  # noqa: E402
from gmprocess.metrics.waveform_metric_collection import WaveformMetricCollection  # noqa: E402
from gmprocess.utils.config import get_config  # noqa: E402
from gmprocess.waveform_processing.processing import process_streams  # noqa: E402
from obspy import read_events  # noqa: E402


def folder_streams(folder, pattern):
    """The streams of the files `pattern` in `folder`, as gmprocess reads a folder of raw data."""
    streams = []
    for name in sorted(glob.glob(os.path.join(folder, pattern))):
        streams.extend(read_data(name))
    event = ScalarEvent.from_obspy(read_events(os.path.join(folder, "event.xml"))[0])
    return StreamCollection(streams), event


def workspace_streams(path):
    """The streams of the one event of the ASDF file `path`, under their label, as gmprocess's workspace reads them."""
    ws = StreamWorkspace.open(path)
    try:
        (event_id,) = ws.get_event_ids()
        labels = ws.get_labels()
        return ws.get_streams(event_id, labels=labels), ws.get_event(event_id), labels
    finally:
        ws.close()


def rotd50_pga(wml):
    """The RotD50 PGA of one station's metrics, in cm/s^2 (gmprocess gives %g)."""
    for metric in wml.metric_list:
        if metric.identifier == "PGA":
            return float(metric.values["RotD(percentile=50.0)"]) * 9.80665
    return None


def check(streams, event, config):
    processed = process_streams(streams, event, config)
    out = {}
    for st in processed:
        failures = sorted({tr.get_parameter("failure")["reason"] for tr in st if tr.has_parameter("failure")})
        out[st[0].stats.station] = {"passed": bool(st.passed), "failures": failures, "pga": None}
    wmc = WaveformMetricCollection.from_streams(processed, event, config)
    for wml, path in zip(wmc.waveform_metrics, wmc.stream_paths):
        out[path.split("/")[0].split(".")[1]]["pga"] = rotd50_pga(wml)  # NET.STA/NET.STA.LOC.CHA_TAG
    return out


def main(argv):
    config = get_config()
    # Processing and its checks as configured by default; of the metrics, the one compared (the others cost
    # about half a minute a station).
    config["metrics"]["components_and_types"] = {"rotd": ["pga"]}
    result = {}
    for item in argv:
        fmt, path = item.split("=", 1)
        if fmt == "asdf":
            streams, event, labels = workspace_streams(path)
            result[fmt] = {"labels": labels, "stations": check(streams, event, config)}
        else:
            streams, event = folder_streams(path, "*.mseed" if fmt == "mseed" else "*.sac")
            result[fmt] = {"stations": check(streams, event, config)}
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1:])
