#!/usr/bin/env bash
# The test command: set up, build from scratch-or-incrementally, run the C++ tests
# (plain, under AddressSanitizer + UBSan, the threaded ones under ThreadSanitizer,
# and plain again in the portable build without SLEEF or per-instruction-set
# kernels), the type
# check of the package and the examples, the release wheels, the documentation
# site and the Python tests. The C++ builds are the presets of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

# The threaded core under ThreadSanitizer: one prepared state shared by several
# threads, compared bit for bit with a serial run.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target test_sim
TSAN_OPTIONS=halt_on_error=1 build/tsan/test_sim --gtest_brief=1

# The portable build (no SLEEF, no per-instruction-set kernels: the C library's
# maths, scalar loops), which non-x86-64 platforms get by default.
cmake --preset portable >/dev/null
cmake --build --preset portable -j "$jobs"
ctest --preset portable -j "$jobs"

python -m mypy --strict python/brontide examples

# The release artefacts: the sdist, and from it a manylinux wheel per CPython
# (3.11, 3.12, 3.13) that carries its libraries; the wheel tests (marked `wheel`)
# install each into a fresh venv of its own interpreter.
bash scripts/build_wheel.sh dist
# The documentation site in strict mode: a broken link or reference fails it.
mkdocs build --strict --quiet --site-dir build/site

# gmprocess, in its own cached environment, reads and processes the records brontide writes.
bash scripts/gmprocess_env.sh
BRONTIDE_DIST="$PWD/dist" BRONTIDE_GMPROCESS_PYTHON="$PWD/.venv-gmprocess/bin/python" python -m pytest -q tests/python
