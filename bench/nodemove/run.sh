#!/usr/bin/env bash
# The node-move bench: time from a node's death (its v2ray process ended
# mid-download) to the first byte of the app's download through the other
# node, with the real app controller (node choice automatic), the real
# service and the kill switch on; and the datagrams that reached the leak
# sink meanwhile (must be 0). It runs the namespace test
# NodeMove.ANodeKilledMidDownload… (tests/integration/controller/node_move_test.cc),
# which builds that world and prints its figures, once per round: ROUNDS (5)
# with the node watch's waits 30 times shorter (ORVANTA_DEV_WATCH_SPEEDUP=30)
# and REAL_ROUNDS (3) with the real intervals (a check every 30 s, re-checks
# 5 s apart). Needs root, v2ray and a dev build.
set -euo pipefail
build=${1:-build/dev}
skip() {
  echo "nodemove bench: skipped: $*"
  exit 0
}
[[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces and a TUN adapter)"
command -v v2ray >/dev/null || skip "v2ray is missing"
grep -q 'kDevOverrides = 1' "$build/generated/build_settings.h" 2>/dev/null ||
  skip "$build is not a dev build (its app takes no ORVANTA_DEV_WATCH_SPEEDUP)"
cmake --build "$build" --target controller_integration_test service devbackend -j2 >/dev/null
export ORVANTA_BIN_DIR=$(cd "$build/bin" && pwd)
test_bin=$ORVANTA_BIN_DIR/controller_integration_test
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run LABEL SPEEDUP ROUNDS: each round's figures into $out/LABEL.
run() {
  for ((i = 1; i <= $3; i++)); do
    if ! ORVANTA_DEV_WATCH_SPEEDUP=$2 timeout 300 "$test_bin" --gtest_filter='NodeMove.*' >"$out/round.txt" 2>&1; then
      echo "round $i ($1) failed:" >&2
      grep -E 'Failure|Expected|Actual|Which is' -A2 "$out/round.txt" | head -20 >&2
    fi
    grep -E '^(node death|datagrams offered)' "$out/round.txt" >>"$out/$1" || true
  done
}
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
run scaled 30 "${ROUNDS:-5}"
run real 1 "${REAL_ROUNDS:-3}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out" <<'PY'
import re, statistics, sys
print("| node watch | rounds | median | min | max | datagrams offered | at the leak sink |")
print("|---|---|---|---|---|---|---|")
for label, name in (("scaled", "waits 30× shorter (ORVANTA_DEV_WATCH_SPEEDUP=30)"), ("real", "real intervals")):
    try:
        text = open(f"{sys.argv[1]}/{label}").read()
    except FileNotFoundError:
        text = ""
    ms = [int(m) for m in re.findall(r"first byte through the other node: (\d+) ms", text)]
    offered = sum(int(m) for m in re.findall(r"offered outside the tunnel: (\d+)", text))
    sunk = sum(int(m) for m in re.findall(r"at the leak sink: (\d+)", text))
    if not ms:
        print(f"| {name} | 0 | – | – | – | {offered} | {sunk} |")
        continue
    print(f"| {name} | {len(ms)} | {statistics.median(ms):.0f} ms | {min(ms)} ms | {max(ms)} ms | {offered} | {sunk} |")
PY
