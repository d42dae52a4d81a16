#!/usr/bin/env bash
# Builds the C++ benchmarks (Release) and runs them, reporting medians of 5
# repetitions; then the throughput of the reference scenario (bench/scenario.py).
# Run on demand, on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
cmake --preset bench >/dev/null
cmake --build --preset bench
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@" 2>/dev/null | grep -E 'median|Benchmark'
done
echo "== reference scenario"
.venv/bin/python bench/scenario.py
