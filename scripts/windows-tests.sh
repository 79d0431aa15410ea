#!/usr/bin/env bash
# The Windows build under Wine: cross-builds yaml-cpp and libffi from
# Debian's source packages (scripts/windows-deps.sh, once; cached under
# build/windows-deps), then the `windows` preset with mingw-w64 (ksinst.dll,
# halvo.dll, simkernel.dll, halvod.exe, the tests as .exe), starts a Linux
# instsim (the multimeter on a socket, over VXI-11, on a pseudo-terminal and
# behind a gateway) and a Linux halvod on 127.0.0.1 from build/default (built when missing), runs the unit
# tests and the Windows client's end-to-end tests with the wine64 loader in a
# headless, throwaway prefix, then starts halvod.exe under Wine with its
# settings in a --config file, serving the cross-built example libraries, the
# ".xol" binding of xolstats.dll and the multimeter driver, and calls it from
# the Linux client (tests and halvoctl) and from the Windows client. Exits
# non-zero when the build or any test fails.
#
# Usage: scripts/windows-tests.sh [--help]
# Environment: JOBS (build and test parallelism, default: nproc).
set -euo pipefail

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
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
instruments=()
WINEPREFIX=
cleanup() {
  for pid in "${instruments[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  if [[ -n $server ]]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  if [[ -n $winserver ]]; then kill "$winserver" 2>/dev/null && wait "$winserver" 2>/dev/null || true; fi
  if [[ -n $WINEPREFIX ]]; then
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- yaml-cpp and libffi for the target, from Debian's sources (a no-op
# once built: a stamp names each version)
start=$SECONDS
JOBS=$jobs bash scripts/windows-deps.sh
echo "windows-tests: cross-built dependencies ready in $((SECONDS - start)) s" >&2

# --- the cross build
start=$SECONDS
cmake --preset windows -DCMAKE_CROSSCOMPILING_EMULATOR="$wine64" >/dev/null
cmake --build --preset windows -j "$jobs"
echo "windows-tests: cross build done in $((SECONDS - start)) s" >&2

# The port program $5 (default halvod; process $1) prints on its stdout file
# $2 once listening ("$5 listening on 127.0.0.1:PORT..."); its stderr file $3
# shown and the run failed when it does not within $4 tenths of a second.
port_of() {
  local pid=$1 out=$2 err=$3 name=${5:-halvod} p=
  for _ in $(seq "$4"); do
    p=$(sed -n "s/^$name listening on 127\.0\.0\.1:\([0-9][0-9]*\).*\$/\1/p" "$out" |
      head -n1)
    [[ -n $p ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $p ]]; then
    echo "windows-tests: $name did not start:" >&2
    cat "$err" >&2
    exit 1
  fi
  echo "$p"
}

# --- a Linux halvod from the native build (built here when missing) for the
# end-to-end tests of the Windows client; the Linux clients of the Windows
# halvod come from the same build, and so does the instsim behind the
# drivers of both servers: the multimeter on a socket, over VXI-11 (by an
# alias naming the core channel's port: no portmapper), on a pseudo-terminal
# (ASRL9::INSTR; the Linux halvod by an alias, the Windows one as COM9, which
# the Wine prefix links to the terminal), and at bus address 20 behind a
# GPIB-to-LAN gateway (GPIB0::20::INSTR, by an alias).
start=$SECONDS
native=build/default
[[ -f $native/CMakeCache.txt ]] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target halvod halvoctl linux_client_e2e_tests \
  example_dsp example_accumulator example_xolstats instsim >/dev/null
dmm=examples/instruments/dmm.yaml
"$native/instsim/instsim" --listen 127.0.0.1 --port 0 --device "$dmm" --vxi11 --portmapper none \
  --serial </dev/null >build/windows/instsim.out 2>build/windows/instsim.err &
instruments+=($!)
"$native/instsim/instsim" --listen 127.0.0.1 --gateway --port 0 --device "20=$dmm" \
  </dev/null >build/windows/instsim-gateway.out 2>build/windows/instsim-gateway.err &
instruments+=($!)
gateway=$(port_of "$!" build/windows/instsim-gateway.out build/windows/instsim-gateway.err 100 instsim)
# The listening lines of the first: socket, VXI-11 core channel, terminal.
for _ in $(seq 100); do  # 10 s at most
  [[ $(grep -c '^instsim listening on ' build/windows/instsim.out) -ge 3 ]] && break
  sleep 0.1
done
socket=$(sed -n 's/^instsim listening on 127\.0\.0\.1:\([0-9]*\) [^ ]*dmm\.yaml$/\1/p' build/windows/instsim.out)
vxi11=$(sed -n 's/^instsim listening on 127\.0\.0\.1:\([0-9]*\) vxi11 .*/\1/p' build/windows/instsim.out)
pty=$(sed -n 's/^instsim listening on \(\/dev\/[^ ]*\) .*(serial)$/\1/p' build/windows/instsim.out)
if [[ -z $socket || -z $vxi11 || -z $pty ]]; then
  echo "windows-tests: instsim did not serve the socket, VXI-11 and serial line:" >&2
  cat build/windows/instsim.out build/windows/instsim.err >&2
  exit 1
fi
aliases=("GPIB0::20::INSTR=gateway:127.0.0.1:$gateway"
  "TCPIP0::127.0.0.1::inst0::INSTR=vxi11:127.0.0.1:$vxi11/inst0")
serial_alias="ASRL9::INSTR=serial:$pty"
resources=(GPIB0::20::INSTR "TCPIP0::127.0.0.1::$socket::SOCKET" TCPIP0::127.0.0.1::inst0::INSTR
  ASRL9::INSTR)
KSINST_E2E_INSTRUMENTS=$(IFS=,; echo "${resources[*]}")
export KSINST_E2E_INSTRUMENTS
server_out=build/windows/halvod.out
server_err=build/windows/halvod.err
"$native/server/halvod" --listen 127.0.0.1 --port 0 --library-root "$native/examples/libroot" \
  --alias "${aliases[0]}" --alias "${aliases[1]}" --alias "$serial_alias" \
  </dev/null >"$server_out" 2>"$server_err" &
server=$!
port=$(port_of "$server" "$server_out" "$server_err" 100)  # 10 s at most
echo "windows-tests: Linux instsim and halvod on 127.0.0.1:$port (ready in $((SECONDS - start)) s)" >&2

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
ln -sfn "$pty" "$WINEPREFIX/dosdevices/com9"
echo "windows-tests: wine prefix ready in $((SECONDS - start)) s" >&2

# --- unit tests and the end-to-end tests, all under wine
start=$SECONDS
export KSINST_E2E_HOST=127.0.0.1 KSINST_E2E_PORT=$port
ctest --preset windows -j "$jobs"
# The sample component, built for Windows, against the Linux server.
"$wine64" build/windows/bin/ksinst_sample.exe --host 127.0.0.1 --port "$port"
echo "windows-tests: tests under wine done in $((SECONDS - start)) s" >&2

# --- a Windows halvod: halvod.exe under wine64 serving the cross-built
# example libraries, the ".xol" binding of xolstats.dll and the drivers
# (Wine's drive Z: is the Linux root). First its command line: --help names
# what this build leaves out, and an isolation option stops it with the
# reason.
start=$SECONDS
help=$("$wine64" build/windows/bin/halvod.exe --help)
if [[ $help != *'hosts native (".dll"), ".xol" and driver libraries'* ]]; then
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
# Its settings from a file (read with the cross-built yaml-cpp), the port on
# the command line.
winconfig=build/windows/halvod-win.yaml
cat >"$winconfig" <<EOF
listen: 127.0.0.1
library-root: ["Z:$PWD/build/windows/examples/libroot"]
alias: ["${aliases[0]}", "${aliases[1]}"]
EOF
"$wine64" build/windows/bin/halvod.exe --port 0 --config "Z:$PWD/$winconfig" \
  </dev/null >"$winserver_out" 2>"$winserver_err" &
winserver=$!
winport=$(port_of "$winserver" "$winserver_out" "$winserver_err" 300)  # 30 s at most
echo "windows-tests: Windows halvod on 127.0.0.1:$winport (ready in $((SECONDS - start)) s)" >&2

# (a) Linux clients: the end-to-end cases through KsInstClient (the example
# libraries, the ".xol" binding, the driver's sessions), and halvoctl.
start=$SECONDS
KSINST_E2E_PORT=$winport "$native/tests/linux_client_e2e_tests" --gtest_brief=1
halvoctl=("$native/tools/halvoctl/halvoctl" --host 127.0.0.1 --port "$winport")
gain=$("${halvoctl[@]}" call dsp.dll Dsp Gain 2.5 4)
if [[ $gain != *10* ]]; then
  echo "windows-tests: halvoctl call Gain on the Windows halvod printed '$gain'" >&2
  exit 1
fi
for library in xolstats.xol dmm.drv; do
  rc=0
  types=$("${halvoctl[@]}" import "$library" 2>&1) || rc=$?
  if [[ $rc -ne 0 || $types != *"${library%%.*}"* ]]; then
    echo "windows-tests: import $library on the Windows halvod: exit $rc, '$types'" >&2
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
