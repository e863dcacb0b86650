#!/usr/bin/env bash
# Runs every benchmark: each bench/<name>/run.sh gets the build folder as $1.
set -euo pipefail
build=${1:-build/dev}
here=$(cd "$(dirname "$0")" && pwd)
for script in "$here"/*/run.sh; do
  [[ -e $script ]] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build"
done
