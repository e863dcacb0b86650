#!/usr/bin/env python3
"""Measurements of the tun bench, run inside its "client" namespace, and its table.

  probe.py control SOCKET start DOCUMENT | stop
  probe.py iperf  TAGS WATCH SOCKET -- IPERF3-ARGS...
  probe.py setup  TAGS HOST PORT COUNT
  probe.py flows  TAGS WATCH tcp|udp HOST PORT COUNT
  probe.py report RESULTS

TAGS is a JSON object copied into the record; WATCH is a comma-separated list
of pids (the client process first, then the node; "-" for none) whose CPU time, and the
first one's memory, are read around the measure; SOCKET is the service's
control socket ("-" when the tunnel is not in the path) for its byte counters.
Each measure prints one JSON record on stdout and a short line on stderr.
"""
import asyncio
import json
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
# Seconds after the flows close before memory is read again.
SETTLE = float(os.environ.get("SETTLE", "10"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def memory(pid):
    """VmRSS and RssAnon in KiB, the number of open descriptors, and the peak RSS so far (KiB)."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "RssAnon", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["RssAnon"], len(os.listdir(f"/proc/{pid}/fd")), values["VmHWM"]


def mb(kib):
    return kib * 1024 / 1e6


def adapter_drops():
    """Packets the kernel dropped because the engine had not read the adapter's queue
    in time (0 without an adapter)."""
    try:
        with open("/sys/class/net/Orvanta/statistics/tx_dropped") as f:
            return int(f.read())
    except OSError:
        return 0


def read_until(s, end):
    """What `s` gives until it ends with `end` or closes."""
    got = b""
    while not got.endswith(end):
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def call(path, request):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(60)
        s.connect(path)
        s.sendall(json.dumps(request).encode() + b"\n")
        return json.loads(read_until(s, b"\n"))


def engine_bytes(path):
    if path == "-":
        return 0
    stats = json.loads(call(path, {"op": "status"})["status"].get("stats") or "{}")
    return stats.get("downlink", 0) + stats.get("uplink", 0)


def emit(record, summary):
    print(json.dumps(record), flush=True)
    print(f"  {summary}", file=sys.stderr, flush=True)


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def control(path, op, document=None):
    request = {"op": op}
    if document:
        with open(document) as f:
            request["config"] = f.read()
    answer = call(path, request)
    status = answer.get("status") or {}
    if answer.get("error") or status.get("running") != (op == "start"):
        sys.exit(f"{op}: {answer}")


def iperf(tags, watch, sock, args):
    pids = [int(p) for p in watch.split(",") if p != "-"]
    cpu0 = [cpu_seconds(p) for p in pids]
    rss = lambda: memory(pids[0])[0] if pids else 0
    rss0 = rss()
    counted0 = engine_bytes(sock)
    drops0 = adapter_drops()
    run = subprocess.run(["iperf3", "-J", "--connect-timeout", "5000", *args], capture_output=True, text=True,
                         timeout=120)
    cpu = [cpu_seconds(p) - c for p, c in zip(pids, cpu0)]
    counted = engine_bytes(sock) - counted0
    out = json.loads(run.stdout or "{}")
    if "error" in out or "end" not in out:
        emit({**tags, "error": out.get("error", run.stderr.strip())}, f"{tags}: failed: {out.get('error')}")
        return
    got = out["end"]["sum_received"]
    record = {**tags, "bytes": got["bytes"], "seconds": got["seconds"], "cpu": cpu,
              "rss": [rss0, rss()], "counted": counted, "retransmits": out["end"]["sum_sent"].get("retransmits", 0),
              "drops": adapter_drops() - drops0}
    client = f", client CPU {cpu[0] / got['bytes'] * 1e9:.2f} s/GB" if cpu else ""
    emit(record, f"{tags['via']:8} IPv{tags['fam']} {tags['dir']:5} {got['bytes'] / got['seconds'] / 1e6:8.1f} MB/s"
                 + client)


def setup(tags, host, port, count):
    request = f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    times, failed = [], 0
    for i in range(count + 5):  # the first five warm up
        start = time.perf_counter()
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                s.sendall(request)
                if not s.recv(1):
                    raise OSError("closed unanswered")
                took = time.perf_counter() - start
                # Read the whole (tiny) page, then close first: a VLESS node
                # passes the server's close on only after a second or more.
                read_until(s, b"\r\n\r\nok")
        except OSError:
            failed += 1
            continue
        if i >= 5:
            times.append(took * 1000)
    times.sort()
    record = {**tags, "n": len(times), "failed": failed, "mean": statistics.fmean(times),
              "p50": times[len(times) // 2], "p99": times[min(len(times) - 1, len(times) * 99 // 100)]}
    emit(record, f"{tags['via']:8} set-up mean {record['mean']:.3f} ms, p50 {record['p50']:.3f}, "
                 f"p99 {record['p99']:.3f}, {failed} failed")


async def tcp_flows(host, port, count):
    """Opens `count` connections at once (at most WAVE at a time being opened, when set),
    each echoing one message; returns them held."""
    opening = asyncio.Semaphore(int(os.environ.get("WAVE", "0")) or count)

    async def one(i):
        message = b"flow %d\n" % i
        async with opening:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 30)
            writer.write(message)
            await writer.drain()
            if await asyncio.wait_for(reader.readexactly(len(message)), 30) != message:
                raise OSError("wrong echo")
        return writer

    results = await asyncio.gather(*(one(i) for i in range(count)), return_exceptions=True)
    return [w for w in results if not isinstance(w, BaseException)]


def udp_flows(host, port, count, tries=3, wait=3.0):
    """One socket a flow, each sending one datagram until answered (at most `tries` times).
    Returns the sockets, how many were answered at the first try, and in all."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    socks = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(count)]
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    waiting = set(range(count))
    first = 0
    for attempt in range(tries):
        for i in waiting:
            socks[i].sendto(b"flow %d" % i, (host, port))
        deadline = time.monotonic() + wait
        while waiting and time.monotonic() < deadline:
            for key, _ in sel.select(deadline - time.monotonic()):
                i = key.data
                if socks[i].recv(2048) == b"flow %d" % i and i in waiting:
                    waiting.discard(i)
        if attempt == 0:
            first = count - len(waiting)
    sel.close()
    return socks, first, count - len(waiting)


def flows(tags, watch, proto, host, port, count):
    raise_nofile()
    pid = int(watch.split(",")[0])
    before = memory(pid)
    drops0 = adapter_drops()
    if proto == "tcp":
        loop = asyncio.new_event_loop()
        held = loop.run_until_complete(tcp_flows(host, port, count))
        first = ok = len(held)
    else:
        held, first, ok = udp_flows(host, port, count)
    time.sleep(1)  # let the service settle with every flow idle
    after = memory(pid)
    for h in held:
        h.close()
    if proto == "tcp":
        # asyncio closes the sockets on its next turns: without them the flows
        # would stay open until the probe exits.
        loop.run_until_complete(asyncio.sleep(0.5))
        loop.close()
    time.sleep(SETTLE)  # what the client gives back once the flows have closed
    closed = memory(pid)
    record = {**tags, "proto": proto, "n": count, "ok": ok, "first": first,
              "rss": [before[0], after[0]], "anon": [before[1], after[1]], "fds": [before[2], after[2]],
              "peak": closed[3], "closed": closed[0], "drops": adapter_drops() - drops0}
    emit(record, f"{tags['via']:8} {proto} flows: {ok}/{count} held ({first} at the first try), "
                 f"RSS +{(after[0] - before[0]) / count:.1f} KiB a flow, +{(after[2] - before[2]) / count:.1f} fds; "
                 f"RSS MB {mb(before[0]):.1f} before, {mb(closed[3]):.1f} peak, "
                 f"{mb(closed[0]):.1f} {SETTLE:.0f} s after they closed")


def median(values):
    return statistics.median(values) if values else float("nan")


def report(path):
    with open(path) as f:
        records = [json.loads(line) for line in f if line.strip()]

    def pick(**want):
        return [r for r in records if all(r.get(k) == v for k, v in want.items()) and "error" not in r]

    def keys(kind, *fields):
        seen = []
        for r in records:
            k = tuple(r.get(x) for x in fields)
            if r["kind"] == kind and k not in seen and r.get("sec") not in ("none", "freedom"):
                seen.append(k)
        return seen

    def per_gb(runs, i):
        return median([r["cpu"][i] / r["bytes"] * 1e9 for r in runs if len(r["cpu"]) > i])

    print("\nThroughput (iperf3; MB/s = 10^6 B/s; CPU-s per GB of 10^9 B carried; medians over rounds; "
          "the node is the v2ray server)")
    print("| MTU | VLESS | transfer | adapter MB/s | v2ray client MB/s | ratio | service CPU-s/GB | "
          "v2ray client CPU-s/GB | node CPU-s/GB (adapter / v2ray) | TCP retransmits, adapter queue drops | "
          "direct MB/s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for mtu, sec, fam, direction in keys("iperf", "mtu", "sec", "fam", "dir"):
        runs = {via: pick(kind="iperf", mtu=mtu, sec=sec, fam=fam, dir=direction, via=via)
                for via in ("adapter", "v2ray")}
        runs["direct"] = pick(kind="iperf", mtu=mtu, fam=fam, dir=direction, via="direct")
        rate = {via: median([r["bytes"] / r["seconds"] / 1e6 for r in rs]) for via, rs in runs.items()}
        adapter = runs["adapter"]
        short = " (the engine counted less than was carried!)" if any(
            r["counted"] < 0.9 * r["bytes"] for r in adapter) else ""
        print(f"| {mtu} | {sec} | IPv{fam} {direction} | {rate['adapter']:.0f}{short} | {rate['v2ray']:.0f} | "
              f"{rate['adapter'] / rate['v2ray']:.2f} | {per_gb(adapter, 0):.2f} | {per_gb(runs['v2ray'], 0):.2f} | "
              f"{per_gb(adapter, 1):.2f} / {per_gb(runs['v2ray'], 1):.2f} | "
              f"{median([r['retransmits'] for r in adapter]):.0f}, {median([r['drops'] for r in adapter]):.0f} | "
              f"{rate['direct']:.0f} |")

    print("\nThe datapath alone (adapter -> engine -> freedom -> the site, against the bare veth; MB/s, medians)")
    print("| MTU | transfer | adapter, freedom | direct | ratio | service CPU-s/GB |")
    print("|---|---|---|---|---|---|")
    alone = []
    for r in records:
        k = (r.get("mtu"), r.get("fam"), r.get("dir"))
        if r["kind"] == "iperf" and r.get("sec") == "freedom" and k not in alone:
            alone.append(k)
    for mtu, fam, direction in alone:
        runs = {via: pick(kind="iperf", mtu=mtu, fam=fam, dir=direction, via=via, sec=sec)
                for via, sec in (("adapter", "freedom"), ("direct", "none"))}
        rate = {via: median([r["bytes"] / r["seconds"] / 1e6 for r in rs]) for via, rs in runs.items()}
        print(f"| {mtu} | IPv{fam} {direction} | {rate['adapter']:.0f} | {rate['direct']:.0f} | "
              f"{rate['adapter'] / rate['direct']:.2f} | {per_gb(runs['adapter'], 0):.2f} |")

    print("\nConnection set-up (new TCP connection to an HTTP server, connect to the first response byte; ms)")
    print("| MTU | VLESS | path | mean | p50 | p99 | added to direct (mean / p50) | failed |")
    print("|---|---|---|---|---|---|---|---|")
    for mtu, sec in keys("setup", "mtu", "sec"):
        direct = pick(kind="setup", mtu=mtu, via="direct")
        base = {k: median([r[k] for r in direct]) for k in ("mean", "p50")}
        rows = [(v, pick(kind="setup", mtu=mtu, sec="none", via=v)) for v in ("direct", "adapter, freedom")]
        rows += [(v, pick(kind="setup", mtu=mtu, sec=sec, via=v)) for v in ("adapter", "v2ray")]
        for via, runs in rows:
            if not runs:
                continue
            m = {k: median([r[k] for r in runs]) for k in ("mean", "p50", "p99")}
            added = "" if via == "direct" else f"{m['mean'] - base['mean']:+.3f} / {m['p50'] - base['p50']:+.3f}"
            print(f"| {mtu} | {sec} | {via} | {m['mean']:.3f} | {m['p50']:.3f} | {m['p99']:.3f} | {added} | "
                  f"{sum(r['failed'] for r in runs)} |")

    print("\nFlows opened at once and held (the client process's memory and descriptors before and after, "
          "all idle; UDP: up to 3 tries 3 s apart)")
    print("| MTU | VLESS | flows | path | held | answered at the first try | adapter queue drops | RSS KiB per flow | "
          "anonymous KiB per flow | descriptors per flow | RSS MB before / peak / after close |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for mtu, sec, proto, via in keys("flows", "mtu", "sec", "proto", "via"):
        runs = pick(kind="flows", mtu=mtu, sec=sec, proto=proto, via=via)
        per = {k: median([(r[k][1] - r[k][0]) / r["n"] for r in runs]) for k in ("rss", "anon", "fds")}
        print(f"| {mtu} | {sec} | {runs[0]['n']} {proto.upper()} | {via} | {min(r['ok'] for r in runs)} | "
              f"{min(r['first'] for r in runs)} | {max(r['drops'] for r in runs)} | {per['rss']:.1f} | "
              f"{per['anon']:.1f} | {per['fds']:.1f} | {mb(median([r['rss'][0] for r in runs])):.1f} / "
              f"{mb(median([r['peak'] for r in runs])):.1f} / {mb(median([r['closed'] for r in runs])):.1f} |")
    for r in records:
        if "error" in r:
            print(f"failed: {r}")


def main(argv):
    command, rest = argv[0], argv[1:]
    if command == "control":
        control(*rest)
    elif command == "iperf":
        iperf(json.loads(rest[0]), rest[1], rest[2], rest[4:] if rest[3] == "--" else rest[3:])
    elif command == "setup":
        setup(json.loads(rest[0]), rest[1], int(rest[2]), int(rest[3]))
    elif command == "flows":
        flows(json.loads(rest[0]), rest[1], rest[2], rest[3], int(rest[4]), int(rest[5]))
    elif command == "report":
        report(rest[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
