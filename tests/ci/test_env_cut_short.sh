#!/usr/bin/env bash
# scripts/test-env.sh ends everything its command started and gives back what it made, however the
# run ends: the command's own end (its status passed on), INT, TERM or HUP to the script alone at any
# moment (before its run exists included), a second INT (the run ends at once, after a line said
# what it waits for), a KILL of the script (also as root without CAP_SYS_ADMIN, as in a container:
# nothing of the run goes on and nothing is left), a display server or a session bus that does not
# end when asked, a process of the run in a group of its own, a test's own way out (told with ctest
# and the rest of the run, also one that writes more than a pipe holds, and the display and the bus
# still there for it), and listing processes slowly. The run makes its own display also where the
# caller has one (DISPLAY set, as in a desktop terminal, or under xvfb-run -a) and gives the
# caller's only when asked (VELTROM_TEST_DISPLAY); its bus works with a TMPDIR that holds a space
# and , ; = %; a full TMPDIR (without namespaces) ends the run with one line that says so and
# leaves nothing there; a TMPDIR whose path leaves no room for a socket (without namespaces) gives
# way to /tmp, and the run's Secret Service starts; a Secret Service that ends as it starts, or whose
# wait for it fails first, is told in one line and holds nothing up; a display server or a bus that
# cannot start is told with what it said, and the command runs without it; a process that ignores
# TERM at the command's end is named and KILLed within seconds; under fakeroot the command runs (in
# a namespace where the machine gives them); the caller's GDK_BACKEND, GDK_SCALE and GDK_DPI_SCALE
# stay out; nothing is written to the caller's HOME. As root, another user reaches neither the
# run's display nor its bus. A run started by a command of a run is part of it, as the command,
# under a shell, three deep, or under `env -i`: it gets the run's display, bus and folders; as
# another user (as root), it gets a display, a bus and folders of its own. A KILL of the script 0 to
# 20 ms after it starts the run leaves no process of the run 3 s later, nor its folder. Under job
# control at a terminal (bash -m), and with the caller's SHELLOPTS=monitor:xtrace, the command runs
# and its status is the run's. Without namespaces, a process that is handed the number of a display
# server or Secret Service that did not start, or of a pipe's reader that the run's end started and
# that has ended, gets no signal from the run (in a PID namespace of the test's own, where the
# number is handed on at once, as a busy machine hands it on after a while). An INT while the
# script waits for the end of a command whose answer it has read (readlink, which closes its output
# and then takes 1.3 s) ends the run before the command starts. Without namespaces, a KILL of the
# run's first process mid-run leaves no process of the run 3 s later, and a standard error closed by
# the caller leaves the command to run. With SHELLOPTS=monitor exported, a bash command gets the
# caller's options, not the script's (an unset variable reads as empty). With INT, TERM and HUP
# blocked by the caller, TERM mid-run ends the run, and the command starts with INT and QUIT at
# their defaults and none of HUP, INT, QUIT and TERM blocked. Without namespaces, with the script's
# own processes 2 s late to end (traced by strace), a KILL of the script as it starts the run leaves
# nothing of it 3 s later; with the run's first process traced so that it reaps a display server
# that ended at once 1 s before it goes on, the server's number handed on meanwhile gets no signal
# (rows skipped without strace). Rows
# "without namespaces" have bubblewrap refused (a stand-in), as on a machine that gives none. No
# command, and --help, print the usage. The rows run side by side, as many at once as the machine
# has processors; each tells its name and time as it ends.
#   tests/ci/test_env_cut_short.sh SOURCE_DIR WORK_DIR CTEST
set -euo pipefail
# shellcheck source=tests/ci/ways_out.sh
. "$(dirname "${BASH_SOURCE[0]}")/ways_out.sh"

