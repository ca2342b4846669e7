"""The package's functions and its Raster; sunras re-exports them."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import IO, Any, Iterator, Optional, Tuple, Union

import numpy as np

from . import _sunras

__version__: str = _sunras.version

FileOrPath = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, IO[bytes]]


@dataclass(frozen=True)
class Raster:
    """A rasterfile's picture. Unpacks as (pixels, colormap).

    pixels: H x W bool (depth 1 without a colour map, True for white), H x W
        uint8 (depth 8 grey, or colour-map indices), or H x W x 3 uint8 (red,
        green, blue, from depth 24 or 32).
    colormap: N x 3 uint8 red, green, blue entries for an image with a colour
        map, else None.
    depth, type: the header's depth and rasterfile type.
    """

    pixels: np.ndarray
    colormap: Optional[np.ndarray]
    depth: int
    type: int

    def __iter__(self) -> Iterator[Any]:
        return iter((self.pixels, self.colormap))

    def rgb(self) -> np.ndarray:
        """The picture as H x W x 3 uint8 red, green, blue."""
        if self.colormap is not None:
            return self.colormap[self.pixels]
        if self.pixels.ndim == 3:
            return self.pixels
        grey = self.pixels.astype(np.uint8) * 255 if self.pixels.dtype == bool else self.pixels
        return np.repeat(grey[:, :, None], 3, axis=2)


def _rows(array: np.ndarray) -> np.ndarray:
    """The array itself where each row's samples lie one after the other,
    else a C-contiguous copy."""
    item = array.itemsize
    inner = array.strides[1:]
    contiguous_rows = array.strides[0] > 0 and (
        (array.ndim == 2 and inner == (item,)) or (array.ndim == 3 and inner == (item * array.shape[2], item))
    )
    if not contiguous_rows or not array.dtype.isnative:
        array = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))
    return array


def _palette(palette: Any) -> np.ndarray:
    colours = np.asarray(palette)
    if colours.ndim == 1 and colours.size % 3 == 0:
        colours = colours.reshape(-1, 3)
    if colours.ndim != 2 or colours.shape[1] != 3 or not 0 < colours.shape[0] <= 256:
        raise ValueError("a palette is 1 to 256 entries of red, green and blue")
    if colours.dtype != np.uint8:
        if colours.size and (colours.min() < 0 or colours.max() > 255):
            raise ValueError("palette samples must be 0 to 255")
        colours = colours.astype(np.uint8)
    return np.ascontiguousarray(colours)


def _from_pillow(image: Any) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """A Pillow image as an array (and palette): modes 1, L, P, RGB and the
    16-bit grey ones as they are; LA as L; PA, RGBA, RGBX, CMYK, YCbCr, LAB
    and HSV as RGB (alpha dropped); I and F refused."""
    mode = image.mode
    if mode in ("1", "L", "RGB"):
        return np.asarray(image), None
    if mode.startswith("I;16"):
        return np.asarray(image).astype(np.uint16), None
    if mode == "P":
        colours = image.getpalette() or []
        return np.asarray(image), np.asarray(colours, dtype=np.uint8).reshape(-1, 3)
    if mode == "LA":
        return np.asarray(image.convert("L")), None
    if mode in ("PA", "RGBA", "RGBX", "RGBa", "CMYK", "YCbCr", "LAB", "HSV"):
        return np.asarray(image.convert("RGB")), None
    raise ValueError(
        f"cannot write a mode {mode} image as a rasterfile: convert it to 1, L, I;16, P or RGB first"
    )


def _picture(image: Any, palette: Any) -> Tuple[str, np.ndarray, Optional[np.ndarray]]:
    """The sample layout name, the rows and the palette of an image."""
    if not isinstance(image, np.ndarray) and hasattr(image, "mode") and hasattr(image, "getpalette"):
        image, own_palette = _from_pillow(image)
        if palette is None:
            palette = own_palette
    array = np.asarray(image)
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    if palette is not None:
        if array.ndim != 2 or array.dtype != np.uint8:
            raise ValueError("an image with a palette is H x W uint8 indices")
        return "indexed", _rows(array), _palette(palette)
    if array.ndim == 2 and array.dtype == bool:
        return "bilevel", _rows(array.view(np.uint8)), None
    bits = 8 * array.dtype.itemsize if array.dtype.kind == "u" and array.dtype.itemsize <= 2 else 0
    if array.ndim == 2 and bits:
        return f"grey{bits}", _rows(array), None
    if array.ndim == 3 and array.shape[2] == 3 and bits:
        return f"rgb{bits}", _rows(array), None
    raise ValueError(
        f"cannot write an array of shape {array.shape} and type {array.dtype}: an image is H x W bool, "
        "uint8 or uint16, or H x W x 3 uint8 or uint16"
    )


def encode(
    image: Any,
    file: Optional[FileOrPath] = None,
    *,
    rle: bool = True,
    palette: Any = None,
    out: Any = None,
) -> Union[bytes, int, None]:
    """The rasterfile of an image, byte for byte what csunras writes for the
    same picture: 1-bit for bilevel images and for colour ones of only white
    and black, 8-bit with a colour map for grey ones and colour ones of at most
    256 colours, 24-bit for more; run-length encoded unless rle is False (the
    24-bit ones always in the standard layout). 16-bit samples are scaled to 8
    bits as csunras scales maxval 65535.

    image: a numpy array (see the module) or a Pillow image; with `palette`
        (N x 3 uint8, or a flat list of red, green, blue), H x W uint8
        indices into it.
    file: where to write it, a path or a binary file object, handed the file
        a block at a time as it is made (no copy of the whole file is held);
        None is returned. If the writing fails, a file this call made is
        removed; a file, device or link that was there already, or a file
        object, may then hold part of the file.
    out: a writable buffer (bytearray, numpy array, mmap...) to write it
        into, at least encode_bound(width, height) bytes or as many as the
        file takes; the count of bytes written is returned. A loop over
        many pictures of one size then touches no fresh memory. Too small a
        buffer is a ValueError, and what it holds then is undefined.
    Without `file` or `out` the bytes are returned.
    """
    if file is not None and out is not None:
        raise ValueError("give file or out, not both")
    samples, rows, colours = _picture(image, palette)
    height, width = rows.shape[:2]
    args = (rows, samples, width, height, rows.strides[0], colours, rle)
    if out is not None:
        return _sunras.encode_into(*args, out)
    if file is None:
        return _sunras.encode(*args)
    if hasattr(file, "write"):
        _sunras.encode_to(*args, file.write)  # type: ignore[union-attr]
        return None
    _write_new_or_existing(file, lambda raw: _sunras.encode_to(*args, raw.write))  # type: ignore[arg-type]
    return None


def _write_new_or_existing(path: Any, write: Any) -> None:
    """Opens the file at `path` for writing and has `write` fill it. A file
    this call made is removed if the writing fails, and only that: never a
    file, a device or a link that was there before (which may then hold
    part of the output)."""
    try:
        raw = open(path, "xb", buffering=0)  # made here, or FileExistsError
        made = True
    except FileExistsError:
        raw = open(path, "wb", buffering=0)
        made = False
    with raw:
        try:
            write(raw)
        except BaseException:
            if made:
                ours = os.fstat(raw.fileno())
                raw.close()
                try:
                    now = os.lstat(path)
                    if stat.S_ISREG(now.st_mode) and (now.st_dev, now.st_ino) == (ours.st_dev, ours.st_ino):
                        os.remove(path)
                except OSError:
                    pass
            raise


def encode_bound(width: int, height: int) -> int:
    """The most bytes encode writes for a picture of width x height pixels:
    room enough for its `out`."""
    return _sunras.encode_bound(width, height)


def convert(source: Union[FileOrPath, bytearray, memoryview], file: Optional[FileOrPath] = None, *,
            rle: bool = True) -> Optional[bytes]:
    """The rasterfile csunras writes for a PNM image (P1 to P6, any maxval),
    byte for byte, with its messages on failure: from bytes, a path or a
    binary file object, to a path or a binary file object, or returned as
    bytes without `file`."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as image:
            data = image.read()
    else:
        data = source.read() if hasattr(source, "read") else source  # type: ignore[union-attr]
    return _put(_sunras.encode_pnm(data, rle), file)


