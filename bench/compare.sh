#!/usr/bin/env bash
# Throughput of the reference scenario for a base revision and the working tree,
# side by side in one run: the two builds alternate, R rounds (default 5), each
# round measuring 1 thread and 2 threads; prints every round and the medians.
#
#   bash bench/compare.sh BASE_REV [ROUNDS] [STATIONS]
#
# The working tree's extension is the one installed in .venv (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:?usage: compare.sh BASE_REV [ROUNDS] [STATIONS]}
rounds=${2:-5}
stations=${3:-40}
base_site=$(bash bench/build_rev.sh "$base")
py=.venv/bin/python
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for r in $(seq "$rounds"); do
  for which in base head; do
    if [ "$which" = base ]; then pp="$base_site"; else pp=""; fi
    out=$(PYTHONPATH="$pp" "$py" bench/scenario.py --stations "$stations" --threads 2)
    one=$(echo "$out" | awk '/^threads 1:/ {print $3}')
    two=$(echo "$out" | awk '/^threads 2:/ {print $3}')
    echo "round $r $which: 1 thread $one, 2 threads $two stations/s"
    echo "$which $one $two" >>"$results"
  done
done
"$py" - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
med = {w: [statistics.median(float(r[i]) for r in rows if r[0] == w) for i in (1, 2)] for w in ("base", "head")}
for w, (one, two) in med.items():
    print(f"median {w}: 1 thread {one:.2f}, 2 threads {two:.2f} stations/s (2/1 = {two / one:.2f})")
print(f"head/base on 1 thread: {med['head'][0] / med['base'][0]:.2f}; on 2 threads: {med['head'][1] / med['base'][1]:.2f}")
PY
