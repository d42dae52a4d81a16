"""`brontide info SCENARIO.toml`: what a scenario holds, and what running it will cost."""

from __future__ import annotations

import argparse
import os
import threading
import time
from typing import Any

import numpy as np

from . import _site
from ._level import MECHANISM_NAMES
from ._model import PATH_DURATION_MODELS
from ._threads import capped_threads
from .calibration import high_frequency_level
from .io._atomic import replacing
from .geometry import hypocentre, km_per_degree
from .scenario import Scenario
from .stations import Stations


def add_parser(subparsers: Any) -> None:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "info", help="describe a scenario and estimate its cost",
        description="Describe SCENARIO.toml: segments, moment magnitude from the slip and the crust, record "
        "length, and the cost of one station, measured on one trial station.")
    p.add_argument("scenario", metavar="SCENARIO.toml")
    p.add_argument("--stations", metavar="FILE", help="station list, for the cost of the whole run")
    p.add_argument("--threads", type=int, default=None, metavar="N")
    p.add_argument("--no-measure", action="store_true", help="do not time a trial station")
    p.add_argument("--plot", metavar="PNG", help="draw slip, rise time and rupture time on each segment")
    p.set_defaults(func=run)


def run(args: Any) -> int:
    threads = os.cpu_count() or 1 if args.threads is None else capped_threads(args.threads, "--threads")
    sc = Scenario.load(args.scenario)
    print(args.scenario)
    s0 = sc.segments[0]
    print(f"  rupture:  {len(sc.segments)} segment(s), {sc.subfault_count} subfaults of "
          f"{s0.subfault_length_km:g} x {s0.subfault_width_km:g} km")
    for k, s in enumerate(sc.segments):
        rows, cols = s.shape
        print(f"    segment {k}: {cols} along strike x {rows} down dip ({s.length_km:g} x {s.width_km:g} km), "
              f"strike {s.strike_deg:g}, dip {s.dip_deg:g}, rake {s.rake_deg:g}, top {s.top_depth_km:g} km, "
              f"slip {float(s.slip.min()):.3g}-{float(s.slip.max()):.3g} cm")
    lon, lat, depth = hypocentre(sc.segments)
    print(f"  hypocentre: {lon:.4f}, {lat:.4f}, {depth:.1f} km deep")
    print(f"  moment:   {sc.moment():.3e} N·m, Mw {sc.magnitude():.2f}")
    hf = high_frequency_level(sc)
    print(f"  hf level: {hf.fourier_cm_s:.3g} cm/s Fourier acceleration at 10 km from the source alone; a Brune "
          f"point source of this moment needs {hf.brune_stress_bars:.0f} bar for it at the sites' effective distances "
          f"({hf.point_source_stress_bars:.0f} bar ignoring the fault's extent)")
    stress = sorted({float(x) for s in sc.segments for x in np.unique(s.stress_drop_bars)})
    given = (f"{stress[0]:.3g} bar" if len(stress) == 1 else f"{stress[0]:.3g}-{stress[-1]:.3g} bar")
    if sc.brune_stress_bars is not None:
        mechanism, factor = sc.style_of_faulting_factor()
        style = (f"x {factor:.3g} for {MECHANISM_NAMES[mechanism]} (style_of_faulting)" if sc.style_of_faulting
                 else f"style_of_faulting off ({MECHANISM_NAMES[mechanism]})")
        print(f"  source:   brune_stress_bars = {sc.brune_stress_bars:g} bar, {style}: a finite-fault Brune stress "
              f"of {sc.finite_fault_brune_stress_bars():.3g} bar gives every subfault a stress drop of {given}")
    else:
        print(f"  source:   subfault stress drop {given} as given (brune_stress_bars = {hf.brune_stress_bars:.0f} "
              "would give the same level)")
    c = sc.crust
    k = c.kept_layers()
    print(f"  crust:    {len(c.thickness_km)} layers given, {k} kept above vs_moho = {c.vs_moho_km_s:g} km/s; "
          f"vs {c.vsh_km_s[0]:g} to {c.vsh_km_s[k - 1]:g} km/s")
    r = sc.record
    print(f"  record:   {sc.n_time} samples at dt = {r.dt:g} s ({sc.n_time * r.dt:g} s, Nyquist "
          f"{0.5 / r.dt:g} Hz); fmax {sc.site.fmax_hz:g} Hz")
    p = sc.path
    print(f"  path:     rays {list(p.rayset)}; path duration {p.path_duration_model}: "
          f"{PATH_DURATION_MODELS[p.path_duration_model]}")
    units = sc.subfault_count * len(p.rayset) * 3
    print(f"  cost:     {sc.subfault_count} subfaults x {len(p.rayset)} rays x 3 components = {units} syntheses "
          "per station")
    for text in sc.check():
        print(f"  warning:  {text}")
    stations = sc.read_stations(args.stations) if args.stations else None
    if stations is not None:
        terms = _site.site_terms(sc, stations)
        own = int(terms.own_site.sum())
        state = "on" if sc.site_response else "off ([site] site_response = false)"
        print(f"  site:     the crust's Vs30 is {terms.reference_vs30_m_s:.0f} m/s; site response {state}: {own} of "
              f"{len(stations)} stations get a site of their own")
    if sc.variability is not None:
        v = sc.variability
        print(f"  variability: event term {v.event_term(sc.seed):+.2f} (sd {v.between_event_sd:g}); station site "
              f"terms sd {v.site_sd:g}, kappa terms sd {v.kappa_sd:g}")
    if not args.no_measure:
        seconds = _trial(sc)
        line = f"            one trial station ({_TRIAL_KM:g} km from the epicentre) took {seconds:.2f} s on one thread"
        if stations is not None:
            total = seconds * len(stations) / threads
            line += f"; {len(stations)} stations on {threads} threads: about {_duration(total)}"
        print(line)
    if args.plot:
        from .plot import plot_rupture

        with replacing(args.plot) as tmp:
            plot_rupture(sc, tmp)
        print(f"  figure:   {args.plot}")
    return 0


_TRIAL_KM = 20.0


def _trial(sc: Scenario) -> float:
    lon, lat, _ = hypocentre(sc.segments)
    _, kn = km_per_degree(lat)
    st = Stations(name=["trial"], longitude_deg=[lon], latitude_deg=[lat + _TRIAL_KM / kn], kappa_s=sc.kappa_s,
                  q_frequency_exponent=sc.q_frequency_exponent, seed=sc.seed)
    sim = sc.simulator()
    arrays = st.module_arrays()
    # The station runs on a thread of its own: one station of a long record can take
    # minutes, and the module sees Ctrl-C only between stations. The main thread waits
    # in short steps, so Ctrl-C ends the command at once (the thread is left to finish
    # or to end with the process).
    result: list[BaseException | float] = []

    def trial() -> None:
        t0 = time.perf_counter()
        try:
            sim.run_stations(**arrays)
            result.append(time.perf_counter() - t0)
        except BaseException as e:  # handed to the main thread
            result.append(e)

    thread = threading.Thread(target=trial, name="brontide-trial", daemon=True)
    thread.start()
    while thread.is_alive():
        thread.join(0.1)
    if isinstance(result[0], BaseException):
        raise result[0]
    return result[0]


def _duration(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"

