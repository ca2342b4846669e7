"""What the tests of the plugins share: the build's commands, the kit of
rasterfiles (tests/kit.py) with what dsunras makes of each, and the host's
Python module, required under CI and a skip elsewhere."""
import importlib
import json
import os
import subprocess
from pathlib import Path

import pytest

BIN = Path(os.environ["SUNRAS_BIN"])
KIT = json.loads((Path(os.environ["SUNRAS_KIT"]) / "manifest.json").read_text())
GOOD = [e for e in KIT if e["ok"]]
BROKEN = [e for e in KIT if not e["ok"]]
MAGIC = b"\x59\xa6\x6a\x95"


def has_magic(entry):
    """Whether a kit file starts with the magic number (a host gives the
    others to no reader, ours included)."""
    return Path(entry["file"]).read_bytes()[:4] == MAGIC


def csunras(pnm, *flags):
    """The rasterfile csunras writes for the PNM image `pnm`."""
    return subprocess.run([str(BIN / "csunras"), "-q", *flags], input=pnm, capture_output=True, check=True).stdout


def host_module(name, package):
    """The host's Python module: a failure under CI, a skip elsewhere."""
    try:
        return importlib.import_module(name)
    except ImportError as e:  # pragma: no cover - told by CTest
        if os.environ.get("CI"):
            raise
        pytest.skip(f"{name} is missing ({package}): {e}", allow_module_level=True)
