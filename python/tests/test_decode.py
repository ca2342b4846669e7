"""sunras.decode reads a rasterfile exactly as dsunras reads it: the same
pixels and the same refusals, as exceptions carrying dsunras's messages."""

import io
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import sunras
from conftest import WIDTHS, command, message_of, parse_pnm, pnm, random_image, run


def dsunras(data: bytes) -> subprocess.CompletedProcess:
    return run([command("dsunras"), "-quiet"], data)


def rasterfiles():
    """Rasterfiles of every kind csunras writes, at the boundary widths."""
    rng = np.random.default_rng(7)
    for width in WIDTHS:
        height = 600 // width + 2
        for image in (
            random_image(rng, (height, width), bool, 2),
            random_image(rng, (height, width), np.uint8, 256),
            random_image(rng, (height, width, 3), np.uint8, 200),
            random_image(rng, (height, width, 3), np.uint8, 300),
        ):
            for rle in ("-rle", "-standard"):
                yield run([command("csunras"), "-quiet", rle], pnm(image)).stdout


def test_pixels_are_those_dsunras_gives():
    for data in rasterfiles():
        raster = sunras.decode(data)
        assert np.array_equal(raster.rgb(), parse_pnm(dsunras(data).stdout))


def test_every_form_comes_back():
    rng = np.random.default_rng(1)
    bilevel = random_image(rng, (13, 17), bool, 2)
    grey = random_image(rng, (13, 17), np.uint8, 256)
    rgb = random_image(rng, (30, 40, 3), np.uint8, 1000)
    for image, depth in ((bilevel, 1), (grey, 8), (rgb, 24)):
        for rle in (True, False):
            raster = sunras.decode(sunras.encode(image, rle=rle))
            assert raster.depth == depth
            if depth == 8:  # the grey ramp: each index is its level
                assert np.array_equal(raster.colormap[:, 0], np.arange(256))
            assert np.array_equal(raster.pixels, image)
    few = random_image(rng, (13, 17, 3), np.uint8, 30)
    pixels, colormap = sunras.decode(sunras.encode(few))
    assert pixels.dtype == np.uint8 and colormap.shape == (256, 3)
    assert np.array_equal(colormap[pixels], few)
    # 16-bit samples come back scaled as csunras scales them.
    wide = random_image(rng, (5, 6, 3), np.uint16, 1000)
    assert np.array_equal(sunras.decode(sunras.encode(wide)).rgb(), (wide.astype(np.uint32) * 255 + 32767) // 65535)
    grey16 = random_image(rng, (5, 6), np.uint16, 100)
    raster = sunras.decode(sunras.encode(grey16))
    assert np.array_equal(raster.colormap[raster.pixels, 0], grey16.astype(np.uint32) * 255 // 65535)


def test_sources_bytes_paths_and_files(tmp_path):
    data = sunras.encode(np.arange(30, dtype=np.uint8).reshape(5, 6))
    path = tmp_path / "Растр.ras"
    path.write_bytes(data)
    want = sunras.decode(data).pixels
    for source in (path, str(path), bytearray(data), memoryview(data), np.frombuffer(data, np.uint8), io.BytesIO(data)):
        assert np.array_equal(sunras.decode(source).pixels, want)
    with open(path, "rb") as f:
        assert np.array_equal(sunras.decode(f).pixels, want)


def test_decoding_into_a_callers_array(tmp_path):
    rng = np.random.default_rng(4)
    files = [sunras.encode(random_image(rng, (20, 30, 3), np.uint8, 700)) for _ in range(3)]
    out = np.empty((20, 30, 3), np.uint8)
    path = tmp_path / "a.ras"
    for data in files:
        path.write_bytes(data)
        for source in (data, path):
            raster = sunras.decode(source, out=out)
            assert raster.pixels is out
            assert np.array_equal(out, sunras.decode(data).pixels)
    bilevel = sunras.encode(random_image(rng, (3, 5), bool, 2))
    assert np.array_equal(sunras.decode(bilevel, out=np.empty((3, 5), bool)).pixels, sunras.decode(bilevel).pixels)
    # Arrays of another shape or type, or that cannot be written where they
    # lie, are refused before anything is read into them.
    readonly = np.zeros((20, 30, 3), np.uint8)
    readonly.flags.writeable = False
    for wrong in (np.empty((30, 20, 3), np.uint8), np.empty((20, 30, 3), np.uint16), np.empty((20, 30, 4), np.uint8)[:, :, :3],
                  readonly, np.empty((3, 5), np.uint8)):
        with pytest.raises(ValueError, match=r"out must be a writable C-contiguous array of shape \(20, 30, 3\) and dtype uint8"):
            sunras.decode(files[0], out=wrong)


def header(width, height, depth, length, type_, maptype, maplength) -> bytes:
    return np.array([0x59A66A95, width, height, depth, length, type_, maptype, maplength], ">i4").tobytes()


BAD = [
    b"P6 not a rasterfile",
    header(4, 4, 8, 16, 1, 0, 0)[:20],
    header(4, 4, 8, 16, 1, 0, 0) + b"\x00" * 10,
    header(4, 4, 8, 16, 2, 0, 0) + b"\x80\x05",
    header(4, 4, 16, 32, 1, 0, 0) + b"\x00" * 32,
    header(4, 4, 8, 16, 1, 2, 3) + b"abc" + b"\x00" * 16,
    header(4, 4, 8, 16, 1, 1, 6) + b"\x00" * 6 + bytes(range(16)),
    header(4, 4, 8, 16, 1, 1, 768),
    header(4, 4, 8, 16, 0, 0, 0) + b"\x00" * 16,
    header(-4, 4, 8, 16, 1, 0, 0),
    header(4, 4, 8, 16, 4, 0, 0) + b"\x00" * 16,
]


@pytest.mark.parametrize("data", BAD, ids=range(len(BAD)))
def test_refusals_are_value_errors_with_dsunras_messages(data):
    refused = dsunras(data)
    assert refused.returncode == 1
    with pytest.raises(ValueError) as raised:
        sunras.decode(data)
    assert str(raised.value) == message_of(refused.stderr)


def test_files_that_cannot_be_read_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        sunras.decode(tmp_path / "missing.ras")
    with pytest.raises(OSError, match="Is a directory"):
        sunras.decode(tmp_path)


def test_nothing_reaches_standard_error(capfd):
    with pytest.raises(ValueError):
        sunras.decode(BAD[3])
    sunras.encode(random_image(np.random.default_rng(2), (4, 4, 3), np.uint16, 3))
    assert capfd.readouterr().err == ""


MEMORY_CHILD = """
import resource, sys
import numpy as np, sunras
resource.setrlimit(resource.RLIMIT_AS, (600 << 20, 600 << 20))
claim = np.array([0x59A66A95, 26000, 26000, 24, 26000 * 26000 * 3, 1, 0, 0], ">i4").tobytes()
try:
    sunras.decode(claim + bytes(1000))
except MemoryError:
    sys.exit(0)
sys.exit(3)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="address-space limits are Linux's")
def test_memory_running_out_is_a_memory_error():
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, env=dict(os.environ))
    assert child.returncode == 0, child.stderr


def test_threads_at_once_give_the_same_bytes():
    rng = np.random.default_rng(4)
    images = [random_image(rng, (300, 200, 3), np.uint8, n) for n in (2, 100, 256, 5000)]
    want = [sunras.encode(image) for image in images]
    results = {}

    def work(k):
        results[k] = [sunras.encode(images[(k + i) % 4]) == want[(k + i) % 4] for i in range(12)]
        results[k] += [np.array_equal(sunras.decode(want[k % 4]).pixels, sunras.decode(want[k % 4]).pixels)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(all(r) for r in results.values()) and len(results) == 6


def resident_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_many_calls_do_not_grow_memory():
    rng = np.random.default_rng(8)
    image = random_image(rng, (256, 256, 3), np.uint8, 100)
    data = sunras.encode(image)

    def calls():
        for _ in range(100):
            sunras.encode(image)
            sunras.decode(data)
            sunras.quantize(image, 16)
            with pytest.raises(ValueError):
                sunras.decode(data[:500])

    calls()  # allocators and caches settle
    before = resident_kb()
    calls()
    calls()
    assert resident_kb() - before < 8 * 1024


ROWS = bytes(range(1, 9))  # a 4 x 2 picture at depth 8


@pytest.mark.parametrize(
    "data, oddities, data_bytes, trailing",
    [
        (header(4, 2, 8, 8, 1, 0, 0) + ROWS, [], 8, 0),
        (header(4, 2, 8, 0, 1, 0, 0) + ROWS + b"\0\0", ["length_zero", "trailing_bytes"], 8, 2),
        (header(4, 2, 8, 8, 2, 0, 0) + b"\x01\x02\x03\x04\x80\x03\x09", ["length_unencoded"], 7, 0),
        (header(4, 2, 8, 9, 2, 0, 0) + b"\x01\x02", ["data_short"], 2, 0),
        (header(3, 1, 1, 2, 1, 0, 0) + b"\xe1\x00", ["pad_bits"], 2, 0),
    ],
)
def test_inspect_gives_the_facts_and_oddities(tmp_path, data, oddities, data_bytes, trailing):
    path = tmp_path / "odd.ras"
    path.write_bytes(data)
    for source in (data, path, io.BytesIO(data)):
        facts = sunras.inspect(source)
        assert facts["oddities"] == oddities
        assert (facts["data_bytes"], facts["trailing_bytes"]) == (data_bytes, trailing)
        assert (facts["width"], facts["height"], facts["data_offset"]) == (int.from_bytes(data[4:8], "big"), int.from_bytes(data[8:12], "big"), 32)


def test_inspect_gives_the_colour_map_and_refuses_as_dsunras():
    facts = sunras.inspect(header(4, 2, 8, 8, 1, 1, 6) + bytes([0, 9, 0, 9, 0, 9]) + bytes([0, 1] * 4))
    assert facts["kind"] == "indexed" and facts["layout"] == "bytes" and facts["map_grey"]
    assert facts["colormap"].tolist() == [[0, 0, 0], [9, 9, 9]]
    for data in BAD[:2]:
        with pytest.raises(ValueError) as raised:
            sunras.inspect(data)
        assert str(raised.value) == message_of(dsunras(data).stderr)


def test_names_of_kinds_layouts_and_oddities_are_rasinfos(tmp_path):
    """The same words as rasinfo's JSON (which writes the oddities as the
    JavaScript package does: lengthZero for length_zero)."""
    import json

    header = np.array([0x59A66A95, 4, 1, 8, 0, 2, 0, 0], dtype=">u4").tobytes()
    path = tmp_path / "odd.ras"
    path.write_bytes(header + bytes([0x80, 0x03, 0x07, 1, 2]))
    (want,) = json.loads(run([command("rasinfo"), "-json", str(path)]).stdout)
    got = sunras.inspect(str(path))
    camel = ["".join(w if i == 0 else w.capitalize() for i, w in enumerate(o.split("_"))) for o in got["oddities"]]
    assert (got["kind"], got["layout"], camel) == (want["kind"], want["layout"], want["oddities"])
    assert got["oddities"] == ["length_zero", "trailing_bytes"]


def test_the_package_shows_its_api_alone():
    # Its own imports (numpy, os, typing's names) and its internals stay
    # out of what it offers; sunras.pillow, once imported, is its own.
    public = sorted(name for name in dir(sunras) if not name.startswith("_") and name != "pillow")
    assert public == sorted(name for name in sunras.__all__ if not name.startswith("_"))
    assert set(public) == {"Raster", "convert", "decode", "encode", "encode_bound", "inspect", "quantize"}
    assert repr(sunras.Raster).startswith("<class 'sunras.Raster'")
    assert sunras.decode.__module__ == "sunras"
