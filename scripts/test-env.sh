#!/usr/bin/env bash
# Runs a command in a test run of its own, from any folder:
#   scripts/test-env.sh COMMAND [ARGS...]
# The run has its own X display (Xvfb), its own D-Bus session bus with an unlocked Secret Service
# (gnome-keyring) on it, each when installed, and its own folder holding XDG_CONFIG_HOME,
# XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR, TMPDIR and TEST_TMPDIR. Nothing
# of the caller's display, bus or home is handed on: with VELTROM_TEST_DISPLAY set (say to
# $DISPLAY), the tests run on that display instead of the run's own. Exits with the command's
# status, or 128 + the signal's number when cut short.
#
# The one rule: the run lives in a PID namespace of its own (bubblewrap), and ends with it.
# - Root gets a plain PID and mount namespace; a user, or root without CAP_SYS_ADMIN (a container),
#   gets them inside a user namespace that maps it to itself. The namespace's first process is
#   this script (the "first process"); bubblewrap KILLs it when the script that started it dies,
#   even by KILL, and the kernel then ends every process of the namespace. The namespace's root is
#   a tmpfs of bubblewrap's with the machine's tree bound on it entry by entry (what is mounted
#   under them later reaches the run), and the run's folder, /veltrom-test-run, is a tmpfs there:
#   it is on no disk, and goes with the namespace, so a KILL leaves nothing.
# - Xvfb listens on its abstract socket only (-nolisten unix) and the bus on unix:abstract=:
#   neither makes a file, so neither leaves one.
# - Cut short (INT, TERM or HUP to the script), the first process tells every process of the run
#   but the display, the bus and the keyring (TERM, and CONT to those stopped), reads the pipes
#   they write to so that a way out that writes is not held, and gives them up to 60 s for their
#   own ways out; then it ends, and the services go with the namespace. On INT the script says so
#   at once; a second INT KILLs the run at once.
# - Where the machine gives no namespace (no bubblewrap, or namespaces refused), the script says so
#   and the run is a session of its own instead (setsid), with its folder in the caller's TMPDIR
#   (/tmp where that cannot be written, or where its path leaves no room for the sockets of the
#   run's services): it is told the same way, and what is left of the session after the grace is
#   KILLed, but what a test moved to a session of its own is not reached. The first process learns
#   of the script's death by a parent-death signal (TERM) and ends the run, folder included.
# - A run started inside a run (by its command or anything under it, also under `env -i` or as
#   another user) makes nothing of its own: it finds the run by its first process (the PID
#   namespace's first, or the session's leader), reads the display and the bus from the run's
#   folder, and runs its command there; another user gets folders of its own in the run's folder.
#   VELTROM_TEST_ENV_OWN_RUN=1 asks for a run of its own there (the script's own test does); in
#   a user namespace it gets no namespace, as bubblewrap's /proc cannot be mounted again there.
# shellcheck disable=SC2317 # the handlers run from the traps
set -euo pipefail

usage="usage: scripts/test-env.sh COMMAND [ARGS...]
Runs COMMAND under a display, a session bus and folders of its own (see the script's header).
VELTROM_TEST_DISPLAY=DISPLAY runs the tests on that display instead of the run's own."
case ${1:-} in
  -h | --help) echo "$usage" && exit 0 ;;
  "") echo "$usage" >&2 && exit 2 ;;
esac

self=$(readlink -f -- "${BASH_SOURCE[0]}")
grace=60

# GTK's and WebKit's accessibility bridges would start an accessibility bus whose daemons outlive
# the test that started them; given an address that leads nowhere, they start nothing.
export NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/veltrom-test-a11y-bus
unset WAYLAND_DISPLAY

# The run's environment for a command whose folder is $1 (the run's own, or that of another user
# inside it).
folders() {
  local home=$1
  export VELTROM_TEST_HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
    XDG_CACHE_HOME=$home/cache XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/run \
    TMPDIR=$home/tmp TEST_TMPDIR=$home/tmp
  [ -d "$home/tmp" ] || mkdir -m 700 -- "$home/config" "$home/data" "$home/cache" "$home/state" "$home/run" "$home/tmp"
}

