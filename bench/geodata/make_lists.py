#!/usr/bin/env python3
"""Writes full-size stand-ins for the published lists into DIR:

  geosite.dat  "CN": 100,000 domain entries of mixed types (domain, full,
               keyword, regexp, some with attributes), and a few other codes
               the reader has to pass over.
  geoip.dat    "CN": 10,000 IPv4 and IPv6 prefixes, "PRIVATE" (which v2ray
               reads from the file and we build in), and another code.
  smart.json   the stand-in backend's "smart" rule set as it is ("geoip:private",
               "geosite:cn" and "geoip:cn" direct, the rest through the proxy).

Written with scripts/geodata_files.py, seeded so every run writes the same
bytes.  Usage: make_lists.py DIR TEMPLATE
"""
import ipaddress
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from geodata_files import DOMAIN, FULL, PLAIN, REGEX, domain, geo, site  # noqa: E402


SYLLABLES = ["qi", "an", "bai", "du", "tao", "bao", "wei", "xin", "ali", "yun", "jing", "dong", "mei", "tuan",
             "hua", "wei", "zhi", "hu", "sou", "hu", "net", "ease", "bili", "kuai", "shou", "dou", "yin", "pin"]
SUFFIXES = ["com", "cn", "com.cn", "net", "org", "net.cn", "cc", "top", "xyz", "io"]


def name(rng):
    label = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
    if rng.random() < 0.4:
        label += str(rng.randint(1, 999))
    return label + "." + rng.choice(SUFFIXES)


def sites(rng, n):
    """n entries: 80% domain, 16% full, 3.95% keyword, 0.05% regexp."""
    seen = set()
    out = []
    while len(out) < n:
        r = rng.random()
        if r < 0.0005:
            stem = "".join(rng.choice(SYLLABLES) for _ in range(2))
            out.append(domain(REGEX, r"^(.+\.)?" + stem + r"\d*\." + rng.choice(["com", "cn"]) + "$"))
            continue
        if r < 0.04:
            word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3))) + str(rng.randint(0, 99))
            if ("k", word) not in seen:
                seen.add(("k", word))
                out.append(domain(PLAIN, word))
            continue
        host = name(rng)
        if r < 0.2:
            host = rng.choice(["www", "api", "img", "m", "cdn"]) + "." + host
            kind = FULL
        else:
            kind = DOMAIN
        if (kind, host) in seen:
            continue
        seen.add((kind, host))
        attrs = ["ads"] if rng.random() < 0.02 else []
        out.append(domain(kind, host, attrs))
    return out


def prefixes(rng, n4, n6):
    out = set()
    while len(out) < n4:
        bits = rng.randint(12, 24)
        addr = rng.randint(1 << 24, 223 << 24)  # public unicast, more or less
        out.add(ipaddress.ip_network((addr >> (32 - bits) << (32 - bits), bits)))
    v6 = set()
    while len(v6) < n6:
        bits = rng.randint(20, 48)
        addr = (0x2400 << 112) | rng.getrandbits(112)
        v6.add(ipaddress.ip_network((addr >> (128 - bits) << (128 - bits), bits)))
    return sorted(out) + sorted(v6)


PRIVATE = ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
           "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
           "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32",
           "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"]


def main():
    folder, template = sys.argv[1], sys.argv[2]
    rng = random.Random(20261216)
    with open(folder + "/geosite.dat", "wb") as f:
        f.write(site("CATEGORY-ADS-ALL", sites(rng, 5000)))
        f.write(site("CN", sites(rng, 100000)))
        f.write(site("GOOGLE", [domain(DOMAIN, "google.com"), domain(DOMAIN, "googleapis.com")]))
        f.write(site("GEOLOCATION-!CN", sites(rng, 60000)))
    with open(folder + "/geoip.dat", "wb") as f:
        f.write(geo("CN", prefixes(rng, 8000, 2000)))
        f.write(geo("PRIVATE", [ipaddress.ip_network(p) for p in PRIVATE]))
        f.write(geo("US", prefixes(rng, 5000, 1000)))

    with open(template) as f:
        smart = json.load(f)["routing"]["smart"]
    doc = {
        "log": {"loglevel": "warning"},
        "outbounds": [{"tag": "proxy", "protocol": "blackhole"}, {"tag": "direct", "protocol": "freedom"}],
        "routing": smart,
    }
    with open(folder + "/smart.json", "w") as f:
        json.dump(doc, f, indent=1)


if __name__ == "__main__":
    main()
