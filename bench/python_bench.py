#!/usr/bin/python3
"""The Python package against Pillow: decoding rasterfiles of every kind into
arrays against Pillow's own reader (Image.open(...).load()), encoding a
4000x3000 RGB array against Pillow saving it as BMP, and colour reduction at
256 and 16 colours without dithering against Pillow's
quantize(method=LIBIMAGEQUANT, dither=NONE), PSNR and seconds, on the photos
of bench/quantize.sh's corpus. Times are the median of RUNS runs (default 5),
interleaved (four times as many for decoding and encoding); writes
python-results.md beside the corpus (or $RESULTS;
RESULTS=bench/python-results.md brings the recorded one up to date).

Usage: PYTHONPATH=build/python bench/python_bench.py [corpus-dir]
  (the corpus of bench/quantize.sh, default /tmp/sunras-quant; run that
  script once first to make it). Needs a build with the Python module
  (cmake --build --preset test, which makes build/python) and python3-numpy, python3-pil.
"""

import io
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

import sunras
from PIL import SunImagePlugin  # Pillow's own reader, called by name
from sunras.pillow import SunrasImageFile  # the plugin's, called by name too

ROOT = pathlib.Path(__file__).resolve().parent.parent
RUNS = int(os.environ.get("RUNS", "5"))
PHOTOS = ["Aqua", "Garden", "LadyBird", "Storm", "Wood", "Dune", "Elephants", "photo"]


def median_seconds(*jobs, runs=RUNS):
    """Each job's median time over `runs` runs, the jobs taken in turn."""
    times = [[] for _ in jobs]
    for _ in range(runs):
        for k, job in enumerate(jobs):
            start = time.perf_counter()
            job()
            times[k].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def read_ppm(path):
    return np.asarray(Image.open(path).convert("RGB"))


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


def photo(corpus):
    path = corpus / "photo.ppm"
    return read_ppm(path) if path.exists() else None


def decode_rows(image, folder):
    """A row for each kind of file: sunras and Pillow decoding it."""
    rows = []
    grey = image.mean(axis=2).astype(np.uint8)
    kinds = [
        ("24-bit", image, False),
        ("8-bit grey, encoded", grey, True),
        ("8-bit grey, standard", grey, False),
        ("8-bit mapped, encoded", (image // 64 * 64).astype(np.uint8), True),
        ("1-bit, encoded", grey > 128, True),
        ("1-bit, standard", grey > 128, False),
    ]
    if shutil.which("ffmpeg"):
        kinds.append(("24-bit, encoded (ffmpeg)", image, True))
    for name, pixels, rle in kinds:
        path = folder / (name.replace(" ", "").replace(",", "-").replace("(", "").replace(")", "") + ".ras")
        if name.endswith("(ffmpeg)"):
            # csunras writes 24-bit files in the standard layout only; ffmpeg encodes them.
            source = folder / "photo.ppm"
            Image.fromarray(image).save(source)
            made = subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(source), "-pix_fmt", "bgr24",
                                   "-c:v", "sunrast", "-rle", "1", "-f", "image2", "-update", "1", str(path)])
            if made.returncode != 0:
                continue
        else:
            sunras.encode(pixels, path, rle=rle)
        out = np.empty_like(sunras.decode(path).pixels)
        ours, ours_out, plugin, theirs = median_seconds(
            lambda: sunras.decode(path), lambda: sunras.decode(path, out=out),
            lambda: SunrasImageFile(str(path)).load(), lambda: SunImagePlugin.SunImageFile(str(path)).load(),
            runs=4 * RUNS)
        pillows = SunImagePlugin.SunImageFile(str(path))
        same = np.array_equal(sunras.decode(path).rgb(), np.asarray(pillows.convert("RGB")))
        assert np.array_equal(sunras.decode(path).rgb(), np.asarray(SunrasImageFile(str(path)).convert("RGB")))
        rows.append(f"| {name} | {path.stat().st_size / 1e6:.1f} | {ours:.3f} | {ours_out:.3f} | {plugin:.3f} | {theirs:.3f} | "
                    f"{100 * plugin / theirs:.0f} % | {'yes' if same else 'no'} |")
    return rows


