#!/usr/bin/env bash
# The whole test suite, from a fresh clone: installs what the build needs,
# then builds and runs every test in the default build, under AddressSanitizer
# + UndefinedBehaviorSanitizer, an install consumed by an out-of-tree project,
# a short run of every fuzz target, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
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

echo "=== install, then build and run an out-of-tree consumer (Linux and Windows)" >&2
bash scripts/consumer-test.sh

echo "=== fuzz smoke" >&2
bash scripts/fuzz.sh 5

if [[ -f scripts/windows-tests.sh ]]; then
  echo "=== windows build under wine" >&2
  bash scripts/windows-tests.sh
fi
