#!/usr/bin/env bash
# scripts/valgrind.sh: runs testzorvat from a build folder under valgrind's
# memcheck, in a scratch folder, and fails on any error: an invalid read or
# write, a use of an uninitialised value, or a definite or indirect leak.
#
# The one shared empty leaf of the trees lives for the whole process and is
# still reachable at exit through its global pointer; still-reachable blocks
# are not errors here, so it needs no suppression.
#
# Usage: scripts/valgrind.sh [--tests] BUILD_DIR
#   --tests  also run every test program of BUILD_DIR/tests and the corpus
#            replay under valgrind. Death tests are left out: their child
#            processes end through exit(1) in the middle of a construction,
#            where unreleased memory is expected; the plain suite runs them.
#            The soak test runs with ZORVAT_SOAK_POINTS (default here 3000).
set -euo pipefail

with_tests=0
if [ "${1:-}" = "--tests" ]; then
  with_tests=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--tests] BUILD_DIR" >&2
  exit 2
fi
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind: not installed; skipping" >&2
  exit 0
fi
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A test program that counts its blocks defines its own operator new and
# delete. nouserintercepts leaves those alone (memcheck still sees the malloc
# and free beneath them); replacing only the calls that were not inlined would
# pair one allocator's new with the other's delete.
memcheck=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --trace-children=no
  --soname-synonyms=somalloc=nouserintercepts --quiet)

failures=0
# Runs one program under memcheck from the scratch run folder. Its own output
# is shown only when it fails; memcheck's report whenever it has one.
run() {
  local name=$1
  shift
  echo "== valgrind: $name"
  if ! (cd "$scratch/run" && "${memcheck[@]}" --log-file="$scratch/$name.vg" "$@" >"$scratch/$name.out" 2>&1); then
    echo "valgrind: $name FAILED" >&2
    tail -n 40 "$scratch/$name.out" >&2
    cat "$scratch/$name.vg" >&2
    failures=$((failures + 1))
  elif [ -s "$scratch/$name.vg" ]; then
    cat "$scratch/$name.vg"
  fi
}

mkdir -p "$scratch/run"
run testzorvat "$build/testzorvat"
if [ ! -f "$scratch/run/nearest.dat" ] || [ "$(wc -l <"$scratch/run/nearest.dat")" -ne 750 ]; then
  echo "valgrind: testzorvat did not write 750 lines to nearest.dat" >&2
  failures=$((failures + 1))
fi

if [ "$with_tests" -eq 1 ]; then
  export ZORVAT_SOAK_POINTS=${ZORVAT_SOAK_POINTS:-3000}
  for exe in "$build"/tests/*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    name=$(basename "$exe")
    if [ "$name" = kdgeom_object_check ]; then
      run "$name" "$exe"
    else
      run "$name" "$exe" --gtest_filter='-*DeathTest.*'
    fi
  done
  if [ -x "$build/fuzz/zorvat_fuzz_replay" ]; then
    run zorvat_fuzz_replay "$build/fuzz/zorvat_fuzz_replay" "$root/fuzz/corpus"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "valgrind: $failures program(s) with errors" >&2
  exit 1
fi
echo "valgrind: no errors"
