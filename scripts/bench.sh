#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, each printing its figures
# against its yardstick and the ratio. Run on demand on a quiet machine:
#   ./scripts/bench.sh            every benchmark
#   ./scripts/bench.sh mifdb dpi  only those whose name contains a word given
# Repetitions with random interleaving make the ratio of medians the figure that
# counts (BENCH_REPS, default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${ZEL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BENCH=ON -DZEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
reps=${BENCH_REPS:-5}
status=0
for b in "$build"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ $# -gt 0 ]; then
    keep=0
    for w in "$@"; do case "$name" in *"$w"*) keep=1 ;; esac; done
    [ $keep -eq 1 ] || continue
  fi
  echo "=== $name"
  "$b" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
       --benchmark_report_aggregates_only=true || status=1
done
exit $status
