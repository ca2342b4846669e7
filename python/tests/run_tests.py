"""Runs the Python package's tests with pytest, as CTest does: skipped (exit
status 77) where numpy, Pillow or pytest is missing, unless CI is set, where
that is a failure."""

import importlib.util
import os
import sys


def main() -> int:
    missing = [name for name in ("numpy", "PIL", "pytest") if importlib.util.find_spec(name) is None]
    if missing:
        print(f"not installed: {', '.join(missing)} (python3-numpy, python3-pil, python3-pytest)")
        return 1 if os.environ.get("CI") else 77
    import pytest

    return pytest.main(["-q", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__))])


# Guarded: processes that a test starts by spawning (a Dask LocalCluster's
# workers) import this module again, and must not run the tests again.
if __name__ == "__main__":
    sys.exit(main())
