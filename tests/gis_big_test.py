"""A band of rows, a window and an overview of a 20000x15000 rasterfile of
each layout, read through the GDAL driver and the OpenImageIO plugin in
memory that does not grow with the picture: each read's peak less that of
the same reader opening a small file stays under 64 MB (the picture is 286
MB). A long check (label big): the files are 370 MB in all.
Run by CTest (plugins.gis.big) with SUNRAS_BIN, GDAL_DRIVER_PATH and
OIIO_LIBRARY_PATH."""
import os
import subprocess
import sys
from pathlib import Path

import pytest


def _host_module(name):
    """A module the check needs: a failure under CI, a skip elsewhere."""
    if os.environ.get("CI"):
        return __import__(name, fromlist=["_"])
    return pytest.importorskip(name)


np = _host_module("numpy")
BIN = Path(os.environ["SUNRAS_BIN"])
BOUND_KB = 64 * 1024


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    work = tmp_path_factory.mktemp("big")
    yy, xx = np.mgrid[0:15000, 0:20000].astype(np.uint32)
    grey = ((xx // 13 + yy // 7) * 37 % 251).astype(np.uint8)
    del yy, xx
    pgm = work / "big.pgm"
    pgm.write_bytes(b"P5\n20000 15000\n255\n" + grey.tobytes())
    del grey
    out = {}
    for layout, flag in (("standard", ["-standard"]), ("rle", [])):
        out[layout] = work / f"big-{layout}.ras"
        with open(out[layout], "wb") as f:
            subprocess.run([str(BIN / "csunras"), "-q", *flag, str(pgm)], stdout=f, check=True)
    pgm.unlink()
    small = work / "small.ras"
    small.write_bytes(subprocess.run([str(BIN / "csunras"), "-q"], input=b"P5\n2 2\n255\n\0\1\2\3",
                                     capture_output=True, check=True).stdout)
    out["small"] = small
    return out


def peak_kb(code):
    # The high-water mark of this process's own memory (VmHWM: unlike
    # ru_maxrss, not what the forking parent held before exec).
    code += "; print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')][0])"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, GDAL_CACHEMAX="16"))
    assert r.returncode == 0, r.stderr
    return int(r.stdout.split()[-1])


GDAL = {
    "band": "from osgeo import gdal; d = gdal.Open('{f}'); d.GetRasterBand(1).ReadRaster(0, 14900, d.RasterXSize, 64)",
    "window": "from osgeo import gdal; d = gdal.Open('{f}'); d.GetRasterBand(1).ReadRaster(8000, 6000, 2000, 1500)",
    "overview": "from osgeo import gdal; d = gdal.Open('{f}'); "
                "d.GetRasterBand(1).ReadRaster(0, 0, d.RasterXSize, d.RasterYSize, buf_xsize=1000, buf_ysize=750)",
}
OIIO = {
    "band": "import OpenImageIO as o; i = o.ImageInput.open('{f}'); i.read_scanlines(0, 0, 14900, 14964, 0, 0, 1, o.UINT8)",
}


@pytest.mark.parametrize("layout", ["standard", "rle"])
@pytest.mark.parametrize("reader,read", [("gdal", k) for k in GDAL] + [("oiio", k) for k in OIIO])
def test_reads_in_bounded_memory(files, layout, reader, read):
    if reader == "gdal":
        _host_module("osgeo.gdal")
        code = GDAL[read]
    else:
        _host_module("OpenImageIO")
        code = OIIO[read]
    base = peak_kb(code.replace("'{f}'", f"'{files['small']}'").replace("14900", "0").replace("14964", "1")
                   .replace("8000, 6000, 2000, 1500", "0, 0, 1, 1").replace("buf_xsize=1000, buf_ysize=750", "buf_xsize=1, buf_ysize=1"))
    used = peak_kb(code.format(f=files[layout])) - base
    assert used < BOUND_KB, f"{reader} {read} of the {layout} file took {used // 1024} MB over its base"
