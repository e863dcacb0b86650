#!/usr/bin/env python3
"""Packs the Windows installer (the build's `installer` target runs this).

  1. Stages the programs without their debugging information: dropped, or with
     --symbols kept apart in that folder (NAME.debug, linked from the program).
  2. Copies them into the payload folder and, given a signing identity, signs
     each there; the staged ones stay unsigned (the same commit stages the
     same bytes, which scripts/reproducible-build.sh compares).
  3. Runs makensis on orvanta.nsi with the payload, the carried files and the
     optional WebView2 bootstrapper. The uninstaller it makes passes through
     `finalize-uninstaller` (this program again): signed, and copied into the
     payload folder so the build record can name its digest.
  4. Signs the installer and writes the build record (manifest.py) beside it.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import authenticode  # noqa: E402
import manifest  # noqa: E402


def run(argv, env=None):
    done = subprocess.run(argv, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed with status {done.returncode}")


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def stage_program(objcopy, source, staged, symbols_dir, env):
    # objcopy writes a new PE header, stamped with SOURCE_DATE_EPOCH when set.
    if not symbols_dir:
        run([objcopy, "--strip-debug", source, staged], env)
        return
    debug = os.path.join(symbols_dir, os.path.basename(staged) + ".debug")
    run([objcopy, "--only-keep-debug", source, debug], env)
    run([objcopy, "--strip-debug", "--add-gnu-debuglink=" + debug, source, staged], env)


def pair(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError(f"expected NAME=PATH, got {text!r}")
    return name, os.path.abspath(path)


def pack(args):
    identity = authenticode.Identity.from_arguments(args)
    stage = fresh_dir(os.path.join(args.work, "stage"))
    payload = fresh_dir(os.path.join(args.work, "payload"))
    if args.symbols:
        fresh_dir(args.symbols)
    env = dict(os.environ)
    if args.source_date_epoch:
        env["SOURCE_DATE_EPOCH"] = str(args.source_date_epoch)
    for name, path in args.program:
        stage_program(args.objcopy, path, os.path.join(stage, name), args.symbols, env)
        shutil.copyfile(os.path.join(stage, name), os.path.join(payload, name))
        if identity:
            authenticode.sign(os.path.join(payload, name), identity)

    uninstaller = os.path.join(payload, "uninst.exe")
    finalize = os.path.join(args.work, "finalize-uninstaller")
    with open(finalize, "w") as f:
        command = [sys.executable, os.path.abspath(__file__), "finalize-uninstaller", "--copy-to", uninstaller]
        if identity:
            command += identity.arguments()
        f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(c) for c in command) + ' "$1"\n')
    os.chmod(finalize, 0o755)

    out_tmp = args.out + ".tmp"
    defines = [f"-DVERSION={args.version_name}", f"-DSTAGE={payload}", f"-DOUT_FILE={out_tmp}",
               f"-DUNINSTALLER_FINALIZE={finalize}"]
    carried = {}
    for spec, path in args.carry:
        define, _, name = spec.partition(":")
        defines.append(f"-D{define}={path}")
        carried[name or define] = path
    setup_only = {name: os.path.join(payload, name) for name, _ in args.program if name not in args.installed}
    if args.bootstrapper:
        defines.append(f"-DWEBVIEW2_BOOTSTRAPPER={args.bootstrapper}")
        setup_only["MicrosoftEdgeWebview2Setup.exe"] = args.bootstrapper
    run([args.makensis, "-V2", "-WX", "-INPUTCHARSET", "UTF8", *defines, args.nsi], env=env)
    if identity:
        authenticode.sign(out_tmp, identity)
    os.replace(out_tmp, args.out)

    installed = {name: os.path.join(payload, name) for name in args.installed}
    installed.update(carried)
    installed["uninst.exe"] = uninstaller
    manifest.write(args.manifest, version_name=args.version_name, version_code=args.version_code,
                   download_prefix=args.download_prefix, source_dir=args.source_dir, deps_dir=args.deps_dir,
                   source_date_epoch=args.source_date_epoch, installed=installed, setup_only=setup_only,
                   installer_path=args.out, signed=identity is not None)


def finalize_uninstaller(args):
    identity = authenticode.Identity.from_arguments(args)
    if identity:
        authenticode.sign(args.file, identity)
    shutil.copyfile(args.file, args.copy_to)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    k = sub.add_parser("pack")
    k.add_argument("--nsi", required=True)
    k.add_argument("--work", required=True, help="folder for the stage and the payload")
    k.add_argument("--out", required=True, help="the installer to write")
    k.add_argument("--manifest", required=True, help="the build record to write")
    k.add_argument("--program", type=pair, action="append", default=[], help="NAME=PATH of a built program")
    k.add_argument("--installed", action="append", default=[], help="a program name placed in the folder")
    k.add_argument("--carry", type=pair, action="append", default=[], help="DEFINE:NAME=PATH of a given file")
    k.add_argument("--bootstrapper", default="")
    k.add_argument("--symbols", default="", help="keep debugging information apart in this folder")
    k.add_argument("--objcopy", required=True)
    k.add_argument("--makensis", required=True)
    k.add_argument("--version-name", required=True)
    k.add_argument("--version-code", type=int, required=True)
    k.add_argument("--download-prefix", required=True)
    k.add_argument("--source-dir", required=True)
    k.add_argument("--deps-dir", default="")
    k.add_argument("--source-date-epoch", type=int, default=0)
    authenticode.Identity.add_arguments(k)
    f = sub.add_parser("finalize-uninstaller")
    f.add_argument("--copy-to", required=True)
    f.add_argument("file")
    authenticode.Identity.add_arguments(f)
    args = p.parse_args()
    try:
        pack(args) if args.command == "pack" else finalize_uninstaller(args)
        return 0
    except (OSError, ValueError, RuntimeError) as e:
        print(f"pack_installer: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
