#!/usr/bin/env bash
# Runs a command inside the environment the labelled tests need: a virtual X display (Xvfb), a
# private D-Bus session bus and an unlocked Secret Service (gnome-keyring) on that bus, each when
# installed, with the XDG data, config and runtime folders, TMPDIR and TEST_TMPDIR in a fresh
# temporary folder (made in the caller's TMPDIR, /tmp by default). Started by a process of such a
# run, whatever its environment or user, it only runs its command, as part of that run. From any
# folder:
#   scripts/test-env.sh COMMAND [ARGS...]
# shellcheck disable=SC2317 # the handlers and what they call run from the traps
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
# shellcheck source=scripts/end-processes.sh
. "${self%/*}/end-processes.sh"

# How long a run cut short gives its processes for their own ways out (a test that made users or
# started a run of its own gives them back there).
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

# The folder of the run this process is part of, if any, to `joined`: that of the run whose first
# process (a `test-env.sh --run FOLDER` step) leads this process's session, or else is the first
# process of this PID namespace, whose /proc this is. Either is found whatever the environment and
# the user.
joined=""
run_here() {
  local stat pid
  local -a fields args
  [ /proc/self -ef "/proc/$$" ] || return 1
  read -r stat </proc/self/stat
  read -ra fields <<<"${stat##*) }" # state, parent, group, session, ...
  for pid in "${fields[3]}" 1; do
    { mapfile -d '' args <"/proc/$pid/cmdline"; } 2>/dev/null || continue
    if [[ ${args[1]:-} == */test-env.sh ]] && [ "${args[2]:-}" = --run ] && [ -d "${args[3]:-}" ]; then
      joined=${args[3]}
      return 0
    fi
  done
  return 1
}

# A run inside a run: the outer run sees its processes and tells them when it is cut short, so this
# one makes nothing (no session, namespace, folder, display or bus) and becomes its command, with
# TMPDIR (and TEST_TMPDIR) the one it was given where it can write there, else the run's own
# (mode 1777, as /tmp): one started with a cleared environment, or as another user, writes there.
run_joined() {
  local folder=$1
  shift
  if [ -z "${TMPDIR:-}" ] || [ ! -w "$TMPDIR" ]; then
    export TMPDIR=$folder/tmp TEST_TMPDIR=$folder/tmp
  fi
  exec "$@"
}

