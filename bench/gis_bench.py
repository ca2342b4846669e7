#!/usr/bin/python3
"""The GDAL driver and the OpenImageIO plugin against the same programs'
own readers on the same pixels, best of RUNS (default 7) in-process runs:
a 4000x3000 photo as a 24-bit standard rasterfile against its PPM (GDAL:
gdal.Translate to an ENVI file in /vsimem/; OpenImageIO: read_image), and
the photo reduced to 256 colours as 8-bit mapped rasterfiles, run-length
and standard, their index band against a PGM of the same bytes. Then the
peak memory of a band of 64 rows read from the bottom of a 20000x15000
grey file of each layout (GDAL with GDAL_CACHEMAX=16, OpenImageIO's
read_scanlines), against the same process opening a small file.

Usage: bench/gis_bench.py [work-dir]   (default: a temporary folder)
Needs the build (build/csunras, build/tintcut and both plugins),
python3-numpy, python3-gdal and python3-openimageio."""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
RUNS = int(os.environ.get("RUNS", "7"))
os.environ["GDAL_DRIVER_PATH"] = str(BUILD / "plugins/gdal/gdalplugins")
os.environ["OIIO_LIBRARY_PATH"] = str(BUILD / "plugins/oiio")
from osgeo import gdal  # noqa: E402
import OpenImageIO as oiio  # noqa: E402

gdal.UseExceptions()


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, **kw).stdout


def best(f):
    t = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - start)
    return t


def gdal_read(path):
    def go():
        gdal.Translate("/vsimem/out", str(path), format="ENVI")
        gdal.Unlink("/vsimem/out")
    return go


def oiio_read(path):
    def go():
        inp = oiio.ImageInput.open(str(path))
        inp.read_image(oiio.UINT8)
        inp.close()
    return go


def peak_kb(code):
    """The peak resident memory of a process that runs `code`, in KB."""
    # The high-water mark of this process's own memory (VmHWM: unlike
    # ru_maxrss, not what the forking parent held before exec).
    code += "; print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')][0])"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=dict(os.environ, GDAL_CACHEMAX="16")).stdout
    return int(out.split()[-1])


def main():
    work = Path(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="sunras-gis-"))
    work.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(1)
    h, w = 3000, 4000
    y, x = np.mgrid[0:h, 0:w]
    photo = np.stack([(x * 255 // w), (y * 255 // h), ((x + y) * 255 // (w + h))], axis=2) + rng.integers(0, 8, (h, w, 3))
    (work / "photo.ppm").write_bytes(b"P6\n4000 3000\n255\n" + photo.clip(0, 255).astype(np.uint8).tobytes())
    (work / "photo.ras").write_bytes(run(BUILD / "csunras", "-q", "-standard", work / "photo.ppm"))
    (work / "photo256.ppm").write_bytes(run(BUILD / "tintcut", "-q", "256", work / "photo.ppm"))
    (work / "photo256-rle.ras").write_bytes(run(BUILD / "csunras", "-q", work / "photo256.ppm"))
    (work / "photo256-std.ras").write_bytes(run(BUILD / "csunras", "-q", "-standard", work / "photo256.ppm"))
    mapped = gdal.Open(str(work / "photo256-rle.ras"))  # kept while its band is read
    index = mapped.GetRasterBand(1).ReadRaster()
    (work / "index.pgm").write_bytes(b"P5\n4000 3000\n255\n" + bytes(index))

    print("| picture | GDAL | its own reader | ratio | OpenImageIO | its own reader | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, ras, same in (("photo, 24-bit standard", "photo.ras", "photo.ppm"),
                            ("256 colours, run-length", "photo256-rle.ras", "index.pgm"),
                            ("256 colours, standard", "photo256-std.ras", "index.pgm")):
        a, b = best(gdal_read(work / ras)), best(gdal_read(work / same))
        c, d = best(oiio_read(work / ras)), best(oiio_read(work / (same if same.endswith("ppm") else "photo256.ppm")))
        print(f"| {name} | {a * 1e3:.1f} ms | {b * 1e3:.1f} ms | {a / b:.2f} | {c * 1e3:.1f} ms | {d * 1e3:.1f} ms | {c / d:.2f} |")

    big = 15000, 20000
    yy, xx = np.mgrid[0:big[0], 0:big[1]].astype(np.uint32)
    grey = ((xx // 13 + yy // 7) * 37 % 251).astype(np.uint8)
    (work / "big.pgm").write_bytes(b"P5\n20000 15000\n255\n" + grey.tobytes())
    del yy, xx, grey
    for layout in ("standard", "rle"):
        flag = ["-standard"] if layout == "standard" else []
        (work / f"big-{layout}.ras").write_bytes(run(BUILD / "csunras", "-q", *flag, work / "big.pgm"))
    (work / "big.pgm").unlink()
    small = work / "photo256-rle.ras"
    print()
    print("| read | peak memory | over opening a small file |")
    print("|---|---:|---:|")
    for reader, code in (
            ("GDAL", "from osgeo import gdal; ds = gdal.Open('{f}'); ds.GetRasterBand(1).ReadRaster(0, {y}, ds.RasterXSize, {n})"),
            ("OpenImageIO", "import OpenImageIO as o; i = o.ImageInput.open('{f}'); i.read_scanlines(0, 0, {y}, {y} + {n}, 0, 0, 1, o.UINT8)")):
        base = peak_kb(code.format(f=small, y=0, n=1))
        for layout in ("standard", "rle"):
            kb = peak_kb(code.format(f=work / f"big-{layout}.ras", y=14900, n=64))
            print(f"| {reader}, 64 rows at the bottom of a 20000x15000 {layout} file | {kb / 1024:.0f} MB | {(kb - base) / 1024:.0f} MB |")


if __name__ == "__main__":
    main()
