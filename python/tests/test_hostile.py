"""Arguments an unlucky or hostile caller gives: views whose bytes do not lie
in order, paths with a NUL, writes that fail or lie, shapes no rasterfile
holds, and files that were there before a failed write."""

import io
import os
import stat
import threading

import numpy as np
import pytest

import sunras

IMAGE = np.arange(60 * 50 * 3, dtype=np.uint32).astype(np.uint8).reshape(60, 50, 3)


def out_of_order_views(buffer):
    """Views of `buffer`'s bytes that are not its bytes in order."""
    flat = np.frombuffer(buffer, np.uint8) if not isinstance(buffer, np.ndarray) else buffer
    square = flat[: (flat.size // 64) * 64].reshape(-1, 64)
    return {
        "reversed": flat[::-1],
        "strided": flat[::2],
        "column": square[:, 3],
        "fortran": np.asfortranarray(square),
        "memoryview reversed": memoryview(flat)[::-1],
    }


@pytest.mark.parametrize("layout", ["reversed", "strided", "column", "fortran", "memoryview reversed"])
def test_out_must_lie_in_order(layout):
    target = np.zeros(2 * sunras.encode_bound(50, 60), np.uint8)
    view = out_of_order_views(target)[layout]
    with pytest.raises(ValueError, match="C-contiguous"):
        sunras.encode(IMAGE, out=view)
    assert not target.any()  # nothing written anywhere


@pytest.mark.parametrize("layout", ["reversed", "strided", "column", "fortran", "memoryview reversed"])
def test_input_bytes_must_lie_in_order(layout):
    data = np.frombuffer(sunras.encode(IMAGE), np.uint8).copy()
    view = out_of_order_views(data)[layout]
    for call in (sunras.decode, sunras.inspect, sunras.convert):
        with pytest.raises(ValueError, match="C-contiguous"):
            call(view)


def test_a_nul_in_a_path_is_refused(tmp_path):
    path = tmp_path / "x.ras"
    path.write_bytes(sunras.encode(IMAGE))
    for call in (sunras.decode, sunras.inspect):
        with pytest.raises(ValueError, match="NUL"):
            call(str(path) + "\0y")
    with pytest.raises(ValueError):
        sunras.encode(IMAGE, str(tmp_path / "y.ras") + "\0z")
    assert not (tmp_path / "y.ras").exists()


class Lying(io.RawIOBase):
    def __init__(self, answer):
        self.answer = answer

    def writable(self):
        return True

    def write(self, b):
        return self.answer


@pytest.mark.parametrize("answer", [-1, 0, 1 << 40])
def test_a_write_that_says_it_failed_or_lies_is_an_os_error(answer):
    with pytest.raises(OSError, match=f"the file's write returned {answer}"):
        sunras.encode(IMAGE, Lying(answer))


@pytest.mark.parametrize("shape", [(1 << 31, 0), (0, 1 << 31), (1 << 31, 0, 3)])
def test_shapes_past_the_format_are_value_errors(shape):
    image = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=shape, strides=(0,) * len(shape))
    with pytest.raises(ValueError, match="too large for a rasterfile"):
        sunras.encode(image)


def failing(*_):
    raise OSError(28, "No space left on device")


def test_only_a_file_made_by_the_call_is_removed(tmp_path, monkeypatch):
    monkeypatch.setattr(sunras._sunras, "encode_to", failing)
    made = tmp_path / "made.ras"
    with pytest.raises(OSError, match="No space left"):
        sunras.encode(IMAGE, made)
    assert not made.exists()
    # A file that was there, and a link to one, stay (with what was written).
    there = tmp_path / "there.ras"
    there.write_bytes(b"old")
    link = tmp_path / "link.ras"
    link.symlink_to(there)
    for path in (there, link):
        with pytest.raises(OSError):
            sunras.encode(IMAGE, path)
        assert path.exists()
    assert link.is_symlink()
    # A special file (a FIFO here, as a device would be) is written to and
    # never removed, nor a link to one.
    fifo = tmp_path / "pipe.ras"
    os.mkfifo(fifo)
    fifo_link = tmp_path / "pipe-link.ras"
    fifo_link.symlink_to(fifo)
    for path in (fifo, fifo_link):
        reader = threading.Thread(target=lambda: open(fifo, "rb").read())
        reader.start()
        with pytest.raises(OSError):
            sunras.encode(IMAGE, path)
        reader.join()
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert fifo_link.is_symlink()
