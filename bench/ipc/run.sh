#!/usr/bin/env bash
# Control channel: status calls per second and p50/p99 with 1 and 64 clients
# against a real `service debug`, and the service's resident memory when idle.
set -euo pipefail
build=${1:-build/dev}
seconds=${BENCH_SECONDS:-5}
dir=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# A private copy, so the benchmark's log lines stay out of the build's logs.
cp "$build/bin/service" "$dir/service"
export ORVANTA_PIPE="$dir/control.sock"
"$dir/service" debug >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 200); do [[ -S $ORVANTA_PIPE ]] && break; sleep 0.05; done

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
sleep 1
echo "service idle RSS: $(rss)"
for clients in 1 64; do
  "$build/bin/bench_ipc" "$clients" "$seconds"
done
echo "service RSS after load: $(rss)"
