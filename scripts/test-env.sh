#!/usr/bin/env bash
# Runs a command inside the environment the labelled tests need: a virtual X display (Xvfb), a
# private D-Bus session bus and an unlocked Secret Service (gnome-keyring) on that bus, each when
# installed, with the XDG data, config and runtime folders in a fresh temporary folder.
# Usage: scripts/test-env.sh COMMAND [ARGS...]
set -euo pipefail

# GTK's accessibility bridge would start an accessibility bus and registry daemon on the private
# session bus; they outlive the test that started them and keep its output pipe open, so the test
# runner waits on a finished test until its time-out.
export NO_AT_BRIDGE=1
# WebKit asks the session bus for the accessibility bus itself (NO_AT_BRIDGE does not stop it),
# which starts the same daemons. Given an address, it asks nobody: this one leads nowhere, so each
# web process only warns once that it cannot connect.
export AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/veltrom-test-a11y-bus

inner() {
  # The user's own folders stay out of reach of the tests (a package build's HOME does not even
  # exist); the keyring below keeps its files here too.
  export XDG_DATA_HOME="${VELTROM_TEST_HOME}/data"
  export XDG_CONFIG_HOME="${VELTROM_TEST_HOME}/config"
  export XDG_RUNTIME_DIR="${VELTROM_TEST_HOME}/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # gnome-keyring as the Secret Service of this private bus, unlocked with a throwaway password.
  if command -v gnome-keyring-daemon >/dev/null 2>&1; then
    eval "$(printf 'veltrom-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  fi
  exec "$@"
}

if [ "${1:-}" = "--inner" ]; then
  shift
  inner "$@"
fi

VELTROM_TEST_HOME=$(mktemp -d /tmp/veltrom-test-env-XXXXXX)
export VELTROM_TEST_HOME
trap 'rm -rf "$VELTROM_TEST_HOME"' EXIT

run_with_bus() {
  if command -v dbus-run-session >/dev/null 2>&1; then
    dbus-run-session -- "$0" --inner "$@"
  else
    "$0" --inner "$@"
  fi
}

# -noreset: by default the server resets when its last client leaves and refuses connections for a
# moment; a test that starts a GUI process right after another one ended would meet "cannot open
# the display".
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -ac -noreset" "$0" --bus "$@"
elif [ "${1:-}" = "--bus" ]; then
  shift
  run_with_bus "$@"
else
  run_with_bus "$@"
fi
