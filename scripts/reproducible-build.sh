#!/usr/bin/env bash
# Builds the Windows release twice from one commit and compares the results
# byte for byte: two clean clones at paths of different lengths, each built
# with `make release` without ccache, on this machine.
#
#   scripts/reproducible-build.sh [COMMIT]     (default HEAD; JOBS=N as for make)
#
# The release's given files are stand-ins written here (their bytes pass
# through unchanged), the verify key and the signing certificate throw-away
# ones shared by both builds. Compared: the linked programs (with their
# debugging information), the staged programs the installer carries, their
# symbol files, the uninstaller and the installer. The signed files differ by
# their signatures, which hold the signing time. Prints one line per file and
# ends with status 0 when every unsigned file is the same.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$here" rev-parse "${1:-HEAD}")
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d /tmp/orvanta-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
say() { echo "reproducible-build: $*" >&2; }

given=$work/given
mkdir -p "$given"
for f in wintun.dll WebView2Loader.dll geosite.dat geoip.dat; do echo "stand-in $f" >"$given/$f"; done
openssl ecparam -genkey -name prime256v1 2>/dev/null | openssl pkey -pubout -outform DER | base64 -w0 >"$given/verify-key"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvanta reproducibility check" \
  -addext extendedKeyUsage=codeSigning -keyout "$given/sign.key" -out "$given/sign.pem" 2>/dev/null

build() {  # build FOLDER: clone the commit there and run `make release` in it
  local tree=$1 start=$SECONDS
  git clone -q --no-checkout "$here" "$tree"
  git -C "$tree" checkout -q "$commit"
  say "building $commit in $tree"
  CCACHE_DISABLE=1 nice -n 10 make -C "$tree" release JOBS="$jobs" VERIFY_KEY="$(cat "$given/verify-key")" \
    WINTUN_DLL="$given/wintun.dll" WEBVIEW2_LOADER_DLL="$given/WebView2Loader.dll" \
    GEOSITE_DAT="$given/geosite.dat" GEOIP_DAT="$given/geoip.dat" \
    SIGN_CERT="$given/sign.pem" SIGN_KEY="$given/sign.key" >"$tree.log" 2>&1 ||
    { say "the build in $tree failed; the last lines of its log:"; tail -30 "$tree.log" >&2; exit 1; }
  say "built in $((SECONDS - start)) s"
}

first=$work/a
second=$work/second-clone-with-a-longer-path
build "$first"
build "$second"

status=0
compare() {  # compare RELATIVE-PATH [signed]
  local a=$first/build/windows-release/$1 b=$second/build/windows-release/$1
  if cmp -s "$a" "$b"; then
    echo "same     $1"
  elif [[ ${2:-} == signed ]]; then
    echo "differs  $1 (signed: the signature holds the signing time)"
  else
    echo "DIFFERS  $1"
    status=1
  fi
}
echo "commit $commit, SOURCE_DATE_EPOCH $(git -C "$here" log -1 --format=%ct "$commit")"
for p in service.exe app.exe setup_helper.exe; do
  compare "bin/$p"
  compare "src/installer/stage/$p"
  compare "symbols/$p.debug"
  compare "src/installer/payload/$p" signed
done
compare src/installer/payload/uninst.exe signed
version=$(sed -n 's/^ORVANTA_VERSION_NAME:STRING=//p' "$first/build/windows-release/CMakeCache.txt")
compare "Orvanta-Setup-$version.exe" signed
exit $status
