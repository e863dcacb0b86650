#!/usr/bin/env bash
# Engine benchmarks: probe-instance cost and one-connection relay throughput,
# then our VLESS outbound against v2ray as the client on the same chain
# (bulk throughput plain and TLS, per-request set-up, RSS).
set -euo pipefail
build=${1:-build/dev}
rounds=${ROUNDS:-5}
mib=${MIB:-256}
cmake --build "$build" --target bench_engine bench_engine_chain bench_engine_host >/dev/null
"$build/bin/bench_engine"
"$build/bin/bench_engine_chain" "$rounds" "$mib"
