"""The kit of rasterfiles the desktop plugins and rasinfo are tried on: the
reader tests' files of every depth, type and map type; what csunras writes
for every kind of image; the files ImageMagick, GraphicsMagick, ffmpeg and
GIMP write (where they are installed; under CI they must be); and broken
files. Each file comes with what dsunras makes of it: its PNM image, or its
status and message.

    kit.py BUILD_DIR KIT_DIR   ->  KIT_DIR/manifest.json:
        [{"file", "label", "ok", "message", "pnm"}, ...]

Missing peers are skipped with a note, unless CI is set."""
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

MAGIC = 0x59A66A95


def pnm(form, width, height, maxval, samples):
    head = f"P{form}\n{width} {height}\n" + ("" if form == 4 else f"{maxval}\n")
    if form == 4:
        rows = []
        for y in range(height):
            row = bytearray((width + 7) // 8)
            for x in range(width):
                if samples[y * width + x]:
                    row[x // 8] |= 0x80 >> (x % 8)
            rows.append(bytes(row))
        return head.encode() + b"".join(rows)
    if maxval > 255:
        return head.encode() + b"".join(struct.pack(">H", s) for s in samples)
    return head.encode() + bytes(samples)


def sources():
    """Small pictures of every kind, of widths that leave pad bits and bytes."""
    w, h = 13, 7
    bilevel = [(x * 3 + y) % 5 == 0 for y in range(h) for x in range(w)]
    grey = [(x * 19 + y * 7) % 256 for y in range(h) for x in range(w)]
    grey16 = [(x * 71 + y * 13) % 1001 for y in range(h) for x in range(w)]
    few = []
    palette = [(255, 255, 255), (0, 0, 0), (200, 30, 40), (20, 180, 90), (60, 70, 230)]
    for y in range(h):
        for x in range(w):
            few += palette[(x * 7 + y) % 5]
    mw, mh = 33, 11  # more than 256 colours
    many = []
    for y in range(mh):
        for x in range(mw):
            many += [(x * 37) % 256, (y * 23 + x) % 256, (x * y * 5) % 256]
    wb = []
    for y in range(h):
        for x in range(w):
            wb += [255, 255, 255] if (x + y) % 3 else [0, 0, 0]
    return {
        "bilevel": pnm(4, w, h, 1, bilevel),
        "grey": pnm(5, w, h, 255, grey),
        "grey-maxval-1000": pnm(5, w, h, 1000, grey16),
        "few-colours": pnm(6, w, h, 255, few),
        "many-colours": pnm(6, mw, mh, 255, many),
        "white-and-black": pnm(6, w, h, 255, wb),
    }


def need(tool):
    path = shutil.which(tool)
    if path is None:
        if os.environ.get("CI"):
            sys.exit(f"kit.py: {tool} is needed under CI")
        print(f"# SKIP {tool} is not installed: its files are left out", file=sys.stderr)
    return path


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, **kw)


def main(build, kit):
    kit.mkdir(parents=True, exist_ok=True)
    files = []  # (path, label)
    src = kit / "sources"
    src.mkdir(exist_ok=True)
    pictures = {}
    for name, data in sources().items():
        p = src / (name + (".pbm" if data[:2] == b"P4" else ".pgm" if data[:2] == b"P5" else ".ppm"))
        p.write_bytes(data)
        pictures[name] = p

    # The reader tests' files.
    dump = kit / "fixtures"
    subprocess.run([str(build / "tests" / "fixtures_dump"), str(dump), "--no-hostile"], check=True)
    for line in (dump / "rasters.tsv").read_text().splitlines():
        f, label = line.split("\t")
        files.append((dump / f, "reader test " + label))

    # csunras, both layouts.
    for name, p in pictures.items():
        for layout in ("-rle", "-standard"):
            out = kit / f"csunras-{name}{layout}.ras"
            out.write_bytes(run([str(build / "csunras"), "-quiet", layout, str(p)], check=True).stdout)
            files.append((out, f"csunras {layout} {name}"))

    colour = pictures["many-colours"]
    few = pictures["few-colours"]
    if im := need("convert-im6.q16"):
        for kind in ("Palette", "TrueColor", "TrueColorAlpha", "Grayscale", "Bilevel"):
            for p in (colour, few):
                out = kit / f"imagemagick-{kind}-{p.stem}.ras"
                run([im, str(p), "-type", kind, f"sun:{out}"], check=True)
                files.append((out, f"ImageMagick {kind} {p.stem}"))
    if gm := need("gm"):
        for kind, extra in (("Palette", []), ("TrueColor", []), ("Grayscale", []), ("Bilevel", []),
                            ("TrueColor", ["-matte"])):
            out = kit / f"graphicsmagick-{kind}{''.join(extra)}.ras"
            run([gm, "convert", str(few), "-type", kind, *extra, f"sun:{out}"], check=True)
            files.append((out, f"GraphicsMagick {kind} {' '.join(extra)}"))
    if ff := need("ffmpeg"):
        for fmt in ("bgr24", "rgb24", "gray", "pal8", "monob", "monow"):
            for rle in ("0", "1"):
                out = kit / f"ffmpeg-{fmt}-rle{rle}.ras"
                run([ff, "-loglevel", "error", "-y", "-i", str(few), "-pix_fmt", fmt, "-c:v", "sunrast",
                     "-rle", rle, "-frames:v", "1", "-update", "1", str(out)], check=True)
                files.append((out, f"ffmpeg {fmt} rle {rle}"))
    if gimp := need("gimp-console"):
        script = ""
        for kind, convert in (("rgb", ""), ("grey", "(gimp-image-convert-grayscale image)"),
                              ("indexed", "(gimp-image-convert-indexed image CONVERT-DITHER-NONE "
                                          "CONVERT-PALETTE-GENERATE 256 FALSE FALSE \"\")"),
                              ("bilevel", "(gimp-image-convert-indexed image CONVERT-DITHER-NONE "
                                          "CONVERT-PALETTE-MONO 2 FALSE FALSE \"\")")):
            for rle in (1, 0):
                out = kit / f"gimp-{kind}-{'rle' if rle else 'std'}.ras"
                script += (f' (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "{few}" "{few}"))))'
                           f' {convert}'
                           f' (file-sunras-save RUN-NONINTERACTIVE image'
                           f' (car (gimp-image-get-active-drawable image)) "{out}" "" {rle})'
                           f' (gimp-image-delete image))')
                files.append((out, f"GIMP {kind} {'rle' if rle else 'standard'}"))
        run([gimp, "-i", "-d", "-f", "-n", "-b", f"(begin {script})", "-b", "(gimp-quit 0)"], check=True,
            timeout=300)

    # Broken files: headers and data cut short or changed in ways dsunras
    # refuses, made from a few of the files above.
    broken = kit / "broken"
    broken.mkdir(exist_ok=True)
    bases = {"indexed": kit / "csunras-few-colours-standard.ras", "grey-rle": kit / "csunras-grey-rle.ras",
             "rgb": kit / "csunras-many-colours-standard.ras", "bilevel": kit / "csunras-bilevel-rle.ras"}
    made = []
    for name, base in bases.items():
        data = base.read_bytes()
        words = list(struct.unpack(">8i", data[:32]))
        for cut in (0, 3, 4, 20, 31, 32, 40, 32 + words[7] + 5, len(data) - 1):
            if cut < len(data):
                made.append((f"{name}-cut-{cut}", data[:cut]))
        for index, value, what in ((0, 0x12345678, "magic"), (1, -1, "width"), (2, -5, "height"),
                                   (1, 70000, "width-huge"), (3, 7, "depth"), (5, 9, "type"),
                                   (5, 4, "type-tiff"), (6, 3, "maptype"), (7, -3, "maplength"),
                                   (7, 1 << 30, "maplength-huge"), (6, 2, "maptype-raw")):
            w = list(words)
            w[index] = value
            made.append((f"{name}-{what}", struct.pack(">8i", *w) + data[32:]))
    # Indices beyond a two-entry map.
    made.append(("index-beyond-map", struct.pack(">8i", MAGIC, 4, 1, 8, 4, 1, 1, 6) + bytes(6) + bytes([0, 1, 2, 3])))
    for name, data in made:
        p = broken / f"{name}.ras"
        p.write_bytes(data)
        files.append((p, f"broken {name}"))

    manifest = []
    for path, label in files:
        r = run([str(build / "dsunras"), str(path)])
        entry = {"file": str(path), "label": label, "ok": r.returncode == 0,
                 "message": r.stderr.decode().removeprefix("dsunras: ").rstrip("\n")}
        if r.returncode == 0:
            out = path.with_suffix(".pnm")
            out.write_bytes(r.stdout)
            entry["pnm"] = str(out)
        manifest.append(entry)
    (kit / "manifest.json").write_text(json.dumps(manifest, indent=1))
    good = sum(e["ok"] for e in manifest)
    print(f"{good} files dsunras reads, {len(manifest) - good} it refuses")


if __name__ == "__main__":
    main(Path(sys.argv[1]), Path(sys.argv[2]))