def _put(data: bytes, file: Optional[FileOrPath]) -> Optional[bytes]:
    """The bytes, or None once they are written to `file`."""
    if file is None:
        return data
    if hasattr(file, "write"):
        file.write(data)  # type: ignore[union-attr]
    else:
        with open(file, "wb") as out:  # type: ignore[arg-type]
            out.write(data)
    return None


def decode(source: Union[FileOrPath, bytearray, memoryview], *, out: Optional[np.ndarray] = None) -> Raster:
    """The picture of a rasterfile, read exactly as dsunras reads it, from
    bytes, a path or a binary file object: run-length data of any writer
    (GIMP's too), depths 1, 8, 24 and 32, colour maps kept as they are.

    out: an array to decode into, of the shape and type the pixels have
        (see Raster), C-contiguous and writable; it becomes the result's
        pixels. A loop over many files of one size then touches no fresh
        memory. Any other array is refused with a ValueError.
    """
    if isinstance(source, (str, os.PathLike)):
        kind, depth, type_, pixels, colormap = _sunras.decode_path(os.fsencode(source), out)
    else:
        data = source.read() if hasattr(source, "read") else source  # type: ignore[union-attr]
        kind, depth, type_, pixels, colormap = _sunras.decode_bytes(data, out)
    return Raster(pixels, colormap, depth, type_)


