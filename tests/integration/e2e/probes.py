#!/usr/bin/env python3
"""Small programs the end-to-end check runs where the user's traffic starts
(on Linux inside the service's network namespace, on Windows on the machine
itself). Each prints one line of JSON, or "ready ..." lines when it serves.

  probes.py free-port                  a free TCP port of 127.0.0.1
  probes.py wait-open HOST PORT SECS   until HOST:PORT accepts a connection
  probes.py fetch URL                  GET URL: status, size, SHA-256 of the body
  probes.py connect HOST PORT SECS     one TCP connect: open, refused, timeout,
                                       permission (a firewall's refusal) or error
  probes.py serve-site FILE            on 127.0.0.1: FILE's bytes for any GET
  probes.py serve-count HOST PORT      accepts and closes connections, one
                                       "accepted" line each
"""
import errno
import hashlib
import http.server
import json
import socket
import sys
import time
import urllib.request

# A firewall that refuses a connection makes the system call fail with a
# permission error: EPERM/EACCES, WSAEACCES on Windows.
PERMISSION_ERRORS = {errno.EPERM, errno.EACCES, 10013}


def say(record):
    print(json.dumps(record), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        say({"port": s.getsockname()[1]})


def wait_open(host, port, seconds):
    deadline = time.monotonic() + float(seconds)
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            say({"open": True})
            return 0
        except OSError:
            if time.monotonic() > deadline:
                say({"open": False})
                return 1
            time.sleep(0.05)


def fetch(url):
    # The system's proxy settings would take the request elsewhere.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=20) as answer:
            body = answer.read()
            say({"status": answer.status, "size": len(body), "sha256": hashlib.sha256(body).hexdigest()})
    except OSError as e:
        say({"error": str(e)})
        return 1
    return 0


def connect(host, port, seconds):
    s = socket.socket()
    s.settimeout(float(seconds))
    try:
        s.connect((host, int(port)))
        outcome = "open"
    except socket.timeout:
        outcome = "timeout"
    except ConnectionRefusedError:
        outcome = "refused"
    except OSError as e:
        outcome = "permission" if e.errno in PERMISSION_ERRORS or getattr(e, "winerror", 0) == 10013 else f"error {e}"
    finally:
        s.close()
    say({"outcome": outcome})


def serve_site(path):
    with open(path, "rb") as f:
        body = f.read()

    class Site(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


def serve_count(host, port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, int(port)))
        s.listen(16)
        print("ready", flush=True)
        while True:
            conn, _ = s.accept()
            conn.close()
            print("accepted", flush=True)


COMMANDS = {"free-port": free_port, "wait-open": wait_open, "fetch": fetch, "connect": connect,
            "serve-site": serve_site, "serve-count": serve_count}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        return 2
    return COMMANDS[sys.argv[1]](*sys.argv[2:]) or 0


if __name__ == "__main__":
    sys.exit(main())
