#!/usr/bin/env bash
# answers_first_difference.sh TRACE SOURCE_DIR: the answers guard's
# companion check. TRACE is a build of tests/answers_trace.cpp. When every
# workload gives the hash the guard records, it passes. Otherwise it names
# the workloads that changed, builds the single-tree layer of the revision
# that recorded the hashes (the last commit that changed the guard) beside
# this build, and prints the first answer that differs from that revision's,
# old and new, with where it was asked; then it fails.
set -uo pipefail
trace=$1
source_dir=$2

if "$trace"; then exit 0; fi

fail() {
  echo "answers_first_difference: $1; no answer-by-answer comparison" >&2
  exit 1
}
command -v git >/dev/null || fail "git is not available"
rev=$(git -C "$source_dir" log -1 --format=%H -- tests/answers_test.cpp 2>/dev/null)
[ -n "$rev" ] || fail "the revision that recorded the hashes is not in this clone"
echo "comparing with the answers of $rev, which recorded the hashes"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$source_dir" archive "$rev" | tar -x -C "$work/src" || fail "cannot unpack $rev"
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAT_BUILD_TESTS=OFF \
  -DZORVAT_BUILD_BENCHMARKS=OFF -DZORVAT_BUILD_EXAMPLES=OFF -DZORVAT_BUILD_FUZZ=OFF \
  >"$work/configure.log" 2>&1 || fail "cannot configure $rev (see its configure output)"
# The single-tree layer's target, by the name it had at that revision.
cmake --build "$work/build" -j 4 --target zorvat_classic >"$work/build.log" 2>&1 ||
  cmake --build "$work/build" -j 4 --target zorvat >>"$work/build.log" 2>&1 || fail "cannot build $rev"
library=$(find "$work/build" -name libzorvat_classic.a -print -quit)
[ -n "$library" ] || library=$(find "$work/build" -name libzorvat.a -print -quit)
[ -n "$library" ] || fail "no single-tree library in the build of $rev"
# The headers lived in lib/ once and in include/zorvat since.
"${CXX:-c++}" -std=c++17 -O2 -I"$work/src/include/zorvat" -I"$work/src/include" -I"$work/src/lib" \
  -I"$source_dir/tests" "$source_dir/tests/answers_trace.cpp" "$library" -lgtest -pthread \
  -o "$work/old_trace" >"$work/compile.log" 2>&1 || fail "cannot build the trace against $rev"
"$work/old_trace" --dump >"$work/old_answers.txt" || fail "the trace of $rev did not run"
"$trace" --against "$work/old_answers.txt"
exit 1
