#!/usr/bin/env bash
# Builds the extension of a given git revision into its own directory, for a
# side-by-side comparison with the working tree:
#
#   bash bench/build_rev.sh REV            # prints the directory to put on PYTHONPATH
#
# The revision's sources are exported with `git archive` into build/rev-<sha>/src
# and installed with the project's .venv (no build isolation) into
# build/rev-<sha>/site; nothing else in the checkout changes. Re-running for the
# same revision reuses the build.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: build_rev.sh REV}
sha=$(git rev-parse --verify "$rev^{commit}")
dir="$PWD/build/rev-${sha:0:12}"
if [ ! -f "$dir/.built" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git archive "$sha" | tar -x -C "$dir/src"
  .venv/bin/python -m pip install -q --no-build-isolation --no-deps --target "$dir/site" \
    -Cbuild-dir="$dir/build" "$dir/src" >&2
  touch "$dir/.built"
fi
echo "$dir/site"
