#!/usr/bin/env bash
# scripts/unit-tests-as-user.sh gives back every owner and mode it changed (set-user-ID and
# set-group-ID bits included) and leaves no process of its run nor any of its files in /tmp, however
# the run ends (INT, TERM or HUP at any moment, while the ctest step is being started included, a
# second run on the same tree, no build folder), wherever it is started from and whichever of the
# user and its group exist beforehand:
#   tests/ci/unit_tests_as_user.sh SOURCE_DIR WORK_DIR
# Each case runs the script on a project root of its own in a private folder (0700) below WORK_DIR:
# the script, scripts/test-env.sh, a source file and a `build` folder that holds a small CTest
# project (with a set-group-ID folder and a set-user-ID and set-group-ID program). Its users and
# groups carry a prefix that no user or group had before and are removed on every way out, and so
# is WORK_DIR. Needs root (it creates users and lends folders); otherwise it exits 77 (skipped).
set -euo pipefail
# shellcheck source=tests/ci/ways_out.sh
. "$(dirname "${BASH_SOURCE[0]}")/ways_out.sh"

source_dir=$1
work=$2
skipped=77
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: running the unit tests as another user needs root"
  exit "$skipped"
fi
for tool in useradd userdel groupadd groupdel runuser setsid; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit "$skipped"
  fi
done
umask 022

# A process id is only unique within a PID namespace, and runs in other namespaces make users too.
while :; do
  prefix="vlt-uat$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
  taken=$({ getent passwd && getent group; } | cut -d: -f1 | grep -c -- "^$prefix-" || true)
  [ "$taken" != 0 ] || break
done
# The folders above WORK_DIR: their modes and owners must come back as they were, and they are
# given back here as well should the script fail to. What a run cut short by a KILL left there goes.
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
above=()
folder=$work
while folder=$(dirname "$folder") && [ "$folder" != / ]; do above+=("$folder"); done
above_modes=()
for folder in "${above[@]}"; do above_modes+=("$(stat -c %a "$folder")"); done

# Waits up to `seconds` for process `pid` to end.
wait_for_end() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Every process of the test's users, as "pid state" lines (zombies included).
processes_of() { ps -o pid=,stat= -u "$1" 2>/dev/null || true; }

