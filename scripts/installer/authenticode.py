#!/usr/bin/env python3
"""Authenticode signatures on Windows programs and installers, with osslsigncode.

As a program:

  authenticode.py sign FILE (--pkcs12 P12 | --cert CERT --key KEY)
                  [--password-file FILE] [--timestamp-url URL]
  authenticode.py verify FILE --ca CERT

`sign` replaces FILE by its signed copy (SHA-256 digest, the product's name and
site in the signature); a timestamp server is asked only when one is given.
`verify` succeeds only for an unchanged file signed by a certificate that
chains to CERT.
"""
import argparse
import os
import subprocess
import sys

PRODUCT = "Orvanta"
PRODUCT_URL = "https://orvanta.example/"


class Identity:
    """Who signs: a PKCS#12 file, or a certificate (chain) and its key."""

    # Each part of an identity: its attribute, osslsigncode's option, ours.
    PARTS = (("pkcs12", "-pkcs12", "--pkcs12"), ("cert", "-certs", "--cert"), ("key", "-key", "--key"),
             ("password_file", "-readpass", "--password-file"), ("timestamp_url", "-ts", "--timestamp-url"))

    def __init__(self, pkcs12="", cert="", key="", password_file="", timestamp_url=""):
        if not pkcs12 and not (cert and key):
            raise ValueError("signing needs a PKCS#12 file, or a certificate and a key")
        # A PKCS#12 file holds both halves: a certificate and key beside it go unused.
        self.pkcs12, self.cert, self.key = pkcs12, ("" if pkcs12 else cert), ("" if pkcs12 else key)
        self.password_file, self.timestamp_url = password_file, timestamp_url

    def _given(self, which):
        return [item for attr, *flags in self.PARTS if getattr(self, attr)
                for item in (flags[which], getattr(self, attr))]

    def options(self):
        """osslsigncode's options naming this identity."""
        return self._given(0)

    def arguments(self):
        """The command-line options of this program that name the same identity."""
        return self._given(1)

    @staticmethod
    def add_arguments(parser):
        for _, _, flag in Identity.PARTS:
            parser.add_argument(flag, default="")

    @staticmethod
    def from_arguments(args):
        """The identity the parsed arguments name, or None when they name none."""
        if not args.pkcs12 and not args.cert and not args.key:
            return None
        return Identity(args.pkcs12, args.cert, args.key, args.password_file, args.timestamp_url)


def _run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


def sign(path, identity):
    """Signs `path` in place; raises RuntimeError with osslsigncode's words."""
    signed = path + ".signed"
    if os.path.exists(signed):
        os.remove(signed)
    code, out = _run(["osslsigncode", "sign", *identity.options(), "-h", "sha256", "-n", PRODUCT,
                      "-i", PRODUCT_URL, "-in", path, "-out", signed])
    if code != 0:
        if os.path.exists(signed):
            os.remove(signed)
        raise RuntimeError(f"signing {path} failed:\n{out}")
    os.replace(signed, path)


def verify(path, ca_file):
    """(True, output) when `path` carries an intact signature chaining to `ca_file`."""
    code, out = _run(["osslsigncode", "verify", "-in", path, "-CAfile", ca_file])
    return code == 0, out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sign")
    s.add_argument("file")
    Identity.add_arguments(s)
    v = sub.add_parser("verify")
    v.add_argument("file")
    v.add_argument("--ca", required=True)
    args = p.parse_args()
    try:
        if args.command == "sign":
            sign(args.file, Identity.from_arguments(args) or Identity())
            return 0
        ok, out = verify(args.file, args.ca)
        print(out, end="")
        return 0 if ok else 1
    except (ValueError, RuntimeError) as e:
        print(f"authenticode: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
