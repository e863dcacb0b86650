#!/usr/bin/env bash
# App benchmarks: start to first /api/view, then a minute idle with polling (headless,
# and the window's own process when Xvfb is there). IDLE_SECONDS shortens the minute.
set -euo pipefail
build=${1:-build/dev}
cmake --build "$build" --target bench_app app devbackend >/dev/null
ORVANTA_BIN_DIR="$(cd "$build/bin" && pwd)" "$build/bin/bench_app" "${IDLE_SECONDS:-60}"
