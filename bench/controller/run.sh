#!/usr/bin/env bash
# Controller benchmarks: the view with 200 nodes, and one poll against `service debug`.
set -euo pipefail
build=${1:-build/dev}
cmake --build "$build" --target bench_controller service >/dev/null
ORVANTA_BIN_DIR="$(cd "$build/bin" && pwd)" "$build/bin/bench_controller"
