#!/usr/bin/env bash
# Builds the release artefacts into dist/ (or the folder given as $1):
#
#   brontide-<version>.tar.gz                       the sdist
#   brontide-<version>-cp311-cp311-manylinux_*.whl  one wheel per CPython, each
#   brontide-<version>-cp312-cp312-manylinux_*.whl  carrying its libraries
#   brontide-<version>-cp313-cp313-manylinux_*.whl
#
# The sdist is built once; every wheel is built from it, not from the work tree,
# so a file the build needs but the sdist lacks fails here. `auditwheel repair`
# then copies into each wheel every shared library that the extension modules
# link and that the manylinux policy does not promise (FFTW, GeographicLib,
# SLEEF: whatever the modules name, nothing is listed here), and tags the wheel
# with the policy that the symbol versions allow on this machine, as
# `auditwheel show` reports it. scripts/check_wheel.py last checks that LICENSE
# and THIRD_PARTY_LICENSES are in each wheel and that the notice names every
# library the wheel carries.
#
# The interpreters are found by scripts/find_python.py (PYTHON312=/path/to/python
# overrides the search; otherwise pyenv's installs, then python3.12 on the PATH);
# the script stops before building anything if one is missing. The wheel for the
# interpreter of .venv (set up by scripts/setup.sh with the build requirements
# of requirements-dev.txt) is built in .venv; each other interpreter gets a build
# environment of its own, build/wheel-venv-<tag>, with the build requirements of
# pyproject.toml and CMake and Ninja from PyPI, made once and reused while the
# interpreter and the requirements stay the same. No build is isolated.
#
# The wheels are built one after the other, each with CMAKE_BUILD_PARALLEL_LEVEL
# jobs (2 unless set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
out=${1:-dist}
tags=(cp311 cp312 cp313)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

# Every interpreter first, so that a missing one fails before an hour of builds.
declare -A base
for tag in "${tags[@]}"; do
  base[$tag]=$(python scripts/find_python.py "$tag") \
    || { echo "build_wheel: cannot build the $tag wheel" >&2; exit 1; }
done

# The build requirements of every other interpreter: those of pyproject.toml,
# and CMake and Ninja as requirements-dev.txt names them.
mapfile -t build_reqs < <(
  python -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")'
  grep -E '^(cmake|ninja)\b' requirements-dev.txt
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The python that builds the wheel for $1: .venv's own, or its build environment's.
build_python() {
  local tag=$1 interp=${base[$1]}
  if [ "$interp" -ef .venv/bin/python ]; then
    echo "$PWD/.venv/bin/python"
    return
  fi
  local env=build/wheel-venv-$tag
  local stamp
  stamp=$(printf '%s\n' "$interp" "${build_reqs[@]}")
  if [ ! -x "$env/bin/python" ] || [ "$(cat "$env/.build-stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "build_wheel: making $env with $interp" >&2
    { "$interp" -m venv --clear "$env" && "$env/bin/python" -m pip install -q --upgrade pip \
        && "$env/bin/python" -m pip install -q "${build_reqs[@]}"; } \
      >"$work/venv-$tag.log" 2>&1 || { cat "$work/venv-$tag.log" >&2; exit 1; }
    printf '%s' "$stamp" >"$env/.build-stamp"
  fi
  echo "$PWD/$env/bin/python"
}

python -m build --sdist --no-isolation --outdir "$work/sdist" . >"$work/sdist.log" 2>&1 \
  || { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/brontide-*.tar.gz)

wheels=()
for tag in "${tags[@]}"; do
  py=$(build_python "$tag")
  # The build environment's CMake and Ninja come first on the PATH.
  PATH="$(dirname "$py"):$PATH" "$py" -m pip wheel --no-deps --no-build-isolation -w "$work/raw-$tag" "$sdist" \
    >"$work/wheel-$tag.log" 2>&1 || { cat "$work/wheel-$tag.log"; exit 1; }
  raw=$(ls "$work"/raw-"$tag"/brontide-*.whl)
  case "$(basename "$raw")" in
    *-"$tag"-"$tag"-*) ;;
    *) echo "build_wheel: $py built $(basename "$raw"), not a $tag wheel" >&2; exit 1 ;;
  esac

  auditwheel show --json "$raw" >"$work/show-$tag.json" 2>"$work/show-$tag.log" \
    || { cat "$work/show-$tag.log"; exit 1; }
  plat=$(python -c 'import json, sys; print(json.load(open(sys.argv[1]))["sym_tag"])' "$work/show-$tag.json")
  case "$plat" in
    manylinux_*) ;;
    *) echo "build_wheel: auditwheel show reports the tag '$plat' for $tag, not a manylinux policy" >&2; exit 1 ;;
  esac
  auditwheel repair --plat "$plat" -w "$work/repaired-$tag" "$raw" >"$work/repair-$tag.log" 2>&1 \
    || { cat "$work/repair-$tag.log"; exit 1; }
  wheel=$(ls "$work"/repaired-"$tag"/brontide-*.whl)

  python scripts/check_wheel.py "$wheel"
  wheels+=("$wheel")
done

mkdir -p "$out"
rm -f "$out"/brontide-*.whl "$out"/brontide-*.tar.gz
cp "$sdist" "${wheels[@]}" "$out"/
echo "build_wheel: $out/$(basename "$sdist")"
for wheel in "${wheels[@]}"; do
  echo "build_wheel: $out/$(basename "$wheel")"
done
