#!/usr/bin/env bash
# Engine benchmarks: probe-instance cost and one-connection relay throughput.
set -euo pipefail
build=${1:-build/dev}
cmake --build "$build" --target bench_engine >/dev/null
"$build/bin/bench_engine"
