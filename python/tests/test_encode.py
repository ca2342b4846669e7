"""sunras.encode gives the bytes csunras gives for the same picture, across
the forms the arrays hold, every boundary width and colour count."""

import io

import numpy as np
import pytest
from PIL import Image

import sunras
from conftest import WIDTHS, command, pnm, random_image, run

# (dtype, channels, colour counts): bool is PBM, 2-D grey PGM, 3-D PPM.
FORMS = [
    (bool, 1, [2]),
    (np.uint8, 1, [300]),
    (np.uint16, 1, [300]),
    (np.uint8, 3, [2, 256, 257]),
    (np.uint16, 3, [2, 256, 257]),
]


def csunras(data: bytes, rle: bool) -> bytes:
    result = run([command("csunras"), "-quiet", "-rle" if rle else "-standard"], data)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("dtype,channels,counts", FORMS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_arrays_give_the_bytes_csunras_gives(dtype, channels, counts):
    rng = np.random.default_rng(12)
    for width in WIDTHS:
        height = 600 // width + 2  # room for 257 colours
        shape = (height, width, 3) if channels == 3 else (height, width)
        for colours in counts:
            image = random_image(rng, shape, dtype, colours)
            if channels == 3 and colours == 2:  # white and black only
                top = np.iinfo(dtype).max
                image = np.where(image[:, :, :1] > top // 2, top, 0).repeat(3, axis=2).astype(dtype)
            for rle in (True, False):
                want = csunras(pnm(image), rle)
                assert sunras.encode(image, rle=rle) == want, (width, colours, rle)


def test_indexed_arrays_are_the_pictures_of_their_palette():
    rng = np.random.default_rng(3)
    for entries in (2, 17, 256):
        palette = rng.integers(0, 256, (entries, 3), dtype=np.uint8)
        indices = rng.integers(0, entries, (23, 17), dtype=np.uint8)
        for rle in (True, False):
            assert sunras.encode(indices, palette=palette, rle=rle) == csunras(pnm(palette[indices]), rle)
    # A flat list of samples is a palette too.
    flat = [255, 0, 0, 0, 0, 255]
    assert sunras.encode(np.array([[0, 1]], np.uint8), palette=flat) == csunras(
        pnm(np.array([[[255, 0, 0], [0, 0, 255]]], np.uint8)), True
    )


def test_strided_and_foreign_arrays_give_the_same_bytes():
    rng = np.random.default_rng(5)
    big = rng.integers(0, 256, (40, 50, 3), dtype=np.uint8)
    part = big[3:30, 5:44]  # rows of the part are not contiguous
    assert sunras.encode(part) == sunras.encode(part.copy())
    assert sunras.encode(big[::2]) == sunras.encode(big[::2].copy())
    wide = rng.integers(0, 65536, (9, 11), dtype=np.uint16)
    assert sunras.encode(wide.astype(">u2")) == sunras.encode(wide)
    assert sunras.encode(np.asfortranarray(wide)) == sunras.encode(wide)
    assert sunras.encode(wide[:, :, None]) == sunras.encode(wide)


def test_pillow_images_give_the_bytes_of_their_arrays():
    rng = np.random.default_rng(9)
    rgb = rng.integers(0, 256, (21, 19, 3), dtype=np.uint8)
    image = Image.fromarray(rgb)
    assert sunras.encode(image) == sunras.encode(rgb)
    grey = image.convert("L")
    assert sunras.encode(grey) == sunras.encode(np.asarray(grey))
    bilevel = image.convert("1")
    assert sunras.encode(bilevel) == sunras.encode(np.asarray(bilevel))
    mapped = image.quantize(40)
    palette = np.asarray(mapped.getpalette(), np.uint8).reshape(-1, 3)
    assert sunras.encode(mapped) == csunras(pnm(palette[np.asarray(mapped)]), True)
    sixteen = Image.fromarray(rng.integers(0, 65536, (8, 8), dtype=np.uint16))
    assert sunras.encode(sixteen) == sunras.encode(np.asarray(sixteen).astype(np.uint16))
    assert sunras.encode(image.convert("RGBA")) == sunras.encode(rgb)


def test_files_and_paths_take_the_bytes(tmp_path):
    image = np.arange(64, dtype=np.uint8).reshape(8, 8)
    want = sunras.encode(image)
    path = tmp_path / "picture.ras"
    assert sunras.encode(image, path) is None
    assert path.read_bytes() == want
    sunras.encode(image, str(path), rle=False)
    assert path.read_bytes() == sunras.encode(image, rle=False)
    out = io.BytesIO()
    sunras.encode(image, out)
    assert out.getvalue() == want


@pytest.mark.parametrize("dtype,channels,counts", FORMS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_out_takes_the_bytes_into_the_callers_buffer(dtype, channels, counts):
    for width in (1, 17, 33):
        image = random_image(np.random.default_rng(width), (9, width, channels) if channels == 3 else (9, width), dtype, counts[-1])
        for rle in (True, False):
            want = sunras.encode(image, rle=rle)
            for out in (bytearray(sunras.encode_bound(width, 9)), np.full(len(want) + 5, 7, np.uint8)):
                assert sunras.encode(image, rle=rle, out=out) == len(want)
                assert bytes(out[: len(want)]) == want
                assert bytes(out[len(want) :]) == bytes(len(out) - len(want)) if isinstance(out, bytearray) else (
                    out[len(want) :] == 7
                ).all()


def test_out_too_small_read_only_or_with_file_is_refused(tmp_path):
    image = np.arange(64, dtype=np.uint8).reshape(8, 8)
    size = len(sunras.encode(image))
    with pytest.raises(ValueError, match=r"out holds %d bytes, too few for the rasterfile: encode_bound\(8, 8\) gives %d"
                       % (size - 1, sunras.encode_bound(8, 8))):
        sunras.encode(image, out=bytearray(size - 1))
    with pytest.raises((ValueError, BufferError)):
        sunras.encode(image, out=bytes(size))
    with pytest.raises(ValueError, match="give file or out, not both"):
        sunras.encode(image, tmp_path / "x.ras", out=bytearray(size))


class ShortWrites(io.RawIOBase):
    """A raw file that takes at most `most` bytes a write, counting writes."""

    def __init__(self, most):
        self.most, self.data, self.writes = most, bytearray(), 0

    def writable(self):
        return True

    def write(self, b):
        self.writes += 1
        taken = bytes(b[: self.most])
        self.data += taken
        return len(taken)


def test_files_are_written_a_block_at_a_time_and_failures_leave_no_file(tmp_path):
    image = random_image(np.random.default_rng(5), (300, 400, 3), np.uint8, 257)
    want = sunras.encode(image)
    # Blocks as they are made, each finished however short the writes.
    raw = ShortWrites(10007)
    assert sunras.encode(image, raw) is None
    assert bytes(raw.data) == want and raw.writes > len(want) // 10007
    blocks = ShortWrites(len(want))
    sunras.encode(image, blocks)
    assert bytes(blocks.data) == want and blocks.writes > 1  # never the whole file at once

    class Broken(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left on device"):
        sunras.encode(image, Broken())
    # A path whose picture is refused is not left behind.
    path = tmp_path / "refused.ras"
    with pytest.raises(ValueError, match="beyond the palette"):
        sunras.encode(np.array([[0, 3]], np.uint8), path, palette=[[1, 2, 3], [4, 5, 6]])
    assert not path.exists()


@pytest.mark.parametrize(
    "image,palette,message",
    [
        (np.zeros((2, 2), np.float32), None, "cannot write an array of shape (2, 2) and type float32"),
        (np.zeros((2, 2, 4), np.uint8), None, "cannot write an array of shape (2, 2, 4)"),
        (np.array([[0, 3]], np.uint8), [[1, 2, 3], [4, 5, 6]], "colour index 3 at row 0 column 1 is beyond the palette's 2 entries"),
        (np.zeros((2, 2, 3), np.uint8), [[1, 2, 3]], "an image with a palette is H x W uint8 indices"),
        (np.zeros((2, 2), np.uint8), np.zeros((300, 3), np.uint8), "a palette is 1 to 256 entries"),
    ],
)
def test_bad_pictures_raise_value_errors(image, palette, message):
    with pytest.raises(ValueError) as raised:
        sunras.encode(image, palette=palette)
    assert message in str(raised.value)


def test_pillow_modes_without_a_rasterfile_form_are_refused():
    with pytest.raises(ValueError, match="cannot write a mode F image"):
        sunras.encode(Image.new("F", (3, 3)))


def test_convert_gives_what_csunras_gives_for_pnm_files(tmp_path):
    """Every form, plain and raw, at maxvals that rescale; from bytes, a path
    and a file object; and csunras's message for a file it refuses."""
    images = [
        b"P1 3 2 101 010",
        b"P2 2 2 1000 0 999 1000 3",
        b"P3 2 1 65535 65535 0 0 1 2 3",
        pnm(np.array([[True, False, True]] * 3)),
        pnm(np.arange(24, dtype=np.uint16).reshape(4, 6) * 2000),
        pnm(np.random.default_rng(3).integers(0, 255, (5, 7, 3), dtype=np.uint8), maxval=254),
    ]
    for image in images:
        for rle in (True, False):
            want = csunras(image, rle)
            assert sunras.convert(image, rle=rle) == want
            path = tmp_path / "image.pnm"
            path.write_bytes(image)
            assert sunras.convert(path, rle=rle) == want
            out = io.BytesIO()
            assert sunras.convert(io.BytesIO(image), out, rle=rle) is None
            assert out.getvalue() == want
    refused = b"P6 2 2 255\nabc"
    result = run([command("csunras")], refused)
    with pytest.raises(ValueError, match=result.stderr.decode().split(": ", 1)[1].strip()):
        sunras.convert(refused)


def test_the_installed_package_carries_its_licence():
    from importlib import metadata

    try:
        dist = metadata.distribution("sunras")
    except metadata.PackageNotFoundError:
        pytest.skip("run from the build tree: no installed package")
    assert dist.metadata["License"] == "MIT"
    licence = [f for f in dist.files or [] if f.name == "LICENSE"]
    assert licence, "no LICENSE in the installed package"
    assert licence[0].read_text().startswith("MIT License\n\nCopyright (c) 2026 the sunras authors\n")