test_env="$1/scripts/test-env.sh"
work=$2
ctest=$3
# The rows' runs of the script (case<n>.script, until each has been waited for): told to end on
# every way out of the test, and given the time their own ways out take; then the rows themselves.
# The folder that another user's run reaches goes too.
rows=()
shared=""
rows_tmp=""
cleanup() {
  local file pid deadline=$((SECONDS + 45))
  local -a scripts=()
  for file in "$work"/case*.script; do
    if [ -s "$file" ] && read -r pid <"$file"; then scripts+=("$pid"); fi
  done
  [ ${#scripts[@]} -eq 0 ] || kill -TERM "${scripts[@]}" 2>/dev/null
  for pid in "${scripts[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  [ ${#rows[@]} -eq 0 ] || kill -KILL "${rows[@]}" 2>/dev/null
  wait
  rm -rf "$work"
  [ -z "$shared" ] || rm -rf "$shared"
  [ -z "$rows_tmp" ] || rm -rf "$rows_tmp"
}
on_every_way_out cleanup
rm -rf "$work"
mkdir -p "$work/slow/setsid" "$work/slow/mkdir" "$work/slow/xvfb" "$work/slow/bus" "$work/slow/ps" \
  "$work/slow/no-namespace" "$work/slow/readlink" "$work/slow/bwrap" "$work/slow/setpriv" "$work/slow/keyring" \
  "$work/slow/keyring-wait" "$work/slow/xvfb-fails" "$work/slow/bus-fails" "$work/slow/kill-start" \
  "$work/slow/readlink-late" "$work/slow/xvfb-at-once" "$work/slow/trace-first" "$work/slow/readlink-trace"
cd "$work"
# A row's failure, on its output and in its list.
fail() {
  echo "FAIL: $*"
  echo "$*" >>"$work/case$n.failed"
}
# The rows start runs of their own, also when this test runs inside one (`make check`); a display
# of the caller's that leads nowhere stands in for a desktop's.
export DISPLAY=:9999 XAUTHORITY=/nonexistent/veltrom-test-authority
unset VELTROM_TEST_DISPLAY
export VELTROM_TEST_ENV_OWN_RUN=1
have_xvfb=0
if command -v Xvfb >/dev/null 2>&1; then have_xvfb=1; fi
have_bus=0
if command -v dbus-daemon >/dev/null 2>&1; then have_bus=1; fi
have_keyring=0
if [ "$have_bus" = 1 ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then have_keyring=1; fi
# The interpreter itself: a python3 on PATH may be a wrapper script (a version manager's) that
# takes long to start on a loaded machine.
python=$(python3 -c 'import sys; print(sys.executable)')
export VELTROM_TEST_PYTHON=$python

# Writes the stand-in for tool $1 in $2 from the body on standard input, which finds the tool
# itself in $real.
stand_in() {
  { echo '#!/bin/bash' && echo "real=$(command -v "$1")" && cat; } >"$2/$1"
  chmod 755 "$2/$1"
}
# Slowed stand-ins for setsid and mkdir, first on PATH for the early cases: the first time each is
# called, it sends the signal to the script while the script (or the run's first process) waits
# for it. setsid tells its process (the session to be) and the run's folder (on the machine's disk
# without namespaces), and starts the session only once the script has ended or 1 s has passed;
# mkdir tells the folder it made.
stand_in setsid "$work/slow/setsid" <<'SLOW'
if [ ! -e "$VELTROM_TEST_CASE.early" ]; then
  folder=none
  for arg; do [ "${previous:-}" != --run ] || folder=$arg; previous=$arg; done
  echo "$$ $folder" >"$VELTROM_TEST_CASE.early.tmp" && mv "$VELTROM_TEST_CASE.early.tmp" "$VELTROM_TEST_CASE.early"
  kill -s "$VELTROM_TEST_SIGNAL" "$VELTROM_TEST_SCRIPT"
  for _ in $(seq 10); do kill -0 "$VELTROM_TEST_SCRIPT" 2>/dev/null || break; sleep 0.1; done
fi
exec "$real" "$@"
SLOW
stand_in mkdir "$work/slow/mkdir" <<'SLOW'
if [ -e "$VELTROM_TEST_CASE.made" ]; then exec "$real" "$@"; fi
"$real" "$@" || exit
echo "${*: -1}" >"$VELTROM_TEST_CASE.made"
kill -s "$VELTROM_TEST_SIGNAL" "$VELTROM_TEST_SCRIPT"
SLOW
# setsid, as the script starts the run: the script is KILLed VELTROM_TEST_DELAY s later (at once
# for 0), by a process that is none of the run's. It tells its process and the run's folder (read
# once the script has ended), starting no process of its own before the KILL.
stand_in setsid "$work/slow/kill-start" <<'SLOW'
if [ ! -e "$VELTROM_TEST_CASE.early" ]; then
  for arg; do [ "${previous:-}" != --run ] || folder=$arg; previous=$arg; done
  echo "$$ $folder" >"$VELTROM_TEST_CASE.early"
  if [ "$VELTROM_TEST_DELAY" = 0 ]; then
    kill -KILL "$VELTROM_TEST_SCRIPT"
  else
    (exec env -u VELTROM_TEST_CASE sh -c 'sleep "$0" && kill -KILL "$1"' "$VELTROM_TEST_DELAY" "$VELTROM_TEST_SCRIPT") &
  fi
fi
exec "$real" "$@"
SLOW
# readlink and bwrap, the first time the script itself calls each: the signal goes to the script
# while it reads the output of the one (the script finds itself with it) or waits for the other
# (the look for namespaces), in the first instants of the run.
for tool in readlink bwrap; do
  stand_in "$tool" "$work/slow/$tool" <<'SLOW'
if [ "$PPID" = "${VELTROM_TEST_SCRIPT:-}" ] && [ ! -e "$VELTROM_TEST_CASE.reached" ]; then
  touch "$VELTROM_TEST_CASE.reached"
  kill -s "$VELTROM_TEST_SIGNAL" "$VELTROM_TEST_SCRIPT"
fi
exec "$real" "$@"
SLOW
done
# readlink, the first time the script itself calls it: it gives its answer and closes its output,
# and 0.3 s later (the script has read the answer by then) the INT goes to the script, while the
# script may wait for it to end, which takes 1 s more.
stand_in readlink "$work/slow/readlink-late" <<'SLOW'
if [ "$PPID" = "${VELTROM_TEST_SCRIPT:-}" ] && [ ! -e "$VELTROM_TEST_CASE.reached" ]; then
  touch "$VELTROM_TEST_CASE.reached"
  "$real" "$@" || exit
  exec >&-
  sleep 0.3
  kill -s "$VELTROM_TEST_SIGNAL" "$VELTROM_TEST_SCRIPT"
  sleep 1
  exit 0
fi
exec "$real" "$@"
SLOW
# readlink, the first time the script itself calls it: the script is traced from then on, and so
# is each process it starts but one that runs a program (the run, say), so that each such process
# takes 2 s to end: the one that made the script's life pipe too.
stand_in readlink "$work/slow/readlink-trace" <<'SLOW'
if [ "$PPID" = "${VELTROM_TEST_SCRIPT:-}" ] && [ ! -e "$VELTROM_TEST_CASE.reached" ]; then
  touch "$VELTROM_TEST_CASE.reached"
  strace -f -b execve --seccomp-bpf -qq -o /dev/null -p "$PPID" -e trace=exit_group \
    -e inject=exit_group:delay_enter=2000000 </dev/null >/dev/null 2>&1 &
  deadline=$((SECONDS + 30))
  traced=0
  while [ "$traced" = 0 ] && [ "$SECONDS" -lt "$deadline" ]; do
    while read -r key value; do [ "$key" != TracerPid: ] || traced=$value; done </proc/$PPID/status
  done
  [ "$traced" = 0 ] || : >"$VELTROM_TEST_CASE.traced"
fi
exec "$real" "$@"
SLOW
# setpriv, as a slow one: the first time, the script is KILLed before the parent-death signal is
# set, and the session goes on once the script is gone. It tells its process (the session to be)
# and the run's folder.
stand_in setpriv "$work/slow/setpriv" <<'SLOW'
if [ ! -e "$VELTROM_TEST_CASE.early" ]; then
  for arg; do [ "${previous:-}" != --run ] || folder=$arg; previous=$arg; done
  echo "$$ $folder" >"$VELTROM_TEST_CASE.early.tmp" && mv "$VELTROM_TEST_CASE.early.tmp" "$VELTROM_TEST_CASE.early"
  kill -KILL "$VELTROM_TEST_SCRIPT"
  for _ in $(seq 100); do kill -0 "$VELTROM_TEST_SCRIPT" 2>/dev/null || break; sleep 0.1; done
fi
exec "$real" "$@"
SLOW
# bubblewrap, as where the machine gives this user no namespaces.
stand_in bwrap "$work/slow/no-namespace" <<'SLOW'
echo "bwrap: Creating new namespace failed: Operation not permitted" >&2
exit 1
SLOW
# A Secret Service that cannot start: it ends at once, saying nothing to the bus, and tells its
# number.
stand_in gnome-keyring-daemon "$work/slow/keyring" <<'SLOW'
echo $$ >"$VELTROM_TEST_CASE.keyring"
exit 1
SLOW
# A wait for the Secret Service that fails at once, as gdbus does where the bus refuses it (under
# fakeroot) or after its time-out; the service itself starts.
stand_in gdbus "$work/slow/keyring-wait" <<'SLOW'
if [ "$1" = wait ]; then
  echo "stand-in: the wait failed" >&2
  exit 1
fi
exec "$real" "$@"
SLOW
# A display server and a session bus that cannot start: each says why and ends (the display
# server tells its number).
cat >"$work/slow/xvfb-fails/Xvfb" <<'SLOW'
#!/bin/sh
echo $$ >"$VELTROM_TEST_CASE.xvfb-number"
echo "Fatal server error: stand-in display server cannot start" >&2
exit 1
SLOW
cat >"$work/slow/bus-fails/dbus-daemon" <<'SLOW'
#!/bin/sh
echo "stand-in bus: cannot start" >&2
exit 1
SLOW
chmod 755 "$work/slow/xvfb-fails/Xvfb" "$work/slow/bus-fails/dbus-daemon"
# A display server that cannot start and ends at once, and whose number goes to a canary as soon
# as the run has reaped it (from a session of its own); and setpriv, as the run starts its first
# process without namespaces, with the first process traced so that each fork returns to it 0.5 s
# late (the server has ended by then) and each signal's handler 1 s late (the SIGCHLD one that has
# just reaped the server included): the canary has the number before the run reads anything of its
# server's.
cat >"$work/slow/xvfb-at-once/Xvfb" <<'SLOW'
#!/bin/bash
echo $$ >"$VELTROM_TEST_CASE.xvfb-number"
# shellcheck disable=SC2016 # expanded by that shell
setsid bash -c 'canary_log=$VELTROM_TEST_CASE.canary && . "$0" && hand_on "$1"' "${0%/slow/*}/hand_on.sh" $$ \
  </dev/null >/dev/null 2>&1 &
exit 1
SLOW
chmod 755 "$work/slow/xvfb-at-once/Xvfb"
stand_in setpriv "$work/slow/trace-first" <<'SLOW'
strace -qq -o /dev/null -p $$ -e trace=clone,rt_sigreturn -e inject=clone:delay_exit=500000 \
  -e inject=rt_sigreturn:delay_enter=1000000 &
deadline=$((SECONDS + 30))
traced=0
while [ "$traced" = 0 ] && [ "$SECONDS" -lt "$deadline" ]; do
  while read -r key value; do [ "$key" != TracerPid: ] || traced=$value; done </proc/$$/status
done
[ "$traced" = 0 ] || : >"$VELTROM_TEST_CASE.traced"
exec "$real" "$@"
SLOW
# ps, as on a loaded machine: every listing takes 6 s, longer than the way out waits for the
# processes to end after each signal.
stand_in ps "$work/slow/ps" <<'SLOW'
sleep 6
exec "$real" "$@"
SLOW
# A session bus that does not end when asked: the real one, started with TERM blocked (a blocked
# signal stays blocked across exec), so that the way out has to kill it and it leaves its socket.
if [ "$have_bus" = 1 ]; then
  stand_in dbus-daemon "$work/slow/bus" <<'SLOW'
exec "$VELTROM_TEST_PYTHON" -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
os.execv(sys.argv[1], sys.argv[1:])' "$real" "$@"
SLOW
fi
# A display server that is ended between taking its display and telling it: it takes the first
# free display on its abstract socket, as the run's Xvfb does (-nolisten unix), tells the test,
# which then sends the signal to the script, and never tells its display.
cat >"$work/slow/xvfb/Xvfb" <<'SLOW'
#!/usr/bin/python3
import os, socket, sys, time
for number in range(1000):
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        held.bind("\0/tmp/.X11-unix/X%d" % number)
    except OSError:
        continue
    held.listen()
    break
else:
    sys.exit(1)
report = os.environ["VELTROM_TEST_CASE"] + ".xvfb"
with open(report + ".tmp", "w") as out:
    out.write("%d %d %s\n" % (number, os.getsid(0), os.readlink("/proc/self/ns/pid")))
os.rename(report + ".tmp", report)
time.sleep(300)
SLOW
chmod 755 "$work/slow/xvfb/Xvfb"

# The processes still running (zombies aside) in session $1, or of id $1.
left_in_session() { { ps -o pid=,stat= -s "$1" 2>/dev/null || true; } | awk '$2 !~ /^Z/ { printf " %s", $1 }'; }
running() { { ps -o stat= -p "$1" 2>/dev/null || true; } | grep -qv '^Z'; }

# The command makes a temporary folder with a file in it, as the tests do, and starts a process
# that would outlive it (with `timeout`, in a process group of its own, for own-group; with
# setsid, in a session of its own, for own-session, which also writes a file to a fixed path in
# /tmp, as GoogleTest's capture of an output does). For way-out and test-way-out it makes a file
# outside /tmp that it removes on its way out (as a test gives back users it made), which takes
# 6 s, and writes a line first. Then it tells its run, one line each: folder, session, display, its
# socket's identity, authority file, its temporary folder, the bus's address, its PID namespace. It
# ends by itself (status 3), or waits for the signal sent to the script, or first stops the display
# server so that it cannot end when asked. As test-way-out and own-session, it is ctest's test.
# For reuse-xvfb and reuse-keyring it hands the number of the service that did not start to a
# canary; for reuse-reader, a process of its writes to a pipe of its own and, on its way out, ends
# the reader that the run's end gave that pipe and hands the reader's number to a canary.
# hand_on, which the command and a stand-in display server source, writes to $canary_log.
cat >"$work/hand_on.sh" <<'HAND_ON'
# Hands number $1, once its process has ended and been reaped, to a canary outside the run (in a
# session of its own) that writes down its number and every signal it gets: in the test's own PID
# namespace, the number the kernel hands out next is set, as a busy machine hands out every number
# again after a while.
# A process of the namespace that forks between the setting and the canary's start takes the
# number first: the canary then goes and the number is handed again once it is free.
hand_on() {
  local deadline=$((SECONDS + 20)) canary got=""
  while [ "$got" != "$1" ] && [ "$SECONDS" -lt "$deadline" ]; do
    while [ -e "/proc/$1" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
    : >"$canary_log"
    echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid
    setsid "$VELTROM_TEST_PYTHON" -c 'import os, signal, sys, time
log = open(sys.argv[1], "a", buffering=1)
for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCONT, signal.SIGUSR1):
    signal.signal(number, lambda got, frame: log.write("signal %d\n" % got))
log.write("pid %d\n" % os.getpid())
while True:
    time.sleep(60)' "$canary_log" </dev/null >/dev/null 2>&1 &
    canary=$!
    until [ -s "$canary_log" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
    got=""
    read -r _ got <"$canary_log" || true
    # (A child of this shell's, still running: its number is its own.)
    if [ "$got" != "$1" ]; then kill -KILL "$canary" 2>/dev/null && wait "$canary" 2>/dev/null || true; fi
  done
}
HAND_ON
cat >"$work/command.sh" <<'COMMAND'
report=$1.run
canary_log=$1.canary
. "${0%/*}/hand_on.sh"
# Ends the reader that the run's end started on this process's output pipe (a cat, child of the
# run's first process, which leads the session), by closing the pipe, and hands its number on
# (written to $1.reader-number).
end_reader() {
  local me=$BASHPID pipe leader reader number="" deadline=$((SECONDS + 10))
  pipe=$(readlink "/proc/$me/fd/1")
  leader=$(ps -o sid= -p "$me" | tr -d " ")
  # (Told as the reader is started: it may not read the pipe yet.)
  while [ -z "$number" ] && [ "$SECONDS" -lt "$deadline" ]; do
    for reader in $(pgrep -P "$leader"); do
      if [ "$(readlink "/proc/$reader/fd/0")" = "$pipe" ]; then number=$reader; fi
    done
  done
  echo "$number" >"$1.reader-number"
  exec >&-
  if [ -n "$number" ]; then hand_on "$number"; fi
}
# A test that ignores TERM, and what it started too.
[ "$3" != second-int ] || trap '' TERM
temporary=$(mktemp -d -t veltrom-test-XXXXXX) && touch "$temporary/file"
# (A test that passes leaves nothing that holds its output, which ctest reads to its end.)
[ "$3" = junit ] || (exec -a "$2" sleep 300) &
case $3 in
  own-group) (exec -a "$2" timeout 300 sleep 300) & ;;
  own-session)
    setsid bash -c 'exec -a "$0" sleep 300' "$2" &
    echo captured >"/tmp/$2"
    ;;
  way-out | test-way-out | nested*)
    # Waits 6 s without a process of its own that the way out of the run could end first.
    mkfifo "$1.fifo"
    trap 'echo "$3: the way out"; read -r -t 6 <>"$1.fifo"; rm -f "$1.outside"; exit 3' TERM
    touch "$1.outside"
    ;;
  services-after)
    # Its way out, 1 s after it is told, still reaches the run's display and bus.
    mkfifo "$1.fifo"
    trap 'read -r -t 1 <>"$1.fifo"; xdpyinfo >/dev/null && gdbus call --session -d org.freedesktop.DBus -o / \
      -m org.freedesktop.DBus.GetId >/dev/null && touch "$1.services"; exit 3' TERM
    ;;
  bus | display)
    # The run's bus, or its display, answers.
    [ "$3" = display ] || gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.GetId >/dev/null || exit 4
    [ "$3" = bus ] || xdpyinfo >/dev/null || exit 5
    ;;
  home)
    # What GLib and GStreamer keep for the user goes to its cache and state folders.
    mkdir -p "${XDG_CACHE_HOME:-$HOME/.cache}/gstreamer-1.0" "${XDG_STATE_HOME:-$HOME/.local/state}/veltrom"
    ;;
  loud-way-out)
    # Writes 256 KiB on its way out, more than a pipe holds, all of it to a reader.
    mkfifo "$1.fifo"
    set -o pipefail
    trap 'head -c 262144 /dev/zero | tr "\0" x && echo && rm -f "$1.outside"; exit 3' TERM
    touch "$1.outside"
    ;;
  xvfb-run)
    # The caller's display, with its authority file in /tmp.
    xdpyinfo >/dev/null || exit 1
    ;;
  long-tmp)
    # The run's Secret Service is on its bus.
    gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets \
      >"$1.secrets"
    ;;
  other-user)
    # The run's user reaches the run's display and bus; user 65534 reaches neither, with the run's
    # authority file named or without one. What should not be is written down.
    : >"$1.reached"
    xdpyinfo >/dev/null 2>&1 || echo "the run's user: not the display" >>"$1.reached"
    gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.GetId >/dev/null 2>&1 ||
      echo "the run's user: not the bus" >>"$1.reached"
    for authority in "$XAUTHORITY" /nonexistent/authority; do
      if setpriv --reuid=65534 --regid=65534 --clear-groups env XAUTHORITY="$authority" xdpyinfo >/dev/null 2>&1; then
        echo "user 65534: the display (XAUTHORITY=$authority)" >>"$1.reached"
      fi
    done
    if setpriv --reuid=65534 --regid=65534 --clear-groups \
      gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.GetId >/dev/null 2>&1; then
      echo "user 65534: the bus" >>"$1.reached"
    fi
    ;;
  gdk) env | grep -E '^(GDK_BACKEND|GDK_SCALE|GDK_DPI_SCALE|WAYLAND_DISPLAY)=' >"$1.gdk" || true ;;
  leftover) (trap '' TERM && exec -a "$2" sleep 300) & ;;
  reuse-xvfb) hand_on "$(cat "$1.xvfb-number")" ;;
  reuse-keyring) hand_on "$(cat "$1.keyring")" ;;
  reuse-reader)
    mkfifo "$1.fifo"
    {
      trap 'end_reader "$1"; exit 0' TERM
      read -r <>"$1.fifo"
    } | cat >/dev/null &
    ;;
  # (fakeroot's uid 0, which the run has to see through.)
  fakeroot) id -u >"$1.fakeroot" ;;
  # The signals it ignores and blocks as it started, as bash hands them on (bash itself ignores QUIT
  # and blocks CHLD while it waits).
  blocked) grep -E '^Sig(Ign|Blk):' /proc/self/status >"$1.signals" ;;
