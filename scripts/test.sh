#!/usr/bin/env bash
# The test command: set up, build from scratch-or-incrementally, run the C++ tests
# (plain, under AddressSanitizer + UBSan, the threaded ones under ThreadSanitizer),
# the type check of the package and the examples, the release wheel, the
# documentation site and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRONTIDE_PYTHON=OFF -DBRONTIDE_TESTS=ON -DBRONTIDE_WERROR=ON >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRONTIDE_PYTHON=OFF -DBRONTIDE_TESTS=ON -DBRONTIDE_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The threaded core under ThreadSanitizer: one prepared state shared by several
# threads, compared bit for bit with a serial run.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRONTIDE_PYTHON=OFF -DBRONTIDE_TESTS=ON -DBRONTIDE_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target test_sim
TSAN_OPTIONS=halt_on_error=1 build/tsan/test_sim --gtest_brief=1

python -m mypy --strict python/brontide examples

# The release artefacts: the sdist, and from it a manylinux wheel that carries its
# libraries; the wheel tests (marked `wheel`) install it into a fresh venv.
bash scripts/build_wheel.sh dist
# The documentation site in strict mode: a broken link or reference fails it.
mkdocs build --strict --quiet --site-dir build/site

BRONTIDE_WHEEL="$(ls "$PWD"/dist/brontide-*.whl)" python -m pytest -q tests/python
