"""sunras.quantize is tintcut's engine: the same palette and the same pixels
as tintcut gives for the same picture, with and without dithering."""

import numpy as np
import pytest
from PIL import Image

import sunras
from conftest import command, pnm, random_image, run


def tintcut_pixels(image: np.ndarray, colours: int, dither: bool) -> np.ndarray:
    args = [command("tintcut"), "-quiet"] + (["-dither"] if dither else []) + [str(colours)]
    out = run(args, pnm(image)).stdout
    magic, size, maxval, body = out.split(b"\n", 3)
    width, height = map(int, size.split())
    dtype = ">u2" if int(maxval) > 255 else np.uint8
    return np.frombuffer(body, dtype).reshape(image.shape).astype(image.dtype)


@pytest.mark.parametrize("shape,dtype", [((40, 50, 3), np.uint8), ((40, 50, 3), np.uint16),
                                         ((40, 50), np.uint8), ((40, 50), np.uint16)])
@pytest.mark.parametrize("dither", [False, True])
def test_pixels_are_those_tintcut_gives(shape, dtype, dither):
    image = random_image(np.random.default_rng(2), shape, dtype, 900)
    for colours in (1, 16, 256):
        indices, palette = sunras.quantize(image, colours, dither=dither)
        assert indices.dtype == np.uint8 and indices.shape == shape[:2]
        assert palette.dtype == dtype and len(palette) <= colours
        mapped = palette[indices] if len(shape) == 3 else palette[indices][:, :, 0]
        assert np.array_equal(mapped, tintcut_pixels(image, colours, dither)), colours


def test_images_of_few_colours_keep_them_and_wide_palettes_take_wide_indices():
    image = random_image(np.random.default_rng(3), (30, 30, 3), np.uint8, 20)
    indices, palette = sunras.quantize(image, 20)
    assert len(palette) == 20 and np.array_equal(palette[indices], image)
    many = random_image(np.random.default_rng(4), (60, 60, 3), np.uint8, 2000)
    indices, palette = sunras.quantize(many, 1000)
    assert indices.dtype == np.uint16 and len(palette) == 1000
    assert np.array_equal(palette[indices], tintcut_pixels(many, 1000, False))


def test_pillow_images_and_refusals():
    rgb = random_image(np.random.default_rng(5), (12, 14, 3), np.uint8, 100)
    want = sunras.quantize(rgb, 8)
    got = sunras.quantize(Image.fromarray(rgb).convert("RGBA"), 8)
    assert all(np.array_equal(a, b) for a, b in zip(got, want))
    for colours in (0, 65537):
        with pytest.raises(ValueError, match="number of colours"):
            sunras.quantize(rgb, colours)
    with pytest.raises(ValueError, match="bilevel"):
        sunras.quantize(rgb[:, :, 0] > 100, 2)
