#!/usr/bin/env bash
# Runs a command inside the environment the labelled tests need: a virtual X display (Xvfb), a
# private D-Bus session bus and an unlocked Secret Service (gnome-keyring) on that bus, each when
# installed, with the XDG data, config and runtime folders and TMPDIR in a fresh temporary folder.
# Usage: scripts/test-env.sh COMMAND [ARGS...]
# shellcheck disable=SC2317 # finish, end_command and what they call run from the traps
set -euo pipefail

# GTK's accessibility bridge would start an accessibility bus and registry daemon on the private
# session bus; they outlive the test that started them and keep its output pipe open, so the test
# runner waits on a finished test until its time-out.
export NO_AT_BRIDGE=1
# WebKit asks the session bus for the accessibility bus itself (NO_AT_BRIDGE does not stop it),
# which starts the same daemons. Given an address, it asks nobody: this one leads nowhere, so each
# web process only warns once that it cannot connect.
export AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/veltrom-test-a11y-bus

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=scripts/end-processes.sh
. "$here/end-processes.sh"

# How long a run cut short waits for its tests' own ways out (a test that made users or started a
# run of its own gives them back there), and for the command's after them.
grace=60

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

# Ends the command of a run cut short. What the command started itself (ctest's tests) is told
# first (TERM), while the command is stopped: it starts nothing more, and the output of its tests
# still has a reader, so that a test's own way out is not cut short by a write to a pipe that
# nobody reads. They have up to $grace s; then the command is told, and KILLed if it has not ended
# by then (and at least 5 s later).
command=""
end_command() {
  trap '' INT TERM HUP
  set +e
  local deadline=$((SECONDS + grace)) pid
  local -a told
  if [ -n "$command" ]; then
    kill -STOP "$command" 2>/dev/null
    mapfile -t told < <(children_of "$command")
    if [ ${#told[@]} -gt 0 ]; then
      kill -TERM "${told[@]}" 2>/dev/null
      kill -CONT "${told[@]}" 2>/dev/null
    fi
    for pid in "${told[@]}"; do
      while running "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    done
    kill -TERM "$command" 2>/dev/null
    kill -CONT "$command" 2>/dev/null
    [ "$deadline" -gt $((SECONDS + 5)) ] || deadline=$((SECONDS + 5))
    while running "$command" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL "$command" 2>/dev/null
  fi
  exit 143
}

# The run's first process in namespaces of its own. The run gets a /tmp of its own, the folder
# `root-tmp` of the run's folder: what the run leaves in /tmp (a display's socket, a file a test
# writes to a fixed path there, the folder of a run of its own) then goes with the run's folder.
# What the run reaches in the machine's /tmp is seen there at its own path: the run's folder, and
# the folders of /tmp that hold the current folder, this script or the command (a clone in /tmp);
# a run started in /tmp itself keeps the machine's /tmp. Made for the mounts, a user namespace maps
# this user to root: the run then goes on as the user's own ids again, without capabilities, in
# one more user namespace.
#   --namespace IDS (--session COMMAND... | --probe)
# IDS is "-" for root, or "uid:gid"; --probe makes the mounts and ends.
if [ "${1:-}" = "--namespace" ]; then
  ids=$2
  shift 2
  private=$VELTROM_TEST_HOME/root-tmp
  reached=("$VELTROM_TEST_HOME" "$(pwd -P)" "$here")
  if [ "$1" = "--session" ] && path=$(command -v -- "$2"); then reached+=("$(readlink -f -- "$path")"); fi
  declare -A entries=()
  for path in "${reached[@]}"; do
    case $path in
      /tmp) private="" ;;
      /tmp/*)
        path=${path#/tmp/}
        entries[${path%%/*}]=1
        ;;
    esac
  done
  if [ -n "$private" ]; then
    mkdir -p "$private"
    chmod 1777 "$private"
    for entry in "${!entries[@]}"; do
      if [ -d "/tmp/$entry" ]; then mkdir -p "$private/$entry"; else touch "$private/$entry"; fi
      mount --rbind "/tmp/$entry" "$private/$entry"
    done
    mount --rbind "$private" /tmp
  fi
  next=("$0" "$@")
  if [ "$1" = "--probe" ]; then next=(true); fi
  if [ "$ids" != - ]; then
    exec unshare --map-user="${ids%:*}" --map-group="${ids#*:}" -- "${next[@]}"
  fi
  exec "${next[@]}"
fi

# In the run's session: the display, then the bus, then the rest, then the command; a signal
# ends the command as end_command says, and this process ends with the command's status.
if [ "${1:-}" = "--session" ]; then
  shift
  trap end_command INT TERM HUP
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
    start_display
  fi
  if command -v dbus-daemon >/dev/null 2>&1; then
    start_bus
  fi
  inner
  # With the run's own standard input (a command started in the background of a script would get
  # none).
  "$@" <&0 &
  command=$!
  status=0
  wait "$command" || status=$?
  exit "$status"
fi

# The outer run: one temporary folder, and a session of its own for everything it starts (the
# display, the bus, the keyring, the command and whatever that starts, in whatever process group),
# where the machine lets this user make them also a PID namespace, a mount namespace and a /tmp
# of its own. However the run ends, its end, INT, TERM or HUP at any moment, the command is ended
# as end_command says, then what is left: in namespaces, the kernel ends every process of the PID
# namespace, whatever session or user it moved to, once the namespace's first process has ended
# (or when the outer run dies, even by KILL); otherwise what is left of the session is ended
# here. Then the folder is removed. The folder is named after this process, so that one made just
# before a signal is found too.
VELTROM_TEST_HOME=""
namespace=""
reaped=""

# Tells the run to end (TERM) and waits until it has, up to the grace and 10 s more; KILLs it after
# that. The one told is the session's first process, or in namespaces the namespace's first
# process: that one only takes the signals it has a handler for, so TERM goes to it again until
# the run has ended (once its handler runs, the handler ignores them).
tell_run() {
  local session=$1 first="" deadline=$((SECONDS + grace + 10))
  while running "$session" && [ "$SECONDS" -lt "$deadline" ]; do
    first=$session
    if [ -n "$namespace" ]; then first=$(children_of "$session"); fi
    # shellcheck disable=SC2086 # one id, or none
    [ -z "$first" ] || kill -TERM $first 2>/dev/null
    sleep 0.2
  done
  if running "$session"; then
    if [ -n "$namespace" ]; then first=$(children_of "$session"); fi
    # shellcheck disable=SC2086 # one id, or none
    [ -z "$first" ] || kill -KILL $first 2>/dev/null
    deadline=$((SECONDS + 10))
    while running "$session" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  fi
}

finish() {
  trap '' INT TERM HUP
  set +eu
  # The session's first process (empty if none was started yet): unless it has been waited for,
  # wait until it has made its session (until then it has started nothing), or has ended, and tell
  # the run to end.
  local session=$! sockets="" path identity number
  if [ -n "$session" ]; then
    if [ -z "$reaped" ]; then
      await_session "$session"
      tell_run "$session"
    fi
    # In namespaces, nothing of the run runs once their first process has ended. Otherwise, what is
    # left of the session is ended. A display server killed on the way out leaves its socket, also
    # one that had not told its display yet: the session is frozen first, so that the sockets its
    # servers listen on are known before any of them can end, or make one more.
    if [ -z "$namespace" ] || running "$session"; then
      freeze_session "$session"
      [ -n "$namespace" ] || sockets=$(x_sockets_of_session "$session")
      end_processes "$session" ""
    fi
  fi
  # A folder made just before a signal is still empty. A process id is only unique within a PID
  # namespace: a run in another one may have a folder of the same name, which is not removed.
  if [ -z "$VELTROM_TEST_HOME" ]; then
    rmdir "/tmp/veltrom-test-env-$$-"* 2>/dev/null
    return
  fi
  # The display the server told (it may have been killed before the end; in namespaces, its socket
  # is in the run's own /tmp unless the run kept the machine's).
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

# Namespaces where the machine lets this user make them, found by making them once: root's own,
# or for another user, inside a user namespace (which needs the kernel's leave for unprivileged
# users, and none of it in a chroot). Their first process is KILLed when this one dies.
if [ "$(id -u)" = 0 ]; then
  ids=-
  options=(--pid --mount --fork --kill-child --mount-proc)
else
  ids="$(id -u):$(id -g)"
  options=(--user --map-root-user --pid --mount --fork --kill-child --mount-proc)
fi
if command -v unshare >/dev/null 2>&1 && command -v setpriv >/dev/null 2>&1 &&
  unshare "${options[@]}" "$0" --namespace "$ids" --probe </dev/null >/dev/null 2>&1; then
  namespace=1
fi

# Started in the background (so that a signal is handled at once) with the run's own standard
# input; setsid makes its process the leader of the new session and its process group.
if [ -n "$namespace" ]; then
  setsid setpriv --pdeathsig KILL -- unshare "${options[@]}" "$0" --namespace "$ids" --session "$@" <&0 &
else
  setsid "$0" --session "$@" <&0 &
fi
session=$!
status=0
wait "$session" || status=$?
reaped=1
exit "$status"
