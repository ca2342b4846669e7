"""A picture past 2 GiB through the gdk-pixbuf loader: a valid 46340x46340
run-length file of 44 bytes (its data zero-filled past its one run) loads
whole, fed in pieces, scaled and as a thumbnail, with the limit lifted
(SUNRAS_MAX_PIXELS=0). About 6.4 GB a load: a long check (label big), left
out where the machine has too little memory free.

Run by CTest (plugins.pixbuf.big) with GDK_PIXBUF_MODULE_FILE set."""
import os
import shutil
import subprocess
import sys

import pytest

SIDE = 46340
LOAD = """
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
path, how = sys.argv[1], sys.argv[2]
if how == "file":
    p = GdkPixbuf.Pixbuf.new_from_file(path)
elif how == "scaled":
    p = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 256, 256)
else:
    loader = GdkPixbuf.PixbufLoader.new_with_type("sunras")
    data = open(path, "rb").read()
    for at in range(0, len(data), 7):
        loader.write(data[at:at + 7])
    loader.close()
    p = loader.get_pixbuf()
w, h = p.get_width(), p.get_height()
if w == 256:
    print(w, h, list(p.get_pixels()[:3]))
else:
    # Small copies of the first row's start and of the last row's end.
    first = p.new_subpixbuf(0, 0, 1025, 1).copy().get_pixels()
    last = p.new_subpixbuf(w - 2, h - 1, 2, 1).copy().get_pixels()
    print(w, h, first[0], first[3 * 1023], first[3 * 1024], last[3])
"""


def available_gb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / (1 << 20)
    return 0


pytestmark = pytest.mark.skipif(available_gb() < 14, reason="needs 14 GB of memory free")


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    words = (0x59A66A95, SIDE, SIDE, 8, 12, 2, 0, 0)
    path = tmp_path_factory.mktemp("big") / "big.ras"
    # 1,024 bytes of level 16, then zeros to the end.
    path.write_bytes(b"".join(w.to_bytes(4, "big") for w in words) + bytes([0x80, 0xFF, 0x10]) * 4)
    return path


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True,
                          env=dict(os.environ, SUNRAS_MAX_PIXELS="0"))


@pytest.mark.parametrize("how", ["file", "pieces"])
def test_loads_whole(big_file, how):
    r = run(sys.executable, "-c", LOAD, str(big_file), how)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(SIDE), str(SIDE), "16", "16", "0", "0"]


def test_loads_scaled_and_as_a_thumbnail(big_file, tmp_path):
    r = run(sys.executable, "-c", LOAD, str(big_file), "scaled")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[:2] == ["256", "256"]
    thumbnailer = shutil.which("gdk-pixbuf-thumbnailer")
    if thumbnailer is None:
        if os.environ.get("CI"):
            pytest.fail("gdk-pixbuf-thumbnailer is missing")
        pytest.skip("gdk-pixbuf-thumbnailer is not installed")
    out = tmp_path / "big.png"
    r = run(thumbnailer, "-s", "256", big_file.as_uri(), str(out))
    assert r.returncode == 0, r.stderr
    assert out.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
