"""The Windows Imaging Component codec (sunras_wic.dll) and the installer
under wine, for each Windows build: the installer puts the commands, the
library, the codec and the texts into Program Files, the folder on the
PATH and the codec in the registry, and its removal takes every file, key
and PATH entry away; regsvr32 registers the codec and unregisters it, leaving the
registry as it was (another program's values kept); a WIC program that
knows nothing of the format (tests/wic_client.cpp) finds it through the
registry by the file's bytes and decodes every file of the kit with
dsunras's pixels, refuses every broken one with an HRESULT, reads the native
pixel formats and palette with any rectangle, and writes csunras's bytes
through the encoder WIC lists for .ras.
Run by CTest (plugins.wic, label wine) after the Windows workflows, with
SUNRAS_BIN, SUNRAS_KIT and SUNRAS_WINDOWS_X64_DIR / SUNRAS_WINDOWS_X86_DIR.
Each build's wine prefix is made in the test's temporary folder."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from plugin_kit import BROKEN, GOOD, csunras, has_magic  # noqa: E402
from pnm_pixels import rgb_of_pnm  # noqa: E402

CI = bool(os.environ.get("CI"))
DECODER = "{0BAF2094-AC47-41DB-9634-90428CFD1F26}"
ENCODER = "{AC757296-3522-4E11-9862-C17BE5A1767E}"
OUR_ENCODER = "{A4109213-45C5-480A-9AC9-0EAAE420CC1F}"
KEYS = [rf"HKCR\CLSID\{DECODER}", rf"HKCR\CLSID\{OUR_ENCODER}",
        rf"HKCR\CLSID\{{7ED96837-96F0-4812-B211-F13C24117ED3}}\Instance\{DECODER}",
        rf"HKCR\CLSID\{ENCODER}\Instance\{OUR_ENCODER}",
        r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\KindMap"] + \
       [rf"HKCR\.{e}" for e in ("ras", "sun", "rs", "im1", "im8", "im24", "im32")]

BUILDS = [("x64", "SUNRAS_WINDOWS_X64_DIR", ["/usr/lib/wine/wine64", "wine64"], "win64"),
          ("x86", "SUNRAS_WINDOWS_X86_DIR", ["/usr/lib/wine/wine", "wine"], "win32")]


def unavailable(why):
    if CI:
        pytest.fail(why)
    pytest.skip(why)


def runs_32_bit():
    """Whether this kernel runs 32-bit programs itself (not under an
    emulator, where wine does not work)."""
    emulator = Path("/proc/sys/fs/binfmt_misc/qemu-i386")
    return not (emulator.exists() and emulator.read_text().startswith("enabled"))


class Wine:
    def __init__(self, loader, build, prefix, arch):
        self.loader = loader
        self.build = build
        self.env = dict(os.environ, WINEPREFIX=str(prefix), WINEARCH=arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        self.env.pop("DISPLAY", None)
        self.dll = "Z:" + str(build / "plugins/wic/sunras_wic.dll")
        self.client = str(build / "plugins/wic/sunras_wic_client.exe")

    def run(self, *args, check=True):
        # Output to files, not pipes: wine's server, started by the first
        # program, would hold a pipe open until it ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run([self.loader, *args], env=self.env, stdout=out, stderr=err, timeout=600).returncode
            out.seek(0)
            err.seek(0)
            r = subprocess.CompletedProcess(args, code, out.read(), err.read())
        if check and r.returncode != 0:
            raise AssertionError(f"{args}: {r.returncode}\n{r.stdout.decode(errors='replace')}{r.stderr.decode(errors='replace')}")
        return r

    def client_run(self, *args, check=True):
        return self.run(self.client, *args, check=check).stdout.decode(errors="replace").replace("\r\n", "\n")

    def registry(self):
        """What reg query shows of every key the codec may touch."""
        return "\n".join(self.run("reg", "query", k, "/s", check=False).stdout.decode(errors="replace") for k in KEYS)


@pytest.fixture(scope="module", params=BUILDS, ids=[b[0] for b in BUILDS])
def wine(request, tmp_path_factory):
    name, variable, loaders, arch = request.param
    build = Path(os.environ.get(variable, ""))
    if not (build / "plugins/wic/sunras_wic.dll").exists():
        unavailable(f"no {name} build of the codec in {build}: run cmake --workflow --preset windows-{name}")
    loader = next((shutil.which(l) for l in loaders if shutil.which(l)), None)
    if loader is None:
        unavailable(f"no wine for the {name} build")
    if name == "x86" and not runs_32_bit():
        pytest.skip("this kernel runs no 32-bit programs of its own, so no 32-bit wine runs here")
    w = Wine(loader, build, tmp_path_factory.mktemp(f"wine-{name}"), arch)
    made = w.run("cmd", "/c", "exit", check=False)
    if made.returncode != 0:
        unavailable(f"wine could not make a {arch} prefix: {made.stderr.decode(errors='replace')[-400:]}")
    server = Path(loader).parent / "wineserver"
    server = str(server) if server.exists() else "wineserver"
    # The new prefix's setup goes on after its first program returns (a
    # busy machine has seen the registry change under a test): wait until
    # every program of it has ended. Then wine's server is kept for a
    # minute past its last program, which each run would otherwise wait
    # for to start and end.
    subprocess.run([server, "-w"], env=w.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run([server, "-p60"], env=w.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield w
    subprocess.run([server, "-k"], env=w.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def win(path):
    return "Z:" + str(path)


def test_the_installer_installs_registers_and_removes_everything(wine, tmp_path):
    msi = sorted(wine.build.glob("sunras-*.msi"))
    if not msi:
        unavailable(f"no installer in {wine.build}: the Windows workflow makes it where wixl and msitools are installed")
    path_key = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
    before = wine.registry()
    wine.run("msiexec", "/i", win(msi[0]), "/qn")
    folder = Path(wine.env["WINEPREFIX"]) / "drive_c/Program Files/sunras"
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        ["csunras.exe", "dsunras.exe", "tintcut.exe", "rasinfo.exe", "sunras.dll", "sunras_wic.dll", "README.txt", "LICENSE.txt",
         "csunras.txt", "dsunras.txt", "tintcut.txt", "rasinfo.txt", "sunras-format.txt", "sunras-api.txt"])
    assert r"C:\Program Files\sunras" in wine.run("reg", "query", path_key, "/v", "PATH").stdout.decode(errors="replace")
    # A new cmd finds the commands on the PATH the installer set.
    assert wine.run("cmd", "/c", "csunras --version").stdout.decode().startswith("csunras ")
    server = wine.run("reg", "query", rf"HKCR\CLSID\{DECODER}\InprocServer32").stdout.decode(errors="replace")
    assert r"C:\Program Files\sunras\sunras_wic.dll" in server
    ras = tmp_path / "grey.ras"
    ras.write_bytes(csunras(b"P5\n3 1\n255\n" + bytes([0, 128, 255])))
    (tmp_path / "list.txt").write_text(f"{win(ras)}\t{win(tmp_path / 'out.ppm')}\n")
    assert wine.client_run("decode", win(tmp_path / "list.txt")).strip().endswith("\tok")
    assert rgb_of_pnm((tmp_path / "out.ppm").read_bytes())[2] == bytes([0, 0, 0, 128, 128, 128, 255, 255, 255])

    wine.run("msiexec", "/x", win(msi[0]), "/qn")
    assert not folder.exists()
    assert wine.registry() == before
    assert "sunras" not in wine.run("reg", "query", path_key, "/v", "PATH").stdout.decode(errors="replace")


def test_regsvr32_registers_and_unregisters_only_its_own(wine):
    # Another program's content type for .ras, there before and after.
    wine.run("reg", "add", r"HKCR\.ras", "/v", "Content Type", "/d", "image/x-cmu-raster", "/f")
    before = wine.registry()
    assert DECODER not in before
    wine.run("regsvr32", "/s", wine.dll)
    registered = wine.registry()
    for want in ("InprocServer32", "ThreadingModel    REG_SZ    Both", "59A66A95", "FileExtensions    REG_SZ    .ras,.sun,.rs,.im1,.im8,.im24,.im32",
                 "MimeTypes    REG_SZ    image/x-sun-raster", "{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}", ".im24    REG_SZ    picture",
                 "PerceivedType    REG_SZ    image"):
        assert want in registered, want
    assert "Content Type    REG_SZ    image/x-cmu-raster" in registered, "another program's value was changed"
    wine.run("regsvr32", "/s", "/u", wine.dll)
    assert wine.registry() == before
    wine.run("reg", "delete", r"HKCR\.ras", "/f")


@pytest.fixture(scope="module")
def registered(wine):
    wine.run("regsvr32", "/s", wine.dll)
    yield wine
    wine.run("regsvr32", "/s", "/u", wine.dll)


def test_every_kit_file_decodes_with_dsunras_pixels_and_every_broken_one_fails(registered, tmp_path):
    good = [e for e in GOOD if has_magic(e)]
    broken = [e for e in BROKEN if has_magic(e)]
    entries = good + broken
    lines = [f"{win(e['file'])}\t{win(tmp_path / f'{i}.ppm')}" for i, e in enumerate(entries)]
    (tmp_path / "list.txt").write_text("\n".join(lines) + "\n")
    # By the file's name (the codec reads the file), and from memory (it
    # holds the stream's bytes).
    for command in ("decode", "decode-memory"):
        out = registered.client_run(command, win(tmp_path / "list.txt"))
        results = dict(line.split("\t") for line in out.splitlines() if "\t" in line)
        assert len(results) == len(entries), out[-2000:]
        for i, e in enumerate(good):
            assert results[win(e["file"])] == "ok", f"{command} {e['label']}"
            assert rgb_of_pnm((tmp_path / f"{i}.ppm").read_bytes()) == rgb_of_pnm(Path(e["pnm"]).read_bytes()), f"{command} {e['label']}"
            (tmp_path / f"{i}.ppm").unlink()
        for e in broken:
            assert results[win(e["file"])].startswith("fail 0x8"), f"{command} {e['label']}"


def native(wine, tmp_path, ras, rect, command="native"):
    path = tmp_path / "in.ras"
    path.write_bytes(ras)
    out = wine.client_run(command, win(path), win(tmp_path / "out.raw"), *map(str, rect))
    return out.splitlines(), (tmp_path / "out.raw").read_bytes()


def test_the_frame_is_in_the_pictures_own_pixel_format(registered, tmp_path):
    bits, raw = native(registered, tmp_path, csunras(b"P4\n10 2\n" + bytes([0b10100000, 0b01000000, 0xff, 0xc0])), (1, 0, 9, 1))
    assert bits[0] == "BlackWhite 10x2 96 dpi palette 0"
    # Rows of two bytes, 1 white; then the rectangle from column 1.
    assert raw == bytes([0b01011111, 0b10000000, 0, 0, 0b10111111, 0b00000000])
    assert bits[1] == "outside 0x80070057 small 0x88982F8C", "a rectangle beyond the picture, a buffer too small"

    grey, raw = native(registered, tmp_path, csunras(b"P5\n3 2\n255\n" + bytes([0, 64, 128, 192, 255, 16])), (1, 1, 2, 1))
    assert grey[0] == "8bppGray 3x2 96 dpi palette 0"
    assert raw == bytes([0, 64, 128, 192, 255, 16, 255, 16])

    mapped_ppm = b"P6\n4 3\n255\n" + bytes([10, 20, 30, 200, 100, 0] * 6)
    mapped, raw = native(registered, tmp_path, csunras(mapped_ppm, "-standard"), (2, 2, 2, 1))
    assert mapped[0].startswith("8bppIndexed 4x3 96 dpi palette 256")
    palette = [int(c, 16) for c in mapped[0].split()[6:]]
    assert [palette[i] for i in raw[:2]] == [0xFF0A141E, 0xFFC86400]
    assert raw[-2:] == raw[10:12]

    rgb_ppm = b"P6\n30 30\n255\n" + bytes(v for y in range(30) for x in range(30) for v in (x * 8, y * 8, x * y % 256))
    for flags, command in (((), "native"), (("-standard",), "native"), (("-standard",), "native-memory")):
        rgb, raw = native(registered, tmp_path, csunras(rgb_ppm, *flags), (5, 20, 3, 2), command)
        assert rgb[0] == "24bppBGR 30x30 96 dpi palette 0"
        pixels = rgb_of_pnm(rgb_ppm)[2]
        assert raw[:30 * 30 * 3] == b"".join(bytes([pixels[i + 2], pixels[i + 1], pixels[i]]) for i in range(0, len(pixels), 3))
        want = b"".join(raw[((20 + r) * 30 + 5) * 3:((20 + r) * 30 + 8) * 3] for r in range(2))
        assert raw[30 * 30 * 3:] == want, "the rectangle, rows after the first read again"


def test_a_standard_claim_the_file_cannot_hold_is_refused_before_its_rows(registered, tmp_path):
    # 44 bytes that claim 100 rows of 2 MB: WINCODEC_ERR_BADIMAGE when the
    # decoder opens, by name and from memory.
    claim = tmp_path / "claim.ras"
    claim.write_bytes(b"\x59\xa6\x6a\x95" + struct.pack(">7i", 2000000, 100, 8, 0, 1, 0, 0) + bytes(12))
    for command in ("native", "native-memory"):
        out = registered.client_run(command, win(claim), win(tmp_path / "out.raw"), "0", "0", "1", "1", check=False)
        assert out.strip() == "fail 0x88982F60", command


def test_encoding_through_wic_gives_csunras_bytes(registered, tmp_path):
    pictures = {
        "rgb.ppm": b"P6\n30 30\n255\n" + bytes(v for y in range(30) for x in range(30) for v in (x * 8, y * 8, x * y % 256)),
        "mapped.ppm": b"P6\n5 3\n255\n" + bytes([10, 20, 30, 200, 100, 0] * 7 + [1, 2, 3]),
        "grey.pgm": b"P5\n7 3\n255\n" + bytes(range(0, 210, 10)),
        "bits.pbm": b"P4\n10 2\n" + bytes([0b10100000, 0b01000000, 0xff, 0xc0]),
    }
    for name, pnm in pictures.items():
        (tmp_path / name).write_bytes(pnm)
        out = tmp_path / f"{name}.ras"
        registered.client_run("encode", win(tmp_path / name), win(out), ".ras")
        assert out.read_bytes() == csunras(pnm), name
        # A 24bppRGB bitmap written by WriteSource, converted by the codec:
        # csunras's bytes for the PPM of its pixels.
        registered.client_run("encode", win(tmp_path / name), win(out), ".ras", "source")
        w, h, rgb = rgb_of_pnm(pnm)
        assert out.read_bytes() == csunras(b"P6\n%d %d\n255\n" % (w, h) + rgb), f"{name} by WriteSource"