esac
# The display's socket, where it has a file.
display_socket=""
if [ -n "${DISPLAY:-}" ]; then display_socket=$(stat -c "%i %z" "/tmp/.X11-unix/X${DISPLAY#:}" 2>/dev/null || true); fi
printf "%s\n" "$VELTROM_TEST_HOME" "$(ps -o sid= -p $$ | tr -d " ")" "${DISPLAY:-}" "$display_socket" \
  "${XAUTHORITY:-}" "$temporary" "${DBUS_SESSION_BUS_ADDRESS:-}" "$(readlink /proc/self/ns/pid)" \
  "${XDG_CONFIG_HOME:-}" >"$report.tmp" &&
  mv "$report.tmp" "$report"
case $3 in
  exit | stubborn-bus | xvfb-run | no-slash | read-only-tmp | bus | display | asked-display | home | long-tmp | \
    keyring-ends | keyring-wait | other-user | gdk | fakeroot | xvfb-fails | bus-fails | leftover | reuse-* | \
    job-control | shell-options | closed-stderr) exit 3 ;;
  # Run by bash as the caller's exported options have it: without nounset, an unset variable reads
  # as empty.
  unset-variable)
    echo "unset: $VELTROM_TEST_UNSET_VARIABLE"
    exit 3
    ;;
  junit) exit 0 ;;
  # The run's display server: a child of the run's first process (the namespace's first, or the
  # session's leader).
  stopped-display)
    session=$(ps -o sid= -p $$ | tr -d ' ')
    if [ "$session" = 0 ]; then kill -STOP $(pgrep -x Xvfb -P 1); else kill -STOP $(pgrep -x Xvfb -s "$session"); fi
    exit 3
    ;;
  # Not ended by the end of its children, which the run may tell first.
  way-out | test-way-out | nested* | loud-way-out | services-after) read -r <>"$1.fifo" ;;
esac
wait
COMMAND

# This test's own PID namespace; a run in namespaces of its own has another. Whether the machine
# gives this user namespaces: root's own, or one inside a user namespace. Whether it has root
# without CAP_SYS_ADMIN, as in a container.
own_namespace=$(readlink "/proc/$BASHPID/ns/pid")
have_namespaces=0
for options in "" --unshare-user; do
  # shellcheck disable=SC2086 # one option, or none
  if bwrap $options --unshare-pid --bind / / --proc /proc true 2>/dev/null; then have_namespaces=1; fi
