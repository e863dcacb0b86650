#!/usr/bin/env python3
"""The product end to end, as a user's machine runs it (Python 3.8+, standard
library only). The same steps on every system:

   1. install (Windows: the installer, silent; Linux: `service debug` in a
      network namespace of its own) and wait for the control channel;
   2. start a v2ray VLESS node and a web site on loopback;
   3. a direct connection to the local network gets through;
   4. start the tunnel through the control channel with a document like the
      backend's (global mode through the node, kill switch on);
   5. fetch a page from an address only the tunnel reaches and check its
      bytes, and that the node carried it;
   6. with the kill switch on, the direct connection is refused;
   7. the service's counters saw the page;
   8. stop the tunnel: the direct connection gets through again;
   9. uninstall, and check that nothing is left: routes, rules, firewall
      entries, adapter, service, files.

  e2e.py linux --service build/dev/bin/service [--v2ray /usr/bin/v2ray]
  e2e.py windows --installer Orvanta-Setup-0.1.4.exe --v2ray C:\\v2ray\\v2ray.exe

Exit status 0 when every step passed, 1 on the first failure (its reason and
the service's log on standard error), 77 when the check cannot run here.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from common import Failure, HERE, first_line, run
import control_channel
import node

SKIP = 77
# The whole run ends within this (where the system has alarms), so its clean-up
# runs before a caller's time limit (CTest gives 180 s) could kill it.
OVERALL_LIMIT = 150
# An address that exists only inside the tunnel: the node hands every
# connection to the stand-in site, whatever its destination.
TUNNEL_ONLY_URL = "http://203.0.113.80/e2e/page"
PAGE_SIZE = 256 * 1024
TEMPLATE = os.path.join(HERE, "..", "..", "..", "tools", "devbackend", "config-template.json")
PROBES = os.path.join(HERE, "probes.py")


def step(text):
    print(f"e2e: {text}", flush=True)


def check(condition, what):
    if not condition:
        raise Failure(what)


class Check:
    def __init__(self, platform, v2ray):
        self.platform = platform
        self.v2ray = v2ray
        self.work = platform.work
        self.processes = []
        self.installed = False

    def probe(self, *args):
        out = run(self.platform.client_argv([sys.executable, PROBES, *args]), check=False).strip()
        try:
            return json.loads(out.splitlines()[-1])
        except (IndexError, ValueError):
            raise Failure(f"probe {args[0]} said {out!r}")

    def spawn(self, argv, pipe=False, log=os.devnull):
        out = subprocess.PIPE if pipe else open(log, "ab")
        p = subprocess.Popen(self.platform.client_argv(argv), stdout=out, stderr=subprocess.STDOUT, text=pipe)
        self.processes.append(p)
        return p

    def call(self, op, config=""):
        answer = control_channel.call(self.platform.control_path, op, config)
        check("error" not in answer, f"{op}: the service answered {answer}")
        return answer.get("status", {})

    def direct(self):
        """How a direct connection to the local network ended, and how many
        arrived there (None where nothing of ours listens)."""
        host, port = self.platform.direct_target()
        seen = self.platform.direct_connections()
        outcome = self.probe("connect", host, str(port), "2")["outcome"]
        if seen is None:
            return outcome, None
        # The listener reports an accepted connection a moment after the
        # client sees it open; a refused one never arrives.
        deadline = time.monotonic() + (5 if outcome == "open" else 0)
        while self.platform.direct_connections() == seen and time.monotonic() < deadline:
            time.sleep(0.02)
        return outcome, self.platform.direct_connections() - seen

    def run(self):
        p = self.platform
        step(f"on {p.name}")
        p.prepare()
        before = p.snapshot()

        step("install")
        self.installed = True
        p.install()
        status = control_channel.wait_answering(p.control_path, 60).get("status", {})
        check(status.get("version") and not status.get("running"), f"a fresh service's status: {status}")

        step("start the stand-in node and site on loopback")
        page = os.urandom(PAGE_SIZE)
        with open(os.path.join(self.work, "page.bin"), "wb") as f:
            f.write(page)
        site = self.spawn([sys.executable, PROBES, "serve-site", os.path.join(self.work, "page.bin")], pipe=True)
        ready = first_line(site, 20)
        check(ready.startswith("ready "), f"the site did not start: {ready!r}")
        site_port = int(ready.split()[1])
        node_port = self.probe("free-port")["port"]
        config = node.write_config(self.work, node_port, site_port)
        self.spawn(node.v2ray_command(self.v2ray, config), log=os.path.join(self.work, "node.out"))
        check(self.probe("wait-open", "127.0.0.1", str(node_port), "20")["open"], "the node did not start")

        observed = p.direct_connections() is not None
        if observed:
            outcome, arrived = self.direct()
            check(outcome == "open" and arrived == 1, f"before the tunnel a direct connection gave {outcome}")

        step("start the tunnel through the control channel")
        status = self.call("start", node.document(TEMPLATE, node_port))
        check(status.get("running"), f"the tunnel is not running: {status}")

        step("fetch a page through the adapter")
        got = self.probe("fetch", TUNNEL_ONLY_URL)
        check(got.get("status") == 200 and got.get("size") == PAGE_SIZE
              and got.get("sha256") == hashlib.sha256(page).hexdigest(),
              f"the page came back as {got}")
        host = TUNNEL_ONLY_URL.split("/")[2]
        check(f"tcp:{host}:80" in node.access_log(self.work),
              "the node's access log does not name the page's address:\n" + node.access_log(self.work))

        step("the kill switch refuses a direct connection")
        outcome, arrived = self.direct()
        check(outcome in p.kill_switch_outcomes(), f"with the kill switch on, a direct connection gave {outcome}")
        check(not arrived, "the local network received the direct connection")

        stats = json.loads(self.call("status").get("stats") or "{}")
        check(stats.get("downlink", 0) >= PAGE_SIZE, f"the counters missed the page: {stats}")

        step("stop the tunnel")
        status = self.call("stop")
        check(not status.get("running"), f"still running after stop: {status}")
        if observed:
            outcome, arrived = self.direct()
            check(outcome == "open" and arrived == 1, f"after the stop a direct connection gave {outcome}")

        step("uninstall")
        p.uninstall()
        self.installed = False
        left = p.leftovers()
        check(not left, f"left behind: {left}")
        after = p.snapshot()
        check(after == before, f"the network differs from before the install:\n--- before\n{before}\n--- after\n{after}")
        step("passed")

    def clean_up(self):
        if self.installed:
            # A failed run still takes the tunnel down and the product away.
            try:
                control_channel.call(self.platform.control_path, "stop", timeout=20)
            except control_channel.ChannelError:
                pass
            try:
                self.platform.uninstall()
            except Failure as e:
                print(f"e2e: clean-up: {e}", file=sys.stderr)
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.platform.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="system", required=True)
    linux = sub.add_parser("linux")
    linux.add_argument("--service", required=True, help="the service program of a dev build")
    linux.add_argument("--v2ray", default="/usr/bin/v2ray")
    windows = sub.add_parser("windows")
    windows.add_argument("--installer", required=True)
    windows.add_argument("--v2ray", required=True, help="v2ray.exe")
    args = parser.parse_args()

    if args.system == "linux":
        from platform_linux import LinuxPlatform as Platform
        platform_args = (args.service,)
    else:
        from platform_windows import WindowsPlatform as Platform
        platform_args = (args.installer,)
    why = Platform.unavailable() or ("" if shutil.which(args.v2ray) else f"no v2ray at {args.v2ray}")
    if why:
        print(f"e2e: skipped: {why}")
        return SKIP

    def stop(signum, frame):
        raise Failure(f"signal {signum}" + (f": the run took over {OVERALL_LIMIT} s" if signum == alarm else ""))

    alarm = getattr(signal, "SIGALRM", None)
    for signum in (signal.SIGTERM, signal.SIGINT, alarm):
        if signum is not None:
            signal.signal(signum, stop)
    if alarm is not None:
        signal.alarm(OVERALL_LIMIT)

    e2e = Check(Platform(*platform_args), args.v2ray)
    started = time.monotonic()
    try:
        e2e.run()
    except (Failure, control_channel.ChannelError) as e:
        print(f"e2e: FAILED: {e}\n--- service log\n{e2e.platform.service_output()}", file=sys.stderr)
        return 1
    finally:
        if alarm is not None:
            signal.alarm(0)  # the clean-up runs whole
        e2e.clean_up()
    print(f"e2e: every step passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
