#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the application need.
# Idempotent and quiet: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  # lint (make lint): clang-tidy 16, whose clang reads libstdc++ 12's C++23 headers
  clang-format clang-tidy-16
  # what only the tests and benchmarks build with (none of it with -DBUILD_TESTING=OFF)
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcpp-httplib-dev libxtst-dev
  # libraries
  libcurl4-openssl-dev libssl-dev libsodium-dev libasio-dev
  libbrotli-dev libicu-dev libidn2-dev ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libsecret-1-dev libx11-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # test-time services and tools
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools openssl curl minisign
  appstream desktop-file-utils
  # the other WebRTC stack the network tests link against (run with /usr/bin/python3)
  python3-aiortc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
