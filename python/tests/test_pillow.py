"""The Pillow plugin: Image.save writes what csunras writes, Image.open reads
what dsunras reads, every mode round trips, and the files other programs
write (ImageMagick, GraphicsMagick, ffmpeg, and GIMP's length word) read
right through sunras and through Pillow."""

import gc
import io
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image

import sunras
import sunras.pillow  # noqa: F401
from conftest import WIDTHS, command, parse_pnm, pnm, random_image, run, tool


def saved(image: Image.Image, **options) -> bytes:
    out = io.BytesIO()
    image.save(out, "SUN", **options)
    return out.getvalue()


def opened(data: bytes) -> Image.Image:
    image = Image.open(io.BytesIO(data))
    image.load()
    return image


def test_modes_round_trip_as_csunras_writes_them():
    rng = np.random.default_rng(6)
    rgb = Image.fromarray(random_image(rng, (20, 33, 3), np.uint8, 400))
    cases = {
        "1": (rgb.convert("1"), "1"),
        "L": (rgb.convert("L"), "L"),
        "P": (rgb.quantize(60), "P"),
        "RGB": (rgb, "RGB"),
        "P of two colours": (rgb.convert("1").convert("P"), "1"),
    }
    for name, (image, mode) in cases.items():
        for rle in (True, False):
            data = saved(image, rle=rle)
            want = run([command("csunras"), "-quiet", "-rle" if rle else "-standard"], pnm(np.asarray(image.convert("RGB")) if image.mode == "P" else np.asarray(image))).stdout
            assert data == want, name
            back = opened(data)
            assert back.mode == mode, name
            assert np.array_equal(np.asarray(back.convert("RGB")), np.asarray(image.convert("RGB"))), name


def test_other_modes_are_converted():
    rng = np.random.default_rng(7)
    rgb = Image.fromarray(random_image(rng, (9, 10, 3), np.uint8, 50))
    for mode in ("RGBA", "RGBX", "CMYK", "YCbCr", "PA"):
        image = rgb.convert(mode)
        assert saved(image) == saved(image.convert("RGB")), mode
    assert saved(rgb.convert("LA")) == saved(rgb.convert("L"))
    sixteen = Image.fromarray((np.asarray(rgb.convert("L")).astype(np.uint16) * 257))
    assert opened(saved(sixteen)).tobytes() == rgb.convert("L").tobytes()
    for mode in ("I", "F"):
        with pytest.raises(ValueError, match=f"mode {mode}"):
            saved(rgb.convert(mode))


def test_files_and_extension(tmp_path):
    image = Image.fromarray(np.arange(48, dtype=np.uint8).reshape(6, 8))
    path = tmp_path / "picture.ras"
    image.save(path)
    assert path.read_bytes() == sunras.encode(image)
    assert Image.open(path).format == "SUN"
    assert np.array_equal(np.asarray(Image.open(path)), np.asarray(image))


def test_open_reads_every_kind_as_dsunras():
    rng = np.random.default_rng(8)
    for width in WIDTHS:
        for image in (random_image(rng, (5, width), bool, 2), random_image(rng, (5, width, 3), np.uint8, 9)):
            for layout in ("-rle", "-standard"):
                data = run([command("csunras"), "-quiet", layout], pnm(image)).stdout
                want = parse_pnm(run([command("dsunras")], data).stdout)
                assert np.array_equal(np.asarray(opened(data).convert("RGB")), want), (width, layout)


