"""The C module that makes the lines, against the pure-Python path it replaces."""

import mmap
import os
import random
import subprocess
import sys
import threading

import pytest

import siftdll
from conftest import ACCELERATOR_MISSING, ACCELERATOR_PATH

needs_module = pytest.mark.skipif(ACCELERATOR_MISSING is not None, reason=str(ACCELERATOR_MISSING))


def _both(monkeypatch, run):
    """Returns what `run()` gives on the C path and on the pure-Python path."""
    fast = siftdll._make_batch
    assert fast is not None
    accelerated = run()
    monkeypatch.setattr(siftdll, "_make_batch", None)
    pure = run()
    monkeypatch.setattr(siftdll, "_make_batch", fast)
    return accelerated, pure


def _random_text(seed, lines):
    """Lines of ASCII words, double-byte characters, empty lines and CR LF ends."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"RFC 42", b"\x82\xa0\x82\xa2", b"\x8a\xbf\x8e\x9a", b"\x83\x74\x83\x40", b"", b" "]
    out = []
    for _ in range(lines):
        out.append(b" ".join(rng.choice(words) for _ in range(rng.randrange(4))))
        out.append(b"\r\n" if rng.random() < 0.3 else b"\n")
    return b"".join(out)


# Sets of one pattern, of a few (masks of several bits), and of more than 64
# (masks beyond one machine word).
SETS = {
    "one": [b"alpha"],
    "few": [b"alpha", b"^$", b"\x82\xa0", b"[0-9]+$", b"a\r?$"],
    "wide": [b"w%03d" % k for k in range(70)] + [b"alpha", b"beta", b"\x8a\xbf"],
}
TEXT = _random_text(7, 9000) + b"tail without newline \x82\xa0"


@needs_module
@pytest.mark.parametrize("name", sorted(SETS))
def test_the_same_lines_for_every_input_and_option(monkeypatch, name):
    ps = siftdll.compile(SETS[name])
    text_str = TEXT.decode("cp932")
    writable = bytearray(TEXT)
    mapped = mmap.mmap(-1, len(TEXT))
    mapped.write(TEXT)
    inputs = {
        "bytes": TEXT,
        "bytearray": writable,
        "memoryview": memoryview(writable),
        "read-only memoryview": memoryview(TEXT),
        "mmap": mapped,
        "str": text_str,
    }
    options = [{}, {"invert": True}, {"crlf": True}, {"invert": True, "crlf": True},
               {"max_count": 0}, {"max_count": 1}, {"max_count": 4097}, {"crlf": True, "max_count": 5000}]
    try:
        for kind, text in inputs.items():
            for option in options:
                accelerated, pure = _both(monkeypatch, lambda: list(ps.lines(text, **option)))
                assert accelerated == pure, (kind, option)
                assert [type(m) for m in accelerated[:3]] == [siftdll.LineMatch] * min(3, len(accelerated))
                if option == {} and kind == "bytes":
                    assert len(accelerated) > 100
    finally:
        mapped.close()


@needs_module
def test_masks_beyond_a_machine_word(monkeypatch):
    ps = siftdll.compile(SETS["wide"])
    text = b"w000 w063 w064 w069 alpha\nbeta\nw065\nnothing\n\x8a\xbf w001\n"
    accelerated, pure = _both(monkeypatch, lambda: list(ps.lines(text)))
    assert accelerated == pure
    assert [m.which for m in accelerated] == [[0, 63, 64, 69, 70], [71], [65], [1, 72]]


@needs_module
def test_the_same_lines_from_files_and_pipes(monkeypatch, tmp_path):
    ps = siftdll.compile(SETS["few"])
    path = tmp_path / "text"
    path.write_bytes(TEXT)
    for option in ({}, {"invert": True, "crlf": True}, {"max_count": 3}):
        accelerated, pure = _both(monkeypatch, lambda: list(ps.search_file(path, **option)))
        assert accelerated == pure and accelerated, option

    def through_a_pipe(option):
        fifo = tmp_path / "fifo"
        if fifo.exists():
            fifo.unlink()
        os.mkfifo(fifo)

        def write():
            try:
                with open(fifo, "wb") as f:
                    f.write(TEXT)
            except BrokenPipeError:
                pass

        writer = threading.Thread(target=write)
        writer.start()
        found = list(ps.search_file(fifo, **option))
        writer.join()
        return found

    for option in ({}, {"max_count": 2}):
        accelerated, pure = _both(monkeypatch, lambda: through_a_pipe(option))
        assert accelerated == pure == list(ps.lines(TEXT, **option)), option


@needs_module
def test_bad_records_raise_and_never_read_out_of_bounds():
    from siftdll import _lines

    def records(*rows):
        return b"".join(b"".join(word.to_bytes(8, sys.byteorder) for word in row) for row in rows)

    text = b"abc\ndef"
    ids = (7).to_bytes(4, sys.byteorder) * 2
    good = records((1, 0, 3, 0, 1), (2, 4, 7, 1, 1))
    line = siftdll.LineMatch
    assert _lines.batch(line, good, 2, text, None, 1, None) == [(1, b"abc", 1), (2, b"def", 1)]
    assert _lines.batch(line, good, 2, text, None, 0, ids) == [(1, b"abc", 128), (2, b"def", 128)]
    assert _lines.batch(line, good, 0, text, None, 1, None) == []
    cases = [
        ("an end past the text", (line, records((1, 0, 8, 0, 0)), 1, text, None, 1, None), ValueError),
        ("a start after the end", (line, records((1, 3, 2, 0, 0)), 1, text, None, 1, None), ValueError),
        ("a huge offset", (line, records((1, 2**64 - 1, 2**64 - 1, 0, 0)), 1, text, None, 1, None), ValueError),
        ("more records than given", (line, good, 3, text, None, 1, None), ValueError),
        ("a negative count", (line, good, -1, text, None, 1, None), ValueError),
        ("a pattern run past the ids", (line, records((1, 0, 3, 1, 2)), 1, text, None, 0, ids), ValueError),
        ("a run that wraps", (line, records((1, 0, 3, 2**64 - 1, 2)), 1, text, None, 0, ids), ValueError),
        ("a line number past the pieces", (line, records((3, 0, 0, 0, 0)), 1, b"", ["", "a"], 1, None), ValueError),
        ("a type that is no tuple", (dict, good, 2, text, None, 1, None), TypeError),
        ("a tuple type with a dict", (type("T", (tuple,), {}), good, 2, text, None, 1, None), TypeError),
        ("pieces that are no list", (line, good, 2, text, ("", "a", "b"), 1, None), TypeError),
        ("a mask that is no int", (line, good, 2, text, None, "1", None), TypeError),
        ("records that are no buffer", (line, [1, 0, 3, 0, 1], 1, text, None, 1, None), TypeError),
    ]
    for what, args, error in cases:
        with pytest.raises(error):
            _lines.batch(*args)
            pytest.fail(what)


@needs_module
def test_references_are_given_back():
    from siftdll import _lines

    pieces = ["", "first line", "second line"]
    before = [sys.getrefcount(piece) for piece in pieces]
    rows = [(1, 0, 0, 0, 0), (2, 0, 0, 0, 0), (2, 0, 0, 0, 0)]
    records = b"".join(b"".join(w.to_bytes(8, sys.byteorder) for w in row) for row in rows)
    made = _lines.batch(siftdll.LineMatch, records, 3, b"", pieces, 1, None)
    assert [m.line for m in made] == ["first line", "second line", "second line"]
    assert sys.getrefcount(pieces[2]) == before[2] + 2
    del made
    assert [sys.getrefcount(piece) for piece in pieces] == before
    # A failure halfway lets go of what it made before it.
    rows.append((9, 0, 0, 0, 0))
    records = b"".join(b"".join(w.to_bytes(8, sys.byteorder) for w in row) for row in rows)
    with pytest.raises(ValueError):
        _lines.batch(siftdll.LineMatch, records, 4, b"", pieces, 1, None)
    assert [sys.getrefcount(piece) for piece in pieces] == before


def _import_in_a_child(env_value):
    """What a fresh interpreter with the C module available reports under SIFTDLL_PURE=env_value."""
    code = (
        "import importlib.util, sys\n"
        f"found = importlib.util.spec_from_file_location('siftdll._lines', {str(ACCELERATOR_PATH)!r})\n"
        "module = importlib.util.module_from_spec(found); found.loader.exec_module(module)\n"
        "sys.modules['siftdll._lines'] = module\n"
        "import siftdll\n"
        "ps = siftdll.compile(['b', 'c'])\n"
        "assert list(ps.lines(b'ab\\nx\\ncb\\n')) == [(1, b'ab', 1), (3, b'cb', 3)]\n"
        "print(siftdll.ACCELERATED, siftdll._make_batch is None)\n"
    )
    env = dict(os.environ)
    env.pop("SIFTDLL_PURE", None)
    if env_value is not None:
        env["SIFTDLL_PURE"] = env_value
    python_dir = os.path.dirname(os.path.dirname(siftdll.__file__))
    env["PYTHONPATH"] = python_dir + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return done.stdout.split()


@needs_module
def test_siftdll_pure_keeps_the_pure_python_path():
    assert _import_in_a_child("1") == ["False", "True"]
    assert _import_in_a_child("yes") == ["False", "True"]
    assert _import_in_a_child("0") == ["True", "False"]
    assert _import_in_a_child(None) == ["True", "False"]


def test_the_path_in_use_is_the_one_asked_for():
    if os.environ.get("SIFTDLL_PURE", "") not in ("", "0"):
        assert not siftdll.ACCELERATED and siftdll._make_batch is None
    if os.environ.get("SIFTDLL_REQUIRE_ACCELERATOR") == "1":
        assert siftdll.ACCELERATED, ACCELERATOR_MISSING
