#!/usr/bin/env bash
# The main job: set up, build, and run the example scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/scenario.py "$@"
