#!/usr/bin/env bash
# Installs what the project needs and builds the extension into .venv.
# Safe to re-run: every step is skipped or incremental when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."

# chromium: the tests render the validation report as a reader's browser shows it (headless).
debs=(build-essential pkg-config libfftw3-dev libgeographiclib-dev libgtest-dev libbenchmark-dev libsleef-dev chromium)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi

# Build and install the extension (incremental: this development build keeps its tree in
# build/wheel-<tag>, named here; a plain `pip install .` builds in a temporary folder instead).
.venv/bin/python -m pip install -q --no-build-isolation --no-deps -C "build-dir=build/wheel-{wheel_tag}" .
