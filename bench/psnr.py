#!/usr/bin/python3
"""PSNR of a reduced image against its original, over R, G and B, and the
number of distinct colours it holds. Both files are raw PNM (P5 or P6) of the
same size and maxval, or any format Pillow reads (8-bit).
Usage: psnr.py ORIGINAL REDUCED   prints "PSNR COLOURS"."""
import math
import sys

import numpy as np


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] in (b"P5", b"P6"):
        fields, pos = [], 2
        while len(fields) < 3:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(int(data[start:pos]))
        w, h, maxval = fields
        channels = 3 if data[:2] == b"P6" else 1
        dtype = np.dtype(">u2") if maxval > 255 else np.uint8
        pixels = np.frombuffer(data, dtype, w * h * channels, pos + 1).reshape(h, w, channels)
        if channels == 1:
            pixels = np.repeat(pixels, 3, axis=2)
        return pixels.astype(np.int64), maxval
    from PIL import Image
    return np.asarray(Image.open(path).convert("RGB")).astype(np.int64), 255


a, maxval = read(sys.argv[1])
b, _ = read(sys.argv[2])
mse = float(np.mean((a - b) ** 2))
flat = b.reshape(-1, 3)
colours = len(np.unique(flat[:, 0] << 32 | flat[:, 1] << 16 | flat[:, 2]))
print("%.2f %d" % (99.99 if mse == 0 else 10 * math.log10(maxval * maxval / mse), colours))
