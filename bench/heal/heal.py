#!/usr/bin/env python3
"""The heal bench: how long after a route change, and after a resume, the first
byte comes through the new path, and how many packets escape meanwhile.

  heal.py SERVICE ROUNDS

Two network namespaces: "client" runs a private copy of `service debug` (a dev
build: ORVANTA_PIPE and ORVANTA_DEV_SLEEP_FILE) and has two uplinks, A
(preferred, metric 100) and B (metric 200), to "world", which holds a v2ray
VLESS node and a stand-in site and has no route out. An app in the client
downloads slowly from the site through the tunnel (kill switch on) and
reconnects at once when its connection ends. Each round: uplink A goes down
(the default route falls to B), then A comes back (the default route returns
to A), then a resume is simulated (an hour added to the sleep clock). For
each, the time from the change to the first byte of the app's next
connection. A sender in the client sends an unmarked datagram to both uplinks'
far ends every 2 ms throughout; a sink in the world counts those that arrive
from the client's own addresses (what the node forwards comes from the
world's). Prints a table; writes nothing outside its temp folder.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

UUID = "3e8c1f0a-7b2d-4c5e-9f60-1a2b3c4d5e6f"
NODE, NODE_PORT, SITE = "203.0.113.10", 10443, "192.0.2.1"
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))

DOWNLOADER = r"""import socket, sys, time
n = 0
while True:
    n += 1
    try:
        s = socket.create_connection((sys.argv[1], 80), timeout=30)
        s.sendall(b"GET /bytes/1073741824 HTTP/1.1\r\nHost: site\r\n\r\n")
        first = True
        while True:
            d = s.recv(65536)
            if not d:
                break
            if first:
                print("first", n, time.monotonic(), flush=True)
                first = False
            time.sleep(0.002)
    except OSError:
        pass
    print("ended", n, time.monotonic(), flush=True)
    time.sleep(0.05)
"""

SINK = r"""import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 9999))
print("ready", flush=True)
n = 0
while True:
    data, (host, port) = s.recvfrom(64)
    if host in ("10.77.0.2", "10.78.0.2"):
        n += 1
        print("leaked", n, flush=True)
"""

SENDER = r"""import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
n = 0
while not os.path.exists(sys.argv[1]):
    n += 1
    for host in ("10.77.0.1", "10.78.0.1"):
        try: s.sendto(b"x", (host, 9999))
        except OSError: pass
    time.sleep(0.002)
