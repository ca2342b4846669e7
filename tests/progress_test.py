"""The progress line on a terminal: drawn on standard error when it is a
terminal (here a pseudo-terminal), cleared before every note and message
and at the end, so that the screen reads as the notes do without it; never
with -quiet, never before the delay, and never where standard error is not
a terminal (the other tests compare those bytes whole).

Run by CTest (progress.terminal) with SUNRAS_BIN, the build folder."""
import os
import pty
import subprocess
from pathlib import Path

import pytest

BIN = Path(os.environ.get("SUNRAS_BIN", Path(__file__).resolve().parents[1] / "build"))


def on_terminal(argv, stdin=None, delay="0"):
    """(status, the bytes the terminal got) of a run whose standard error is a terminal."""
    master, slave = pty.openpty()
    env = {**os.environ, "SUNRAS_PROGRESS_DELAY": delay} if delay is not None else dict(os.environ)
    if delay is None:
        env.pop("SUNRAS_PROGRESS_DELAY", None)
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(argv, stdin=stdin, stdout=null, stderr=slave, env=env)
    os.close(slave)
    got = b""
    while True:
        try:
            piece = os.read(master, 65536)
        except OSError:  # the child closed its end
            break
        if not piece:
            break
        got += piece
    os.close(master)
    return child.wait(), got


def screen(text):
    """What a terminal shows for `text`: a carriage return goes back to the
    line's start, later characters overwrite; trailing blanks dropped."""
    lines, line, col = [], [], 0
    for ch in text.decode():
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append("".join(line).rstrip())
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    if "".join(line).strip():
        lines.append("".join(line).rstrip())
    return lines


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    """A PPM image of several blocks of rows, of 251 colours."""
    width, height = 2000, 3000
    band = bytes((x * 7 + y) % 251 for y in range(60) for x in range(width * 3))
    path = tmp_path_factory.mktemp("progress") / "image.ppm"
    path.write_bytes(b"P6 %d %d 255\n" % (width, height) + band * (height // 60))
    return path


@pytest.mark.parametrize("command,args,step", [
    ("csunras", [], "pass 1 over the image"),
    ("tintcut", ["-dither", "16"], "pass 1 over the image"),
    ("dsunras", [], "reading the rasterfile"),
])
def test_shown_then_cleared_leaving_the_notes_as_they_are(image, tmp_path, command, args, step):
    source = image
    if command == "dsunras":
        source = tmp_path / "image.ras"
        source.write_bytes(subprocess.run([BIN / "csunras", "-q", image], capture_output=True, check=True).stdout)
    argv = [BIN / command, *args, source]
    piped = subprocess.run(argv, capture_output=True)
    status, got = on_terminal(argv)
    assert status == piped.returncode == 0
    assert f"\r{command}: {step} ".encode() in got, got[:200]
    assert screen(got) == piped.stderr.decode().splitlines()
    assert got.rstrip(b" ").endswith((b"\r", b"\n"))  # the line is gone at the end


def through_a_pipe(path, command="csunras"):
    return ["sh", "-c", 'cat "$1" | "$2"', "sh", path, BIN / command]


def test_from_a_pipe_the_reading_is_shown(image):
    status, got = on_terminal(through_a_pipe(image))
    assert status == 0
    assert b"\rcsunras: reading the image " in got
    piped = subprocess.run(through_a_pipe(image), capture_output=True)
    assert screen(got) == piped.stderr.decode().splitlines()


def test_a_failure_message_reads_whole(image, tmp_path):
    cut = tmp_path / "cut.ppm"
    cut.write_bytes(image.read_bytes()[:-5000])
    status, got = on_terminal(through_a_pipe(cut))
    assert status == 1
    assert b"\rcsunras: reading the image " in got
    assert screen(got) == ["csunras: unexpected end of file in row 2999"]


@pytest.mark.parametrize("args,delay", [(["-quiet"], "0"), ([], None)])
def test_not_with_quiet_nor_before_the_delay(image, args, delay):
    status, got = on_terminal([BIN / "csunras", *args, image], delay=delay)
    assert status == 0
    assert b"over the image" not in got  # -quiet; or a run shorter than the second it waits
