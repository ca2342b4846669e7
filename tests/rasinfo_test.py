"""rasinfo against the files the other tests use: the facts it gives are the
headers' words and what the data holds, its refusals are dsunras's, and it
reports every file it can while naming each it cannot.

Run by CTest (rasinfo.cli) with SUNRAS_BIN, the build folder."""
import json
import os
import struct
import subprocess
from pathlib import Path

import pytest

BIN = Path(os.environ.get("SUNRAS_BIN", Path(__file__).resolve().parents[1] / "build"))
RASINFO = str(BIN / "rasinfo")
DSUNRAS = str(BIN / "dsunras")
CSUNRAS = str(BIN / "csunras")


def run(*args, stdin=b""):
    return subprocess.run([RASINFO, *map(str, args)], input=stdin, capture_output=True)


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    out = tmp_path_factory.mktemp("fixtures")
    subprocess.run([str(BIN / "tests" / "fixtures_dump"), str(out), "--no-hostile"], check=True)
    return out


@pytest.fixture(scope="module")
def rasters(fixtures):
    """(path, label) of the small rasterfiles of every depth, type and map type."""
    lines = (fixtures / "rasters.tsv").read_text().splitlines()
    return [(fixtures / f, label) for f, label in (line.split("\t") for line in lines)]


def header(data):
    return dict(zip(("magic", "width", "height", "depth", "length", "type", "maptype", "maplength"),
                    struct.unpack(">8i", data[:32])))


def dsunras_message(path):
    r = subprocess.run([DSUNRAS, str(path)], capture_output=True)
    return r.returncode, r.stderr.decode().removeprefix("dsunras: ").rstrip("\n")


