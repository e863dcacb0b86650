#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows, the libraries that have no MinGW package in Debian
# (OpenSSL, curl, libpng, libqrencode, RE2, the complete cpp-httplib header, GoogleTest),
# from Debian's own source packages, into a folder keyed by their versions and the
# toolchain. A folder that is complete is reused; prints its path as the last line.
#
#   bash scripts/windows-deps.sh            # build what is missing, print the folder
#   ORVANTA_WINDOWS_DEPS_ROOT=/x bash ...   # keep the folders under /x
set -euo pipefail

root=${ORVANTA_WINDOWS_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta/windows-deps}
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64.cmake
packages=(openssl curl libpng1.6 qrencode re2 cpp-httplib)

say() { echo "windows-deps: $*" >&2; }

# A scratch apt configuration that knows Debian's source packages, without touching the
# machine's own lists.
apt_dir=$root/apt
mkdir -p "$apt_dir/lists/partial"
cat > "$apt_dir/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
mkdir -p "$apt_dir/cache/archives/partial"

if ! apt-get "${apt_opts[@]}" -qq update 2>/dev/null; then
  # Offline: the last complete folder still builds.
  if [[ -f $root/latest/.complete ]]; then
    say "Debian's source lists are unreachable; using $(readlink -f "$root/latest")"
    readlink -f "$root/latest"
    exit 0
  fi
  say "Debian's source lists are unreachable and nothing was built before"
  exit 1
fi

versions_of() {  # newest first
  apt-cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ {print $2}' | sort -Vr | uniq
}

# Sources are fetched before the folder's key is known: the lists may name a version
# the pool no longer serves (the security pool moves on), so the newest one that
# downloads is the one used.
declare -A versions sources
fetch_source() {  # fetch_source PACKAGE: sets versions[PACKAGE] and sources[PACKAGE]
  local p=$1 v dir
  for v in $(versions_of "$p"); do
    dir=$root/sources/$p/$v
    if [[ ! -f $dir/.ok ]]; then
      rm -rf "$dir" && mkdir -p "$dir"
      if ! (cd "$dir" && apt-get "${apt_opts[@]}" -qq source "$p=$v" >"$dir/.log" 2>&1); then
        # The pool sometimes serves the upstream tarball but not Debian's changes to
        # it; the upstream source builds the same library.
        local orig; orig=$(find "$dir" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -1)
        [[ -n $orig ]] && (cd "$dir" && tar xf "$orig") || continue
        echo "upstream source only" > "$dir/.orig-only"
      fi
      touch "$dir/.ok"
    fi
    versions[$p]=$v
    if [[ -f $dir/.orig-only ]]; then versions[$p]+=+orig; fi
    sources[$p]=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1)
    return 0
  done
  say "no version of the source package $p could be fetched"
  return 1
}
# The folder's key: the recipe (bump it when a build below changes what it
# makes), the toolchain file and compiler, and every source version.
recipe=2
key_text="recipe $recipe"$'\n'"$(sha256sum "$toolchain" | cut -c1-64)"$'\n'"$($host-g++-posix --version | head -1)"
for p in "${packages[@]}"; do
  fetch_source "$p"
  key_text+=$'\n'"$p ${versions[$p]}"
done
key_text+=$'\n'"googletest $(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)"
prefix=$root/$(printf '%s' "$key_text" | sha256sum | cut -c1-16)

if [[ -f $prefix/.complete ]]; then
  ln -sfn "$prefix" "$root/latest"
  echo "$prefix"
  exit 0
fi

say "building into $prefix (once per set of source versions)"
mkdir -p "$prefix/include" "$prefix/lib" "$prefix/src"
printf '%s\n' "$key_text" > "$prefix/versions.txt"
log=$prefix/build.log

fetch() {  # fetch PACKAGE -> prints a fresh copy of its unpacked source
  local p=$1
  rm -rf "$prefix/src/$p" && mkdir -p "$prefix/src"
  cp -r "${sources[$p]}" "$prefix/src/$p"
  echo "$prefix/src/$p"
}

