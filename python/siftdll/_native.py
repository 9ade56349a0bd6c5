"""Loading libsiftdll.so and declaring its eight functions for ctypes.

The library is looked for, in this order:

1. the file named by the environment variable ``SIFTDLL_LIBRARY`` (when it is
   set, nothing else is tried, so a wrong value is reported, not bypassed);
2. ``libsiftdll.so`` in this package's own directory;
3. the dynamic loader's search path (``LD_LIBRARY_PATH``, the ld.so cache and
   the system directories), as ``libsiftdll.so`` and ``libsiftdll.so.1``.

Loading happens on first use, not at import, so that ``import siftdll``
works without the library and a missing library is reported with the places
that were searched.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import Any, List, Optional

ENV_VAR = "SIFTDLL_LIBRARY"
LIBRARY_NAME = "libsiftdll.so"
_SONAMES = ("libsiftdll.so", "libsiftdll.so.1")


class Library:
    """The eight exported functions of one loaded libsiftdll.so."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.path = path
        c_char_pp = ctypes.POINTER(ctypes.c_char_p)
        self.RECOMP = _declare(dll, "RECOMP", ctypes.c_int16, [ctypes.c_char_p])
        self.RECOMPV = _declare(dll, "RECOMPV", ctypes.c_int16, [c_char_pp])
        self.REINITPATTERN = _declare(dll, "REINITPATTERN", None, [])
        self.READDPATTERN = _declare(dll, "READDPATTERN", ctypes.c_uint16, [ctypes.c_char_p])
        self.REENDPATTERN = _declare(dll, "REENDPATTERN", None, [])
        self.REEXEC = _declare(dll, "REEXEC", ctypes.c_uint16, [ctypes.c_char_p])
        self.REIGNORECASE = _declare(dll, "REIGNORECASE", None, [ctypes.c_int16])
        self.REERRNO = _declare(dll, "REERRNO", ctypes.c_int16, [])


def _declare(dll: ctypes.CDLL, name: str, restype: Any, argtypes: List[Any]) -> Any:
    try:
        function = getattr(dll, name)
    except AttributeError:
        raise OSError(f"{dll._name} does not export {name}: it is not a siftdll library") from None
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
    found = ctypes.util.find_library("siftdll")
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
        else f"build it (cmake --build BUILD --target siftdll) and set {ENV_VAR} to the "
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
                if Path(path).name.startswith("libsiftdll.so"):
                    return path
    except OSError:
        pass
    return name


_library: Optional[Library] = None


def library() -> Library:
    """Returns the loaded library, loading it on first use. Callers hold the module lock."""
    global _library
    if _library is None:
        _library = load()
    return _library
