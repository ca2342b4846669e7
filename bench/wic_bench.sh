#!/usr/bin/env bash
# The imaging codec under wine against wine's own BMP codec on the same
# pixels: the 4000x3000 photo of gis_bench.py as a 24-bit rasterfile of each
# layout and as a BMP (written by Pillow), decoded by the WIC client
# (tests/wic_client.cpp) into each frame's own pixel format, by the file's
# name and from a memory stream, best of RUNS (default 7), in milliseconds.
# Needs the build (build/csunras), the 64-bit Windows build
# (cmake --workflow --preset windows-x64), wine64, python3-numpy and
# python3-pil; makes a wine prefix of its own in the work folder.
#   bench/wic_bench.sh [work-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
runs=${RUNS:-7}
mkdir -p "$work"
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset DISPLAY
wine=/usr/lib/wine/wine64
client=$root/build-windows-x64/plugins/wic/sunras_wic_client.exe
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
from PIL import Image
work = sys.argv[1]
y, x = np.mgrid[0:3000, 0:4000]
rng = np.random.default_rng(7)
photo = np.stack([x * 255 / 4000, y * 255 / 3000, (x + y) % 256], axis=-1) + rng.normal(0, 6, (3000, 4000, 3))
photo = photo.clip(0, 255).astype(np.uint8)
open(f"{work}/photo.ppm", "wb").write(b"P6\n4000 3000\n255\n" + photo.tobytes())
Image.fromarray(photo).save(f"{work}/photo.bmp")
PY
"$root/build/csunras" -q -standard "$work/photo.ppm" > "$work/photo-standard.ras"
"$root/build/csunras" -q "$work/photo.ppm" > "$work/photo-rle.ras"
"$wine" regsvr32 /s "Z:$root/build-windows-x64/plugins/wic/sunras_wic.dll" > /dev/null 2>&1
echo "| file | by name | from memory |"
echo "|---|---:|---:|"
for f in photo.bmp photo-standard.ras photo-rle.ras; do
  by_name=$("$wine" "$client" time "Z:$work/$f" "$runs" | tr -d '\r')
  memory=$("$wine" "$client" time-memory "Z:$work/$f" "$runs" | tr -d '\r')
  echo "| $f | $by_name ms | $memory ms |"
done
