#!/usr/bin/env python3
"""The flood bench's two sides, run inside its "client" namespace.

  flood.py attack udp|syn|conns|churn SECONDS   a flood through the adapter (run as an
                                          unprivileged user), for SECONDS
  flood.py victim TAGS SECONDS            another user's traffic meanwhile: one
                                          JSON record of its success rate and latency
  flood.py memory TAGS PID                the service's VmRSS and descriptors
  flood.py report RESULTS                 the table

The attacks, each an unprivileged process's own:
  udp    64 sockets sending to ever new destinations (198.18.0.0/15, random ports)
  syn    connections opened without waiting (non-blocking connects) to addresses
         nobody answers, up to 20,000 held (fewer under a lower descriptor limit), the
         oldest closed for each new one
  conns  10,000 connections to the world's echo, opened and held
  churn  connections to the world's HTTP server opened and closed at once (the
         app's stack resets each when the answer comes), as fast as it can
The victim, every 50 ms: an HTTP request on a new connection (port 80), a
datagram on a flow it keeps open and one on a new flow (UDP echo, port 7).
"""
import json
import os
import random
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tun"))
from probe import memory, raise_nofile, read_until  # noqa: E402

SITE = "192.0.2.1"
GET = b"GET / HTTP/1.1\r\nHost: site\r\n\r\n"
# How long a victim's exchange may take before it counts as failed.
TIMEOUT = 2.0


def random_destination():
    return f"198.{18 + random.getrandbits(1)}.{random.getrandbits(8)}.{1 + random.randrange(254)}", \
        1 + random.randrange(65535)


def attack_udp(seconds):
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(64)]
    for s in sockets:
        s.setblocking(False)
    end, sent = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        for s in sockets:
            try:
                s.sendto(b"flood", random_destination())
                sent += 1
            except (BlockingIOError, OSError):
                pass
    print(f"udp: {sent} datagrams", file=sys.stderr)


def attack_syn(seconds, hold=20000):
    raise_nofile()
    # Room for the interpreter's own descriptors under the user's limit.
    hold = min(hold, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64)
    end, opened, held = time.monotonic() + seconds, 0, []
    while time.monotonic() < end:
        if len(held) >= hold:
            held.pop(0).close()  # the oldest, as a scanner gives up on it
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(random_destination())
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        held.append(s)
        opened += 1
    print(f"syn: {opened} connections opened", file=sys.stderr)
    for s in held:
        s.close()


def attack_conns(seconds, count=10000):
    raise_nofile()
    count = min(count, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64)
    end, held = time.monotonic() + seconds, []
    while len(held) < count and time.monotonic() < end:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        try:
            s.connect((SITE, 7))
            held.append(s)
        except OSError:
            s.close()
    print(f"conns: {len(held)} connections held", file=sys.stderr)
    time.sleep(max(0.0, end - time.monotonic()))
    for s in held:
        s.close()


def attack_churn(seconds):
    end, opened = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setblocking(False)
            try:
                s.connect((SITE, 80))
            except BlockingIOError:
                pass
            except OSError:
                continue
            opened += 1
    print(f"churn: {opened} connections opened and closed", file=sys.stderr)


def timed(exchange):
    start = time.monotonic()
    try:
        ok = exchange()
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def http():
    with socket.create_connection((SITE, 80), timeout=TIMEOUT) as s:
        s.sendall(GET)
        return read_until(s, b"ok").endswith(b"ok")


def datagram(s):
    payload = os.urandom(8)
    s.send(payload)
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        s.settimeout(deadline - time.monotonic())
        if s.recv(64) == payload:
            return True
    return False


def new_flow():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((SITE, 7))
        return datagram(s)


def victim(tags, seconds):
    kept = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    kept.connect((SITE, 7))
    results = {"tcp": [], "udp kept": [], "udp new": []}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        results["tcp"].append(timed(http))
        results["udp kept"].append(timed(lambda: datagram(kept)))
        results["udp new"].append(timed(new_flow))
        time.sleep(max(0.0, 0.05 - (time.monotonic() - tick)))
    record = dict(tags)
    for kind, runs in results.items():
        good = sorted(t for ok, t in runs if ok)
        record[kind] = {"ok": len(good), "of": len(runs),
                        "p50": good[len(good) // 2] * 1000 if good else None,
                        "p95": good[int(len(good) * 0.95)] * 1000 if good else None}
    print(json.dumps(record), flush=True)
    summary = ", ".join(f"{k} {v['ok']}/{v['of']}" for k, v in record.items() if isinstance(v, dict))
    print(f"  {tags}: {summary}", file=sys.stderr, flush=True)


def report(path):
    with open(path) as f:
        records = [json.loads(line) for line in f if line.strip()]
    ms = lambda v: "–" if v is None else f"{v:.1f}"  # noqa: E731
    print("| flood | phase | new TCP (HTTP) ok | p50 / p95 ms | UDP, kept flow ok | p50 / p95 ms "
          "| UDP, new flow ok | p50 / p95 ms |")
    print("|---|---|---|---|---|---|---|---|")
    for r in records:
        if r.get("kind") != "victim":
            continue
        cells = [f"{r[k]['ok']}/{r[k]['of']} | {ms(r[k]['p50'])} / {ms(r[k]['p95'])}"
                 for k in ("tcp", "udp kept", "udp new")]
        print(f"| {r['flood']} | {r['phase']} | " + " | ".join(cells) + " |")
    print()
    print("| flood | service VmRSS before, MiB | 10 s after the flood, MiB | descriptors 10 s after |")
    print("|---|---|---|---|")
    mem = {(r["flood"], r["when"]): r for r in records if r.get("kind") == "memory"}
    for flood in dict.fromkeys(r["flood"] for r in records if r.get("kind") == "memory"):
        before, after = mem.get((flood, "before")), mem.get((flood, "after"))
        if before and after:
            print(f"| {flood} | {before['rss'] / 1024:.1f} | {after['rss'] / 1024:.1f} | {after['fds']} |")


def main(argv):
    command, rest = argv[0], argv[1:]
    if command == "attack":
        {"udp": attack_udp, "syn": attack_syn, "conns": attack_conns, "churn": attack_churn}[rest[0]](float(rest[1]))
    elif command == "victim":
        victim(json.loads(rest[0]), float(rest[1]))
    elif command == "memory":
        rss, _, fds = memory(int(rest[1]))
        print(json.dumps(dict(json.loads(rest[0]), kind="memory", rss=rss, fds=fds)), flush=True)
    elif command == "report":
        report(rest[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
