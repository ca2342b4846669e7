# The native module's functions, for type checkers; see sunras/__init__.py.
from typing import Any, Optional, Tuple

import numpy as np

version: str

def encode(
    data: Any, samples: str, width: int, height: int, stride: int, palette: Optional[Any], rle: bool
) -> bytes: ...
def decode_bytes(data: Any) -> Tuple[str, int, int, np.ndarray, Optional[np.ndarray]]: ...
def decode_path(path: bytes) -> Tuple[str, int, int, np.ndarray, Optional[np.ndarray]]: ...
def quantize(
    data: Any, samples: str, width: int, height: int, stride: int, colors: int, dither: bool
) -> Tuple[np.ndarray, np.ndarray]: ...
