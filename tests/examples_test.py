"""The C examples against the commands: pnm2ras against csunras on every
image of the forms table (and every fourth in the standard layout), ras2pnm
against dsunras on the reader's rasterfiles and on hostile input made from
them, every seventh cut and byte mutation (raw from a file, plain from
standard input): the same bytes on standard output, the same
lines on standard error (each after its program's name), the same status.

    examples_test.py COMMANDS_DIR EXAMPLES_DIR FIXTURES_DUMP
"""

import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

NAME = re.compile(rb"^[a-z0-9]+: ", re.M)


def run(argv, stdin=None):
    done = subprocess.run(argv, input=stdin, capture_output=True)
    return done.stdout, NAME.sub(b"", done.stderr), done.returncode


def small(data: bytes) -> bool:
    """Whether a rasterfile claims a picture of at most 64 KiB (or too
    little header to claim one): larger claims only take time."""
    if len(data) < 16:
        return True
    width, height, depth = (int.from_bytes(data[i:i + 4], "big", signed=True) for i in (4, 8, 12))
    return width < 0 or height < 0 or depth < 0 or height * ((width * depth + 15) // 16 * 2) <= 1 << 16


def hostile(rasters):
    """Every cut of each file, and each of its bytes changed."""
    made = []
    for raster in rasters:
        data = raster.read_bytes()
        made += [data[:cut] for cut in range(len(data))]
        for at in range(len(data)):
            mutated = bytearray(data)
            mutated[at] = (~data[at] & 0xff) if at % 2 == 0 else 0xff
            made.append(bytes(mutated))
    return [m for m in made if small(m)]


def main() -> int:
    commands, examples, dump = (Path(a) for a in sys.argv[1:4])
    with tempfile.TemporaryDirectory() as work:
        fx = Path(work) / "fx"
        subprocess.run([str(dump), str(fx), "--no-hostile"], check=True, stdout=subprocess.DEVNULL)
        cases = []  # (label, command's argv, example's argv, bytes on standard input)
        for number, image in enumerate(sorted((fx / "forms").glob("*.pnm"))):
            cases.append((f"pnm2ras {image.name}", [commands / "csunras", image], [examples / "pnm2ras", image], None))
            if number % 4 == 0:
                    cases.append((f"pnm2ras -standard {image.name}", [commands / "csunras", "-standard", image],
                              [examples / "pnm2ras", "-standard", image], None))
        rasters = sorted((fx / "rasters").glob("*.ras"))
        for number, data in enumerate(hostile(rasters)[::7]):
            path = Path(work) / f"hostile{number}.ras"
            path.write_bytes(data)
            rasters.append(path)
        for raster in rasters:
            cases.append((f"ras2pnm {raster.name}", [commands / "dsunras", raster], [examples / "ras2pnm", raster], None))
            data = raster.read_bytes()
            cases.append((f"ras2pnm -plain {raster.name} from standard input", [commands / "dsunras", "-plain"],
                          [examples / "ras2pnm", "-plain"], data))

        def check(case):
            label, want_argv, got_argv, stdin = case
            want = run([str(a) for a in want_argv], stdin)
            got = run([str(a) for a in got_argv], stdin)
            if want == got:
                return None
            part = ["standard output", "standard error", "status"][[w == g for w, g in zip(want, got)].index(False)]
            return f"{label}: {part} differs: {want[1][:200]!r} {want[2]} / {got[1][:200]!r} {got[2]}"

        with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            failures = [f for f in pool.map(check, cases) if f]
    for failure in failures[:20]:
        print("FAIL:", failure, file=sys.stderr)
    print(f"{len(cases)} cases, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