# A run inside a run: the folder of the run whose first process is this PID namespace's first or
# this session's leader, read from that process's command line (readable by every user).
inside_run() {
  local stat pid folder
  local -a fields args
  read -r stat </proc/self/stat
  read -ra fields <<<"${stat##*) }" # state, parent, group, session, ...
  for pid in 1 "${fields[3]}"; do
    { mapfile -d '' args <"/proc/$pid/cmdline"; } 2>/dev/null || continue
    folder=${args[3]:-}
    if [[ ${args[1]:-} == */test-env.sh ]] && [ "${args[2]:-}" = --run ] && [ -f "$folder/services" ]; then
      echo "$folder"
      return 0
    fi
  done
  return 1
}

join_run() {
  local folder=$1
  shift
  load_services "$folder"
  if [ -O "$folder" ]; then
    folders "$folder"
  else
    [ -d "$folder/users/$EUID" ] || mkdir -m 700 "$folder/users/$EUID"
    folders "$folder/users/$EUID"
  fi
  exec "$@"
}

# --- The first process: services, the command, and the run's end. ---
services=()
drained=()
told=""
status=0

# The run's processes but this one, its services and its readers, to `found`.
members() {
  local dir stat skip=" $$ ${services[*]} ${drained[*]} "
  local -a fields
  found=()
  for dir in /proc/[0-9]*; do
    [[ $skip != *" ${dir#/proc/} "* ]] || continue
    { read -r stat <"$dir/stat"; } 2>/dev/null || continue
    read -ra fields <<<"${stat##*) }"
    [ "${fields[0]}" != Z ] || continue
    # Without a namespace: the processes of this session.
    [ $$ = 1 ] || [ "${fields[3]}" = $$ ] || continue
    found+=("${dir#/proc/}")
  done
}

