"""The GDAL driver through GDAL's Python bindings and its programs, as GIS
software uses it: every file of the kit (tests/kit.py) reads with
dsunras's pixels (its colour table expanded), every broken one fails with
dsunras's message, windows read alike in any order, gdalinfo describes the
bands, gdal_translate writes csunras's bytes, a world file places the
picture, and rasterio and GMT read it through GDAL.
Run by CTest (plugins.gdal) with SUNRAS_BIN, SUNRAS_KIT (the kit made by
the plugins.kit test) and GDAL_DRIVER_PATH (the build tree's driver)."""
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from plugin_kit import BIN, BROKEN, GOOD, csunras, has_magic, host_module  # noqa: E402
from pnm_pixels import rgb_of_pnm  # noqa: E402

gdal = host_module("osgeo.gdal", "python3-gdal")
gdal.UseExceptions()


def rgb_of_dataset(ds, xoff=0, yoff=0, xsize=None, ysize=None):
    """The dataset's pixels (or a window's) as RGB bytes: a palette band
    through its colour table, a grey band three times."""
    xsize = ds.RasterXSize if xsize is None else xsize
    ysize = ds.RasterYSize if ysize is None else ysize
    if ds.RasterCount == 3:
        data = ds.ReadRaster(xoff, yoff, xsize, ysize, band_list=[1, 2, 3],
                             buf_pixel_space=3, buf_line_space=3 * xsize, buf_band_space=1)
        return bytes(data)
    band = ds.GetRasterBand(1)
    values = band.ReadRaster(xoff, yoff, xsize, ysize)
    table = band.GetColorTable()
    if table is None:
        return bytes(v for g in values for v in (g, g, g))
    entries = [table.GetColorEntry(i)[:3] for i in range(table.GetCount())]
    return bytes(v for i in values for v in entries[i])


def window(rgb, width, x, y, w, h):
    return b"".join(rgb[3 * ((y + r) * width + x):3 * ((y + r) * width + x + w)] for r in range(h))


def test_the_driver_is_registered_for_the_format():
    driver = gdal.GetDriverByName("SUNRAS")
    assert driver is not None, "GDAL_DRIVER_PATH does not hold the build tree's driver"
    assert driver.GetMetadataItem(gdal.DMD_EXTENSIONS) == "ras sun rs im1 im8 im24 im32"
    assert driver.GetMetadataItem(gdal.DCAP_CREATECOPY) == "YES"
    assert driver.GetMetadataItem(gdal.DMD_CREATIONOPTIONLIST).count("RLE") == 1


