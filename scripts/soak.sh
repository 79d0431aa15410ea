#!/usr/bin/env bash
# Soak and load: builds bench/soak (default preset) and runs it three times —
# the server left alone, halvod killed and restarted at random moments, and
# isolated library hosts killed — then measures calls per second at 1, 8 and
# THREADS clients beside redis-benchmark PING at the same client counts
# (redis-server started here on 127.0.0.1 on a free port, stopped at the end;
# redis-server and redis-tools are installed with apt-get when missing).
# Not part of CI. Every run is bounded in time and count.
#
# Usage: scripts/soak.sh [--threads N] [--calls N] [--seconds N]
#   default: 64 threads x 10,000 calls, each run bounded to 900 s
#   scripts/soak.sh --threads 8 --calls 500   a quick look
# Exits non-zero when a run reports a wrong result or a left instance.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; }

threads=64
calls=10000
seconds=900
while (($#)); do
  case "$1" in
  -h | --help)
    usage
    exit 0
    ;;
  --threads | --calls | --seconds)
    [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || {
      echo "soak.sh: $1 needs a positive whole number" >&2
      exit 2
    }
    declare "${1#--}=$2"
    shift 2
    ;;
  *)
    echo "soak.sh: unknown option '$1' (see --help)" >&2
    exit 2
    ;;
  esac
done

jobs=${JOBS:-$(nproc)}  # JOBS: build parallelism, default every core
((jobs > 4)) && jobs=4
echo "=== build (default preset)" >&2
cmake --preset default >/dev/null
cmake --build build/default -j "$jobs" --target soak >/dev/null
soak=build/default/bench/soak

if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  echo "installing: redis-server redis-tools" >&2
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq redis-server redis-tools >/dev/null
fi

failed=0
run() {
  echo "=== soak $*" >&2
  timeout $((seconds + 60)) "$soak" --seconds "$seconds" "$@" || failed=1
}

run --mode plain --threads "$threads" --calls "$calls"
run --mode restart --threads "$threads" --calls "$calls"
run --mode kill-host --threads "$threads" --calls "$calls"

# Throughput beside Redis: the same client counts, the same machine.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis_dir=$(mktemp -d)
redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$redis_dir" \
  --daemonize no >"$redis_dir/log" 2>&1 &
redis_pid=$!
trap 'kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; rm -rf "$redis_dir"' EXIT
for _ in $(seq 100); do
  redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done

echo
echo "calls per second (halvod: dsp Mac through KsInstClient; redis: PING, one request in flight per client)"
printf '%-8s %-14s %-14s\n' clients halvod redis
counts=(1 8 "$threads")
for c in "${counts[@]}"; do
  n=$((c * 20000))
  ((n > 640000)) && n=640000
  per=$((n / c))
  halvod_rate=$(timeout 300 "$soak" --threads "$c" --calls "$per" --seconds 240 |
    sed -n 's/.*(\([0-9]*\) calls\/s).*/\1/p')
  redis_rate=$(timeout 300 redis-benchmark -h 127.0.0.1 -p "$port" -c "$c" -n "$n" -t ping_mbulk -q |
    tr '\r' '\n' | sed -n 's/^PING_MBULK: \([0-9.]*\) requests per second.*/\1/p' | tail -1)
  printf '%-8s %-14s %-14s\n' "$c" "${halvod_rate:-?}" "${redis_rate:-?}"
done
exit "$failed"
