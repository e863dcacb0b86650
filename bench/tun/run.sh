#!/usr/bin/env bash
# Tun datapath: the real `service debug` in a "client" namespace carries
# traffic through its TUN adapter and a VLESS node (v2ray) in a "world"
# namespace that has no route out. Compared with v2ray's own client
# (dokodemo-door, no adapter) and with the bare veth, at MTU 1500 and 9000,
# over plain VLESS and VLESS + TLS:
#   - iperf3 up, down (-R) and IPv6 up, with the client's and the node's CPU
#     time per GB; also through the adapter with a freedom outbound against
#     the bare veth (the datapath alone);
#   - connect to first response byte of new HTTP connections (also through
#     the adapter with a freedom outbound: the adapter's own share);
#   - 1,000 TCP and 1,000 UDP flows opened at once and held, with the client
#     process's memory and descriptors per idle flow, and its RSS 10 s after
#     they closed;
#   - plain TCP flows at scale through the adapter: 5,000 under a 20,000
#     descriptor limit (soft and hard), and 3,000 for the RSS before, at the
#     peak and 10 s after they closed.
# Prints tables; writes nothing outside its temp folder. Needs root.
#   BENCH_SECONDS (10) per iperf3 run, ROUNDS (1), MTUS ("1500 9000"),
#   REQUESTS (200), FLOWS (1000), SETTLE (10, seconds before the RSS after
#   close), PARTS (which measures: "transfers setup flows scale"),
#   FLOWS_AT_LIMIT (5000), FLOWS_FOR_MEMORY (3000)
set -euo pipefail
build=${1:-build/dev}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${BENCH_SECONDS:-10}
rounds=${ROUNDS:-1}
mtus=${MTUS:-1500 9000}
requests=${REQUESTS:-200}
flow_count=${FLOWS:-1000}
parts=" ${PARTS:-transfers setup flows scale} "
flows_at_limit=${FLOWS_AT_LIMIT:-5000}
flows_for_memory=${FLOWS_FOR_MEMORY:-3000}

CLIENT=orvanta-bench-client-$$
WORLD=orvanta-bench-world-$$
VETH_C=obtc$$
VETH_W=obtw$$
NODE=198.51.100.1
NODE6=2001:db8:1::1
CLIENT_IP=198.51.100.2
CLIENT_IP6=2001:db8:1::2
SITE4=192.0.2.1
SITE6=2001:db8::1
UUID=5b0f5e4c-6a53-4d8e-9c71-0e2f3a4b5c6d
declare -A NODE_PORT=([plain]=10801 [tls]=10802)
# Where v2ray's client listens, per security: base + 0..4 (see write_v2ray_client).
declare -A DOOR_BASE=([plain]=20000 [tls]=20010)

dir=""
pids=()
service_pid=""
v2ray_client_pid=""

skip() {
  echo "tun bench: skipped: $*"
  exit 0
}

