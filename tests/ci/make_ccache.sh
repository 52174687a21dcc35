#!/usr/bin/env bash
# The Makefile configures a new build folder with ccache as the compiler launcher only where ccache
# can keep its cache: not for a package builder whose HOME does not exist (ccache would stop at the
# first compile), nor where the folder it would make its cache in cannot be written; it does where
# the cache folder can be made, and never where ccache is not installed. Each row reads the
# configure command that `make -n` prints for a scratch build folder, with the environment given.
#   tests/ci/make_ccache.sh SOURCE_DIR WORK_DIR
set -euo pipefail
# shellcheck source=tests/ci/ways_out.sh
. "$(dirname "${BASH_SOURCE[0]}")/ways_out.sh"

source_dir=$1
work=$2
cleanup() { rm -rf "$work"; }
on_every_way_out cleanup
rm -rf "$work"
mkdir -p "$work/locked" "$work/no-ccache"
chmod 555 "$work/locked"
make=$(command -v make) || {
  echo "skipped: make is not installed"
  exit 77
}
# make splits a target's name at spaces: the scratch build folder is named from the source folder,
# where the part below a checkout whose own path has a space has none.
build=$(realpath -m --relative-to="$source_dir" "$work/build")
if [[ $build == *" "* ]]; then
  echo "skipped: make cannot name a build folder whose path has a space ($build)"
  exit 77
fi
have_ccache=0
if command -v ccache >/dev/null; then have_ccache=1; fi
# A user that root's rights let write anywhere cannot be refused a folder.
root=0
if [ "$(id -u)" = 0 ]; then root=1; fi

# name | the environment of make (besides PATH), its variables apart by ";" | PATH: the machine's, or one without ccache |
# the launcher expected: yes or no
cases=(
  "a package builder's HOME that does not exist|HOME=/nonexistent|machine|no"
  "a cache folder below one that cannot be written|HOME=/nonexistent;CCACHE_DIR=$work/locked/ccache|machine|no"
  "a cache folder that can be made|HOME=/nonexistent;CCACHE_DIR=$work/cache|machine|yes"
  "a cache folder that exists|HOME=/nonexistent;CCACHE_DIR=$work|machine|yes"
  "ccache not installed|HOME=/nonexistent;CCACHE_DIR=$work/cache|no-ccache|no"
)
failures=0
checked=0
for case in "${cases[@]}"; do
  IFS='|' read -r name environment path want <<<"$case"
  if [ "$want" = yes ] && [ "$have_ccache" = 0 ]; then
    echo "skipped: $name (ccache is not installed)"
    continue
  fi
  if [[ $name == *"cannot be written" ]] && [ "$root" = 1 ]; then
    echo "skipped: $name (root may write any folder)"
    continue
  fi
  # The tools the Makefile's look-up needs besides ccache, without ccache.
  [ "$path" = machine ] && path=$PATH || path=$work/no-ccache
  for tool in sh dirname; do ln -sf "$(command -v "$tool")" "$work/no-ccache/$tool"; done
  IFS=';' read -ra variables <<<"$environment"
  configure=$(cd "$source_dir" && env -i PATH="$path" "${variables[@]}" "$make" -n --no-print-directory \
    BUILD_DIR="$build" "$build/build.ninja")
  checked=$((checked + 1))
  got=no
  [[ $configure != *"-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"* ]] || got=yes
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: the launcher $([ "$got" = yes ] && echo "is" || echo "is not") added: $configure"
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] || exit 1
echo "passed: $checked environments"
