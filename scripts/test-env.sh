#!/usr/bin/env bash
# Runs a command in a test run of its own, from any folder:
#   scripts/test-env.sh COMMAND [ARGS...]
# The run has its own X display (Xvfb), its own D-Bus session bus with an unlocked Secret Service
# (gnome-keyring) on it, each when installed, and its own folder (0700) holding XDG_CONFIG_HOME,
# XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR, TMPDIR and TEST_TMPDIR. Nothing
# of the caller's display or bus is handed on, nor the caller's display settings (GDK_BACKEND,
# GDK_SCALE, GDK_DPI_SCALE, WAYLAND_DISPLAY): with VELTROM_TEST_DISPLAY set (say to $DISPLAY), the
# tests run on that display instead of the run's own. HOME stays the caller's, so that what reads
# its own settings there (git, ccache, Python's user packages) finds them as in the caller's shell;
# what keeps its files by the XDG folders (GLib, GTK, WebKit, GStreamer, fontconfig's cache, the
# program) keeps them in the run's. A display server, bus or Secret Service that does not start is
# told with what it said (its output is kept in the run's folder) and the run goes on without it.
# The command starts as a shell starts one it waits for: INT and QUIT at their defaults unless the
# caller ignored them, and the shell options that the caller exports (SHELLOPTS, BASHOPTS), not
# the script's own; the signals that end a run (HUP, INT, TERM), and QUIT, are unblocked, for the
# script and the run, whatever the caller blocked (a QUIT to the script itself ends nothing: it
# has no handler for it, and bash does not act on it). Exits with the command's status, or 128 +
# the signal's number when cut short (an INT at any moment of its start included).
#
# The one rule: the run lives in a PID namespace of its own (bubblewrap), and ends with it.
# - Root gets a plain PID and mount namespace; a user, or root without CAP_SYS_ADMIN (a container),
#   gets them inside a user namespace that maps it to itself. Who is root is what the kernel says
#   (/proc/self/status), not what getuid() answers: under fakeroot a user stays a user, and
#   bubblewrap is started without fakeroot's preload (the command gets it back). The namespace's
#   first process is this script (the "first process"); bubblewrap KILLs it when the script that
#   started it dies, even by KILL, and the kernel then ends every process of the namespace. (A
#   first process whose script died before bubblewrap had armed that finds it so at once, by a
#   pipe that only the script held open, and ends.) The
#   namespace's root is a tmpfs of bubblewrap's with the machine's tree bound on it entry by entry
#   (what is mounted under them later reaches the run), and the run's folder, /veltrom-test-run, is
#   a tmpfs there: it is on no disk, and goes with the namespace, so a KILL leaves nothing.
# - Xvfb listens on its abstract socket only (-nolisten unix) and the bus on unix:abstract=:
#   neither makes a file, so neither leaves one. Abstract sockets are reached from the whole
#   network namespace, which the run shares with the machine: only the run's user gets in. Xvfb
#   takes a client that shows the cookie of the run's authority file (XAUTHORITY, in the run's
#   folder), and the bus one that the kernel's credentials show to be the bus's own user (D-Bus's
#   EXTERNAL; root's bus lets no other user in).
# - At the command's end, and when cut short (INT, TERM or HUP to the script), the first process
#   tells every process of the run but the display, the bus and the keyring (TERM, and CONT to
#   those stopped), and reads the pipes they write to so that a way out that writes is not held.
#   It gives them 5 s after the command's end, and up to 60 s for their own ways out when cut
#   short; those still there then are named and KILLed, and the services go after them. On INT
#   the script says so at once; a second INT KILLs the run at once.
# - Where the machine gives no namespace (no bubblewrap, or namespaces refused), the script says so
#   and the run is a session of its own instead (setsid), with its folder in the caller's TMPDIR
#   (/tmp where that cannot be written, or where its path leaves no room for the sockets of the
#   run's services): it is told the same way, and what is left of the session after the grace is
#   KILLed, but what a test moved to a session of its own is not reached. The first process makes
#   the folder, learns of the script's death by a parent-death signal (TERM) and ends the run,
#   folder included (or, where the script died before that signal was set, by the same pipe, and
#   ends before it makes anything). A first process that dies (a KILL from outside) leaves the
#   rest of its session to the script, which KILLs it.
# - Every process the run signals is signalled only while it is still the one it started (its
#   number and start time, as the process itself told them before it ran its program), and a
#   session's processes only while the session is still the run's: its leader is still the one
#   started, or has ended and no other process has its number (the kernel hands out no number that
#   a session still has). A number whose process has been reaped is free, and the kernel hands it
#   to the next process.
# - A run started inside a run by its user (by its command or anything under it, also under
#   `env -i`) makes nothing of its own: it finds the run by its first process (the PID namespace's
#   first, or the session's leader), reads the display and the bus from the run's folder, and runs
#   its command there. Another user, who cannot enter the run's folder nor reach its display and
#   bus, gets a run of its own (inside a root run's namespace, one without a namespace: bubblewrap
#   cannot mount a /proc there for another user). VELTROM_TEST_ENV_OWN_RUN=1 asks for a run of its
#   own also for the run's user (the script's own test does); it gets a namespace inside the run's.
# shellcheck disable=SC2317 # the handlers run from the traps
# Whatever shell options the caller exports (SHELLOPTS) or starts bash with: without job control, a
# background job stays in the script's process group, so setsid starts the run's session in the
# process the script waits for rather than in one it forks and leaves; and no trace of the script's
# own commands mixes with the outputs it reads.
set +m +x
#
# Until its handlers are in place the script starts no process that it waits for, and never waits
# for a command substitution: bash takes an INT that comes while it waits for a child that then
# ends by itself as the child's, and goes on (a handler or not, for a command substitution).

