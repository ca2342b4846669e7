#!/usr/bin/env python3
"""Converts a folder of PNM images into Sun rasterfiles on a Dask cluster,
each as csunras converts it, with the sunras Python package on every worker.

    python3 examples/dask_convert.py IMAGES OUT                    # a cluster of this machine's cores
    python3 examples/dask_convert.py IMAGES OUT --workers 2
    python3 examples/dask_convert.py IMAGES OUT --scheduler tcp://scheduler:8786

IMAGES is read for *.pbm, *.pgm, *.ppm and *.pnm; OUT gets NAME.ras for
each (NAME.EXT.ras where two images share a NAME). With --scheduler the work goes to a running cluster, whose workers
must see both folders (a shared file system) and have sunras installed;
without it a LocalCluster runs here. Each rasterfile is written under a
temporary name of this run's and renamed once whole, so a failed or
cut-short run leaves no half-written file; a worker that dies part way (its
tasks run again elsewhere, as the scheduler does) may leave its temporary
file, and those of this run are removed at its end. Images that cannot be
converted are listed with csunras's message ("NAME: message" on standard
error), as are tasks the cluster gave up on (a worker that died with them
too often), and the exit status is then 1. A worker can die between
renaming a rasterfile and reporting it, so a task listed as given up on may
still have its rasterfile, and that file is whole.
"""

import argparse
import contextlib
import os
import sys
import uuid
from collections import Counter
from pathlib import Path

from dask.distributed import Client, LocalCluster, as_completed

PNM_SUFFIXES = {".pbm", ".pgm", ".ppm", ".pnm"}


def convert_one(source: str, target: str, rle: bool, run: str) -> str:
    """Runs on a worker: one image to one rasterfile; "" once it is written,
    else why not (csunras's message, or the system's). The bytes go to a
    temporary file named for the run and this process, so that a second
    attempt (after a worker died) never writes into the first one's."""
    import sunras  # imported on the worker

    partial = temporary(target, run, os.getpid())
    try:
        data = sunras.convert(source, rle=rle)
        with open(partial, "wb") as out:
            out.write(data)
        os.replace(partial, target)
    except (ValueError, MemoryError, OSError) as error:
        with contextlib.suppress(OSError):
            os.remove(partial)
        return str(error) or type(error).__name__
    return ""


def temporary(target: str, run: str, pid) -> str:
    """The temporary name of a rasterfile being written."""
    return f"{target}.{run}.{pid}.part"


def targets(sources, out: Path):
    """NAME.ras for each image, or NAME.EXT.ras where two share a NAME."""
    stems = Counter(source.stem for source in sources)
    return [out / (f"{s.stem}.ras" if stems[s.stem] == 1 else f"{s.name}.ras") for s in sources]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="PNM images to Sun rasterfiles on a Dask cluster")
    parser.add_argument("images", type=Path, help="the folder of PNM images")
    parser.add_argument("out", type=Path, help="the folder for the rasterfiles")
    parser.add_argument("--scheduler", help="a running cluster's scheduler address (default: a LocalCluster here)")
    parser.add_argument("--workers", type=int, default=None, help="the LocalCluster's worker processes")
    parser.add_argument("--standard", action="store_true", help="the standard layout rather than run-length encoding")
    args = parser.parse_args(argv)

    sources = sorted(p for p in args.images.iterdir() if p.suffix.lower() in PNM_SUFFIXES and p.is_file())
    args.out.mkdir(parents=True, exist_ok=True)
    run = uuid.uuid4().hex[:16]
    failed = 0
    with contextlib.ExitStack() as stack:
        # Last of all: what workers that died left of this run.
        stack.callback(remove_temporaries, args.out, run)
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler))
        else:
            cluster = stack.enter_context(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                                       host="127.0.0.1", dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        futures = {
            client.submit(convert_one, str(source.resolve()), str(target.resolve()), not args.standard, run,
                          pure=False): source
            for source, target in zip(sources, targets(sources, args.out))
        }
        for future in as_completed(futures):
            try:
                why = future.result()
            except Exception as error:  # the cluster gave up on the task (KilledWorker) or lost it
                why = f"{type(error).__name__}: {error}"
            if why:
                failed += 1
                print(f"{futures[future].name}: {why}", file=sys.stderr)
    print(f"{len(sources) - failed} of {len(sources)} images converted", file=sys.stderr)
    return 1 if failed else 0


def remove_temporaries(out: Path, run: str) -> None:
    for partial in out.glob(Path(temporary("*", run, "*")).name):
        with contextlib.suppress(OSError):
            partial.unlink()


if __name__ == "__main__":
    sys.exit(main())
