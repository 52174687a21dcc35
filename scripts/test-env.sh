#!/usr/bin/env bash
# Runs a command inside the environment the labelled tests need: a virtual X display (Xvfb), a
# private D-Bus session bus and an unlocked Secret Service (gnome-keyring) on that bus, each when
# installed, with the XDG data, config and runtime folders, TMPDIR and TEST_TMPDIR in a fresh
# temporary folder (made in the caller's TMPDIR, /tmp by default). Started by a command of such a
# run, it runs its command as part of that run. From any folder:
#   scripts/test-env.sh COMMAND [ARGS...]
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

# The script itself, by a path that any folder reaches: the run starts it again for its steps.
# Found without starting a process where it is no symbolic link (see main).
self=${BASH_SOURCE[0]}
[[ $self == /* ]] || self=$PWD/$self
[ ! -L "$self" ] || self=$(readlink -f -- "$self")
here=${self%/*}
# shellcheck source=scripts/end-processes.sh
. "$here/end-processes.sh"

# How long a run cut short waits for its tests' own ways out (a test that made users or started a
# run of its own gives them back there), and for the command's after them.
grace=60

# Each ends the script with 128 + the signal's number, the outer run through its EXIT handler.
interrupted() {
  trap '' INT TERM HUP
  exit 130
}
terminated() {
  trap '' INT TERM HUP
  exit 143
}
hung_up() {
  trap '' INT TERM HUP
  exit 129
}

inner() {
  # The user's own folders stay out of reach of the tests (a package build's HOME does not even
  # exist); the keyring below keeps its files here too.
  export XDG_DATA_HOME="${VELTROM_TEST_HOME}/data"
  export XDG_CONFIG_HOME="${VELTROM_TEST_HOME}/config"
  export XDG_RUNTIME_DIR="${VELTROM_TEST_HOME}/run"
  # What the tests and the programs make as temporary files goes with the run's folder too, also
  # when a run cut short leaves no test the time to remove its own; GoogleTest's TempDir() reads
  # TEST_TMPDIR first.
  export TMPDIR="${VELTROM_TEST_HOME}/tmp"
  export TEST_TMPDIR=$TMPDIR
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # gnome-keyring as the Secret Service of this private bus, unlocked with a throwaway password.
  # Its sockets are in the runtime folder: where their paths would not fit in a socket's 107 bytes
  # (a run's folder deep in a caller's TMPDIR), it would make them at cut paths outside the run.
  if [ $((${#XDG_RUNTIME_DIR} + 24)) -gt 107 ]; then
    echo "test-env.sh: the run's folder $VELTROM_TEST_HOME is too deep for the keyring's sockets; the run has no Secret Service" >&2
  elif command -v gnome-keyring-daemon >/dev/null 2>&1; then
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
  local address fd listen="unix:dir=$VELTROM_TEST_HOME"
  # D-Bus takes a socket's path of at most 99 bytes: for a run's folder deep in a caller's TMPDIR,
  # the bus listens on an abstract socket named after the folder, which leaves no file.
  if [ $((${#VELTROM_TEST_HOME} + 16)) -gt 99 ]; then listen="unix:abstract=veltrom-test-bus-${VELTROM_TEST_HOME##*/}"; fi
  exec {fd}< <(exec dbus-daemon --session --nofork --address="$listen" --print-address=3 \
    3>&1 </dev/null >/dev/null)
  if ! read -r -t 60 address <&"$fd" || [ -z "$address" ]; then
    echo "test-env.sh: dbus-daemon did not start" >&2
    exit 1
  fi
  exec {fd}<&-
  export DBUS_SESSION_BUS_ADDRESS=$address
}

# The processes to tell first when a run is cut short: the children of the command $1 (ctest's
# tests), and with --nested, every run started inside this one (each tells its own command's tests
# at once), except their commands, which their own runs stop. One id a line.
tests_of() {
  local command=$1 nested=${2:-} file pid
  local -A skip=()
  local -a found=()
  if [ -n "$nested" ]; then
    for file in "$VELTROM_TEST_HOME"/nested/*; do
      [ -e "$file" ] || continue
      pid=${file##*/}
      running "$pid" || continue
      found+=("$pid")
      read -r pid 2>/dev/null <"$file" && [ -n "$pid" ] && skip[$pid]=1
    done
  fi
  mapfile -t -O ${#found[@]} found < <(children_of "$command")
  for pid in "${found[@]}"; do
    [ -n "${skip[$pid]:-}" ] || echo "$pid"
  done | sort -un
}

