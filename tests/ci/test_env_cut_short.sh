#!/usr/bin/env bash
# scripts/test-env.sh ends everything its command started and removes its temporary folder however
# the run ends: the command's own end (its status passed on), INT, TERM or HUP to the script alone.
#   tests/ci/test_env_cut_short.sh SOURCE_DIR WORK_DIR
set -euo pipefail

test_env="$1/scripts/test-env.sh"
work=$2
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The command writes its temporary folder to a file and starts a process that would outlive it;
# then it ends by itself, or waits for the signal sent to the script.
for ending in exit INT TERM HUP; do
  home_file="$work/home.$ending"
  mark="veltrom-test-env-case-$$-$ending"
  rm -f "$home_file"
  # A signal may be ignored on entry (a job started in the background by a shell): the script is
  # started through one that restores the default handling of INT.
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' bash "$test_env" bash -c \
    'echo "$VELTROM_TEST_HOME" >"$1.tmp" && mv "$1.tmp" "$1"; (exec -a "$2" sleep 300) & if [ "$3" = exit ]; then exit 3; fi; wait' \
    command "$home_file" "$mark" "$ending" &
  script=$!
  deadline=$((SECONDS + 30))
  until [ "$ending" = exit ] || { [ -s "$home_file" ] && pgrep -f "^$mark" >/dev/null; }; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "$ending: the command did not start"
      break
    fi
    sleep 0.1
  done
  if [ "$ending" != exit ]; then kill -s "$ending" "$script"; fi
  deadline=$((SECONDS + 30))
  while kill -0 "$script" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$script" 2>/dev/null; then
    fail "$ending: the script is still running after 30 s"
    pkill -KILL -P "$script" || true
    kill -KILL "$script" || true
  fi
  status=0
  wait "$script" || status=$?
  case $ending in
    exit) want=3 ;;
    INT) want=130 ;;
    TERM) want=143 ;;
    HUP) want=129 ;;
  esac
  [ "$status" = "$want" ] || fail "$ending: status $status, not $want"
  home=$(cat "$home_file" 2>/dev/null || true)
  if [ -z "$home" ]; then
    fail "$ending: no temporary folder was told"
  elif [ -e "$home" ]; then
    fail "$ending: $home is left"
    rm -rf "$home"
  fi
  if pgrep -f "^$mark" >/dev/null; then
    fail "$ending: the command's process is left"
    pkill -KILL -f "^$mark" || true
  fi
done
rm -rf "$work"
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "passed: the run's own end, INT, TERM and HUP"
