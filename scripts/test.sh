#!/usr/bin/env bash
# The whole test suite, from a fresh clone: installs what the build needs,
# then builds and runs every test in the default build (g++), under
# AddressSanitizer + UndefinedBehaviorSanitizer (clang), the threaded tests under ThreadSanitizer, an
# install consumed by an out-of-tree project, a short run of every fuzz
# target, and the Windows build under Wine.
# Environment: JOBS (build and test parallelism, default: every core), passed
# on to the scripts this one runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
# Builds first configured here carry no debug information (about 40 % less
# compile time); KSINST_DEBUG_INFO=1 keeps it.
export KSINST_DEBUG_INFO=${KSINST_DEBUG_INFO:-0}

bash scripts/install-deps.sh --windows

for preset in default sanitize; do
  echo "=== $preset build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The threaded code under ThreadSanitizer (clang): only the targets of the
# server (core and end-to-end), call-pool, isolation and instrument-session
# tests, which keeps this step to a few minutes on two cores.
echo "=== tsan build (threaded tests)" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target halvod_tests halvod_server_tests \
  halvod_isolate_tests halvod_driver_tests server_e2e_tests
ctest --preset tsan -j "$jobs"

echo "=== install, then build and run an out-of-tree consumer (Linux and Windows)" >&2
bash scripts/consumer-test.sh

# The sanitize build has built the fuzz targets (with coverage); fuzz them there.
echo "=== fuzz smoke" >&2
FUZZ_PRESET=sanitize bash scripts/fuzz.sh 5

if [[ -f scripts/windows-tests.sh ]]; then
  echo "=== windows build under wine" >&2
  bash scripts/windows-tests.sh
fi
