#!/usr/bin/env bash
# Installs the Debian packages given as arguments that are not installed yet.
# Uses sudo when not run as root. The name "clang-runtime" stands for the
# clang runtime package (sanitizers, libFuzzer) that matches the installed
# clang, so a Debian release with another clang version needs no edit here.
set -euo pipefail

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
updated=0

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ((updated == 0)); then
    "${as_root[@]}" apt-get update -qq
    updated=1
  fi
  # sudo starts commands with a clean environment: the variable goes through env.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The runtime package of the installed clang: libclang-rt-<major>-dev.
clang_runtime() {
  local major
  major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n1)
  [ -n "$major" ] || { echo "deps.sh: cannot tell the version of clang" >&2; exit 1; }
  echo "libclang-rt-${major}-dev"
}

packages=()
want_runtime=0
for p in "$@"; do
  if [ "$p" = clang-runtime ]; then want_runtime=1; else packages+=("$p"); fi
done
((${#packages[@]} == 0)) || install_missing "${packages[@]}"
if ((want_runtime)); then
  install_missing clang
  install_missing "$(clang_runtime)"
fi
