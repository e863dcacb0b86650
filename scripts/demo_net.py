#!/usr/bin/env python3
"""The demo's stand-in internet: web sites and a DNS server.

Runs inside the demo's "net" namespace (no route out), on addresses given on
the command line:

  demo_net.py --site 203.0.113.10 --site 2001:db8::10 \
              --site 203.0.113.20 --site 2001:db8:86::20 \
              --name a.test=203.0.113.20 --name a.test=2001:db8:86::20 --dns 198.51.100.53 \
              [--dns-family 6]

Each site address answers "/generate_204" with 204 (the latency probe),
"/bytes/N" with N bytes (something to download, so the page shows rates),
anything else with a short page naming the address it was reached on. The
DNS server answers A and AAAA queries for a name given with --name (or a name
under it) with that name's addresses, any other name with the site addresses
no --name claims; other types get no records. With --dns-family, names get
addresses of that family only (the other family's query gets no records), so
programs reach the sites by name over that family alone.
"""
import argparse
import http.server
import ipaddress
import socket
import socketserver
import struct
import threading

PAGE = """<!doctype html><meta charset="utf-8"><title>stand-in site</title>
<h1>Reached through the tunnel</h1>
<p>This is the stand-in site at {address}. It lives in the demo's stand-in internet;
nothing here leaves this machine.</p>
"""
MAX_BYTES = 1 << 30


class Site(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/bytes/"):
            try:
                n = min(int(self.path[len("/bytes/"):]), MAX_BYTES)
            except ValueError:
                n = 0
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"\0" * 65536
            while n > 0:
                self.wfile.write(chunk[: min(n, len(chunk))])
                n -= len(chunk)
            return
        page = PAGE.format(address=self.connection.getsockname()[0]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


def serve_site(address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        address_family = family
        daemon_threads = True

    Server((address, 80), Site).serve_forever()


def addresses_of(name, names, others):
    """The addresses of `name`: its own or its closest parent's, else `others`."""
    labels = name.lower().rstrip(".").split(".")
    for i in range(len(labels)):
        own = names.get(".".join(labels[i:]))
        if own:
            return own
    return others


def answer(query, names, others, family=None):
    """The answer to one DNS query (RFC 1035), or None for what is no query.

    `family` (4 or 6), when given, is the only family answered with records."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    # The question: labels up to the root, then type and class.
    at = 12
    labels = []
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1 : at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    if at + 5 > len(query):
        return None
    qtype = struct.unpack("!H", query[at + 1 : at + 3])[0]
    question = query[12 : at + 5]
    records = b""
    count = 0
    for address in addresses_of(".".join(labels), names, others):
        ip = ipaddress.ip_address(address)
        if family is not None and ip.version != family:
            continue
        if (qtype, ip.version) in ((1, 4), (28, 6)):
            records += b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(ip.packed)) + ip.packed
            count += 1
    header = struct.pack("!HHHHHH", ident, 0x8180, 1, count, 0, 0)
    return header + question + records


def serve_dns(address, names, others, family):
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    while True:
        query, peer = s.recvfrom(4096)
        reply = answer(query, names, others, family)
        if reply:
            s.sendto(reply, peer)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--site", action="append", default=[])
    p.add_argument("--name", action="append", default=[], metavar="NAME=ADDRESS")
    p.add_argument("--dns", action="append", default=[])
    p.add_argument("--dns-family", type=int, choices=(4, 6), default=None)
    args = p.parse_args()
    names = {}
    for n in args.name:
        name, address = n.split("=", 1)
        names.setdefault(name.lower(), []).append(address)
    claimed = {a for own in names.values() for a in own}
    others = [a for a in args.site if a not in claimed]
    threads = [threading.Thread(target=serve_site, args=(a,), daemon=True) for a in args.site]
    threads += [threading.Thread(target=serve_dns, args=(a, names, others, args.dns_family), daemon=True)
                for a in args.dns]
    for t in threads:
        t.start()
    print("demo net ready", flush=True)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
