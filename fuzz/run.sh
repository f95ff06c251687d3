#!/usr/bin/env bash
# fuzz/run.sh: builds the fuzz targets with clang in build-fuzz and runs each
# for a bounded time, starting from a scratch copy of its committed corpus:
# zorvat_fuzz (fuzz/corpus) and zorvat_fuzz_load, the loading of saved
# indexes (fuzz/corpus-load).
#
# Exits 0 with a message when clang or libFuzzer is missing. Fails (non-zero)
# on any finding: a wrong answer, a sanitizer report, a crash, a timeout or a
# leak; the input that shows it is kept under build-fuzz/findings/. The build's
# and the fuzzer's own progress go to build-fuzz/fuzz.log, which is printed
# only when the run fails, so that a passing run takes a few lines of a log.
#
# Environment (all optional):
#   ZORVAT_FUZZ_SECONDS  run time of zorvat_fuzz in seconds, default 60
#   ZORVAT_FUZZ_LOAD_SECONDS  run time of zorvat_fuzz_load, default 30
#   ZORVAT_FUZZ_JOBS     parallel jobs, default 1 (keep at most 4)
#   ZORVAT_FUZZ_BUILD    build folder, default build-fuzz in the source tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${ZORVAT_FUZZ_SECONDS:-60}
load_seconds=${ZORVAT_FUZZ_LOAD_SECONDS:-30}
jobs=${ZORVAT_FUZZ_JOBS:-1}
build=${ZORVAT_FUZZ_BUILD:-$root/build-fuzz}

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang not found; skipping the fuzz run"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
  >"$scratch/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$scratch/probe.cpp" -o "$scratch/probe" >/dev/null 2>&1; then
  echo "fuzz: clang has no libFuzzer; skipping the fuzz run"
  exit 0
fi

mkdir -p "$build"
log="$build/fuzz.log"
: >"$log"
# Shows the log and fails.
fail() {
  echo "fuzz: FAILED: $1; the log, $log, follows" >&2
  cat "$log" >&2
  exit 1
}

echo "== fuzz: building zorvat_fuzz and zorvat_fuzz_load in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVAT_SANITIZE=ON -DZORVAT_BUILD_FUZZ=ON -DZORVAT_BUILD_TESTS=OFF \
  -DZORVAT_BUILD_EXAMPLES=OFF -DZORVAT_BUILD_BENCHMARKS=OFF >>"$log" 2>&1 || fail "configuring"
cmake --build "$build" --target zorvat_fuzz zorvat_fuzz_load -j4 >>"$log" 2>&1 || fail "building"

# Runs one target for a while from a copy of its corpus: the fuzzer adds
# what it finds to the folder it starts from, so the committed corpus
# changes only by hand.
findings="$build/findings"
mkdir -p "$findings"
rm -f "$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-* "$findings"/slow-unit-*

# Parallel jobs run in fork mode: short-lived children, so the sanitizers'
# bookkeeping never piles up in one long process.
parallel=()
if [ "$jobs" -gt 1 ]; then
  parallel=(-fork="$jobs")
fi
run_target() {
  local target=$1 corpus=$2 time=$3 max_len=$4
  rm -rf "$scratch/$corpus"
  cp -r "$root/fuzz/$corpus" "$scratch/$corpus"
  echo "== fuzz: running $target for ${time}s with $jobs job(s)"
  : >"$log.run"
  local status=0
  (cd "$scratch" &&
    "$build/fuzz/$target" "${parallel[@]}" -max_total_time="$time" -timeout=30 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$findings/" "$scratch/$corpus") >>"$log.run" 2>&1 ||
    status=$?
  cat "$log.run" >>"$log"
  local found
  found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    ls -l "$findings" >>"$log"
    fail "$target: exit status $status, $found finding(s) in $findings"
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log.run" | tail -n 1)
  echo "fuzz: $target: no findings in ${time}s (${runs:-?} inputs run; progress in $log)"
}
run_target zorvat_fuzz corpus "$seconds" 4096
run_target zorvat_fuzz_load corpus-load "$load_seconds" 8192
