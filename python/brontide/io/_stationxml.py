"""The stations of a set of records as an ObsPy Inventory, written as StationXML (``stations.xml``).

One network (``SY`` unless another code is given), one station per record at its
coordinates (elevation 0 m), and per station the channels HNE, HNN and HNZ (location
code empty) with their orientation (azimuth, and dip: 0 horizontal, -90 up in
SEED's convention) and sample rate.

Response: the records' values are taken as the counts of a flat instrument whose
one stage has no poles or zeros and a gain of 100 counts per SI unit, input unit
M/S**2 (M/S for velocity, M for displacement) and output unit COUNTS: a count is
1 cm/s² (1 cm/s, 1 cm), the unit brontide writes its records in. ObsPy's
``remove_sensitivity`` (and ``remove_response`` with ``output="ACC"``,
``"VEL"`` or ``"DISP"`` as the data are) then give the values in m/s² (m/s, m).
ObsPy is imported when an inventory is made.
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Any

from .._errors import InputError
from ..geometry import wrapped_longitude
from ._files import write_file
from ._quantity import check_quantity
from ._records import CHANNELS, ORIENTATIONS, QUANTITIES, RecordsLike

__all__ = ["to_inventory", "write_inventory", "COUNTS_PER_SI_UNIT", "unit_scales", "read_inventory"]

PathLike = str | os.PathLike[str]

#: Counts per m/s² (m/s, m) of the unit-gain response: the records are in cm/s² (cm/s, cm).
COUNTS_PER_SI_UNIT = 100.0


def _obspy_inventory() -> Any:
    with warnings.catch_warnings():  # ObsPy's import warns about its own use of entry points
        warnings.simplefilter("ignore", DeprecationWarning)
        from obspy.core import inventory
    return inventory


def to_inventory(records: RecordsLike, network: str = "SY", quantity: str = "acceleration",
                 stations: slice | None = None) -> Any:
    """An ObsPy Inventory of the stations of `records` (see the module docstring); `stations` (a slice)
    makes that of those stations only."""
    inv = _obspy_inventory()
    from obspy.core.inventory.response import Response

    si_unit = QUANTITIES[check_quantity(quantity)][1]
    st = records.stations
    rate = 1.0 / records.dt
    # One response for every channel: the objects are only read (written out), and making one
    # evaluates the response to find its sensitivity, which costs more than the rest of a station.
    response = Response.from_paz(zeros=[], poles=[], stage_gain=COUNTS_PER_SI_UNIT, stage_gain_frequency=1.0,
                                 input_units=si_unit, output_units="COUNTS", normalization_frequency=1.0)
    response.instrument_sensitivity.input_units_description = f"{quantity} in {si_unit}"
    response.instrument_sensitivity.output_units_description = f"{quantity} in {QUANTITIES[quantity][0]}"
    out = []
    for i in range(len(st))[stations or slice(None)]:
        name = st.name[i]
        lat, lon = float(st.latitude_deg[i]), wrapped_longitude(st.longitude_deg[i])
        channels = []
        for channel, (azimuth, from_up) in zip(CHANNELS, ORIENTATIONS):
            channels.append(inv.Channel(code=channel, location_code="", latitude=lat, longitude=lon, elevation=0.0,
                                        depth=0.0, azimuth=azimuth, dip=from_up - 90.0, sample_rate=rate,
                                        types=["GEOPHYSICAL", "SYNTHESIZED"], response=response))
        out.append(inv.Station(code=name, latitude=lat, longitude=lon, elevation=0.0, channels=channels,
                                    site=inv.Site(name=name)))
    net = inv.Network(code=network, stations=out, description="synthetic stations of brontide")
    return inv.Inventory(networks=[net], source="brontide")


def write_inventory(records: RecordsLike, path: PathLike, network: str = "SY", quantity: str = "acceleration") -> str:
    """Writes the StationXML file `path` of the stations of `records`; returns its name."""
    inventory = to_inventory(records, network, quantity)
    return write_file(path, lambda name: inventory.write(name, format="STATIONXML", validate=False))


#: Centimetres per unit of the input units a response may state (SI as brontide writes them, or CGS).
_CM_PER_UNIT = {"M/S**2": 100.0, "M/S": 100.0, "M": 100.0, "CM/S**2": 1.0, "CM/S": 1.0, "CM": 1.0}


def unit_scales(inventory: Any, file: str) -> dict[tuple[str, str, str], float]:
    """Per (network, station, channel) of `inventory`, the factor from a count to the records' CGS unit.

    A count is 1 / sensitivity of the input unit (``M/S**2``, ``M/S`` or ``M``, or
    their CGS forms), so the factor is centimetres per input unit / sensitivity:
    1 for the floating-point records brontide writes by default (100 counts per
    m/s²), and the step of the encoding for integer samples written with a larger
    gain. A channel without a sensitivity, or with another input unit, is refused
    (`InputError` naming `file`).
    """
    out: dict[tuple[str, str, str], float] = {}
    for net in inventory:
        for sta in net:
            for cha in sta:
                where = f"{net.code}.{sta.code}.{cha.code}"
                sens = getattr(cha.response, "instrument_sensitivity", None) if cha.response else None
                if sens is None or not sens.value or not math.isfinite(sens.value):
                    raise InputError("has no instrument sensitivity: the samples cannot be turned into units",
                                     field=where, file=file)
                unit = str(sens.input_units or "").upper()
                if unit not in _CM_PER_UNIT:
                    raise InputError(f"has input units {sens.input_units!r}, not one of {', '.join(_CM_PER_UNIT)}",
                                     field=where, file=file)
                out[(net.code, sta.code, cha.code)] = _CM_PER_UNIT[unit] / float(sens.value)
    return out


def read_inventory(path: PathLike) -> Any:
    """The ObsPy Inventory of the StationXML file `path` (`InputError` when it cannot be read)."""
    p = os.fspath(path)
    if not os.path.isfile(p):
        raise InputError("is missing: the records beside it need their stations' responses", file=p)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        from obspy import read_inventory as read
    try:
        return read(p, format="STATIONXML")
    except Exception as e:  # ObsPy raises many kinds for a damaged file
        raise InputError(f"is not a readable StationXML file ({type(e).__name__}: {e})", file=p) from None
