#!/usr/bin/env bash
# `make run`: starts the system from a build folder ($1, default build/dev).
# Today that is the service, in console mode, inside a network namespace of its
# own (its TUN adapter and routes never touch the host), listening on a socket
# in a temporary folder that programs on the host can reach.
set -euo pipefail

BUILD=${1:-build/dev}
NETNS="orvanta-run-$$"
RUNDIR=""
SERVICE_PID=""

log() { echo "run: $*" >&2; }

require_root() {
  if [[ $(id -u) -ne 0 ]]; then
    log "needs root (network namespace and TUN adapter); try: sudo make run"
    exit 1
  fi
}

require_build() {
  if [[ ! -x $BUILD/bin/service ]]; then
    log "$BUILD/bin/service is missing; build first (make build)"
    exit 1
  fi
}

make_rundir() {
  RUNDIR=$(mktemp -d /tmp/orvanta-run.XXXXXX)
  chmod 0755 "$RUNDIR"
  export ORVANTA_PIPE="$RUNDIR/control.sock"
}

make_netns() {
  ip netns add "$NETNS"
  ip -n "$NETNS" link set lo up
}

start_service() {
  ip netns exec "$NETNS" "$BUILD/bin/service" debug &
  SERVICE_PID=$!
  for _ in $(seq 1 100); do
    [[ -S $ORVANTA_PIPE ]] && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || { log "the service ended at start-up"; return 1; }
    sleep 0.05
  done
  log "the service did not open $ORVANTA_PIPE"
  return 1
}

print_usage() {
  cat <<USAGE

The service is running in network namespace $NETNS.
Control channel: $ORVANTA_PIPE
Ask it for its status:

  python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.connect("$ORVANTA_PIPE"); s.sendall(b"{\"op\":\"status\"}\n"); print(s.makefile().readline(), end="")'

Point the app at it with ORVANTA_PIPE=$ORVANTA_PIPE. Ctrl+C stops everything.
USAGE
}

stop_service() {
  if [[ -n $SERVICE_PID ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -INT "$SERVICE_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  SERVICE_PID=""
}

cleanup() {
  trap - EXIT INT TERM
  stop_service
  ip netns delete "$NETNS" 2>/dev/null || true
  [[ -n $RUNDIR ]] && rm -rf "$RUNDIR"
}

wait_for_interrupt() {
  trap 'log "stopping"; exit 0' INT TERM
  wait "$SERVICE_PID" || true
  log "the service ended"
}

main() {
  require_root
  require_build
  trap cleanup EXIT
  make_rundir
  make_netns
  start_service
  print_usage
  wait_for_interrupt
}

main "$@"
