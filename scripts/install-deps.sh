#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent and quiet when everything is present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache g++ pkg-config make
  # libraries
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libasio-dev
  libqrencode-dev libpng-dev libre2-dev libnftables-dev
  # window shell (GTK 3 + WebKitGTK, tray) and the desktop's URL handler
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xdg-utils
  # tests and real peers
  libgtest-dev libgmock-dev zbar-tools v2ray iperf3 curl python3 iproute2 nftables procps chromium
  # Chinese glyphs for the page in headless Chromium (layout checks, screenshots)
  fonts-noto-cjk
  # window tests under a virtual display: screenshots and window queries
  xvfb xauth imagemagick x11-utils dbus-x11
  # fuzzing
  clang libclang-rt-14-dev
  # the Windows build (MinGW-w64 with POSIX threads, Debian's source packages for
  # the libraries it cross-builds) and its tests under Wine
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev dpkg-dev unicode-data python3-six
  wine wine64
  # the Windows installer, its Authenticode signatures
  nsis osslsigncode
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
