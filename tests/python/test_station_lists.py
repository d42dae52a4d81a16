"""Station lists: CSV with a header (columns found by name) and whitespace rows, read right or refused
naming the line; Vs30 and kappa within their plausible ranges."""

import math

import numpy as np
import pytest

import brontide
from brontide.io import read_stations, write_stations


@pytest.mark.parametrize("text", [
    "longitude,latitude,name,vs30\n-118.97,34.37,ST01,760\n-118.5,34.1,ST02,\n",
    "# a comment first\nName, Lat, Lon, Vs30 (m/s)\nST01, 34.37, -118.97, 760\nST02, 34.1, -118.5,\n",
    'station,x,y,VS30,elevation_m\n"ST01",-118.97,34.37,760,12\n"ST02",-118.5,34.1,,300\n',
    "CODE;LONG;LAT\n".replace(";", ",") + "ST01,-118.97,34.37\nST02,-118.5,34.1\n",
    "-118.97 34.37 ST01 760\n-118.5 34.1 ST02  # no Vs30\n",
    "-118.97\t34.37\tST01\t760\n-118.5\t34.1\tST02\n",
    "lon;lat;name;vs30\n-118.97;34.37;ST01;760\n-118.5;34.1;ST02;\n",
    "lon lat name vs30\n-118.97  34.37 ST01 760\n-118.5\t34.1 ST02 nan # not measured\n",
], ids=["lower-case names", "any order, aliases, a unit", "quoted names, extra column", "upper-case aliases",
        "whitespace rows", "tab-separated rows", "semicolons", "whitespace after a header"])
def test_the_forms_of_a_station_list_read_to_the_same_stations(tmp_path, text):
    p = tmp_path / "st.csv"
    p.write_text(text)
    st = read_stations(p, kappa_s=0.03)
    assert st.name == ("ST01", "ST02")
    assert np.array_equal(st.longitude_deg, [-118.97, -118.5]) and np.array_equal(st.latitude_deg, [34.37, 34.1])
    if "ST01,-118.97,34.37\n" in text:  # that form has no Vs30 column
        assert np.isnan(st.vs30_m_s).all()
    else:
        assert st.vs30_m_s[0] == 760 and math.isnan(st.vs30_m_s[1])
    assert np.array_equal(st.kappa_s, [0.03, 0.03])


def test_a_kappa_column_gives_each_station_its_kappa_and_an_empty_cell_the_default(tmp_path):
    p = tmp_path / "st.csv"
    p.write_text("lon,lat,name,kappa_s\n10,45,A,0.02\n10.1,45,B,\n")
    assert np.array_equal(read_stations(p, kappa_s=0.04).kappa_s, [0.02, 0.04])


def test_written_station_lists_read_back(tmp_path):
    st = brontide.Stations(name=["A", "B"], longitude_deg=[10.0, 10.5], latitude_deg=[45.0, 45.25],
                           kappa_s=0.04, q_frequency_exponent=0.6, vs30_m_s=[760.0, math.nan])
    write_stations(st, tmp_path / "st.txt")
    assert read_stations(tmp_path / "st.txt") == st


@pytest.mark.parametrize("text, words", [
    # Whitespace rows.
    ("-118.97 34.37 ST 01\n", "st.csv:1: vs30 = '01': is outside the plausible range [90, 3000] m/s; if ST 01 is "
     "one station's name"),
    ("-118.97 34.37 ST 01 760\n", "st.csv:1: expected 'lon lat name [vs30]', found 5 columns"),
    ("10 45 A 7600\n", "st.csv:1: vs30 = '7600': is outside the plausible range"),
    ("10 45 A 760\n10 45 B 0.76\n", "st.csv:2: vs30 = '0.76': is outside"),
    # CSV.
    ("lon,lat,vs30\n10,45,760\n", "st.csv:1: header: has no name column"),
    ("name,lat\nA,45\n", "st.csv:1: header: has no longitude column"),
    ("lon,longitude,lat,name\n10,10,45,A\n", "st.csv:1: header = 'longitude': names the longitude twice"),
    ("lon,lat,name\n10,45,A\n10,forty-five,B\n", "st.csv:3: lat = 'forty-five': is not a number"),
    ("lon,lat,name\n10,45,A\n10,45\n", "st.csv:3: has 2 cells; the header names 3 columns"),
    ("lon,lat,name,vs30\n10,45,A,7600\n", "st.csv:2: vs30_m_s[0] = 7600: must be in [90, 3000] m/s"),
    ("lon,lat,name,kappa\n10,45,A,40\n", "st.csv:2: kappa_s[0] = 40: must be in [0, 0.2) s"),
    ('lon,lat,name\n10,45,"ST 01"\n', "st.csv:2: name[0] = 'ST 01': must be a non-empty name without whitespace"),
    ("lon,lat,name\n10,45,A\n10.1,45,A\n", "st.csv:3: name = 'A': is already the name of the station on line 2"),
    ('lon,lat,name\n10,45,"A\n', "st.csv:2: is not CSV that can be read"),
    ("lon,lat,name\n", "st.csv: lists no station"),
], ids=["name with a space", "name with a space and vs30", "vs30 7600", "vs30 in km/s", "no name column",
        "no longitude column", "two longitude columns", "a cell that is not a number", "a short row",
        "csv vs30 out of range", "kappa in milliseconds", "quoted name with a space", "a name twice",
        "unclosed quote", "header only"])
def test_a_station_list_that_does_not_parse_is_refused_naming_the_line(tmp_path, text, words):
    p = tmp_path / "st.csv"
    p.write_text(text)
    with pytest.raises(brontide.InputError) as e:
        read_stations(p)
    assert words in str(e.value) and "\n" not in str(e.value)


@pytest.mark.parametrize("vs30, ok", [(89.0, False), (90.0, True), (3000.0, True), (3001.0, False),
                                      (math.nan, True), (-760.0, False)])
def test_stations_hold_vs30_only_in_its_plausible_range(vs30, ok):
    def make():
        return brontide.Stations(name=["A"], longitude_deg=[10.0], latitude_deg=[45.0], kappa_s=0.04,
                                 q_frequency_exponent=0.6, vs30_m_s=[vs30])
    if ok:
        make()
    else:
        with pytest.raises(brontide.InputError, match=r"vs30_m_s\[0\].*must be in \[90, 3000\] m/s"):
            make()
