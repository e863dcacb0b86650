#!/usr/bin/env bash
# Control channel: status calls per second and p50/p99 with 1 and 64 clients
# against a real `service debug`, then 64 beside 600 idle half-sent requests;
# the service's resident memory when idle, and its peak after 256 clients each
# push a 15 MiB request line that never ends.
set -euo pipefail
build=${1:-build/dev}
seconds=${BENCH_SECONDS:-5}
dir=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# A private copy, so the benchmark's log lines stay out of the build's logs.
cp "$build/bin/service" "$dir/service"
export ORVANTA_PIPE="$dir/control.sock"
"$dir/service" debug >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 200); do [[ -S $ORVANTA_PIPE ]] && break; sleep 0.05; done

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
sleep 1
echo "service idle RSS: $(rss)"
for clients in 1 64; do
  "$build/bin/bench_ipc" "$clients" "$seconds" || true
done
"$build/bin/bench_ipc" 64 "$seconds" 600 || true
echo "service RSS after load: $(rss)"

python3 - "$ORVANTA_PIPE" <<'PY'
import socket, sys, threading
path, line = sys.argv[1], b"x" * (15 << 20)
answers = []
def push():
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    try:
        s.sendall(line)
    except OSError:
        pass
    s.settimeout(20)
    try:
        answers.append(s.recv(100))
    except OSError:
        answers.append(b"")
    s.close()
threads = [threading.Thread(target=push) for _ in range(256)]
for t in threads: t.start()
for t in threads: t.join()
print("greedy clients: %d refused with an answer, %d closed unanswered" %
      (sum(1 for a in answers if a.startswith(b'{"error"')), sum(1 for a in answers if not a)))
PY
echo "service peak RSS: $(awk '/^VmHWM/ {print $2 " kB"}' "/proc/$pid/status")"
echo "service RSS after the greedy clients: $(rss)"
