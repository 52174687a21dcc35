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

run_with_bus() {
  if command -v dbus-run-session >/dev/null 2>&1; then
    exec dbus-run-session -- "$0" --inner "$@"
  fi
  exec "$0" --inner "$@"
}

# Under xvfb-run: the folder and the process group are the outer run's.
if [ "${1:-}" = "--bus" ]; then
  shift
  run_with_bus "$@"
fi

# The outer run: one temporary folder, and a session of its own for everything it starts (the
# display, the bus, the keyring, the command and whatever that starts). However the run ends, its
# end, INT, TERM or HUP, what is left of that session is ended and the folder removed.
VELTROM_TEST_HOME=$(mktemp -d /tmp/veltrom-test-env-XXXXXX)
export VELTROM_TEST_HOME
session=""
finish() {
  trap '' INT TERM HUP
  if [ -n "$session" ] && kill -TERM -- "-$session" 2>/dev/null; then
    for _ in $(seq 50); do
      kill -0 -- "-$session" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$session" 2>/dev/null || true
  fi
  rm -rf "$VELTROM_TEST_HOME"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# -noreset: by default the server resets when its last client leaves and refuses connections for a
# moment; a test that starts a GUI process right after another one ended would meet "cannot open
# the display".
run=("$0" --bus "$@")
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  run=(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -ac -noreset" "${run[@]}")
fi
# Started in the background (so that a signal is handled at once) with the run's own standard
# input; setsid makes its process the leader of the new session and its process group.
setsid "${run[@]}" <&0 &
session=$!
status=0
wait "$session" || status=$?
exit "$status"
