#!/usr/bin/env bash
# Runs the unit label once more as a user without privileges, as a package build runs it (Debian's
# builders do not build as root): tests of files and folders that root could write anyway are then
# run both ways. Run as root from the project root, once the build folder `build` is built:
#   scripts/unit-tests-as-user.sh
# The user is VELTROM_CI_USER (default veltrom-ci). One that exists is used as it is; otherwise it
# is created, in the group of its name if that exists. It gets the build folder for the run alone
# (handed to it and its own group); the source tree is only read. HOME is a folder that does not
# exist, as in sbuild; ccache, which would keep its cache there, is off for whatever the run
# compiles (the packager test compiles one object).
#
# However the run ends (ctest's end, a failure on the way, INT or TERM), the owners of the build
# folder and the modes of the folders lent on the way are given back, once, and every process the
# run started is ended first. Exits with ctest's status (128 + the signal's number when cut short);
# not run as root, it only says that it skips.
# shellcheck disable=SC2317 # give_back, and what it calls, runs from the traps
set -euo pipefail

say() { echo "ci: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  say "not run as root; the unit tests as an unprivileged user are skipped"
  exit 0
fi

user=${VELTROM_CI_USER:-veltrom-ci}
# Folders are changed and given back by their physical paths: through a symbolic link, `stat`
# would read the link's own mode (777) and `chmod` would then give it to the folder it points to.
root=$(pwd -P)
build=$(cd build && pwd -P)

# What the run has changed so far, for give_back.
lent=()            # pairs: mode, folder
build_owner=""     # uid:gid of the build folder, once it is handed over
build_others=()    # pairs: uid:gid, path of what in it had another owner
step_pid=""        # the run's session (runuser, then the user's ctest and all it starts)
user_uid=""        # set once the user may have processes
# Every process of the run carries this mark: one that leaves the run's session is still found.
mark="VELTROM_CI_RUN=$$.${SRANDOM}"
giving_back=0

# The user's processes that belong to this run: those of its session, and any carrying its mark.
run_processes() {
  local pid pgid uid state
  ps -e -o pid=,pgid=,uid=,stat= | while read -r pid pgid uid state; do
    if [ "$uid" != "$user_uid" ] || [[ $state == Z* ]]; then continue; fi
    if [ "$pgid" = "$step_pid" ] || grep -qzxF "$mark" "/proc/$pid/environ" 2>/dev/null; then
      echo "$pid"
    fi
  done
}

# Ends the run's processes: TERM, then KILL to those still there after 10 s.
end_run() {
  local signal deadline pids
  for signal in TERM KILL; do
    deadline=$((SECONDS + 10))
    while pids=$(run_processes) && [ -n "$pids" ]; do
      [ "$SECONDS" -lt "$deadline" ] || continue 2
      # shellcheck disable=SC2086 # one id a word
      kill -s "$signal" $pids 2>/dev/null || true
      sleep 0.2
    done
    if [ -n "$step_pid" ]; then
      wait "$step_pid" 2>/dev/null || true # runuser, which ends with its child
    fi
    return 0
  done
  say "processes of $user still running after KILL: ${pids//$'\n'/ }"
  return 1
}

# Gives back what the run changed, in reverse order, and exits with `status` (1 if something could
# not be given back). Runs once; a signal that comes meanwhile does not cut it short.
give_back() {
  local status=$1 failed=0 i
  [ "$giving_back" = 0 ] || return 0
  giving_back=1
  trap '' INT TERM
  trap - EXIT
  set +e
  if [ -n "$user_uid" ]; then
    end_run || failed=1
  fi
  if [ -n "$build_owner" ]; then
    chown -R "$build_owner" "$build" || failed=1
    for ((i = 0; i < ${#build_others[@]}; i += 2)); do
      chown -h "${build_others[i]}" "${build_others[i + 1]}" || failed=1
    done
  fi
  for ((i = ${#lent[@]} - 2; i >= 0; i -= 2)); do
    chmod "${lent[i]}" "${lent[i + 1]}" || failed=1
  done
  if [ "$status" -gt 128 ]; then
    say "the run as $user was cut short by signal $((status - 128)); its processes are ended"
  fi
  if [ "$failed" != 0 ]; then
    say "the run as $user could not give everything back (see above)"
    [ "$status" != 0 ] || status=1
  fi
  exit "$status"
}
trap 'give_back $?' EXIT
trap 'give_back 130' INT
trap 'give_back 143' TERM

if ! id -u "$user" >/dev/null 2>&1; then
  if getent group "$user" >/dev/null; then
    group_option=(--gid "$user")
  else
    group_option=(--user-group)
  fi
  useradd --system "${group_option[@]}" --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user"
fi
user_uid=$(id -u "$user")
user_gid=$(id -g "$user")
as_user=(runuser -u "$user" -- env -i PATH="$PATH" HOME=/nonexistent USER="$user" LOGNAME="$user"
  LANG="${LANG:-C.UTF-8}" CCACHE_DISABLE=1 "$mark")

# The user must be able to enter every folder down to the clone and to the build folder, and read
# the source tree. A folder on the way that others cannot enter (a clone under /root, say) lends
# them the right to pass through it (not to list it) for the run.
lend_passage() {
  local folder="" part mode
  local -a parts
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    [ -n "$part" ] || continue
    folder="$folder/$part"
    if ! "${as_user[@]}" test -x "$folder"; then
      mode=$(stat -L -c %a "$folder")
      lent+=("$mode" "$folder")
      chmod o+x "$folder"
      say "$user may pass through $folder for the run"
    fi
  done
}
lend_passage "$root"
case $build in
  "$root"/*) ;;
  *) lend_passage "$(dirname "$build")" ;;
esac

cd "$root"
unreadable=$("${as_user[@]}" find . \( -path ./build -o -path ./.git \) -prune \
  -o \( ! -readable -o -type d ! -executable \) -print -quit) || true
if [ -n "$unreadable" ]; then
  say "$user cannot read $unreadable; the unit tests as an unprivileged user are skipped"
  exit 0
fi

# The build folder goes to the user; what in it had an owner other than its own gets that back.
build_owner=$(stat -L -c %u:%g "$build")
mapfile -d '' build_others < <(find "$build" \( ! -user "${build_owner%:*}" -o ! -group "${build_owner#*:}" \) \
  -printf '%U:%G\0%p\0')
chown -R "$user_uid:$user_gid" "$build"

# ctest in a session of its own (setsid), so that the run's processes are found and ended together;
# waited for in the background, so that INT and TERM are handled at once.
started=$SECONDS
(cd "$build" && exec setsid "${as_user[@]}" "$root/scripts/test-env.sh" ctest --output-on-failure \
  -j "$(nproc)" -L unit) &
step_pid=$!
rc=0
wait "$step_pid" || rc=$?
say "unit tests as $user: $((SECONDS - started)) s"
exit "$rc"
