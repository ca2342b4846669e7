#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 60) against a copy of its
# committed corpus, then merges what the runs found back into fuzz/corpus/.
# Targets run JOBS at a time (default: the number of processors). A crash
# leaves its input in fuzz/crashes/TARGET/ and makes the script fail; once
# fixed, the input belongs in fuzz/regressions/TARGET/.
# Usage: fuzz/run-all.sh [SECONDS [TARGET...]]   (after: cmake --workflow --preset fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift $(($# > 0 ? 1 : 0))
jobs="${JOBS:-$(nproc)}"
bin="${FUZZ_BIN:-build-fuzz/fuzz}"  # where the fuzz targets are
mapfile -t targets < fuzz/targets  # one a line
(($# == 0)) || targets=("$@")
for target in "${targets[@]}"; do
  [ -x "$bin/${target}_fuzzer" ] || { echo "no $bin/${target}_fuzzer: run cmake --workflow --preset fuzz" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fuzz_one() {
  local target=$1
  mkdir -p "$work/$target" "fuzz/crashes/$target"
  cp fuzz/corpus/"$target"/* "$work/$target"/
  if "$bin/${target}_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -close_fd_mask=2 \
      -print_final_stats=1 -artifact_prefix="fuzz/crashes/$target/" "$work/$target" > "$work/$target.log" 2>&1; then
    local runs per_second
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$target.log")
    echo "$target: $runs runs in $seconds s ($per_second a second)"
  else
    tail -n 40 "$work/$target.log"
    echo "$target: FAILED; the input is in fuzz/crashes/$target/" >&2
    return 1
  fi
}

status=0
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

# Merge: keep the committed inputs and add those that reach new coverage.
for target in "${targets[@]}"; do
  before=$(ls fuzz/corpus/"$target" | wc -l)
  mkdir -p "fuzz/crashes/$target"  # another run may have removed it
  "$bin/${target}_fuzzer" -merge=1 -max_len=4096 -timeout=10 -close_fd_mask=3 -artifact_prefix="fuzz/crashes/$target/" \
    fuzz/corpus/"$target" "$work/$target" > "$work/$target.merge.log" 2>&1 ||
    { tail -n 20 "$work/$target.merge.log"; status=1; }
  echo "$target: corpus $before -> $(ls fuzz/corpus/"$target" | wc -l) inputs"
done
rmdir fuzz/crashes/* fuzz/crashes 2>/dev/null || true
exit "$status"