cmake_build() {  # cmake_build SOURCE_DIR [cmake options...]
  local src=$1; shift
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVANTA_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POLICY_DEFAULT_CMP0074=NEW "$@" >>"$log" 2>&1
  cmake --build "$src/_build" -j "$jobs" >>"$log" 2>&1
  cmake --install "$src/_build" >>"$log" 2>&1
}

step() {  # step NAME FUNCTION: runs once per folder
  local name=$1 fn=$2 start=$SECONDS
  [[ -f $prefix/.done-$name ]] && return 0
  say "$name: building…"
  if ! "$fn"; then say "$name failed; the last lines of $log:"; tail -20 "$log" >&2; exit 1; fi
  touch "$prefix/.done-$name"
  say "$name: done in $((SECONDS - start)) s"
}

# The folders the Windows OpenSSL names for its configuration file, engines and
# modules: under Common Files, which only administrators can write (a build-machine
# path would land under C:\, where any user can create folders). Configure takes only
# paths absolute on the build machine, so the makefile's own variables are set
# instead; forward slashes keep them one word for make and the shell, and Windows
# reads them as usual. cmake/openssl_dirs_check.cmake refuses a program without them.
openssl_windows_dir="C:/Program Files/Common Files/Orvanta/SSL"
openssl_dirs=(OPENSSLDIR="$openssl_windows_dir" ENGINESDIR="$openssl_windows_dir/engines-3"
              MODULESDIR="$openssl_windows_dir/ossl-modules")

build_openssl() {
  local src; src=$(fetch openssl)
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-module \
      --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib >>"$log" 2>&1 &&
   make -j "$jobs" "${openssl_dirs[@]}" build_libs >>"$log" 2>&1 &&
   make "${openssl_dirs[@]}" install_dev >>"$log" 2>&1)
}

build_curl() {
  local src; src=$(fetch curl)
  cmake_build "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_MANUAL=OFF
}

build_libpng() {
  local src; src=$(fetch libpng1.6)
  cmake_build "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
}

build_qrencode() {
  local src; src=$(fetch qrencode)
  cmake_build "$src" -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON
}

build_re2() {
  local src; src=$(fetch re2)
  # Debian's source leaves out the generated tables; they are made here as
  # Debian's own build does (Unicode ones from the package unicode-data).
  (cd "$src/re2" && python3 make_unicode_casefold.py > unicode_casefold.cc &&
   python3 make_unicode_groups.py > unicode_groups.cc &&
   perl make_perl_groups.pl > perl_groups.cc) >>"$log" 2>>"$log" || return 1
  cmake_build "$src" -DRE2_BUILD_TESTING=OFF
}

build_httplib() {
  # Debian's host header is split from a compiled library; the source package has the
  # complete header, used header-only here.
  local src; src=$(fetch cpp-httplib)
  mkdir -p "$prefix/include/httplib" && cp "$src/httplib.h" "$prefix/include/httplib/httplib.h"
}

build_googletest() {
  rm -rf "$prefix/src/googletest" && cp -r /usr/src/googletest "$prefix/src/googletest"
  cmake_build "$prefix/src/googletest" -Dgtest_disable_pthreads=OFF
}

link_host_headers() {
  # Header-only libraries are the same for every target; links keep the rest of
  # /usr/include (Linux headers) out of the Windows build.
  mkdir -p "$prefix/include/host"
  ln -sfn /usr/include/nlohmann "$prefix/include/host/nlohmann"
  ln -sfn /usr/include/asio "$prefix/include/host/asio"
  ln -sfn /usr/include/asio.hpp "$prefix/include/host/asio.hpp"
}

step headers link_host_headers
step openssl build_openssl
step curl build_curl
step libpng build_libpng
step qrencode build_qrencode
step re2 build_re2
step httplib build_httplib
step googletest build_googletest

rm -rf "$prefix/src"
touch "$prefix/.complete"
ln -sfn "$prefix" "$root/latest"
say "complete"
echo "$prefix"