def inspect(source: Union[FileOrPath, bytearray, memoryview]) -> dict:
    """The facts of a rasterfile, from bytes, a path or a binary file object,
    its image data read through but not kept: the header's words (width,
    height, depth, length, type, maptype, maplength), kind ("bilevel",
    "grey", "indexed", "rgb"), layout ("bits", "bytes", "bgr", "rgb",
    "xbgr", "xrgb"), colormap (K x 3 uint8, or None) and map_grey,
    data_offset, row_bytes, raster_bytes, data_bytes (the image data that
    makes the picture), trailing_bytes (after it), and oddities: a list of
    "length_zero", "length_unencoded" (GIMP's style), "length_wrong",
    "pad_bits", "trailing_bytes", "data_short", "map_remainder".

    A header dsunras refuses raises ValueError with its message.
    """
    if isinstance(source, (str, os.PathLike)):
        return _sunras.inspect(os.fsencode(source), True)
    data = source.read() if hasattr(source, "read") else source  # type: ignore[union-attr]
    return _sunras.inspect(data, False)


def quantize(image: Any, colors: int, *, dither: bool = False) -> Tuple[np.ndarray, np.ndarray]:
    """An image reduced to at most `colors` (1 to 65536) colours, as tintcut
    reduces it: a palette chosen to keep the squared error small, and each
    pixel's index into it, its nearest colour or, with dither,
    Floyd-Steinberg error diffusion. An image of no more colours keeps them.

    image: H x W grey or H x W x 3 colour, uint8 or uint16 (or a Pillow image,
        taken as L, I;16 or RGB).
    Returns (indices, palette): H x W indices, uint8 for up to 256 colours
    else uint16, and the palette, K x 3 (or K x 1 for grey) of the image's
    sample type.
    """
    if not isinstance(image, np.ndarray) and hasattr(image, "mode"):
        if image.mode not in ("L", "RGB") and not image.mode.startswith("I;16"):
            image = image.convert("RGB" if image.mode not in ("1", "LA") else "L")
        image, _ = _from_pillow(image)
    samples, rows, _ = _picture(image, None)
    if samples == "bilevel":
        raise ValueError("a bilevel image cannot be reduced: it has two colours")
    height, width = rows.shape[:2]
    return _sunras.quantize(rows, samples, width, height, rows.strides[0], colors, dither)
