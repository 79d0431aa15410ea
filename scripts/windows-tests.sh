#!/usr/bin/env bash
# The Windows build under Wine: cross-builds the `windows` preset with
# mingw-w64 (ksinst.dll, halvo.dll, simkernel.dll, the tests as .exe), starts a
# Linux halvod on 127.0.0.1 from build/default (built when missing), and runs
# the unit tests and the Windows client's end-to-end tests with the wine64
# loader in a headless, throwaway prefix. Exits non-zero when the build or any
# test fails.
#
# Usage: scripts/windows-tests.sh [--help]
# Environment: JOBS (build and test parallelism, default: nproc).
set -euo pipefail

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
if (($#)); then
  echo "windows-tests.sh: unknown argument '$1' (try --help)" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# --- packages: the project's list plus the cross toolchain and Wine (apt-get,
# as root or through sudo; nothing is installed when present)
bash scripts/install-deps.sh --windows

# --- the wine64 loader and its server, from Debian's wine64 package
wine64=$(dpkg -L wine64 2>/dev/null | grep -E '/wine64$' | head -n1 || true)
[[ -x "$wine64" ]] || wine64=$(command -v wine64 || true)
if [[ ! -x "$wine64" ]]; then
  echo "windows-tests: no wine64 loader found" >&2
  exit 1
fi
wineserver=$(dirname "$wine64")/wineserver
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver)

# --- everything this run starts or makes goes again on exit
server=
WINEPREFIX=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  if [[ -n $WINEPREFIX ]]; then
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- the cross build
start=$SECONDS
cmake --preset windows -DCMAKE_CROSSCOMPILING_EMULATOR="$wine64" >/dev/null
cmake --build --preset windows -j "$jobs"
echo "windows-tests: cross build done in $((SECONDS - start)) s" >&2

# --- a Linux halvod from the native build (built here when missing) for the
# end-to-end tests of the Windows client
start=$SECONDS
native=build/default
[[ -f $native/CMakeCache.txt ]] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target halvod example_dsp example_accumulator >/dev/null
server_out=build/windows/halvod.out
server_err=build/windows/halvod.err
"$native/server/halvod" --listen 127.0.0.1 --port 0 --library-root "$native/examples/libroot" \
  </dev/null >"$server_out" 2>"$server_err" &
server=$!
port=
for _ in $(seq 100); do  # 10 s at most
  port=$(sed -n 's/^halvod listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$server_out")
  [[ -n $port ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "windows-tests: halvod did not start:" >&2
  cat "$server_err" >&2
  exit 1
fi
echo "windows-tests: Linux halvod on 127.0.0.1:$port (ready in $((SECONDS - start)) s)" >&2

# --- a headless prefix of our own. A wineserver kept for 5 minutes after its
# last program, with the prefix's services started up front, all with their
# output detached: a Wine service started by a test would otherwise inherit
# CTest's output pipe and keep CTest waiting after the tests end.
start=$SECONDS
export WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ksinst-wine.XXXXXX")
export WINEPREFIX
"$wineserver" -p300 </dev/null >/dev/null 2>&1
timeout 300 "$wine64" wineboot --init </dev/null >/dev/null 2>&1
echo "windows-tests: wine prefix ready in $((SECONDS - start)) s" >&2

# --- unit tests and the end-to-end tests, all under wine
start=$SECONDS
export KSINST_E2E_HOST=127.0.0.1 KSINST_E2E_PORT=$port
ctest --preset windows -j "$jobs"
# The sample component, built for Windows, against the Linux server.
"$wine64" build/windows/bin/ksinst_sample.exe --host 127.0.0.1 --port "$port"
echo "windows-tests: tests under wine done in $((SECONDS - start)) s" >&2
