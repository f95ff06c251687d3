#!/usr/bin/env bash
# Runs the comparison grid of bench/peers/ and writes docs/benchmarks.md and
# the pictures docs/bench/<space>.svg.
#
#   bench/run_peers.sh [quick|standard|full]
#
#   quick     n = 1,000 and 10,000, one run per cell: a first look (minutes)
#   standard  n = 1,000 to 100,000, three runs per cell (about 30 minutes on
#             a 15-core machine), plus the insertion cells of SE3 at
#             n = 1,000,000 for the memory figure and the static cells of
#             Zorvat and the reference peers at n = 1,000,000
#   full      n = 1,000 to 1,000,000, three runs per cell (hours)
#   small     n = 100, 300, 1,000 and 3,000, the growing cells only, five runs
#             per cell (minutes); its page is docs/benchmarks-small.md, and
#             it draws no pictures
#
# After the cells, one run each of the measurements that are not cells: the
# planner index's batch queries on 1, 2, 4 and 8 threads (SE3, n = 100,000;
# 10,000 in quick mode), the memory of its growing index in every space
# (n = 1,000,000; 100,000 in quick mode), and the close-rotation check. They
# run one at a time, after the cells, so that the threads have the machine.
#
# Environment:
#   BUILD_DIR  the Release build to use (default build-bench); configured and
#              built here when the program is missing
#   REPS       runs per cell, overriding the mode's
#   JOBS       cells run side by side (default 2). Every figure is the CPU
#              time of the cell's own thread, so cells that share the machine
#              share only its caches and memory bandwidth; JOBS=1 runs them
#              one after another, for the quietest timings
#   CPU        with JOBS=1, the core to pin every cell to (default: none, so
#              that the scheduler can move a cell off a busy core)
#   SPACES     the spaces to run (default: all), e.g. SPACES="R3 SE3" for a
#              trimmed grid
#   EXTRAS=0   skips the measurements that are not cells
#   REPORT_ONLY=1  skips the runs and writes the page and pictures again from
#              the results of the last run of this mode
#   ZORVAT_REV the library revision to name on the page (default: the
#              checkout's commit, marked when lib/ has uncommitted changes)
#
# Each cell (space, n, workload, structure) runs in a process of its own. The
# brute-force oracle for each space and size is computed first, on all cores,
# and cached in the build directory; it is not timed.
set -euo pipefail

mode=${1:-standard}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
case "$mode" in
  quick) sizes="1000 10000"; reps=1; extra_n=100000; threads_n=10000 ;;
  standard) sizes="1000 10000 100000"; reps=3; extra_n=1000000; threads_n=100000 ;;
  full) sizes="1000 10000 100000 1000000"; reps=3; extra_n=1000000; threads_n=100000 ;;
  small) sizes="100 300 1000 3000"; reps=5; extra_n=0; threads_n=0 ;;
  *) echo "usage: $0 [quick|standard|full|small]" >&2; exit 2 ;;
esac
page=$root/docs/benchmarks.md
if [ "$mode" = small ]; then page=$root/docs/benchmarks-small.md; fi
reps=${REPS:-$reps}
jobs=${JOBS:-2}
spaces=${SPACES:-}
extras=${EXTRAS:-1}
cpu=${CPU:-}
# The brute-force twin scans every point for every query: beyond this size a
# cell takes minutes and says nothing new.
brute_max=10000

bin=$build/bench/peers/zorvat_peers
if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j4 --target zorvat_peers
fi
if [ ! -x "$bin" ]; then
  echo "zorvat_peers was not built: install libnanoflann-dev libompl-dev libflann-dev" >&2
  exit 1
fi

run_dir=$build/peers-run/$mode
oracle_dir=$build/peers-run/oracle
mkdir -p "$run_dir" "$oracle_dir" "$run_dir/plots"
raw=$run_dir/raw.txt
extra_raw=$run_dir/extras.txt

pin=()
if [ -n "$cpu" ] && [ "$jobs" -eq 1 ] && command -v taskset > /dev/null; then pin=(taskset -c "$cpu"); fi

run_cell() {
  local space=$1 n=$2 workload=$3 structure=$4
  if ! "${pin[@]}" "$bin" --space "$space" --n "$n" --workload "$workload" --structure "$structure" \
      --oracle-dir "$oracle_dir"; then
    echo "failed space=$space n=$n workload=$workload structure=$structure" >&2
  fi
}

