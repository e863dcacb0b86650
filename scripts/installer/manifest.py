"""The build record written beside an installer.

It names what was built (version, commit, the versions of every library and
tool that went into the programs), the SHA-256 and size of every file the
installer carries and of the installer itself, and, under "latestRelease",
the record the backend answers GET /v1/app/windows/latest with: publishing the
release is copying that object (or its "sha256" and "size").
"""
import hashlib
import json
import os
import subprocess

# Debian packages whose versions shape the programs or the installer.
DEBIAN_PACKAGES = {
    "gcc-mingw-w64": "g++-mingw-w64-x86-64-posix",
    "binutils-mingw-w64": "binutils-mingw-w64-x86-64",
    "mingw-w64-runtime": "mingw-w64-x86-64-dev",
    "zlib": "libz-mingw-w64-dev",
    "nlohmann-json": "nlohmann-json3-dev",
    "asio": "libasio-dev",
    "nsis": "nsis",
    "osslsigncode": "osslsigncode",
}


def file_record(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return {"sha256": digest.hexdigest(), "size": os.path.getsize(path)}


def _output(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def source_state(source_dir):
    """The commit checked out in `source_dir` and whether files differ from it."""
    commit = _output(["git", "-C", source_dir, "rev-parse", "HEAD"])
    changes = _output(["git", "-C", source_dir, "status", "--porcelain", "--untracked-files=no"])
    return commit, bool(changes)


def dependency_versions(deps_dir):
    """Versions of the cross-built libraries (the deps folder's versions.txt,
    "name version" lines) and of the Debian packages above."""
    versions = {}
    listing = os.path.join(deps_dir, "versions.txt") if deps_dir else ""
    if listing and os.path.exists(listing):
        with open(listing) as f:
            for line in f:
                words = line.split()
                # Other lines: the recipe number, the toolchain's hash and
                # compiler line; the test framework is not in the programs.
                if len(words) == 2 and words[0] not in ("recipe", "googletest"):
                    versions[words[0]] = words[1]
    for name, package in DEBIAN_PACKAGES.items():
        version = _output(["dpkg-query", "-W", "-f=${Version}", package])
        if version:
            versions[name] = version
    return dict(sorted(versions.items()))


def latest_release(version_name, version_code, url, installer):
    """The backend's latest-release answer for this installer."""
    record = {"versionCode": version_code, "versionName": version_name, "url": url,
              "sha256": installer["sha256"], "size": installer["size"], "force": False}
    record["arches"] = {"amd64": {"url": url, "sha256": installer["sha256"], "size": installer["size"]}}
    return record


def write(path, *, version_name, version_code, download_prefix, source_dir, deps_dir, source_date_epoch,
          installed, setup_only, installer_path, signed):
    """Writes the record. `installed` and `setup_only` map file names (in the
    program folder, or unpacked for the setup's run only) to their paths."""
    commit, changed = source_state(source_dir)
    installer = file_record(installer_path)
    name = os.path.basename(installer_path)
    record = {
        "product": "Orvanta",
        "versionName": version_name,
        "versionCode": version_code,
        "commit": commit,
        "uncommittedChanges": changed,
        "sourceDateEpoch": source_date_epoch or None,  # release builds only
        "signed": signed,
        "dependencies": dependency_versions(deps_dir),
        "files": {n: file_record(p) for n, p in sorted(installed.items())},
        "setupFiles": {n: file_record(p) for n, p in sorted(setup_only.items())},
        "installer": dict(file=name, **installer),
        "latestRelease": latest_release(version_name, version_code, download_prefix + name, installer),
    }
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)
