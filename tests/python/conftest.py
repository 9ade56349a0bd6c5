"""Runs the tests against the package in the source tree (python/siftdll).

The library is the one named by SIFT_LIBRARY, which CTest sets to the
libsift.so of the build; without it the package searches as it always does.

The package's C module (siftdll._lines) is compiled here by the package's
own build backend into a temporary directory and loaded before the package,
so the tests run on the accelerated path whenever a wheel built on this
machine would hold the module; with SIFTDLL_PURE=1 nothing is compiled and
the tests run on the pure-Python path. CC and CFLAGS reach the compiler
(a sanitizer build passes its flags that way).
"""

import atexit
import importlib.util
import shutil
import sys
import tempfile
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"
sys.path.insert(0, str(PYTHON_DIR))
sys.path.insert(0, str(PYTHON_DIR / "_build"))

import siftdll_build  # noqa: E402

#: Why the C module is not loaded, or None when it is.
ACCELERATOR_MISSING = "SIFTDLL_PURE is set" if siftdll_build.wants_pure() else None
#: The compiled module, when it is loaded.
ACCELERATOR_PATH = None
if ACCELERATOR_MISSING is None:
    _work = Path(tempfile.mkdtemp(prefix="siftdll-lines-"))
    atexit.register(shutil.rmtree, _work, True)
    _module = siftdll_build.build_extension(_work)
    if _module is None:
        ACCELERATOR_MISSING = "the C module could not be compiled here (see stderr)"
    else:
        _spec = importlib.util.spec_from_file_location("siftdll._lines", _module)
        assert _spec is not None and _spec.loader is not None
        _loaded = importlib.util.module_from_spec(_spec)
        _spec.loader.exec_module(_loaded)
        sys.modules["siftdll._lines"] = _loaded
        ACCELERATOR_PATH = _module

import siftdll  # noqa: E402

assert siftdll.ACCELERATED == (ACCELERATOR_MISSING is None), ACCELERATOR_MISSING