done
# A PID namespace of the test's own in which it sets the number the kernel hands out next: root's,
# or one inside a user namespace. (Its first process, and so the namespace, ends with unshare.)
reuse_namespace=()
for options in "" "--user --map-root-user"; do
  # shellcheck disable=SC2086 # options, one a word
  if unshare $options --kill-child --pid --mount-proc sh -c 'echo 300 >/proc/sys/kernel/ns_last_pid' 2>/dev/null; then
    read -ra reuse_namespace <<<"unshare $options --kill-child --pid --mount-proc"
    break
  fi
done
# strace, to hold the run at the moment a race needs: where it delays a syscall, and may trace the
# process that started it (the kernel's ptrace scope may keep a user's from that).
have_strace=0
# shellcheck disable=SC2016 # expanded by that shell
if strace -f -qq -o /dev/null -e trace=clone -e inject=clone:delay_exit=1 sh -c 'true & wait' 2>/dev/null &&
  bash -c 'strace -qq -o /dev/null -p $$ -e trace=exit_group 2>/dev/null & tracer=$!
    for _ in $(seq 200); do
      while read -r key value; do [ "$key" != TracerPid: ] || [ "$value" = 0 ] || exit 0; done </proc/$$/status
      kill -0 "$tracer" 2>/dev/null || exit 1
      sleep 0.05
    done
    exit 1'; then
  have_strace=1
fi
container_root=()
# (Inside a run, bubblewrap's /proc cannot be mounted again in a user namespace: none there.)
# shellcheck disable=SC2016 # expanded by the shell capsh starts
if [ "$(id -u)" = 0 ] && command -v capsh >/dev/null &&
  capsh --drop=cap_sys_admin -- -c 'bwrap --unshare-user --unshare-pid --bind / / --proc /proc true' 2>/dev/null; then
  container_root=(capsh --drop=cap_sys_admin -- -c 'exec "$0" "$@"')
fi

