#!/usr/bin/env bash
# make lint: the layer and coroutine checks, clang-format and clang-tidy.
#
#   scripts/lint.sh [BUILD_DIR]
#
# The format of every C++ file is checked (VELTROM_LINT_FORMAT=0 skips it); VELTROM_LINT_TIDY=1
# runs clang-tidy over the files changed since main (on main: in the last commit),
# VELTROM_LINT_ALL=1 over every file. clang-tidy is switched on for good by changing its default
# below once the tree is tidy-clean.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}

: "${VELTROM_LINT_FORMAT:=1}"
: "${VELTROM_LINT_TIDY:=0}"
: "${VELTROM_LINT_ALL:=0}"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy-16}

python3 scripts/check_layers.py
python3 scripts/check_coroutines.py

cxx_files() { git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'tools/*.cpp' 'tools/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp'; }

if [ "$VELTROM_LINT_FORMAT" = 1 ]; then
  cxx_files | xargs -r "$CLANG_FORMAT" --dry-run --Werror
fi

if [ "$VELTROM_LINT_TIDY" = 1 ]; then
  if [ "$VELTROM_LINT_ALL" = 1 ]; then
    files=$(git ls-files -- 'src/*.cpp')
  else
    base=$(git merge-base HEAD main 2>/dev/null || true)
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then base=HEAD~1; fi
    files=$(git diff --name-only --diff-filter=AMR "$base" -- 'src/*.cpp')
  fi
  if [ -n "$files" ]; then
    # clang reads the build's commands with its own name for the language level; libstdc++ 12
    # offers std::expected only when the concepts level it expects is announced.
    mkdir -p "$BUILD_DIR/lint"
    sed 's/-std=gnu++23/-std=gnu++2b/g' "$BUILD_DIR/compile_commands.json" >"$BUILD_DIR/lint/compile_commands.json"
    echo "$files" | xargs -r -n 1 -P "$(nproc)" "$CLANG_TIDY" -p "$BUILD_DIR/lint" --quiet \
      --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
      --extra-arg=-Wno-error --extra-arg=-Wno-defaulted-function-deleted
  fi
fi
echo "lint: clean"
