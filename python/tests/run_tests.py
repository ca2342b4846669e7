"""Runs the Python package's tests with pytest, as CTest does: skipped (exit
status 77) where numpy, Pillow or pytest is missing, unless CI is set, where
that is a failure."""

import importlib.util
import os
import sys

missing = [name for name in ("numpy", "PIL", "pytest") if importlib.util.find_spec(name) is None]
if missing:
    print(f"not installed: {', '.join(missing)} (python3-numpy, python3-pil, python3-pytest)")
    sys.exit(1 if os.environ.get("CI") else 77)

import pytest  # noqa: E402

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__))]))
