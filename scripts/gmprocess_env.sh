#!/usr/bin/env bash
# Makes .venv-gmprocess/: USGS gmprocess in a virtual environment of its own (its pinned
# dependencies are not the package's), for the test that has gmprocess read and process the
# records brontide writes (tests/python/test_gmprocess.py). Cached: made once per gmprocess
# version (a stamp file names it); the first install takes several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
version=2.8.0
env=.venv-gmprocess
stamp="$env/.gmprocess-$version"
if [ ! -f "$stamp" ]; then
  rm -rf "$env"
  "${PYTHON:-python3}" -m venv "$env"
  "$env/bin/python" -m pip install -q "gmprocess==$version"
  touch "$stamp"
fi