def test_json_gives_each_header_word_and_the_datas_size(rasters):
    r = run("-json", *(p for p, _ in rasters))
    facts = {f["file"]: f for f in json.loads(r.stdout)}
    assert len(facts) == len(rasters)
    for path, label in rasters:
        data = path.read_bytes()
        h = header(data)
        f = facts[str(path)]
        if "error" in f:  # a raw map with depth 1 or 8: refused as dsunras refuses it
            assert f == {"file": str(path), "error": dsunras_message(path)[1]}, label
            assert h["maptype"] == 2 and h["depth"] <= 8
            continue
        assert label == f"depth {f['depth']} type {f['type']} maptype {f['maptype']}"
        for word in ("width", "height", "depth", "length", "type", "maptype", "maplength"):
            assert f[word] == h[word], (label, word)
        assert f["dataOffset"] == 32 + h["maplength"]
        assert f["dataBytes"] + f["trailingBytes"] == len(data) - f["dataOffset"], label
        if h["type"] != 2:
            assert f["dataBytes"] == f["imageBytes"] == f["rowBytes"] * h["height"], label
        assert f["kind"] == ("rgb" if h["depth"] >= 24 else "indexed" if h["maptype"] else
                             "bilevel" if h["depth"] == 1 else "grey"), label
        assert f["mapEntries"] == (h["maplength"] // 3 if h["maptype"] and h["depth"] <= 8 else 0), label
    assert r.returncode == (1 if any("error" in f for f in facts.values()) else 0)


def test_oddities_are_found_in_the_data(tmp_path):
    pgm = tmp_path / "g.pgm"
    pgm.write_bytes(b"P5 4 3 255\n" + bytes(range(0, 240, 20)))
    good = tmp_path / "good.ras"
    good.write_bytes(subprocess.run([CSUNRAS, "-standard", str(pgm)], capture_output=True, check=True).stdout)
    data = good.read_bytes()
    cases = {
        "trailing": (data + b"\0\1\2", ["trailingBytes"], 3),
        "zero length": (data[:16] + bytes(4) + data[20:], ["lengthZero"], 0),
        "short": (data[:-5], ["dataShort"], 0),
    }
    for name, (content, oddities, trailing) in cases.items():
        (tmp_path / f"{name}.ras").write_bytes(content)
    paths = [tmp_path / f"{name}.ras" for name in cases]
    r = run("-json", good, *paths)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got[0]["oddities"] == [] and got[0]["trailingBytes"] == 0
    for f, (name, (_, oddities, trailing)) in zip(got[1:], cases.items()):
        assert f["oddities"] == oddities, name
        assert f["trailingBytes"] == trailing, name

    lines = run(*paths).stdout.decode().splitlines()
    assert lines[0] == (f"{paths[0]}: 4x3, 8-bit indexed with a 256-entry grey map, standard, "
                        "12 bytes of image data; bytes follow the image data")
    assert lines[1].endswith("; the length word is 0")
    verbose = run("-v", paths[2]).stdout.decode()
    assert verbose.startswith(f"{paths[2]}:\n  size:           4x3\n")
    assert "  oddities:       the image data is short\n" in verbose
    assert "  length word:    12\n" in verbose


def test_every_refused_file_is_named_with_dsunras_reason_and_the_rest_reported(tmp_path, rasters):
    good = next(p for p, label in rasters if label == "depth 8 type 2 maptype 1")
    cut = tmp_path / "cut.ras"
    cut.write_bytes(good.read_bytes()[:40])
    notras = tmp_path / "photo.ppm"
    notras.write_bytes(b"P6 1 1 255\n\0\0\0")
    bad_map = tmp_path / "badmap.ras"
    bad_map.write_bytes(good.read_bytes()[:28] + struct.pack(">i", -3) + good.read_bytes()[32:])
    unknown_type = tmp_path / "type9.ras"  # dsunras refuses its data, but its facts are all there
    unknown_type.write_bytes(good.read_bytes()[:20] + struct.pack(">i", 9) + good.read_bytes()[24:])
    missing = tmp_path / "missing.ras"
    files = [good, cut, notras, unknown_type, bad_map, missing]
    r = run(*files)
    assert r.returncode == 1
    out = r.stdout.decode().splitlines()
    assert out[0] == run(good).stdout.decode().rstrip("\n")
    assert out[1].startswith(f"{unknown_type}: 5x3, 8-bit indexed with a 4-entry grey map, unknown, ")
    assert len(out) == 2
    want = [f"rasinfo: {cut}: {dsunras_message(cut)[1]}",
            f"rasinfo: {notras}: bad magic number - not a rasterfile",
            f"rasinfo: {bad_map}: {dsunras_message(bad_map)[1]}",
            f"rasinfo: {missing}: No such file or directory"]
    assert r.stderr.decode().splitlines() == want
    assert "colour map" in want[0] and "colour map length" in want[2]

    j = run("-json", good, notras)
    assert j.returncode == 1
    assert json.loads(j.stdout)[1] == {"file": str(notras), "error": "bad magic number - not a rasterfile"}


def test_standard_input_without_names_or_for_a_dash(rasters):
    path = rasters[12][0]
    one = run(path).stdout.decode()
    for args in ([], ["-"]):
        r = run(*args, stdin=path.read_bytes())
        assert r.returncode == 0
        assert r.stdout.decode() == one.replace(str(path), "-", 1)
    empty = run("-json", stdin=b"")
    assert empty.returncode == 1
    assert json.loads(empty.stdout)[0]["file"] == "-"


@pytest.mark.parametrize("args,status,out,err", [
    (["-help"], 0, "usage: rasinfo [-verbose | -json] [rasfile ...]\n", ""),
    (["-vers"], 0, "rasinfo ", ""),
    (["--version"], 0, "rasinfo ", ""),
    (["-x"], 1, "", "usage: rasinfo [-verbose | -json] [rasfile ...]\n"),
    (["-json", "-bogus"], 1, "", "usage: rasinfo [-verbose | -json] [rasfile ...]\n"),
])
def test_options(args, status, out, err):
    r = run(*args)
    assert r.returncode == status
    assert r.stdout.decode().startswith(out)
    assert r.stderr.decode() == err


def test_v_is_verbose_not_version(rasters):
    for option in ("-v", "-verb", "-verbose"):
        assert run(option, rasters[0][0]).stdout.decode().startswith(f"{rasters[0][0]}:\n  size:")


def test_a_full_standard_output_fails(rasters):
    with open("/dev/full", "wb") as full:
        r = subprocess.run([RASINFO, str(rasters[0][0])], stdout=full, capture_output=False, stderr=subprocess.PIPE)
    assert r.returncode == 1
    assert r.stderr.decode() == "rasinfo: error writing to standard output\n"


KIT = os.environ.get("SUNRAS_KIT")


@pytest.mark.skipif(not KIT, reason="no kit (tests/kit.py) named by SUNRAS_KIT")
def test_the_kit_peers_files_and_broken_ones_in_text_and_json():
    manifest = json.loads((Path(KIT) / "manifest.json").read_text())
    files = [e["file"] for e in manifest]
    facts = json.loads(run("-json", *files).stdout)
    text = run(*files)
    assert text.returncode == 1  # the kit has files that are no rasterfiles
    reported = iter(text.stdout.decode().splitlines())
    errors = iter(text.stderr.decode().splitlines())
    for entry, f in zip(manifest, facts, strict=True):
        assert f["file"] == entry["file"]
        if "error" in f:
            assert not entry["ok"] and f["error"] == entry["message"], entry["label"]
            assert next(errors) == f"rasinfo: {entry['file']}: {entry['message']}"
            continue
        line = next(reported)
        assert line.startswith(f"{entry['file']}: {f['width']}x{f['height']}, {f['depth']}-bit "), line
        if entry["ok"]:
            with open(entry["pnm"], "rb") as pnm:
                assert pnm.read(64).split()[1:3] == [str(f["width"]).encode(), str(f["height"]).encode()]
            # Run-length data may end early (the rest reads as 0), other data not.
            assert f["type"] == 2 or "dataShort" not in f["oddities"], entry["label"]
        else:  # refused by dsunras for its data, which is inspected all the same
            why = entry["message"]
            if why == "unexpected end of file in the image data":
                assert "dataShort" in f["oddities"], entry["label"]
            elif why.endswith("rasterfile type") or why.endswith("type is not supported"):
                assert f["typeName"] in ("unknown", "TIFF", "IFF"), entry["label"]
            else:
                assert why.startswith("colour map index"), (entry["label"], why)
    assert next(reported, None) is None and next(errors, None) is None


# Names that would act on a terminal or break a line or JSON, and how each
# is shown.
AWKWARD_NAMES = [
    (b"clear\x1b[2J.ras", "clear\\033[2J.ras"),
    (b"two\nlines.ras", "two\\nlines.ras"),
    (b"tab\tand\\.ras", "tab\\tand\\\\.ras"),
    (b"latin\xff1.ras", "latin\\3771.ras"),
    (b"c1\xc2\x9b.ras", "c1\\302\\233.ras"),
    ("caf\u00e9 \\ ok.ras".encode(), "caf\u00e9 \\ ok.ras"),
]


@pytest.mark.parametrize("name,shown", AWKWARD_NAMES, ids=[s for _, s in AWKWARD_NAMES])
def test_names_are_shown_escaped_and_json_stays_valid(tmp_path, rasters, name, shown):
    folder = os.fsencode(tmp_path) + b"/"  # ASCII, as pytest makes it
    path, missing = folder + name, folder + b"missing-" + name
    with open(path, "wb") as f:
        f.write(Path(rasters[0][0]).read_bytes())
    r = subprocess.run([RASINFO.encode(), path, missing], capture_output=True)
    assert r.returncode == 1
    line = r.stdout.decode()
    assert line.count("\n") == 1 and line.startswith(folder.decode() + shown + ": ")
    assert r.stderr.decode() == f"rasinfo: {folder.decode()}missing-{shown}: No such file or directory\n"
    verbose = subprocess.run([RASINFO.encode(), b"-v", path], capture_output=True).stdout.decode()
    assert verbose.startswith(folder.decode() + shown + ":\n")
    # JSON: the names as text, bytes that are not UTF-8 each U+FFFD.
    facts = json.loads(subprocess.run([RASINFO.encode(), b"-json", path, missing], capture_output=True).stdout)
    want = folder.decode() + name.decode("utf-8", "replace")
    assert [f["file"] for f in facts] == [want, want.replace(folder.decode(), folder.decode() + "missing-")]
