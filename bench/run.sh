#!/usr/bin/env bash
# Runs every benchmark of a build folder; each prints our figure beside the
# baseline's, measured in the same run.
set -euo pipefail
build=${1:-build}
echo "== socket component"
"$build/bench/socket_bench"
