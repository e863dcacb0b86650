#!/usr/bin/env python3
"""A release build configures only with production settings.

Configures the real tree (release.cmake runs before anything is built) in
scratch folders, once per toolchain, then reconfigures the same folder for
each case with every setting given explicitly, so one case's values never
leak into the next:
  - Linux release without a key, with the development key, with the
    overrides turned on: refused, naming the setting to give;
  - Windows release without the installer's files and signing identity:
    refused, naming each file with what a user would lose, and the signing;
    a given path that is not there is named as not found; the WebView2
    bootstrapper is optional;
  - Windows release with everything given passes those checks, and the
    rendered settings hold the given key, no development overrides and no
    loopback probe.

usage: release_configure_test.py SOURCE_DIR
"""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

MINGW = "x86_64-w64-mingw32-g++-posix"


class Failure(Exception):
    pass


def production_key():
    """A P-256 key's SPKI in base64, as the vendor's would be."""
    pem = subprocess.run(["openssl", "ecparam", "-genkey", "-name", "prime256v1"], capture_output=True,
                         check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem, capture_output=True,
                         check=True).stdout
    return base64.b64encode(der).decode()


def configure(source, build, settings, toolchain=None):
    argv = ["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DORVANTA_RELEASE=ON", "-DORVANTA_TESTS=OFF",
            "-DORVANTA_BENCH=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    if toolchain:
        argv.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    argv += [f"-D{name}={value}" for name, value in settings.items()]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout + done.stderr


def refusal(output):
    """The listed problems of a refused configure, one per line."""
    m = re.search(r"This release build cannot be configured:(.*?)(Call Stack|-- Configuring incomplete)", output, re.S)
    return [line.strip()[2:] for line in m.group(1).splitlines() if line.strip().startswith("- ")] if m else []


def check(condition, what):
    if not condition:
        raise Failure(what)


def linux_cases(source, build, key, dev_key):
    base = {"ORVANTA_VERIFY_KEY": key, "ORVANTA_DEV_OVERRIDES": "OFF"}
    for settings, want in (
        (dict(base, ORVANTA_VERIFY_KEY=""), "ORVANTA_VERIFY_KEY is empty"),
        (dict(base, ORVANTA_VERIFY_KEY=dev_key), "ORVANTA_VERIFY_KEY is the development key"),
        (dict(base, ORVANTA_DEV_OVERRIDES="ON"), "ORVANTA_DEV_OVERRIDES is ON"),
    ):
        code, out = configure(source, build, settings)
        problems = refusal(out)
        check(code != 0 and len(problems) == 1 and problems[0].startswith(want),
              f"with {settings}: want one refusal starting {want!r}, got {problems}\n{out}")


def check_settings(build, key):
    """The settings a configure that passed the checks rendered."""
    with open(os.path.join(build, "generated", "build_settings.h")) as f:
        settings = f.read()
    check(f'kVerifyKey = "{key}"' in settings, "the given key is not the one built in")
    check("kDevOverrides = 0" in settings, "development overrides are on")
    check(not re.search(r'kProbeUrl = "https?://(127\.|localhost)', settings), "the probe is a loopback address")


def windows_cases(source, build, key, scratch):
    toolchain = os.path.join(source, "cmake", "mingw-w64.cmake")
    files = {}
    for name in ("wintun.dll", "WebView2Loader.dll", "geosite.dat", "geoip.dat", "sign.p12", "password"):
        files[name] = os.path.join(scratch, name)
        with open(files[name], "w") as f:
            f.write("stand-in")
    none = {"ORVANTA_VERIFY_KEY": key, "ORVANTA_DEV_OVERRIDES": "OFF", "ORVANTA_WINTUN_DLL": "",
            "ORVANTA_WEBVIEW2_LOADER_DLL": "", "ORVANTA_GEOSITE_DAT": "", "ORVANTA_GEOIP_DAT": "",
            "ORVANTA_WEBVIEW2_BOOTSTRAPPER": "", "ORVANTA_SIGN_PKCS12": "", "ORVANTA_SIGN_CERT": "",
            "ORVANTA_SIGN_KEY": "", "ORVANTA_SIGN_PASSWORD_FILE": ""}

    code, out = configure(source, build, none, toolchain)
    problems = refusal(out)
    for name, setting, cost in (("wintun.dll", "ORVANTA_WINTUN_DLL", "cannot open the adapter"),
                                ("WebView2Loader.dll", "ORVANTA_WEBVIEW2_LOADER_DLL", "cannot show its page"),
                                ("geosite.dat", "ORVANTA_GEOSITE_DAT", "domestic sites go through the node"),
                                ("geoip.dat", "ORVANTA_GEOIP_DAT", "domestic addresses go through the node")):
        check(any(p.startswith(f"{name} is not given ({setting}") and cost in p for p in problems),
              f"{name} is not named with its cost: {problems}\n{out}")
    check(any(p.startswith("No code-signing certificate") for p in problems), f"signing not named: {problems}")
    check(code != 0 and len(problems) == 5, f"want five problems, got {problems}")
    check("without the WebView2 bootstrapper" in out, "the missing bootstrapper is not noted")

    given = dict(none, ORVANTA_WINTUN_DLL=files["wintun.dll"], ORVANTA_WEBVIEW2_LOADER_DLL=files["WebView2Loader.dll"],
                 ORVANTA_GEOSITE_DAT=files["geosite.dat"], ORVANTA_GEOIP_DAT=files["geoip.dat"],
                 ORVANTA_SIGN_PKCS12=files["sign.p12"], ORVANTA_SIGN_PASSWORD_FILE=files["password"])
    missing = os.path.join(scratch, "moved", "geoip.dat")
    code, out = configure(source, build, dict(given, ORVANTA_GEOIP_DAT=missing), toolchain)
    problems = refusal(out)
    check(code != 0 and len(problems) == 1 and problems[0].startswith(f"geoip.dat not found at {missing}"),
          f"a missing given file: {problems}\n{out}")

    # Everything given: past the release checks, with the settings rendered
    # (what follows, the libraries' folder, is not this test's business).
    code, out = configure(source, build, given, toolchain)
    check(not refusal(out) and "cannot be configured" not in out, f"a complete set was refused:\n{out}")
    check_settings(build, key)


def main():
    source = os.path.abspath(sys.argv[1])
    with open(os.path.join(source, "tools", "devbackend", "dev-verify-key.DEV-ONLY.b64")) as f:
        dev_key = f.read().strip()
    scratch = tempfile.mkdtemp(prefix="orv-release-configure-")
    try:
        key = production_key()
        linux_cases(source, os.path.join(scratch, "linux"), key, dev_key)
        if shutil.which(MINGW):
            windows_cases(source, os.path.join(scratch, "windows"), key, scratch)
        else:
            print(f"Windows cases skipped: {MINGW} is missing (make deps installs it)")
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("release configure checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
