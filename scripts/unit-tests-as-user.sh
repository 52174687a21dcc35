#!/usr/bin/env bash
# Runs the unit label once more as a user without privileges, as a package build runs it (Debian's
# builders do not build as root): tests of files and folders that root could write anyway are then
# run both ways. Run as root, from any folder, once the build folder `build` of the project this
# script belongs to is built:
#   scripts/unit-tests-as-user.sh
# The user is VELTROM_CI_USER (default veltrom-ci), a user that exists for this run alone: every
# process of it is ended when the run ends, so one that is root or that has processes when the run
# starts is refused. One that exists is used as it is; otherwise it is created, in the group of its
# name if that exists. It gets the build folder for the run alone (handed to it and its own group);
# the source tree is only read. HOME is a folder that does not exist, as in sbuild; ccache, which
# would keep its cache there, is off for whatever the run compiles (the packager test compiles one
# object). A second run on the same build folder while one runs refuses and changes nothing.
#
# However the run ends (ctest's end, a failure on the way, INT, TERM or HUP at any moment), the
# owners of the build folder (with the set-user-ID and set-group-ID bits a change of owner clears)
# and the modes of the folders lent on the way are given back, once, and every process of the run
# (of its session and of the user) is ended first. Exits with ctest's status (128 + the signal's
# number when cut short; 2 when there is no build folder); not run as root, it only says that it
# skips.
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
# The project is the one this script belongs to, wherever it is started from.
script=$(readlink -f "${BASH_SOURCE[0]}")
root=$(cd "$(dirname "$script")/.." && pwd -P)
if [ ! -d "$root/build" ]; then
  say "there is no build folder $root/build; configure and build the project there first"
  exit 2
fi
build=$(cd "$root/build" && pwd -P)
# shellcheck source=scripts/end-processes.sh
. "$root/scripts/end-processes.sh"

# One run at a time on a build folder: a second one would take the first one's user for the
# folder's owner. The lock is the folder's own, held until this script ends.
exec {lock}<"$build"
if ! flock -n "$lock"; then
  say "another run is using $build; this one changes nothing"
  exit 1
fi

# What the run has changed so far, for give_back.
lent=()            # pairs: mode, folder
build_owner=""     # uid:gid of the build folder, once it is handed over
build_others=()    # pairs: uid:gid, path of what in it had another owner
build_special=()   # pairs: mode, path of what in it has a set-user-ID or set-group-ID bit
step_pid=""        # the run's session (runuser, then the user's ctest and all it starts)
step_starting=""   # set, with the last background process before it, while the step is started
step_waited=""     # set once the step's process has been waited for (its id may be reused since)
user_uid=""        # set once the user may have processes
giving_back=0

# Ends the run's processes: those of the step's session (runuser, which is root, and the user's
# scripts/test-env.sh) and every process of the user, those that left the session and cleared their
# environment too (the user exists for the run alone). First runuser's child, test-env.sh, is asked
# to end its run, which it does in full (its display's socket and its folder included), within 30 s;
# neither runuser (it KILLs its child 2 s later) nor what test-env.sh runs on its way out is asked.
# (Started inside a run of test-env.sh, the child is ctest itself; its tests go with the rest.) Then
# what is left is ended.
end_run() {
  local pids deadline=$((SECONDS + 30)) failed=0
  if [ -n "$step_pid" ] && [ -z "$step_waited" ]; then
    await_session "$step_pid"
    while [ -e "/proc/$step_pid" ] && ! grep -q '^State:.*Z' "/proc/$step_pid/status" 2>/dev/null &&
      [ "$SECONDS" -lt "$deadline" ]; do
      pids=$(ps -o pid= --ppid "$step_pid" 2>/dev/null) || true
      # shellcheck disable=SC2086 # one id a word
      [ -z "$pids" ] || kill -TERM $pids 2>/dev/null
      sleep 0.2
    done
  fi
  end_processes "$step_pid" "$user_uid" || failed=1
  if [ -n "$step_pid" ] && [ -z "$step_waited" ]; then wait "$step_pid" 2>/dev/null; fi
  return "$failed"
}

