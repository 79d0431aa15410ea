#!/usr/bin/env bash
# The installed tree as its users meet it: installs the default build into a
# temporary prefix (`cmake --install build/default --prefix ...`, building
# it first when needed), builds the out-of-tree consumer of tests/consumer
# (a component found through find_package(ksinst CONFIG), the same component
# through pkg-config, and a native library) against that prefix alone, starts
# the installed halvod with the consumer's native library as its library
# root, and checks the component's output and the installed halvoctl's.
# Then the same for the Windows cross build: installs build/windows, builds
# the consumer with cmake/toolchain-mingw64.cmake, and runs the Windows
# component under wine64 against the Linux halvod (the Windows native
# library is built, not served: scripts/windows-tests.sh serves libraries from
# the Windows halvod).
#
# Usage: scripts/consumer-test.sh [--linux-only] [--help]
# Environment: JOBS (build parallelism, default: every core).
set -euo pipefail

windows=1
case "${1:-}" in
  --help | -h)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  --linux-only) windows=0 ;;
  "") ;;
  *)
    echo "consumer-test.sh: unknown argument '$1' (try --help)" >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")/.."
src=$PWD
jobs=${JOBS:-$(nproc)}

# --- everything this run starts or makes goes again on exit
work=$(mktemp -d "${TMPDIR:-/tmp}/ksinst-consumer.XXXXXX")
server=
wineserver=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  if [[ -n $wineserver && -n ${WINEPREFIX:-} ]]; then
    WINEPREFIX=$WINEPREFIX "$wineserver" -k >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() {
  echo "consumer-test: $*" >&2
  exit 1
}

# Compares a program's output with what it must print.
expect_output() {
  local what=$1 expected=$2 actual=$3
  if [[ "$actual" != "$expected" ]]; then
    echo "consumer-test: $what printed:" >&2
    echo "$actual" >&2
    echo "consumer-test: instead of:" >&2
    echo "$expected" >&2
    exit 1
  fi
  echo "consumer-test: $what: ok" >&2
}

component_expected='Scale(1.5, 4) = 6
Greet -> hello from consumer, installed tree
Refuse failed: CM Error: Method Refuse of type Consumer failed
consumer refuses'

# --- Linux: install, build the consumer against the prefix alone
[[ -f build/default/CMakeCache.txt ]] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" >/dev/null
prefix=$work/linux/prefix
cmake --install build/default --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name ksinst.pc | head -n1)")
[[ -f $pcdir/ksinst.pc ]] || fail "no ksinst.pc installed under $prefix"

consumer=$work/linux/consumer
PKG_CONFIG_PATH=$pcdir cmake -S tests/consumer -B "$consumer" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$consumer" -j "$jobs" >/dev/null
echo "consumer-test: consumer built against $prefix" >&2
# By hand, as the README says: pkg-config's flags and its rpath variable, so
# that the program finds the libraries without LD_LIBRARY_PATH.
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++17 tests/consumer/component.cpp -o "$consumer/component_by_hand" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs ksinst) \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --variable=rpath ksinst)

# The consumer's native library is the server's whole library root.
libroot=$work/linux/libroot
mkdir -p "$libroot"
cp "$consumer"/libconsumer.so "$libroot"/

# --- the installed halvod on a free loopback port
"$prefix/bin/halvod" --listen 127.0.0.1 --port 0 --library-root "$libroot" \
  </dev/null >"$work/halvod.out" 2>"$work/halvod.err" &
server=$!
port=
for _ in $(seq 100); do  # 10 s at most
  port=$(sed -n 's/^halvod listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/halvod.out")
  [[ -n $port ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[[ -n $port ]] || fail "installed halvod did not start: $(cat "$work/halvod.err")"
echo "consumer-test: installed halvod on 127.0.0.1:$port" >&2

expect_output "component (find_package)" "$component_expected" \
  "$(timeout 60 "$consumer/consumer_component" 127.0.0.1 "$port")"
expect_output "component (pkg-config)" "$component_expected" \
  "$(timeout 60 "$consumer/consumer_component_pc" 127.0.0.1 "$port")"
expect_output "component (by hand, pkg-config's rpath)" "$component_expected" \
  "$(env -u LD_LIBRARY_PATH timeout 60 "$consumer/component_by_hand" 127.0.0.1 "$port")"
expect_output "installed halvoctl call" "Consumer.Scale
  Double    return = 7.5" \
  "$(timeout 60 "$prefix/bin/halvoctl" --host 127.0.0.1 --port "$port" call consumer.dll Consumer Scale 2.5 3)"
expect_output "installed halvoctl check" "$libroot/libconsumer.so: ok (native library, 1 type)
  Consumer: 3 methods" "$(timeout 60 "$prefix/bin/halvoctl" check "$libroot/consumer.dll")"

((windows)) || exit 0

# --- Windows: the cross build installed, the consumer cross-built against it
bash scripts/install-deps.sh --windows >/dev/null
wine64=$(dpkg -L wine64 2>/dev/null | grep -E '/wine64$' | head -n1 || true)
[[ -x "$wine64" ]] || wine64=$(command -v wine64 || true)
[[ -x "$wine64" ]] || fail "no wine64 loader found"
wineserver=$(dirname "$wine64")/wineserver
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver)

cmake --preset windows -DCMAKE_CROSSCOMPILING_EMULATOR="$wine64" >/dev/null
cmake --build --preset windows -j "$jobs" >/dev/null
wprefix=$work/windows/prefix
cmake --install build/windows --prefix "$wprefix" >/dev/null
wpcdir=$(dirname "$(find "$wprefix" -name ksinst.pc | head -n1)")

wconsumer=$work/windows/consumer
# pkg-config answers for the target's tree only.
PKG_CONFIG_LIBDIR=$wpcdir PKG_CONFIG_PATH= cmake -S tests/consumer -B "$wconsumer" \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$wprefix" >/dev/null
cmake --build "$wconsumer" -j "$jobs" >/dev/null
[[ -f $wconsumer/consumer.dll ]] || fail "the Windows native library consumer.dll was not built"
echo "consumer-test: Windows consumer built against $wprefix" >&2

# A headless, throwaway Wine prefix, as scripts/windows-tests.sh makes it.
export WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
export WINEPREFIX=$work/wine
mkdir -p "$WINEPREFIX"
"$wineserver" -p60 </dev/null >/dev/null 2>&1
timeout 300 "$wine64" wineboot --init </dev/null >/dev/null 2>&1
# The installed DLLs (and the toolchain's runtime, installed beside them).
export WINEPATH
WINEPATH=$(winepath="$wprefix/bin" && echo "Z:${winepath//\//\\}")

run_windows() {
  timeout 120 "$wine64" "$@" </dev/null 2>/dev/null | tr -d '\r'
}
expect_output "Windows component (find_package) under wine" "$component_expected" \
  "$(run_windows "$wconsumer/consumer_component.exe" 127.0.0.1 "$port")"
expect_output "Windows component (pkg-config) under wine" "$component_expected" \
  "$(run_windows "$wconsumer/consumer_component_pc.exe" 127.0.0.1 "$port")"
