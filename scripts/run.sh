#!/usr/bin/env bash
# `make run`: the whole system from a build folder ($1, default build/dev).
#
#   - the stand-in backend (devbackend) on a free loopback port, state in a temp folder;
#   - a stand-in internet: a network namespace of its own with no route out, holding
#     two stand-in nodes (v2ray VLESS servers; freedom nodes when v2ray is missing),
#     two stand-in web sites, one "domestic" (a.test: 203.0.113.20, 2001:db8:86::20)
#     and one "abroad" (b.test and every other name: 203.0.113.10, 2001:db8::10),
#     and a stand-in DNS server (198.51.100.53) that gives the names their IPv6
#     addresses only: IPv4's documentation ranges are all in geoip:private, which
#     goes direct in either mode, so a name with an IPv4 address would never show
#     the split. The IPv4 addresses stay for the latency probe;
#   - the named lists smart mode reads, beside the service (its asset folder):
#     geosite.dat and geoip.dat whose "cn" lists hold a.test and the domestic
#     site's addresses, so in smart mode a.test goes direct and b.test through
#     the node (over IPv6, which the nodes carry);
#   - the service (`service debug`) inside a second namespace, linked to the stand-in
#     internet by a veth pair: its TUN adapter, routes and kill switch take over that
#     namespace's traffic and never touch the host. Programs run there with
#     `ip netns exec` reach the site through the adapter and a node. The control
#     socket lives in the temp folder, which both sides see;
#   - the app: a window when DISPLAY is set, otherwise headless with its URL printed.
#
# The commands printed for trying it out need root, as this script does: they are
# printed with "sudo" in front only when this script was started through sudo by
# another user (a root shell on a fresh Debian has no sudo).
#
# Ctrl+C (or quitting the app) stops everything this script started, app first so its
# quit still asks the service to stop the tunnel, and removes the namespace.
set -euo pipefail
set -m  # children get process groups of their own: Ctrl+C reaches this script only

BUILD=${1:-build/dev}
BIN=$BUILD/bin
TAG=$$
NETNS="orvanta-run-$TAG"
NET_NETNS="orvanta-net-$TAG"
VETH_NET="orvi$TAG"
VETH_NS="orvn$TAG"
# A /30 per run, so two runs side by side do not collide.
NET_IP="10.249.$((TAG % 250)).1"
NS_IP="10.249.$((TAG % 250)).2"
NET_IP6="fd00:249:$(printf %x $((TAG % 65536)))::1"
NS_IP6="fd00:249:$(printf %x $((TAG % 65536)))::2"
SITE_IPS=(203.0.113.10 2001:db8::10)          # abroad
DOMESTIC_NAME=a.test
DOMESTIC_IPS=(203.0.113.20 2001:db8:86::20)
DOMESTIC_PREFIXES=(203.0.113.16/28 2001:db8:86::/48)  # geoip:cn of the demo
DNS_IP=198.51.100.53
NODE_UUIDS=(6f6e2a3c-1d4b-4e8f-9a7d-2c5b8e1f0a01 6f6e2a3c-1d4b-4e8f-9a7d-2c5b8e1f0a02)
NODE_NAMES=("Hong Kong 01" "Tokyo 01")
NODE_REGIONS=(HK JP)

RUNDIR=""
PIDS=()  # started processes, stopped in reverse order
APP_PID=""

log() { echo "run: $*" >&2; }
die() {
  log "$*"
  exit 1
}

require() {
  [[ $(id -u) -eq 0 ]] || die "needs root (network namespaces and a TUN adapter): run it as root, or through sudo"
  for b in service app devbackend; do
    [[ -x $BIN/$b ]] || die "$BIN/$b is missing; build first (make build)"
  done
}

