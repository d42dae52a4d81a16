"""The module object, the nine classes as Python sees them, and their instances."""

import copy
import importlib
import pickle
import sys
import weakref

import pytest

import _brontide as b
import scenario

CLASS_NAMES = [
    "FaultSegment",
    "SlipModel",
    "VelocityModel1D",
    "SourceParameters",
    "PathParameters",
    "SiteParameters",
    "RecordParameters",
    "HfConfig",
    "Simulator",
]

# The raw class docstrings; Python splits each into __text_signature__ and __doc__.
RAW_DOCS = {
    "FaultSegment": "FaultSegment(*, longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg, top_depth_km, subfault_length_km, subfault_width_km, hypocentre_along_strike_km, hypocentre_down_dip_km, slip, rise_time_s, rupture_time_s, stress_drop_bars)\n--\n\nOne fault segment: geometry plus the four subfault grids.\n\nGrids are `(down_dip, along_strike)` for `slip`/`rise`/`trup`/`stress_drop_bars` and the\nrow order the `.stoch` format itself uses.",
    "SlipModel": "SlipModel(segments)\n--\n\nA whole slip model: one or more [`PyFaultSegment`].",
    "VelocityModel1D": "VelocityModel1D(*, thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s, vs_moho_km_s)\n--\n\nThe 1-D velocity model, already truncated at the Moho.",
    "SourceParameters": "SourceParameters(*, corner_frequency_constant, corner_frequency_alpha, rupture_velocity_fraction, rupture_velocity_shallow, rupture_velocity_deep, rupture_velocity_sigma)\n--\n\nThe earthquake source: how strong the high-frequency radiation is, and how fast the\nrupture travels.",
    "PathParameters": "PathParameters(*, rayset, path_duration_model)\n--\n\nThe path from source to site shared by every station: which rays, and how duration grows\nwith distance.",
    "SiteParameters": "SiteParameters(*, fmax_hz)\n--\n\nThe near-surface parameters shared by every station.\n\nQuarter-wavelength site amplification is always applied and is not a field here.",
    "RecordParameters": "RecordParameters(*, duration_s, dt)\n--\n\nThe shape of the record to produce.",
    "HfConfig": "HfConfig(*, source, path, site, record)\n--\n\nEverything needed to simulate, with nothing about where the inputs came from.",
    "Simulator": "Simulator(config, slip_model, velocity_model)\n--\n\nA configured simulation, ready to run stations against.\n\nBuilt once per source; the station-independent work — the air layer, the slip-model\nnormalisation, the moment scaling — happens here rather than per station.\n\n# Threads, not processes\n\n`run_stations` releases the GIL and takes `&self`, so one of these can be shared across a\n**dask thread pool**. It is deliberately not picklable: `dask.distributed` would need to\nsend it between processes, and a silent re-normalisation on the far side is a worse\nfailure than a loud one here.",
}

RUN_STATIONS_RAW_DOC = "run_stations($self, *, latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent)\n--\n\nSimulate a batch of stations.\n\nReturns acceleration in cm/s^2, shaped `(3, n_station, n_time)` with components\nordered 090/000/vertical."


def split_raw_doc(raw):
    signature_line, rest = raw.split("\n--\n\n", 1)
    return signature_line[signature_line.index("(") :], rest


def test_module_lists_the_nine_classes_in_registration_order():
    assert b.__all__ == CLASS_NAMES
    assert b.__doc__ == ""
    public = [name for name in vars(b) if not name.startswith("_")]
    assert public == CLASS_NAMES  # the module's namespace keeps registration order


def test_a_second_import_reuses_the_type_objects():
    first = sys.modules.pop("_brontide")
    try:
        second = importlib.import_module("_brontide")
        assert second is not first
        assert second.__all__ == CLASS_NAMES  # a fresh list, not appended twice
        for name in CLASS_NAMES:
            assert getattr(second, name) is getattr(first, name)
    finally:
        sys.modules["_brontide"] = first


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_identity_and_docstrings(name):
    cls = getattr(b, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    text_signature, doc = split_raw_doc(RAW_DOCS[name])
    assert cls.__text_signature__ == text_signature
    assert cls.__doc__ == doc


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (getattr(b, name),), {})


def test_properties_and_method_documentation():
    assert b.SlipModel.subfault_count.__doc__ == "Total subfaults across all segments"
    assert b.VelocityModel1D.layer_count.__doc__ == "Layers remaining after Moho truncation."
    text_signature, doc = split_raw_doc(RUN_STATIONS_RAW_DOC)
    assert b.Simulator.run_stations.__text_signature__ == text_signature
    assert b.Simulator.run_stations.__doc__ == doc


def test_instances_have_no_attributes_and_no_dict(instance):
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.anything = 1
    with pytest.raises(AttributeError):
        instance.fmax_hz  # noqa: B018 -- nothing is readable back
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(instance)
    name = type(instance).__name__
    assert repr(instance).startswith(f"<builtins.{name} object at 0x")
    assert instance == instance and instance != object()  # identity equality
    assert hash(instance) == object.__hash__(instance)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_instances_cannot_be_pickled(instance, protocol):
    with pytest.raises(TypeError):
        pickle.dumps(instance, protocol=protocol)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_instances_cannot_be_copied(instance, copier):
    with pytest.raises(TypeError):
        copier(instance)


@pytest.mark.parametrize(
    "build, prop",
    [(scenario.slip_model, "subfault_count"), (scenario.velocity_model, "layer_count")],
    ids=["subfault_count", "layer_count"],
)
def test_properties_are_read_only(build, prop):
    obj = build()
    with pytest.raises(AttributeError):
        setattr(obj, prop, 1)
    with pytest.raises(AttributeError):
        delattr(obj, prop)


def test_object_new_cannot_make_an_uninitialised_instance():
    for name in CLASS_NAMES:
        with pytest.raises(TypeError):
            object.__new__(getattr(b, name))


def test_transform_plans_name_the_plans_records_are_made_with():
    # Records agree bit for bit only under one identity: it names FFTW and
    # whether stored plans or FFTW's estimates make the transforms.
    plans = b._transform_plans
    assert isinstance(plans, str) and plans.startswith("fftw-")
    assert " wisdom " in plans or " estimate x86-64" in plans or plans.endswith(" estimate other")
