#!/usr/bin/env bash
# The heal bench (heal.py): time from a route change and from a resume to the
# first byte through the new path, and packets escaping meanwhile (must be 0).
# Needs root, v2ray and a dev build. ROUNDS (5).
set -euo pipefail
build=${1:-build/dev}
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "heal bench: skipped: $*"
  exit 0
}
[[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces and a TUN adapter)"
command -v v2ray >/dev/null || skip "v2ray is missing"
[[ -x $build/bin/service ]] || cmake --build "$build" --target service -j2 >/dev/null
grep -q 'kDevOverrides = 1' "$build/generated/build_settings.h" 2>/dev/null ||
  skip "$build is not a dev build (its service takes no ORVANTA_PIPE or sleep file)"
exec python3 "$here/heal.py" "$build/bin/service" "${ROUNDS:-5}"
