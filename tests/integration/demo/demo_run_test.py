#!/usr/bin/env python3
"""`make run` as printed: the demo's commands show the split they promise.

Starts scripts/run.sh on copies of the build's programs (so the list files it
writes beside the service stay in a temporary folder), logs in through the
one-time URL it prints and connects through the app's local API, as the page
does. Then it runs the `curl` commands exactly as run.sh printed them and reads
the nodes' access logs: in smart mode a.test goes direct and b.test through a
node, in global mode a.test through a node too; the printed 1 GB download
shows in the page's total. Ends as Ctrl+C does, and checks that run.sh's
namespaces and temporary folder are gone.

Needs root, ip, curl and v2ray (the access logs are v2ray's nodes'); without
them it says why and exits 77, CTest's skip code.
"""
import glob
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
RUN_SH = os.path.join(SOURCE, "scripts", "run.sh")
PROGRAMS = ("app", "service", "devbackend")

# The two sites as README.md and run.sh describe them: the name, and the address
# the site's page names (it answers with the address it was reached on). A
# node's access log names a flow by either.
DOMESTIC = ("a.test", "2001:db8:86::20")
ABROAD = ("b.test", "2001:db8::10")


def skip(why):
    print("demo_run: skipped: " + why, flush=True)
    sys.exit(SKIP)


def fail(why):
    raise AssertionError(why)


def eventually(check, what, timeout):
    """The first true value of check(), tried until `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            fail("not within %g s: %s" % (timeout, what))
        time.sleep(0.2)


class Output:
    """run.sh's standard output, line by line, read on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def until(self, prefix, timeout):
        end = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                fail("run.sh printed no line starting with %r within %g s" % (prefix, timeout))
            if line is None:
                fail("run.sh ended before printing %r" % prefix)
            self.lines.append(line)
            if line.startswith(prefix):
                return line


class App:
    """The app's local API, reached as the page reaches it: the one-time URL's token
    traded for the session, which goes in a header, and this listener's own origin
    on every change."""

    def __init__(self, login_url):
        self.origin = re.match(r"http://[^/]+", login_url).group(0)
        token = login_url[login_url.index("token=") + len("token="):]
        req = urllib.request.Request(self.origin + "/api/session", method="POST", data=b"",
                                     headers={"Origin": self.origin, "X-Orvanta-Token": token})
        with urllib.request.urlopen(req, timeout=10) as r:
            self._session = json.load(r)["session"]

    def call(self, method, path):
        req = urllib.request.Request(self.origin + "/" + path, method=method,
                                     headers={"Origin": self.origin, "X-Orvanta-Session": self._session})
        with urllib.request.urlopen(req, timeout=30) as r:
            body = r.read()
        return json.loads(body) if body else {}

    def view(self):
        return self.call("GET", "api/view")

    def connected(self, what, since=None):
        """The view once connected (with another start time than `since`, when given)."""

        def check():
            v = self.view()
            if v.get("state") == "failed":
                fail("%s: the connection failed: %s" % (what, v.get("message")))
            return v if v.get("state") == "connected" and v.get("since") != since else None

        return eventually(check, what + ": connected", 90)


def run(command, timeout=60):
    """A printed command, run as printed; its output."""
    p = subprocess.run(["bash", "-c", command], capture_output=True, timeout=timeout)
    if p.returncode != 0:
        fail("%r exited with %d: %s" % (command, p.returncode, p.stderr.decode(errors="replace")[-2000:]))
    return p.stdout.decode(errors="replace")


class Nodes:
    """The nodes' access logs, as named in run.sh's output."""

    def __init__(self, pattern):
        self.pattern = pattern

    def logs(self):
        out = {}
        for path in sorted(glob.glob(self.pattern)):
            with open(path, errors="replace") as f:
                out[path] = f.read()
        return out

    def flows(self, site):
        """How many flows to `site` each node carried, by node; nodes with none left out."""
        counts = {}
        for path, text in self.logs().items():
            n = sum(1 for line in text.splitlines() if any(x in line for x in site))
            if n:
                counts[os.path.basename(os.path.dirname(path))] = n
        return counts

    def total(self, site):
        return sum(self.flows(site).values())


def check_commands(commands):
    """The three printed commands, by what they fetch; none starts with sudo
    unless this run came through sudo (a root shell has none on a fresh Debian)."""
    if len(commands) != 3:
        fail("run.sh printed %d curl commands, not 3: %r" % (len(commands), commands))
    through_sudo = os.environ.get("SUDO_USER", "root") != "root"
    for c in commands:
        if c.startswith("sudo ") and not through_sudo:
            fail("a command printed for a root shell starts with sudo: %r" % c)
    by = {}
    for c in commands:
        url = re.search(r"http://\S+", c).group(0)
        by["download" if "/bytes/" in url else url] = c
    if set(by) != {"http://a.test/", "http://b.test/", "download"}:
        fail("unexpected commands: %r" % commands)
    return by["http://a.test/"], by["http://b.test/"], by["download"]


def page_of(site):
    return "stand-in site at %s." % site[1]


