#!/usr/bin/env bash
# The main job, from a fresh clone: installs what the build needs, builds,
# starts the simulated instruments (instsim: a LAN-to-GPIB gateway speaking
# VXI-11 with the multimeter at GPIB address 20, device gpib0,20, and the
# spectrum analyser on its own socket), starts halvod on loopback with the
# example libraries and drivers and an alias that sends the default resource
# GPIB0::20::INSTR to that VXI-11 device, runs the sample component against
# it end to end, and stops every process it started. The build says one line
# per stage and keeps its output in build/demo-build.log, shown when a stage
# fails.
# Environment: JOBS (build parallelism, default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# stage WHAT COMMAND...: one line saying WHAT, COMMAND's output appended to
# the build log; on failure the log's end and where the whole log is.
build_log=build/demo-build.log
mkdir -p build
: >"$build_log"
stage() {
  local what=$1
  shift
  echo "demo: $what" >&2
  if ! "$@" >>"$build_log" 2>&1; then
    echo "demo: $what failed; the last lines of $build_log:" >&2
    tail -n 40 "$build_log" >&2
    exit 1
  fi
}

stage "installing what the build needs" bash scripts/install-deps.sh
stage "configuring (build/default)" cmake --preset default
stage "building halvod, instsim, the sample component and the example libraries ($jobs jobs)" \
  cmake --build --preset default -j "$jobs" --target halvod instsim ksinst_sample example_dsp \
  example_accumulator
echo "demo: built; the build's output is in $build_log" >&2

build=build/default
instruments=examples/instruments
tmp=$(mktemp -d)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap stop_all EXIT

# start NAME PATTERN COMMAND...: runs COMMAND in the background with stdout to
# $tmp/NAME, waits (at most 10 s) for a line matching PATTERN, shows it and
# sets started_port to the port of that line (the digits after the address's
# last ':'). Not in a subshell, so that pids keeps every process for the trap.
started_port=
start() {
  local name=$1 pattern=$2
  shift 2
  "$@" >"$tmp/$name" 2>"$tmp/$name.err" &
  local pid=$!
  pids+=("$pid")
  local port=
  for _ in $(seq 100); do
    port=$(sed -n "s/^$pattern [^ ]*:\([0-9][0-9]*\)\( .*\)\{0,1\}\$/\1/p" "$tmp/$name" | head -n1)
    [[ -n "$port" ]] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: $name did not start: $(cat "$tmp/$name.err")" >&2
      return 1
    fi
    sleep 0.1
  done
  [[ -n "$port" ]] || {
    echo "demo: $name did not report its port" >&2
    return 1
  }
  sed -n "/^$pattern/{p;q}" "$tmp/$name"
  started_port=$port
}

# Port 0 everywhere: each program picks a free port and prints it.
# The gateway's VXI-11 core port is named in its endpoints file; halvod's
# alias gives it, so the machine's own portmapper (port 111) is not used.
start gateway "instsim listening on" "$build/instsim/instsim" --gateway --port 0 \
  --device "20=$instruments/dmm.yaml" --vxi11 --portmapper none --endpoints "$tmp/gateway.json"
core=
for _ in $(seq 100); do
  core=$(sed -n 's/.*"vxi11\/core": "\([^"]*\)".*/\1/p' "$tmp/gateway.json" 2>/dev/null)
  [[ -n "$core" ]] && break
  sleep 0.1
done
[[ -n "$core" ]] || {
  echo "demo: the gateway did not name its VXI-11 port" >&2
  exit 1
}
grep -m1 " vxi11 " "$tmp/gateway"
start analyser "instsim listening on" "$build/instsim/instsim" --port 0 \
  --device "$instruments/specan.yaml"
analyser=$started_port
start halvod "halvod listening on" "$build/server/halvod" --listen 127.0.0.1 \
  --port "${HALVOD_PORT:-0}" --library-root "$build/examples/libroot" \
  --alias "GPIB0::20::INSTR=vxi11:$core/gpib0,20"
port=$started_port

echo "demo: results of the sample component:" >&2
"$build/examples/sample/ksinst_sample" --host 127.0.0.1 --port "$port" --instrument \
  --analyser "TCPIP0::127.0.0.1::$analyser::SOCKET"
