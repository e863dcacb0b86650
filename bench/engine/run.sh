#!/usr/bin/env bash
# Engine benchmarks: probe-instance cost and one-connection relay throughput,
# then our VLESS outbound against v2ray as the client on the same chain
# (bulk throughput plain and TLS, per-request set-up, RSS), and the same for
# VLESS under WebSocket and HTTP/2 against v2ray's own client with that transport.
set -euo pipefail
build=${1:-build/dev}
rounds=${ROUNDS:-5}
mib=${MIB:-256}
cmake --build "$build" --target bench_engine bench_engine_chain bench_engine_host bench_engine_transports >/dev/null
"$build/bin/bench_engine"
"$build/bin/bench_engine_chain" "$rounds" "$mib"
"$build/bin/bench_engine_transports" "${TRANSPORT_ROUNDS:-3}" "${TRANSPORT_MIB:-50}"
