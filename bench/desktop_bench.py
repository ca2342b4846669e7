#!/usr/bin/python3
"""The desktop plugins against the toolkits' own readers of the same
pixels, best of RUNS (default 7), each run in a process of its own whose
time (in-process, around the load) and peak memory (its VmHWM) are
measured:

- gdk-pixbuf: a photo of 4000x3000 and 8000x6000 as a run-length and a
  standard rasterfile against its PPM through gdk-pixbuf's PNM loader: the
  incremental loader fed 64 KiB pieces (as viewers feed it), gdk_pixbuf_
  new_from_file_at_size 256, and gdk-pixbuf-thumbnailer -s 256 (its wall
  time and peak memory);
- Qt 6: QImageReader with ScaledSize 256 against Qt's PPM reader; a 1-bit
  7000x7000 file against Qt's PBM reader and an 8000x6000 grey one against
  its PGM reader, read whole;
- a folder of FOLDER files (default 200) of 1 to 12 MP photos thumbnailed
  one after the other by gdk-pixbuf-thumbnailer -s 256, as rasterfiles and
  as PPMs.

Usage: bench/desktop_bench.py [work-dir]   (default: a temporary folder)
Needs the build (build/csunras, the loader and the Qt 6 plugin),
python3-numpy, python3-gi with GdkPixbuf, python3-pyqt6 is not needed: the
Qt runs use build/tests/qt_bench6 when it is built, else are left out."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
RUNS = int(os.environ.get("RUNS", "7"))
FOLDER = int(os.environ.get("FOLDER", "200"))
CACHE = BUILD / "plugins/gdk-pixbuf/loaders.cache"
ENV = dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(CACHE), QT_PLUGIN_PATH=str(BUILD / "plugins/qt6"))

CHILD = r"""
import sys, time, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
how, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read() if how == "pieces" else None
start = time.perf_counter()
if how == "pieces":
    loader = GdkPixbuf.PixbufLoader()
    for at in range(0, len(data), 65536):
        loader.write(data[at:at + 65536])
    loader.close()
    picture = loader.get_pixbuf()
else:
    picture = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 256, 256)
