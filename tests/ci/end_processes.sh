#!/usr/bin/env bash
# end_processes (scripts/end-processes.sh) ends every process of a session: one that TERM ends, one
# that is stopped (as freeze_session leaves them), and one that TERM does not end (KILLed), also
# when listing the processes takes longer than the time each phase gives (ps as on a loaded
# machine: a stand-in first on PATH that waits before it runs ps).
#   tests/ci/end_processes.sh SOURCE_DIR WORK_DIR
set -euo pipefail
# shellcheck source=tests/ci/ways_out.sh
. "$(dirname "${BASH_SOURCE[0]}")/ways_out.sh"

helper="$1/scripts/end-processes.sh"
work=$2
running="" # the session's process until it has been waited for, ended on every way out
cleanup() {
  [ -z "$running" ] || kill -KILL "$running" 2>/dev/null
  rm -rf "$work"
}
on_every_way_out cleanup
rm -rf "$work"
mkdir -p "$work/slow"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ps, that takes VELTROM_TEST_LISTING seconds before it lists.
cat >"$work/slow/ps" <<EOF
#!/bin/bash
sleep "\$VELTROM_TEST_LISTING"
exec $(command -v ps) "\$@"
EOF
chmod 755 "$work/slow/ps"

# The state letter of process $1 while it runs `sleep` in a session of its own; empty once it has
# ended (this shell reaps its children as they end) or before it runs that.
sleep_state() {
  local line
  local -a fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  read -ra fields <<<"${line##*) }" # state, parent, group, session, ...
  if [ "$(cat "/proc/$1/comm" 2>/dev/null)" = sleep ] && [ "${fields[3]}" = "$1" ]; then echo "${fields[0]}"; fi
}

# Waits up to 30 s for process $1 to run `sleep` in a session of its own, in state $2 if given.
await_sleep() {
  local deadline=$((SECONDS + 30)) state
  while [ "$SECONDS" -lt "$deadline" ]; do
    state=$(sleep_state "$1")
    if [ -n "$state" ] && { [ -z "${2:-}" ] || [ "$state" = "$2" ]; }; then return 0; fi
    sleep 0.05
  done
  return 1
}

# name | the session's one process: a sleep, one stopped, or one that ignores TERM | seconds a
# listing takes | the signal that ends it
cases=(
  "a session of one sleep|plain|0|TERM"
  "a stopped sleep|stopped|0|TERM"
  "a sleep that ignores TERM|ignores-term|0|KILL"
  "a session of one sleep, listing takes 6 s|plain|6|TERM"
  "a stopped sleep, listing takes 6 s|stopped|6|TERM"
  "a sleep that ignores TERM, listing takes 6 s|ignores-term|6|KILL"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name kind listing want <<<"$case"
  # An ignored signal stays ignored across exec.
  case $kind in
    ignores-term) setsid bash -c 'trap "" TERM; exec sleep 300' & ;;
    *) setsid sleep 300 & ;;
  esac
  pid=$!
  running=$pid
  if ! await_sleep "$pid"; then
    fail "$name: the session did not start"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || true
    running=""
    continue
  fi
  if [ "$kind" = stopped ]; then
    kill -STOP "$pid"
    await_sleep "$pid" T || fail "$name: the sleep did not stop"
  fi

  path=$PATH
  [ "$listing" = 0 ] || path=$work/slow:$PATH
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  VELTROM_TEST_LISTING=$listing PATH=$path timeout -s KILL 120 \
    bash -c '. "$1" && end_processes "$2" ""' end_processes "$helper" "$pid" 2>"$work/err" || status=$?
  [ "$status" = 0 ] || fail "$name: end_processes ended with $status: $(cat "$work/err")"
  # end_processes is done: the process has ended, or is left.
  if [[ $(sleep_state "$pid") == [^Z]* ]]; then
    fail "$name: the process is left"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  ended=0
  wait "$pid" 2>/dev/null || ended=$?
  running=""
  [ "$ended" = $((128 + $(kill -l "$want"))) ] || fail "$name: the process ended with $ended, not by $want"
done
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "passed: ${#cases[@]} sessions ended"