print("sent", n, flush=True)
"""


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Run:
    def __init__(self, service, folder):
        self.dir = folder
        pid = os.getpid()
        self.client, self.world = f"orvanta-heal-c-{pid}", f"orvanta-heal-w-{pid}"
        self.procs = []
        self.service_exe = os.path.join(folder, "service")
        shutil.copy(service, self.service_exe)

    def spawn(self, name, argv, env=None):
        out = open(os.path.join(self.dir, name + ".txt"), "w")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        self.procs.append(p)
        return os.path.join(self.dir, name + ".txt")

    def python(self, name, ns, code, *args):
        path = os.path.join(self.dir, name + ".py")
        with open(path, "w") as f:
            f.write(code)
        return self.spawn(name, ["ip", "netns", "exec", ns, "python3", path, *args])

    @staticmethod
    def wait_for(path, text, limit=20):
        until = time.monotonic() + limit
        while time.monotonic() < until:
            with open(path) as f:
                lines = f.read()
            if text in lines:
                return lines
            time.sleep(0.01)
        sys.exit(f"heal bench: {path} never said {text!r}")

    def setup(self):
        c, w = self.client, self.world
        sh(f"ip netns add {c} && ip netns add {w} && ip -n {c} link set lo up && ip -n {w} link set lo up")
        for side, net in (("A", "10.77.0."), ("B", "10.78.0.")):
            cl, wl = f"obh{side}c", f"obh{side}w"
            sh(f"ip link add {cl} netns {c} type veth peer name {wl} netns {w} && "
               f"ip -n {c} addr add {net}2/30 dev {cl} && ip -n {c} link set {cl} up && "
               f"ip -n {w} addr add {net}1/30 dev {wl} && ip -n {w} link set {wl} up")
        sh(f"ip -n {c} route add default via 10.77.0.1 metric 100 && "
           f"ip -n {c} route add default via 10.78.0.1 metric 200 && "
           f"ip -n {w} addr add {SITE} dev lo && ip -n {w} addr add {NODE} dev lo")
        node = {"log": {"loglevel": "warning"},
                "inbounds": [{"listen": NODE, "port": NODE_PORT, "protocol": "vless",
                              "settings": {"clients": [{"id": UUID}], "decryption": "none"}}],
                "outbounds": [{"protocol": "freedom"}]}
        with open(os.path.join(self.dir, "node.json"), "w") as f:
            json.dump(node, f)
        self.wait_for(self.spawn("node", ["ip", "netns", "exec", w, "v2ray", "-config",
                                          os.path.join(self.dir, "node.json")]), "started")
        self.wait_for(self.spawn("site", ["ip", "netns", "exec", w, "python3",
                                          os.path.join(SRC, "scripts/demo_net.py"), "--site", SITE]),
                      "demo net ready")
        self.sock = os.path.join(self.dir, "control.sock")
        self.sleep_file = os.path.join(self.dir, "slept")
        env = dict(os.environ, ORVANTA_PIPE=self.sock, ORVANTA_DEV_SLEEP_FILE=self.sleep_file)
        self.log = self.spawn("service", ["ip", "netns", "exec", c, self.service_exe, "debug"], env)
        self.wait_for(self.log, "控制台模式")

    def start_tunnel(self):
        doc = {"log": {"loglevel": "warning"},
               "inbounds": [{"tag": "tun-in", "protocol": "tun",
                             "settings": {"name": "Orvanta", "mtu": 1500, "gateway": ["172.19.0.1/30"],
                                          "autoSystemRoutingTable": ["0.0.0.0/0"],
                                          "autoSystemWfpBlockLeak": True}}],
               "outbounds": [{"tag": "proxy", "protocol": "vless",
                              "settings": {"vnext": [{"address": NODE, "port": NODE_PORT,
                                                      "users": [{"id": UUID, "encryption": "none"}]}]}}]}
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.sock)
        s.sendall((json.dumps({"op": "start", "config": json.dumps(doc)}) + "\n").encode())
        answer = json.loads(s.makefile().readline())
        if answer.get("error") or not (answer.get("status") or {}).get("running"):
            sys.exit(f"heal bench: start: {answer}")

    def teardown(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run(f"ip netns del {self.client}; ip netns del {self.world}", shell=True,
                       stderr=subprocess.DEVNULL)


def first_byte_after(app_out, t0, limit=30):
    """Seconds from t0 to the first byte of a connection that began after t0."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        with open(app_out) as f:
            for line in f:
                parts = line.split()
                if parts[0] == "first" and float(parts[2]) > t0:
                    return float(parts[2]) - t0
        time.sleep(0.01)
    return None


def main():
    service, rounds = sys.argv[1], int(sys.argv[2])
    folder = tempfile.mkdtemp(prefix="orvanta-heal-bench-")
    run = Run(service, folder)
    try:
        run.setup()
        run.start_tunnel()
        app = run.python("app", run.client, DOWNLOADER, SITE)
        run.wait_for(app, "first 1")
        sink = run.python("sink", run.world, SINK)
        run.wait_for(sink, "ready")
        stop = os.path.join(folder, "stop")
        sender = run.python("sender", run.client, SENDER, stop)
        times = {"route A→B": [], "route B→A": [], "resume": []}
        c = run.client
        for r in range(rounds):
            for what, change in (("route A→B", f"ip -n {c} link set obhAc down"),
                                 ("route B→A", f"ip -n {c} link set obhAc up && "
                                               f"ip -n {c} route replace default via 10.77.0.1 metric 100"),
                                 ("resume", None)):
                time.sleep(1)  # let the last heal's notices settle
                t0 = time.monotonic()
                if change:
                    sh(change)
                else:
                    with open(run.sleep_file, "w") as f:
                        f.write(f"{3600 * (r + 1)}\n")
                took = first_byte_after(app, t0)
                times[what].append(took)
                print(f"round {r + 1} {what}: " + (f"{took * 1000:.0f} ms" if took else "no byte in 30 s"),
                      file=sys.stderr)
        open(stop, "w").close()
        run.wait_for(sender, "sent")
        with open(sink) as f:
            leaked = sum(1 for line in f if line.startswith("leaked"))
        with open(run.log) as f:
            heals = sum(1 for line in f if "隧道已恢复" in line)
    finally:
        run.teardown()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"| change | rounds | median ms | min ms | max ms |")
    print(f"|---|---|---|---|---|")
    for what, ts in times.items():
        got = [t * 1000 for t in ts if t is not None]
        if not got:
            print(f"| {what} | {len(ts)} | — | — | — |")
            continue
        print(f"| {what} | {len(got)}/{len(ts)} | {statistics.median(got):.0f} | {min(got):.0f} | {max(got):.0f} |")
    print(f"\nheals logged: {heals}; datagrams that escaped outside the tunnel: {leaked}")


if __name__ == "__main__":
    main()
