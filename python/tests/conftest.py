"""Shared by the tests: the commands of the build beside them, and PNM images
made from arrays."""

import os
import pathlib
import shutil
import subprocess
from typing import List, Optional, Sequence

import numpy as np
import pytest

BIN = pathlib.Path(os.environ.get("SUNRAS_BIN", pathlib.Path(__file__).resolve().parents[2] / "build")).resolve()


def command(name: str) -> str:
    path = BIN / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first, or set SUNRAS_BIN")
    return str(path)


def run(args: Sequence[str], data: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run(list(args), input=data, capture_output=True, check=False)


def message_of(err: bytes) -> str:
    """The text of a command's one-line message, without its name."""
    return err.decode().strip().split(": ", 1)[1]


def pnm(array: np.ndarray, maxval: Optional[int] = None) -> bytes:
    """The raw PNM image of an array: P4 for bool (True white), P5 for H x W,
    P6 for H x W x 3, 16-bit samples most significant first."""
    height, width = array.shape[:2]
    if array.dtype == bool:
        bits = np.packbits(~array, axis=1)
        return b"P4\n%d %d\n" % (width, height) + bits.tobytes()
    if maxval is None:
        maxval = 255 if array.dtype == np.uint8 else 65535
    magic = b"P5" if array.ndim == 2 else b"P6"
    samples = array.astype(">u2") if array.dtype == np.uint16 else array
    return magic + b"\n%d %d\n%d\n" % (width, height, maxval) + samples.tobytes()


def tool(name: str) -> str:
    """A peer program's path; the test skips where it is missing, and fails
    under CI."""
    path = shutil.which(name)
    if path is None:
        if os.environ.get("CI"):
            pytest.fail(f"{name} is not installed")
        pytest.skip(f"{name} is not installed")
    return path


WIDTHS: List[int] = [1, 7, 8, 9, 15, 16, 17, 33]


def random_image(rng: np.random.Generator, shape, dtype, colours: int) -> np.ndarray:
    """An image of `colours` distinct colours (as far as the type allows),
    each seen at least once."""
    top = 1 if dtype == bool else np.iinfo(dtype).max
    channels = shape[2] if len(shape) == 3 else 1
    palette = rng.integers(0, top + 1, size=(colours, channels), dtype=np.uint64)
    n = shape[0] * shape[1]
    pick = np.concatenate([np.arange(min(colours, n)), rng.integers(0, colours, n - min(colours, n))])
    rng.shuffle(pick)
    pixels = palette[pick].reshape(shape[0], shape[1], channels)
    if len(shape) == 2:
        pixels = pixels[:, :, 0]
    return pixels.astype(bool) if dtype == bool else pixels.astype(dtype)


def parse_pnm(data: bytes) -> np.ndarray:
    """The pixels of a raw PNM image as the commands write it (a header of
    magic, width, height and maxval lines), as H x W x 3 levels 0..255."""
    magic, size, rest = data.split(b"\n", 2)
    width, height = map(int, size.split())
    if magic == b"P4":
        bits = np.frombuffer(rest, np.uint8).reshape(height, -1)
        grey = np.where(np.unpackbits(bits, axis=1)[:, :width] == 1, 0, 255).astype(np.uint8)
        return np.repeat(grey[:, :, None], 3, axis=2)
    maxval, body = rest.split(b"\n", 1)
    assert maxval == b"255"
    if magic == b"P5":
        grey = np.frombuffer(body, np.uint8).reshape(height, width)
        return np.repeat(grey[:, :, None], 3, axis=2)
    assert magic == b"P6"
    return np.frombuffer(body, np.uint8).reshape(height, width, 3)
