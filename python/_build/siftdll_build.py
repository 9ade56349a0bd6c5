"""A build backend for the siftdll package (PEP 517 and PEP 660).

The package is a handful of .py files and one optional C module,
siftdll._lines, which makes the tuples of PatternSet.lines faster. The wheel
is a zip of them plus the dist-info files, written here with the standard
library alone, so `pip install ./python` needs no download: pip's isolated
build environment needs no packages at all.

The C module is compiled when a C compiler and the interpreter's headers are
there (CPython only; the compiler and flags come from sysconfig, with CC and
CFLAGS from the environment taking precedence), and left out otherwise, or
when SIFTDLL_PURE is set to anything but "0"; the package then runs its
pure-Python path. A wheel holding the module is tagged for this interpreter
and platform; one without it stays py3-none-any.

The metadata comes from the [project] table of pyproject.toml.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "siftdll"
PURE_TAG = "py3-none-any"
# Files of the package that go into a wheel; a libsift.so or a compiled
# module dropped into the source tree stays out, so the wheel holds only what
# this build made.
PACKAGE_SUFFIXES = (".py", ".pyi", ".typed")
# The C source of the optional module, shipped in the sdist only.
EXTENSION_SOURCE = Path(PACKAGE) / "_lines.c"
EXTENSION_NAME = "_lines"
SDIST_FILES = ("pyproject.toml", "README-section.md", EXTENSION_SOURCE.as_posix())

ConfigSettings = Optional[Dict[str, Any]]


def _project() -> Dict[str, str]:
    """Returns the string fields of pyproject.toml's [project] table."""
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # Python before 3.11: the table holds only `key = "string"` lines
        fields: Dict[str, str] = {}
        section = ""
        for line in text.splitlines():
            header = re.match(r"\s*\[([^\]]+)\]", line)
            if header:
                section = header.group(1).strip()
                continue
            item = re.match(r'\s*([A-Za-z0-9_-]+)\s*=\s*"((?:[^"\\]|\\.)*)"\s*$', line)
            if section == "project" and item:
                fields[item.group(1)] = item.group(2).encode().decode("unicode_escape")
        return fields
    project = tomllib.loads(text)["project"]
    return {key: value for key, value in project.items() if isinstance(value, str)}


def _names() -> Tuple[str, str]:
    project = _project()
    return project["name"], project["version"]


def _metadata() -> str:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _wheel_info(tag: str = PURE_TAG) -> str:
    purelib = "true" if tag == PURE_TAG else "false"
    return f"Wheel-Version: 1.0\nGenerator: {PACKAGE}_build\nRoot-Is-Purelib: {purelib}\nTag: {tag}\n"


def wants_pure() -> bool:
    """True when SIFTDLL_PURE asks for the package without its C module."""
    return os.environ.get("SIFTDLL_PURE", "") not in ("", "0")


def platform_tag() -> str:
    """The wheel tag of a module compiled for this interpreter, e.g. cp311-cp311-linux_x86_64."""
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    abi = f"cp{version}{getattr(sys, 'abiflags', '')}"
    platform = re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform())
    return f"cp{version}-{abi}-{platform}"


