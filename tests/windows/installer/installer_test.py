#!/usr/bin/env python3
"""The Windows installer under Wine, in a prefix of its own: install, upgrade
over a running app, WebView2's bootstrapper, uninstall.

Builds the `installer` target (so the installer is current), makes a fresh Wine
prefix in a temporary folder with a wineserver of its own (never the project's
shared prefix), and checks, in order:
  1. a silent install exits 0 and leaves the programs in Program Files\\Orvanta
     (each file, the uninstaller included, with the digest the build record
     beside the installer names, and nothing else), the Start-menu shortcut,
     the uninstall entry and the service registered and running (Wine's
     service manager starts it). Its relaunch of the app finds
     no desktop shell in a Wine without a display and starts nothing: the
     install still succeeds.
  2. the same installer again, silent and with /NORUN, while the app runs from
     the installed folder (the self-update's path): exit 0, the app ended, the
     programs replaced, nothing kept aside, the service stopped and started
     again.
  3. an installer packed with a stand-in for WebView2's bootstrapper runs it
     silently ("/silent /install") where the runtime is missing, as in Wine,
     and not once the runtime's version is in the registry.
  4. the uninstaller, silent, run in place (`_?=` makes it wait instead of
     copying itself away, and keeps it from deleting itself): exit 0; nothing
     left but uninst.exe, and no shortcut, entry or service.
  5. /D= naming another folder: installed there, the service and the entry
     pointing there, the setup helper's access list set without an error (exit
     10 otherwise). Upstream Wine keeps no access list on files (it maps them
     to Unix modes), so the list itself is read back on Windows only.
The prefix and every process in it go at the end, also on failure.

usage: installer_test.py BUILD_DIR SETUP_EXE MANIFEST BOOTSTRAPPER_STANDIN -- PACK_ARGUMENTS...
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
STEP_LIMIT = 180  # seconds for one Wine command; a cold prefix takes ~10-20 s
WAIT_LIMIT = 90  # seconds for the service or the app to come up
# The whole run ends within this, so the clean-up runs before CTest's TIMEOUT
# (600 s) would kill the test and leave the prefix's wineserver behind.
OVERALL_LIMIT = 480
_deadline = time.monotonic() + OVERALL_LIMIT


def limit(seconds):
    """`seconds`, or what is left of the whole run when that is less."""
    left = _deadline - time.monotonic()
    if left <= 0:
        raise Failure(f"the whole run took over {OVERALL_LIMIT} s")
    return min(seconds, left)
INSTALL_DIR = r"C:\Program Files\Orvanta"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Orvanta"
WEBVIEW2_KEY = r"HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Prefix:
    """A Wine prefix of the test's own, with its own wineserver."""

    def __init__(self, root, report):
        self.path = os.path.join(root, "prefix")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WINESERVER")}
        env.update(WINEPREFIX=self.path, WINEARCH="win64", WINEDEBUG="-all",
                   # No Mono or Gecko prompts; no menu entries written outside the prefix.
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                   # The app the test starts talks to nothing beyond loopback.
                   ORVANTA_DEV_API_BASES="https://127.0.0.1:9",
                   # Where the stand-in bootstrapper reports its run.
                   ORVANTA_TEST_REPORT=report)
        self.env = env

    def boot(self):
        subprocess.run(["wineboot", "--init"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=limit(STEP_LIMIT), check=True)
        # The service manager of the session that made the prefix fails to start
        # services ("Service request timeout", "Service database locked"): that
        # session ends first, and a new one serves the test.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60, check=True)
        # Kept alive between the commands below, so each starts in a moment.
        subprocess.run(["wineserver", "-p"], env=self.env, timeout=60, check=True)

    def wine(self, *args):
        # Output into a file, not a pipe: the processes a command starts first
        # (the service manager, the desktop) inherit its descriptors and outlive
        # it, so a pipe would never reach its end.
        with tempfile.TemporaryFile() as out:
            code = subprocess.run(["wine", *args], env=self.env, stdout=out, stderr=out,
                                  timeout=limit(STEP_LIMIT)).returncode
            out.seek(0)
            return code, out.read().decode(errors="replace")

    def start(self, *args):
        return subprocess.Popen(["wine", *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def unix(self, path):
        """C:\\a\\b inside the prefix as a Unix path."""
        check(path[:3].upper() == "C:\\", path)
        return os.path.join(self.path, "drive_c", *path[3:].split("\\"))

    def kill(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def registry_values(prefix, key):
    """{name: data} of a key, or None when it does not exist."""
    code, out = prefix.wine("reg", "query", key)
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"^\s+(\S+)\s+(REG_\w+)\s*(.*)$", line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values


def service_state(prefix):
    code, out = prefix.wine("sc", "query", "Orvanta")
    if code != 0:
        return None
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if m else out


def wait_for(what, probe, seconds=WAIT_LIMIT):
    """Asks `probe` until it gives something true; fails after `seconds`."""
    deadline = time.monotonic() + limit(seconds)
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {seconds} s (last: {got!r})")
        time.sleep(0.3)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def service_log(prefix):
    path = prefix.unix(INSTALL_DIR + r"\logs\service.log")
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


def check_installed(prefix, manifest, version, where=INSTALL_DIR):
    install_dir = prefix.unix(where)
    files = manifest["files"]
    for name, record in files.items():
        path = os.path.join(install_dir, name)
        check(os.path.exists(path) and sha256(path) == record["sha256"], f"{name} is not the one the record names")
    check(sorted(os.listdir(install_dir)) == sorted([*files, "logs"]), f"in the folder: {os.listdir(install_dir)}")
    check(os.path.exists(prefix.unix(r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Orvanta.lnk")),
          "no Start-menu shortcut")

    entry = registry_values(prefix, UNINSTALL_KEY)
    check(entry is not None, "no uninstall entry")
    uninstaller = where + r"\uninst.exe"
    expected = {
        "DisplayName": "Orvanta",
        "DisplayVersion": version,
        "Publisher": "Orvanta",
        "UninstallString": f'"{uninstaller}"',
        "QuietUninstallString": f'"{uninstaller}" /S',
        "InstallLocation": where,
        "DisplayIcon": where + r"\app.exe,0",
        "NoModify": "0x1",
        "NoRepair": "0x1",
    }
    for name, value in expected.items():
        check(entry.get(name) == value, f"uninstall entry {name}: {entry.get(name)!r}, want {value!r}")
    check(int(entry.get("EstimatedSize", "0"), 16) > 0, f"EstimatedSize {entry.get('EstimatedSize')!r}")

    service = registry_values(prefix, SERVICE_KEY)
    check(service is not None, "the service is not registered")
    image = f"{where}\\service.exe"
    image = f'"{image}"' if " " in image else image  # quoted where a space needs it
    check(service.get("ImagePath") == image, f"ImagePath {service.get('ImagePath')!r}, want {image!r}")
    wait_for("the service running", lambda: service_state(prefix) == "RUNNING")


def install(prefix, setup, manifest, version):
    code, out = prefix.wine(setup, "/S")
    check(code == 0, f"install: exit {code}\n{out}")
    check_installed(prefix, manifest, version)
    check(service_log(prefix).count("服务已启动") == 1, "service.log:\n" + service_log(prefix))


def upgrade_over_running_app(prefix, root, setup, manifest, version):
    app = prefix.unix(INSTALL_DIR + r"\app.exe")
    with open(app, "ab") as f:
        f.write(b"an older build")  # so the replacement shows
    url_file = os.path.join(root, "app-url.txt")
    running = prefix.start(INSTALL_DIR + r"\app.exe", "--headless", "--url-file", windows_path(url_file))
    try:
        wait_for("the app listening", lambda: os.path.exists(url_file) or running.poll() is not None)
        check(running.poll() is None, f"the app ended early ({running.returncode})")

        code, out = prefix.wine(setup, "/S", "/NORUN")
        check(code == 0, f"upgrade: exit {code}\n{out}")
        try:
            running.wait(timeout=limit(30))
        except subprocess.TimeoutExpired:
            raise Failure("the upgrade left the app running")
    finally:
        if running.poll() is None:
            running.kill()
            running.wait()
    check_installed(prefix, manifest, version)
    log = service_log(prefix)
    check(log.count("服务已停止") == 1 and log.count("服务已启动") == 2, "service not restarted; service.log:\n" + log)


def webview2_bootstrapper(prefix, root, standin, pack_args, version):
    variant = os.path.join(root, "variant")
    setup, record = os.path.join(variant, "Orvanta-Setup.exe"), os.path.join(variant, "manifest.json")
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "installer", "pack_installer.py"), "pack",
                    *pack_args, "--bootstrapper", standin, "--work", variant, "--out", setup, "--manifest", record],
                   check=True, timeout=limit(STEP_LIMIT))
    with open(record) as f:
        manifest = json.load(f)
    check("MicrosoftEdgeWebview2Setup.exe" in manifest["setupFiles"], "the record does not name the bootstrapper")
    report = os.path.join(root, "bootstrapper.txt")
    for runtime_present in (False, True):
        if runtime_present:
            code, out = prefix.wine("reg", "add", WEBVIEW2_KEY, "/v", "pv", "/t", "REG_SZ", "/d", "120.0.2210.91", "/f")
            check(code == 0, f"reg add: {out}")
        code, out = prefix.wine(windows_path(setup), "/S", "/NORUN")
        check(code == 0, f"install with the bootstrapper: exit {code}\n{out}")
        ran = os.path.exists(report)
        check(ran != runtime_present, f"the bootstrapper ran: {ran}, with the runtime present: {runtime_present}")
        if ran:
            lines = open(report, encoding="utf-8").read().splitlines()
            check(lines[3:] == ["/silent", "/install"], f"the bootstrapper's arguments: {lines[3:]}")
            os.remove(report)
        # Only the setup's run had it: the folder holds what the record names.
        check_installed(prefix, manifest, version)


def uninstall(prefix, root):
    # `_?=` takes the rest of the command line as it stands, unquoted, which wine's
    # own quoting of arguments with spaces would spoil: cmd runs the line instead.
    script = os.path.join(root, "uninstall.bat")
    with open(script, "w", newline="\r\n") as f:
        f.write(f'@echo off\n"{INSTALL_DIR}\\uninst.exe" /S _?={INSTALL_DIR}\nexit /b %errorlevel%\n')
    code, out = prefix.wine("cmd", "/c", windows_path(script))
    check(code == 0, f"uninstall: exit {code}\n{out}")
    left = os.listdir(prefix.unix(INSTALL_DIR))
    check(left == ["uninst.exe"], f"left in the folder: {left}")
    check(not os.path.exists(prefix.unix(r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Orvanta.lnk")),
          "the shortcut is still there")
    check(registry_values(prefix, UNINSTALL_KEY) is None, "the uninstall entry is still there")
    check(service_state(prefix) is None, f"the service is still there: {service_state(prefix)}")
    check(registry_values(prefix, SERVICE_KEY) is None, "the service's key is still there")


def install_elsewhere(prefix, setup, manifest, version):
    elsewhere = r"C:\Tools\Orvanta"
    code, out = prefix.wine(setup, "/S", "/NORUN", "/D=" + elsewhere)
    check(code == 0, f"install with /D={elsewhere}: exit {code}\n{out}")
    check_installed(prefix, manifest, version, elsewhere)


def stop_on_signal(signum, frame):
    raise Failure(f"signal {signum}")


def main():
    # A terminated run still takes its prefix and wineserver away.
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)
    build_dir, setup, manifest_path, standin = sys.argv[1:5]
    pack_args = sys.argv[sys.argv.index("--") + 1:]
    subprocess.run(["cmake", "--build", build_dir, "--target", "installer"], check=True, timeout=limit(STEP_LIMIT))
    version = re.match(r"Orvanta-Setup-(.+)\.exe$", os.path.basename(setup)).group(1)
    setup_in_wine = windows_path(os.path.abspath(setup))
    with open(manifest_path) as f:
        manifest = json.load(f)

    root = tempfile.mkdtemp(prefix="orv-installer-")
    prefix = Prefix(root, windows_path(os.path.join(root, "bootstrapper.txt")))
    started = time.monotonic()
    try:
        prefix.boot()
        install(prefix, setup_in_wine, manifest, version)
        upgrade_over_running_app(prefix, root, setup_in_wine, manifest, version)
        webview2_bootstrapper(prefix, root, standin, pack_args, version)
        uninstall(prefix, root)
        install_elsewhere(prefix, setup_in_wine, manifest, version)
    except (Failure, subprocess.SubprocessError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        prefix.kill()
        shutil.rmtree(root, ignore_errors=True)
    print(f"install, upgrade, bootstrapper, uninstall and other folders passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
