"""Pillow reads and writes Sun rasterfiles through sunras once this module is
imported:

    import sunras.pillow
    from PIL import Image
    image = Image.open("picture.ras")        # read as dsunras reads it
    image.save("copy.ras")                   # written as csunras writes it
    image.save("copy.ras", rle=False)        # in the standard layout

Reading gives what dsunras gives: mode "1" for depth 1 without a colour map,
"L" for depth 8 without one or with an all-grey one, "P" (the file's colour
map its palette) for depth 1 or 8 with one of colours, and "RGB" for depth
24 and 32. Modes 1, L, P and RGB are written as
they are, I;16 as 16-bit grey (scaled to 8 bits), LA as L, and PA, RGBA,
RGBX, CMYK, YCbCr, LAB and HSV as RGB, their alpha dropped; modes I and F are
refused with a ValueError that says so.
"""

from __future__ import annotations

import os
from typing import IO, Any, Tuple

from PIL import Image, ImageFile, ImagePalette
from PIL import SunImagePlugin  # noqa: F401  Pillow's own first, so that these replace it

import sunras
from sunras import _sunras

def _accept(prefix: bytes) -> bool:
    return _sunras.is_rasterfile(bytes(prefix[:4]))


class SunrasImageFile(ImageFile.ImageFile):
    """A rasterfile, its header and colour map read on opening, its pixels by
    sunras when they are needed."""

    format = "SUN"
    format_description = "Sun rasterfile"

    def _open(self) -> None:
        try:
            facts = _sunras.read_header(self.fp)
        except ValueError as error:
            raise SyntaxError(str(error)) from error
        width, height, kind = facts["width"], facts["height"], facts["kind"]
        if kind == "rgb":
            self._mode = "RGB"
        elif kind == "bilevel":
            self._mode = "1"
        elif kind == "grey" or facts["map_grey"]:  # each pixel its entry's level, as dsunras takes it
            self._mode = "L"
        else:
            self._mode = "P"
            self.palette = ImagePalette.raw("RGB", facts["colormap"].tobytes())
        self._size = (width, height)
        self.tile = [("sunras", (0, 0) + self.size, 0, None)]

    def load(self) -> Any:
        """Decodes the pixels straight into memory that becomes the image's
        own: nothing is copied or unpacked after decoding. Where this Pillow
        cannot take memory that way, the decoder below does the work."""
        if self.tile:
            path = self.filename if self._exclusive_fp and isinstance(self.filename, (str, bytes, os.PathLike)) else None
            try:
                if path:
                    pixels = _sunras.decode_for_pillow(os.fsencode(path), self.mode, True)
                else:
                    self.fp.seek(0)
                    pixels = _sunras.decode_for_pillow(self.fp.read(), self.mode, False)
            except ValueError as error:
                raise OSError(str(error)) from error
            try:
                self.im = Image.core.map_buffer(pixels, self.size, "raw", 0, (self.mode, pixels.strides[0], 1))
            except (AttributeError, TypeError, ValueError):
                return ImageFile.ImageFile.load(self)
            self.tile = []
            if self._exclusive_fp and getattr(self, "_close_exclusive_fp_after_loading", True):
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)

    # Pillow before 10 keeps mode and size as plain attributes.
    @property
    def mode(self) -> str:  # type: ignore[override]
        return self._mode

    @mode.setter
    def mode(self, value: str) -> None:
        self._mode = value


class _SunrasDecoder(ImageFile.PyDecoder):
    """Decodes the whole file with sunras, from its start."""

    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        self.fd.seek(0)
        try:
            raster = sunras.decode(self.fd)
        except ValueError as error:
            raise OSError(str(error)) from error
        pixels = raster.pixels
        if self.mode == "L" and raster.colormap is not None:
            pixels = raster.colormap[pixels, 0]
        rawmode = {"1": "1;8", "L": "L", "P": "P", "RGB": "RGB"}[self.mode]
        self.set_as_raw(pixels.tobytes(), rawmode)
        return -1, 0


def _save(image: Image.Image, fp: IO[bytes], filename: Any) -> None:
    fp.write(sunras.encode(image, rle=image.encoderinfo.get("rle", True)))


Image.register_open(SunrasImageFile.format, SunrasImageFile, _accept)
Image.register_decoder("sunras", _SunrasDecoder)
Image.register_save(SunrasImageFile.format, _save)
Image.register_extension(SunrasImageFile.format, ".ras")