def encode_rows(image):
    ours, theirs = median_seconds(lambda: sunras.encode(image), lambda: Image.fromarray(image).save(io.BytesIO(), "BMP"),
                                  runs=4 * RUNS)
    return [f"| {image.shape[1]}x{image.shape[0]} RGB | {ours:.3f} | {theirs:.3f} | {theirs / ours:.1f} |"]


def quantize_rows(corpus):
    rows = []
    for name in PHOTOS:
        path = corpus / f"{name}.ppm"
        if not path.exists():
            continue
        image = read_ppm(path)
        pil = Image.fromarray(image)
        for colours in (256, 16):
            def ours():
                return sunras.quantize(image, colours)

            def theirs():
                return pil.quantize(colours, method=Image.Quantize.LIBIMAGEQUANT, dither=Image.Dither.NONE)

            ours_s, theirs_s = median_seconds(ours, theirs)
            indices, palette = ours()
            reduced = theirs().convert("RGB")
            ours_db, theirs_db = psnr(image, palette[indices]), psnr(image, np.asarray(reduced))
            rows.append(
                f"| {name} {image.shape[1]}x{image.shape[0]} | {colours} | {ours_db:.2f} | {theirs_db:.2f} | "
                f"{ours_s:.2f} | {theirs_s:.2f} |"
            )
    return rows


def main():
    corpus = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/tmp/sunras-quant")
    image = photo(corpus)
    if image is None:
        sys.exit(f"no {corpus}/photo.ppm: run bench/quantize.sh once to make the corpus")
    with tempfile.TemporaryDirectory() as folder:
        decode = decode_rows(image, pathlib.Path(folder))
    lines = [
        "# The Python package against Pillow",
        "",
        f"Made by `bench/python_bench.py` (medians of {4 * RUNS} runs, {RUNS} for colour reduction; sunras {sunras.__version__}, "
        f"Pillow {Image.__version__}, numpy {np.__version__}). Seconds are wall time of one call.",
        "",
        "## Decoding a rasterfile into an array",
        "",
        "`sunras.decode(path)` (a fresh array, and `out=` an array of the right shape used again), "
        "Pillow through the plugin (`import sunras.pillow`, then `Image.open(path).load()`) and Pillow's "
        "own reader, on files sunras wrote from the 4000x3000 photo of the corpus (grey, mapped and "
        "bilevel forms made from it), and a run-length encoded 24-bit one ffmpeg wrote. 'Plugin' is "
        "the plugin's time as a share of Pillow's own; 'same' says whether Pillow's own reader gives "
        "sunras's pixels (the plugin always does).",
        "",
        "| file | MB | sunras s | sunras out= s | Pillow with plugin s | Pillow s | plugin | same |",
        "|---|---:|---:|---:|---:|---:|---:|---|",
        *decode,
        "",
        "## Encoding an array",
        "",
        "`sunras.encode(array)` (bytes, run-length encoded where the format allows; more than 256 "
        "colours are written 24-bit standard) against `Image.fromarray(array).save(BytesIO(), 'BMP')`.",
        "",
        "| array | sunras s | Pillow BMP s | x faster |",
        "|---|---:|---:|---:|",
        *encode_rows(image),
        "",
        "## Colour reduction without dithering",
        "",
        "`sunras.quantize(array, N)` against `Image.quantize(N, method=LIBIMAGEQUANT, dither=NONE)`: "
        "PSNR over red, green and blue against the photo, and seconds.",
        "",
        "| photo | colours | sunras dB | libimagequant dB | sunras s | libimagequant s |",
        "|---|---:|---:|---:|---:|---:|",
        *quantize_rows(corpus),
        "",
    ]
    out = pathlib.Path(os.environ.get("RESULTS", corpus / "python-results.md"))
    out.write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
