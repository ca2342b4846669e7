#!/usr/bin/env bash
# Colour reduction against the tools a user would pick instead: for each image
# of the quantisation corpus and for 256 and 16 colours, the PSNR over R, G
# and B against the input, the colours used, the seconds and the peak memory
# of one run of tintcut (without dithering) and of each peer:
#   ImageMagick    convert IN -colors N OUT
#   GraphicsMagick gm convert IN -colors N OUT
#   ffmpeg         palettegen=max_colors=N + paletteuse=dither=none, one command
#   Pillow         Image.quantize(N)
#   pngquant       --nofs --speed 1 N, on a PNG of the same pixels
# Writes one markdown file beside the corpus (quantize-results.md there, or
# $RESULTS; RESULTS=bench/quantize-results.md brings the recorded one up to
# date).
#
# The corpus, made outside the repo in the corpus directory: seven photographs
# from Debian's mate-backgrounds package (fetched with apt-get download and
# unpacked there, never installed), converted to PPM, and the synthetic
# 4000x3000 photo and 200-colour graphic of compare.sh.
#
# Usage: bench/quantize.sh [corpus-dir]   (default: /tmp/sunras-quant)
#   COLORS="256 16"  the colour counts
# Needs: imagemagick, graphicsmagick, ffmpeg, pngquant, python3-pil,
# python3-numpy, /usr/bin/time, and a build in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tintcut="$root/build/tintcut"
dir="${1:-/tmp/sunras-quant}"
out_md="${RESULTS:-$dir/quantize-results.md}"
colors="${COLORS:-256 16}"
im=convert-im6.q16
py=/usr/bin/python3
for tool in "$im" gm ffmpeg pngquant /usr/bin/time "$py"; do
  command -v "$tool" >/dev/null || {
    echo "missing: $tool (apt-get install -y --no-install-recommends imagemagick graphicsmagick ffmpeg pngquant python3-pil python3-numpy time)" >&2
    exit 1
  }
done
[ -x "$tintcut" ] || { echo "build first: cmake --workflow --preset build" >&2; exit 1; }
mkdir -p "$dir/out"

# --- corpus
photos=(Aqua Garden LadyBird Storm Wood Dune Elephants)
if [ ! -d "$dir/src" ]; then
  (cd "$dir" && apt-get download mate-backgrounds >/dev/null && dpkg-deb -x mate-backgrounds_*.deb src)
fi
bg="$dir/src/usr/share/backgrounds/mate"
for p in "${photos[@]}"; do
  src="$bg/nature/$p.jpg"
  [ "$p" = Elephants ] && src="$bg/abstract/Elephants_3840x2160.jpg"
  [ -s "$dir/$p.ppm" ] || $im "$src" -depth 8 "$dir/$p.ppm"
done
[ -s "$dir/photo.ppm" ] || $im rose: -resize 4000x3000\! \( -size 4000x3000 gradient:'#402010'-'#a0c0ff' \) \
  -compose overlay -composite -seed 1 -attenuate 0.4 +noise Gaussian -depth 8 "$dir/photo.ppm"
[ -s "$dir/graphic.ppm" ] || $im rose: -resize 4000x3000\! +dither -colors 200 -depth 8 "$dir/graphic.ppm"
images=("${photos[@]}" photo graphic)
for i in "${images[@]}"; do [ -s "$dir/$i.png" ] || $im "$dir/$i.ppm" "$dir/$i.png"; done

# --- runs: one each; prints "PSNR COLOURS SECONDS MB"
measure() {  # image, output file, command...
  local image=$1 result=$2; shift 2
  if /usr/bin/time -f '%e %M' -o "$dir/time" "$@" >/dev/null 2>&1 && [ -s "$result" ]; then
    read -r secs kb < "$dir/time"
    echo "$("$py" "$root/bench/psnr.py" "$dir/$image.ppm" "$result") $secs $((kb / 1024))"
  else
    echo "failed - - -"
  fi
}

run_tool() {  # tool, image, N
  local tool=$1 i=$2 n=$3 o="$dir/out/$2.$1.$3"
  rm -f "$o".*
  case $tool in
    tintcut) measure "$i" "$o.ppm" sh -c "'$tintcut' -quiet $n '$dir/$i.ppm' > '$o.ppm'" ;;
    ImageMagick) measure "$i" "$o.ppm" $im "$dir/$i.ppm" -colors "$n" "$o.ppm" ;;
    GraphicsMagick) measure "$i" "$o.ppm" gm convert "$dir/$i.ppm" -colors "$n" "$o.ppm" ;;
    ffmpeg) measure "$i" "$o.png" ffmpeg -loglevel error -y -i "$dir/$i.ppm" -filter_complex \
      "split[a][b];[a]palettegen=max_colors=$n:stats_mode=full[p];[b][p]paletteuse=dither=none" -frames:v 1 "$o.png" ;;
    Pillow) measure "$i" "$o.ppm" "$py" -c \
      "import sys; from PIL import Image; Image.open(sys.argv[1]).quantize($n).convert('RGB').save(sys.argv[2])" \
      "$dir/$i.ppm" "$o.ppm" ;;
    pngquant) measure "$i" "$o.png" pngquant --nofs --speed 1 --force -o "$o.png" "$n" "$dir/$i.png" ;;
  esac
}

tools=(tintcut ImageMagick GraphicsMagick ffmpeg Pillow pngquant)
{
  echo "# Colour reduction: tintcut and its peers"
  echo
  echo "Made by \`bench/quantize.sh\` on $(date -u +%Y-%m-%d), $(nproc) processors;"
  echo "one run of each tool per cell. PSNR in dB over R, G and B against the input"
  echo "(99.99: identical); colours used; seconds; peak resident MB. tintcut runs"
  echo "without \`-dither\`, pngquant with \`--nofs --speed 1\`, ffmpeg with"
  echo "\`paletteuse=dither=none\`; ImageMagick, GraphicsMagick and Pillow with their"
  echo "defaults (ImageMagick and GraphicsMagick dither)."
  for n in $colors; do
    echo
    echo "## $n colours"
    echo
    printf '| image | MP |'
    for t in "${tools[@]}"; do printf ' %s |' "$t"; done
    printf ' tintcut - best peer (dB) |\n|---|---:|'
    for t in "${tools[@]}"; do printf -- '---|'; done
    printf -- '---:|\n'
    for i in "${images[@]}"; do
      mp=$("$py" -c 'import sys; from PIL import Image; w, h = Image.open(sys.argv[1]).size; print("%.1f" % (w * h / 1e6))' "$dir/$i.ppm")
      printf '| %s | %s |' "$i" "$mp"
      best_peer=0; ours=0
      for t in "${tools[@]}"; do
        read -r psnr used secs mb <<<"$(run_tool "$t" "$i" "$n")"
        echo "$n $i $t: $psnr dB, $used colours, $secs s, $mb MB" >&2
        printf ' %s dB, %s, %s s, %s MB |' "$psnr" "$used" "$secs" "$mb"
        if [ "$t" = tintcut ]; then ours=$psnr
        elif [ "$psnr" != failed ] && awk "BEGIN{exit !($psnr > $best_peer)}"; then best_peer=$psnr; fi
      done
      printf ' %s |\n' "$(awk "BEGIN{printf \"%+.2f\", $ours - $best_peer}")"
    done
  done
} > "$out_md.tmp"
mv "$out_md.tmp" "$out_md"
echo "wrote $out_md" >&2
