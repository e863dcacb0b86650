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

    def __init__(self, pkcs12="", cert="", key="", password_file="", timestamp_url=""):
        if not pkcs12 and not (cert and key):
            raise ValueError("signing needs a PKCS#12 file, or a certificate and a key")
        self.pkcs12, self.cert, self.key = pkcs12, cert, key
        self.password_file, self.timestamp_url = password_file, timestamp_url

    def options(self):
        opts = ["-pkcs12", self.pkcs12] if self.pkcs12 else ["-certs", self.cert, "-key", self.key]
        if self.password_file:
            opts += ["-readpass", self.password_file]
        if self.timestamp_url:
            opts += ["-ts", self.timestamp_url]
        return opts

    def arguments(self):
        """The command-line options of this program that name the same identity."""
        args = ["--pkcs12", self.pkcs12] if self.pkcs12 else ["--cert", self.cert, "--key", self.key]
        if self.password_file:
            args += ["--password-file", self.password_file]
        if self.timestamp_url:
            args += ["--timestamp-url", self.timestamp_url]
        return args

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--pkcs12", default="")
        parser.add_argument("--cert", default="")
        parser.add_argument("--key", default="")
        parser.add_argument("--password-file", default="")
        parser.add_argument("--timestamp-url", default="")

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
