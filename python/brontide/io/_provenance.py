"""What made a set of records: the package version and the compiled module's build.

Every output carries these (npz keys, store attributes, a sidecar beside miniSEED
and SAC files), and the scenario's fingerprint hashes the version and the vector
path, so records of two versions are never mixed in one store.

The compiled module does not report its own version or the vector path it picks
at run time; what is recorded is what can be known from outside it:

- ``brontide_version``: the installed package's version (the one version of the
  package and its compiled modules: they are built and installed together);
- ``brontide_build``: the SHA-256 (first 16 hex digits) of the compiled module's
  file, which tells two builds of the same version apart;
- ``brontide_vector_path``: the vector maths the module chooses on this CPU, by its
  own rule (``avx512`` with AVX-512 F/DQ/VL/BW and FMA, ``avx2`` with AVX2 and FMA,
  else ``baseline``), from the CPU features NumPy detects. A build without the
  run-time dispatch uses the baseline on every CPU; that is not visible from here.
"""

from __future__ import annotations

import functools
import hashlib
from collections.abc import Mapping
from importlib.metadata import PackageNotFoundError, version

__all__ = ["provenance", "package_version", "vector_path", "KEYS", "describe_version"]

#: The keys every output carries, in this order.
KEYS = ("brontide_version", "brontide_build", "brontide_vector_path")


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
    """The vector maths the compiled module picks on this CPU (see the module's docstring)."""
    import importlib

    try:
        cpu: dict[str, bool] = importlib.import_module("numpy._core._multiarray_umath").__cpu_features__
    except (ImportError, AttributeError):  # another NumPy layout
        return "unknown"
    if all(cpu.get(k, False) for k in ("AVX512F", "AVX512DQ", "AVX512VL", "AVX512BW", "FMA3")):
        return "avx512"
    if cpu.get("AVX2", False) and cpu.get("FMA3", False):
        return "avx2"
    return "baseline"


def provenance() -> dict[str, str]:
    """``brontide_version``, ``brontide_build`` and ``brontide_vector_path`` of this process."""
    return {"brontide_version": package_version(), "brontide_build": _build_hash(),
            "brontide_vector_path": vector_path()}


def describe_version(meta: Mapping[str, object] | None) -> str:
    """How a message names the version that made an output: ``brontide 0.2.0 (avx2)``."""
    if not meta or meta.get("brontide_version") is None:
        return "a brontide that recorded no version"
    path = meta.get("brontide_vector_path")
    return f"brontide {meta['brontide_version']}" + (f" ({path})" if path else "")
