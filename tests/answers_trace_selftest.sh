#!/usr/bin/env bash
# answers_trace_selftest.sh TRACE: the trace's comparison finds the first
# changed answer. A dump of this build with one answer altered, and one cut
# short, must each be reported at the right line.
set -euo pipefail
trace=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$trace" --dump >"$work/answers.txt"
"$trace" --against "$work/answers.txt"
# Line 5000 lies in the tree searches; its last value is the visit count.
sed '5000s/ \([0-9-]*\)$/ 999999/' "$work/answers.txt" >"$work/altered.txt"
if "$trace" --against "$work/altered.txt" >"$work/out.txt"; then
  echo "an altered answer was not found" >&2
  exit 1
fi
grep -q "line 5000:" "$work/out.txt" || { cat "$work/out.txt"; exit 1; }
grep -q "was .* 999999$" "$work/out.txt" || { cat "$work/out.txt"; exit 1; }
head -n 100 "$work/answers.txt" >"$work/short.txt"
if "$trace" --against "$work/short.txt" >"$work/out.txt"; then
  echo "a shorter dump was not found" >&2
  exit 1
fi
grep -q "line 101:" "$work/out.txt" || { cat "$work/out.txt"; exit 1; }
