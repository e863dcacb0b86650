#!/usr/bin/env python3
"""The Windows app.exe --headless, under Wine, against the Linux stand-in backend.

Starts devbackend (from $ORVANTA_HOST_BIN_DIR, else build/dev/bin of the source
tree), then app.exe under scripts/wine-run with the dev overrides pointing at it and
a private data folder; checks that the local API answers a browser that presented
the run's login URL, and that the device account registers with the backend and is
kept, protected, in the data folder.

usage: headless_app_test.py WINDOWS_BIN_DIR SOURCE_DIR
"""
import json
import os
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

READY_LIMIT = 90  # seconds; Wine's first start of a prefix is slow on a busy machine
REGISTER_LIMIT = 60


def read_line(proc, limit, what):
    """One line of proc's stdout within `limit` seconds."""
    deadline = time.monotonic() + limit
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None:
            raise RuntimeError(f"{what}: no ready line (exit {proc.poll()}); got {line!r}")
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 1)
            if not chunk:
                raise RuntimeError(f"{what}: output closed before its ready line; got {line!r}")
            line += chunk
    return line.decode().strip()


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def stop(proc, sig):
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wine_local_app_data(source_dir):
    """The Unix path of LOCALAPPDATA inside the project's Wine prefix."""
    run = os.path.join(source_dir, "scripts", "wine-run")
    win = subprocess.run([run, "cmd.exe", "/c", "echo %LOCALAPPDATA%"], capture_output=True, text=True,
                         timeout=60, check=True).stdout.strip()
    return subprocess.run([run, "winepath.exe", "-u", win], capture_output=True, text=True,
                          timeout=60, check=True).stdout.strip()


def main():
    win_bin, source_dir = sys.argv[1], sys.argv[2]
    host_bin = os.environ.get("ORVANTA_HOST_BIN_DIR") or os.path.join(source_dir, "build", "dev", "bin")
    devbackend_bin = os.path.join(host_bin, "devbackend")
    if not os.access(devbackend_bin, os.X_OK):
        print(f"{devbackend_bin} is not built (set ORVANTA_HOST_BIN_DIR)", file=sys.stderr)
        return 1

    tmp = tempfile.mkdtemp(prefix="orv-winapp-")
    backend = app = None
    try:
        backend_log = open(os.path.join(tmp, "devbackend.log"), "wb")
        backend = subprocess.Popen([devbackend_bin, "--state", os.path.join(tmp, "state"), "--port", "0"],
                                   stdout=subprocess.PIPE, stderr=backend_log)
        # "devbackend listening URL admin URL ca PATH bases URL,URL"
        words = read_line(backend, 30, "devbackend").split()
        fields = {words[i]: words[i + 1] for i in range(len(words) - 1)}
        admin, ca_file, bases = fields["admin"], fields["ca"], fields["bases"]
        tls = ssl.create_default_context(cafile=ca_file)

        # Wine sets LOCALAPPDATA from the prefix's profile whatever the caller
        # passes, so the data folder is the prefix's own: emptied first.
        data = wine_local_app_data(source_dir)
        shutil.rmtree(os.path.join(data, "Orvanta"), ignore_errors=True)
        env = dict(os.environ,
                   ORVANTA_DEV_API_BASES=bases,
                   ORVANTA_DEV_CA_FILE=windows_path(ca_file),
                   # No service of ours answers here: connecting is not under test.
                   ORVANTA_PIPE="\\\\.\\pipe\\orv-winapp-test-" + str(os.getpid()))
        app_log = open(os.path.join(tmp, "app.stderr"), "wb")
        app = subprocess.Popen([os.path.join(source_dir, "scripts", "wine-run"),
                                os.path.join(win_bin, "app.exe"), "--headless"],
                               stdout=subprocess.PIPE, stderr=app_log, env=env)
        ready = read_line(app, READY_LIMIT, "app.exe")
        assert ready.startswith("app listening "), ready
        login_url = ready[len("app listening "):]

        # The page loads from the login URL; its token is traded for the session,
        # which every API request carries in a header.
        with urllib.request.urlopen(login_url, timeout=20) as page:
            assert page.status == 200 and "text/html" in page.headers["Content-Type"], page.status
        base = login_url[:login_url.index("/", len("http://"))]
        token = login_url[login_url.index("token=") + len("token="):]
        trade = urllib.request.Request(base + "/api/session", method="POST", data=b"",
                                       headers={"Origin": base, "X-Orvanta-Token": token})
        with urllib.request.urlopen(trade, timeout=20) as answer:
            session = json.load(answer)["session"]
        ask = urllib.request.Request(base + "/api/view", headers={"X-Orvanta-Session": session})
        with urllib.request.urlopen(ask, timeout=20) as answer:
            view = json.load(answer)
        assert "state" in view, view

        # The controller's first node list needs the device registered.
        deadline = time.monotonic() + REGISTER_LIMIT
        registered = False
        while not registered and time.monotonic() < deadline:
            with urllib.request.urlopen(admin + "/admin/requests", context=tls, timeout=10) as answer:
                log = json.load(answer)
            registered = any(r.get("method") == "POST" and r.get("path") == "/v1/auth/device"
                             for r in log.get("requests", []))
            if not registered:
                time.sleep(0.5)  # another process's progress: nothing to wait on but its log
        assert registered, "the app never registered its device: " + json.dumps(log)[:2000]

        account = os.path.join(data, "Orvanta", "account.dat")
        deadline = time.monotonic() + 20
        while not os.path.exists(account) and time.monotonic() < deadline:
            time.sleep(0.2)
        with open(account, "rb") as f:
            blob = f.read()
        assert blob and b"deviceId" not in blob, "account.dat missing or in the clear"
        print("ok: local API answered, device registered, account.dat protected")
        return 0
    except Exception as e:  # the logs say why
        print(f"FAILED: {e}", file=sys.stderr)
        for name in ("app.stderr", "devbackend.log"):
            path = os.path.join(tmp, name)
            if os.path.exists(path):
                print(f"--- {name}", file=sys.stderr)
                sys.stderr.write(open(path, errors="replace").read()[-4000:])
        app_log_file = os.path.join(tmp, "data", "Orvanta", "app.log")
        if os.path.exists(app_log_file):
            print("--- app.log", file=sys.stderr)
            sys.stderr.write(open(app_log_file, errors="replace").read()[-4000:])
        return 1
    finally:
        # The app has no quit of its own without a window; only this process goes.
        stop(app, signal.SIGKILL)
        stop(backend, signal.SIGTERM)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
