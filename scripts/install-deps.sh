#!/usr/bin/env bash
# Installs the Debian packages the build needs (as root), skipping those present.
# Usage: scripts/install-deps.sh [--windows]   (--windows adds the cross toolchain and Wine)
set -euo pipefail

packages=(cmake g++ make googletest libgtest-dev libbenchmark-dev libasio-dev libflatbuffers-dev
  flatbuffers-compiler libyaml-cpp-dev libffi-dev python3 python3-pyvisa python3-pyvisa-py
  libssl-dev openssl pkg-config libfmt-dev python3-serial rpcbind
  clang libclang-rt-14-dev)  # the tsan and fuzz presets' compiler and sanitizer runtimes
if [[ "${1:-}" == "--windows" ]]; then
  # dpkg-dev: dpkg-source, which unpacks the Debian sources scripts/windows-deps.sh builds
  packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
  if [[ "${1:-}" == "--windows" ]]; then
    echo "install-deps: (the mingw-w64 cross compiler and Wine, for the Windows build, are the" \
      "largest part)" >&2
  fi
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # What apt would fetch and how much room it takes, before it does.
  { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install --assume-no \
    "${missing[@]}" 2>/dev/null || true; } |
    sed -n 's/^\(Need to get .*\|After this operation, .*\)$/install-deps: \1/p' >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  echo "install-deps: done" >&2
fi
