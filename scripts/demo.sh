#!/usr/bin/env bash
# The main job, from a fresh clone: installs what the build needs, builds,
# starts halvod on loopback with the example libraries, runs the sample
# component against it end to end, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target halvod ksinst_sample example_dsp example_accumulator

build=build/default
log=$(mktemp)
# Port 0: the server picks a free port and prints "halvod listening on ADDR:PORT".
"$build/server/halvod" --listen 127.0.0.1 --port "${HALVOD_PORT:-0}" \
  --library-root "$build/examples/libroot" >"$log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; rm -f "$log"' EXIT

port=
for _ in $(seq 100); do
  port=$(sed -n 's/^halvod listening on .*:\([0-9][0-9]*\)$/\1/p' "$log")
  [[ -n "$port" ]] && break
  kill -0 "$server" 2>/dev/null || { echo "demo: halvod did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$port" ]] || { echo "demo: halvod did not report its port" >&2; exit 1; }
cat "$log"

"$build/examples/sample/ksinst_sample" --host 127.0.0.1 --port "$port"
