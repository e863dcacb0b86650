"""Linux: the product in network namespaces the check makes, never the host's.

"client" holds the service (`service debug`, its program copied into an
installation folder of its own) with its adapter, routes and kill switch, the
stand-in node and site on its loopback, and a link to "lan", its local
network, whose address 10.66.0.1 is the client's gateway and answers TCP on
port 9000: the direct connection the kill switch must refuse. "lan" has no
route anywhere else, so nothing can leave the two namespaces."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from common import Failure, HERE, first_line, run

LAN_ADDRESS = "10.66.0.1"
CLIENT_ADDRESS = "10.66.0.2"
LAN_PORT = 9000


class LinuxPlatform:
    name = "Linux (network namespaces, service debug)"

    def __init__(self, service_program):
        self.service_program = os.path.abspath(service_program)
        tag = str(os.getpid())
        self.client, self.lan = f"orv-e2e-{tag}-c", f"orv-e2e-{tag}-l"
        self.work = tempfile.mkdtemp(prefix="orv-e2e-")
        self.folder = os.path.join(self.work, "Orvanta")
        self.control_path = os.path.join(self.work, "control.sock")
        self.processes = []
        self.service = None
        self.accepted = 0
        self.accepted_lock = threading.Lock()  # guards accepted

    @staticmethod
    def unavailable():
        if os.geteuid() != 0:
            return "needs root for network namespaces and a TUN adapter"
        for tool in ("ip", "nft"):
            if not shutil.which(tool):
                return f"{tool} is missing (make deps installs it)"
        return ""

    def client_argv(self, argv):
        """`argv` run where the user's traffic starts."""
        return ["ip", "netns", "exec", self.client, *argv]

    def prepare(self):
        c, l = self.client, self.lan
        run(["ip", "netns", "add", c])
        run(["ip", "netns", "add", l])
        run(["ip", "link", "add", "orve2ec", "netns", c, "type", "veth", "peer", "name", "orve2el", "netns", l])
        for ns, dev, address in ((c, "orve2ec", CLIENT_ADDRESS), (l, "orve2el", LAN_ADDRESS)):
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "addr", "add", f"{address}/30", "dev", dev])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        run(["ip", "-n", c, "route", "add", "default", "via", LAN_ADDRESS])
        listener = self.spawn_in(l, [sys.executable, os.path.join(HERE, "probes.py"), "serve-count", LAN_ADDRESS,
                                     str(LAN_PORT)], pipe=True)
        if first_line(listener, 10) != "ready":
            raise Failure("the local network's listener did not start")
        threading.Thread(target=self._count, args=(listener,), daemon=True).start()

    def _count(self, listener):
        for line in listener.stdout:
            if line.strip() == "accepted":
                with self.accepted_lock:
                    self.accepted += 1

    def spawn_in(self, netns, argv, log=None, pipe=False, env=None):
        out = subprocess.PIPE if pipe else open(log or os.devnull, "ab")
        p = subprocess.Popen(["ip", "netns", "exec", netns, *argv], stdout=out, stderr=subprocess.STDOUT,
                             text=pipe, env=env)
        self.processes.append(p)
        return p

    def install(self):
        os.makedirs(self.folder)
        program = os.path.join(self.folder, "service")
        shutil.copy2(self.service_program, program)
        env = dict(os.environ, ORVANTA_PIPE=self.control_path)
        self.service = self.spawn_in(self.client, [program, "debug"], os.path.join(self.work, "service.out"), env=env)

    def service_output(self):
        path = os.path.join(self.work, "service.out")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def uninstall(self):
        if self.service and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(timeout=20)
            except subprocess.TimeoutExpired:
                raise Failure("the service did not end within 20 s of SIGTERM")
        shutil.rmtree(self.folder, ignore_errors=True)

    def direct_target(self):
        return LAN_ADDRESS, LAN_PORT

    def direct_connections(self):
        """Connections the local network has accepted so far."""
        with self.accepted_lock:
            return self.accepted

    def kill_switch_outcomes(self):
        # nftables drops the connection's packets: no answer, so it times out.
        return {"timeout", "permission"}

    def snapshot(self):
        """The client's rules, routes, firewall and links (without the
        link-local addresses the kernel adds whenever it is ready)."""
        text = run(self.client_argv(["sh", "-c", "ip -4 rule; ip -6 rule; ip -4 route show table all; "
                                   "ip -6 route show table all; nft list ruleset; ip -br link"]))
        return "\n".join(line for line in text.splitlines() if "fe80::" not in line)

    def leftovers(self):
        left = []
        if self.service and self.service.poll() is None:
            left.append("the service process")
        for path in (self.folder, self.control_path):
            if os.path.exists(path):
                left.append(path)
        return left

    def cleanup(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.kill()
            p.wait()
        for ns in (self.client, self.lan):
            subprocess.run(["ip", "netns", "delete", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)