require() {
  [[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces and a TUN adapter)"
  local tool
  for tool in v2ray iperf3 openssl python3 ss; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  [[ -x $build/bin/service ]] || cmake --build "$build" --target service -j2 >/dev/null
  # A release service ignores ORVANTA_PIPE and the test CA.
  grep -q 'kDevOverrides = 1' "$build/generated/build_settings.h" 2>/dev/null ||
    skip "$build is not a dev build (its service takes no ORVANTA_PIPE or test CA)"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

stop_pid() { # pid [signal]
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"${2:-TERM}" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT
  [[ -n $service_pid ]] && stop_pid "$service_pid" INT
  [[ -n $v2ray_client_pid ]] && stop_pid "$v2ray_client_pid"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
  ip netns delete "$CLIENT" 2>/dev/null || true
  ip netns delete "$WORLD" 2>/dev/null || true
  [[ -n $dir ]] && rm -rf "$dir"
  return 0
}

wait_for() { # what, pid, test command...
  local what=$1 pid=$2
  shift 2
  for _ in $(seq 1 200); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "tun bench: $what did not come up:" >&2
  cat "$dir"/*.log >&2 || true
  exit 1
}

listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; }

# Started in the background with output into $dir/<name>.log; `ip netns exec`
# execs the program, so the pid is the program's.
start() { # name, command...
  local name=$1
  shift
  "$@" >>"$dir/$name.log" 2>&1 &
  started=$!
}

make_netns() {
  ip netns add "$CLIENT"
  ip netns add "$WORLD"
  ip -n "$CLIENT" link set lo up
  ip -n "$WORLD" link set lo up
  ip link add "$VETH_C" netns "$CLIENT" type veth peer name "$VETH_W" netns "$WORLD"
  ip -n "$WORLD" addr add "$NODE/30" dev "$VETH_W"
  ip -n "$WORLD" -6 addr add "$NODE6/64" dev "$VETH_W" nodad
  ip -n "$WORLD" link set "$VETH_W" up
  ip -n "$CLIENT" addr add "$CLIENT_IP/30" dev "$VETH_C"
  ip -n "$CLIENT" -6 addr add "$CLIENT_IP6/64" dev "$VETH_C" nodad
  ip -n "$CLIENT" link set "$VETH_C" up
  ip -n "$CLIENT" route add default via "$NODE"
  ip -n "$CLIENT" -6 route add default via "$NODE6"
  ip -n "$WORLD" addr add "$SITE4/32" dev lo
  ip -n "$WORLD" -6 addr add "$SITE6/128" dev lo
}

set_mtu() {
  ip -n "$CLIENT" link set "$VETH_C" mtu "$1"
  ip -n "$WORLD" link set "$VETH_W" mtu "$1"
}

make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=orvanta-bench \
    -addext subjectAltName=DNS:node.test -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
}

tls_stream() { # what the VLESS outbound's streamSettings hold for a security
  [[ $1 == tls ]] || return 0
  printf ',"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"node.test"%s}}' "${2:-}"
}

vless_outbound() { # tag security [extra tlsSettings]
  printf '{"tag":"%s","protocol":"vless","settings":{"vnext":[{"address":"%s","port":%s,"users":[{"id":"%s","encryption":"none"}]}]}%s}' \
    "$1" "$NODE" "${NODE_PORT[$2]}" "$UUID" "$(tls_stream "$2" "${3:-}")"
}

start_world() {
  start world ip netns exec "$WORLD" python3 "$here/world.py" "$SITE4" "$SITE6"
  pids+=("$started")
  wait_for "the world's servers" "$started" grep -q "world ready" "$dir/world.log"
  local site
  for site in "$SITE4" "$SITE6"; do
    start "iperf3-$site" ip netns exec "$WORLD" iperf3 -s -B "$site" -p 5201
    pids+=("$started")
  done
  wait_for "iperf3" "$started" listening "$WORLD" 5201
  local inbound='{"listen":"%s","port":%s,"protocol":"vless","settings":{"clients":[{"id":"%s"}],"decryption":"none"}%s}'
  local tls
  tls=',"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":"'$dir/cert.pem'","keyFile":"'$dir/key.pem'"}]}}'
  # shellcheck disable=SC2059
  {
    printf '{"log":{"access":"none","loglevel":"warning"},"inbounds":['
    printf "$inbound," "$NODE" "${NODE_PORT[plain]}" "$UUID" ""
    printf "$inbound" "$NODE" "${NODE_PORT[tls]}" "$UUID" "$tls"
    printf '],"outbounds":[{"protocol":"freedom"}]}\n'
  } >"$dir/node.json"
  start node ip netns exec "$WORLD" v2ray -config "$dir/node.json"
  pids+=("$started")
  node_pid=$started
  wait_for "the v2ray node" "$node_pid" listening "$WORLD" "${NODE_PORT[tls]}"
}

# v2ray as the client without an adapter: per security, local doors to the
# iperf3 servers (IPv4, IPv6), the HTTP server and the TCP and UDP echoes.
write_v2ray_client() {
  local sec i host port network inbounds="" outbounds="" rules=""
  local targets=("$SITE4 5201 tcp" "$SITE6 5201 tcp" "$SITE4 80 tcp" "$SITE4 7 tcp" "$SITE4 7 udp")
  for sec in plain tls; do
    for i in "${!targets[@]}"; do
      read -r host port network <<<"${targets[$i]}"
      inbounds+=$(printf '{"tag":"%s%d","listen":"127.0.0.1","port":%d,"protocol":"dokodemo-door","settings":{"address":"%s","port":%s,"network":"%s"}},' \
        "$sec" "$i" $((DOOR_BASE[$sec] + i)) "$host" "$port" "$network")
    done
    outbounds+=$(vless_outbound "$sec" "$sec" ',"certificates":[{"usage":"verify","certificateFile":"'"$dir/cert.pem"'"}]'),
    rules+=$(printf '{"type":"field","inboundTag":["%s0","%s1","%s2","%s3","%s4"],"outboundTag":"%s"},' \
      "$sec" "$sec" "$sec" "$sec" "$sec" "$sec")
  done
  printf '{"log":{"access":"none","loglevel":"warning"},"inbounds":[%s],"outbounds":[%s],"routing":{"rules":[%s]}}\n' \
    "${inbounds%,}" "${outbounds%,}" "${rules%,}" >"$dir/v2ray-client.json"
}

start_v2ray_client() {
  start v2ray-client ip netns exec "$CLIENT" v2ray -config "$dir/v2ray-client.json"
  v2ray_client_pid=$started
  wait_for "v2ray's client" "$started" listening "$CLIENT" $((DOOR_BASE[tls] + 3))
}

stop_v2ray_client() {
  stop_pid "$v2ray_client_pid"
  v2ray_client_pid=""
}

# The document the app would send, with the node as "proxy" (or, for
# "freedom", no node: what the adapter alone adds).
write_document() { # security|freedom mtu file
  local proxy='{"tag":"proxy","protocol":"freedom"}'
  [[ $1 == freedom ]] || proxy=$(vless_outbound proxy "$1")
  cat >"$3" <<JSON
{"log":{"loglevel":"warning"},"stats":{},
 "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},
 "inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"Orvanta","mtu":$2,
   "gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],
   "autoSystemRoutingTable":["0.0.0.0/0","::/0"],"autoSystemWfpBlockLeak":false}}],
 "outbounds":[$proxy,{"tag":"direct","protocol":"freedom"}]}
JSON
}

probe() { ip netns exec "$CLIENT" python3 "$here/probe.py" "$@"; }

want() { [[ $parts == *" $1 "* ]]; }

start_service() { # [soft descriptor limit, or soft:hard]
  local limit=()
  if [[ ${1:-} == *:* ]]; then
    limit=(prlimit --nofile="$1")
  elif [[ -n ${1:-} ]]; then
    limit=(prlimit --nofile="$1":)
  fi
  rm -f "$sock"
  start service ip netns exec "$CLIENT" "${limit[@]}" env ORVANTA_PIPE="$sock" ORVANTA_DEV_CA_FILE="$dir/cert.pem" \
    "$dir/bin/service" debug
  service_pid=$started
  wait_for "the service" "$service_pid" test -S "$sock"
}

stop_service() {
  stop_pid "$service_pid" INT
  service_pid=""
}

tunnel() { # security|freedom [soft descriptor limit]: a fresh service with the tunnel up
  write_document "$1" "$mtu" "$dir/document.json"
  start_service "${2:-}"
  probe control "$sock" start "$dir/document.json"
}

tags() { # kind via security [more members]
  printf '{"kind":"%s","mtu":%s,"via":"%s","sec":"%s"%s}' "$1" "$mtu" "$2" "$3" "${4:-}"
}

transfers() { # via security watch socket door-base ("" for the site itself)
  local via=$1 sec=$2 watch=$3 socket=$4 base=$5 t direction fam host port
  for t in up:4 down:4 up:6; do
    direction=${t%:*} fam=${t#*:}
    host=$SITE4 port=5201
    [[ $fam == 6 ]] && host=$SITE6
    [[ -n $base ]] && host=127.0.0.1 port=$((base + (fam == 6)))
    local flags=()
    [[ $direction == down ]] && flags=(-R)
    probe iperf "$(tags iperf "$via" "$sec" ",\"dir\":\"$direction\",\"fam\":\"$fam\"")" "$watch" "$socket" \
      -- -c "$host" -p "$port" -t "$seconds" "${flags[@]}" >>"$results"
  done
}

# Flows opened at once through a fresh client process (the service with the
# tunnel up, or v2ray's client), so what they add is theirs alone; a few
# flows first take what any first flows set up once. TCP is also tried
# started under the soft descriptor limit a service manager gives by default
# (1024), which the service raises to the hard one.
flows() { # via security
  local via=$1 sec=$2 cases=(tcp udp) case proto limit pid host port name
  [[ $via == adapter && $sec == plain ]] && cases+=("tcp 1024")
  for case in "${cases[@]}"; do
    read -r proto limit <<<"$case"
    name=$via host=$SITE4 port=7
    if [[ $via == adapter ]]; then
      tunnel "$sec" "$limit"
      pid=$service_pid
      [[ -n $limit ]] && name="adapter, descriptor limit $limit"
    else
      start_v2ray_client
      pid=$v2ray_client_pid host=127.0.0.1 port=$((DOOR_BASE[$sec] + 3))
      [[ $proto == udp ]] && port=$((port + 1))
    fi
    probe flows "$(tags flows "$name" "$sec")" "$pid" "$proto" "$host" "$port" 10 >/dev/null 2>&1
    probe flows "$(tags flows "$name" "$sec")" "$pid" "$proto" "$host" "$port" "$flow_count" >>"$results"
    if [[ $via == adapter ]]; then stop_service; else stop_v2ray_client; fi
  done
}

# Plain TCP flows at the sizes a browser with many tabs reaches, each against
# a fresh service: under a 20,000-descriptor limit it cannot raise, and for
# memory before, at the peak and after they closed.
scale() {
  local name count limit wave
  for name in "limit" "memory"; do
    if [[ $name == limit ]]; then
      # Opened 1,000 at a time: what is measured is holding them, not a burst.
      count=$flows_at_limit limit=20000:20000 name="adapter, $count under a 20,000 limit" wave=1000
    else
      count=$flows_for_memory limit="" name="adapter, $count at once" wave=0
    fi
    tunnel plain "$limit"
    probe flows "$(tags flows "$name" plain)" "$service_pid" tcp "$SITE4" 7 10 >/dev/null 2>&1
    WAVE=$wave probe flows "$(tags flows "$name" plain)" "$service_pid" tcp "$SITE4" 7 "$count" >>"$results"
    stop_service
  done
}

round() {
  echo "-- MTU $mtu, round $r (load $(load))" >&2
  want transfers && transfers direct none - - ""
  want setup && probe setup "$(tags setup direct none)" "$SITE4" 80 "$requests" >>"$results"
  if want transfers || want setup; then
    tunnel freedom
    want transfers && transfers adapter freedom "$service_pid" "$sock" ""
    want setup && probe setup "$(tags setup "adapter, freedom" none)" "$SITE4" 80 "$requests" >>"$results"
    stop_service
  fi
  local sec
  for sec in plain tls; do
    if want transfers || want setup; then
      tunnel "$sec"
      want transfers && transfers adapter "$sec" "$service_pid,$node_pid" "$sock" ""
      want setup && probe setup "$(tags setup adapter "$sec")" "$SITE4" 80 "$requests" >>"$results"
      stop_service
    fi
    want flows && flows adapter "$sec"
    # The comparison runs with the tunnel down, so v2ray's own sockets take the veth.
    if want transfers || want setup; then
      start_v2ray_client
      want transfers && transfers v2ray "$sec" "$v2ray_client_pid,$node_pid" - "${DOOR_BASE[$sec]}"
      want setup && probe setup "$(tags setup v2ray "$sec")" 127.0.0.1 $((DOOR_BASE[$sec] + 2)) "$requests" >>"$results"
      stop_v2ray_client
    fi
    want flows && flows v2ray "$sec"
  done
  if want scale; then scale; fi
}

main() {
  require
  trap cleanup EXIT
  trap 'exit 1' INT TERM
  dir=$(mktemp -d /tmp/orvanta-bench-tun.XXXXXX)
  # A private copy, so its logs stay out of the build folder.
  mkdir "$dir/bin"
  cp "$build/bin/service" "$dir/bin/service"
  sock=$dir/control.sock
  results=$dir/results.jsonl
  local start_load
  start_load=$(load)
  echo "tun bench: load at start $start_load; $seconds s per transfer, $rounds round(s), MTU $mtus" >&2
  make_cert
  make_netns
  start_world
  write_v2ray_client
  for r in $(seq 1 "$rounds"); do
    for mtu in $mtus; do
      set_mtu "$mtu"
      round
    done
  done
  python3 "$here/probe.py" report "$results"
  echo
  echo "load average at start $start_load, at end $(load)"
}

# Sourced by other benches (bench/flood) for its namespaces and service.
[[ ${BASH_SOURCE[0]} != "$0" ]] || main "$@"
