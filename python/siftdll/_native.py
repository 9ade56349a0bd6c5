"""Loading libsift.so and declaring its functions and structures for ctypes.

The library is looked for, in this order:

1. the file named by the environment variable ``SIFT_LIBRARY`` (when it is
   set, nothing else is tried, so a wrong value is reported, not bypassed);
2. ``libsift.so`` in this package's own directory;
3. the dynamic loader's search path (``LD_LIBRARY_PATH``, the ld.so cache and
   the system directories), as ``libsift.so.1`` and ``libsift.so``.

Loading happens on first use, not at import, so that ``import siftdll``
works without the library and a missing library is reported with the places
that were searched.

Every function is called through a ``ctypes.CDLL``, which releases the GIL
for the length of each call: threads that match at once run in parallel.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import Any, List, Optional

ENV_VAR = "SIFT_LIBRARY"
LIBRARY_NAME = "libsift.so"
_SONAMES = ("libsift.so.1", "libsift.so")

# Status codes of sift.h.
OK = 0
STOPPED = 1
EINVAL = -1
ENOMEM = -2
EBUDGET = -3
EWRONGSET = -4

# Flags of sift.h.
IGNORE_CASE = 1
INVERT = 1
PATTERNS = 2
TERMINATED = 4
CRLF = 8

# The batch records are read as flat arrays of 64-bit words, five a record.
RECORD_WORDS = 5


class Error(ctypes.Structure):
    """sift_error: why a compile failed."""

    _fields_ = [
        ("code", ctypes.c_int32),
        ("pattern", ctypes.c_uint32),
        ("offset", ctypes.c_uint64),
        ("message", ctypes.c_char * 120),
    ]


class Cursor(ctypes.Structure):
    """sift_cursor: where the next batch of lines starts."""

    _fields_ = [
        ("position", ctypes.c_uint64),
        ("line", ctypes.c_uint64),
        ("done", ctypes.c_int),
    ]


class Span(ctypes.Structure):
    """sift_span: one match within a line."""

    _fields_ = [
        ("start", ctypes.c_uint64),
        ("end", ctypes.c_uint64),
        ("pattern", ctypes.c_uint32),
    ]


class Stats(ctypes.Structure):
    """sift_stats: what a scratch holds and how often it was cleared."""

    _fields_ = [
        ("clears", ctypes.c_uint64),
        ("states", ctypes.c_uint64),
        ("states_built", ctypes.c_uint64),
        ("bytes", ctypes.c_uint64),
        ("budget", ctypes.c_uint64),
        ("nfa_fallbacks", ctypes.c_uint64),
    ]


class LineRecord(ctypes.Structure):
    """sift_line_record: one line of a batch (declared to check its size)."""

    _fields_ = [
        ("index", ctypes.c_uint64),
        ("start", ctypes.c_uint64),
        ("end", ctypes.c_uint64),
        ("first_pattern", ctypes.c_size_t),
        ("count", ctypes.c_size_t),
    ]


if ctypes.sizeof(LineRecord) != RECORD_WORDS * 8:
    raise ImportError("siftdll needs a platform whose size_t has 64 bits")


class Library:
    """The functions of one loaded libsift.so."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.path = path
        p = ctypes.c_void_p
        size = ctypes.c_size_t
        size_p = ctypes.POINTER(ctypes.c_size_t)
        i32 = ctypes.c_int
        self.sift_compile = _declare(
            dll,
            "sift_compile",
            i32,
            [ctypes.POINTER(ctypes.c_char_p), size_p, size, ctypes.c_uint32, ctypes.POINTER(p),
             ctypes.POINTER(Error)],
        )
        self.sift_set_free = _declare(dll, "sift_set_free", None, [p])
        self.sift_set_count = _declare(dll, "sift_set_count", size, [p])
        self.sift_scratch_new = _declare(dll, "sift_scratch_new", i32, [p, size, ctypes.POINTER(p)])
        self.sift_scratch_free = _declare(dll, "sift_scratch_free", None, [p])
        self.sift_scratch_stats = _declare(dll, "sift_scratch_stats", i32, [p, ctypes.POINTER(Stats)])
        self.sift_match_flags = _declare(dll, "sift_match_flags", i32, [p, p, p, size, ctypes.c_uint32, p])
        self.sift_lines_batch = _declare(
            dll,
            "sift_lines_batch",
            i32,
            [p, p, p, size, ctypes.c_uint32, ctypes.POINTER(Cursor), p, size, p, size, size_p],
        )
        self.sift_spans_flags = _declare(
            dll, "sift_spans_flags", i32, [p, p, p, size, ctypes.c_uint32, p, size, size_p]
        )


def _declare(dll: ctypes.CDLL, name: str, restype: Any, argtypes: List[Any]) -> Any:
    try:
        function = getattr(dll, name)
    except AttributeError:
        raise OSError(f"{dll._name} does not export {name}: it is not a libsift library") from None
    function.restype = restype
    function.argtypes = argtypes
    return function


def _candidates() -> List[str]:
    """Returns the files and loader names to try, in order."""
    override = os.environ.get(ENV_VAR)
    if override:
        return [override]
    names: List[str] = []
    beside = Path(__file__).resolve().parent / LIBRARY_NAME
    if beside.exists():
        names.append(str(beside))
    names.extend(_SONAMES)
    found = ctypes.util.find_library("sift")
    if found and found not in names:
        names.append(found)
    return names


def load() -> Library:
    """Loads the library from the first place that holds it."""
    errors: List[str] = []
    for name in _candidates():
        try:
            dll = ctypes.CDLL(name)
        except OSError as error:
            errors.append(f"  {name}: {error}")
            continue
        return Library(dll, _loaded_path(dll, name))
    override = os.environ.get(ENV_VAR)
    hint = (
        f"{ENV_VAR} is set to {override!r}, which could not be loaded"
        if override
        else f"build it (cmake --build BUILD --target sift) and set {ENV_VAR} to the "
        f"path of {LIBRARY_NAME}, copy it into {Path(__file__).resolve().parent}, or install it "
        "on the loader path"
    )
    raise OSError(f"cannot load {LIBRARY_NAME}: {hint}\n" + "\n".join(errors))


def _loaded_path(dll: ctypes.CDLL, name: str) -> str:
    """Returns the file the loader actually opened for `name`, when it can tell."""
    if os.sep in name:
        return str(Path(name).resolve())
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.split(maxsplit=5)[-1].strip()
                if Path(path).name.startswith(LIBRARY_NAME):
                    return path
    except OSError:
        pass
    return name


_library: Optional[Library] = None
_load_lock = threading.Lock()


def library() -> Library:
    """Returns the loaded library, loading it on first use."""
    global _library
    lib = _library
    if lib is None:
        with _load_lock:
            if _library is None:
                _library = load()
            lib = _library
    return lib
