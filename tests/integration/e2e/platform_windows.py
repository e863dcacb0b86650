"""Windows: the product as a user's machine runs it. The installer (silent,
/NORUN) puts it in Program Files and registers the service, which the service
manager starts; the uninstaller (silent) takes it away again. The tunnel then
carries the whole machine's traffic for the few seconds of the check, and its
kill switch blocks every other program's connections meanwhile.

The direct connection the kill switch must refuse goes to the default
gateway: the local network's route is more specific than the tunnel's, so it
leaves by the physical adapter, where the Filtering Platform refuses it at
once (WSAEACCES) and no packet goes out."""
import ctypes
import os
import shutil
import subprocess
import tempfile
import time

from common import Failure, run

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
EXIT_CODES = {1: "cancelled", 2: "aborted", 3: "no administrator rights", 4: "another installer is running",
              5: "the app could not be ended", 6: "the service could not be stopped",
              7: "a file or the uninstall entry could not be written", 8: "service.exe install failed",
              9: "service.exe uninstall failed"}

# Everything of ours the network keeps while the product is installed or runs.
SNAPSHOT_SCRIPT = r"""
$ErrorActionPreference = 'SilentlyContinue'
Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -like 'Orvanta*' } | ForEach-Object { 'adapter ' + $_.Name }
Get-NetRoute | Where-Object { $_.InterfaceAlias -like 'Orvanta*' -or
    @('0.0.0.0/1', '128.0.0.0/1', '::/1', '8000::/1') -contains $_.DestinationPrefix } |
  ForEach-Object { 'route ' + $_.DestinationPrefix + ' on ' + $_.InterfaceAlias }
Get-ChildItem 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles' | Get-ItemProperty |
  Where-Object { $_.ProfileName -like 'Orvanta*' } | ForEach-Object { 'network profile ' + $_.ProfileName }
pnputil /enum-drivers | Select-String -Pattern 'wintun' | ForEach-Object { 'driver ' + $_.Line.Trim() }
"""
GATEWAY_SCRIPT = r"""
(Get-NetRoute -DestinationPrefix 0.0.0.0/0 | Sort-Object RouteMetric | Select-Object -First 1).NextHop
"""


def powershell(script):
    return run(["powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script])


class WindowsPlatform:
    name = "Windows (the installer, the service under the service manager)"
    control_path = r"\\.\pipe\Orvanta"

    def __init__(self, installer):
        self.installer = os.path.abspath(installer)
        program_files = os.environ.get("ProgramW6432") or os.environ["ProgramFiles"]
        self.folder = os.path.join(program_files, "Orvanta")
        self.shortcut = os.path.join(os.environ.get("ProgramData", r"C:\ProgramData"),
                                     r"Microsoft\Windows\Start Menu\Programs\Orvanta.lnk")
        self.work = tempfile.mkdtemp(prefix="orv-e2e-")

    @staticmethod
    def unavailable():
        if not ctypes.windll.shell32.IsUserAnAdmin():
            return "run it from an elevated prompt: installing needs administrator rights"
        return ""

    def client_argv(self, argv):
        return argv

    def prepare(self):
        if os.path.exists(self.folder) or self.service_exists():
            raise Failure(f"Orvanta is installed already ({self.folder}): uninstall it first, "
                          "this check installs and removes it")
        if not os.path.exists(self.installer):
            raise Failure(f"no installer at {self.installer}")

    def service_exists(self):
        return subprocess.run(["sc.exe", "query", "Orvanta"], capture_output=True).returncode != 1060

    def install(self):
        code = subprocess.run([self.installer, "/S", "/NORUN"], timeout=600).returncode
        if code != 0:
            raise Failure(f"the installer ended with {code} ({EXIT_CODES.get(code, 'unknown')})")

    def service_output(self):
        path = os.path.join(self.folder, "logs", "service.log")
        return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

    def uninstall(self):
        # As Apps & features runs it: the uninstaller copies itself away and
        # returns at once, so its work shows in what goes.
        uninstaller = os.path.join(self.folder, "uninst.exe")
        code = subprocess.run([uninstaller, "/S"], timeout=120).returncode
        if code != 0:
            raise Failure(f"the uninstaller ended with {code} ({EXIT_CODES.get(code, 'unknown')})")
        deadline = time.monotonic() + 120
        while os.path.exists(self.folder) or self.uninstall_entry():
            if time.monotonic() > deadline:
                raise Failure(f"the uninstaller has not finished after 120 s: {self.leftovers()}")
            time.sleep(0.5)

    def uninstall_entry(self):
        return subprocess.run(["reg", "query", UNINSTALL_KEY], capture_output=True).returncode == 0

    def direct_target(self):
        gateway = powershell(GATEWAY_SCRIPT).strip()
        if not gateway:
            raise Failure("no IPv4 default route: the direct connection needs the local network's gateway")
        return gateway, 443

    def direct_connections(self):
        return None  # nothing of ours listens on the gateway

    def kill_switch_outcomes(self):
        return {"permission"}

    def snapshot(self):
        lines = powershell(SNAPSHOT_SCRIPT).splitlines()
        filters = os.path.join(self.work, "filters.xml")
        run(["netsh", "wfp", "show", "filters", f"file={filters}"])
        with open(filters, encoding="utf-8", errors="replace") as f:
            ours = sum(1 for line in f if "Orvanta" in line)
        if ours:
            lines.append(f"{ours} filter lines naming Orvanta")
        return "\n".join(line for line in lines if line.strip())

    def leftovers(self):
        left = []
        if self.service_exists():
            left.append("the service Orvanta")
        for path in (self.folder, self.shortcut):
            if os.path.exists(path):
                left.append(path)
        if self.uninstall_entry():
            left.append(UNINSTALL_KEY)
        return left

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)
