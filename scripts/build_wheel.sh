#!/usr/bin/env bash
# Builds the release artefacts into dist/ (or the folder given as $1):
#
#   brontide-<version>.tar.gz                       the sdist
#   brontide-<version>-cp311-cp311-manylinux_*.whl  a wheel that carries its libraries
#
# The wheel is built from the sdist, not from the work tree, so a file the build
# needs but the sdist lacks fails here. `auditwheel repair` then copies into the
# wheel every shared library that the extension modules link and that the
# manylinux policy does not promise (FFTW, GeographicLib, SLEEF: whatever the
# modules name, nothing is listed here), and tags the wheel
# with the policy that the symbol versions allow on this machine, as
# `auditwheel show` reports it. scripts/check_wheel.py last checks that LICENSE
# and THIRD_PARTY_LICENSES are in the wheel and that the notice names every
# library the wheel carries.
#
# The build reuses .venv (set up by scripts/setup.sh, which has the build
# requirements from requirements-dev.txt) instead of an isolated environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
out=${1:-dist}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m build --sdist --no-isolation --outdir "$work/sdist" . >"$work/sdist.log" 2>&1 \
  || { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/brontide-*.tar.gz)

python -m pip wheel --no-deps --no-build-isolation -w "$work/raw" "$sdist" >"$work/wheel.log" 2>&1 \
  || { cat "$work/wheel.log"; exit 1; }
raw=$(ls "$work"/raw/brontide-*.whl)

auditwheel show --json "$raw" >"$work/show.json" 2>"$work/show.log" || { cat "$work/show.log"; exit 1; }
tag=$(python -c 'import json, sys; print(json.load(open(sys.argv[1]))["sym_tag"])' "$work/show.json")
case "$tag" in
  manylinux_*) ;;
  *) echo "build_wheel: auditwheel show reports the tag '$tag', not a manylinux policy" >&2; exit 1 ;;
esac
auditwheel repair --plat "$tag" -w "$work/repaired" "$raw" >"$work/repair.log" 2>&1 \
  || { cat "$work/repair.log"; exit 1; }
wheel=$(ls "$work"/repaired/brontide-*.whl)

python scripts/check_wheel.py "$wheel"

mkdir -p "$out"
rm -f "$out"/brontide-*.whl "$out"/brontide-*.tar.gz
cp "$sdist" "$wheel" "$out"/
echo "build_wheel: $out/$(basename "$sdist")"
echo "build_wheel: $out/$(basename "$wheel")"
