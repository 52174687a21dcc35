#!/usr/bin/env bash
# make lint: the layer and coroutine checks, clang-format and clang-tidy.
#
#   scripts/lint.sh [BUILD_DIR]
#
# The format of every C++ file is checked (VELTROM_LINT_FORMAT=0 skips it). clang-tidy checks the
# C++ files changed since main (on main: in the last commit); a changed header is checked through
# a source file that includes it. VELTROM_LINT_ALL=1 (`make lint-all`) checks every file, which
# takes about an hour of CPU; VELTROM_LINT_TIDY=0 skips clang-tidy. VELTROM_LINT_JOBS sets
# how many clang-tidy processes run at once (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}

: "${VELTROM_LINT_FORMAT:=1}"
: "${VELTROM_LINT_TIDY:=1}"
: "${VELTROM_LINT_ALL:=0}"
: "${VELTROM_LINT_JOBS:=$(nproc)}"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy-16}

python3 scripts/check_layers.py
python3 scripts/check_coroutines.py

cxx_files() { git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'tools/*.cpp' 'tools/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp'; }

if [ "$VELTROM_LINT_FORMAT" = 1 ]; then
  cxx_files | xargs -r "$CLANG_FORMAT" --dry-run --Werror
fi

tidy_sources() { git ls-files -- 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'tools/*.cpp' 'fuzz/*.cpp'; }

# The source files that clang-tidy reads for the changed files: a changed source itself; for a
# changed header, its own source file, or else the first source file that includes it.
changed_sources() {
  local base
  base=$(git merge-base HEAD main 2>/dev/null || true)
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then base=$(git rev-parse -q --verify HEAD~1 || true); fi
  if [ -z "$base" ]; then
    tidy_sources
    return
  fi
  local sources
  sources=$(tidy_sources)
  git diff --name-only --diff-filter=AMR "$base" -- 'src/*' 'tests/*' 'bench/*' 'tools/*' 'fuzz/*' |
    while read -r f; do
      case "$f" in
        *.cpp) echo "$f" ;;
        *.hpp)
          if [ -f "${f%.hpp}.cpp" ]; then
            echo "${f%.hpp}.cpp"
          else
            # Included by its path below the top folder (src/json/value.hpp as "json/value.hpp").
            echo "$sources" | xargs -r grep -l -F "\"${f#*/}\"" -- 2>/dev/null | head -n 1 || true
          fi
          ;;
      esac
    done | sort -u
}

if [ "$VELTROM_LINT_TIDY" = 1 ]; then
  if [ "$VELTROM_LINT_ALL" = 1 ]; then files=$(tidy_sources); else files=$(changed_sources); fi
  if [ -n "$files" ]; then
    echo "lint: clang-tidy over $(echo "$files" | wc -l) files"
    # clang reads the build's commands with its own name for the language level; libstdc++ 12
    # offers std::expected only when the concepts level it expects is announced. The fuzz targets
    # are not in the ordinary build; clang-tidy borrows the command of a neighbouring file.
    mkdir -p "$BUILD_DIR/lint"
    sed 's/-std=gnu++23/-std=gnu++2b/g' "$BUILD_DIR/compile_commands.json" >"$BUILD_DIR/lint/compile_commands.json"
    set +e
    echo "$files" | xargs -r -n 1 -P "$VELTROM_LINT_JOBS" "$CLANG_TIDY" -p "$BUILD_DIR/lint" --quiet \
      "--header-filter=^$(pwd)/(src|tests|bench|tools|fuzz)/" \
      --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
      --extra-arg=-Wno-error --extra-arg=-Wno-defaulted-function-deleted 2>&1 |
      { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }
    status=${PIPESTATUS[1]}
    set -e
    if [ "$status" != 0 ]; then
      echo "lint: clang-tidy findings above"
      exit 1
    fi
  fi
fi
echo "lint: clean"
