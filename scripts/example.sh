#!/usr/bin/env bash
# The main job: set up, build, and run the example scenario with the command line.
#   bash scripts/example.sh                       # out/records.npz and the figure out/records.png
#   bash scripts/example.sh --format zarr         # resumable: after a Ctrl-C, run it again
#   bash scripts/example.sh --out run1/ --threads 2
# Every argument goes to `brontide run`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out=out
prev=""
for a in "$@"; do
  [ "$prev" = "--out" ] && out=$a
  prev=$a
done
case " $* " in *" --out "*) ;; *) set -- "$@" --out "$out" ;; esac
.venv/bin/brontide info examples/scenario.toml --no-measure
.venv/bin/brontide run examples/scenario.toml --stations examples/stations.txt "$@"
if [ -e "$out/records.npz" ] || [ -e "$out/records.zarr" ]; then
  .venv/bin/brontide plot "$out"
fi
