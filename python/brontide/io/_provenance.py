"""What made a set of records: the package version and the compiled module's build.

Every output carries these (npz keys, store attributes, a sidecar beside miniSEED
and SAC files):

- ``brontide_version``: the installed package's version (the one version of the
  package and its compiled modules: they are built and installed together);
- ``brontide_build``: the SHA-256 (first 16 hex digits) of the compiled module's
  file, which tells two builds of the same version apart;
- ``brontide_vector_path``: the vector maths the compiled module chose on this CPU
  when it loaded (``avx512``, ``avx2``, ``sse`` or ``portable``), as it reports it;
- ``brontide_transform_plans``: the transform plans its records are made with
  (plans stored for a machine kind, or FFTW's estimates on a machine kind), as it
  reports it.

and, where the package added to the simulation's records (`brontide._site`;
absent otherwise, so that other records say what they said before):

- ``brontide_site_response``: the site models and how many stations got a site
  of their own;
- ``brontide_variability``: the standard deviations of the drawn terms and the
  event term drawn;
- ``brontide_level``: with ``brune_stress_bars``, the style-of-faulting factor
  it took and the finite-fault Brune stress the stress drops were derived from;

and on records of the low or broadband band (`brontide.broadband`; absent from
the stochastic records):

- ``brontide_band``: ``low`` or ``broadband``;
- ``brontide_f_match_hz``: the matching frequency (Hz);
- ``brontide_greens_functions``: the library and version that computed the
  Green's functions (``pygrt-kit 0.18.0``).

The scenario's fingerprint hashes what decides the records' bits (`record_identity`):
the version, the transform plans, and the family of vector maths rather than the
path: ``avx512`` and ``avx2`` compute the same bits (SLEEF's fused multiply-add
functions), so records made on either are one set and a store begun on one
resumes on the other, while ``sse`` and ``portable`` are families of their own.
Records of two versions or two families are never mixed in one store.
"""

from __future__ import annotations

import functools
import hashlib
from collections.abc import Mapping
from importlib.metadata import PackageNotFoundError, version

__all__ = ["RECORD_KEYS", "provenance", "package_version", "vector_path", "vector_maths", "transform_plans", "KEYS",
           "describe_version", "record_identity"]

#: The keys that name what makes the records: two sets of records agree bit for
#: bit only when all of them agree (the vector path through its family, `vector_maths`).
RECORD_KEYS = ("brontide_version", "brontide_vector_path", "brontide_transform_plans")

#: The vector paths that compute the same bits, by family; a path not listed is a family of its own
#: (``baseline`` is how earlier versions named both ``sse`` and ``portable``).
_MATHS_FAMILY = {"avx512": "sleef-fma", "avx2": "sleef-fma", "sse": "sleef-sse", "portable": "libm"}

#: The keys every output carries, in this order; the last six only where a run set them.
KEYS = ("brontide_version", "brontide_build", "brontide_vector_path", "brontide_transform_plans",
        "brontide_site_response", "brontide_variability", "brontide_level", "brontide_band", "brontide_f_match_hz",
        "brontide_greens_functions")


@functools.cache
def package_version() -> str:
    try:
        return version("brontide")
    except PackageNotFoundError:  # running from a source tree that was never installed
        return "unknown"


@functools.cache
def _build_hash() -> str:
    import _brontide

    path = getattr(_brontide, "__file__", None)
    if not path:
        return "unknown"
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()[:16]


@functools.cache
def vector_path() -> str:
    """The vector maths the compiled module takes on this CPU (``avx512``, ``avx2``, ``sse`` or ``portable``)."""
    import _brontide

    return str(getattr(_brontide, "_vector_path", "unknown"))


def vector_maths(path: str) -> str:
    """The family of vector maths of a vector path: paths of one family give the same bits."""
    return _MATHS_FAMILY.get(path, path)


def record_identity(meta: Mapping[str, object]) -> tuple[str, str, str]:
    """What decides the bits of records made by `meta` (a `provenance`): version, vector maths, transform plans."""
    return (str(meta.get("brontide_version")), vector_maths(str(meta.get("brontide_vector_path"))),
            str(meta.get("brontide_transform_plans")))


@functools.cache
def transform_plans() -> str:
    """The transform plans the compiled module's records are made with (stored plans or estimated ones)."""
    import _brontide

    return str(getattr(_brontide, "_transform_plans", "unknown"))


def provenance() -> dict[str, str]:
    """The `KEYS` of this process."""
    return {"brontide_version": package_version(), "brontide_build": _build_hash(),
            "brontide_vector_path": vector_path(), "brontide_transform_plans": transform_plans()}


def describe_version(meta: Mapping[str, object] | None) -> str:
    """How a message names the version that made an output: ``brontide 0.2.0 (avx2, fftw-3.3.10 ... wisdom ...)``."""
    if not meta or meta.get("brontide_version") is None:
        return "a brontide that recorded no version"
    build = ", ".join(str(meta[k]) for k in ("brontide_vector_path", "brontide_transform_plans") if meta.get(k))
    return f"brontide {meta['brontide_version']}" + (f" ({build})" if build else "")
