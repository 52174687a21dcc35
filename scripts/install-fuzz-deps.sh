#!/usr/bin/env bash
# Installs what `make fuzz` needs beyond scripts/install-deps.sh: Debian's clang 16 and its
# compiler runtime (libFuzzer and the sanitizer runtimes). The ordinary build does not need them.
set -euo pipefail

PACKAGES=(clang-16 libclang-rt-16-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