remove_users() {
  local name
  for name in $({ getent passwd && getent group; } | cut -d: -f1 | grep -x -- "$prefix-g\?[0-9]*" | sort -u); do
    if id -u "$name" >/dev/null 2>&1; then
      processes_of "$name" | awk '$2 !~ /^Z/ { print $1 }' | xargs -r kill -KILL 2>/dev/null || true
      # -f: ended processes that init has not reaped yet still count as the user's.
      userdel -f "$name" 2>/dev/null || true
    fi
    if getent group "$name" >/dev/null; then groupdel "$name" 2>/dev/null || true; fi
  done
}
# The script, while a case runs it. On the test's way out it is told to end, and has 45 s for its
# own way out before it is KILLed: the users go within the minute that scripts/test-env.sh gives
# its tests' ways out.
running=""
cleanup() {
  local i
  if [ -n "$running" ]; then
    kill -TERM "$running" 2>/dev/null || true
    wait_for_end "$running" 45 || kill -KILL "$running" 2>/dev/null || true
  fi
  remove_users
  for ((i = 0; i < ${#above[@]}; i++)); do
    [ "$(stat -c %a "${above[i]}")" = "${above_modes[i]}" ] || chmod "${above_modes[i]}" "${above[i]}" || true
  done
  rm -rf "$work"
}
on_every_way_out cleanup

# Modes and owners of the folders above WORK_DIR and of everything below it, one sorted line each.
snapshot() {
  local folder
  {
    for folder in "${above[@]}"; do find "$folder" -maxdepth 0 -printf '%m %U:%G %p\n'; done
    find "$work" -printf '%m %U:%G %p\n'
  } | LC_ALL=C sort
}

# Writes the stand-in for tool $1 in $2 from the body on standard input, which finds the tool
# itself in $real.
stand_in() {
  { echo '#!/bin/bash' && echo "real=$(command -v "$1")" && cat; } >"$2/$1"
  chmod 755 "$2/$1"
}
# Stand-ins first on PATH for a case, that send a signal to the script (VELTROM_TEST_SCRIPT) at a
# given step: chown sends HUP when it gives the build folder back to root; find, as the list of
# what in the build folder has another owner is taken, sends INT and ends without a word, as one
# that INT cut short.
slow=$work/slow
mkdir -p "$slow/hup-giving-back" "$slow/int-listing" "$slow/term-starting"
stand_in chown "$slow/hup-giving-back" <<'SLOW'
if [ "$1" = -R ] && [ "$2" = 0:0 ]; then kill -HUP "$VELTROM_TEST_SCRIPT"; fi
exec "$real" "$@"
SLOW
stand_in find "$slow/int-listing" <<'SLOW'
case "$*" in *%U:%G*) kill -INT "$VELTROM_TEST_SCRIPT"; exit 130 ;; esac
exec "$real" "$@"
SLOW
# setsid, as the script starts the ctest step with it (as root): sends TERM to the script, and
# lingers a second before it starts the step, so that the script looks while no process of the user
# exists yet.
stand_in setsid "$slow/term-starting" <<'SLOW'
if [ "$(id -u)" = 0 ]; then
  kill -TERM "$VELTROM_TEST_SCRIPT"
  sleep 1
fi
exec "$real" "$@"
SLOW

# The project root of a case, in `dir`/private (0700): its build folder holds a test that checks it
# runs as `user` without a home, and one that waits (when the test cuts the run short), after
# starting processes that leave the run's session, one with an empty environment.
make_tree() {
  local dir=$1 user=$2 ending=$3 tree=$1/private/tree
  mkdir -p "$tree/scripts"
  chmod 700 "$dir/private"
  ln -s private "$dir/via"
  install -m 755 "$source_dir"/scripts/{unit-tests-as-user,test-env,end-processes}.sh "$tree/scripts/"
  echo source >"$tree/README.md"
  [ "$ending" != no-build ] || return 0
  mkdir -p "$tree/build/shared"
  chmod 2755 "$tree/build/shared"
  install -m 6755 /bin/true "$tree/build/shared/tool"
  touch "$tree/build/kept-by-another-owner"
  chown 65534:65534 "$tree/build/kept-by-another-owner"
  cat >"$tree/build/CTestTestfile.cmake" <<EOF
add_test(runs_as_user /bin/sh -c "test \"\$(id -un)\" = $user && test ! -e \"\$HOME\" && test \"\$CCACHE_DISABLE\" = 1 && touch written")
set_tests_properties(runs_as_user PROPERTIES LABELS unit)
EOF
  if [[ $ending == @(TERM|HUP|second|term-starting) ]]; then
    cat >>"$tree/build/CTestTestfile.cmake" <<EOF
add_test(waits /bin/sh -c "setsid sleep 600 & env -i setsid sleep 600 & touch started; exec sleep 600")
set_tests_properties(waits PROPERTIES LABELS unit)
EOF
  fi
}

# name | how the script is started: from the root by its path, or through a symbolic link to the
# private folder, or from another folder | which of the user and its group exist before the run |
# how the run ends: by itself, by a signal to the script mid-run, by a signal at a step (a stand-in
# sends it), or cut short by TERM once a second run on the same tree has ended | the script's status
cases=(
  "through a symbolic link to the private folder|link|none|end|0"
  "TERM to the script mid-run|path|none|TERM|143"
  "HUP to the script mid-run|path|none|HUP|129"
  "user whose group has another name|path|user-in-other-group|end|0"
  "group of the user's name without the user|path|group|end|0"
  "started from another folder|elsewhere|none|end|0"
  "HUP while it gives the owners back|path|none|hup-giving-back|0"
  "INT while it lists what has other owners|path|none|int-listing|130"
  "a second run on the same tree|path|none|second|143"
  "TERM while the ctest step is being started|path|none|term-starting|143"
  "no build folder|path|none|no-build|2"
)
failures=0
n=0
for case in "${cases[@]}"; do
  IFS='|' read -r name reach existing ending expected <<<"$case"
  n=$((n + 1))
  user=$prefix-$n
  dir=$work/case$n
  problems=()
  started=$SECONDS
  mkdir -p "$dir"
  make_tree "$dir" "$user" "$ending"
  case $existing in
    user-in-other-group)
      groupadd --system "$prefix-g$n"
      useradd --system --no-user-group --gid "$prefix-g$n" --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$user"
      ;;
    group) groupadd --system "$user" ;;
  esac
  root=$dir/private/tree
  [ "$reach" != link ] || root=$dir/via/tree
  start=$root
  [ "$reach" != elsewhere ] || start=$dir
  path=$PATH
  [ ! -d "$slow/$ending" ] || path=$slow/$ending:$PATH
  before=$(snapshot)

  # Started in the background, the script would ignore INT: it is started through one that restores
  # INT's default handling, and tells its own id.
  (cd "$start" && VELTROM_CI_USER=$user PATH=$path exec python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.environ["VELTROM_TEST_SCRIPT"] = str(os.getpid())
os.execvp(sys.argv[1], sys.argv[1:])' bash "$root/scripts/unit-tests-as-user.sh") >"$dir.log" 2>&1 &
  pid=$!
  running=$pid
  case $ending in
    TERM | HUP | second)
      deadline=$((SECONDS + 120))
      until [ -e "$dir/private/tree/build/started" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
      ;;
  esac
  case $ending in
    TERM | HUP) kill -s "$ending" "$pid" ;;
    second)
      # The second run, by the same user, refuses at once and changes nothing.
      second=0
      VELTROM_CI_USER=$user timeout -s KILL 60 bash "$root/scripts/unit-tests-as-user.sh" >"$dir.second.log" 2>&1 ||
        second=$?
      [ "$second" = 1 ] || problems+=("the second run ended with $second, not 1")
      grep -q "another run is using" "$dir.second.log" || problems+=("the second run did not say why it refused")
      kill -TERM "$pid"
      ;;
  esac
  if ! wait_for_end "$pid" 120; then
    problems+=("the script did not end within 120 s")
    kill -KILL "$pid" 2>/dev/null || true
  fi
  status=0
  wait "$pid" || status=$?
  running=""

  [ "$status" = "$expected" ] || problems+=("the script ended with $status, not $expected")
  if [ "$ending" = end ] && [ ! -e "$dir/private/tree/build/written" ]; then
    problems+=("the test as $user did not run or failed")
  fi
  if [ "$ending" = no-build ] && ! grep -q "there is no build folder $dir/private/tree/build" "$dir.log"; then
    problems+=("the script did not say that the build folder is missing")
  fi
  after=$(snapshot)
  changed=$(LC_ALL=C comm -23 <(echo "$before") <(echo "$after"))
  [ -z "$changed" ] || problems+=("changed or gone (as they were before):"$'\n'"$changed")
  owned=$(LC_ALL=C comm -13 <(echo "$before") <(echo "$after") | awk '$2 != "0:0"')
  [ -z "$owned" ] || problems+=("new, owned by other than the build folder's owner:"$'\n'"$owned")
  left=$(processes_of "$user" | awk '$2 !~ /^Z/ { printf " %s", $1 }')
  [ -z "$left" ] || problems+=("processes of $user left:$left")
  # The step's own processes (runuser is root) name the tree.
  left=$(pgrep -f "$dir/" | tr '\n' ' ') || true
  [ -z "$left" ] || problems+=("processes of the run left: $left")
  if id -u "$user" >/dev/null 2>&1; then
    left=$(find /tmp /tmp/.X11-unix -mindepth 1 -maxdepth 1 -user "$user" 2>/dev/null | tr '\n' ' ')
    if [ -n "$left" ]; then
      problems+=("left in /tmp by $user: $left")
      find /tmp /tmp/.X11-unix -mindepth 1 -maxdepth 1 -user "$user" -exec rm -rf {} + 2>/dev/null || true
    fi
  fi

  if [ ${#problems[@]} -gt 0 ]; then
    failures=$((failures + 1))
    echo "FAILED in $((SECONDS - started)) s: $name"
    printf '  %s\n' "${problems[@]}"
    echo "  the script's output:"
    sed 's/^/    /' "$dir.log"
  else
    echo "ok in $((SECONDS - started)) s: $name"
  fi
  remove_users
done
[ "$failures" = 0 ]