# Gives the set-user-ID and set-group-ID bits back to what had them in the build folder: a change of
# owner clears them.
give_special_modes() {
  local i failed=0
  for ((i = 0; i < ${#build_special[@]}; i += 2)); do
    chmod "${build_special[i]}" "${build_special[i + 1]}" || failed=1
  done
  return "$failed"
}

# Gives back what the run changed, in reverse order, and exits with `status` (1 if something could
# not be given back). Runs once; a signal that comes meanwhile does not cut it short.
give_back() {
  local status=$1 failed=0 i
  [ "$giving_back" = 0 ] || return 0
  giving_back=1
  trap '' INT TERM HUP
  trap - EXIT
  set +e
  # Cut short while the step was being started: its process, if it was made, is the last one
  # started in the background.
  if [ -z "$step_pid" ] && [ -n "$step_starting" ] && [ "${!:-}" != "$step_starting" ]; then step_pid=$!; fi
  if [ -n "$user_uid" ]; then
    end_run || failed=1
  fi
  if [ -n "$build_owner" ]; then
    chown -R "$build_owner" "$build" || failed=1
    for ((i = 0; i < ${#build_others[@]}; i += 2)); do
      chown -h "${build_others[i]}" "${build_others[i + 1]}" || failed=1
    done
    give_special_modes || failed=1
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
trap 'trap "" INT TERM HUP; give_back 130' INT
trap 'trap "" INT TERM HUP; give_back 143' TERM
trap 'trap "" INT TERM HUP; give_back 129' HUP

if ! id -u "$user" >/dev/null 2>&1; then
  if getent group "$user" >/dev/null; then
    group_option=(--gid "$user")
  else
    group_option=(--user-group)
  fi
  useradd --system "${group_option[@]}" --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user"
fi
uid=$(id -u "$user")
if [ "$uid" = 0 ]; then
  say "$user is root; VELTROM_CI_USER must name a user without privileges, for this run alone"
  exit 1
fi
if [ -n "$(run_processes "" "$uid")" ]; then
  say "$user has processes running; VELTROM_CI_USER must name a user for this run alone"
  exit 1
fi
user_uid=$uid
user_gid=$(id -g "$user")
as_user=(runuser -u "$user" -- env -i PATH="$PATH" HOME=/nonexistent USER="$user" LOGNAME="$user"
  LANG="${LANG:-C.UTF-8}" CCACHE_DISABLE=1)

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
# The list is taken in full before anything is handed over: one cut short would give those files
# the folder's owner. A list that find completed ends with an empty entry.
owner=$(stat -L -c %u:%g "$build")
mapfile -d '' others < <(find "$build" \( ! -user "${owner%:*}" -o ! -group "${owner#*:}" \) \
  -printf '%U:%G\0%p\0' && printf '\0')
if [ $((${#others[@]} % 2)) != 1 ] || [ -n "${others[-1]}" ]; then
  say "could not list the owners of what is in $build; it is left as it is"
  exit 1
fi
unset 'others[-1]'
mapfile -d '' special < <(find "$build" ! -type l -perm /6000 -printf '%m\0%p\0' && printf '\0')
if [ $((${#special[@]} % 2)) != 1 ] || [ -n "${special[-1]}" ]; then
  say "could not list the modes of what is in $build; it is left as it is"
  exit 1
fi
unset 'special[-1]'
build_others=("${others[@]}")
build_special=("${special[@]}")
build_owner=$owner
chown -R "$user_uid:$user_gid" "$build"
give_special_modes

# ctest in a session of its own (setsid), out of reach of the terminal's signals, without the lock;
# waited for in the background, so that INT, TERM and HUP are handled at once.
started=$SECONDS
step_starting=${!:-none}
(cd "$build" && exec setsid "${as_user[@]}" "$root/scripts/test-env.sh" ctest --output-on-failure \
  -j "$(nproc)" -L unit {lock}<&-) &
step_pid=$!
step_starting=""
rc=0
wait "$step_pid" || rc=$?
step_waited=1
say "unit tests as $user: $((SECONDS - started)) s"
exit "$rc"