def demo(out):
    login = out.until("app listening ", 120)[len("app listening "):]
    usage = "\n".join(out.lines)
    commands = [line.strip() for line in out.lines if re.search(r"\scurl\s", line)]
    a_cmd, b_cmd, download = check_commands(commands)
    m = re.search(r"access logs \((\S+/node\*/access\.log)\)", usage)
    if not m:
        fail("run.sh named no access logs:\n" + usage)
    nodes = Nodes(m.group(1))
    if len(nodes.logs()) != 2:
        fail("expected two nodes' access logs at %s, found %r" % (m.group(1), list(nodes.logs())))

    app = App(login)
    app.call("POST", "api/toggle")
    v = app.connected("the first connection")
    if v.get("mode") != "smart":
        fail("the default mode is %r, not smart" % v.get("mode"))

    # Smart mode: a.test direct, b.test through a node.
    text = run(a_cmd)
    if page_of(DOMESTIC) not in text:
        fail("%r did not reach a.test's site over IPv6: %r" % (a_cmd, text))
    text = run(b_cmd)
    if page_of(ABROAD) not in text:
        fail("%r did not reach b.test's site over IPv6: %r" % (b_cmd, text))
    eventually(lambda: nodes.total(ABROAD) >= 1, "a node's access log shows b.test in smart mode: %r" % nodes.logs(), 10)
    if nodes.total(DOMESTIC):
        fail("a.test went through a node in smart mode: %r" % nodes.logs())
    print("smart mode: a.test direct, b.test through %r" % nodes.flows(ABROAD), flush=True)

    # The printed download, through a node: the page's total ("本次") shows it.
    before = nodes.total(ABROAD)
    started = time.monotonic()
    run(download, timeout=240)
    seconds = time.monotonic() - started
    eventually(lambda: nodes.total(ABROAD) > before, "the download in a node's access log", 10)
    v = eventually(lambda: (lambda v: v if v.get("total", 0) >= 1_000_000_000 else None)(app.view()),
                   "the page's total counts the 1 GB download", 10)
    print("download: %.1f s, the page's total %d bytes" % (seconds, v["total"]), flush=True)
    if nodes.total(DOMESTIC):
        fail("a.test went through a node in smart mode: %r" % nodes.logs())

    # Global mode: a.test through a node as well.
    app.call("POST", "api/mode?m=global")
    v = app.connected("the connection in global mode", since=v.get("since"))
    if v.get("mode") != "global":
        fail("the mode is %r after choosing global" % v.get("mode"))
    text = run(a_cmd)
    if page_of(DOMESTIC) not in text:
        fail("%r did not reach a.test's site in global mode: %r" % (a_cmd, text))
    eventually(lambda: nodes.total(DOMESTIC) >= 1, "a node's access log shows a.test in global mode", 10)
    print("global mode: a.test through %r" % nodes.flows(DOMESTIC), flush=True)
    return usage


def main():
    if os.geteuid() != 0:
        skip("needs root (network namespaces and a TUN adapter, as make run)")
    for tool in ("ip", "curl"):
        if not shutil.which(tool):
            skip("needs %s" % tool)
    if not os.access("/usr/bin/v2ray", os.X_OK):
        skip("needs v2ray (/usr/bin/v2ray): without it the demo's nodes keep no access logs")
    bin_dir = os.environ.get("ORVANTA_BIN_DIR", os.path.join(SOURCE, "build", "dev", "bin"))
    for p in PROGRAMS:
        if not os.access(os.path.join(bin_dir, p), os.X_OK):
            skip("no %s in %s (build it first)" % (p, bin_dir))

    # ctest's timeout ends the test with a signal: the clean-up still runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("demo_run: terminated"))
    build = tempfile.mkdtemp(prefix="orv-demo-run-")
    run_sh = None
    passed = False
    try:
        os.mkdir(os.path.join(build, "bin"))
        for p in PROGRAMS:
            shutil.copy2(os.path.join(bin_dir, p), os.path.join(build, "bin", p))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        stderr = open(os.path.join(build, "run.stderr"), "w+")
        run_sh = subprocess.Popen(["bash", RUN_SH, build], stdout=subprocess.PIPE, stderr=stderr, text=True,
                                  env=env, start_new_session=True)
        out = Output(run_sh.stdout)
        try:
            usage = demo(out)
        except BaseException:
            print("run.sh's output:\n" + "\n".join(out.lines), flush=True)
            raise
        # Ctrl+C: run.sh stops everything it started and removes its namespaces.
        run_sh.send_signal(signal.SIGINT)
        run_sh.wait(timeout=90)
        names = set(re.findall(r"\borvanta-(?:run|net)-\d+\b", usage))
        left = names & set(subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split())
        if len(names) != 2 or left:
            fail("namespaces %r named, %r left after Ctrl+C" % (sorted(names), sorted(left)))
        rundir = re.search(r"access logs \((\S+)/node\*", usage).group(1)
        if os.path.exists(rundir):
            fail("run.sh left %s behind" % rundir)
        passed = True
        print("demo_run: passed", flush=True)
    finally:
        if run_sh is not None and run_sh.poll() is None:
            run_sh.send_signal(signal.SIGINT)
            try:
                run_sh.wait(timeout=90)
            except subprocess.TimeoutExpired:
                run_sh.kill()
        if run_sh is not None:
            stderr.seek(0)
            err = stderr.read()
            stderr.close()
            if not passed:
                print("run.sh's standard error:\n" + err, flush=True)
        shutil.rmtree(build, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("demo_run: FAILED: %s" % e, flush=True)
        sys.exit(1)
