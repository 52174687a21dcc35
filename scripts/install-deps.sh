#!/usr/bin/env bash
# Installs the Debian packages of one set. Idempotent: packages already present are not fetched
# again, and nothing is printed when none is missing; otherwise it names the missing ones and lets
# apt show its progress (on a fresh system the application's set alone brings some 750 packages).
#
#   install-deps.sh [--list] [all|app]
#
# all (the default): everything the build, the tests, the benchmarks, lint and the application
#   need (what `make test` and CI install).
# app: what building and running veltrom-desktop and veltrom-ipc alone need, with the tests left
#   out (-DBUILD_TESTING=OFF): the package build's dependencies without those of the tests, and
#   the GStreamer plugins that the peer links load at run time. `make run` installs this set; the
#   README's Installing lists it.
# --list prints the packages of the set, one a line, and installs nothing.
set -euo pipefail

APP_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries
  libcurl4-openssl-dev libssl-dev libsodium-dev libasio-dev
  libbrotli-dev libicu-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev
  libsecret-1-dev libx11-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  # the REST client's built-in trust anchors, read when the build is configured
  ca-certificates
  # the elements of the peer links, loaded at run time
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
)

DEV_PACKAGES=(
  # developer tools
  ccache git
  # lint (make lint): clang-tidy 16, whose clang reads libstdc++ 12's C++23 headers
  clang-format clang-tidy-16
  # what only the tests and benchmarks build with (none of it with -DBUILD_TESTING=OFF)
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcpp-httplib-dev libxtst-dev
  python3
  # test-time services and tools
  xvfb dbus dbus-x11 gnome-keyring libsecret-tools openssl curl minisign
  # a window manager with workspaces, on an X server of a desktop test's own
  openbox
  # the test run's PID namespace (scripts/test-env.sh; WebKitGTK's sandbox brings it too)
  bubblewrap
  # ps, pgrep and pkill: the test scripts' look at processes, scripts/unit-tests-as-user.sh's end
  # of its run (scripts/end-processes.sh)
  procps
  # a test run under fakeroot, as a package build's (the test run's own test)
  fakeroot
  # the test run's own test holds the run at the moment of a race (two rows, skipped without it)
  strace
  appstream desktop-file-utils
  # the other WebRTC stack the network tests link against (run with /usr/bin/python3)
  python3-aiortc
  # the network tests' own namespaces, where they look STUN and TURN names up (ip, for their links)
  iproute2
)

usage() {
  echo "usage: $0 [--list] [all|app]" >&2
  exit 2
}

list=0
set_name=all
for arg in "$@"; do
  case "$arg" in
    --list) list=1 ;;
    all | app) set_name=$arg ;;
    *) usage ;;
  esac
done

PACKAGES=("${APP_PACKAGES[@]}")
if [ "$set_name" = all ]; then PACKAGES+=("${DEV_PACKAGES[@]}"); fi

if [ "$list" -eq 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps.sh: installing ${#missing[@]} missing packages of the set '$set_name' and what they need:"
printf '  %s\n' "${missing[@]}"
# apt runs as root: through sudo for another user (which keeps none of this environment, so the
# front end is passed on the command line).
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: not run as root, and sudo is not installed: install the packages above as root" >&2
    exit 1
  fi
  as_root=(sudo "${as_root[@]}")
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
