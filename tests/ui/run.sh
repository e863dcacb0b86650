#!/usr/bin/env bash
# Runs the browser tests of the embedded page: node's test runner driving
# Debian's Chromium through playwright-core. Extra arguments go to node --test.
# ORVANTA_UI_URL points the tests at a running app instead of the fixture.
set -euo pipefail
cd "$(dirname "$0")"

skip() {
  echo "ui: skipped: $1"
  exit "${ORVANTA_UI_SKIP_CODE:-0}"
}

chromium="${ORVANTA_CHROMIUM:-/usr/bin/chromium}"
[[ -x $chromium ]] || skip "no Chromium at $chromium (scripts/install-deps.sh installs it)"
command -v node >/dev/null || skip "node is not installed"

if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund
fi

# One browser at a time: the machine's cores are shared with the C++ builds.
exec node --test --test-concurrency=1 --test-timeout=180000 "$@"
