#!/usr/bin/env bash
# fuzz/run.sh: builds the fuzz target with clang in build-fuzz and runs it for
# a bounded time, starting from a scratch copy of the committed corpus.
#
# Exits 0 with a message when clang or libFuzzer is missing. Fails (non-zero)
# on any finding: a wrong answer, a sanitizer report, a crash, a timeout or a
# leak; the input that shows it is kept under build-fuzz/findings/. The build's
# and the fuzzer's own progress go to build-fuzz/fuzz.log, which is printed
# only when the run fails, so that a passing run takes a few lines of a log.
#
# Environment (all optional):
#   ZORVAT_FUZZ_SECONDS  run time in seconds, default 60
#   ZORVAT_FUZZ_JOBS     parallel jobs, default 1 (keep at most 4)
#   ZORVAT_FUZZ_BUILD    build folder, default build-fuzz in the source tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${ZORVAT_FUZZ_SECONDS:-60}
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

echo "== fuzz: building zorvat_fuzz in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVAT_SANITIZE=ON -DZORVAT_BUILD_FUZZ=ON -DZORVAT_BUILD_TESTS=OFF \
  -DZORVAT_BUILD_EXAMPLES=OFF -DZORVAT_BUILD_BENCHMARKS=OFF >>"$log" 2>&1 || fail "configuring"
cmake --build "$build" --target zorvat_fuzz -j4 >>"$log" 2>&1 || fail "building"

# The fuzzer adds what it finds to the folder it starts from, so it starts
# from a copy: the committed corpus changes only by hand.
cp -r "$root/fuzz/corpus" "$scratch/corpus"
findings="$build/findings"
mkdir -p "$findings"
rm -f "$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-* "$findings"/slow-unit-*

# Parallel jobs run in fork mode: short-lived children, so the sanitizers'
# bookkeeping never piles up in one long process.
parallel=()
if [ "$jobs" -gt 1 ]; then
  parallel=(-fork="$jobs")
fi
echo "== fuzz: running for ${seconds}s with $jobs job(s)"
status=0
(cd "$scratch" &&
  "$build/fuzz/zorvat_fuzz" "${parallel[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" "$scratch/corpus") >>"$log" 2>&1 ||
  status=$?
found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  ls -l "$findings" >>"$log"
  fail "exit status $status, $found finding(s) in $findings"
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
echo "fuzz: no findings in ${seconds}s (${runs:-?} inputs run; progress in $log)"