# Reads what the processes $2... write to the pipes whose other end the stopped command $1 reads
# (its tests' output), to this script's standard output, in the background: while the command is
# stopped nobody else reads them, and a test whose way out writes more than a pipe holds would wait
# for good. The readers' ids go to `drainers`. What they read is output the command does not see.
drainers=()
drain_outputs() {
  local command=$1 pid fd link
  local -A held=() drained=()
  shift
  for link in /proc/"$command"/fd/*; do
    link=$(readlink "$link" 2>/dev/null) || continue
    [[ $link != pipe:* ]] || held[$link]=1
  done
  for pid in "$@"; do
    for fd in 1 2; do
      link=$(readlink "/proc/$pid/fd/$fd" 2>/dev/null) || continue
      if [ -n "${held[$link]:-}" ] && [ -z "${drained[$link]:-}" ]; then
        drained[$link]=1
        { cat <"/proc/$pid/fd/$fd" 2>/dev/null || true; } &
        drainers+=($!)
      fi
    done
  done
}

# Ends the command of a run cut short, and exits with $1. What the command started itself (ctest's
# tests) is told first (TERM), while the command is stopped, so that it starts nothing more; their
# output is read meanwhile (drain_outputs). With --nested (the outer run), runs started inside this
# one are told at the same moment, also those that start meanwhile. They have up to $grace s; then
# the command is told, and KILLed if it has not ended by then (and at least 5 s later).
command=""
end_command() {
  trap '' INT TERM HUP
  set +e
  local status=$1 nested=${2:-} deadline=$((SECONDS + grace)) pid
  local -a tests=()
  local -a more=()
  local -A seen=()
  if [ -n "$command" ]; then
    kill -STOP "$command" 2>/dev/null
    mapfile -t tests < <(tests_of "$command" "$nested")
    if [ ${#tests[@]} -gt 0 ]; then
      kill -TERM "${tests[@]}" 2>/dev/null
      kill -CONT "${tests[@]}" 2>/dev/null
      drain_outputs "$command" "${tests[@]}"
    fi
    for pid in "${tests[@]}"; do seen[$pid]=1; done
    while [ "$SECONDS" -lt "$deadline" ]; do
      more=()
      if [ -n "$nested" ]; then
        for pid in $(tests_of "$command" "$nested"); do
          [ -n "${seen[$pid]:-}" ] || more+=("$pid")
          seen[$pid]=1
        done
        if [ ${#more[@]} -gt 0 ]; then
          kill -TERM "${more[@]}" 2>/dev/null
          kill -CONT "${more[@]}" 2>/dev/null
          tests+=("${more[@]}")
        fi
      fi
      more=()
      for pid in "${tests[@]}"; do
        if running "$pid"; then more+=("$pid"); fi
      done
      [ ${#more[@]} -gt 0 ] || break
      tests=("${more[@]}")
      sleep 0.1
    done
    [ ${#drainers[@]} -eq 0 ] || kill -TERM "${drainers[@]}" 2>/dev/null
    kill -TERM "$command" 2>/dev/null
    kill -CONT "$command" 2>/dev/null
    [ "$deadline" -gt $((SECONDS + 5)) ] || deadline=$((SECONDS + 5))
    while running "$command" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL "$command" 2>/dev/null
  fi
  exit "$status"
}
session_interrupted() { end_command 130 --nested; }
session_terminated() { end_command 143 --nested; }
session_hung_up() { end_command 129 --nested; }

# A run inside a run: the command of a run started by a command of another one, which exported
# VELTROM_TEST_RUN as "<its session's first process> <a descriptor> <its folder>", that process
# holding the folder's `nested` open on that descriptor. It is part of that run when this process
# sees that process, in its own PID namespace, still holding it: it makes nothing of its own (no
# session, no namespace, no folder, no display or bus), and runs the command in the environment it
# was given. Registered in the outer run's folder (nested/<this process>, holding the command's
# id), it is told at once when the outer run is cut short, and then tells its own command's tests.
nested_in() {
  local marker=${VELTROM_TEST_RUN:-} pid fd folder
  [ -n "$marker" ] || return 1
  read -r pid fd folder <<<"$marker"
  [ -n "$folder" ] && [ "/proc/$pid/ns/pid" -ef "/proc/$$/ns/pid" ] &&
    [ "/proc/$pid/fd/$fd" -ef "$folder/nested" ] && [ -w "$folder/nested" ]
}
nested_file=""
nested_end() {
  trap '' INT TERM HUP
  # Told before the command's id was noted: it is the one process started in the background.
  [ -n "$command" ] || command=${!:-}
  end_command "$1"
}
nested_interrupted() { nested_end 130; }
nested_terminated() { nested_end 143; }
nested_hung_up() { nested_end 129; }
nested_finish() { rm -f "$nested_file"; }
run_nested() {
  nested_file="${VELTROM_TEST_RUN#* * }/nested/$$"
  trap nested_finish EXIT
  trap nested_interrupted INT
  trap nested_terminated TERM
  trap nested_hung_up HUP
  : >"$nested_file"
  "$@" <&0 &
  command=$!
  echo "$command" >"$nested_file"
  status=0
  wait "$command" || status=$?
  exit "$status"
}

# Runs COMMAND... if this process's parent is still PID; else removes the run's folder, which
# that parent can no longer do, and ends at once (status 1).
#   --parent PID COMMAND...
# Started by setpriv once it has set the parent-death signal: a parent that dies from then on takes
# this process with it, and one that died before has left it another parent.
run_parent() {
  if [ "$PPID" != "$2" ]; then
    rm -rf "$VELTROM_TEST_HOME"
    exit 1
  fi
  shift 2
  exec "$@"
}

# The run's first process in namespaces of its own, for a user other than root: a user namespace
# maps this user to root to make the PID namespace and mount /proc for it; the run then goes on as
# the user's own ids again, without capabilities, in one more user namespace.
#   --namespace UID:GID (--session COMMAND... | --probe)
# --probe makes the namespace and ends.
run_namespace() {
  ids=$2
  shift 2
  next=("$BASH" "$self" "$@")
  if [ "$1" = "--probe" ]; then next=(true); fi
  exec unshare --map-user="${ids%:*}" --map-group="${ids#*:}" -- "${next[@]}"
}

# In the run's session: the display, then the bus, then the rest, then the command; a signal
# ends the command as end_command says, and this process ends with the command's status.
run_session() {
  shift
  trap session_interrupted INT
  trap session_terminated TERM
  trap session_hung_up HUP
  mkdir "$VELTROM_TEST_HOME/nested"
  local held
  exec {held}<"$VELTROM_TEST_HOME/nested"
  export VELTROM_TEST_RUN="$$ $held $VELTROM_TEST_HOME"
  # An X server keeps its lock file and socket in /tmp: where that cannot be written (a caller's
  # TMPDIR elsewhere then holds the run), the run goes on without a display.
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
    if [ -w /tmp ]; then
      start_display
    else
      echo "test-env.sh: /tmp cannot be written; the run has no display" >&2
    fi
  fi
  if command -v dbus-daemon >/dev/null 2>&1; then
    start_bus
  fi
  inner
  # With the run's own standard input (a command started in the background of a script would get
  # none).
  "$@" <&0 {held}<&- &
  command=$!
  status=0
  wait "$command" || status=$?
  exit "$status"
}

# The outer run: one temporary folder, and a session of its own for everything it starts (the
# display, the bus, the keyring, the command and whatever that starts, in whatever process group),
# where the machine lets this user make them also a PID namespace, with a /proc of its own (the
# one mount of the run's mount namespace; the machine's /tmp stays the run's). However the run
# ends, its end, INT, TERM or HUP at any moment, the command is ended as end_command says, then
# what is left: in namespaces, the kernel ends every process of the PID namespace, whatever session
# or user it moved to, once the namespace's first process has ended (or when the outer run dies,
# even by KILL); otherwise what is left of the session is ended here. Then the folder is removed.
# The folder is named after this process, so that one made just before a signal is found too.
namespace=""
reaped=""
session=""
starting=""
making=""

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
  # The session's first process (empty if none was started yet; told before its id was noted, it
  # is the last one started in the background): unless it has been waited for, wait until it has
  # made its session (until then it has started nothing), or has ended, and tell the run to end.
  local sockets="" path identity number
  if [ -z "$session" ] && [ -n "$starting" ] && [ "${!:-}" != "$starting" ]; then session=$!; fi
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
    # Told while the folder was made: once mktemp has ended.
    if [ -n "$making" ] && [ "${!:-}" != "$making" ]; then wait "$!" 2>/dev/null; fi
    rmdir "$parent/veltrom-test-env-$$-"* 2>/dev/null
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
run_outer() {
  local uid=$EUID gid key real
  VELTROM_TEST_HOME=""
  # The caller's TMPDIR holds the run's folder, by a path that holds from any folder.
  parent=${TMPDIR:-/tmp}
  [[ $parent == /* ]] || parent=$PWD/$parent
  trap finish EXIT
  # Until the session is started, a signal is handled at once, not once a process in the
  # foreground has ended (bash drops an INT that comes while it waits for one that then ends
  # normally), and never while bash reads a command substitution's output (a handler run from
  # there may not parse): what is started is started in the background and waited for, or read.
  making=${!:-none}
  read -r VELTROM_TEST_HOME < <(exec mktemp -d "$parent/veltrom-test-env-$$-XXXXXX") || exit 1
  making=""
  export VELTROM_TEST_HOME
  while read -r key real _; do
    if [ "$key" = Gid: ]; then gid=$real; fi
  done </proc/$$/status

  # Namespaces where the machine lets this user make them, found by making them once: root's own,
  # or for another user, inside a user namespace (which needs the kernel's leave for unprivileged
  # users, and none of it in a chroot). Their first process is KILLed when this one dies. Mounts
  # made on the machine meanwhile reach the run; the run's /proc reaches nothing outside it.
  options=(--pid --mount --fork --kill-child --mount-proc --propagation slave)
  first=("$BASH" "$self")
  probe=(true)
  if [ "$uid" != 0 ]; then
    options=(--user --map-root-user "${options[@]}")
    first+=(--namespace "$uid:$gid")
    probe=("${first[@]}" --probe)
  fi
  if command -v unshare >/dev/null 2>&1 && command -v setpriv >/dev/null 2>&1; then
    unshare "${options[@]}" "${probe[@]}" </dev/null >/dev/null 2>&1 &
    if wait $!; then namespace=1; fi
  fi

  # Started in the background (so that a signal is handled at once) with the run's own standard
  # input; setsid makes its process the leader of the new session and its process group. In
  # namespaces, it goes on only once its parent-death signal is set and this process is still its
  # parent (--parent): a KILL of this one at any moment ends the run.
  starting=${!:-none}
  if [ -n "$namespace" ]; then
    setsid setpriv --pdeathsig KILL -- "$BASH" "$self" --parent $$ unshare "${options[@]}" "${first[@]}" --session "$@" <&0 &
  else
    setsid "$BASH" "$self" --session "$@" <&0 &
  fi
  session=$!
  starting=""
  status=0
  wait "$session" || status=$?
  reaped=1
  exit "$status"
}

# The handlers go in place before anything else runs, once the whole script has been read: a
# handler given as a string, or one that runs while the script's own text is read, is parsed at
# the signal's moment, which the parse of a command substitution under way can break.
main() {
  trap interrupted INT
  trap terminated TERM
  trap hung_up HUP
  case ${1:-} in
    --parent) run_parent "$@" ;;
    --namespace) run_namespace "$@" ;;
    --session) run_session "$@" ;;
  esac
  if nested_in; then run_nested "$@"; fi
  run_outer "$@"
}
main "$@"
