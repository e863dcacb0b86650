#!/usr/bin/env bash
# Warm backend round trip; $1 is the build folder (default build/dev).
set -euo pipefail
build=${1:-build/dev}
ORVANTA_BIN_DIR="$build/bin" "$build/bin/bench_api_request" 500
