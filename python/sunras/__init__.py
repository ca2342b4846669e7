"""Sun rasterfiles from numpy arrays and Pillow images, and back, and colour
reduction, with the engine of the sunras commands.

    import sunras
    data = sunras.encode(array)                    # bytes, as csunras writes them
    sunras.encode(array, "picture.ras", rle=False)  # a file, in the standard layout
    pixels, colormap = sunras.decode("picture.ras")  # as dsunras reads it
    indices, palette = sunras.quantize(photo, 256)   # as tintcut reduces it
    sunras.convert("scan.pbm", "scan.ras")          # a PNM file, as csunras converts it

Arrays are H x W (bool for bilevel, uint8 or uint16 for grey, uint8 indices
with a palette) or H x W x 3 (uint8 or uint16 red, green, blue). A bool pixel
is True for white, as Pillow's mode "1" has it. Failures raise ValueError for
bad data (with the message the commands print), MemoryError when memory runs
out and OSError when a file cannot be read or written. The work is done
without holding the GIL, and an array whose rows lie in memory one after the
other is read where it lies.

Importing sunras.pillow lets Pillow read rasterfiles through sunras and write
them: Image.save("picture.ras").
"""

from ._api import Raster, __version__, convert, decode, encode, encode_bound, inspect, quantize

__all__ = ["Raster", "convert", "decode", "encode", "encode_bound", "inspect", "quantize", "__version__"]

# Shown as sunras's own in help(), reprs and pickles.
for _public in (Raster, convert, decode, encode, encode_bound, inspect, quantize):
    _public.__module__ = __name__
del _public
