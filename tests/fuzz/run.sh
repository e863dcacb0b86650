#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time: tests/fuzz/run.sh <build> <seconds>.
# Seeds come from tests/fuzz/corpus/<name>; what the fuzzer adds stays in a temp folder.
set -euo pipefail
build=${1:?usage: run.sh <build folder> <seconds>}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
  local name=$1 seeds=$2
  local exe="$build/bin/fuzz_$name"
  if [[ ! -x $exe ]]; then
    echo "fuzz: $exe is missing (build with the fuzz preset)" >&2
    return 1
  fi
  mkdir -p "$work/$name"
  echo "== fuzz_$name for ${seconds}s"
  "$exe" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$name/" "$work/$name" "$here/corpus/$seeds" 2>&1 |
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss|==[0-9]+==|SUMMARY)' || true
  if compgen -G "$work/$name/crash-*" >/dev/null || compgen -G "$work/$name/leak-*" >/dev/null; then
    echo "fuzz_$name found a failure:" >&2
    mkdir -p "$build/fuzz-artifacts"
    cp "$work/$name"/{crash,leak}-* "$build/fuzz-artifacts/" 2>/dev/null || true
    ls "$build/fuzz-artifacts" >&2
    return 1
  fi
}

status=0
run_target sanitize sanitize || status=1
run_target request request || status=1
run_target config config || status=1
run_target outbound outbound || status=1
run_target packet packet || status=1
run_target sniff sniff || status=1
run_target geodata geodata || status=1
run_target fragments fragments || status=1
exit $status
