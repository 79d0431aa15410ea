#!/usr/bin/env bash
# The Windows build under Wine: cross-builds the `windows` preset with
# mingw-w64 (ksinst.dll, halvo.dll, simkernel.dll, halvod.exe, the tests as
# .exe), starts a Linux halvod on 127.0.0.1 from build/default (built when
# missing), runs the unit tests and the Windows client's end-to-end tests with
# the wine64 loader in a headless, throwaway prefix, then starts halvod.exe
# under Wine with the cross-built example libraries and calls it from the
# Linux client (tests and halvoctl) and from the Windows client. Exits
# non-zero when the build or any test fails.
#
# Usage: scripts/windows-tests.sh [--help]
# Environment: JOBS (build and test parallelism, default: nproc).
set -euo pipefail

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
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
winserver=
WINEPREFIX=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  if [[ -n $winserver ]]; then kill "$winserver" 2>/dev/null && wait "$winserver" 2>/dev/null || true; fi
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

# The port halvod (process $1) prints on its stdout file $2 once listening;
# its stderr file $3 shown and the run failed when it does not within $4
# tenths of a second.
port_of() {
  local pid=$1 out=$2 err=$3 p=
  for _ in $(seq "$4"); do
    p=$(sed -n 's/^halvod listening on 127\.0\.0\.1:\([0-9][0-9]*\)\r\{0,1\}$/\1/p' "$out")
    [[ -n $p ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $p ]]; then
    echo "windows-tests: halvod did not start:" >&2
    cat "$err" >&2
    exit 1
  fi
  echo "$p"
}

# --- a Linux halvod from the native build (built here when missing) for the
# end-to-end tests of the Windows client; the Linux clients of the Windows
# halvod come from the same build
start=$SECONDS
native=build/default
[[ -f $native/CMakeCache.txt ]] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target halvod halvoctl linux_client_e2e_tests \
  example_dsp example_accumulator >/dev/null
server_out=build/windows/halvod.out
server_err=build/windows/halvod.err
"$native/server/halvod" --listen 127.0.0.1 --port 0 --library-root "$native/examples/libroot" \
  </dev/null >"$server_out" 2>"$server_err" &
server=$!
port=$(port_of "$server" "$server_out" "$server_err" 100)  # 10 s at most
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

# --- a Windows halvod: halvod.exe under wine64 serving the cross-built
# example libraries (Wine's drive Z: is the Linux root). First its command
# line: --help names what this build leaves out, and an isolation option
# stops it with the reason.
start=$SECONDS
help=$("$wine64" build/windows/bin/halvod.exe --help)
if [[ $help != *'hosts native libraries (".dll") only'* ]]; then
  echo "windows-tests: halvod.exe --help does not say what the Windows build hosts" >&2
  exit 1
fi
rc=0
why=$("$wine64" build/windows/bin/halvod.exe --isolate 2>&1) || rc=$?
if [[ $rc -ne 2 || $why != *"--isolate: library isolation is not available on Windows"* ]]; then
  echo "windows-tests: halvod.exe --isolate: exit $rc, '$why'" >&2
  exit 1
fi
winserver_out=build/windows/halvod-win.out
winserver_err=build/windows/halvod-win.err
"$wine64" build/windows/bin/halvod.exe --listen 127.0.0.1 --port 0 \
  --library-root "Z:$PWD/build/windows/examples/libroot" \
  </dev/null >"$winserver_out" 2>"$winserver_err" &
winserver=$!
winport=$(port_of "$winserver" "$winserver_out" "$winserver_err" 300)  # 30 s at most
echo "windows-tests: Windows halvod on 127.0.0.1:$winport (ready in $((SECONDS - start)) s)" >&2

# (a) Linux clients: the end-to-end cases through KsInstClient, and halvoctl,
# which also sees the formats this server refuses.
start=$SECONDS
KSINST_E2E_PORT=$winport "$native/tests/linux_client_e2e_tests" --gtest_brief=1
halvoctl=("$native/tools/halvoctl/halvoctl" --host 127.0.0.1 --port "$winport")
gain=$("${halvoctl[@]}" call dsp.dll Dsp Gain 2.5 4)
if [[ $gain != *10* ]]; then
  echo "windows-tests: halvoctl call Gain on the Windows halvod printed '$gain'" >&2
  exit 1
fi
for refused in xolstats.xol dmm.drv; do
  rc=0
  why=$("${halvoctl[@]}" import "$refused" 2>&1) || rc=$?
  if [[ $rc -ne 1 || $why != *"library format not supported by this server: $refused"* ]]; then
    echo "windows-tests: import $refused on the Windows halvod: exit $rc, '$why'" >&2
    exit 1
  fi
done
# (b) the Windows client under wine
KSINST_E2E_HOST=127.0.0.1 KSINST_E2E_PORT=$winport \
  "$wine64" build/windows/bin/windows_e2e_tests.exe --gtest_brief=1
# Stopped as Ctrl+C stops it (Wine turns SIGINT into the console's Ctrl+C
# event): a clean stop within 10 s.
kill -INT "$winserver"
for _ in $(seq 100); do
  kill -0 "$winserver" 2>/dev/null || break
  sleep 0.1
done
rc=0
if kill -0 "$winserver" 2>/dev/null; then
  rc=timeout
else
  wait "$winserver" || rc=$?
  winserver=
fi
if [[ $rc != 0 ]] || ! grep -q 'stopped by signal 2' "$winserver_err"; then
  echo "windows-tests: the Windows halvod did not stop cleanly on Ctrl+C (exit $rc):" >&2
  cat "$winserver_err" >&2
  exit 1
fi
echo "windows-tests: clients of the Windows halvod done in $((SECONDS - start)) s" >&2
