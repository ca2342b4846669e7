"""examples/dask_convert.py on a two-worker LocalCluster: a few dozen
generated images of every form, each rasterfile byte for byte what csunras
writes, and an image that cannot be converted named with csunras's message
and nothing written for it."""

import os
import pathlib
import signal
import subprocess
import sys
import time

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


def need_distributed():
    try:
        import distributed  # noqa: F401
    except ImportError:
        if os.environ.get("CI"):
            pytest.fail("dask.distributed is not installed (python3-distributed)")
        pytest.skip("dask.distributed is not installed")


def test_a_folder_converted_on_a_local_cluster(tmp_path):
    need_distributed()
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


@pytest.mark.parametrize("allowed_failures", [3, 0])
def test_a_worker_killed_in_the_middle_of_a_batch(tmp_path, allowed_failures):
    """One of two workers killed by its process id once the first rasterfiles
    are there. Where the scheduler may run a task again (three times, its
    default), it does, on the other worker or the one its nanny starts anew:
    every rasterfile is there, whole and csunras's. Where it may not (0), the
    tasks the dead worker held are listed as failures, with no rasterfile,
    and the others are written. Either way no temporary file is left, and
    the image that cannot be converted is listed with csunras's message."""
    need_distributed()
    import dask
    from dask.distributed import Client, LocalCluster

    source = tmp_path / "images"
    source.mkdir()
    rng = np.random.default_rng(31)
    made = {f"photo{i:03}.ppm": pnm(random_image(rng, (120, 160, 3), np.uint8, 400)) for i in range(240)}
    for name, data in made.items():
        (source / name).write_bytes(data)
    (source / "broken.ppm").write_bytes(b"P6 2 2 255\nabc")
    out = tmp_path / "rasterfiles"

    with dask.config.set({"distributed.scheduler.allowed-failures": allowed_failures}), \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        pids = sorted(client.run(os.getpid).values())
        example = subprocess.Popen([sys.executable, str(EXAMPLE), str(source), str(out), "--scheduler",
                                    cluster.scheduler_address], stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 120
            while not (out.is_dir() and any(p.suffix == ".ras" for p in out.iterdir())):
                assert example.poll() is None, "the run ended before any rasterfile was seen"
                assert time.monotonic() < deadline, "no rasterfile after two minutes"
                time.sleep(0.005)
            done_at_kill = sum(1 for p in out.iterdir() if p.suffix == ".ras")
            os.kill(pids[0], signal.SIGKILL)
            _, stderr = example.communicate(timeout=300)
        finally:
            if example.poll() is None:
                example.kill()
        stderr = stderr.decode()
    assert done_at_kill < len(made), "the batch was over before the worker was killed"
    assert example.returncode == 1, stderr
    assert stderr.count("broken.ppm: ") == 1, stderr
    lost = {line.split(": ", 1)[0] for line in stderr.splitlines() if line.startswith("photo")}
    if allowed_failures > 0:
        assert not lost, stderr
    else:
        assert lost, stderr
        assert all(f"{name}: KilledWorker" in stderr for name in lost), stderr
    assert f"{len(made) - len(lost)} of {len(made) + 1} images converted" in stderr
    written = {p.name for p in out.iterdir()}
    converted = {f"{pathlib.Path(n).stem}.ras" for n in made if n not in lost}
    # A worker may die after renaming a rasterfile and before reporting it: its
    # task is listed as lost, and its file, if there, must be whole.
    assert converted <= written, stderr
    assert written - converted <= {f"{pathlib.Path(n).stem}.ras" for n in lost}, stderr
    for name, data in made.items():
        target = out / f"{pathlib.Path(name).stem}.ras"
        if target.name in written:
            expected = run([command("csunras"), "-quiet"], data)
            assert target.read_bytes() == expected.stdout, name