def build_extension(directory: Path) -> Optional[Path]:
    """Compiles siftdll._lines into `directory`; returns its path, or None when it cannot be built.

    Any reason not to build (not CPython, no compiler, no Python.h, a failed
    compile) returns None: the package works without the module. The reason
    is written to stderr, which pip shows with -v.
    """
    def skip(reason: str) -> None:
        print(f"{PACKAGE}_build: leaving out the C module {PACKAGE}.{EXTENSION_NAME}: {reason}", file=sys.stderr)

    source = ROOT / EXTENSION_SOURCE
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if sys.implementation.name != "cpython" or not suffix:
        skip(f"{sys.implementation.name} is not CPython")
        return None
    if not source.is_file():
        skip(f"{source} is missing")
        return None
    include = sysconfig.get_paths().get("include", "")
    if not include or not (Path(include) / "Python.h").is_file():
        skip(f"no Python.h in {include!r} (install the interpreter's headers, e.g. python3-dev)")
        return None
    compiler = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    if not compiler or shutil.which(compiler[0]) is None:
        skip(f"no C compiler {compiler[:1]}")
        return None
    flags = shlex.split(sysconfig.get_config_var("CCSHARED") or "-fPIC")
    flags += ["-O2", "-Wall", "-Wextra"] + shlex.split(os.environ.get("CFLAGS", ""))
    target = directory / f"{EXTENSION_NAME}{suffix}"
    command = compiler + flags + ["-shared", "-I", include, str(source), "-o", str(target)]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    except (OSError, subprocess.SubprocessError) as error:
        skip(f"{shlex.join(command)}: {error}")
        return None
    if done.returncode != 0 or not target.is_file():
        skip(f"{shlex.join(command)} failed:\n{done.stdout.decode(errors='replace')}")
        return None
    return target


def _package_files() -> List[Path]:
    files = [
        path
        for path in sorted((ROOT / PACKAGE).rglob("*"))
        if path.is_file() and path.suffix in PACKAGE_SUFFIXES and "__pycache__" not in path.parts
    ]
    if not files:
        raise RuntimeError(f"no package files under {ROOT / PACKAGE}")
    return files


def _dist_info() -> str:
    name, version = _names()
    return f"{name}-{version}.dist-info"


def _write_wheel(directory: str, entries: List[Tuple[str, bytes]], tag: str = PURE_TAG) -> str:
    """Writes a wheel holding `entries` plus its dist-info files; returns its file name."""
    name, version = _names()
    dist_info = _dist_info()
    entries = entries + [
        (f"{dist_info}/METADATA", _metadata().encode()),
        (f"{dist_info}/WHEEL", _wheel_info(tag).encode()),
    ]
    record = io.StringIO()
    for arcname, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write(f"{arcname},sha256={digest},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode()))

    filename = f"{name}-{version}-{tag}.whl"
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")))[:6]
    with zipfile.ZipFile(Path(directory) / filename, "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data in entries:
            info = zipfile.ZipInfo(arcname, date_time=stamp)
            info.external_attr = (0o755 if arcname.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return filename


def get_requires_for_build_wheel(config_settings: ConfigSettings = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: ConfigSettings = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: ConfigSettings = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: ConfigSettings = None) -> str:
    dist_info = Path(metadata_directory) / _dist_info()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_info(), encoding="utf-8")
    return dist_info.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(
    wheel_directory: str, config_settings: ConfigSettings = None, metadata_directory: Optional[str] = None
) -> str:
    entries = [(path.relative_to(ROOT).as_posix(), path.read_bytes()) for path in _package_files()]
    if wants_pure():
        return _write_wheel(wheel_directory, entries)
    with tempfile.TemporaryDirectory() as work:
        module = build_extension(Path(work))
        if module is None:
            return _write_wheel(wheel_directory, entries)
        entries.append((f"{PACKAGE}/{module.name}", module.read_bytes()))
    return _write_wheel(wheel_directory, entries, platform_tag())


def build_editable(
    wheel_directory: str, config_settings: ConfigSettings = None, metadata_directory: Optional[str] = None
) -> str:
    """An editable wheel: one .pth file that puts the source tree on sys.path (without the C module)."""
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", f"{ROOT}\n".encode())])


def build_sdist(sdist_directory: str, config_settings: ConfigSettings = None) -> str:
    name, version = _names()
    base = f"{name}-{version}"
    files = [ROOT / item for item in SDIST_FILES if (ROOT / item).exists()]
    files += sorted(path for path in (ROOT / "_build").glob("*.py"))
    files += _package_files()
    filename = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in files:
            sdist.add(path, arcname=f"{base}/{path.relative_to(ROOT).as_posix()}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(data))
    return filename
