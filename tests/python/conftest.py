"""Runs the tests against the package in the source tree (python/siftdll).

The library is the one named by SIFTDLL_LIBRARY, which CTest sets to the
libsiftdll.so of the build; without it the package searches as it always does.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