# Opens a reader on each pipe the processes $@ write to (bar this one's own output), so that a way
# out that writes is not held once the pipe's reader (ctest) has ended.
drain() {
  local path pipe fd
  local -a paths=(/proc/$$/fd/1 /proc/$$/fd/2)
  local -A seen=()
  for pid; do paths+=("/proc/$pid/fd/1" "/proc/$pid/fd/2"); done
  while read -r path pipe; do
    [ -z "${seen[$pipe]:-}" ] || continue
    seen[$pipe]=1
    if [[ $path == /proc/$$/* ]] || ! { exec {fd}<"$path"; } 2>/dev/null; then continue; fi
    (trap '' TERM && exec cat <&"$fd") &
    drained+=($!)
    exec {fd}<&-
  done < <(find "${paths[@]}" -maxdepth 0 -lname 'pipe:*' -printf '%p %l\n' 2>/dev/null)
}

# The services' lines KEY=VALUE, exported; an empty one unset.
load_services() {
  local line
  while IFS= read -r line; do
    if [ -n "${line#*=}" ]; then export "${line?}"; else unset "${line%%=*}"; fi
  done <"$1/services"
}

end_run() {
  trap '' INT TERM HUP
  [ -z "$told" ] || return 0
  told=1
  set +e
  local deadline=$((SECONDS + grace))
  # Each is told once: what a way out starts is not.
  members
  drain "${found[@]}"
  [ ${#found[@]} = 0 ] || kill -s TERM "${found[@]}" 2>/dev/null
  [ ${#found[@]} = 0 ] || kill -s CONT "${found[@]}" 2>/dev/null
  while members && [ ${#found[@]} -gt 0 ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  # Without a namespace, what is left of the session after the grace.
  [ $$ = 1 ] || [ ${#found[@]} = 0 ] || kill -s KILL "${found[@]}" 2>/dev/null
  # The services go once the command's processes have (xvfb-run and dbus-run-session's order).
  kill -s TERM "${services[@]}" "${drained[@]}" 2>/dev/null
  deadline=$((SECONDS + 5))
  while kill -0 "${services[@]}" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  kill -s KILL "${services[@]}" 2>/dev/null
  [ $$ = 1 ] || rm -rf -- "$run_folder"
  exit "$1"
}

# Text $2 to file $1 of the run's folder; where it cannot be written (its disk full), one line says
# so and the run ends.
# (No command substitution once the handlers are in place: a handler that runs while bash parses
# one may not parse.)
put() {
  local error=""
  read -r error < <(printf '%s' "$2" 2>&1 >"$1") || true
  [ -n "$error" ] || return 0
  echo "test-env.sh: cannot write $1: ${error##*: }" >&2
  end_run 1
}

first_process() {
  # (Not VELTROM_TEST_HOME: until the run's own is set, that is any outer run's.)
  run_folder=$2
  trap 'end_run 130' INT
  trap 'end_run 143' TERM
  trap 'end_run 129' HUP
  local folder=$2 fd display bus line policy="" listed waiter ended
  shift 3
  # Without a namespace: a script that died before the parent-death signal was set left this one.
  if [ $$ != 1 ] && [ "$PPID" != "$VELTROM_TEST_ENV_SCRIPT" ]; then
    rm -rf -- "$folder"
    exit 1
  fi
  unset VELTROM_TEST_ENV_SCRIPT VELTROM_TEST_ENV_OWN_RUN
  folders "$folder"
  # Only a root run can have runs of other users inside it.
  if [ "$EUID" = 0 ]; then chmod 755 "$folder" && mkdir -m 1777 "$folder/users"; fi
  if [ -n "${VELTROM_TEST_DISPLAY:-}" ]; then
    display=$VELTROM_TEST_DISPLAY
  elif command -v Xvfb >/dev/null && [ ! -w /tmp ]; then
    # The server writes each keymap it compiles there.
    echo "test-env.sh: /tmp cannot be written; the run has no display" >&2
  elif command -v Xvfb >/dev/null; then
    # -noreset: a server that resets when its last client leaves refuses connections meanwhile.
    # -ac: another user's run inside this one reaches it too.
    exec {fd}< <(exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix -ac -noreset \
      3>&1 </dev/null >/dev/null 2>&1)
    services+=($!)
    read -r -t 60 line <&"$fd" || { echo "test-env.sh: Xvfb did not start" >&2 && end_run 1; }
    exec {fd}<&-
    display=:$line XAUTHORITY=
  fi
  if command -v dbus-daemon >/dev/null; then
    # Other users reach it too: the run's bus holds nothing of the caller's.
    [ "$EUID" != 0 ] || policy='<policy context="default"><allow user="*"/></policy>'
    put "$folder/bus.conf" "<busconfig><include>/usr/share/dbus-1/session.conf</include>$policy</busconfig>
"
    exec {fd}< <(exec dbus-daemon --config-file="$folder/bus.conf" --nofork --print-address=3 \
      --address="unix:abstract=veltrom-test-$RANDOM$RANDOM" 3>&1 </dev/null >/dev/null 2>&1)
    services+=($!)
    read -r -t 60 bus <&"$fd" || { echo "test-env.sh: dbus-daemon did not start" >&2 && end_run 1; }
    exec {fd}<&-
  fi
  # Without a bus of the run's, one that leads nowhere: never the caller's.
  printf -v listed '%s\n' "DISPLAY=${display:-}" "XAUTHORITY=${XAUTHORITY:-}" \
    "DBUS_SESSION_BUS_ADDRESS=${bus:-unix:path=/nonexistent/veltrom-test-bus}"
  put "$folder/services" "$listed"
  load_services "$folder"
  if [ -n "${bus:-}" ] && command -v gnome-keyring-daemon >/dev/null; then
    printf veltrom-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    services+=($!)
    # Until its name is on the bus, or until it has ended: one that cannot start ends without a word.
    gdbus wait --session --timeout 60 org.freedesktop.secrets &
    waiter=$!
    if ! wait -n -p ended "$waiter" "${services[-1]}" || [ "$ended" != "$waiter" ]; then
      echo "test-env.sh: the Secret Service did not start" >&2
      kill -s TERM "$waiter" 2>/dev/null
    fi
    wait "$waiter" 2>/dev/null || true
  fi
  "$@" <&0 &
  wait $! || status=$?
  end_run "$status"
}

# Whether path $1 fits in a socket's address (its bytes, whatever the locale).
fits_socket() {
  local LC_ALL=C
  [ "${#1}" -le 107 ]
}

# --- The script as the caller started it. ---
run=""
folder=""
parent=""
cut=0
outer_end() {
  trap '' INT TERM HUP
  set +e
  if [ -n "$run" ]; then
    # Without a namespace, what is left of the run's session (the first process died early).
    if [ -z "$namespace" ]; then pkill -KILL -s "$run" 2>/dev/null; fi
    wait "$run" 2>/dev/null
  fi
  if [ -n "$folder" ]; then
    rm -rf -- "$folder"
  elif [ -n "$parent" ]; then
    # Cut while the folder was made: once mktemp (the last started) has ended, it is still empty.
    wait "$!" 2>/dev/null
    rmdir -- "$parent/veltrom-test-env-$$-"* 2>/dev/null
  fi
}
# The first process of the run ($run itself, or bubblewrap's child), told again until the run has
# ended: in a PID namespace, a signal reaches it only once its handler is in place.
tell() {
  local deadline=$((SECONDS + grace + 10)) first=$run
  cut=$1
  set +e
  trap '' TERM HUP
  trap kill_run INT
  [ "$cut" != 130 ] || echo "test-env.sh: waiting up to $grace s for the tests' own ways out; Ctrl-C again ends them now" >&2
  while kill -0 "$run" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    [ -z "$namespace" ] || read -r first _ 2>/dev/null <"/proc/$run/task/$run/children" || true
    kill -TERM "$first" 2>/dev/null
    sleep 0.2 & wait $! 2>/dev/null
  done
  kill_run
}
kill_run() {
  trap '' INT TERM HUP
  # bubblewrap's KILL ends the namespace; without one, the session goes. (Nothing more to say: not
  # even bash's notice of the KILLed job.)
  exec 2>/dev/null
  kill -KILL "$run"
  [ -n "$namespace" ] || pkill -KILL -s "$run" 2>/dev/null
  wait "$run" 2>/dev/null
  exit "$cut"
}

if [ -n "${VELTROM_TEST_ENV_SCRIPT:-}" ] && [ "$1" = --run ]; then first_process "$@"; fi
if [ -z "${VELTROM_TEST_ENV_OWN_RUN:-}" ] && folder=$(inside_run); then join_run "$folder" "$@"; fi
folder=""
trap outer_end EXIT
trap 'tell 130' INT
trap 'tell 143' TERM
trap 'tell 129' HUP
namespace=""
# The machine's tree, entry by entry, on a root of bubblewrap's own (a tmpfs of the namespace) that
# holds the run's folder too. As root with CAP_SYS_ADMIN a plain namespace (root can then become
# other users in it); else one inside a user namespace that maps this user to itself, with no
# capabilities there: a user's tests meet the permissions of its files as the user does.
ns=(bwrap --die-with-parent --unshare-pid --as-pid-1 --dev-bind /dev /dev --proc /proc)
# (A run of its own inside a run leaves the outer run's folder alone.)
while read -r kind entry target; do
  case $kind:$entry in
    ?:/dev | ?:/proc | ?:/veltrom-test-run) ;;
    l:*) ns+=(--symlink "$target" "$entry") ;;
    *) ns+=(--bind "$entry" "$entry") ;;
  esac
done < <(find / -mindepth 1 -maxdepth 1 -printf '%y %p %l\n' 2>/dev/null)
ns+=(--tmpfs /veltrom-test-run)
if command -v bwrap >/dev/null; then
  if [ "$EUID" = 0 ] && "${ns[@]}" --cap-add ALL -- true 2>/dev/null; then
    ns+=(--cap-add ALL)
    namespace=1
  elif "${ns[@]}" --unshare-user -- true 2>/dev/null; then
    ns+=(--unshare-user)
    namespace=1
  fi
fi
if [ -z "$namespace" ]; then
  echo "test-env.sh: no PID namespace here (bubblewrap missing or refused): the run is a session of its own; what a test moves out of it is not ended with it" >&2
  where=${TMPDIR:-/tmp}
  [ -d "$where" ] && [ -w "$where" ] || where=/tmp
  # (`folder` is only ever this one: the script removes it on its way out.)
  read -r where < <(exec readlink -f -- "$where")
  # The run's services make sockets in its runtime folder (the keyring's is run/keyring/control),
  # and a socket's path holds 107 bytes: a longer one is cut short and made elsewhere, or fails. A
  # TMPDIR too long for that gives way to /tmp.
  if ! fits_socket "$where/veltrom-test-env-$$-XXXXXX/run/keyring/control" && [ -w /tmp ]; then where=/tmp; fi
  parent=$where
  read -r folder < <(exec mktemp -d "$parent/veltrom-test-env-$$-XXXXXX") || exit 1
  ns=(setpriv --pdeathsig TERM)
fi
VELTROM_TEST_ENV_SCRIPT=$$ setsid "${ns[@]}" -- "$BASH" "$self" --run "${folder:-/veltrom-test-run}" -- "$@" <&0 &
run=$!
# (A signal's handler ends the script itself.)
wait "$run" || status=$?
exit "$status"