# The shell options that the caller exports (SHELLOPTS, BASHOPTS), as its environment has them:
# bash exports them with its own options in them from then on, so the script keeps them to itself
# and gives the command the caller's (caller_options: env's words for them, none where the caller
# exports neither).
caller_options=()
while IFS= read -r -d '' line; do
  case $line in SHELLOPTS=* | BASHOPTS=*) caller_options+=("$line") ;; esac
done </proc/self/environ
export -n SHELLOPTS BASHOPTS
# A signal that the caller blocked stays blocked in what it starts: the script starts again with
# the signals that end a run (HUP, INT, TERM), and QUIT, unblocked, each still ignored where the
# caller ignored it, so that it takes them and its command gets them as a shell gives them. (bash
# cannot unblock a signal; env's --default-signal unblocks it too.)
blocked=0 ignored=0
while read -r key value; do
  case $key in
    SigBlk:) blocked=$((16#$value)) ;;
    SigIgn:) ignored=$((16#$value)) ;;
  esac
done </proc/self/status
unblock="" keep=""
for signal in HUP:1 INT:2 QUIT:3 TERM:15; do
  if ((blocked >> (${signal#*:} - 1) & 1)); then
    unblock+=,${signal%:*}
    if ((ignored >> (${signal#*:} - 1) & 1)); then keep+=,${signal%:*}; fi
  fi
done
if [ -n "$unblock" ]; then
  exec env --default-signal="${unblock#,}" ${keep:+"--ignore-signal=${keep#,}"} "${caller_options[@]}" \
    "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
[ ${#caller_options[@]} = 0 ] || caller_options=(env "${caller_options[@]}")
set -euo pipefail

# A line to standard error; one that cannot be written (the caller closed it) ends nothing.
say() {
  printf '%s\n' "$1" >&2 2>/dev/null || true
}

usage="usage: scripts/test-env.sh COMMAND [ARGS...]
Runs COMMAND under a display, a session bus and folders of its own (see the script's header).
VELTROM_TEST_DISPLAY=DISPLAY runs the tests on that display instead of the run's own."
case ${1:-} in
  -h | --help)
    echo "$usage" 2>/dev/null || true
    exit 0
    ;;
  "")
    say "$usage"
    exit 2
    ;;
esac

# (Read from a process substitution: a command substitution is waited for.)
read -r self < <(exec readlink -f -- "${BASH_SOURCE[0]}")
# The time the run's processes get for their ways out when the run is cut short, and after the
# command's own end.
grace=60
after_end=5
# The user, as the kernel has it (fakeroot answers getuid() with 0, and so $EUID).
uid=""
while read -r key _ effective _; do
  if [ "$key" = Uid: ]; then uid=$effective && break; fi
done </proc/self/status

# GTK's and WebKit's accessibility bridges would start an accessibility bus whose daemons outlive
# the test that started them; given an address that leads nowhere, they start nothing.
export NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/veltrom-test-a11y-bus
# The run's programs meet its display as it is: not through Wayland, and at a scale of 1.
unset WAYLAND_DISPLAY GDK_BACKEND GDK_SCALE GDK_DPI_SCALE

# The run's environment for a command whose folder is $1 (the run's).
folders() {
  local home=$1
  export VELTROM_TEST_HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
    XDG_CACHE_HOME=$home/cache XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/run \
    TMPDIR=$home/tmp TEST_TMPDIR=$home/tmp
  [ -d "$home/tmp" ] || mkdir -m 700 -- "$home/config" "$home/data" "$home/cache" "$home/state" "$home/run" "$home/tmp"
}

# A run inside a run: the folder of the run whose first process is this PID namespace's first or
# this session's leader, read from that process's command line (readable by every user), where
# this user can enter it (the run's own user), to `folder`.
inside_run() {
  local stat pid
  local -a fields args
  read -r stat </proc/self/stat
  read -ra fields <<<"${stat##*) }" # state, parent, group, session, ...
  for pid in 1 "${fields[3]}"; do
    { mapfile -d '' args <"/proc/$pid/cmdline"; } 2>/dev/null || continue
    folder=${args[3]:-}
    if [[ ${args[1]:-} == */test-env.sh ]] && [ "${args[2]:-}" = --run ] && [ -f "$folder/services" ]; then
      return 0
    fi
  done
  folder=""
  return 1
}

join_run() {
  load_services "$folder"
  folders "$folder"
  exec "${caller_options[@]}" "$@"
}

# The state, parent, session and start time (clock ticks since the machine started) of process $1
# to proc_state, proc_parent, proc_session and proc_start; false once it has been reaped.
read_stat() {
  local stat
  local -a fields
  proc_state="" proc_parent="" proc_session="" proc_start=""
  [[ $1 == [1-9]*([0-9]) ]] || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra fields <<<"${stat##*) }" # state, parent, group, session, ... the 20th: start time
  [ ${#fields[@]} -ge 20 ] || return 1
  proc_state=${fields[0]} proc_parent=${fields[1]} proc_session=${fields[3]} proc_start=${fields[19]}
}
# Processes are kept as PID:START: once a process has been reaped its number is free, and the
# kernel hands it to the next process of the machine. A child tells its own entry before it execs
# (tell_start), to the pipe `starts`: bash reaps a child that ends at once as soon as it ends, so
# its parent could read the number's /proc after another process has it.
tell_start() {
  read_stat "$BASHPID" && printf '%s:%s\n' "$BASHPID" "$proc_start" >&"$starts"
}
# The entry of child $1, as it told it, to `owned`: empty where it ended before it told it (an
# outside KILL), as nothing of the run's then. (What a read cut short by its time-out took is
# kept: the line may come as it times out.)
child_entry() {
  local part taken="" gone="" deadline=$((SECONDS + 30))
  owned=""
  while [ -z "$gone" ] && [ "$SECONDS" -lt "$deadline" ]; do
    [ -e "/proc/$1" ] || gone=1
    while part=""; read -r -t 0.1 -u "$starts" part; do
      part=$taken$part taken=""
      if [ "${part%%:*}" = "$1" ]; then
        owned=$part
        return 0
      fi
    done
    taken+=$part
  done
}
# Whether each of PID:START $@ is still that process (a zombie, not yet reaped, too).
ours() {
  local one
  for one; do read_stat "${one%:*}" && [ "$proc_start" = "${one#*:}" ] || return 1; done
}
# Whether one of PID:START $@ is still that process and has not ended.
running() {
  local one
  for one; do
    if ours "$one" && [ "$proc_state" != Z ]; then return 0; fi
  done
  return 1
}
# Signal $1 to each of PID:START $2..., to each only while it is still that process.
signal() {
  local name=$1 one
  shift
  for one; do
    if ours "$one"; then kill -s "$name" "${one%:*}" 2>/dev/null || true; fi
  done
}

# --- The first process: services, the command, and the run's end. ---
services=()
drained=()
told=""
status=0

# The processes of session $1 but this one, its services, its readers and PID $2, to `found` (as
# PID:START); with $1 = namespace, those of every session, in the run's PID namespace only (as its
# first process). No session, none.
members() {
  local dir pid skip=" $$ ${services[*]%:*} ${drained[*]%:*} ${2:-} "
  found=()
  [[ $1 == [1-9]*([0-9]) ]] || { [ "$1" = namespace ] && [ $$ = 1 ]; } || return 0
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ $skip != *" $pid "* ]] || continue
    read_stat "$pid" || continue
    [ "$proc_state" != Z ] || continue
    [ "$1" = namespace ] || [ "$proc_session" = "$1" ] || continue
    found+=("$pid:$proc_start")
  done
}

# Opens a reader on each pipe the processes $@ write to (bar this one's own output), so that a way
# out that writes is not held once the pipe's reader (ctest) has ended.
drain() {
  local path pipe fd
  local -a paths=(/proc/$$/fd/1 /proc/$$/fd/2)
  local -A seen=()
  for pid; do paths+=("/proc/${pid%:*}/fd/1" "/proc/${pid%:*}/fd/2"); done
  while read -r path pipe; do
    [ -z "${seen[$pipe]:-}" ] || continue
    seen[$pipe]=1
    if [[ $path == /proc/$$/* ]] || ! { exec {fd}<"$path"; } 2>/dev/null; then continue; fi
    (trap '' TERM && tell_start && exec cat <&"$fd") &
    child_entry $!
    drained+=("$owned")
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

# Ends the run with status $1, giving its processes $2 s for their ways out.
end_run() {
  trap '' INT TERM HUP
  [ -z "$told" ] || return 0
  told=1
  set +e
  local deadline=$((SECONDS + $2)) session=$$ pid name names=""
  # In the run's PID namespace, every process; without one, those of this session.
  [ $$ != 1 ] || session=namespace
  # Each is told once: what a way out starts is not.
  members "$session"
  drain "${found[@]}"
  signal TERM "${found[@]}"
  signal CONT "${found[@]}"
  while members "$session" && [ ${#found[@]} -gt 0 ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if [ ${#found[@]} -gt 0 ]; then
    for pid in "${found[@]}"; do
      { read -r name <"/proc/${pid%:*}/comm"; } 2>/dev/null || name=ended
      names+=" ${pid%:*} ($name)"
    done
    say "test-env.sh: still running $2 s after they were told to end, now KILLed:$names"
    signal KILL "${found[@]}"
  fi
  # The services go once the command's processes have (xvfb-run and dbus-run-session's order).
  signal TERM "${services[@]}" "${drained[@]}"
  deadline=$((SECONDS + 5))
  while running "${services[@]}" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  signal KILL "${services[@]}"
  [ $$ = 1 ] || rm -rf -- "$run_folder"
  exit "$1"
}

# Text $2 (with its backslash escapes, $3 = escaped) to file $1 of the run's folder, which only the
# run's user reads; where it cannot be written (its disk full), one line says so and the run ends.
# (No command or process substitution once the handlers are in place: a handler that runs while
# bash parses one may not parse. What went wrong is read back from the pipe `said`, made before.)
put() {
  local error="" line
  (umask 077 && if [ "${3:-}" = escaped ]; then printf '%b' "$2"; else printf '%s' "$2"; fi >"$1") 2>&"$said" || true
  while read -r -t 0 -u "$said"; do
    read -r line <&"$said"
    error=$line
  done
  [ -n "$error" ] || return 0
  say "test-env.sh: cannot write $1: ${error##*: }"
  end_run 1 "$after_end"
}

# Reads the line that the last service started writes to pipe $1 as it is ready, to variable $2:
# false once the service has ended without it, or after 60 s. (The pipe's writing end is this
# process's too, so the service's end is not its end: the service is watched instead. A line may
# come in parts, Xvfb's number and its newline apart: what a read cut short by its time-out took
# is kept.)
reported() {
  local deadline=$((SECONDS + 60)) part="" taken="" last=""
  while [ "$SECONDS" -lt "$deadline" ] && [ -z "$last" ]; do
    running "${services[-1]}" || last=1
    if read -r -t 0.2 -u "$1" part; then
      printf -v "$2" '%s' "$taken$part"
      return 0
    fi
    taken+=$part
  done
  return 1
}

# KILLs the last service started, which did not start, and takes it off the list.
gone() {
  signal KILL "${services[-1]}"
  unset 'services[-1]'
}

# Tells that $1 did not start and what the run is without ($2), with the last lines it wrote (file
# $3, kept in the run's folder).
not_started() {
  say "test-env.sh: $1 did not start; $2. It said ($3):"
  if [ -s "$3" ]; then
    tail -n 20 -- "$3" | sed 's/^/  /' >&2 2>/dev/null || true
  else
    say "  nothing"
  fi
}

first_process() {
  # (Not VELTROM_TEST_HOME: until the run's own is set, that is any outer run's.)
  run_folder=$2
  # Pipes for what the services report as they start, what a failed write says and the entries
  # that children tell, each one descriptor for both ends, made before the handlers are in place
  # (see put).
  exec {said}<> <(:) {xvfb_said}<> <(:) {bus_said}<> <(:) {starts}<> <(:)
  trap 'end_run 130 "$grace"' INT
  trap 'end_run 143 "$grace"' TERM
  trap 'end_run 129 "$grace"' HUP
  local folder=$2 display bus line listed waiter keyring waiter_pid keyring_pid ended cookie random part
  shift 3
  # The script died before this process's parent-death signal was set (its own, or bubblewrap's
  # on its child): nothing more starts.
  if read -r -t 0 -u "$VELTROM_TEST_ENV_LIFE"; then exit 1; fi
  exec {VELTROM_TEST_ENV_LIFE}<&-
  # Without a namespace, the run's folder is made here, by a process that the script's death ends
  # (and that then removes it): no moment of the script's leaves it behind.
  [ $$ = 1 ] || mkdir -m 700 -- "$folder"
  unset VELTROM_TEST_ENV_SCRIPT VELTROM_TEST_ENV_OWN_RUN VELTROM_TEST_ENV_LIFE
  # The run's user's alone (a namespace's own folder is bubblewrap's tmpfs, open to all).
  chmod 700 "$folder"
  folders "$folder"
  if [ -n "${VELTROM_TEST_DISPLAY:-}" ]; then
    display=$VELTROM_TEST_DISPLAY
  elif command -v Xvfb >/dev/null && [ ! -w /tmp ]; then
    # The server writes each keymap it compiles there.
    say "test-env.sh: /tmp cannot be written; the run has no display"
  elif command -v Xvfb >/dev/null; then
    # An authority file with one cookie for any display (family FamilyWild, no display number):
    # the number is known only once the server has taken it.
    cookie=""
    for _ in 1 2 3 4; do
      random=$SRANDOM # (the kernel's random numbers, as getrandom gives them)
      printf -v part '\\x%02x' $((random >> 24)) $((random >> 16 & 255)) $((random >> 8 & 255)) $((random & 255))
      cookie+=$part
    done
    put "$folder/xauthority" '\xff\xff\x00\x00\x00\x00\x00\x12MIT-MAGIC-COOKIE-1\x00\x10'"$cookie" escaped
    # -noreset: a server that resets when its last client leaves refuses connections meanwhile.
    {
      tell_start
      exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix -noreset \
        -auth "$folder/xauthority" 3>&"$xvfb_said" </dev/null >"$folder/xvfb.log" 2>&1
    } &
    child_entry $!
    services+=("$owned")
    disown $! # (its end is watched, not told by bash)
    if reported "$xvfb_said" line; then
      display=:$line XAUTHORITY=$folder/xauthority
    else
      gone
      not_started Xvfb "the run has no display" "$folder/xvfb.log"
    fi
  fi
  if command -v dbus-daemon >/dev/null; then
    # The session bus's own rules: the bus's user alone gets in, by the credentials the kernel
    # gives (EXTERNAL).
    put "$folder/bus.conf" "<busconfig><include>/usr/share/dbus-1/session.conf</include></busconfig>
"
    {
      tell_start
      exec dbus-daemon --config-file="$folder/bus.conf" --nofork --print-address=3 \
        --address="unix:abstract=veltrom-test-$RANDOM$RANDOM" 3>&"$bus_said" </dev/null >"$folder/bus.log" 2>&1
    } &
    child_entry $!
    services+=("$owned")
    disown $! # (its end is watched, not told by bash)
    if ! reported "$bus_said" bus; then
      gone
      not_started dbus-daemon "the run has no session bus" "$folder/bus.log"
      bus=""
    fi
  fi
  # Without a bus of the run's, one that leads nowhere: never the caller's.
  printf -v listed '%s\n' "DISPLAY=${display:-}" "XAUTHORITY=${XAUTHORITY:-}" \
    "DBUS_SESSION_BUS_ADDRESS=${bus:-unix:path=/nonexistent/veltrom-test-bus}"
  put "$folder/services" "$listed"
  load_services "$folder"
  if [ -n "${bus:-}" ] && command -v gnome-keyring-daemon >/dev/null; then
    if command -v gdbus >/dev/null; then
      # (Both it and the wait append to its log: neither writes over what the other said.)
      printf veltrom-test 2>/dev/null | {
        tell_start
        exec gnome-keyring-daemon --foreground --unlock --components=secrets >>"$folder/keyring.log" 2>&1
      } &
      keyring_pid=$!
      child_entry "$keyring_pid"
      keyring=$owned
      services+=("$keyring")
      # Until its name is on the bus, or until it or the wait has ended: one that cannot start
      # ends without a word, and a wait that the bus refuses (fakeroot's uid 0 shown as the
      # caller's) or that times out ends with a failure.
      (tell_start && exec gdbus wait --session --timeout 60 org.freedesktop.secrets 2>>"$folder/keyring.log") &
      waiter_pid=$!
      child_entry "$waiter_pid"
      waiter=$owned
      ended=""
      if ! wait -n -p ended "$waiter_pid" "$keyring_pid" || [ "$ended" != "$waiter_pid" ]; then
        # The one that ended has been reaped: only the other is told.
        if [ "$ended" = "$keyring_pid" ]; then unset 'services[-1]'; fi
        signal TERM "$waiter" "$keyring"
        not_started "the Secret Service" "the run goes on without one" "$folder/keyring.log"
      fi
      wait "$waiter_pid" 2>/dev/null || true
    else
      say "test-env.sh: gdbus is not installed; the run goes on without a Secret Service"
    fi
  fi
  exec {said}<&- {xvfb_said}<&- {bus_said}<&-
  # INT and QUIT at their defaults, as a shell gives them to a command it waits for (bash ignores
  # them in a job of its own, which the command is so that the handlers run meanwhile), unless the
  # caller ignored them; the caller's shell options.
  (trap - INT QUIT && exec "${caller_options[@]}" "$@" {starts}<&-) <&0 &
  wait $! || status=$?
  end_run "$status" "$after_end"
}

# Whether path $1 fits in a socket's address (its bytes, whatever the locale).
fits_socket() {
  local LC_ALL=C
  [ "${#1}" -le 107 ]
}

# --- The script as the caller started it. ---
run=""
started=""
folder=""
cut=0
# The run's entry, where a signal's handler runs between the run's start and the line that reads it.
own_run() {
  if [ -n "$run" ] && [ -z "$started" ]; then
    child_entry "$run"
    started=$owned
  fi
}
outer_end() {
  trap '' INT TERM HUP
  set +e
  own_run
  if [ -n "$run" ]; then
    # Without a namespace, what is left of the run's session (the first process died early, or
    # was KILLed).
    if [ -z "$namespace" ]; then end_session; fi
    wait "$run" 2>/dev/null
  fi
  # (Made by the first process; the name is this script's alone.)
  [ -z "$folder" ] || rm -rf -- "$folder"
}
# The first process of the run ($run itself, or bubblewrap's child), told again until the run has
# ended: in a PID namespace, a signal reaches it only once its handler is in place.
tell() {
  local deadline=$((SECONDS + grace + 10)) first
  cut=$1
  set +e
  trap '' TERM HUP
  trap kill_run INT
  own_run
  [ "$cut" != 130 ] || say "test-env.sh: waiting up to $grace s for the tests' own ways out; Ctrl-C again ends them now"
  while running "$started" && [ "$SECONDS" -lt "$deadline" ]; do
    if [ -z "$namespace" ]; then
      signal TERM "$started"
    else
      # (The list ends without a newline.)
      first=""
      read -r first _ 2>/dev/null <"/proc/$run/task/$run/children"
      # Still bubblewrap's child when read: one that has ended leaves no other in its place there.
      if read_stat "$first" && [ "$proc_parent" = "$run" ]; then signal TERM "$first:$proc_start"; fi
    fi
    sleep 0.2 {life_line}>&- &
    wait $! 2>/dev/null
  done
  kill_run
}
kill_run() {
  trap '' INT TERM HUP
  # bubblewrap's KILL ends the namespace; without one, the session goes. (Nothing more to say: not
  # even bash's notice of the KILLed job.)
  exec 2>/dev/null
  own_run
  if [ -n "$namespace" ]; then signal KILL "$started"; else end_session; fi
  wait "$run" 2>/dev/null
  exit "$cut"
}
# KILLs what is left of the run's session, whose leader is $run (started as $started): the leader,
# while it is still the process started, is stopped first so that it starts nothing more; then what
# is in the session is KILLed until a listing finds nothing, and the leader last. Once the leader
# has ended, its number is still the session's while a process of that session lives (the kernel
# hands out no number that a session or group still has), so what is listed in it is the run's; a
# process that has the number again (another start time) shows that nothing of the run is left.
end_session() {
  local deadline=$((SECONDS + 5))
  [ -n "$started" ] || return 0
  signal STOP "$started"
  while members "$run" "$run" && [ ${#found[@]} -gt 0 ] && [ "$SECONDS" -lt "$deadline" ]; do
    if read_stat "$run" && [ "$proc_start" != "${started#*:}" ]; then break; fi
    signal KILL "${found[@]}"
  done
  signal KILL "$started"
}

if [ -n "${VELTROM_TEST_ENV_SCRIPT:-}" ] && [ "$1" = --run ]; then first_process "$@"; fi
if [ -z "${VELTROM_TEST_ENV_OWN_RUN:-}" ] && inside_run; then join_run "$@"; fi
trap outer_end EXIT
trap 'tell 130' INT
trap 'tell 143' TERM
trap 'tell 129' HUP
namespace=""
# The machine's tree, entry by entry, on a root of bubblewrap's own (a tmpfs of the namespace) that
# holds the run's folder too. As root with CAP_SYS_ADMIN a plain namespace (root can then become
# other users in it); else one inside a user namespace that maps this user to itself, with no
# capabilities there: a user's tests meet the permissions of its files as the user does.
# bubblewrap itself runs without a preloaded library (fakeroot's would make it map uid 0), which
# the run gets back.
ns=(bwrap --die-with-parent --unshare-pid --as-pid-1 --dev-bind /dev /dev --proc /proc)
if [ -n "${LD_PRELOAD:-}" ]; then ns=(env -u LD_PRELOAD "${ns[@]}" --setenv LD_PRELOAD "$LD_PRELOAD"); fi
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
  if [ "$uid" = 0 ] && "${ns[@]}" --cap-add ALL -- true 2>/dev/null; then
    ns+=(--cap-add ALL)
    namespace=1
  elif "${ns[@]}" --unshare-user -- true 2>/dev/null; then
    ns+=(--unshare-user)
    namespace=1
  fi
fi
if [ -z "$namespace" ]; then
  say "test-env.sh: no PID namespace here (bubblewrap missing or refused): the run is a session of its own; what a test moves out of it is not ended with it"
  where=${TMPDIR:-/tmp}
  [ -d "$where" ] && [ -w "$where" ] || where=/tmp
  read -r where < <(exec readlink -f -- "$where")
  # The run's folder, made by its first process (mkdir fails where the name is taken): a name that
  # no one can guess, as mktemp's are. (`folder` is only ever this one: the script removes it on its
  # way out.)
  printf -v name 'veltrom-test-env-%s-%08x%08x' "$$" "$SRANDOM" "$SRANDOM"
  # The run's services make sockets in its runtime folder (the keyring's is run/keyring/control),
  # and a socket's path holds 107 bytes: a longer one is cut short and made elsewhere, or fails. A
  # TMPDIR too long for that gives way to /tmp.
  if ! fits_socket "$where/$name/run/keyring/control" && [ -w /tmp ]; then where=/tmp; fi
  folder=$where/$name
  ns=(setpriv --pdeathsig TERM)
fi
# From here on one command, which bash has parsed whole before the run starts: a signal's handler
# that runs while bash parses the script's next line may not parse.
{
  # The pipe to which the run tells its entry as it starts (see tell_start), made before the
  # script's life: no other process holds that pipe's writing end.
  exec {starts}<> <(:)
  # The script's life, as a pipe that only the script holds open for writing (and never writes to):
  # its read end, given to the run's first process, is at its end once the script has died. A
  # parent-death signal is armed only from the moment it is set (bubblewrap's on its child too), and
  # the first process ends where the script died before. (The process substitution's child holds
  # the writing end too until it has ended: it is waited for.)
  exec {life}<> <(:)
  wait $! 2>/dev/null || true
  exec {alive}<"/proc/self/fd/$life"
  exec {life_line}>"/proc/self/fd/$life" {life}<&-
  # The run's session, with INT and QUIT as the script got them (bash ignores them in a job of its
  # own) and the caller's shell options.
  (
    trap - INT QUIT
    tell_start
    VELTROM_TEST_ENV_SCRIPT=$$ VELTROM_TEST_ENV_LIFE=$alive exec "${caller_options[@]}" setsid "${ns[@]}" -- \
      "$BASH" "$self" --run "${folder:-/veltrom-test-run}" -- "$@" {starts}<&-
  ) <&0 {life_line}>&- &
  run=$!
  child_entry "$run"
  started=$owned
  exec {alive}<&-
  # (A signal's handler ends the script itself.)
  # (bash tells of a job that a signal ended, the KILLed first process too: nothing of the run's.)
  wait "$run" 2>/dev/null || status=$?
  exit "$status"
}
