"""The gdk-pixbuf loader through GdkPixbuf, as GTK programs use it: every
file of the kit (tests/kit.py) loads whole and fed a byte at a time with
dsunras's pixels, every broken one fails with dsunras's message, pictures
are saved as csunras writes them, and the desktop's thumbnailer makes
thumbnails of rasterfiles.

Run by CTest (plugins.pixbuf) with SUNRAS_BIN, SUNRAS_KIT (the kit made by
the plugins.kit test) and GDK_PIXBUF_MODULE_FILE (the build tree's loader
cache)."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from plugin_kit import BIN, BROKEN, GOOD, MAGIC  # noqa: E402
from pnm_pixels import rgb_of_pnm  # noqa: E402

try:
    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
except (ImportError, ValueError) as e:  # pragma: no cover - told by CTest
    if os.environ.get("CI"):
        raise
    pytest.skip(f"GdkPixbuf from Python is missing: {e}", allow_module_level=True)



def pixels(pixbuf):
    """The pixbuf's RGB bytes, without row padding or alpha."""
    w, h, n, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_n_channels(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    out = bytearray()
    for y in range(h):
        row = data[y * stride:y * stride + w * n]
        out += row if n == 3 else bytes(b for i, b in enumerate(row) if i % 4 != 3)
    return bytes(out)


def expected(entry):
    return rgb_of_pnm(Path(entry["pnm"]).read_bytes())


def test_the_loader_is_registered_for_the_format():
    formats = {f.get_name(): f for f in GdkPixbuf.Pixbuf.get_formats()}
    assert "sunras" in formats, "the build tree's loader cache does not list the loader"
    f = formats["sunras"]
    assert f.get_mime_types() == ["image/x-sun-raster", "image/x-cmu-raster"]
    assert f.get_extensions() == ["ras", "sun", "rs", "im1", "im8", "im24", "im32"]
    assert f.is_writable() and f.get_license() == "MIT"


@pytest.mark.parametrize("entry", GOOD, ids=[e["label"] for e in GOOD])
def test_every_file_loads_with_dsunras_pixels(entry):
    w, h, want = expected(entry)
    whole = GdkPixbuf.Pixbuf.new_from_file(entry["file"])
    assert (whole.get_width(), whole.get_height()) == (w, h)
    assert pixels(whole) == want

    # Fed a byte at a time to the loader by name, as viewers feed it.
    data = Path(entry["file"]).read_bytes()
    sizes, prepared = [], []
    loader = GdkPixbuf.PixbufLoader.new_with_type("sunras")
    loader.connect("size-prepared", lambda _l, width, height: sizes.append((width, height)))
    loader.connect("area-prepared", lambda l: prepared.append(l.get_pixbuf() is not None))
    for i in range(len(data)):
        loader.write(data[i:i + 1])
    loader.close()
    assert sizes == [(w, h)] and prepared == [True]
    assert pixels(loader.get_pixbuf()) == want

    # Found by its first bytes, in pieces.
    sniffing = GdkPixbuf.PixbufLoader()
    for at in range(0, len(data), 100):
        sniffing.write(data[at:at + 100])
    sniffing.close()
    assert sniffing.get_format().get_name() == "sunras"
    assert pixels(sniffing.get_pixbuf()) == want


@pytest.mark.parametrize("entry", BROKEN, ids=[e["label"] for e in BROKEN])
def test_every_broken_file_fails_with_dsunras_message(entry):
    data = Path(entry["file"]).read_bytes()
    for piece in (len(data) or 1, 7):
        loader = GdkPixbuf.PixbufLoader.new_with_type("sunras")
        sizes, prepared = [], []
        loader.connect("size-prepared", lambda _l, width, height: sizes.append((width, height)))
        loader.connect("area-prepared", lambda _l: prepared.append(True))
        with pytest.raises(GLib.Error) as failed:
            for at in range(0, len(data), piece):
                loader.write(data[at:at + piece])
            loader.close()
        assert failed.value.message == entry["message"]
        assert failed.value.domain == "gdk-pixbuf-error-quark"
        # A file refused before its data is never announced nor a picture;
        # one refused for its data shows the rows before the fault, as
        # they came, and then fails.
        data_fault = "image data" in entry["message"] or "colour map index" in entry["message"]
        assert data_fault or (sizes == [] and prepared == []), entry["message"]

    # A file that starts as a rasterfile is the loader's to refuse; GdkPixbuf
    # puts the file's name before the loader's message.
    if data.startswith(MAGIC):
        with pytest.raises(GLib.Error) as whole:
            GdkPixbuf.Pixbuf.new_from_file(entry["file"])
        assert whole.value.message == f"Failed to load image \u201c{entry['file']}\u201d: {entry['message']}"


def test_the_size_alone_and_a_smaller_picture():
    entry = next(e for e in GOOD if "many-colours" in e["label"] and "standard" in e["label"])
    w, h, _ = expected(entry)
    fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(entry["file"])
    assert (fmt.get_name(), width, height) == ("sunras", w, h)
    small = GdkPixbuf.Pixbuf.new_from_file_at_size(entry["file"], w // 2, -1)
    assert small.get_width() == w // 2


def csunras(ppm, *options):
    return subprocess.run([str(BIN / "csunras"), "-quiet", *options], input=ppm, capture_output=True,
                          check=True).stdout


@pytest.mark.parametrize("alpha", [False, True])
def test_saving_writes_what_csunras_writes(tmp_path, alpha):
    for entry in (e for e in GOOD if e["label"].startswith("csunras -rle")):
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(entry["file"])
        if alpha:
            pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
        w, h, rgb = pixels(pixbuf) and (pixbuf.get_width(), pixbuf.get_height(), pixels(pixbuf))
        ppm = f"P6\n{w} {h}\n255\n".encode() + rgb
        _, rle = pixbuf.save_to_bufferv("sunras", [], [])
        assert rle == csunras(ppm), entry["label"]
        out = tmp_path / "standard.ras"
        pixbuf.savev(str(out), "sunras", ["layout"], ["standard"])
        assert out.read_bytes() == csunras(ppm, "-standard"), entry["label"]


def test_saving_refuses_an_unknown_option():
    pixbuf = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 2, 2)
    pixbuf.fill(0)
    with pytest.raises(GLib.Error) as failed:
        pixbuf.save_to_bufferv("sunras", ["layout"], ["sideways"])
    assert "layout" in failed.value.message
    with pytest.raises(GLib.Error):
        pixbuf.save_to_bufferv("sunras", ["quality"], ["9"])


def test_the_thumbnailer_makes_a_png(tmp_path):
    thumbnailer = shutil.which("gdk-pixbuf-thumbnailer")
    if thumbnailer is None:
        if os.environ.get("CI"):
            pytest.fail("gdk-pixbuf-thumbnailer is missing")
        pytest.skip("gdk-pixbuf-thumbnailer is not installed")
    # Red on the left, blue on the right: 256x128, made 128x64.
    ppm = b"P6\n256 128\n255\n" + (bytes((220, 20, 20)) * 128 + bytes((20, 20, 220)) * 128) * 128
    files = [tmp_path / "halves.ras"]
    files[0].write_bytes(csunras(ppm))
    files += [Path(e["file"]) for e in GOOD if e["label"].startswith(("GIMP", "ffmpeg pal8"))]
    for ras in files:
        out = tmp_path / (ras.stem + ".png")
        # As the thumbnailer entry has file managers call it: the file as a URI.
        r = subprocess.run([thumbnailer, "-s", "128", ras.as_uri(), str(out)], capture_output=True)
        assert r.returncode == 0, r.stderr
        assert out.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
        thumb = GdkPixbuf.Pixbuf.new_from_file(str(out))
        source = GdkPixbuf.Pixbuf.new_from_file(str(ras))
        assert max(thumb.get_width(), thumb.get_height()) == 128
        assert abs(thumb.get_width() / thumb.get_height() - source.get_width() / source.get_height()) < 0.1
    thumb = GdkPixbuf.Pixbuf.new_from_file(str(tmp_path / "halves.png"))
    assert (thumb.get_width(), thumb.get_height()) == (128, 64)
    rgb = pixels(thumb)
    assert rgb[(32 * 128 + 10) * 3:(32 * 128 + 10) * 3 + 3] == bytes((220, 20, 20))
    assert rgb[(32 * 128 + 118) * 3:(32 * 128 + 118) * 3 + 3] == bytes((20, 20, 220))


def header(width, height, depth, length, kind, maptype=0, maplength=0):
    words = (0x59A66A95, width, height, depth, length, kind, maptype, maplength)
    return b"".join(w.to_bytes(4, "big", signed=w < 0) for w in words)


def in_child(code, *args, env=None):
    """Runs Python `code` in a child (sys.argv[1:] = args): its status, its
    output and its peak resident memory in MB."""
    child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env)
    out = child.stdout.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, out, usage.ru_maxrss / 1024


