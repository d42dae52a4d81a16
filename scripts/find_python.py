"""Finds the CPython interpreter for a wheel tag and prints its path.

    python scripts/find_python.py cp312

Looks, in this order, at the PYTHON312 environment variable (which must then
name a CPython 3.12), at the interpreter running this script, at the newest
3.12.x that pyenv has installed (`pyenv root`/versions/, or ~/.pyenv when pyenv
is not on the PATH), and at `python3.12` on the PATH. A candidate counts only
if it runs and reports the version the tag asks for (pyenv's shims are on the
PATH for every installed version but run only the active ones). Exits 1 with
a line saying where it looked otherwise.

scripts/build_wheel.sh builds each wheel with the interpreter found here, and
tests/python/test_wheel.py installs each wheel with the same one.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

TAGS = ("cp311", "cp312", "cp313")


def version_of(tag: str) -> tuple[int, int]:
    m = re.fullmatch(r"cp3(\d+)", tag)
    if not m:
        raise ValueError(f"'{tag}' is not a CPython tag like cp312")
    return 3, int(m.group(1))


def reports(python: Path | str, version: tuple[int, int]) -> bool:
    """Whether `python` runs and is CPython `version`."""
    probe = "import sys; print(sys.implementation.name, *sys.version_info[:2])"
    try:
        out = subprocess.run([str(python), "-c", probe], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.returncode == 0 and out.stdout.split() == ["cpython", *map(str, version)]


def pyenv_root() -> Path:
    try:
        out = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=60)
        if out.returncode == 0 and out.stdout.strip():
            return Path(out.stdout.strip())
    except (OSError, subprocess.TimeoutExpired):
        pass
    return Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))


def pyenv_candidates(version: tuple[int, int]) -> list[Path]:
    """pyenv's installs of `version`, newest patch release first (no pre-releases)."""
    major, minor = version
    found = []
    for d in (pyenv_root() / "versions").glob(f"{major}.{minor}.*"):
        m = re.fullmatch(rf"{major}\.{minor}\.(\d+)", d.name)
        if m:
            found.append((int(m.group(1)), d / "bin" / f"python{major}.{minor}"))
    return [p for _, p in sorted(found, reverse=True)]


def find(tag: str) -> Path:
    """The interpreter for `tag`; LookupError with one line saying where it looked."""
    version = version_of(tag)
    name = f"python{version[0]}.{version[1]}"
    var = f"PYTHON{version[0]}{version[1]}"
    given = os.environ.get(var)
    if given:
        if reports(given, version):
            return Path(given)
        raise LookupError(f"{var}={given} is not a CPython {version[0]}.{version[1]} that runs")
    if sys.implementation.name == "cpython" and sys.version_info[:2] == version:
        return Path(sys.executable)
    candidates: list[Path | str] = [*pyenv_candidates(version)]
    on_path = shutil.which(name)
    if on_path:
        candidates.append(on_path)
    for c in candidates:
        if reports(c, version):
            return Path(c)
    raise LookupError(
        f"no CPython {version[0]}.{version[1]} for the {tag} wheel: set {var} to its python, "
        f"or install it with `pyenv install {version[0]}.{version[1]}` "
        f"(looked in {pyenv_root() / 'versions'} and for {name} on the PATH)"
    )


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    try:
        print(find(argv[1]))
    except (LookupError, ValueError) as e:
        print(f"find_python: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