took = time.perf_counter() - start
assert picture is not None
peak = next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]
print(took, int(peak) / 1024)
"""


def photo(width, height):
    """A photo-like picture: smooth shapes, a gradient and some grain."""
    y, x = np.mgrid[0:height, 0:width]
    r = 128 + 100 * np.sin(x / 37.0) * np.cos(y / 53.0)
    g = x * 255.0 / max(width - 1, 1)
    b = (x ^ y) & 0xFF
    rgb = np.dstack([r, g, b]).astype(np.uint8)
    grain = np.random.default_rng(width).integers(0, 24, size=rgb.shape, dtype=np.uint8)
    return (rgb // 2 + rgb // 4 + grain).astype(np.uint8)


def write_pnm(path, pixels, form):
    h, w = pixels.shape[:2]
    path.write_bytes(f"{form}\n{w} {h}\n{'' if form == 'P4' else '255'}\n".replace("\n\n", "\n").encode()
                     + pixels.tobytes())


def csunras(pnm, ras, *flags):
    with open(pnm, "rb") as i, open(ras, "wb") as o:
        subprocess.run([str(BUILD / "csunras"), "-quiet", *flags], stdin=i, stdout=o, check=True)


def child(how, path):
    """Best time and the peak memory of that run, each in a new process."""
    best = None
    for _ in range(RUNS):
        out = subprocess.run([sys.executable, "-c", CHILD, how, str(path)], env=ENV, capture_output=True,
                             text=True, check=True).stdout.split()
        took, peak = float(out[0]), float(out[1])
        if best is None or took < best[0]:
            best = (took, peak)
    return best


# Runs a program and prints its wall time and peak memory: from a small
# process, since a child's ru_maxrss starts from its parent's resident size.
SPAWN = r"""
import os, sys, time
start = time.perf_counter()
pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ)
_, status, usage = os.wait4(pid, 0)
assert status == 0
print(time.perf_counter() - start, usage.ru_maxrss / 1024)
"""


def thumbnailer(path, out):
    best = None
    for _ in range(RUNS):
        got = subprocess.run([sys.executable, "-c", SPAWN, "gdk-pixbuf-thumbnailer", "-s", "256", Path(path).as_uri(),
                              str(out)], env=ENV, capture_output=True, text=True, check=True).stdout.split()
        took, peak = float(got[0]), float(got[1])
        if best is None or took < best[0]:
            best = (took, peak)
    return best


def qt(args):
    tool = BUILD / "tests/qt_bench6"
    if not tool.exists():
        return None
    best = None
    for _ in range(RUNS):
        out = subprocess.run([str(tool), *map(str, args)], env=ENV, capture_output=True, text=True, check=True)
        took, peak = map(float, out.stdout.split())
        if best is None or took < best[0]:
            best = (took, peak)
    return best


def row(label, ours, theirs):
    print(f"| {label} | {ours[0] * 1000:.1f} ms, {ours[1]:.0f} MB | {theirs[0] * 1000:.1f} ms, {theirs[1]:.0f} MB "
          f"| {ours[0] / theirs[0]:.2f} | {ours[1] / theirs[1]:.2f} |")


def main():
    work = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="sunras-desktop-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    print("| case | sunras | built-in reader | time ratio | memory ratio |")
    print("|---|---|---|---|---|")
    for w, h in ((4000, 3000), (8000, 6000)):
        ppm = work / f"photo{w}.ppm"
        write_pnm(ppm, photo(w, h), "P6")
        for layout, flags in (("rle", ()), ("standard", ("-standard",))):
            ras = work / f"photo{w}-{layout}.ras"
            csunras(ppm, ras, *flags)
            base = f"{w}x{h} {layout}"
            row(f"{base}: pieces of 64 KiB", child("pieces", ras), child("pieces", ppm))
            row(f"{base}: new_from_file_at_size 256", child("scaled", ras), child("scaled", ppm))
            row(f"{base}: gdk-pixbuf-thumbnailer -s 256", thumbnailer(ras, work / "t.png"),
                thumbnailer(ppm, work / "t.png"))
            q = qt(["scaled", ras, 256]), qt(["scaled", ppm, 256])
            if q[0] is not None:
                row(f"{base}: Qt 6 ScaledSize 256", *q)
    bilevel = (np.random.default_rng(7).integers(0, 2, size=(7000, 7000)) * 255).astype(np.uint8)
    pbm = work / "bilevel.pbm"
    write_pnm(pbm, np.packbits(bilevel == 0, axis=1), "P4")
    grey = photo(8000, 6000)[:, :, 1].copy()
    pgm = work / "grey.pgm"
    write_pnm(pgm, grey, "P5")
    for label, pnm in (("7000x7000 1-bit: Qt 6 whole, against PBM", pbm), ("8000x6000 grey: Qt 6 whole, against PGM", pgm)):
        ras = work / (pnm.stem + ".ras")
        csunras(pnm, ras)
        q = qt(["whole", ras]), qt(["whole", pnm])
        if q[0] is not None:
            row(label, *q)
    # The folder: FOLDER photos of 1 to 12 MP, each as a rasterfile and a PPM.
    folder = work / "folder"
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(200)
    names = []
    for i in range(FOLDER):
        mp = 1 + (i * 11) // max(FOLDER - 1, 1)
        w = int((mp * 1e6 * 4 / 3) ** 0.5)
        h = int(mp * 1e6 / w)
        ppm = folder / f"{i:03}.ppm"
        if not ppm.exists():
            write_pnm(ppm, photo(w, h)[:, :, rng.permutation(3)], "P6")
            csunras(ppm, folder / f"{i:03}.ras")
        names.append(f"{i:03}")
    for ext in ("ras", "ppm"):
        start = os.times().elapsed
        for n in names:
            subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "256", (folder / f"{n}.{ext}").as_uri(),
                            str(work / "t.png")], env=ENV, check=True)
        print(f"folder of {FOLDER} as .{ext}: {os.times().elapsed - start:.2f} s")


if __name__ == "__main__":
    main()