LOAD_THREE_WAYS = """
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib
path, how = sys.argv[1], sys.argv[2]
try:
    if how == "file":
        GdkPixbuf.Pixbuf.new_from_file(path)
    elif how == "scaled":
        GdkPixbuf.Pixbuf.new_from_file_at_size(path, 256, 256)
    else:
        loader = GdkPixbuf.PixbufLoader.new_with_type("sunras")
        loader.connect("size-prepared", lambda *_: print("size-prepared"))
        data = open(path, "rb").read()
        for at in range(0, len(data), 65536):
            loader.write(data[at:at + 65536])
        loader.close()
    print("loaded")
except GLib.Error as e:
    print(e.message)
"""

# Files of 44 bytes that claim huge pictures: the message each gives.
CLAIMS = [
    ("bilevel 2147483632x1", header(2147483632, 1, 1, 12, 1) + bytes(12),
     "the picture has more pixels than the limit allows"),
    ("grey 20000x20000 rle", header(20000, 20000, 8, 12, 2) + bytes(12),
     "the picture has more pixels than the limit allows"),
    ("grey 46340x46340 rle", header(46340, 46340, 8, 12, 2) + bytes(12),
     "the picture has more pixels than the limit allows"),
    ("grey 16000x16000 standard", header(16000, 16000, 8, 12, 1) + bytes(12),
     "unexpected end of file in the image data"),
    ("type 5 15x536870913", header(15, 536870913, 1, 12, 5) + bytes(12),
     "the picture has more pixels than the limit allows"),
    ("type 6 15x5368709", header(15, 5368709, 1, 12, 6) + bytes(12), "unknown rasterfile type"),
]


