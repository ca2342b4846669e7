#!/usr/bin/env bash
# Whole-process comparison of csunras with the tools a user would pick
# instead (ImageMagick, GraphicsMagick, ffmpeg) and with the floor of reading
# the file (cat), on a corpus generated deterministically outside the repo.
# Prints one table: median seconds, ratio to the fastest peer, ratio to cat,
# peak memory and output size.
#
# Usage: bench/compare.sh [corpus-dir]   (default: /tmp/sunras-bench)
#   RUNS=N sets the runs per command (10); CORPUS_ONLY=1 only makes the corpus.
# Needs: hyperfine, imagemagick, graphicsmagick, ffmpeg, /usr/bin/time, and a
# build in build/ (cmake --workflow --preset build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
csunras="$root/build/csunras"
dir="${1:-/tmp/sunras-bench}"
runs="${RUNS:-10}"
mkdir -p "$dir"
im=convert-im6.q16
for tool in hyperfine "$im" gm ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || {
    echo "missing: $tool (apt-get install -y --no-install-recommends hyperfine imagemagick graphicsmagick ffmpeg time)" >&2
    exit 1
  }
done
[ -x "$csunras" ] || { echo "build first: cmake --workflow --preset build" >&2; exit 1; }

# --- corpus: from ImageMagick's built-in rose, resized, with gradients and noise
make() {  # name, then the command that writes "$dir/name"
  local name=$1; shift
  [ -s "$dir/$name" ] || { echo "making $name" >&2; "$@"; }
}
photo() { $im rose: -resize 4000x3000\! \( -size 4000x3000 gradient:'#402010'-'#a0c0ff' \) \
  -compose overlay -composite -seed 1 -attenuate 0.4 +noise Gaussian "$@"; }
make photo.ppm photo -depth 8 "$dir/photo.ppm"
make graphic.ppm $im rose: -resize 4000x3000\! +dither -colors 200 -depth 8 "$dir/graphic.ppm"
make grey.pgm photo -colorspace gray -depth 8 "$dir/grey.pgm"
make document.pbm $im rose: -resize 8000x6000\! -colorspace gray -threshold 35% \
  \( -size 8000x6000 pattern:hs_horizontal \) -compose lighten -composite -monochrome "$dir/document.pbm"
make photo16.ppm photo -depth 16 "$dir/photo16.ppm"
make plain.ppm $im rose: -resize 1633x1225\! -seed 2 -attenuate 0.3 +noise Gaussian -depth 8 \
  -compress none "$dir/plain.ppm"
make noise256.ppm python3 -c '
import random, sys
rng = random.Random(256)
palette = [bytes(rng.randrange(256) for _ in range(3)) for _ in range(256)]
w, h = 4000, 3000
data = bytes(rng.getrandbits(8) for _ in range(w * h))
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(palette[i] for i in data))
' > "$dir/noise256.ppm"

[ "${CORPUS_ONLY:-0}" = 1 ] && exit 0

# --- timing
results="$dir/results"
mkdir -p "$results"
rows=()
for image in photo.ppm graphic.ppm grey.pgm document.pbm photo16.ppm plain.ppm noise256.ppm; do
  in="$dir/$image"
  out="$dir/out.ras"
  names=(csunras "csunras -standard" ImageMagick GraphicsMagick "ffmpeg -rle 1" "ffmpeg -rle 0" cat)
  cmds=("$csunras $in > $out"
        "$csunras -standard $in > $out"
        "$im $in sun:$out"
        "gm convert $in sun:$out"
        "ffmpeg -loglevel error -y -i $in -c:v sunrast -rle 1 -f image2 $out"
        "ffmpeg -loglevel error -y -i $in -c:v sunrast -rle 0 -f image2 $out"
        "cat $in > /dev/null")
  args=()
  for i in "${!cmds[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
  echo "timing $image" >&2
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$results/${image%.*}.json" "${args[@]}" >/dev/null 2>&1
  # Peak memory and output size, one run each.
  for i in "${!cmds[@]}"; do
    rm -f "$out"
    /usr/bin/time -f '%M' -o "$results/mem" sh -c "${cmds[$i]}" 2>/dev/null || true
    size=0
    [ "${names[$i]}" = cat ] || size=$(stat -c %s "$out" 2>/dev/null || echo 0)
    echo "${image}|${names[$i]}|$(tail -n 1 "$results/mem")|$size" >> "$results/extra.txt.new"
  done
done
mv "$results/extra.txt.new" "$results/extra.txt"

python3 - "$results" <<'PY'
import json, os, sys
results = sys.argv[1]
extra = {}
for line in open(os.path.join(results, "extra.txt")):
    image, name, mem, size = line.strip().split("|")
    extra[(image, name)] = (int(mem or 0), int(size or 0))
peers = {"ImageMagick", "GraphicsMagick", "ffmpeg -rle 1", "ffmpeg -rle 0"}
print("| image | command | median s | x fastest peer | x cat | peak MB | output MB |")
print("|---|---|---:|---:|---:|---:|---:|")
for image in ["photo.ppm", "graphic.ppm", "grey.pgm", "document.pbm", "photo16.ppm", "plain.ppm", "noise256.ppm"]:
    data = json.load(open(os.path.join(results, image.rsplit(".", 1)[0] + ".json")))["results"]
    median = {r["command"]: r["median"] for r in data}
    fastest_peer = min(median[p] for p in peers if p in median)
    for r in data:
        name = r["command"]
        mem, size = extra.get((image, name), (0, 0))
        print("| %s | %s | %.3f | %.2f | %.1f | %.0f | %.1f |" % (
            image, name, median[name], median[name] / fastest_peer, median[name] / median["cat"],
            mem / 1024, size / 1e6))
PY