# name | namespaces: any (the run's own where the machine gives them), ns (the run's own; skipped
# where the machine gives none) or sweep (unshare refused by a stand-in) | how it ends: the
# command's end, or a signal sent mid-run (by the test; own-group: the command has a process in a
# group of its own; own-session: ctest's test has one in a session of its own and a file in /tmp;
# way-out: the command's own way out takes 6 s; test-way-out: that of ctest's test; slow-listing:
# every listing of processes takes 6 s; nested, nested-shell, nested-3, nested-env, nested-user:
# ctest runs in a run inside the run, as the command, under a shell, three deep, under env -i, or
# as user 65534 under env -i), before the session exists (by a slowed setsid), while the folder is
# made (by a slowed mkdir) or between the display server's socket and its report (by a stand-in
# xvfb), or the command's end with a bus that TERM does not end, a Secret Service that ends as it
# starts or whose wait fails, a display server or bus that cannot start, under fakeroot, with the
# caller's GDK settings, with a process left that ignores TERM, or trying the run's display and bus
# as another user, or a KILL of the script 0-20 ms after it starts the run (by a stand-in setsid),
# or the command's end under job control at a terminal (bash -m) or with the caller's shell options
# exported (monitor and xtrace), or a canary handed the number of a display server or Secret
# Service that did not start, or of a pipe's reader that the run's end started and that ended
# ("reuse": without namespaces of the run's, in a PID namespace of the test's own where the number
# is handed on at once), or a signal while the script waits for a readlink that has answered
# (readlink-late), a KILL of the run's first process mid-run, the caller's standard error closed,
# SHELLOPTS=monitor exported and an unset variable read, or INT, TERM and HUP blocked by the caller
# and TERM mid-run, or a KILL as the run starts with the script's own processes late to end
# (kill-start-traced), or a display server's number handed on as soon as the traced first process
# has reaped it (reuse-at-once) | the signal | status
cases=(
  "the command's end|any|exit|-|3"
  "the command's end, without namespaces|sweep|exit|-|3"
  "INT mid-run|any|mid-run|INT|130"
  "TERM mid-run|any|mid-run|TERM|143"
  "HUP mid-run|any|mid-run|HUP|129"
  "TERM mid-run, without namespaces|sweep|mid-run|TERM|143"
  "INT before the session exists|any|setsid|INT|130"
  "TERM before the session exists|any|setsid|TERM|143"
  "HUP before the session exists|any|setsid|HUP|129"
  "TERM before the session exists, without namespaces|sweep|setsid|TERM|143"
  "TERM while the folder is made, without namespaces|sweep|mkdir|TERM|143"
  "HUP while the folder is made, without namespaces|sweep|mkdir|HUP|129"
  "a display server that does not end when asked|sweep|stopped-display|-|3"
  "a session bus that does not end when asked|sweep|stubborn-bus|-|3"
  "TERM mid-run, a process in a group of its own|sweep|own-group|TERM|143"
  "TERM mid-run, listing processes takes 6 s|sweep|slow-listing|TERM|143"
  "TERM between the display's start and its report|any|xvfb|TERM|143"
  "TERM between the display's start and its report, without namespaces|sweep|xvfb|TERM|143"
  "HUP between the display's start and its report, without namespaces|sweep|xvfb|HUP|129"
  "TERM mid-run, a test with a process in a session of its own and a file in /tmp|ns|own-session|TERM|143"
  "TERM mid-run, a test whose own way out takes 6 s|any|test-way-out|TERM|143"
  "TERM mid-run, a test whose own way out takes 6 s, without namespaces|sweep|test-way-out|TERM|143"
  "TERM mid-run, the command's own way out takes 6 s|any|way-out|TERM|143"
  "INT while the script finds itself|any|readlink|INT|130"
  "INT while the folder is made, without namespaces|sweep|mkdir|INT|130"
  "INT while the namespaces are looked for|any|bwrap|INT|130"
  "KILL of the script before the run's parent-death signal is set, without namespaces|sweep|setpriv|KILL|137"
  "KILL of the script mid-run|any|kill|KILL|137"
  "KILL of the script mid-run, as root without CAP_SYS_ADMIN (a container)|container|kill|KILL|137"
  "KILL of the script mid-run, without namespaces|sweep|kill|KILL|137"
  "INT twice, the test ignores TERM: a line at once, then the run ends at once|any|second-int|INT|130"
  "INT twice, the test ignores TERM, without namespaces|sweep|second-int|INT|130"
  "TERM mid-run, the display and the bus outlive the command's way out|any|services-after|TERM|143"
  "TERM mid-run, the display and the bus outlive the command's way out, without namespaces|sweep|services-after|TERM|143"
  "DISPLAY set, as in a desktop terminal: the run's own display|any|display|-|3"
  "DISPLAY set, without namespaces: the run's own display|sweep|display|-|3"
  "VELTROM_TEST_DISPLAY: the display asked for|any|asked-display|-|3"
  "under xvfb-run -a, the run's own display|any|xvfb-run|-|3"
  "a TMPDIR with a space and , ; = %|any|bus|-|3"
  "a TMPDIR with a space and , ; = %, without namespaces|sweep|bus|-|3"
  "a HOME of its own, nothing written there|any|home|-|3"
  "ctest's JUnit report written to /tmp|any|junit|-|0"
  "the caller's TMPDIR, with /tmp read-only, without namespaces|sweep|read-only-tmp|-|3"
  "the caller's TMPDIR full, without namespaces: one line, and nothing left|sweep|full-tmp|-|1"
  "a TMPDIR too long for a socket's path, without namespaces: the run's in /tmp, with its Secret Service|sweep|long-tmp|-|3"
  "a Secret Service that ends as it starts: one line, and the command starts|any|keyring-ends|-|3"
  "a Secret Service whose wait fails first: one line, and the command starts|any|keyring-wait|-|3"
  "a display server that cannot start: what it said, and the command runs without a display|any|xvfb-fails|-|3"
  "a session bus that cannot start: what it said, and the command runs without a bus|any|bus-fails|-|3"
  "under fakeroot, the command runs|any|fakeroot|-|3"
  "under fakeroot, without namespaces, the command runs|sweep|fakeroot|-|3"
  "GDK_BACKEND=wayland, GDK_SCALE=2 and GDK_DPI_SCALE=2 stay out of the run|any|gdk|-|3"
  "a process that ignores TERM at the command's end: named and KILLed within seconds|any|leftover|-|3"
  "a process that ignores TERM at the command's end, without namespaces|sweep|leftover|-|3"
  "another user reaches neither the run's display nor its bus|any|other-user|-|3"
  "another user reaches neither the run's display nor its bus, without namespaces|sweep|other-user|-|3"
  "started from its own folder as bash test-env.sh|any|no-slash|-|3"
  "TERM mid-run, a run inside the run, its test's own way out takes 6 s|any|nested|TERM|143"
  "TERM mid-run, a run inside the run under a shell, its test's own way out takes 6 s|any|nested-shell|TERM|143"
  "TERM mid-run, a run inside the run, without namespaces|sweep|nested-shell|TERM|143"
  "TERM mid-run, three deep, its test's own way out takes 6 s|any|nested-3|TERM|143"
  "TERM mid-run, three deep, without namespaces|sweep|nested-3|TERM|143"
  "TERM mid-run, a run inside the run under env -i, its test's own way out takes 6 s|any|nested-env|TERM|143"
  "TERM mid-run, a run inside the run under env -i, without namespaces|sweep|nested-env|TERM|143"
  "TERM mid-run, a run as another user inside the run, its test's own way out takes 6 s|ns|nested-user|TERM|143"
  "TERM mid-run, a run as another user inside the run, without namespaces|sweep|nested-user|TERM|143"
  "TERM mid-run, a test whose own way out writes 256 KiB|any|loud-way-out|TERM|143"
  "TERM mid-run, a test whose own way out writes 256 KiB, without namespaces|sweep|loud-way-out|TERM|143"
  "KILL of the script as it starts the run: nothing of the run 3 s later|any|kill-start-0|KILL|137"
  "KILL of the script 5 ms after it starts the run|any|kill-start-5|KILL|137"
  "KILL of the script 10 ms after it starts the run|any|kill-start-10|KILL|137"
  "KILL of the script 20 ms after it starts the run|any|kill-start-20|KILL|137"
  "KILL of the script as it starts the run, without namespaces: nothing of the run 3 s later, no folder|sweep|kill-start-0|KILL|137"
  "KILL of the script 5 ms after it starts the run, without namespaces|sweep|kill-start-5|KILL|137"
  "KILL of the script 10 ms after it starts the run, without namespaces|sweep|kill-start-10|KILL|137"
  "KILL of the script 20 ms after it starts the run, without namespaces|sweep|kill-start-20|KILL|137"
  "KILL of the script as it starts the run, the process that made its life pipe 2 s late to end, without namespaces: nothing of the run 3 s later|sweep|kill-start-traced|KILL|137"
  "started by bash -m at a terminal: the command runs, its status the run's|any|job-control|-|3"
  "started by bash -m at a terminal, without namespaces|sweep|job-control|-|3"
  "SHELLOPTS=monitor:xtrace exported: the command runs, its status the run's|any|shell-options|-|3"
  "SHELLOPTS=monitor:xtrace exported, without namespaces|sweep|shell-options|-|3"
  "the number of a display server that did not start, handed on: no signal reaches its new process|reuse|reuse-xvfb|-|3"
  "the number of a Secret Service that did not start, handed on: no signal reaches its new process|reuse|reuse-keyring|-|3"
  "the number of a pipe's reader that ended at the run's end, handed on: no signal reaches its new process|reuse|reuse-reader|-|3"
  "the number of a display server that ended at once, handed on before the run reads anything of it: no signal reaches its new process|reuse|reuse-at-once|-|3"
  "INT while the script waits for the end of a command it read: the run ends, the command not started|any|readlink-late|INT|130"
  "INT while the script waits for the end of a command it read, without namespaces|sweep|readlink-late|INT|130"
  "KILL of the run's first process mid-run, without namespaces: nothing of the run 3 s later|sweep|kill-first|KILL|137"
  "standard error closed by the caller, without namespaces: the command runs|sweep|closed-stderr|-|3"
  "SHELLOPTS=monitor exported: a bash command that reads an unset variable runs as the caller's|any|unset-variable|-|3"
  "SHELLOPTS=monitor exported, a bash command that reads an unset variable, without namespaces|sweep|unset-variable|-|3"
  "INT, TERM and HUP blocked by the caller: TERM mid-run ends the run; the command starts with INT and QUIT at their defaults, nothing blocked|any|blocked|TERM|143"
  "INT, TERM and HUP blocked by the caller, without namespaces|sweep|blocked|TERM|143"
)
# The processes of PID namespace $1, as " <pid>" each, if it is still the run of row folder $2. The
# kernel gives a namespace's identity to a new one as soon as it has ended: one with the same
# identity whose first process (its 1) names no $2 or $2.project among its arguments is another
# row's run.
in_namespace() {
  local pids pid nspid arg other
  local -a args
  pids=$(find /proc/[0-9]*/ns/pid -maxdepth 0 -printf '%l %p\n' 2>/dev/null |
    awk -v ns="$1" '$1 == ns { split($2, path, "/"); printf "%s,", path[3] }')
  [ -n "$pids" ] || return 0
  for pid in ${pids//,/ }; do
    nspid=$(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status" 2>/dev/null) || continue
    [ "$nspid" = 1 ] || continue
    # (A first process that has ended has no arguments left: the rest goes with it.)
    { mapfile -d '' args <"/proc/$pid/cmdline"; } 2>/dev/null || args=()
    other=${#args[@]}
    for arg in "${args[@]}"; do [[ $arg != "$2" && $arg != "$2.project" ]] || other=0; done
    [ "$other" = 0 ] || return 0
  done
  { ps -o pid=,stat= -p "${pids%,}" || true; } | awk '$2 !~ /^Z/ { printf " %s", $1 }'
}
# The processes whose environment holds VELTROM_TEST_CASE=$1 (every process of a row's run), as
# " <pid>" each, zombies aside.
of_case() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ//[^0-9]/}
    if grep -qzxF "VELTROM_TEST_CASE=$1" "$environ" 2>/dev/null && running "$pid"; then printf ' %s' "$pid"; fi
  done
}
# Whether the row's run is where its signal is due: the command told its run and each process that
# carries the mark runs, or for xvfb, the display server has made its socket. (Reads run_case's.)
row_started() {
  if [ "$ending" = xvfb ]; then
    [ -s "$at.xvfb" ]
  else
    [ -s "$at.run" ] && [ "$(pgrep -c -f "^$mark")" -ge "$marked" ]
  fi
}
# One row: its lines on standard output, its failures in case<n>.failed, and its name as it starts
# and its time as it ends on descriptor 3 (the test's output, shown also when the test times out).
run_case() {
  local n=$1 name namespaces ending signal want at mark path script start_in status errors left tmpdir runs_in ended delay
  local first ignored blocked
  local number canary started=$SECONDS
  IFS='|' read -r name namespaces ending signal want <<<"$2"
  echo "started: $name" >&3
  at=$work/case$n
  mark="veltrom-test-env-case-$$-$n-run"
  path=$PATH
  case $ending in
    setsid | mkdir | xvfb | readlink | bwrap | setpriv) path=$work/slow/$ending:$PATH ;;
    stubborn-bus) path=$work/slow/bus:$PATH ;;
    slow-listing) path=$work/slow/ps:$PATH ;;
    keyring-ends) path=$work/slow/keyring:$PATH ;;
    keyring-wait | xvfb-fails | bus-fails | readlink-late) path=$work/slow/$ending:$PATH ;;
  esac
  case $ending in
    kill-start-*) path=$work/slow/kill-start:$PATH ;;
    reuse-xvfb) path=$work/slow/xvfb-fails:$PATH ;;
    reuse-at-once) path=$work/slow/xvfb-at-once:$work/slow/trace-first:$PATH ;;
    reuse-keyring) path=$work/slow/keyring:$PATH ;;
  esac
  [[ $namespaces != @(sweep|reuse) ]] || path=$work/slow/no-namespace:$path
  local -a run=(bash "$work/command.sh" "$at" "$mark" "$ending") prefix=() environment=() options=()
  if [ "$ending" = nested-user ]; then
    # Another user's run reaches its files only in a folder of its own.
    at=$shared/case$n
    mkdir -m 755 "$at.scripts"
    install -m 755 "$work/command.sh" "$work/hand_on.sh" "$test_env" "${test_env%/*}/end-processes.sh" "$at.scripts/"
    run[1]=$at.scripts/command.sh
    run[2]=$at
  fi
  if [[ $ending == @(own-session|test-way-out|nested*|loud-way-out|junit) ]]; then
    mkdir -m 777 "$at.project"
    printf 'add_test(command bash "%s" "%s" "%s" "%s")\n' "${run[@]:1}" >"$at.project/CTestTestfile.cmake"
    run=("$ctest" --test-dir "$at.project")
  fi
  # The caller's TMPDIR, the row's own.
  tmpdir=$rows_tmp/case$n
  [ "$ending" != bus ] || tmpdir="$rows_tmp/case$n dir,;=%"
  if [ "$ending" = long-tmp ]; then
    # With the run's folder and its runtime folder's socket, longer than a socket's path holds.
    tmpdir+=/l
    while [ ${#tmpdir} -lt 100 ]; do tmpdir+=l; done
  fi
  mkdir -p "$tmpdir"
  start_in=$work
  local script_path=$test_env
  case $ending in
    junit) run+=(--output-junit "/tmp/$mark.xml") ;;
    # As the command, and as what a shell runs (`make check`).
    nested) run=(bash "$test_env" "${run[@]}") ;;
    nested-3) run=(bash "$test_env" bash "$test_env" "${run[@]}") ;;
    nested-env) run=(bash "$test_env" env -i PATH="$PATH" bash "$test_env" "${run[@]}") ;;
    nested-user)
      # (The run's own display and bus are written down, to be told from the inner run's.)
      # shellcheck disable=SC2016 # expanded by that shell
      run=(bash "$test_env" sh -c 'echo "$DISPLAY $DBUS_SESSION_BUS_ADDRESS" >"$0.outer" && exec "$@"' "$at"
        setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$path" bash "$at.scripts/test-env.sh" "${run[@]}")
      ;;
    nested-shell)
      # shellcheck disable=SC2016 # expanded by that shell
      run=(sh -c 'bash "$0" "$@"; :' "$test_env" "${run[@]}")
      ;;
    xvfb-run)
      # xvfb-run itself passes its authority file, made in its TMPDIR, to Xvfb unquoted: it has
      # a TMPDIR without spaces, and the script the row's own (a checkout's path may hold one).
      # shellcheck disable=SC2016 # expanded by that shell
      prefix=(env TMPDIR=/tmp xvfb-run -a sh -c 'echo "$DISPLAY" >"$0.caller" && TMPDIR=$1 && shift &&
        exec env TMPDIR="$TMPDIR" "$@"' "$at" "$tmpdir")
      ;;
    asked-display) environment=(VELTROM_TEST_DISPLAY=:9998) ;;
    kill-start-traced)
      environment=("VELTROM_TEST_DELAY=0")
      path=$work/slow/kill-start:$work/slow/readlink-trace:$path
      ;;
    kill-start-*)
      # (In seconds; 0 at once.)
      delay=0
      [ "${ending#kill-start-}" = 0 ] || printf -v delay '0.%03d' "${ending#kill-start-}"
      environment=("VELTROM_TEST_DELAY=$delay")
      ;;
    shell-options) environment=(SHELLOPTS=monitor:xtrace) ;;
    unset-variable) environment=(SHELLOPTS=monitor) ;;
    blocked) environment=(VELTROM_TEST_BLOCK=1) ;;
    # (Python's own output then goes nowhere.)
    closed-stderr) prefix=(sh -c 'exec "$@" 2>&-' sh) ;;
    job-control)
      # bash -m on a terminal of its own, which passes on the script's status.
      options=(-m)
      prefix=("$python" -c 'import os, pty, sys
sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))')
      ;;
    reuse-*)
      # The row's own PID namespace (as a user, inside a user namespace of its own, which lets it
      # set the next number too); before it ends with the script's shell, whether the canary still
      # runs is written down.
      # shellcheck disable=SC2016 # expanded by that shell
      prefix=("${reuse_namespace[@]}" sh -c 's=0 && "$@" || s=$?
        { read -r word pid <"$0.canary" && [ "$word" = pid ] && tr "\0" " " <"/proc/$pid/cmdline" | grep -qF "$0.canary" &&
          echo "still running"; } >"$0.canary-end" 2>/dev/null
        exit $s' "$at")
      ;;
    gdk) environment=(GDK_BACKEND=wayland GDK_SCALE=2 GDK_DPI_SCALE=2 WAYLAND_DISPLAY=wayland-veltrom-test) ;;
    fakeroot) prefix=(fakeroot --) ;;
    home)
      mkdir "$at.home"
      environment=(HOME="$at.home")
      ;;
    no-slash)
      start_in=${test_env%/*}
      script_path=${test_env##*/}
      ;;
    readlink | readlink-late)
      script_path=$at.test-env.sh
      ln -s "$test_env" "$script_path"
      ;;
    full-tmp)
      # The caller's TMPDIR, a small filesystem filled up; what is left in it once the script has
      # ended goes to <TMPDIR>.left.
      prefix=(unshare --mount --propagation private)
      [ "$(id -u)" = 0 ] || prefix=(unshare --user --map-root-user --mount --propagation private)
      # shellcheck disable=SC2016 # expanded by that shell
      prefix+=(sh -c 'mount -t tmpfs -o size=64k tmpfs "$0" && { head -c 131072 /dev/zero >"$0/fill" 2>/dev/null || :; } &&
        s=0 && env TMPDIR="$0" "$@" || s=$?; ls -A "$0" >"$0.left"; exit $s' "$tmpdir")
      ;;
    read-only-tmp)
      prefix=(unshare --mount --propagation private)
      [ "$(id -u)" = 0 ] || prefix=(unshare --user --map-root-user --mount --propagation private)
      # (The test's folder and the caller's TMPDIR stay writable wherever they are, /tmp included.
      # What is mounted below /tmp, a run's own X sockets' folder, goes with it.)
      # shellcheck disable=SC2016 # expanded by that shell
      prefix+=(sh -c 'mount --rbind /tmp /tmp && mount --bind "$0" "$0" && mount --bind "$1" "$1" &&
        mount -o remount,bind,ro /tmp && t=$1 && shift && exec env TMPDIR="$t" "$@"' "$work" "$tmpdir")
      ;;
  esac
  [ "$namespaces" != container ] || prefix=("${container_root[@]}")
  # A signal may be ignored on entry (a job started in the background by a shell): the script is
  # started through one that restores the default handling of INT and QUIT (and with
  # VELTROM_TEST_BLOCK, blocks INT, TERM and HUP), and tells its own id.
  (cd "$start_in" && VELTROM_TEST_CASE=$at VELTROM_TEST_SIGNAL=$signal PATH=$path TMPDIR=$tmpdir exec env \
    "${environment[@]}" "${prefix[@]}" "$python" -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGQUIT, signal.SIG_DFL)
if os.environ.pop("VELTROM_TEST_BLOCK", ""):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
os.environ["VELTROM_TEST_SCRIPT"] = str(os.getpid())
os.execvp(sys.argv[1], sys.argv[1:])' bash "${options[@]}" "$script_path" "${run[@]}" >"$at.out" 2>"$at.err" 3>&-) &
  script=$!
  echo "$script" >"$at.script"
  if [[ $ending == @(mid-run|own-group|own-session|slow-listing|way-out|test-way-out|nested*|loud-way-out|xvfb|kill|second-int|services-after|kill-first|blocked) ]]; then
    marked=1
    [[ $ending != @(own-group|own-session) ]] || marked=2
    deadline=$((SECONDS + 60))
    until row_started; do
      if [ "$SECONDS" -ge "$deadline" ]; then
        fail "$name: the command did not start"
        break
      fi
      sleep 0.1
    done
    if [ "$ending" = kill-first ]; then
      # The run's first process, which leads the command's session (the command's second line).
      first=$(sed -n 2p "$at.run" 2>/dev/null)
      if [ -z "$first" ] || ! kill -s "$signal" "$first"; then fail "$name: no first process to KILL ('$first')"; fi
    else
      kill -s "$signal" "$script"
    fi
  fi
  if [ "$ending" = second-int ]; then
    # The line at once, and the end at once after the second INT.
    deadline=$((SECONDS + 5))
    until grep -q "Ctrl-C again ends them now" "$at.err" || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
    grep -q "Ctrl-C again ends them now" "$at.err" || fail "$name: nothing said within 5 s of the first INT"
    kill -s INT "$script"
    deadline=$((SECONDS + 10))
    while kill -0 "$script" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if kill -0 "$script" 2>/dev/null; then fail "$name: the script still runs 10 s after the second INT"; fi
  fi
  deadline=$((SECONDS + 120))
  while kill -0 "$script" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$script" 2>/dev/null; then
    fail "$name: the script is still running after 120 s"
    pkill -KILL -P "$script" || true
    kill -KILL "$script" || true
  fi
  status=0
  wait "$script" || status=$?
  rm -f "$at.script"
  [ "$status" = "$want" ] || fail "$name: status $status, not $want; it said: $(tail -n 5 "$at.err" "$at.out")"
  if [ "$ending" = kill-start-traced ] && [ ! -e "$at.traced" ]; then fail "$name: the script was not traced"; fi
  if [[ $ending == @(kill-start-*|kill-first) ]]; then
    # 3 s after the KILL (the whole seconds counted make it 3 to 4), nothing of the run is left.
    deadline=$((SECONDS + 4))
    while left=$(of_case "$at") && [ -n "$left" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if [ -n "$left" ]; then
      left=${left# }
      fail "$name: processes of the run 3 s after the script was KILLed: $(ps -o pid=,args= -p "${left// /,}" | paste -sd ';')"
      # shellcheck disable=SC2086 # one id a word
      kill -KILL $left 2>/dev/null || true
    fi
  fi
  # The script and what it sources ran into no error of their own on the way out, nor in a handler.
  if errors=$(grep -E '(^|/)(test-env|end-processes)\.sh: line [0-9]+: |trap: line [0-9]+: ' "$at.err"); then
    fail "$name: the script's errors: $errors"
  fi

  # What the run made, as told by the command, or by the slowed setsid or mkdir.
  home="" session="" display="" socket_identity="" authority="" temporary="" bus="" pid_namespace=""
  config="" display_number=""
  if [ -s "$at.run" ]; then
    { read -r home && read -r session && read -r display && read -r socket_identity && read -r authority &&
      read -r temporary && read -r bus && read -r pid_namespace && read -r config; } <"$at.run" || true
  fi
  # In namespaces the command sees its session by an id of that namespace.
  if [ "$pid_namespace" != "$own_namespace" ]; then session=""; fi
  if [[ $namespaces != @(sweep|reuse) ]] && [ "$have_namespaces" = 1 ] && [ -n "$pid_namespace" ] &&
    [ "$pid_namespace" = "$own_namespace" ]; then
    fail "$name: the command ran in the test's own PID namespace, though the machine gives namespaces"
  fi
  if [ "$namespaces" = sweep ] && [ -n "$pid_namespace" ] && [ "$pid_namespace" != "$own_namespace" ]; then
    fail "$name: the command ran in a PID namespace of its own, though unshare was refused"
  fi
  if [ -s "$at.early" ]; then read -r session home <"$at.early"; fi
  if [ -s "$at.made" ]; then read -r home <"$at.made"; fi
  if [ -s "$at.xvfb" ]; then
    read -r display_number session pid_namespace <"$at.xvfb" || true
    if [ "$pid_namespace" != "$own_namespace" ]; then session=""; fi
  fi
  # Nothing of the run's own PID namespace goes on (the kernel ends it with its first process).
  if [ -n "$pid_namespace" ] && [ "$pid_namespace" != "$own_namespace" ]; then
    deadline=$((SECONDS + 10))
    while left=$(in_namespace "$pid_namespace" "$at") && [ -n "$left" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if [ -n "$left" ]; then
      fail "$name: processes of the run's namespace are left:$left"
      # shellcheck disable=SC2086 # one id a word
      kill -KILL $left 2>/dev/null || true
    fi
  fi
  case $ending in
    exit | mid-run | own-group | own-session | slow-listing | stopped-display | stubborn-bus | way-out | \
      test-way-out | xvfb-run | junit | read-only-tmp | no-slash | nested* | loud-way-out | kill | second-int | \
      services-after | display | asked-display | bus | home | long-tmp | keyring-ends | keyring-wait | other-user | \
      gdk | fakeroot | xvfb-fails | bus-fails | leftover | reuse-* | job-control | shell-options | kill-first | \
      closed-stderr | unset-variable | blocked)
      [ -n "$temporary" ] || fail "$name: the command did not tell its run" ;;
    xvfb) [ -n "$display_number" ] || fail "$name: the stand-in display server told no display" ;;
    readlink | bwrap) [ -e "$at.reached" ] || fail "$name: the slowed $ending was not reached" ;;
    readlink-late)
      [ -e "$at.reached" ] || fail "$name: the slowed readlink was not reached"
      [ ! -e "$at.run" ] || fail "$name: the command ran"
      ;;
    full-tmp) ;;
    *) [ -n "$home" ] || fail "$name: the slowed $ending was not reached" ;;
  esac
  # The run's first process, left without the script, ends by itself.
  if [[ $ending == @(setpriv|kill) ]] && [ -n "$session" ]; then
    deadline=$((SECONDS + 30))
    while running "$session" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if running "$session"; then fail "$name: the run goes on after the script was KILLed"; fi
  fi
  if [[ $ending == reuse-* ]]; then
    number="" canary=""
    case $ending in
      reuse-xvfb | reuse-at-once) number=$(cat "$at.xvfb-number" 2>/dev/null) ;;
      reuse-keyring) number=$(cat "$at.keyring" 2>/dev/null) ;;
      reuse-reader) number=$(cat "$at.reader-number" 2>/dev/null) ;;
    esac
    read -r _ canary <"$at.canary" 2>/dev/null || true
    [ "$ending" != reuse-at-once ] || [ -e "$at.traced" ] || fail "$name: the run's first process was not traced"
    if [ -z "$number" ] || [ "$canary" != "$number" ]; then
      fail "$name: the number '$number' was not handed on: the canary had '$canary'; it said: $(tail -n 5 "$at.err")"
    elif grep -q '^signal' "$at.canary"; then
      fail "$name: the process given number $number got from the run: $(grep '^signal' "$at.canary" | paste -sd ' ')"
    elif [ "$(cat "$at.canary-end" 2>/dev/null)" != "still running" ]; then
      fail "$name: the process given number $number was ended by the run"
    fi
  fi
  if [ "$ending" = junit ] && [ ! -s "/tmp/$mark.xml" ]; then fail "$name: ctest's report /tmp/$mark.xml is not there"; fi
  rm -f "/tmp/$mark.xml"
  if [ "$ending" = full-tmp ]; then
    grep -q "^test-env.sh: cannot write .*: No space left on device$" "$at.err" ||
      fail "$name: no line said that the run's folder cannot be written; it said: $(tail -n 5 "$at.err")"
    left=$(grep -vx fill "$tmpdir.left" 2>/dev/null || true)
    if [ ! -s "$tmpdir.left" ] || [ -n "$left" ]; then fail "$name: left in the caller's TMPDIR: '$left'"; fi
  fi
  if [ "$ending" = long-tmp ]; then
    [ "${home%/*}" = /tmp ] || fail "$name: the run's folder $home is not in /tmp"
    if [ "$have_keyring" = 1 ] && [ "$(cat "$at.secrets" 2>/dev/null)" != "(true,)" ]; then
      fail "$name: the run's Secret Service is not on its bus; the script said: $(tail -n 5 "$at.err")"
    fi
  fi
  if [[ $ending == keyring-@(ends|wait) ]]; then
    grep -q "^test-env.sh: the Secret Service did not start; the run goes on without one" "$at.err" ||
      fail "$name: no line said that the Secret Service did not start; it said: $(tail -n 5 "$at.err")"
    # The command is started once the service has ended, not after the script's 60 s for its name.
    if [ -e "$at.keyring" ] && [ -e "$at.run" ] &&
      [ $(($(stat -c %Y "$at.run") - $(stat -c %Y "$at.keyring"))) -ge 30 ]; then
      fail "$name: the command started $(($(stat -c %Y "$at.run") - $(stat -c %Y "$at.keyring"))) s after the Secret Service ended"
    fi
    [ "$ending" != keyring-ends ] || [ -e "$at.keyring" ] || fail "$name: the stand-in Secret Service was not started"
  fi
  if [ "$ending" = keyring-wait ]; then
    grep -qx "  stand-in: the wait failed" "$at.err" || fail "$name: the wait's failure was not shown; it said: $(tail -n 5 "$at.err")"
  fi
  case $ending in
    xvfb-fails)
      if ! { grep -q "^test-env.sh: Xvfb did not start; the run has no display" "$at.err" &&
        grep -qx "  Fatal server error: stand-in display server cannot start" "$at.err"; }; then
        fail "$name: no line said that the display did not start, and why; it said: $(tail -n 5 "$at.err")"
      fi
      [ -z "$display" ] || fail "$name: the command had display '$display'"
      ;;
    bus-fails)
      if ! { grep -q "^test-env.sh: dbus-daemon did not start; the run has no session bus" "$at.err" &&
        grep -qx "  stand-in bus: cannot start" "$at.err"; }; then
        fail "$name: no line said that the bus did not start, and why; it said: $(tail -n 5 "$at.err")"
      fi
      [ "$bus" = unix:path=/nonexistent/veltrom-test-bus ] || fail "$name: the command had bus '$bus'"
      ;;
    gdk) [ ! -s "$at.gdk" ] || fail "$name: the caller's display settings reached the run: $(cat "$at.gdk")" ;;
    other-user) [ ! -s "$at.reached" ] || fail "$name: $(paste -sd ';' "$at.reached")" ;;
    leftover)
      grep -Eq "^test-env.sh: still running 5 s after they were told to end, now KILLed: [0-9]+ \(sleep\)$" "$at.err" ||
        fail "$name: the leftover was not named; it said: $(tail -n 5 "$at.err")"
      # Not the minute a run cut short gives: from the command's end to the script's.
      ended=$(($(date +%s) - $(stat -c %Y "$at.run")))
      [ "$ended" -lt 45 ] || fail "$name: the script ended $ended s after the command"
      ;;
    fakeroot) [ "$(cat "$at.fakeroot" 2>/dev/null)" = 0 ] || fail "$name: the command did not run under fakeroot" ;;
    blocked)
      # Neither INT (2) nor QUIT (3) ignored; none of HUP (1), INT, QUIT and TERM (15) blocked.
      ignored=$(awk '$1 == "SigIgn:" { print "0x" $2 }' "$at.signals" 2>/dev/null)
      blocked=$(awk '$1 == "SigBlk:" { print "0x" $2 }' "$at.signals" 2>/dev/null)
      if [ -z "$ignored" ] || [ -z "$blocked" ] || ((ignored & 0x6 || blocked & 0x4007)); then
        fail "$name: the command started with $(paste -sd ' ' "$at.signals" 2>/dev/null)"
      fi
      ;;
  esac
  if [ "$ending" = read-only-tmp ]; then
    [[ $temporary == "$tmpdir"/* ]] || fail "$name: the command's temporary folder $temporary is not in the caller's TMPDIR"
    left=$(compgen -G "$tmpdir/*" || true)
    [ -z "$left" ] || fail "$name: left in the caller's TMPDIR: $left"
  fi
  # A folder in the run's namespace (/veltrom-test-run...) goes with it, as checked above; outside
  # it, that path is another run's (this test's own, inside `make check`).
  run_home=$home
  if [[ $home == /veltrom-test-run* ]]; then home=""; fi
  if [[ $temporary == /veltrom-test-run/* ]]; then temporary_outside=""; else temporary_outside=$temporary; fi
  if [ -n "$home" ] && [ -e "$home" ]; then
    fail "$name: $home is left"
    rm -rf "$home"
  fi
  if [ -n "$session" ]; then
    left=$(left_in_session "$session")
    if running "$session" && [[ " $left " != *" $session "* ]]; then left="$left $session"; fi
    if [ -n "$left" ]; then
      fail "$name: processes of the run are left:$left"
      # shellcheck disable=SC2086 # one id a word
      kill -KILL $left 2>/dev/null || true
    fi
  fi
  # (A KILL of the script leaves the kernel, or the first process, to end the rest.)
  deadline=$((SECONDS + 10))
  while [ "$ending" = kill ] && pgrep -f "^$mark" >/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if pgrep -f "^$mark" >/dev/null; then
    fail "$name: the command's process is left"
    pkill -KILL -f "^$mark" || true
  fi
  # The machine's /tmp is the run's: what a test writes there stays.
  if [ "$ending" = own-session ] && [ ! -e "/tmp/$mark" ]; then
    fail "$name: the file the test wrote to /tmp/$mark is not there"
  fi
  rm -f "/tmp/$mark"
  if [ -e "$at.outside" ]; then
    fail "$name: the file the command gives back on its way out is left"
  fi
  if [ -n "$display" ] && [ -n "$socket_identity" ] &&
    [ "$(stat -c '%i %z' "/tmp/.X11-unix/X${display#:}" 2>/dev/null)" = "$socket_identity" ]; then
    fail "$name: the socket of display $display is left"
    rm -f "/tmp/.X11-unix/X${display#:}"
  fi
  case $ending in
    services-after) [ -e "$at.services" ] || fail "$name: the display or the bus was gone in the command's way out" ;;
    display) [ "$display" != :9999 ] || fail "$name: the command had the caller's display" ;;
    asked-display) [ "$display" = :9998 ] || fail "$name: the command had display $display, not the one asked for" ;;
    xvfb-run)
      if [ -z "$display" ] || [ "$display" = "$(cat "$at.caller" 2>/dev/null)" ]; then
        fail "$name: the command had display '$display', not one of the run's own"
      fi
      ;;
    home)
      left=$(find "$at.home" -mindepth 1 | head -3)
      [ -z "$left" ] || fail "$name: written to the caller's HOME: $left"
      ;;
    nested*)
      # The run's display, bus and folders, whatever the environment of the inner run; as another
      # user, ones of its own.
      if [ -z "$run_home" ] || [[ $config != "$run_home"/* ]]; then
        fail "$name: the command had no folders of the run's: '$run_home' '$config'"
      fi
      if [ "$have_xvfb" = 1 ] && { [[ $display != :[0-9]* ]] || [ "$display" = :9999 ]; }; then
        fail "$name: the command had no display of the run's: '$display'"
      fi
      if [ "$have_bus" = 1 ] && [[ $bus != unix:abstract=* ]]; then fail "$name: the command had no bus of the run's: '$bus'"; fi
      if [ "$ending" = nested-user ]; then
        read -r outer_display outer_bus <"$at.outer" || true
        [[ $run_home == /tmp/veltrom-test-env-* ]] || fail "$name: the other user's run has the folder '$run_home', not one of its own"
        [ "$display" != "$outer_display" ] || fail "$name: the other user's run had the root run's display $display"
        [ "$bus" != "$outer_bus" ] || fail "$name: the other user's run had the root run's bus $bus"
      fi
      ;;
  esac
  if [ "$ending" = stopped-display ] && [ -z "$display" ]; then
    fail "$name: the command had no display of the script's"
  fi
  if [ "$ending" = stubborn-bus ] && [ -z "$bus" ]; then
    fail "$name: the command had no bus of the script's"
  fi
  # unix:path=<socket>,guid=...
  bus_socket=""
  if [[ $bus == unix:path=* ]]; then
    bus_socket=${bus#unix:path=}
    bus_socket=${bus_socket%%,*}
  fi
  if [ -n "$bus_socket" ] && [ -e "$bus_socket" ]; then
    fail "$name: the bus's socket $bus_socket is left"
    rm -f "$bus_socket"
  fi
  if [ -n "$temporary_outside" ] && [ -e "$temporary_outside" ]; then
    fail "$name: the command's temporary folder $temporary is left"
    rm -rf "$temporary_outside"
  fi
  left=$(find "$tmpdir" -mindepth 1 -maxdepth 1 | head -3)
  [ -z "$left" ] || fail "$name: left in the caller's TMPDIR: $left"
  # (One in /veltrom-test-run went with the run's namespace; outside it, that is another run's.)
  if [ -n "$authority" ] && [[ $authority != /veltrom-test-run/* ]] && [ -e "$authority" ]; then
    fail "$name: the display's authority file $authority is left"
    rm -f "$authority"
  fi
  # A run inside the run, whatever its environment or user, writes its temporary files in the run's.
  runs_in=$tmpdir
  [[ $ending != @(long-tmp|nested-user) ]] || runs_in=/tmp
  if [ -n "$temporary" ] && [[ $temporary != @(/veltrom-test-run|"$runs_in"/veltrom-test-env-*)/* ]]; then
    fail "$name: the command's temporary folder $temporary is not in the run's folder"
  fi
  if [ -e "$work/case$n.failed" ]; then status=FAILED; else status=ok; fi
  echo "$status in $((SECONDS - started)) s: $name" >&3
}

# The rows' TMPDIRs, in a folder whose path is short wherever the test's own folder is: a run's
# folder is made in TMPDIR only while the sockets made in it fit in a socket's address.
rows_tmp=$(mktemp -d -p /tmp veltrom-cut-short-XXXXXX)
# A folder that another user reaches, for the run as that user (nobody) inside a root run.
no_other_user="only root runs a command as another user"
if [ "$(id -u)" = 0 ]; then
  # (In /tmp: the TMPDIR of a run this test runs in is its user's alone.)
  shared=$(mktemp -d -p /tmp)
  chmod 1777 "$shared"
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$shared"; then
    no_other_user="user 65534 cannot reach $shared"
    rm -rf "$shared"
    shared=""
  fi
fi

exec 3>&1
n=0
for case in "${cases[@]}"; do
  IFS='|' read -r name namespaces ending _ <<<"$case"
  n=$((n + 1))
  skip=""
  if [[ $namespaces == ns || $ending == @(read-only-tmp|full-tmp) ]] && [ "$have_namespaces" = 0 ]; then
    skip="the machine gives this user no namespaces"
  fi
  if [ "$namespaces" = container ] && [ ${#container_root[@]} = 0 ]; then
    skip="no namespace for root without CAP_SYS_ADMIN here (or not root, or no capsh)"
  fi
  if [[ $ending == @(display|xvfb-run|services-after) ]] && [ "$have_xvfb" = 0 ]; then skip="Xvfb is not installed"; fi
  if [[ $ending == @(bus|services-after) ]] && [ "$have_bus" = 0 ]; then skip="dbus-daemon is not installed"; fi
  if [[ $ending == @(stopped-display|xvfb-run) ]] && [ "$have_xvfb" = 0 ]; then skip="Xvfb is not installed"; fi
  if [ "$ending" = xvfb-run ] && { ! command -v xvfb-run || ! command -v xdpyinfo; } >/dev/null 2>&1; then
    skip="xvfb-run or xdpyinfo is not installed"
  fi
  if [[ $ending == @(stubborn-bus|keyring-ends) ]] && [ "$have_bus" = 0 ]; then skip="dbus-daemon is not installed"; fi
  if [ "$ending" = nested-user ] && [ -z "$shared" ]; then skip="$no_other_user"; fi
  if [ "$ending" = other-user ] && [ "$(id -u)" != 0 ]; then skip="only root runs a command as another user"; fi
  if [ "$ending" = other-user ] && { [ "$have_xvfb" = 0 ] || [ "$have_bus" = 0 ]; }; then skip="Xvfb or dbus-daemon is not installed"; fi
  if [ "$ending" = keyring-wait ] && [ "$have_keyring" = 0 ]; then skip="gnome-keyring-daemon or dbus-daemon is not installed"; fi
  if [ "$ending" = fakeroot ] && ! command -v fakeroot >/dev/null; then skip="fakeroot is not installed"; fi
  if [ "$namespaces" = reuse ] && [ ${#reuse_namespace[@]} = 0 ]; then
    skip="no PID namespace of the test's own here in which it sets the next number"
  fi
  if [[ $ending == @(reuse-at-once|kill-start-traced) ]] && [ "$have_strace" = 0 ]; then skip="strace is not installed, or cannot trace here"; fi
  if [ "$ending" = reuse-keyring ] && { [ "$have_bus" = 0 ] || ! command -v gdbus >/dev/null; }; then
    skip="dbus-daemon or gdbus is not installed"
  fi
  if [ -n "$skip" ]; then
    echo "skipped: $name ($skip)"
    continue
  fi
  # As many rows at once as the machine has processors.
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  run_case "$n" "$case" >"$work/case$n.log" 2>&1 &
  rows+=($!)
done
for pid in "${rows[@]}"; do wait "$pid" || true; done
rows=()
failures=0
# No command: the usage on standard error, status 2; --help: the usage, status 0; no run either way.
for usage in "|2|2" "--help|0|1"; do
  IFS='|' read -r argument want output <<<"$usage"
  status=0
  bash "$test_env" ${argument:+"$argument"} >"$work/usage.1" 2>"$work/usage.2" || status=$?
  if [ "$status" != "$want" ] || ! grep -q "^usage: scripts/test-env.sh COMMAND" "$work/usage.$output"; then
    echo "FAIL: test-env.sh ${argument:-with no command}: status $status, not $want; it said: $(cat "$work/usage.1" "$work/usage.2")"
    failures=$((failures + 1))
  fi
done
for log in "$work"/case*.log; do [ ! -s "$log" ] || cat "$log"; done
for list in "$work"/case*.failed; do
  [ -e "$list" ] || continue
  failures=$((failures + $(wc -l <"$list")))
done
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "passed: ${#cases[@]} ways to end a run"
