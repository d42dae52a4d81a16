#!/usr/bin/env bash
# The test command: set up, build from scratch-or-incrementally, run the C++ tests
# (plain, under AddressSanitizer + UBSan, and in the portable build without SLEEF
# or per-instruction-set kernels) and the Python tests.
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

cmake -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRONTIDE_PYTHON=OFF -DBRONTIDE_TESTS=ON -DBRONTIDE_WERROR=ON -DBRONTIDE_PORTABLE=ON >/dev/null
cmake --build build/portable -j "$jobs"
ctest --test-dir build/portable --output-on-failure -j "$jobs"

python -m pytest -q tests/python