def kinds_of_file(rng, width):
    """(mode Pillow gives, rasterfile) of every kind: depth 1, grey, mapped
    colours, a colour map of greys only, 24-bit."""
    grey_map = sunras.encode(rng.integers(0, 5, (4, width), dtype=np.uint8), palette=np.repeat(np.arange(0, 250, 50, dtype=np.uint8)[:, None], 3, axis=1))
    yield "1", sunras.encode(random_image(rng, (5, width), bool, 2))
    yield "L", sunras.encode(random_image(rng, (5, width), np.uint8, 256), rle=False)
    yield "P", sunras.encode(random_image(rng, (5, width, 3), np.uint8, 9))
    yield "L", grey_map
    yield "RGB", sunras.encode(random_image(rng, (300 // width + 2, width, 3), np.uint8, 300))


@pytest.mark.parametrize("mapped", [True, False], ids=["into the image's memory", "through the decoder"])
def test_open_from_paths_and_files_gives_dsunras_pixels_in_every_mode(mapped, tmp_path, monkeypatch):
    if not mapped:  # a Pillow that cannot take memory as an image's own
        monkeypatch.delattr(Image.core, "map_buffer")
    rng = np.random.default_rng(9)
    for width in WIDTHS:
        for mode, data in kinds_of_file(rng, width):
            want = parse_pnm(run([command("dsunras")], data).stdout)
            path = tmp_path / f"{width}-{mode}.ras"
            path.write_bytes(data)
            for image in (Image.open(path), opened(data)):
                image.load()
                assert image.mode == mode, (width, mode)
                assert np.array_equal(np.asarray(image.convert("RGB")), want), (width, mode)
            # The image's memory is its own: it can be changed, and outlives
            # everything else of the decoding.
            image = Image.open(path)
            image.load()
            before = np.asarray(image.convert("RGB")).copy()
            last = image.height - 1
            image.putpixel((0, 0), image.getpixel((width - 1, last)))
            del data
            gc.collect()
            after = np.asarray(image.convert("RGB"))
            assert np.array_equal(after[0, 0], before[last, width - 1]) and np.array_equal(after[1:], before[1:])


def test_damaged_files_fail_to_load():
    data = sunras.encode(np.zeros((10, 10), np.uint8) + 7, rle=False)
    with pytest.raises(OSError):
        opened(data[:100])


# --- Files other programs write -------------------------------------------------

def source_ppm(width: int) -> bytes:
    colours = np.array([[255, 255, 255], [0, 0, 0], [200, 30, 40], [20, 180, 90], [60, 70, 230]], np.uint8)
    i = np.arange(width * 3)
    return pnm(colours[(i * 7 + i // width) % 5].reshape(3, width, 3))


def read_right(ras: str, back: str, what) -> None:
    with open(back, "rb") as f:
        want = parse_pnm(f.read())
    assert np.array_equal(sunras.decode(ras).rgb(), want), what
    with open(ras, "rb") as f:
        assert np.array_equal(np.asarray(opened(f.read()).convert("RGB")), want), what


WIDTHS_GIVEN = (1, 7, 16, 33)


@pytest.mark.parametrize("peer,program", [("ImageMagick", "convert-im6.q16"), ("GraphicsMagick", "gm")])
def test_files_the_magicks_write_read_right(peer, program, tmp_path):
    program = tool(program)
    prefix = [program] if peer == "ImageMagick" else [program, "convert"]
    runs = []
    # ImageMagick takes half a second to quantise a picture: two widths.
    for width in WIDTHS_GIVEN if peer == "GraphicsMagick" else (7, 16):
        source = tmp_path / f"{width}.ppm"
        source.write_bytes(source_ppm(width))
        for kind in ("Palette", "TrueColor", "Grayscale", "Bilevel"):
            ras, back = tmp_path / f"{width}-{kind}.ras", tmp_path / f"{width}-{kind}.ppm"
            runs.append((prefix + [str(source), "-type", kind, f"sun:{ras}"], prefix + [str(ras), "-depth", "8", f"ppm:{back}"]))
    with ThreadPoolExecutor(4) as pool:
        assert all(r.returncode == 0 for r in pool.map(lambda r: subprocess.run(r[0], capture_output=True), runs))
        assert all(r.returncode == 0 for r in pool.map(lambda r: subprocess.run(r[1], capture_output=True), runs))
    for write, decode in runs:
        read_right(write[-1][4:], decode[-1][4:], write)


def test_files_ffmpeg_writes_read_right(tmp_path):
    """Every width and form in one ffmpeg process, and decoded in one more."""
    ffmpeg = tool("ffmpeg")
    write = [ffmpeg, "-loglevel", "error", "-y"]
    outputs = []
    for i, width in enumerate(WIDTHS_GIVEN):
        source = tmp_path / f"{width}.ppm"
        source.write_bytes(source_ppm(width))
        write += ["-i", str(source)]
        for form in ("bgr24", "gray", "pal8", "monob"):
            for rle in ("0", "1"):
                outputs.append((i, form, rle, str(tmp_path / f"{width}-{form}-{rle}.ras")))
    decode = [ffmpeg, "-loglevel", "error", "-y"]
    for i, form, rle, ras in outputs:
        write += ["-map", str(i), "-pix_fmt", form, "-c:v", "sunrast", "-rle", rle, "-f", "image2", "-update", "1", ras]
        decode += ["-i", ras]
    for k, (_, _, _, ras) in enumerate(outputs):
        decode += ["-map", str(k), "-pix_fmt", "rgb24", "-c:v", "ppm", "-f", "image2", "-update", "1", ras + ".ppm"]
    assert subprocess.run(write, capture_output=True).returncode == 0
    assert subprocess.run(decode, capture_output=True).returncode == 0
    for _, form, rle, ras in outputs:
        read_right(ras, ras + ".ppm", (ras, form, rle))


def test_length_word_of_the_unencoded_size_reads_right():
    """GIMP writes the unencoded size in the length word of its run-length
    files; Pillow's reader must not stop at it."""
    image = np.zeros((40, 64), np.uint8)
    image[::3] = 200
    data = bytearray(sunras.encode(image))
    data[16:20] = (40 * 64).to_bytes(4, "big")
    assert np.array_equal(np.asarray(opened(bytes(data))), image)
    assert np.array_equal(sunras.decode(bytes(data)).pixels, image)
