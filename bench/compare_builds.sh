#!/usr/bin/env bash
# Times the planner index's and the single-tree layer's cells of the peer
# grid in two builds of zorvat_peers, alternating the two within each cell,
# and prints the best of REPS runs of each side with their ratio:
#
#   bench/compare_builds.sh OLD_ZORVAT_PEERS NEW_ZORVAT_PEERS
#
# Environment: SPACES (default every space), SIZES (default "10000 100000"),
# STRUCTURES (default "zorvat zorvat-classic"), REPS (default 3), CPU (a core
# to pin every run to, when taskset is there). Each figure is the CPU time of
# the cell's own thread, as in the grid; the best of the runs is the one
# least disturbed by the rest of the machine.
set -euo pipefail
old=$1
new=$2
spaces=${SPACES:-$("$new" --cells | awk '{print $1}' | sort -u | tr '\n' ' ')}
sizes=${SIZES:-10000 100000}
structures=${STRUCTURES:-zorvat zorvat-classic}
reps=${REPS:-3}
pin=()
if [ -n "${CPU:-}" ] && command -v taskset >/dev/null; then pin=(taskset -c "$CPU"); fi

# field NAME LINE: the value of NAME=... in a cell line.
field() { sed -E "s/.* $1=([^ ]+).*/\1/" <<<"$2"; }
best() { printf '%s\n' "$@" | sort -g | head -n 1; }

printf '%-6s %-8s %-15s %-8s %12s %12s %7s\n' space n structure figure old_ns new_ns new/old
for space in $spaces; do
  for n in $sizes; do
    for structure in $structures; do
      for workload in static growing; do
        declare -A runs=()
        for ((r = 0; r < reps; r++)); do
          for side in old new; do
            bin=$old
            [ "$side" = new ] && bin=$new
            line=$("${pin[@]}" "$bin" --space "$space" --n "$n" --workload "$workload" --structure "$structure" | grep '^cell ')
            if [ "$workload" = static ]; then
              runs[$side.q1]+="$(field q1_ns "$line") "
              runs[$side.qk]+="$(field qk_ns "$line") "
            else
              runs[$side.step]+="$(field step_ns "$line") "
            fi
          done
        done
        figures=(q1 qk)
        [ "$workload" = growing ] && figures=(step)
        for f in "${figures[@]}"; do
          # shellcheck disable=SC2086
          o=$(best ${runs[old.$f]})
          # shellcheck disable=SC2086
          w=$(best ${runs[new.$f]})
          printf '%-6s %-8s %-15s %-8s %12.0f %12.0f %7.2f\n' "$space" "$n" "$structure" "$f" "$o" "$w" \
            "$(awk -v a="$w" -v b="$o" 'BEGIN { print a / b }')"
        done
        unset runs
      done
    done
  done
done
