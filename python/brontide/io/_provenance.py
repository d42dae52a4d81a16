"""What made a set of records: the package version and the compiled module's build.

Every output carries these (npz keys, store attributes, a sidecar beside miniSEED
and SAC files), and the scenario's fingerprint hashes the version, the vector
path and the transform plans, so records of two versions or two builds are never
mixed in one store:

- ``brontide_version``: the installed package's version (the one version of the
  package and its compiled modules: they are built and installed together);
- ``brontide_build``: the SHA-256 (first 16 hex digits) of the compiled module's
  file, which tells two builds of the same version apart;
- ``brontide_vector_path``: the vector maths the compiled module chose on this CPU
  when it loaded (``avx512``, ``avx2`` or ``baseline``), as it reports it;
- ``brontide_transform_plans``: the transform plans its records are made with
  (plans stored for this machine kind, or estimated ones), as it reports it.

Records of the low or broadband band (`brontide.broadband`) carry three keys more
(`BAND_KEYS`), absent from the stochastic records' outputs:

- ``brontide_band``: ``low`` or ``broadband``;
- ``brontide_f_match_hz``: the matching frequency (Hz);
- ``brontide_greens_functions``: the library and version that computed the
  Green's functions (``pygrt-kit 0.18.0``).
"""

from __future__ import annotations

import functools
import hashlib
from collections.abc import Mapping
from importlib.metadata import PackageNotFoundError, version

__all__ = ["RECORD_KEYS", "BAND_KEYS", "OUTPUT_KEYS", "provenance", "package_version", "vector_path", "transform_plans", "KEYS", "describe_version"]

#: The keys that name what makes the records: two sets of records agree bit for
#: bit only when all of them agree.
RECORD_KEYS = ("brontide_version", "brontide_vector_path", "brontide_transform_plans")

#: The keys every output carries, in this order.
KEYS = ("brontide_version", "brontide_build", "brontide_vector_path", "brontide_transform_plans")

#: The keys of records of another band than the stochastic records' (see above).
BAND_KEYS = ("brontide_band", "brontide_f_match_hz", "brontide_greens_functions")

#: The keys an output keeps where the records carry them.
OUTPUT_KEYS = KEYS + BAND_KEYS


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
    """The vector maths the compiled module takes on this CPU (``avx512``, ``avx2`` or ``baseline``)."""
    import _brontide

    return str(getattr(_brontide, "_vector_path", "unknown"))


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