# Whether the run starts a display of its own: none is given, Xvfb is installed, and an X server can
# keep its socket in /tmp (where it cannot, a caller's TMPDIR elsewhere then holds the run).
own_display() { [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1 && [ -w /tmp ]; }

# In the run's own mount namespace, the X servers' socket folder is a tmpfs of the run's: the socket
# of its display goes with the namespace, also when the server is killed, or ended before it told
# its display. Clients reach a display of the caller's by its abstract socket.
private_x_sockets() {
  [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix 2>/dev/null || [ -d /tmp/.X11-unix ]
  mount -t tmpfs -o mode=1777 veltrom-test-x11 /tmp/.X11-unix
}

# Starts Xvfb on the first free display, which it reports itself (-displayfd), and exports DISPLAY.
# Without namespaces, the display's socket and its identity are noted in the run's folder: a server
# that has to be killed leaves it, and the outer run then removes it. Xvfb's own output goes
# nowhere. -noreset: by default the server resets when its last client leaves and refuses
# connections for a moment; a test that starts a GUI process right after another one ended would
# meet "cannot open the display". -ac: child processes with a changed home still reach the display.
xvfb=""
start_display() {
  local number fd
  exec {fd}< <(exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac -noreset \
    3>&1 </dev/null >/dev/null 2>&1)
  xvfb=$!
  if ! read -r -t 60 number <&"$fd" || [ -z "$number" ]; then
    echo "test-env.sh: Xvfb did not start" >&2
    exit 1
  fi
  exec {fd}<&-
  if [ $$ != 1 ]; then
    echo "/tmp/.X11-unix/X$number $(stat -c '%i %z' "/tmp/.X11-unix/X$number")" >>"$VELTROM_TEST_HOME/sockets"
  fi
  export DISPLAY=":$number"
}

# The X sockets that process $1 listens on, as lines "<path> <inode> <change time>": a display
# server that is ended before it told its display leaves its socket.
x_sockets_of() {
  local flags inode path link
  local -A listening=()
  # /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path; 00010000 is a listening socket.
  while read -r _ _ _ flags _ _ inode path; do
    if [ "$flags" = 00010000 ] && [[ $path =~ ^/tmp/\.X11-unix/X[0-9]+$ ]]; then listening[$inode]=$path; fi
  done </proc/net/unix
  [ ${#listening[@]} -gt 0 ] || return 0
  while read -r link; do
    inode=${link#socket:[}
    path=${listening[${inode%]}]:-}
    if [ -n "$path" ]; then echo "$path $(stat -c '%i %z' "$path" 2>/dev/null)"; fi
  done < <(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -lname 'socket:\[*\]' -printf '%l\n' 2>/dev/null)
}

# Starts the session bus and exports its address. It listens inside the run's folder, not where
# the system's session.conf says (/tmp): a bus that has to be killed leaves its socket, which then
# goes with the folder.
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

# The folders of the run, and gnome-keyring as the Secret Service of its bus, unlocked with a
# throwaway password. The user's own folders stay out of reach of the tests (a package build's HOME
# does not even exist). What the tests and the programs make as temporary files goes with the run's
# folder too, also when a run cut short leaves no test the time to remove its own; GoogleTest's
# TempDir() reads TEST_TMPDIR first. The folder can be passed (711), and its tmp written (1777, as
# /tmp), by every user: a run inside the run may be another user's.
prepare() {
  export XDG_DATA_HOME="${VELTROM_TEST_HOME}/data"
  export XDG_CONFIG_HOME="${VELTROM_TEST_HOME}/config"
  export XDG_RUNTIME_DIR="${VELTROM_TEST_HOME}/run"
  export TMPDIR="${VELTROM_TEST_HOME}/tmp"
  export TEST_TMPDIR=$TMPDIR
  chmod 711 "$VELTROM_TEST_HOME"
  mkdir -m 700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  mkdir -m 1777 "$TMPDIR"
  # The keyring's sockets are in the runtime folder: where their paths would not fit in a socket's
  # 107 bytes (a run's folder deep in a caller's TMPDIR), it would make them at cut paths outside.
  if [ $((${#XDG_RUNTIME_DIR} + 24)) -gt 107 ]; then
    echo "test-env.sh: the run's folder $VELTROM_TEST_HOME is too deep for the keyring's sockets; the run has no Secret Service" >&2
  elif command -v gnome-keyring-daemon >/dev/null 2>&1; then
    eval "$(printf 'veltrom-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  fi
}

# The processes of the run, other than this one and those in `own`, that have not ended, to the
# array `found`, and their process groups to `groups`: in a PID namespace of the run's own (this
# process is its first), every process there; otherwise those of this session. Read from /proc,
# without starting a process.
declare -A own=() groups=()
found=()
members() {
  local dir stat
  local -a fields
  found=()
  groups=()
  for dir in /proc/[0-9]*; do
    if [ "${dir#/proc/}" = $$ ] || [ -n "${own[${dir#/proc/}]:-}" ]; then continue; fi
    { read -r stat <"$dir/stat"; } 2>/dev/null || continue
    read -ra fields <<<"${stat##*) }" # state, parent, group, session, ...
    if [ "${fields[0]}" = Z ] || { [ $$ != 1 ] && [ "${fields[3]}" != $$ ]; }; then continue; fi
    found+=("${dir#/proc/}")
    groups[-${fields[2]}]=1
  done
  return 0
}

# Reads, in the background until the run ends, each pipe that the processes $@ write their output
# to, other than this process's own output: once a reader of the run is told (ctest), a test's way
# out that writes would be held by a full pipe, or ended by SIGPIPE. Each is opened here, before
# anyone is told; what is read goes to this process's output. The readers ignore TERM, and are the
# run's own (`own`).
drain() {
  local pid path pipe fd
  local -a paths=(/proc/$$/fd/1 /proc/$$/fd/2)
  local -A seen=()
  for pid; do paths+=("/proc/$pid/fd/1" "/proc/$pid/fd/2"); done
  while read -r path pipe; do
    if [ -n "${seen[$pipe]:-}" ]; then continue; fi
    seen[$pipe]=1
    if [[ $path == /proc/$$/* ]] || ! { exec {fd}<"$path"; } 2>/dev/null; then continue; fi
    (
      trap '' TERM
      exec cat <&"$fd"
    ) &
    own[$!]=1
    exec {fd}<&-
  done < <(find "${paths[@]}" -maxdepth 0 -lname 'pipe:*' -printf '%p %l\n' 2>/dev/null)
}

# A run cut short: every process of the run is told at once (TERM, and CONT for those that are
# stopped), whatever its depth in runs inside the run, its session or its user; each has up to
# `grace` s for its own way out, while the pipes they write to are read. Then this process ends with
# $1; in a PID namespace, the kernel then ends what is left, otherwise the outer run does. Without
# namespaces, the run is told by its process groups (this process's own ignores the signal now): a
# process started meanwhile in a group is told with it.
session_end() {
  trap '' INT TERM HUP
  set +e
  local status=$1 deadline=$((SECONDS + grace))
  members
  if [ -n "$xvfb" ] && [ $$ != 1 ]; then x_sockets_of "$xvfb" >>"$VELTROM_TEST_HOME/sockets"; fi
  drain "${found[@]}"
  if [ $$ = 1 ]; then
    kill -s TERM -- -1 2>/dev/null
    kill -s CONT -- -1 2>/dev/null
  elif [ ${#found[@]} -gt 0 ]; then
    kill -s TERM -- "${!groups[@]}" 2>/dev/null
    kill -s CONT -- "${!groups[@]}" 2>/dev/null
  fi
  while members && [ ${#found[@]} -gt 0 ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  kill -KILL "${!own[@]}" 2>/dev/null
  exit "$status"
}
session_interrupted() { session_end 130; }
session_terminated() { session_end 143; }
session_hung_up() { session_end 129; }

# The run's first process: in namespaces, the first of its PID namespace. The display (in
# namespaces, with its socket in the run's mount namespace), the bus, the folders, then the command;
# a signal ends the run as session_end says, and this process ends with the command's status.
#   --run FOLDER COMMAND...
run_session() {
  trap session_interrupted INT
  trap session_terminated TERM
  trap session_hung_up HUP
  VELTROM_TEST_HOME=$2
  shift 2
  if own_display; then
    if [ $$ = 1 ] && [ "$EUID" = 0 ]; then private_x_sockets; fi
    start_display
  elif [ -z "${DISPLAY:-}" ] && [ ! -w /tmp ] && command -v Xvfb >/dev/null 2>&1; then
    echo "test-env.sh: /tmp cannot be written; the run has no display" >&2
  fi
  if command -v dbus-daemon >/dev/null 2>&1; then
    start_bus
  fi
  prepare
  unset VELTROM_TEST_ENV_OWN_RUN
  # With the run's own standard input (a command started in the background of a script would get
  # none).
  "$@" <&0 &
  status=0
  wait $! || status=$?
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
# maps this user to root to make the PID namespace, mount /proc and the X sockets' folder for it;
# the run then goes on as the user's own ids again, without capabilities, in one more user
# namespace.
#   --namespace UID:GID (--run FOLDER COMMAND... | --probe)
# --probe makes the namespace and ends.
run_namespace() {
  local ids=$2
  shift 2
  local -a next=("$BASH" "$self" "$@")
  if [ "$1" = --probe ]; then
    next=(true)
  elif own_display; then
    private_x_sockets
  fi
  exec unshare --map-user="${ids%:*}" --map-group="${ids#*:}" -- "${next[@]}"
}

# The outer run: one temporary folder, and a session of its own for everything it starts (the
# display, the bus, the keyring, the command and whatever that starts, in whatever process group),
# where the machine lets this user make them also a PID namespace, with a /proc of its own, in a
# mount namespace of its own (with the mounts of the machine; the machine's /tmp stays the run's).
# However the run ends, its end, INT, TERM or HUP at any moment, the run is told as session_end
# says; then what is left: in namespaces, the kernel ends every process of the PID namespace,
# whatever session or user it moved to, once the namespace's first process has ended (or when the
# outer run dies, even by KILL); otherwise what is left of the session is ended here. Then the
# folder is removed. The folder is named after this process, so that one made just before a signal
# is found too.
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
  local session=$1 first="" deadline=$((SECONDS + grace + 10)) list
  while running "$session"; do
    first=$session
    if [ -n "$namespace" ]; then
      first=""
      for list in /proc/"$session"/task/*/children; do { read -r first <"$list"; } 2>/dev/null || true; done
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then break; fi
    # shellcheck disable=SC2086 # one id, or none
    [ -z "$first" ] || kill -TERM $first 2>/dev/null
    sleep 0.2
  done
  if running "$session"; then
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
  local path identity
  if [ -z "$session" ] && [ -n "$starting" ] && [ "${!:-}" != "$starting" ]; then session=$!; fi
  if [ -n "$session" ] && [ -z "$reaped" ]; then
    await_session "$session"
    tell_run "$session"
  fi
  if [ -n "$session" ] && [ -z "$namespace" ]; then end_processes "$session" ""; fi
  # A folder made just before a signal is still empty. A process id is only unique within a PID
  # namespace: a run in another one may have a folder of the same name, which is not removed.
  if [ -z "$VELTROM_TEST_HOME" ]; then
    # Told while the folder was made: once mktemp has ended.
    if [ -n "$making" ] && [ "${!:-}" != "$making" ]; then wait "$!" 2>/dev/null; fi
    rmdir "$parent/veltrom-test-env-$$-"* 2>/dev/null
    return
  fi
  # Without namespaces, the display sockets noted: each goes if it is still the file the server
  # made (another X server may have taken the display since, with a socket at the same path).
  while read -r path identity; do
    if [ -n "$path" ] && [ "$(stat -c '%i %z' "$path" 2>/dev/null)" = "$identity" ]; then rm -f "$path"; fi
  done 2>/dev/null <"$VELTROM_TEST_HOME/sockets"
  rm -rf "$VELTROM_TEST_HOME"
}
run_outer() {
  local uid=$EUID gid key real
  VELTROM_TEST_HOME=""
  # The caller's TMPDIR holds the run's folder, by a path that holds from any folder; /tmp where
  # this user cannot write there.
  parent=${TMPDIR:-/tmp}
  [[ $parent == /* ]] || parent=$PWD/$parent
  [ -w "$parent" ] || parent=/tmp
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
  # made on the machine meanwhile reach the run; the run's own mounts stay in it.
  local -a options=(--pid --mount --fork --kill-child --mount-proc --propagation slave)
  local -a first=("$BASH" "$self") probe=(true)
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
    setsid setpriv --pdeathsig KILL -- "$BASH" "$self" --parent $$ \
      unshare "${options[@]}" "${first[@]}" --run "$VELTROM_TEST_HOME" "$@" <&0 &
  else
    setsid "$BASH" "$self" --run "$VELTROM_TEST_HOME" "$@" <&0 &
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
    --run) run_session "$@" ;;
  esac
  if [ -z "${VELTROM_TEST_ENV_OWN_RUN:-}" ] && run_here; then run_joined "$joined" "$@"; fi
  run_outer "$@"
}
main "$@"
