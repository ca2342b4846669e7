#!/usr/bin/env bash
# Each corpus image's time through csunras (both layouts) against cat of
# the image, and dsunras's against cat of the run-length file it reads, the floor for a converter that reads every
# byte and writes its result: hyperfine, RUNS runs each (20) after a warm-up,
# the output discarded, one run of every command in turn so that the
# machine's swings fall on all alike. Prints a markdown table of medians,
# the ratio to cat's median, the spread (the standard deviation over the
# median) and each command's peak resident memory.
#
# Usage: bench/cat_ratio.sh [corpus-dir]   (default: /tmp/sunras-bench, as
# bench/compare.sh makes it: CORPUS_ONLY=1 bench/compare.sh)
# Needs: hyperfine, /usr/bin/time, python3, and a build in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="${1:-/tmp/sunras-bench}"
runs="${RUNS:-20}"
for tool in hyperfine /usr/bin/time python3; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$root/build/csunras" ] || { echo "build first: cmake --workflow --preset build" >&2; exit 1; }
[ -s "$dir/photo.ppm" ] || CORPUS_ONLY=1 "$root/bench/compare.sh" "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "| image | command | median | ratio to cat | spread | peak memory |"
echo "|---|---|---:|---:|---:|---:|"
for image in photo.ppm graphic.ppm grey.pgm document.pbm photo16.ppm plain.ppm noise256.ppm; do
  src="$dir/$image"
  "$root/build/csunras" -quiet "$src" > "$work/rle.ras"
  "$root/build/csunras" -quiet -standard "$src" > "$work/standard.ras"
  # csunras against cat of the image, dsunras against cat of its input.
  names=(cat "csunras" "csunras -standard" "cat (the run-length file)" "dsunras")
  commands=("cat $src" "$root/build/csunras -quiet $src" "$root/build/csunras -quiet -standard $src"
            "cat $work/rle.ras" "$root/build/dsunras $work/rle.ras")
  hyperfine -N --warmup 3 --runs "$runs" --output=null --export-json "$work/times.json" "${commands[@]}" > /dev/null
  peaks=()
  for c in "${commands[@]}"; do
    # shellcheck disable=SC2086
    peaks+=("$( { /usr/bin/time -f '%M' $c > /dev/null; } 2>&1 | tail -n 1 )")
  done
  python3 - "$work/times.json" "$image" "${names[@]}" -- "${peaks[@]}" <<'PY'
import json, statistics, sys
args = sys.argv[3:]
cut = args.index("--")
names, peaks = args[:cut], args[cut + 1:]
results = json.load(open(sys.argv[1]))["results"]
cat = statistics.median(results[0]["times"])
for name, r, peak in zip(names, results, peaks):
    if name.startswith("cat ("):
        cat = statistics.median(r["times"])
    median = statistics.median(r["times"])
    spread = statistics.stdev(r["times"]) / median
    print(f"| {sys.argv[2]} | {name} | {median * 1000:.1f} ms | {median / cat:.2f} | {spread:.2f} | {int(peak) / 1024:.1f} MB |")
PY
done