@pytest.mark.parametrize("entry", GOOD, ids=[e["label"] for e in GOOD])
def test_every_file_reads_with_dsunras_pixels(entry):
    ds = gdal.Open(entry["file"])
    assert ds.GetDriver().ShortName == "SUNRAS"
    want_w, want_h, want = rgb_of_pnm(Path(entry["pnm"]).read_bytes())
    assert (ds.RasterXSize, ds.RasterYSize) == (want_w, want_h)
    got = rgb_of_dataset(ds)
    assert got == want
    # A window of the lower right, then one of the upper left: a row before
    # those read comes again from the data's start.
    if want_w > 1 and want_h > 1:
        x, y = want_w // 2, want_h // 2
        assert rgb_of_dataset(ds, x, y, want_w - x, want_h - y) == window(want, want_w, x, y, want_w - x, want_h - y)
        assert rgb_of_dataset(ds, 0, 0, x, y) == window(want, want_w, 0, 0, x, y)
    # The bands band after band, in any order, as each band gives them; and
    # the same through GDAL's blocks (a read at another size first).
    order = list(range(ds.RasterCount, 0, -1))
    each = b"".join(bytes(ds.GetRasterBand(b).ReadRaster()) for b in order)
    assert bytes(ds.ReadRaster(band_list=order)) == each
    assert len(ds.ReadRaster(buf_xsize=max(1, want_w // 2), buf_ysize=max(1, want_h // 2))) > 0


@pytest.mark.parametrize("entry", BROKEN, ids=[e["label"] for e in BROKEN])
def test_every_broken_file_fails_with_dsunras_message(entry):
    if not has_magic(entry):
        # No magic number: GDAL gives the file to no driver, ours included.
        with pytest.raises(RuntimeError, match="not recognized as a supported file format"):
            gdal.Open(entry["file"])
        return
    with pytest.raises(RuntimeError) as failure:
        ds = gdal.Open(entry["file"])
        rgb_of_dataset(ds)
    assert entry["message"] in str(failure.value)


def test_the_bands_are_as_the_file_holds_them(tmp_path):
    ppm = b"P6\n4 2\n255\n" + bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9] * 2)
    many = b"P6\n30 30\n255\n" + bytes(v for y in range(30) for x in range(30) for v in (x * 8, y * 8, x * y % 256))
    pgm = b"P5\n3 2\n255\n" + bytes([0, 100, 200, 50, 150, 250])
    pbm = b"P4\n10 1\n" + bytes([0b10100000, 0b01000000])
    files = {}
    for name, pnm, standard in (("mapped", ppm, False), ("rgb", many, True), ("grey", pgm, False), ("bits", pbm, True)):
        ras = csunras(pnm, *(["-standard"] if standard else []))
        (tmp_path / f"{name}.ras").write_bytes(ras)
        files[name] = str(tmp_path / f"{name}.ras")
    info = {name: json.loads(subprocess.run(["gdalinfo", "-json", "-mdd", "all", path], capture_output=True, check=True,
                                             env=os.environ, text=True).stdout) for name, path in files.items()}
    assert [b["colorInterpretation"] for b in info["mapped"]["bands"]] == ["Palette"]
    assert info["mapped"]["bands"][0]["colorTable"]["entries"][2][:3] == [255, 0, 0]
    assert [b["colorInterpretation"] for b in info["rgb"]["bands"]] == ["Red", "Green", "Blue"]
    assert [b["colorInterpretation"] for b in info["grey"]["bands"]] == ["Gray"]
    bits = info["bits"]["bands"][0]
    assert bits["colorInterpretation"] == "Palette"
    assert bits["metadata"]["IMAGE_STRUCTURE"]["NBITS"] == "1"
    assert [e[:3] for e in bits["colorTable"]["entries"]] == [[255, 255, 255], [0, 0, 0]]
    bits_ds = gdal.Open(files["bits"])  # kept while its band is read
    assert bytes(bits_ds.GetRasterBand(1).ReadRaster()) == bytes([1, 0, 1, 0, 0, 0, 0, 0, 0, 1])
    assert info["rgb"]["metadata"]["SUNRAS"]["TYPE_NAME"] == "standard"
    assert info["mapped"]["metadata"]["SUNRAS"]["LAYOUT"] == "bytes"
    assert info["mapped"]["metadata"]["SUNRAS"]["ODDITIES"] == ""
    assert not list(tmp_path.glob("*.aux.xml")), "reading left a side file"
    # What the data holds, read when asked for.
    odd = tmp_path / "odd.ras"
    odd.write_bytes(Path(files["grey"]).read_bytes() + b"\0\0\0")
    assert gdal.Open(str(odd)).GetMetadataItem("ODDITIES", "SUNRAS") == "trailing_bytes"
    assert gdal.Open(str(odd)).GetMetadataItem("TRAILING_BYTES", "SUNRAS") == "3"


def test_gdal_translate_writes_csunras_bytes(tmp_path):
    pictures = {
        "mapped.ppm": b"P6\n5 3\n255\n" + bytes([10, 20, 30, 200, 100, 0] * 7 + [1, 2, 3]),
        "rgb.ppm": b"P6\n30 20\n255\n" + bytes((i * 13) % 256 for i in range(30 * 20 * 3)),
        "grey.pgm": b"P5\n7 3\n255\n" + bytes(range(0, 210, 10)),
    }
    for name, pnm in pictures.items():
        source = tmp_path / name
        source.write_bytes(pnm)
        for rle in ("YES", "NO"):
            out = tmp_path / f"{name}-{rle}.ras"
            subprocess.run(["gdal_translate", "-q", "-of", "SUNRAS", "-co", f"RLE={rle}", str(source), str(out)],
                           check=True, env=os.environ)
            want = csunras(pnm, *([] if rle == "YES" else ["-standard"]))
            assert out.read_bytes() == want, f"{name} RLE={rle}"
    # A palette band is written as the 8-bit mapped file of its colours.
    mapped = csunras(pictures["mapped.ppm"])
    (tmp_path / "in.ras").write_bytes(mapped)
    gdal.Translate(str(tmp_path / "again.ras"), str(tmp_path / "in.ras"), format="SUNRAS")
    assert (tmp_path / "again.ras").read_bytes() == mapped
    # Other band counts are refused with a message, and leave no file.
    two = gdal.GetDriverByName("MEM").Create("", 3, 2, 2, gdal.GDT_Byte)
    with pytest.raises(RuntimeError, match="one or three bands"):
        gdal.GetDriverByName("SUNRAS").CreateCopy(str(tmp_path / "two.ras"), two)
    assert not (tmp_path / "two.ras").exists()


def test_a_world_file_places_the_picture(tmp_path):
    ras = csunras(b"P5\n2 2\n255\n\x00\x40\x80\xc0")
    for world in ("scan.rsw", "scan.wld"):
        for old in tmp_path.glob("scan.*"):
            old.unlink()
        (tmp_path / "scan.ras").write_bytes(ras)
        (tmp_path / world).write_text("2.5\n0\n0\n-2.5\n1000.0\n2000.0\n")
        ds = gdal.Open(str(tmp_path / "scan.ras"))
        assert ds.GetGeoTransform() == pytest.approx((998.75, 2.5, 0, 2001.25, 0, -2.5)), world
        assert str(tmp_path / world) in ds.GetFileList()


def test_gdal_translate_to_pnm_gives_dsunras_pixels(tmp_path):
    for entry in GOOD:
        ds = gdal.Open(entry["file"])
        paletted = ds.RasterCount == 1 and ds.GetRasterBand(1).GetColorTable() is not None
        out = tmp_path / "out.pnm"
        subprocess.run(["gdal_translate", "-q", "-of", "PNM"] + (["-expand", "rgb"] if paletted else []) +
                       [entry["file"], str(out)], check=True, env=os.environ)
        assert rgb_of_pnm(out.read_bytes()) == rgb_of_pnm(Path(entry["pnm"]).read_bytes()), entry["label"]


def test_rasterio_reads_the_bands_and_copies_as_csunras_writes(tmp_path):
    try:
        import rasterio
        import rasterio.shutil
    except ImportError:
        if os.environ.get("CI"):
            raise
        pytest.skip("rasterio is missing")
    ppm = b"P6\n6 4\n255\n" + bytes((i * 29) % 256 for i in range(6 * 4 * 3))
    (tmp_path / "in.ppm").write_bytes(ppm)
    rasterio.shutil.copy(str(tmp_path / "in.ppm"), str(tmp_path / "out.ras"), driver="SUNRAS")
    assert (tmp_path / "out.ras").read_bytes() == csunras(ppm)
    for entry in GOOD:
        with rasterio.open(entry["file"]) as f:
            bands = f.read()
        ds = gdal.Open(entry["file"])
        assert bands.shape == (ds.RasterCount, ds.RasterYSize, ds.RasterXSize)
        for b in range(ds.RasterCount):
            assert bands[b].tobytes() == bytes(ds.GetRasterBand(b + 1).ReadRaster()), entry["label"]


def test_gmt_draws_a_rasterfile_through_gdal(tmp_path):
    gmt = shutil.which("gmt")
    if gmt is None:
        if os.environ.get("CI"):
            raise AssertionError("gmt is missing")
        pytest.skip("gmt is missing")
    ras = csunras(b"P6\n3 2\n255\n" + bytes(range(0, 180, 10)))
    (tmp_path / "map.ras").write_bytes(ras)
    env = dict(os.environ, GMT_USERDIR=str(tmp_path), GMT_TMPDIR=str(tmp_path))
    drawn = subprocess.run([gmt, "psimage", "map.ras", "-Dx0/0+w5c"], cwd=tmp_path, env=env, capture_output=True)
    assert drawn.stderr == b"", drawn.stderr.decode(errors="replace")
    assert b"/DeviceRGB" in drawn.stdout, "GMT drew no image"


def test_what_gdal_keeps_of_its_own_goes_to_a_side_file(tmp_path):
    ras = csunras(b"P5\n2 2\n255\n\x00\x40\x80\xc0")
    (tmp_path / "scan.ras").write_bytes(ras)
    ds = gdal.Open(str(tmp_path / "scan.ras"))
    ds.SetMetadataItem("SURVEY", "north strip")
    ds.GetRasterBand(1).ComputeStatistics(False)
    ds = None
    assert (tmp_path / "scan.ras.aux.xml").exists()
    assert (tmp_path / "scan.ras").read_bytes() == ras, "the rasterfile itself is left as it was"
    again = gdal.Open(str(tmp_path / "scan.ras"))
    assert again.GetMetadataItem("SURVEY") == "north strip"
    assert again.GetRasterBand(1).GetMetadataItem("STATISTICS_MAXIMUM") == "192"


def test_a_standard_claim_the_file_cannot_hold_is_refused_at_open(tmp_path):
    # 44 bytes that claim a 2147483632-pixel row: refused before GDAL takes
    # memory for a block of it (2 GB before), with dsunras's message.
    claim = tmp_path / "claim.ras"
    claim.write_bytes(b"\x59\xa6\x6a\x95" + struct.pack(">7i", 2147483632, 1, 1, 12, 1, 0, 0) + bytes(12))
    want = subprocess.run([str(BIN / "dsunras"), str(claim)], capture_output=True, text=True)
    with pytest.raises(RuntimeError) as failure:
        gdal.Open(str(claim))
    assert want.stderr.split(": ", 1)[1].strip() in str(failure.value)


def test_rows_are_written_in_place_where_the_file_has_their_place(tmp_path):
    many = b"P6\n30 30\n255\n" + bytes(v for y in range(30) for x in range(30) for v in (x * 8, y * 8, x * y % 256))
    pictures = {
        "rgb": many,
        "grey": b"P5\n6 4\n255\n" + bytes(range(0, 240, 10)),
        "bits": b"P4\n6 4\n" + bytes([0b10100000, 0, 0b11111100, 0b01000000]),
        "mapped": b"P6\n4 3\n255\n" + bytes([10, 20, 30, 200, 100, 0] * 6),
    }
    for name, pnm in pictures.items():
        path = tmp_path / f"{name}.ras"
        path.write_bytes(csunras(pnm, "-standard"))
        before = path.read_bytes()
        ds = gdal.Open(str(path), gdal.GA_Update)
        bands = ds.RasterCount
        old = [bytes(ds.GetRasterBand(b).ReadRaster()) for b in range(1, bands + 1)]
        width = ds.RasterXSize
        # A 2x2 window at (1, 1): through the bands' RasterIO, and one row
        # through GDAL's blocks (a read first, so that a block is cached).
        patch = [bytes([1, 0, 0, 1]) if name in ("bits", "mapped") else bytes([b * 50 + 1, 2, 3, 4]) for b in range(bands)]
        for b in range(bands):
            ds.GetRasterBand(b + 1).WriteRaster(1, 1, 2, 2, patch[b])
        ds.GetRasterBand(1).ReadRaster(0, 0, width, 1)
        ds = None
        after = path.read_bytes()
        assert len(after) == len(before) and after[:32] == before[:32], name
        ds = gdal.Open(str(path))
        for b in range(bands):
            want = bytearray(old[b])
            for r in range(2):
                want[(1 + r) * width + 1:(1 + r) * width + 3] = patch[b][2 * r:2 * r + 2]
            assert bytes(ds.GetRasterBand(b + 1).ReadRaster()) == bytes(want), f"{name} band {b + 1}"
        # dsunras reads the same pixels.
        decoded = subprocess.run([str(BIN / "dsunras"), str(path)], capture_output=True, check=True).stdout
        assert rgb_of_pnm(decoded)[2] == rgb_of_dataset(ds), name
    # Through GDAL's blocks (a resampled write), the change is there at close.
    ds = gdal.Open(str(tmp_path / "grey.ras"), gdal.GA_Update)
    ds.GetRasterBand(1).WriteRaster(0, 3, 6, 1, bytes([77, 77, 77]), buf_xsize=3, buf_ysize=1)
    ds = None
    assert bytes(gdal.Open(str(tmp_path / "grey.ras")).GetRasterBand(1).ReadRaster(0, 3, 6, 1)) == bytes([77] * 6)
    # An index beyond the colour map is refused at once, the file left.
    mapped = tmp_path / "two.ras"
    kept = b"\x59\xa6\x6a\x95" + struct.pack(">7i", 2, 2, 8, 4, 1, 1, 6) + bytes([0, 0, 0, 255, 255, 255, 0, 1, 1, 0])
    mapped.write_bytes(kept)
    ds = gdal.Open(str(mapped), gdal.GA_Update)
    with pytest.raises(RuntimeError, match="beyond the map"):
        ds.GetRasterBand(1).WriteRaster(0, 0, 1, 1, bytes([2]))
    ds = None
    assert mapped.read_bytes() == kept


def test_a_run_length_file_opens_for_update_of_its_side_files_only(tmp_path):
    ras = csunras(b"P5\n4 2\n255\n" + bytes(range(0, 80, 10)))
    path = tmp_path / "scan.ras"
    path.write_bytes(ras)
    ds = gdal.Open(str(path), gdal.GA_Update)
    with pytest.raises(RuntimeError, match="does not write run-length encoded rasterfiles in place"):
        ds.GetRasterBand(1).WriteRaster(0, 0, 1, 1, b"\x05")
    ds = None
    subprocess.run(["gdal_edit.py", "-a_ullr", "100", "20", "104", "18", str(path)], check=True, env=os.environ)
    assert path.read_bytes() == ras
    assert gdal.Open(str(path)).GetGeoTransform() == pytest.approx((100, 1, 0, 20, 0, -1))


def test_a_row_larger_than_gdals_block_cache_is_refused_at_open(tmp_path):
    # 38 bytes of run-length data that claim rows of 3 MB: refused while
    # GDAL_CACHEMAX is less, read (black past the data) when it is more.
    claim = tmp_path / "wide.ras"
    claim.write_bytes(b"\x59\xa6\x6a\x95" + struct.pack(">7i", 1000000, 4, 24, 6, 2, 0, 0) + bytes([0x80, 0xff, 0x11] * 2))
    cache = gdal.GetCacheMax()
    try:
        gdal.SetCacheMax(2 << 20)
        with pytest.raises(RuntimeError, match=r"a row of 3000000 bytes is more than GDAL's block cache holds \(GDAL_CACHEMAX"):
            gdal.Open(str(claim))
        gdal.SetCacheMax(64 << 20)
        ds = gdal.Open(str(claim))
        assert bytes(ds.GetRasterBand(3).ReadRaster(999990, 3, 10, 1)) == bytes(10)
    finally:
        gdal.SetCacheMax(cache)
