#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang, libFuzzer, ASan + UBSan),
# writes their seed corpora, replays the kept regression inputs, then fuzzes
# each target for SECONDS and prints executions, corpus size and findings.
# Exits non-zero when any target has a finding (a crash, leak, timeout or
# out-of-memory input) or a regression input fails again.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default 60 s, every target)
#   scripts/fuzz.sh 10        the CI smoke
#
# Environment: JOBS (build parallelism); FUZZ_PRESET (default `fuzz`): the
# preset whose build holds the targets. `sanitize` builds them too (clang,
# ASan + UBSan, coverage instrumentation), so the test command fuzzes with the
# build it has just tested instead of compiling everything once more.
#
# Where things go (under the preset's build folder, build/fuzz/ by default):
# corpus/<target>/ the growing corpus, kept between runs; seeds/<target>/
# rewritten on every run by make_corpus; findings/<target>/ emptied on every
# run, then holds what broke.
#
# A finding becomes a regression: copy the file into
# fuzz/regressions/<target>/, fix the code, and commit both; the replay test
# fuzz_<name>_replay (every test build) and this script keep replaying it.
#
# Adding a target: see fuzz/README.md (a source with LLVMFuzzerTestOneInput,
# its seeds in fuzz/seeds.cpp, one ksinst_fuzz_target line in
# fuzz/CMakeLists.txt). This script takes the names from make_corpus --list.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; }

seconds=60
if (($#)); then
  case "$1" in
  -h | --help)
    usage
    exit 0
    ;;
  *[!0-9]* | '')
    echo "fuzz.sh: SECONDS must be a positive whole number, not '$1'" >&2
    exit 2
    ;;
  *)
    seconds=$1
    shift
    ;;
  esac
fi
if ((seconds < 1)); then
  echo "fuzz.sh: SECONDS must be at least 1" >&2
  exit 2
fi

# The build's own packages, then clang with its libFuzzer runtime (on Debian
# the runtime is libclang-rt-14-dev, which clang-14 pulls in).
bash scripts/install-deps.sh
if [[ ! -x /usr/bin/clang++ ]] || [[ ! -f "$(/usr/bin/clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]]; then
  echo "installing: clang libclang-rt-14-dev" >&2
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

jobs=${JOBS:-$(nproc)}  # JOBS: build parallelism, default every core
preset=${FUZZ_PRESET:-fuzz}
case "$preset" in
fuzz | sanitize) ;;
*)
  echo "fuzz.sh: FUZZ_PRESET must be fuzz or sanitize, not '$preset'" >&2
  exit 2
  ;;
esac
echo "=== fuzz build ($preset preset)" >&2
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" --target fuzz_all >/dev/null

out=build/$preset
bin=$out/fuzz
mapfile -t known < <("$bin/make_corpus" --list)
targets=("$@")
((${#targets[@]})) || targets=("${known[@]}")
for t in "${targets[@]}"; do
  if [[ ! " ${known[*]} " == *" $t "* ]]; then
    echo "fuzz.sh: no fuzz target named $t (known: ${known[*]})" >&2
    exit 2
  fi
  if [[ ! -x "$bin/$t" ]]; then
    echo "fuzz.sh: $t has seeds but no program; add it to fuzz/CMakeLists.txt" >&2
    exit 2
  fi
done

rm -rf "$out/seeds"
"$bin/make_corpus" "$out/seeds" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus=$out/corpus/$t
  findings=$out/findings/$t
  log=$out/logs/$t.log
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"

  # Inputs that once broke the target must stay harmless.
  regressions=()
  if [[ -d fuzz/regressions/$t ]]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done < \
      <(find "fuzz/regressions/$t" -maxdepth 1 -type f ! -name '.*' ! -name 'README.md' -print0 | sort -z)
  fi
  broken_regressions=0
  if ((${#regressions[@]})); then
    if ! "$bin/$t" "${regressions[@]}" >"$out/logs/$t.regressions.log" 2>&1; then
      broken_regressions=1
      echo "$t: a regression input fails again; see $out/logs/$t.regressions.log" >&2
    fi
  fi

  echo "=== fuzzing $t for ${seconds}s" >&2
  status=0
  "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$out/seeds/$t" >"$log" 2>&1 || status=$?

  # A run stopped while loading its corpus prints no corpus line.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  inputs=$({ grep -o 'corp: [0-9]*/[0-9A-Za-z]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
  mapfile -t found < <(find "$findings" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  note=""
  ((broken_regressions)) && note=" (and a failing regression input)"
  summary+=("$(printf '%-20s executions %-10s corpus %-14s findings %d%s' "$t" "${execs:-?}" \
    "${inputs:-?}" "${#found[@]}" "$note")")

  if ((${#found[@]})) || ((broken_regressions)); then
    failed=1
    for f in "${found[@]}"; do echo "$t: finding $f" >&2; done
    ((${#found[@]})) && echo "$t: log in $log; keep a finding with: cp FILE fuzz/regressions/$t/" >&2
  elif ((status != 0)); then
    # Stopped without leaving an input behind: a broken run, not a finding.
    failed=1
    summary[-1]+=" (exited $status without a finding; see $log)"
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