@pytest.mark.parametrize("label,data,message", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_claims_are_refused_before_the_picture_is_made(tmp_path, label, data, message):
    path = tmp_path / "claim.ras"
    path.write_bytes(data)
    for how in ("file", "scaled", "pieces"):
        status, out, peak_mb = in_child(LOAD_THREE_WAYS, path, how)
        assert status == 0, out
        assert message in out, (how, out)
        assert "size-prepared" not in out or "image data" in message, (how, out)
        assert peak_mb < 200, (how, peak_mb)
    thumbnailer = shutil.which("gdk-pixbuf-thumbnailer")
    if thumbnailer is not None:
        child = subprocess.Popen([thumbnailer, "-s", "256", path.as_uri(), str(tmp_path / "claim.png")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        assert os.waitstatus_to_exitcode(status) != 0 and not (tmp_path / "claim.png").exists()
        assert usage.ru_maxrss / 1024 < 200


def test_the_limit_is_a_setting(tmp_path):
    path = tmp_path / "wide.ras"
    path.write_bytes(header(3000, 2000, 8, 12, 2) + bytes(12))  # 6 M pixels, all 0
    limited = dict(os.environ, SUNRAS_MAX_PIXELS="5000000")
    status, out, _ = in_child(LOAD_THREE_WAYS, path, "pieces", env=limited)
    assert "the picture has more pixels than the limit allows" in out and "size-prepared" not in out
    status, out, _ = in_child(LOAD_THREE_WAYS, path, "file", env=dict(os.environ, SUNRAS_MAX_PIXELS="6000000"))
    assert out.strip() == "loaded"


def test_a_large_colour_map_in_pieces(tmp_path):
    # 10 M entries of which the first two are used, fed 64 KiB at a time.
    entries = 10 << 20
    colours = bytes(range(256)) * (entries // 256)
    data = header(16, 16, 8, 256, 1, 1, 3 * entries) + colours * 3 + bytes([0, 1] * 128)
    loader = GdkPixbuf.PixbufLoader.new_with_type("sunras")
    for at in range(0, len(data), 65536):
        loader.write(data[at:at + 65536])
    loader.close()
    rgb = pixels(loader.get_pixbuf())
    assert rgb == bytes([0, 0, 0, 1, 1, 1] * 128)


def noise_ras(tmp_path, width, height, *options, escapes=False):
    """A rasterfile of noise (no run to spare a byte; with `escapes`, every
    other byte 0x80, which run-length coding doubles): its path and RGB
    bytes."""
    import random
    rgb = random.Random(width * height).randbytes(width * height * 3)
    if escapes:
        rgb = bytes(0x80 if i % 2 else b ^ (b == 0x80) for i, b in enumerate(rgb))
    path = tmp_path / f"noise{''.join(options)}.ras"
    path.write_bytes(csunras(f"P6\n{width} {height}\n255\n".encode() + rgb, *options))
    return path, rgb


@pytest.mark.parametrize("layout", ["-standard", "-rle", "-rle-escapes"])
def test_rows_show_as_their_bytes_come(tmp_path, layout):
    width, height = 1000, 1000
    path, rgb = noise_ras(tmp_path, width, height, *([layout] if layout == "-standard" else []),
                          escapes=layout.endswith("escapes"))
    data = path.read_bytes()
    loader = GdkPixbuf.PixbufLoader.new_with_type("sunras")
    shown = []  # the bands of rows told, in order
    loader.connect("area-updated", lambda _l, x, y, w, h: shown.append((x, y, w, h)))
    half = len(data) // 2
    # Pieces of 1 byte to 128 KiB, as programs feed them.
    sizes = [1, 7, 4096, 65536, 131072, 333]
    at = 0
    for i in range(10**9):
        if at >= half:
            break
        piece = min(sizes[i % len(sizes)], half - at)
        loader.write(data[at:at + piece])
        at += piece
    # Bands of whole rows, in order, from the top: about half of them by
    # half the bytes (run-length data keeps back what one refill may take).
    assert all(x == 0 and w == width for x, _, w, _ in shown)
    assert [y for _, y, _, _ in shown] == [sum(h for *_, h in shown[:i]) for i in range(len(shown))]
    rows = sum(h for *_, h in shown)
    assert rows >= (0.45 if layout == "-standard" else 0.35) * height, rows
    assert rows <= 0.5 * height + 1
    partial = loader.get_pixbuf()
    stride = partial.get_rowstride()
    got = partial.get_pixels()
    for y in (0, rows // 2, rows - 1):
        assert got[y * stride:y * stride + width * 3] == rgb[y * width * 3:(y + 1) * width * 3], y
    loader.write(data[half:])
    loader.close()
    assert sum(h for *_, h in shown) == height
    assert pixels(loader.get_pixbuf()) == rgb


def mean_and_max_difference(a, b):
    assert (a.get_width(), a.get_height()) == (b.get_width(), b.get_height())
    x, y = pixels(a), pixels(b)
    d = [abs(p - q) for p, q in zip(x, y)]
    return sum(d) / len(d), max(d)


def test_a_smaller_size_is_made_as_the_rows_come(tmp_path):
    """Asked for a smaller size, the loader gives the picture bilinear
    scaling of the whole picture gives, within rounding; larger sizes are
    gdk-pixbuf's to scale."""
    photo = Path(next(e for e in GOOD if "many-colours" in e["label"] and "standard" in e["label"])["file"])
    kinds = [Path(e["file"]) for e in GOOD if e["label"].startswith(("GIMP", "ffmpeg pal8", "ffmpeg gray", "ffmpeg mono"))]
    noise, _ = noise_ras(tmp_path, 640, 480)
    for path in [photo, noise, *kinds]:
        full = GdkPixbuf.Pixbuf.new_from_file(str(path))
        w, h = full.get_width(), full.get_height()
        sizes = [(max(1, w // 3), max(1, h // 3)), (1, 1), (w * 2, h * 2)]
        if h >= 30:  # a row less: where bilinear interpolates rather than averages
            sizes.append((max(1, w * 2 // 5), h - 1))
        for size in sizes:
            loader = GdkPixbuf.PixbufLoader.new_with_type("sunras")
            rows = []
            loader.connect("size-prepared", lambda l, *_: l.set_size(*size))
            loader.connect("area-updated", lambda _l, x, y, ww, hh: rows.append(hh))
            data = path.read_bytes()
            for at in range(0, len(data), 4096):
                loader.write(data[at:at + 4096])
            loader.close()
            small = loader.get_pixbuf()
            mean, most = mean_and_max_difference(small, full.scale_simple(*size, GdkPixbuf.InterpType.BILINEAR))
            assert mean < 2.5 and most <= 16, (path.name, size, mean, most)
            if size[0] <= w:
                assert sum(rows) == size[1], (path.name, size)
    # As viewers and thumbnailers ask.
    small = GdkPixbuf.Pixbuf.new_from_file_at_size(str(noise), 64, 48)
    assert mean_and_max_difference(small, GdkPixbuf.Pixbuf.new_from_file(str(noise)).scale_simple(
        64, 48, GdkPixbuf.InterpType.BILINEAR))[0] < 1.0


def test_a_smaller_size_holds_no_full_size_picture(tmp_path):
    path = tmp_path / "big.ras"
    # 4000x3000 colour, in stripes: 36 MB as a picture, a small file.
    row = bytes((x * 7 % 256, x % 256, 255 - x % 256)[c] for x in range(4000) for c in range(3))
    path.write_bytes(csunras(b"P6\n4000 3000\n255\n" + row * 3000))
    peaks = {}
    # The child's own high-water mark (ru_maxrss would keep the parent's).
    code = LOAD_THREE_WAYS + "print(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1])"
    for how in ("pieces", "scaled"):
        status, out, _ = in_child(code, path, how)
        assert status == 0 and "loaded" in out, out
        peaks[how] = int(out.split()[-1]) / 1024
    assert peaks["scaled"] < peaks["pieces"] - 30, peaks
