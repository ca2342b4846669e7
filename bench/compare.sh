#!/usr/bin/env bash
# Whole-process comparison of csunras and dsunras with the tools a user would
# pick instead (ImageMagick, GraphicsMagick, ffmpeg) and with the floor of
# reading the file (cat), on a corpus generated deterministically outside the
# repo. Writes one markdown file of tables beside the corpus (results.md
# there, or $RESULTS; RESULTS=bench/results.md brings the recorded one up to
# date):
# median seconds, ratio to the fastest peer, ratio to cat, peak memory and
# output size; for the scale images also the time per pixel against the
# corpus image of the same kind; and the peak memory of every command
# (csunras both ways, dsunras on its output, tintcut 256) on every image,
# read from a file.
#
# Usage: bench/compare.sh [corpus-dir]   (default: /tmp/sunras-bench)
#   RUNS=N      runs per command on the corpus (10)
#   SCALE_RUNS=N runs per command on the scale images (3; peers once)
#   PEER_TIMEOUT=S a peer's run is given up after S seconds (120)
#   CORPUS_ONLY=1 only makes the corpus; REPORT_ONLY=1 only writes the
#   tables again from the last run's measurements
# Needs: hyperfine, imagemagick, graphicsmagick, ffmpeg, /usr/bin/time, and a
# build in build/ (cmake --workflow --preset build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
csunras="$root/build/csunras"
dsunras="$root/build/dsunras"
tintcut="$root/build/tintcut"
dir="${1:-/tmp/sunras-bench}"
runs="${RUNS:-10}"
scale_runs="${SCALE_RUNS:-3}"
out_md="${RESULTS:-$dir/results.md}"
mkdir -p "$dir"
im=convert-im6.q16
for tool in hyperfine "$im" gm ffmpeg /usr/bin/time python3; do
  command -v "$tool" >/dev/null || {
    echo "missing: $tool (apt-get install -y --no-install-recommends hyperfine imagemagick graphicsmagick ffmpeg time)" >&2
    exit 1
  }
done
[ -x "$csunras" ] && [ -x "$dsunras" ] || { echo "build first: cmake --workflow --preset build" >&2; exit 1; }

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
noise256() { python3 -c '
import random, sys
rng = random.Random(256)
palette = [bytes(rng.randrange(256) for _ in range(3)) for _ in range(256)]
w, h = 4000, 3000
data = bytes(rng.getrandbits(8) for _ in range(w * h))
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(palette[i] for i in data))
' > "$dir/noise256.ppm"; }
make noise256.ppm noise256
# Scale: an A1 page at 600 dpi (24000x18000, the page tiled 3x3) and a
# 300-megapixel greyscale photo (20000x15000, the grey photo tiled 5x5).
tile() {  # source, columns, rows of tiles: a raw PNM of the source tiled
  python3 - "$@" <<'PY'
import sys
src, nx, ny = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(src, "rb").read()
fields, pos = [], 0
while len(fields) < (3 if data[:2] == b"P4" else 4):  # magic, width, height[, maxval]
    while data[pos:pos + 1].isspace(): pos += 1
    end = pos
    while not data[end:end + 1].isspace(): end += 1
    fields.append(data[pos:end]); pos = end
pos += 1
w, h = int(fields[1]), int(fields[2])
row = (w + 7) // 8 if fields[0] == b"P4" else w
assert fields[0] != b"P4" or w % 8 == 0
out = sys.stdout.buffer
out.write(b"%s\n%d %d\n%s" % (fields[0], w * nx, h * ny, b"" if fields[0] == b"P4" else fields[3] + b"\n"))
rows = [data[pos + r * row:pos + (r + 1) * row] * nx for r in range(h)]
for _ in range(ny):
    out.write(b"".join(rows))
PY
}
for spec in "page24k.pbm document.pbm 3" "grey20k.pgm grey.pgm 5"; do
  read -r name src n <<< "$spec"
  [ -s "$dir/$name" ] || { echo "making $name" >&2; tile "$dir/$src" "$n" "$n" > "$dir/$name"; }
