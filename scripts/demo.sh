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
port=${HALVOD_PORT:-4790}
"$build/server/halvod" --listen 127.0.0.1 --port "$port" --library-root "$build/examples/libroot" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

# Wait (bounded) until the server accepts connections.
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

"$build/examples/sample/ksinst_sample" --host 127.0.0.1 --port "$port"
