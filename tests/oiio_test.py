"""The OpenImageIO plugin through OpenImageIO's Python bindings and its
programs: every file of the kit reads with dsunras's pixels, every broken
one fails with dsunras's message, iinfo gives the facts, oiiotool converts
rasterfiles to PNG and writes csunras's bytes.
Run by CTest (plugins.oiio) with SUNRAS_BIN, SUNRAS_KIT (the kit made by
the plugins.kit test) and OIIO_LIBRARY_PATH (the build tree's plugin)."""
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from plugin_kit import BROKEN as ALL_BROKEN, GOOD, csunras, has_magic, host_module  # noqa: E402
from pnm_pixels import rgb_of_pnm  # noqa: E402

oiio = host_module("OpenImageIO", "python3-openimageio")
BROKEN = [e for e in ALL_BROKEN if has_magic(e)]


def rgb_of_image(path):
    inp = oiio.ImageInput.open(path)
    assert inp is not None, oiio.geterror()
    spec = inp.spec()
    assert inp.format_name() == "sunras"
    pixels = inp.read_image(oiio.UINT8)
    inp.close()
    data = pixels.tobytes()
    if spec.nchannels == 1:
        data = bytes(v for g in data for v in (g, g, g))
    return spec, data


@pytest.mark.parametrize("entry", GOOD, ids=[e["label"] for e in GOOD])
def test_every_file_reads_with_dsunras_pixels(entry):
    spec, got = rgb_of_image(entry["file"])
    w, h, want = rgb_of_pnm(Path(entry["pnm"]).read_bytes())
    assert (spec.width, spec.height) == (w, h)
    assert got == want


@pytest.mark.parametrize("entry", BROKEN, ids=[e["label"] for e in BROKEN])
def test_every_broken_file_fails_with_dsunras_message(entry):
    inp = oiio.ImageInput.open(entry["file"])
    if inp is not None:
        assert inp.read_image(oiio.UINT8) is None
        message = inp.geterror()
        inp.close()
    else:
        message = oiio.geterror()
    assert entry["message"] in message


def test_the_spec_tells_the_picture_and_its_facts(tmp_path):
    pbm = b"P4\n10 1\n" + bytes([0b10100000, 0b01000000])
    (tmp_path / "bits.ras").write_bytes(csunras(pbm, "-standard"))
    spec, pixels = rgb_of_image(str(tmp_path / "bits.ras"))
    assert spec.nchannels == 1 and spec.get_int_attribute("oiio:BitsPerSample") == 1
    assert pixels[::3] == bytes([0, 255, 0, 255, 255, 255, 255, 255, 255, 0])
    assert spec.get_string_attribute("compression") == "none"
    assert spec.get_string_attribute("sunras:TypeName") == "standard"
    info = subprocess.run(["iinfo", "-v", str(tmp_path / "bits.ras")], capture_output=True, text=True, check=True)
    assert "10 x    1, 1 channel, uint1 sunras" in info.stdout


def test_oiiotool_converts_both_ways(tmp_path):
    pictures = {
        "mapped.ppm": b"P6\n5 3\n255\n" + bytes([10, 20, 30, 200, 100, 0] * 7 + [1, 2, 3]),
        "rgb.ppm": b"P6\n30 30\n255\n" + bytes(v for y in range(30) for x in range(30) for v in (x * 8, y * 8, x * y % 256)),
        "grey.pgm": b"P5\n7 3\n255\n" + bytes(range(0, 210, 10)),
        "bits.pbm": b"P4\n10 2\n" + bytes([0b10100000, 0b01000000, 0xff, 0xc0]),
    }
    for name, pnm in pictures.items():
        source = tmp_path / name
        source.write_bytes(pnm)
        # oiiotool keeps one bit a sample only when asked (-d uint1); a PBM
        # then becomes a 1-bit rasterfile, as csunras makes it.
        depth = ["-d", "uint1"] if name.endswith(".pbm") else []
        for compression, flag in (("rle", []), ("none", ["-standard"])):
            out = tmp_path / f"{name}-{compression}.ras"
            subprocess.run(["oiiotool", str(source)] + depth + ["--compression", compression, "-o", str(out)], check=True)
            want = csunras(pnm, *flag)
            assert out.read_bytes() == want, f"{name} {compression}"
        png = tmp_path / f"{name}.png"
        subprocess.run(["oiiotool", str(tmp_path / f"{name}-rle.ras"), "-o", str(png)], check=True)
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Two or four channels are refused with a message (oiiotool drops an
    # alpha channel itself), and leave no file.
    for channels in (2, 4):
        out = oiio.ImageOutput.create(str(tmp_path / "four.ras"))
        assert out.format_name() == "sunras"
        assert not out.open(str(tmp_path / "four.ras"), oiio.ImageSpec(4, 4, channels, oiio.UINT8))
        assert "one channel (grey) or three" in out.geterror()
        assert not (tmp_path / "four.ras").exists()
    # A picture too large to hold is refused with a message, not an
    # exception out of the plugin.
    out = oiio.ImageOutput.create(str(tmp_path / "huge.ras"))
    assert not out.open(str(tmp_path / "huge.ras"), oiio.ImageSpec(2**31 - 1, 2**31 - 1, 3, oiio.UINT8))
    assert "out of memory" in out.geterror()
    assert not (tmp_path / "huge.ras").exists()


def test_a_picture_beyond_openimageios_size_limit_is_refused_at_open(tmp_path):
    # 38 bytes that claim a 2000x1000 24-bit picture (6 MB of pixels).
    claim = tmp_path / "claim.ras"
    claim.write_bytes(b"\x59\xa6\x6a\x95" + struct.pack(">7i", 2000, 1000, 24, 6, 2, 0, 0) + bytes([0x80, 0xff, 0x11] * 2))
    limit = oiio.get_int_attribute("limits:imagesize_MB")
    try:
        oiio.attribute("limits:imagesize_MB", 5)
        assert oiio.ImageInput.open(str(claim)) is None
        assert "a picture of 6000000 bytes is more than limits:imagesize_MB allows (5 MB)" in oiio.geterror()
        oiio.attribute("limits:imagesize_MB", 6)
        inp = oiio.ImageInput.open(str(claim))
        assert inp is not None and inp.spec().width == 2000
        inp.close()
    finally:
        oiio.attribute("limits:imagesize_MB", limit)
