"""The release wheels, one per CPython, each in a fresh virtual environment of
its own interpreter: it carries its libraries, resolves them from its own
folder, and computes the same bits as this build.

The wheels are those in the folder named by BRONTIDE_DIST (scripts/test.sh
builds them with scripts/build_wheel.sh and sets it); without it these tests
build them, when selected with `-m wheel`, and are skipped otherwise. Each
wheel is installed with the interpreter scripts/find_python.py finds for its
tag, the one that built it.
"""

import json
import os
import re
import subprocess
import sys
import tomllib
from importlib import resources
from pathlib import Path

import numpy as np
import pytest

import small_run

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent

# The CPython versions a release has wheels for (scripts/build_wheel.sh builds these).
TAGS = ("cp311", "cp312", "cp313")

# The libraries a wheel must carry rather than take from the system.
REQUIRED_BUNDLED = ("libfftw3f", "libGeographicLib", "libsleef")


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="module")
def dist(request, tmp_path_factory):
    """The folder holding the release wheels."""
    given = os.environ.get("BRONTIDE_DIST")
    if given:
        return Path(given)
    if "wheel" not in (request.config.getoption("markexpr") or ""):
        pytest.skip("builds the release wheels: select with -m wheel, or run scripts/test.sh")
    out = tmp_path_factory.mktemp("dist")
    run("bash", ROOT / "scripts" / "build_wheel.sh", out)
    return out


@pytest.fixture(scope="module", params=TAGS)
def wheel(request, dist):
    """The wheel for one CPython; each test runs once per tag (`[cp312]` in its id)."""
    tag = request.param
    found = sorted(dist.glob(f"brontide-*-{tag}-{tag}-*.whl"))
    assert len(found) == 1, f"{dist}: want one {tag} wheel, found {[p.name for p in found]}"
    return found[0]


def interpreter(tag):
    """The python for `tag`, as scripts/build_wheel.sh finds it."""
    found = subprocess.run(
        [sys.executable, ROOT / "scripts" / "find_python.py", tag], capture_output=True, text=True
    )
    if found.returncode:
        pytest.fail(found.stderr.strip())
    return Path(found.stdout.strip())


@pytest.fixture(scope="module")
def env(wheel, tmp_path_factory):
    """A new virtual environment of the wheel's own interpreter with the wheel (and NumPy)
    installed: its python, site-packages."""
    tag = wheel.name.split("-")[2]
    root = tmp_path_factory.mktemp(f"venv-{tag}")
    run(interpreter(tag), "-m", "venv", root)
    python = root / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", wheel)
    site = Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").stdout.strip())
    return python, site


def extension_modules(site):
    mods = sorted(site.glob("_brontide*.so")) + sorted((site / "brontide").glob("*.so"))
    assert mods, f"no extension module under {site}"
    return mods


def ldd(path):
    """Library name -> the file the loader resolves it to ('not found' if none)."""
    out = {}
    for line in run("ldd", path).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (.+?)(?: \(0x[0-9a-f]+\))?$", line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


def system_libraries(wheel):
    """The libraries the wheel's manylinux policy lets it take from the system."""
    policy = re.search(r"-(manylinux_\d+_\d+)_\w+\.whl$", wheel.name)
    assert policy, f"{wheel.name} is not a manylinux wheel"
    policies = json.loads((resources.files("auditwheel") / "policy" / "manylinux-policy.json").read_text())
    (entry,) = [p for p in policies if p["name"] == policy.group(1)]
    return set(entry["lib_whitelist"])


def test_extensions_load_the_bundled_libraries(wheel, env):
    _, site = env
    libs = site / "brontide.libs"
    bundled = sorted(p.name for p in libs.iterdir()) if libs.is_dir() else []
    for want in REQUIRED_BUNDLED:
        assert any(name.startswith(want + "-") for name in bundled), f"{want} missing from {bundled}"
    system = system_libraries(wheel)
    for mod in extension_modules(site):
        for name, path in ldd(mod).items():
            if name in bundled:
                assert Path(path).resolve() == (libs / name).resolve(), f"{mod.name}: {name} => {path}"
            else:
                # Anything not bundled must be a library the policy promises.
                assert name in system, f"{mod.name}: {name} => {path}: neither in the wheel nor promised by its policy"


def test_records_match_this_build_bit_for_bit(env, tmp_path):
    python, site = env
    out = tmp_path / "records.npy"
    # Run from an empty folder: only the wheel's _brontide can be imported.
    where = run(python, HERE / "small_run.py", out, cwd=tmp_path).stdout.strip()
    assert Path(where).resolve().is_relative_to(site.resolve())
    theirs = np.load(out)
    ours = small_run.records()
    assert theirs.dtype == ours.dtype == np.float32
    assert theirs.shape == ours.shape
    assert np.abs(ours).max() > 0
    np.testing.assert_array_equal(theirs.view(np.uint32), ours.view(np.uint32))


def test_metadata_version_and_licences(env, tmp_path):
    python, _ = env
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    script = (
        "import importlib.metadata as m, brontide\n"
        "d = m.distribution('brontide')\n"
        "print(brontide.__version__)\n"
        "print(d.metadata['License-Expression'])\n"
        "print(sorted(f.name for f in d.files if f.parent.name == 'licenses'))\n"
    )
    lines = run(python, "-c", script, cwd=tmp_path).stdout.splitlines()
    assert lines == [version, "GPL-3.0-or-later", str(["LICENSE", "THIRD_PARTY_LICENSES"])]


# glibc's vector math library (libmvec, `_ZGV*` symbols) exists on no other
# platform; the vector maths come from SLEEF, which the wheel carries.
def test_no_glibc_only_symbols(env):
    _, site = env
    for mod in extension_modules(site):
        undefined = run("nm", "-D", "--undefined-only", mod).stdout
        vector_abi = sorted(set(re.findall(r"\b_ZGV\w+", undefined)))
        needed = run("readelf", "-d", mod).stdout
        assert not vector_abi, f"{mod.name} calls {vector_abi}"
        assert "libmvec" not in needed, f"{mod.name} links libmvec"
