#!/usr/bin/env bash
# Router benchmark: GET requests answered from memory, dispatched in process
# (a stand-in handler, then /api/view and /api/app of the real route table).
set -euo pipefail
build=${1:-build/dev}
cmake --build "$build" --target bench_router >/dev/null
"$build/bin/bench_router"
