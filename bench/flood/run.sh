#!/usr/bin/env bash
# Floods through the adapter from an unprivileged user (nobody), against the
# real `service debug` with the tunnel up (freedom outbound, the namespaces of
# bench/tun: nothing leaves them), while another user's traffic is measured:
# new HTTP connections, a kept UDP flow and new UDP flows, their success rate
# and latency before, during and in the 10 s after each flood, and the
# service's memory before and 10 s after. A fresh service per flood.
#   udp    datagrams to ever new destinations from 64 sockets
#   syn    connections to addresses nobody answers, 20,000 held
#   conns  10,000 connections held open
#   churn  connections opened and closed at once, sniffing on
# Prints tables; writes nothing outside its temp folder. Needs root.
# One flood is about its length plus 15 s.
#   FLOOD_SECONDS (15), FLOODS ("udp syn conns churn")
set -euo pipefail
flood_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../tun/run.sh
source "$flood_here/../tun/run.sh"
build=${1:-build/dev}
flood_seconds=${FLOOD_SECONDS:-15}
floods=${FLOODS:-udp syn conns churn}
mtu=1500

skip() {
  echo "flood bench: skipped: $*"
  exit 0
}

require_flood() {
  [[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces and a TUN adapter)"
  local tool
  [[ -x /usr/bin/python3 ]] || skip "the attacker runs /usr/bin/python3 (the unprivileged user may not reach another python)"
  for tool in python3 setpriv ss; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  [[ -x $build/bin/service ]] || cmake --build "$build" --target service -j2 >/dev/null
  grep -q 'kDevOverrides = 1' "$build/generated/build_settings.h" 2>/dev/null ||
    skip "$build is not a dev build (its service takes no ORVANTA_PIPE)"
}

flood_py() { ip netns exec "$CLIENT" python3 "$flood_here/flood.py" "$@"; }

measure() { # flood phase seconds
  flood_py victim "{\"kind\":\"victim\",\"flood\":\"$1\",\"phase\":\"$2\"}" "$3" >>"$results"
}

one_flood() { # flood
  local flood=$1 attacker
  write_document freedom "$mtu" "$dir/document.json"
  if [[ $flood == churn ]]; then
    sed -i 's/"autoSystemWfpBlockLeak":false}}/"autoSystemWfpBlockLeak":false},"sniffing":{"enabled":true,"destOverride":["http","tls"]}}/' \
      "$dir/document.json"
  fi
  start_service
  probe control "$sock" start "$dir/document.json"
  echo "-- $flood (load $(load))" >&2
  measure "$flood" before 5
  flood_py memory "{\"flood\":\"$flood\",\"when\":\"before\"}" "$service_pid" >>"$results"
  ip netns exec "$CLIENT" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/bin/python3 "$flood_here/flood.py" attack "$flood" "$flood_seconds" 2>>"$dir/attack.log" &
  attacker=$!
  measure "$flood" during "$flood_seconds"
  wait "$attacker" || true
  tail -n 1 "$dir/attack.log" >&2
  measure "$flood" "10 s after" 10
  flood_py memory "{\"flood\":\"$flood\",\"when\":\"after\"}" "$service_pid" >>"$results"
  stop_service
}

flood_main() {
  require_flood
  trap cleanup EXIT
  trap 'exit 1' INT TERM
  dir=$(mktemp -d /tmp/orvanta-bench-flood.XXXXXX)
  chmod 755 "$dir"
  mkdir "$dir/bin"
  cp "$build/bin/service" "$dir/bin/service"
  sock=$dir/control.sock
  results=$dir/results.jsonl
  echo "flood bench: load at start $(load); $flood_seconds s per flood: $floods" >&2
  make_netns
  set_mtu "$mtu"
  start world ip netns exec "$WORLD" python3 "$here/world.py" "$SITE4" "$SITE6"
  pids+=("$started")
  wait_for "the world's servers" "$started" grep -q "world ready" "$dir/world.log"
  local flood
  for flood in $floods; do one_flood "$flood"; done
  python3 "$flood_here/flood.py" report "$results"
  echo
  echo "load average at end $(load)"
}

flood_main "$@"
