#!/bin/sh
# Installs what is missing, builds, and runs the per-run cost benchmark;
# the table goes to bench/RESULTS.md.
set -eu
cd "$(dirname "$0")/.."

scripts/dev/install-deps.sh bench
cmake --preset default -DRTU_BUILD_BENCH=ON >/dev/null
cmake --build --preset default
exec /usr/bin/python3 bench/bench.py build
