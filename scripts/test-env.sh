#!/usr/bin/env bash
# Runs a command inside the environment the labelled tests need: a virtual X display (Xvfb), a
# private D-Bus session bus and an unlocked Secret Service (gnome-keyring) on that bus, each when
# installed, with the XDG data, config and runtime folders and TMPDIR in a fresh temporary folder.
# Usage: scripts/test-env.sh COMMAND [ARGS...]
# shellcheck disable=SC2317 # finish runs from the traps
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
  # What the tests and the programs make as temporary files goes with the run's folder too, also
  # when a run cut short leaves no test the time to remove its own.
  export TMPDIR="${VELTROM_TEST_HOME}/tmp"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # gnome-keyring as the Secret Service of this private bus, unlocked with a throwaway password.
  if command -v gnome-keyring-daemon >/dev/null 2>&1; then
    eval "$(printf 'veltrom-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  fi
  exec "$@"
}

# The display's socket, as the X server names it.
display_socket() { echo "/tmp/.X11-unix/X$1"; }

# Starts Xvfb on the first free display, which it reports itself (-displayfd), and exports DISPLAY.
# The number and the identity of its socket go to the run's folder: an X server that has to be
# killed leaves its socket, which the outer run then removes (the outer run also finds the socket
# of one that is ended before it tells its display). Xvfb's own output goes nowhere.
# -noreset: by default the server resets when its last client leaves and refuses connections for a
# moment; a test that starts a GUI process right after another one ended would meet "cannot open
# the display". -ac: child processes with a changed home still reach the display.
start_display() {
  local number fd
  exec {fd}< <(exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac -noreset \
    3>&1 </dev/null >/dev/null 2>&1)
  if ! read -r -t 60 number <&"$fd" || [ -z "$number" ]; then
    echo "test-env.sh: Xvfb did not start" >&2
    exit 1
  fi
  exec {fd}<&-
  printf '%s\n%s\n' "$number" "$(stat -c '%i %z' "$(display_socket "$number")")" \
    >"$VELTROM_TEST_HOME/display"
  export DISPLAY=":$number"
}

# Starts the session bus and exports its address. It listens inside the run's folder, not where
# the system's session.conf says (/tmp): a bus that has to be killed on the way out leaves its
# socket, which then goes with the folder. It is ended with the rest of the session.
start_bus() {
  local address fd
  exec {fd}< <(exec dbus-daemon --session --nofork --address="unix:dir=$VELTROM_TEST_HOME" --print-address=3 \
    3>&1 </dev/null >/dev/null)
  if ! read -r -t 60 address <&"$fd" || [ -z "$address" ]; then
    echo "test-env.sh: dbus-daemon did not start" >&2
    exit 1
  fi
  exec {fd}<&-
  export DBUS_SESSION_BUS_ADDRESS=$address
}

# In the run's session: the display, then the bus, then the rest.
if [ "${1:-}" = "--session" ]; then
  shift
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
    start_display
  fi
  if command -v dbus-daemon >/dev/null 2>&1; then
    start_bus
  fi
  inner "$@"
fi

# The outer run: one temporary folder, and a session of its own for everything it starts (the
# display, the bus, the keyring, the command and whatever that starts, in whatever process group).
# However the run ends, its end, INT, TERM or HUP at any moment, what is left of that session is
# ended and the folder removed. The folder is named after this process, so that one made just
# before a signal is found too.
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=scripts/end-processes.sh
. "$here/end-processes.sh"
VELTROM_TEST_HOME=""
reaped=""
finish() {
  trap '' INT TERM HUP
  set +eu
  # The session's first process (empty if none was started yet): unless it has been waited for,
  # wait until it has made its session (until then it has started nothing), or has ended.
  local session=$! sockets="" path identity number
  if [ -n "$session" ]; then
    [ -n "$reaped" ] || await_session "$session"
    # A display server killed on the way out leaves its socket, also one that had not told its
    # display yet: the session is frozen first, so that the sockets its servers listen on are
    # known before any of them can end, or make one more.
    freeze_session "$session"
    sockets=$(x_sockets_of_session "$session")
    end_processes "$session" ""
  fi
  if [ -z "$VELTROM_TEST_HOME" ]; then
    rm -rf "/tmp/veltrom-test-env-$$-"*
    return
  fi
  # The display the server told (it may have been killed before the end).
  if { read -r number && read -r identity; } 2>/dev/null <"$VELTROM_TEST_HOME/display"; then
    sockets+=$'\n'"$(display_socket "$number") $identity"
  fi
  # Each goes if it is still the file the server made: another X server may have taken the display
  # since, with a socket of its own at the same path.
  while read -r path identity; do
    if [ -n "$path" ] && [ "$(stat -c '%i %z' "$path" 2>/dev/null)" = "$identity" ]; then rm -f "$path"; fi
  done <<<"$sockets"
  rm -rf "$VELTROM_TEST_HOME"
}
trap finish EXIT
# A second signal (TERM then HUP, as a session's end sends them) must not cut the way out short.
trap 'trap "" INT TERM HUP; exit 130' INT
trap 'trap "" INT TERM HUP; exit 143' TERM
trap 'trap "" INT TERM HUP; exit 129' HUP
VELTROM_TEST_HOME=$(mktemp -d "/tmp/veltrom-test-env-$$-XXXXXX")
export VELTROM_TEST_HOME

# Started in the background (so that a signal is handled at once) with the run's own standard
# input; setsid makes its process the leader of the new session and its process group.
setsid "$0" --session "$@" <&0 &
session=$!
status=0
wait "$session" || status=$?
reaped=1
exit "$status"
