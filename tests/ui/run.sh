#!/usr/bin/env bash
# Runs the browser tests of the embedded page: node's test runner driving
# Debian's Chromium through playwright-core. Extra arguments go to node --test.
# The programs come from ORVANTA_BIN_DIR (ctest sets it; by hand: build/dev/bin).
set -euo pipefail
cd "$(dirname "$0")"

skip() {
  echo "ui: skipped: $1"
  exit "${ORVANTA_UI_SKIP_CODE:-0}"
}

chromium="${ORVANTA_CHROMIUM:-/usr/bin/chromium}"
[[ -x $chromium ]] || skip "no Chromium at $chromium (scripts/install-deps.sh installs it)"
command -v node >/dev/null || skip "node is not installed"
bin="${ORVANTA_BIN_DIR:-../../build/dev/bin}"
for b in app service devbackend; do
  [[ -x $bin/$b ]] || skip "no $b in $bin (build it first)"
done

# A test process killed outright (SIGKILL, as ctest's timeout does) cannot
# clean up: its namespaces and temporary folders carry its pid in their names
# (orvanta-ui-PID-...), so those of processes that are gone are removed here.
gone() {
  local pid=${1#orvanta-ui-}
  pid=${pid%%-*}
  [[ $pid =~ ^[0-9]+$ && ! -d /proc/$pid ]]
}
if [[ $(id -u) == 0 ]] && command -v ip >/dev/null; then
  for ns in $(ip netns list | awk '$1 ~ /^orvanta-ui-/ {print $1}'); do
    if gone "$ns"; then ip netns delete "$ns" || true; fi
  done
fi
for dir in "${TMPDIR:-/tmp}"/orvanta-ui-*; do
  if [[ -d $dir ]] && gone "${dir##*/}"; then rm -rf "$dir" || true; fi
done

if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund
fi

# One browser at a time: the machine's cores are shared with the C++ builds.
# The limit holds for each file as a whole too: the longest (home.test.js) takes
# 90 s on a loaded machine, its longest test 25 s.
exec node --test --test-concurrency=1 --test-timeout=180000 "$@"