free_port() { # address: a free port there, asked inside the stand-in internet
  ip netns exec "$NET_NETNS" python3 -c \
    'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}

# Not for programs started in the background: a function there runs in a
# subshell whose pid is not the program's, so stopping it would orphan them.
in_net() { ip netns exec "$NET_NETNS" "$@"; }

wait_for() { # what, pid, test command...
  local what=$1 pid=$2
  shift 2
  for _ in $(seq 1 200); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || die "$what ended at start-up (logs in $RUNDIR)"
    sleep 0.05
  done
  die "$what did not come up (logs in $RUNDIR)"
}

make_rundir() {
  RUNDIR=$(mktemp -d /tmp/orvanta-run.XXXXXX)
  chmod 0755 "$RUNDIR"
  mkdir -m 0700 "$RUNDIR/runtime" "$RUNDIR/keys"
}

make_netns() {
  ip netns add "$NETNS"
  ip netns add "$NET_NETNS"
  ip -n "$NETNS" link set lo up
  ip -n "$NET_NETNS" link set lo up
  ip link add "$VETH_NET" netns "$NET_NETNS" type veth peer name "$VETH_NS" netns "$NETNS"
  ip -n "$NET_NETNS" addr add "$NET_IP/30" dev "$VETH_NET"
  ip -n "$NET_NETNS" -6 addr add "$NET_IP6/64" dev "$VETH_NET" nodad
  ip -n "$NET_NETNS" link set "$VETH_NET" up
  ip -n "$NETNS" addr add "$NS_IP/30" dev "$VETH_NS"
  ip -n "$NETNS" -6 addr add "$NS_IP6/64" dev "$VETH_NS" nodad
  ip -n "$NETNS" link set "$VETH_NS" up
  # The service's namespace sees the stand-in internet as its whole world;
  # the stand-in internet has no route anywhere else.
  ip -n "$NETNS" route add default via "$NET_IP"
  ip -n "$NETNS" -6 route add default via "$NET_IP6"
  local a
  for a in "${SITE_IPS[@]}" "${DOMESTIC_IPS[@]}" "$DNS_IP"; do ip -n "$NET_NETNS" addr add "$a" dev lo; done
  # Names inside the service's namespace resolve through the adapter's DNS;
  # inside the stand-in internet (the nodes') through its DNS server.
  mkdir -p "/etc/netns/$NETNS" "/etc/netns/$NET_NETNS"
  echo "nameserver 172.19.0.2" >"/etc/netns/$NETNS/resolv.conf"
  echo "nameserver $DNS_IP" >"/etc/netns/$NET_NETNS/resolv.conf"
}

start_stand_in_net() {
  local args=() a
  for a in "${SITE_IPS[@]}" "${DOMESTIC_IPS[@]}"; do args+=(--site "$a"); done
  for a in "${DOMESTIC_IPS[@]}"; do args+=(--name "$DOMESTIC_NAME=$a"); done
  ip netns exec "$NET_NETNS" python3 "$(dirname "$0")/demo_net.py" "${args[@]}" --dns "$DNS_IP" --dns-family 6 \
    >"$RUNDIR/demo_net.log" 2>&1 &
  PIDS+=($!)
  wait_for "the stand-in internet" $! grep -qs ready "$RUNDIR/demo_net.log"
}

write_lists() {
  local args=(--site "cn:domain:$DOMESTIC_NAME") p
  for p in "${DOMESTIC_PREFIXES[@]}"; do args+=(--ip "cn:$p"); done
  python3 "$(dirname "$0")/geodata_files.py" "$BIN" "${args[@]}"
}

start_nodes() {
  NODE_ARGS=()
  if [[ ! -x /usr/bin/v2ray ]]; then
    log "v2ray is missing: the backend offers its freedom nodes (latency probes through them fail)"
    return
  fi
  local i port dir
  for i in 0 1; do
    port=$(free_port "$NET_IP")
    dir="$RUNDIR/node$i"
    mkdir "$dir"
    cat >"$dir/config.json" <<JSON
{"log":{"loglevel":"warning","access":"$dir/access.log"},
 "inbounds":[{"listen":"$NET_IP","port":$port,"protocol":"vless",
   "settings":{"clients":[{"id":"${NODE_UUIDS[$i]}"}],"decryption":"none"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
    cat >"$dir/outbound.json" <<JSON
{"protocol":"vless","settings":{"vnext":[{"address":"$NET_IP","port":$port,
  "users":[{"id":"${NODE_UUIDS[$i]}","encryption":"none"}]}]}}
JSON
    ip netns exec "$NET_NETNS" /usr/bin/v2ray -config "$dir/config.json" >"$dir/v2ray.log" 2>&1 &
    PIDS+=($!)
    wait_for "node ${NODE_NAMES[$i]}" $! in_net bash -c "exec 3<>/dev/tcp/$NET_IP/$port" 2>/dev/null
    # "ipv6": the documents then ask DNS for IPv6 addresses too.
    NODE_ARGS+=(--node "${NODE_NAMES[$i]},${NODE_REGIONS[$i]},$dir/outbound.json,ipv6")
  done
}

start_backend() {
  "$BIN/devbackend" --state "$RUNDIR/backend" --port 0 --ready-file "$RUNDIR/backend.ready" \
    "${NODE_ARGS[@]}" 2>"$RUNDIR/devbackend.log" >/dev/null &
  PIDS+=($!)
  wait_for "devbackend" $! test -s "$RUNDIR/backend.ready"
  # "devbackend listening URL admin URL ca FILE bases LIST"
  read -r _ _ BACKEND_URL _ ADMIN_URL _ CA_FILE _ BASES <"$RUNDIR/backend.ready"
}

start_service() {
  ip netns exec "$NETNS" env ORVANTA_PIPE="$ORVANTA_PIPE" ORVANTA_DEV_CA_FILE="$CA_FILE" \
    "$BIN/service" debug >"$RUNDIR/service.log" 2>&1 &
  PIDS+=($!)
  wait_for "the service" $! test -S "$ORVANTA_PIPE"
}

app_env() {
  export ORVANTA_DEV_API_BASES="$BASES"
  export ORVANTA_DEV_CA_FILE="$CA_FILE"
  export ORVANTA_DEV_PROBE_URL="http://${SITE_IPS[0]}/generate_204"
  export ORVANTA_DEV_DOWNLOAD_PREFIX="$BACKEND_URL/download/"
  export ORVANTA_DEV_KEY_DIR="$RUNDIR/keys"
  export LOCALAPPDATA="$RUNDIR/appdata"
  # A session bus found through the runtime folder stays reachable after the move.
  if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} && -S ${XDG_RUNTIME_DIR:-/nonexistent}/bus ]]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
  export XDG_RUNTIME_DIR="$RUNDIR/runtime"
}

start_app() {
  app_env
  if [[ -n ${DISPLAY:-} ]]; then
    "$BIN/app" &
    APP_PID=$!
    log "the app's window is up"
  else
    "$BIN/app" --headless --url-file "$RUNDIR/app.url" >/dev/null &
    APP_PID=$!
    wait_for "the app" "$APP_PID" test -s "$RUNDIR/app.url"
    APP_URL=$(sed 's/^app listening //' "$RUNDIR/app.url")
  fi
}

# What the printed commands start with: as this script was run (see the top).
as_root() {
  if [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]] && command -v sudo >/dev/null; then echo "sudo "; fi
}

print_usage() {
  local in_ns
  in_ns="$(as_root)ip netns exec $NETNS"
  cat <<USAGE

Orvanta is running.
  backend   $BACKEND_URL (admin $ADMIN_URL)
  service   namespace $NETNS, control socket $ORVANTA_PIPE
  nodes     ${NODE_NAMES[*]} on $NET_IP in namespace $NET_NETNS (the stand-in internet)
  sites     http://$DOMESTIC_NAME/ (domestic, ${DOMESTIC_IPS[1]}: direct in smart mode) and
            http://b.test/ (abroad, ${SITE_IPS[1]}: through a node). DNS $DNS_IP gives
            the names IPv6 addresses only (IPv4's documentation ranges are private
            addresses, which go direct). Once connected:
              $in_ns curl http://$DOMESTIC_NAME/
              $in_ns curl http://b.test/
              $in_ns curl -o /dev/null http://b.test/bytes/1000000000
            Which way a flow went: the nodes' access logs ($RUNDIR/node*/access.log).
  lists     $BIN/{geosite,geoip}.dat ("cn": $DOMESTIC_NAME, ${DOMESTIC_PREFIXES[*]})
  logs      $RUNDIR/{devbackend,service,demo_net}.log, $LOCALAPPDATA/Orvanta/app.log
USAGE
  if [[ -n ${APP_URL:-} ]]; then
    cat <<USAGE
  app       headless; open this URL once in a browser on this machine (it works once):

$APP_URL

USAGE
    # Also on stdout, alone on its line, for scripts.
    echo "app listening $APP_URL"
  fi
  echo "Ctrl+C stops everything." >&2
}

stop_pid() { # pid [signal]
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"${2:-TERM}" "$pid" 2>/dev/null || true
  # The app's quit waits up to 15 s for the service to stop the tunnel.
  for _ in $(seq 1 400); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  [[ -n $APP_PID ]] && stop_pid "$APP_PID"
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    stop_pid "${PIDS[$i]}" TERM
  done
  ip netns delete "$NETNS" 2>/dev/null || true
  ip netns delete "$NET_NETNS" 2>/dev/null || true
  rm -rf "/etc/netns/$NETNS" "/etc/netns/$NET_NETNS"
  [[ -n $RUNDIR ]] && rm -rf "$RUNDIR"
  log "stopped"
}

main() {
  require
  trap cleanup EXIT
  trap 'exit 0' INT TERM
  make_rundir
  export ORVANTA_PIPE="$RUNDIR/control.sock"
  make_netns
  write_lists
  start_stand_in_net
  start_nodes
  start_backend
  start_service
  start_app
  print_usage
  wait "$APP_PID" || true
  APP_PID=""
  log "the app ended"
}

main "$@"