if [ "${REPORT_ONLY:-0}" != 1 ]; then
  : > "$raw"
  # Every cell of the grid, one "space n workload structure" line each.
  cells=$run_dir/cells.txt
  : > "$cells"
  while read -r space workload structure; do
    if [ -n "$spaces" ] && ! [[ " $spaces " == *" $space "* ]]; then continue; fi
    for n in $sizes; do
      if { [ "$structure" = brute ] || [ "$structure" = scan ]; } && [ "$n" -gt "$brute_max" ]; then continue; fi
    if [ "$mode" = small ] && [ "$workload" != growing ]; then continue; fi
      echo "$space $n $workload $structure" >> "$cells"
    done
  done < <("$bin" --cells)
  if [ "$mode" = standard ] && { [ -z "$spaces" ] || [[ " $spaces " == *" SE3 "* ]]; }; then
    for structure in zorvat zorvat-classic nanoflann-wrap gnat gnat-nts; do
      echo "SE3 1000000 insert $structure" >> "$cells"
    done
  fi
  if [ "$mode" = standard ]; then
    # The static cells of the target figures at n = 1,000,000 as well, to see
    # whether the ratios at 100,000 keep their direction.
    for space in R3 R6 SE2 SE3 ARM7; do
      if [ -n "$spaces" ] && ! [[ " $spaces " == *" $space "* ]]; then continue; fi
      case $space in
        R*) peers="nanoflann flann" ;;
        *) peers="nanoflann-wrap" ;;
      esac
      for structure in zorvat zorvat-classic $peers; do
        echo "$space 1000000 static $structure" >> "$cells"
      done
    done
  fi

  echo "== oracle (cached in $oracle_dir)"
  awk '$3 != "insert" {print $1, $2}' "$cells" | sort -u | while read -r space n; do
    "$bin" --oracle --space "$space" --n "$n" --oracle-dir "$oracle_dir" --threads 8
  done

  total=$(wc -l < "$cells")
  start=$(date +%s)
  # The largest cells first, dealt out in turn, so that the workers finish
  # at about the same time.
  sort -k2,2nr -s "$cells" > "$run_dir/cells-by-size.txt"
  for rep in $(seq 1 "$reps"); do
    echo "== run $rep of $reps: $total cells, $jobs at a time"
    for w in $(seq 0 $((jobs - 1))); do
      awk -v j="$jobs" -v w="$w" '(NR - 1) % j == w' "$run_dir/cells-by-size.txt" |
        while read -r space n workload structure; do
          run_cell "$space" "$n" "$workload" "$structure"
        done > "$run_dir/raw.worker$w" &
    done
    wait
    cat "$run_dir"/raw.worker* >> "$raw"
    rm -f "$run_dir"/raw.worker*
    echo "   $(( $(date +%s) - start )) s so far"
  done

  : > "$extra_raw"
  if [ "$extras" != 0 ] && [ "$mode" != small ]; then
    echo "== batch queries on threads"
    "$bin" --concurrency --space SE3 --n "$threads_n" >> "$extra_raw" || echo "failed: --concurrency" >&2
    echo "== memory of the growing index"
    for space in $("$bin" --cells | awk '{print $1}' | uniq); do
      "$bin" --memory --space "$space" --n "$extra_n" >> "$extra_raw" || echo "failed: --memory $space" >&2
    done
    echo "== close rotations"
    for spacing in 1e-3 1e-4 1e-5; do
      "$bin" --rotation "$spacing" >> "$extra_raw" || echo "failed: --rotation $spacing" >&2
    done
    echo "   $(( $(date +%s) - start )) s so far"
  fi
fi

model=$(lscpu 2> /dev/null | sed -n 's/^Model name: *//p' | head -n 1)
machine="${model:-unknown processor}, $(nproc) cores, $(free -g | awk '/^Mem:/{print $2}') GiB"
machine+=", Linux $(uname -r)"
if [ ${#pin[@]} -gt 0 ]; then machine+=", cells pinned to core $cpu"; fi
machine+=", $jobs cells at a time"

rev=${ZORVAT_REV:-}
if [ -z "$rev" ] && git -C "$root" rev-parse --short HEAD > /dev/null 2>&1; then
  rev=$(git -C "$root" rev-parse --short HEAD)
  if [ -n "$(git -C "$root" status --porcelain -- lib include)" ]; then rev+=" with uncommitted changes in lib/ or include/"; fi
fi

mkdir -p "$root/docs/bench"
cat "$raw" > "$run_dir/all.txt"
if [ -f "$extra_raw" ]; then cat "$extra_raw" >> "$run_dir/all.txt"; fi
"$bin" --report "$run_dir/all.txt" "$page" "$run_dir/plots" "$root/docs/bench" \
  --machine "$machine" --mode "$mode" --reps "$reps" --revision "${rev:-unknown}"
echo "== wrote ${page#$root/}"

if [ "$mode" = small ]; then
  :
elif command -v gnuplot > /dev/null; then
  for gp in "$run_dir"/plots/*.gp; do gnuplot "$gp"; done
  echo "== wrote docs/bench/*.svg"
else
  echo "gnuplot not found: pictures skipped (apt-get install gnuplot-nox)"
fi
