# Ends the processes of a test run from outside it, by the session it runs in and by the user it
# runs as. Sourced by scripts/unit-tests-as-user.sh; needs bash and procps' ps.
# scripts/test-env.sh ends its own run's processes itself, from inside the run, and does not source
# this: it lists them through /proc without a command substitution (its signal handlers may run
# while one is parsed), leaves its display, bus and pipe readers out until the rest has gone, tells
# each process once (what a way out starts is not told), and gives them the time that suits how
# the run ended, while this tells what appears meanwhile too, 5 s a phase.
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

# Ends the processes of session $1 and of user id $2 (either may be empty): TERM (with CONT, for
# those that are stopped) to each, once, also to those that appear meanwhile, then KILL to what is
# still there 5 s after the first TERM. Once only: what a process runs on its way out when told (a
# test-env.sh of its own removing its folder, say) is not cut short. Each phase signals what the last listing found before it reads the clock, and counts its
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
