# Ends the processes of a test run, by the session it runs in and by the user it runs as.
# Sourced by scripts/test-env.sh and scripts/unit-tests-as-user.sh; needs bash and procps' ps.
# shellcheck shell=bash

# Waits until process $1 leads a session of its own, or has ended: a child started through setsid
# starts nothing before that, so until then its session holds nothing of the run. KILLed after 30 s.
await_session() {
  local pid=$1 state deadline=$((SECONDS + 30))
  while read -r state 2>/dev/null <"/proc/$pid/stat"; do
    read -ra state <<<"${state##*) }" # state, parent, group, session, ...
    if [ "${state[0]}" = Z ] || [ "${state[3]}" = "$pid" ]; then return 0; fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL "$pid" 2>/dev/null
      return 0
    fi
    sleep 0.05
  done
  return 0
}

# Whether process $1 exists and has not ended (one that has ended waits to be reaped).
running() {
  local state
  read -r state 2>/dev/null <"/proc/$1/stat" || return 1
  state=${state##*) } # state, parent, ...
  [ "${state%% *}" != Z ]
}

# The children of process $1, one id a line: the kernel's own lists of what each of its threads
# started, read without starting a process; where the kernel keeps no such lists, ps.
children_of() {
  local list
  local -a listed
  if [ ! -e "/proc/$BASHPID/task/$BASHPID/children" ]; then
    ps -o pid= --ppid "$1" 2>/dev/null
    return 0
  fi
  for list in /proc/"$1"/task/*/children; do
    listed=()
    { read -ra listed <"$list"; } 2>/dev/null || true # the list has no line end
    [ ${#listed[@]} -eq 0 ] || printf '%s\n' "${listed[@]}"
  done
  return 0
}

# The processes of session $1 and of user id $2, either of which may be empty: one id a line, those
# that have ended and wait to be reaped aside. Every process counts, whatever its process group: a
# `set -m` shell, `timeout` or setpgid puts what it starts in a group of its own. (Few processes
# are started here: on a loaded machine each one takes long.)
run_processes() {
  local pid stat
  local -a select=()
  [ -z "$1" ] || select+=(-s "$1")
  [ -z "$2" ] || select+=(-u "$2")
  [ ${#select[@]} -gt 0 ] || return 0
  # ps takes the union of what the options select.
  while read -r pid stat; do
    if [ -n "$pid" ] && [[ $stat != Z* ]]; then echo "$pid"; fi
  done <<<"$(ps -o pid=,stat= "${select[@]}" 2>/dev/null)"
}

# Stops every process of session $1 (SIGSTOP), so that none of them starts, binds or forks anything
# more; those that do not stop within 5 s (an uninterruptible wait) are left running.
freeze_session() {
  local session=$1 pid stat deadline=$((SECONDS + 5))
  local -a running
  while [ "$SECONDS" -lt "$deadline" ]; do
    running=()
    while read -r pid stat; do
      if [ -n "$pid" ] && [[ $stat != [ZTt]* ]]; then running+=("$pid"); fi
    done <<<"$(ps -o pid=,stat= -s "$session" 2>/dev/null)"
    [ ${#running[@]} -gt 0 ] || return 0
    kill -STOP "${running[@]}" 2>/dev/null
    sleep 0.02
  done
  return 0
}

# The X display sockets (/tmp/.X11-unix/X<n>) that processes of session $1 listen on, as lines
# "<path> <inode> <change time>" of the socket files. Read while the session is frozen, they are
# the files its display servers made, whether or not a server has told its display yet.
x_sockets_of_session() {
  local session=$1 pid inode path flags link
  local -a folders=()
  local -A listening=()
  # /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path; 00010000 is a listening socket.
  while read -r _ _ _ flags _ _ inode path; do
    if [ "$flags" = 00010000 ] && [[ $path =~ ^/tmp/\.X11-unix/X[0-9]+$ ]]; then listening[$inode]=$path; fi
  done </proc/net/unix
  [ ${#listening[@]} -gt 0 ] || return 0
  for pid in $(run_processes "$session" ""); do folders+=("/proc/$pid/fd"); done
  [ ${#folders[@]} -gt 0 ] || return 0
  while read -r link; do
    [ -n "$link" ] || continue # none found
    inode=${link#socket:[}
    path=${listening[${inode%]}]:-}
    if [ -n "$path" ]; then
      echo "$path $(stat -c '%i %z' "$path" 2>/dev/null)"
      unset "listening[${inode%]}]"
    fi
  done <<<"$(find "${folders[@]}" -mindepth 1 -maxdepth 1 -lname 'socket:\[*\]' -printf '%l\n' 2>/dev/null)"
}

# Ends the processes of session $1 and of user id $2 (either may be empty): TERM (with CONT, for
# those that are stopped, freeze_session's included) to each, once, also to those that appear
# meanwhile, then KILL to what is still there 5 s after the first TERM. Once only: what a process
# runs on its way out when told (a test-env.sh of its own removing its folder, say) is not cut
# short. Each phase signals what the last listing found before it reads the clock, and counts its
# 5 s from that signal: on a loaded machine one listing can take longer than that. Returns 1,
# naming them on standard error, if some are still there 5 s after the first KILL.
end_processes() {
  local session=$1 uid=$2 signal deadline pids pid
  local -a new
  local -A told=()
  pids=$(run_processes "$session" "$uid")
  for signal in TERM KILL; do
    deadline=""
    while [ -n "$pids" ]; do
      new=()
      for pid in $pids; do
        if [ "$signal" = KILL ] || [ -z "${told[$pid]:-}" ]; then new+=("$pid"); fi
        told[$pid]=1
      done
      if [ ${#new[@]} -gt 0 ]; then
        kill -s "$signal" "${new[@]}" 2>/dev/null
        [ "$signal" = KILL ] || kill -CONT "${new[@]}" 2>/dev/null
      fi
      [ -n "$deadline" ] || deadline=$((SECONDS + 5))
      sleep 0.1
      pids=$(run_processes "$session" "$uid")
      # Still there once the phase's time is over: on to the next phase, which signals them first.
      [ -z "$pids" ] || [ "$SECONDS" -lt "$deadline" ] || continue 2
    done
    return 0
  done
  echo "processes still running after KILL: ${pids//$'\n'/ }" >&2
  return 1
}