done
# A scanned page whose code is nearly as large as its data: 24000x18000
# bits of noise between white margins (48 MB of run-length code).
[ -s "$dir/scan24k.pbm" ] || { echo "making scan24k.pbm" >&2; python3 - > "$dir/scan24k.pbm" <<'PY'
import random, sys
rng = random.Random(24)
w, h = 24000, 18000
out = sys.stdout.buffer
out.write(b"P4\n%d %d\n" % (w, h))
for _ in range(h // 100):
    rows = b"".join(bytes(200) + rng.randbytes(w // 8 - 350) + bytes(150) for _ in range(100))
    out.write(rows)
PY
}
# And the largest colour image the format allows: a 26000x26000 photo of
# more than 256 colours (2.0 GB; its rasterfile as much again), the photo
# tiled and cut to size, where the disk has the room.
scale=(page24k.pbm scan24k.pbm grey20k.pgm)
if [ -s "$dir/photo26k.ppm" ] || [ "$(df -k --output=avail "$dir" | tail -n 1)" -gt $((6 * 1024 * 1024)) ]; then
  [ -s "$dir/photo26k.ppm" ] || { echo "making photo26k.ppm" >&2; python3 - "$dir/photo.ppm" > "$dir/photo26k.ppm" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
w, h = 4000, 3000
assert data.startswith(b"P6\n%d %d\n255\n" % (w, h))
pixels = data[len(b"P6\n%d %d\n255\n" % (w, h)):]
size = 26000
out = sys.stdout.buffer
out.write(b"P6\n%d %d\n255\n" % (size, size))
for y in range(size):
    row = pixels[(y % h) * w * 3:(y % h + 1) * w * 3]
    out.write((row * (size // w + 1))[:size * 3])
PY
  }
  scale+=(photo26k.ppm)
else
  echo "photo26k.ppm skipped: the disk has less than 6 GB free" >&2
fi

[ "${CORPUS_ONLY:-0}" = 1 ] && exit 0

results="$dir/results"
corpus=(photo.ppm graphic.ppm grey.pgm document.pbm photo16.ppm plain.ppm noise256.ppm)
if [ "${REPORT_ONLY:-0}" != 1 ]; then
rm -rf "$results"
mkdir -p "$results"

# time_set KEY RUNS PEER_RUNS name command ...: times each command with
# hyperfine (peers, named by a leading "peer:", with PEER_RUNS runs), then
# measures peak memory and output size in one more run each.
time_set() {
  local key=$1 n=$2 peer_n=$3; shift 3
  local names=() cmds=() i
  while (($#)); do
    names+=("$1")
    # A peer that takes minutes on an image is given up; its row says so.
    if [[ $1 == peer:* && $1 != peer:cat ]]; then cmds+=("timeout ${PEER_TIMEOUT:-120} $2"); else cmds+=("$2"); fi
    shift 2
  done
  echo "timing $key" >&2
  for i in "${!cmds[@]}"; do
    local name=${names[$i]} r=$n
    [[ $name == peer:* ]] && r=$peer_n
    # Timed writing to /dev/null, as cat is: the cost of the disk is the
    # same for everybody. The output is kept only for its size, below. A
    # peer that fails or is given up once is not run again.
    if [[ $name == peer:* && $name != peer:cat ]] && ! sh -c "${cmds[$i]//$dir\/out.tmp//dev/null}" >/dev/null 2>&1; then
      echo "$key|$i|${name}|0|0" >> "$results/extra.txt"
      continue
    fi
    hyperfine --style none --warmup $((r > 1 ? 1 : 0)) --runs "$r" -i --export-json "$results/$key.$i.json" \
      -n "${name#peer:}" "${cmds[$i]//$dir\/out.tmp//dev/null}" >/dev/null 2>&1 || true
    rm -f "$dir/out.tmp"
    /usr/bin/time -f '%M' -o "$results/mem" sh -c "${cmds[$i]}" >/dev/null 2>&1 || true
    local size=0
    [ "${name#peer:}" = cat ] || size=$(stat -c %s "$dir/out.tmp" 2>/dev/null || echo 0)
    echo "$key|$i|${name}|$(tail -n 1 "$results/mem")|$size" >> "$results/extra.txt"
  done
  rm -f "$dir/out.tmp"
}

out="$dir/out.tmp"
peers_c() {  # the conversions of $1 by each peer, as name/command pairs
  echo "peer:ImageMagick"; echo "$im $1 sun:$out"
  echo "peer:GraphicsMagick"; echo "gm convert $1 sun:$out"
  echo "peer:ffmpeg -rle 1"; echo "ffmpeg -loglevel error -y -i $1 -c:v sunrast -rle 1 -f image2 $out"
  echo "peer:ffmpeg -rle 0"; echo "ffmpeg -loglevel error -y -i $1 -c:v sunrast -rle 0 -f image2 $out"
}
set_args() {  # image path: csunras both ways, the peers, cat
  local in=$1 args=()
  args+=(csunras "$csunras $in > $out" "csunras -standard" "$csunras -standard $in > $out")
  mapfile -t peer < <(peers_c "$in")
  args+=("${peer[@]}")
  args+=("peer:cat" "cat $in > /dev/null")
  printf '%s\0' "${args[@]}"
}

for image in "${corpus[@]}"; do
  mapfile -d '' -t args < <(set_args "$dir/$image")
  time_set "c:$image" "$runs" "$runs" "${args[@]}"
done
for image in "${scale[@]}"; do
  mapfile -d '' -t args < <(set_args "$dir/$image")
  # cat is not a peer here but runs as often as csunras.
  args[-2]=cat
  time_set "c:$image" "$scale_runs" 1 "${args[@]}"
done

# dsunras on every csunras output of the corpus, run-length encoded and
# standard, beside the peers' decoders and cat of the rasterfile.
for image in "${corpus[@]}"; do
  for mode in rle standard; do
    ras="$dir/${image%.*}.$mode.ras"
    "$csunras" -quiet -$mode "$dir/$image" > "$ras"
    time_set "d:${image%.*}.$mode.ras" "$runs" "$runs" \
      dsunras "$dsunras $ras > $out" \
      peer:ImageMagick "$im sun:$ras pnm:$out" \
      peer:GraphicsMagick "gm convert sun:$ras pnm:$out" \
      peer:ffmpeg "ffmpeg -loglevel error -y -i $ras -f image2 -c:v pam $out" \
      peer:cat "cat $ras > /dev/null"
  done
done

# Peak memory of each command from a file, one run each: csunras both ways,
# dsunras on each of its outputs, tintcut to 256 colours.
rm -f "$results/memory.txt"
for image in "${corpus[@]}" "${scale[@]}"; do
  echo "memory on $image" >&2
  for mode in rle standard; do
    ras="$dir/${image%.*}.$mode.ras"
    /usr/bin/time -f '%e %M' -o "$results/mem" "$csunras" -quiet -$mode "$dir/$image" > "$ras" 2>/dev/null || true
    echo "$image|csunras -$mode|$(tail -n 1 "$results/mem")" >> "$results/memory.txt"
    /usr/bin/time -f '%e %M' -o "$results/mem" "$dsunras" -quiet "$ras" > /dev/null 2>&1 || true
    echo "$image|dsunras on -$mode|$(tail -n 1 "$results/mem")" >> "$results/memory.txt"
    [[ $image == *k.* ]] && rm -f "$ras"  # the scale rasterfiles take GBs
  done
  /usr/bin/time -f '%e %M' -o "$results/mem" "$tintcut" -quiet 256 "$dir/$image" > /dev/null 2>&1 || true
  echo "$image|tintcut 256|$(tail -n 1 "$results/mem")" >> "$results/memory.txt"
done
fi

python3 - "$results" "$dir" "$out_md" "${#corpus[@]}" "${corpus[@]}" "${scale[@]}" <<'PY'
import json, os, sys
results, corpus_dir, out_md, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
corpus, scale = sys.argv[5:5 + n], sys.argv[5 + n:]
extra, keys = {}, []
for line in open(os.path.join(results, "extra.txt")):
    key, i, name, mem, size = line.rstrip("\n").split("|")
    extra[(key, int(i))] = (name.replace("peer:", ""), name.startswith("peer:") and not name.endswith(":cat"),
                            int(mem or 0), int(size or 0))
    if key not in keys: keys.append(key)
def medians(key):
    rows = []
    for i in sorted(i for k, i in extra if k == key):
        name, peer, mem, size = extra[(key, i)]
        try:
            r = json.load(open(os.path.join(results, "%s.%d.json" % (key, i))))["results"][0]
            ok = all(code == 0 for code in r.get("exit_codes", [0]))
        except (OSError, ValueError, KeyError, IndexError):
            r, ok = None, False  # failed, or given up
        rows.append((name, peer, r["median"] if ok else None, mem, size))
    return rows
def table(title, what, keys, sizes):
    lines = ["## " + title, "",
             "| %s | command | median s | x fastest peer | x cat | peak MB | %s | output MB |" % (what, sizes),
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for key in keys:
        rows = medians(key)
        peers = [m for n, p, m, _, _ in rows if p and m is not None]
        fastest = min(peers) if peers else None
        cat = next(m for n, p, m, _, _ in rows if n == "cat")
        path = os.path.join(corpus_dir, key[2:])
        in_mb = os.path.getsize(path) / 1e6
        for name, peer, m, mem, size in rows:
            if m is None:
                lines.append("| %s | %s | failed or given up | | | | | |" % (key[2:], name)); continue
            lines.append("| %s | %s | %.3f | %s | %.1f | %.0f | %.1f | %.1f |" % (
                key[2:], name, m, "%.2f" % (m / fastest) if fastest else "-", m / cat, mem / 1024,
                in_mb, size / 1e6))
    return lines + [""]
ckeys = ["c:" + i for i in corpus]
skeys = ["c:" + i for i in scale]
dkeys = [k for k in keys if k.startswith("d:")]
md = ["# Benchmark results", "",
      "Written by `bench/compare.sh`: medians of whole-process runs; \"x fastest peer\" against the fastest of",
      "ImageMagick, GraphicsMagick and ffmpeg on the same input, \"x cat\" against `cat` of the input;",
      "peak resident memory from `/usr/bin/time`, one run.", ""]
def summary():
    lines = ["## Summary", "",
             "| input | MB | csunras (-rle / -standard) s | x fastest peer | x cat | peak MB |",
             "|---|---:|---:|---:|---:|---:|"]
    for key in ckeys + skeys + dkeys:
        rows = medians(key)
        peers = [m for n, p, m, _, _ in rows if p and m is not None]
        fastest = min(peers) if peers else None
        cat = next(m for n, p, m, _, _ in rows if n == "cat")
        ours = [(n, m, mem) for n, p, m, mem, _ in rows if n.startswith(("csunras", "dsunras"))]
        secs = " / ".join("%.3f" % m for _, m, _ in ours)
        ratio = " / ".join("%.2f" % (m / fastest) for _, m, _ in ours) if fastest else "-"
        cats = " / ".join("%.1f" % (m / cat) for _, m, _ in ours)
        mems = " / ".join("%.0f" % (mem / 1024) for _, _, mem in ours)
        name = key[2:] if key.startswith("c:") else "dsunras " + key[2:]
        lines.append("| %s | %.1f | %s | %s | %s | %s |" % (
            name, os.path.getsize(os.path.join(corpus_dir, key[2:])) / 1e6, secs, ratio, cats, mems))
    return lines + [""]
md += summary()
md += table("csunras on the corpus", "image", ckeys, "input MB")
md += table("csunras at scale", "image", skeys, "input MB")
pairs = [("page24k.pbm", 432e6, "document.pbm", 48e6), ("scan24k.pbm", 432e6, "document.pbm", 48e6),
         ("grey20k.pgm", 300e6, "grey.pgm", 12e6),
         ("photo26k.ppm", 676e6, "photo.ppm", 12e6)]
md += ["Time per pixel at scale against the corpus image of the same kind (1.0: linear):", ""]
for mode in ["csunras", "csunras -standard"]:
    ratios = []
    for big, big_px, small, small_px in pairs:
        if big not in scale: continue
        b = {n: m for n, p, m, _, _ in medians("c:" + big)}
        s = {n: m for n, p, m, _, _ in medians("c:" + small)}
        ratios.append("%s / %s %.2f" % (big, small, (b[mode] / big_px) / (s[mode] / small_px)))
    md.append("- %s: %s" % (mode, "; ".join(ratios)))
md += [""]
memory = [line.rstrip("\n").split("|") for line in open(os.path.join(results, "memory.txt"))]
md += ["## Peak memory of every command from a file", "",
       "One run each, the input named (a regular file); seconds and peak resident memory as `/usr/bin/time` gives them.", "",
       "| image | command | s | peak MB |", "|---|---|---:|---:|"]
for image, command, measured in memory:
    secs, kb = (measured.split() + ["-", "0"])[:2]
    md.append("| %s | %s | %s | %.0f |" % (image, command, secs, int(kb) / 1024))
md += [""]
md += table("dsunras on csunras's output", "rasterfile", dkeys, "input MB")
open(out_md, "w").write("\n".join(md))
print("\n".join(md))
PY
