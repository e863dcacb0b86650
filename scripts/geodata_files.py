#!/usr/bin/env python3
"""Writes geosite.dat and geoip.dat, the engine's named lists, in their
protobuf layout (see src/engine/geodata.h), written by hand: varints and
length-delimited fields.

As a program, small lists into DIR (what `make run` puts beside the service):

  geodata_files.py DIR --site cn:domain:a.test --ip cn:2001:db8:86::/48

--site CODE:TYPE:VALUE  a geosite entry; TYPE is keyword, regexp, domain or full
--ip CODE:CIDR          a geoip prefix
Codes are written in capitals, as the published files hold them.

As a module, the pieces for larger files (bench/geodata/make_lists.py).
"""
import argparse
import ipaddress

PLAIN, REGEX, DOMAIN, FULL = 0, 1, 2, 3
TYPES = {"keyword": PLAIN, "regexp": REGEX, "domain": DOMAIN, "full": FULL}


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def vfield(number, value):
    return varint(number << 3) + varint(value)


def bfield(number, data):
    if isinstance(data, str):
        data = data.encode()
    return varint((number << 3) | 2) + varint(len(data)) + data


def domain(kind, value, attrs=()):
    """One Domain message: its type, value and attributes (each true)."""
    out = vfield(1, kind) + bfield(2, value)
    for a in attrs:
        out += bfield(3, bfield(1, a) + vfield(2, 1))
    return out


def site(code, domains):
    """One GeoSite entry of a GeoSiteList, from Domain messages."""
    return bfield(1, bfield(1, code) + b"".join(bfield(2, d) for d in domains))


def geo(code, prefixes, reverse=False):
    """One GeoIP entry of a GeoIPList, from ipaddress networks."""
    body = bfield(1, code)
    for p in prefixes:
        body += bfield(2, bfield(1, p.network_address.packed) + vfield(2, p.prefixlen))
    if reverse:
        body += vfield(3, 1)
    return bfield(1, body)


def grouped(pairs):
    """{code: [items]} in the order codes first appear."""
    out = {}
    for code, item in pairs:
        out.setdefault(code.upper(), []).append(item)
    return out


def main():
    p = argparse.ArgumentParser(description="Writes small geosite.dat and geoip.dat files.")
    p.add_argument("dir")
    p.add_argument("--site", action="append", default=[], metavar="CODE:TYPE:VALUE")
    p.add_argument("--ip", action="append", default=[], metavar="CODE:CIDR")
    args = p.parse_args()
    sites = []
    for s in args.site:
        code, kind, value = s.split(":", 2)
        if kind not in TYPES:
            p.error(f"--site {s}: the type is one of {', '.join(TYPES)}")
        sites.append((code, domain(TYPES[kind], value)))
    ips = []
    for s in args.ip:
        code, cidr = s.split(":", 1)
        ips.append((code, ipaddress.ip_network(cidr)))
    with open(args.dir + "/geosite.dat", "wb") as f:
        f.write(b"".join(site(c, d) for c, d in grouped(sites).items()))
    with open(args.dir + "/geoip.dat", "wb") as f:
        f.write(b"".join(geo(c, n) for c, n in grouped(ips).items()))


if __name__ == "__main__":
    main()
