"""examples/dask_convert.py on a two-worker LocalCluster: a few dozen
generated images of every form, each rasterfile byte for byte what csunras
writes, and an image that cannot be converted named with csunras's message
and nothing written for it."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from conftest import command, pnm, random_image, run

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_convert.py"


def images(rng: np.random.Generator):
    """(name, PNM bytes): raw and plain images of every kind and width."""
    for width in (1, 7, 8, 9, 17, 33):
        height = 600 // width + 2
        yield f"bilevel{width}.pbm", pnm(random_image(rng, (height, width), bool, 2))
        yield f"grey{width}.pgm", pnm(random_image(rng, (height, width), np.uint8, 300))
        yield f"wide{width}.pgm", pnm(random_image(rng, (height, width), np.uint16, 300))
        for colours in (2, 200, 300):
            yield f"colour{width}x{colours}.ppm", pnm(random_image(rng, (height, width, 3), np.uint8, colours))
    yield "plain3.ppm", b"P3 2 2 1000 0 0 0 1000 1000 1000 5 6 7 999 0 1"
    yield "plain1.pbm", b"P1 3 2 101 010"


def test_a_folder_converted_on_a_local_cluster(tmp_path):
    try:
        import distributed  # noqa: F401
    except ImportError:
        if os.environ.get("CI"):
            pytest.fail("dask.distributed is not installed (python3-distributed)")
        pytest.skip("dask.distributed is not installed")
    source = tmp_path / "images"
    source.mkdir()
    made = dict(images(np.random.default_rng(27)))
    for name, data in made.items():
        (source / name).write_bytes(data)
    (source / "broken.ppm").write_bytes(b"P6 2 2 255\nabc")
    (source / "notes.txt").write_text("not an image")
    out = tmp_path / "rasterfiles"

    result = subprocess.run([sys.executable, str(EXAMPLE), str(source), str(out), "--workers", "2"],
                            capture_output=True, timeout=300, check=False)
    stderr = result.stderr.decode()
    assert result.returncode == 1, stderr
    want = run([command("csunras")], b"P6 2 2 255\nabc").stderr.decode().split(": ", 1)[1]
    assert f"broken.ppm: {want}" in stderr
    assert f"{len(made)} of {len(made) + 1} images converted" in stderr

    assert len(made) >= 36
    assert sorted(p.name for p in out.iterdir()) == sorted(f"{pathlib.Path(n).stem}.ras" for n in made)
    for name, data in made.items():
        expected = run([command("csunras"), "-quiet"], data)
        assert expected.returncode == 0, expected.stderr
        assert (out / f"{pathlib.Path(name).stem}.ras").read_bytes() == expected.stdout, name
