#!/usr/bin/env python3
"""Authenticode signatures with a throw-away code-signing certificate.

  1. A built program signed with a PKCS#12 file (password in a file) and with
     a PEM certificate and key: `osslsigncode verify` accepts both against
     the certificate, refuses them against another one, and refuses a copy
     with one byte of its code changed.
  2. The installer packed with that identity (pack_installer.py, as the
     `installer` target runs it): the installer, every program it carries and
     the uninstaller verify, and the build record says so and names the
     installer's digest.

usage: signing_test.py PROGRAM.exe -- PACK_ARGUMENTS...
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts", "installer"))
import authenticode  # noqa: E402


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_identity(folder, name):
    """A self-signed code-signing certificate: PEM files and a PKCS#12 file
    whose password is in a file."""
    key, cert = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning",
            "-keyout", key, "-out", cert)
    password = os.path.join(folder, f"{name}.password")
    with open(password, "w") as f:
        f.write("throw-away password\n")
    p12 = os.path.join(folder, f"{name}.p12")
    openssl("pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12, "-passout", f"file:{password}")
    return {"cert": cert, "key": key, "p12": p12, "password": password}


def signed_copy(program, folder, name, identity):
    copy = os.path.join(folder, name)
    shutil.copyfile(program, copy)
    authenticode.sign(copy, identity)
    return copy


def signs_programs(program, folder, ours, other):
    by_p12 = signed_copy(program, folder, "p12.exe", authenticode.Identity(pkcs12=ours["p12"],
                                                                            password_file=ours["password"]))
    by_pem = signed_copy(program, folder, "pem.exe", authenticode.Identity(cert=ours["cert"], key=ours["key"]))
    changed = os.path.join(folder, "changed.exe")
    shutil.copyfile(by_p12, changed)
    with open(changed, "r+b") as f:
        # Halfway through the program's own bytes: inside what the signature covers.
        f.seek(os.path.getsize(program) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    for path, ca, want in ((by_p12, ours["cert"], True), (by_pem, ours["cert"], True),
                           (by_p12, other["cert"], False), (changed, ours["cert"], False)):
        ok, out = authenticode.verify(path, ca)
        check(ok == want, f"verify {os.path.basename(path)} against {os.path.basename(ca)}: {ok}, want {want}\n{out}")
    check(not authenticode.verify(program, ours["cert"])[0], "an unsigned program verified")


def signs_installer(folder, ours, pack_args):
    out, record = os.path.join(folder, "Orvanta-Setup-test.exe"), os.path.join(folder, "manifest.json")
    work = os.path.join(folder, "work")
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "installer", "pack_installer.py"), "pack",
                    *pack_args, "--work", work, "--out", out, "--manifest", record,
                    "--pkcs12", ours["p12"], "--password-file", ours["password"]], check=True)
    payload = os.path.join(work, "payload")
    for path in [out] + [os.path.join(payload, n) for n in sorted(os.listdir(payload))]:
        ok, text = authenticode.verify(path, ours["cert"])
        check(ok, f"{os.path.basename(path)} is not signed:\n{text}")
    check("uninst.exe" in os.listdir(payload), "the uninstaller was not kept")
    with open(record) as f:
        manifest = json.load(f)
    with open(out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    check(manifest["signed"] and manifest["installer"]["sha256"] == digest
          and manifest["latestRelease"]["sha256"] == digest, f"the build record: {manifest}")


def main():
    program = sys.argv[1]
    pack_args = sys.argv[sys.argv.index("--") + 1:]
    folder = tempfile.mkdtemp(prefix="orv-signing-")
    try:
        ours, other = make_identity(folder, "Orvanta Test Signing"), make_identity(folder, "Someone Else")
        signs_programs(program, folder, ours, other)
        signs_installer(folder, ours, pack_args)
    except (Failure, RuntimeError, subprocess.CalledProcessError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("signing passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
