"""search_file: files read in place, pipes read in pieces."""

import os
import threading

import pytest

import siftdll


def _text(lines=20000):
    return b"".join(b"hit %d\n" % n if n % 7 == 0 else b"line %d \x82\xa0\n" % n for n in range(1, lines + 1))


def _expected(text, patterns=(b"^hit",)):
    ps = siftdll.compile(list(patterns))
    return list(ps.lines(text))


def test_a_regular_file(tmp_path):
    text = _text()
    path = tmp_path / "big.txt"
    path.write_bytes(text)
    ps = siftdll.compile("^hit")
    expected = _expected(text)
    assert len(expected) == 20000 // 7
    for name in (path, str(path), os.fsencode(path)):
        assert list(ps.search_file(name)) == expected
    assert list(ps.search_file(path, max_count=3)) == expected[:3]
    assert list(ps.search_file(path, invert=True, max_count=2)) == [(1, b"line 1 \x82\xa0", 0), (2, b"line 2 \x82\xa0", 0)]


def test_small_and_empty_files(tmp_path):
    ps = siftdll.compile(["^$", "a"])
    cases = [(b"", []), (b"\n", [(1, b"", 1)]), (b"a", [(1, b"a", 2)]), (b"x\n\na\x00", [(2, b"", 1), (3, b"a\x00", 2)])]
    for data, expected in cases:
        path = tmp_path / "f"
        path.write_bytes(data)
        assert list(ps.search_file(path)) == expected, data


def test_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        list(siftdll.compile("a").search_file(tmp_path / "none"))


def _fifo(tmp_path, data):
    path = tmp_path / "fifo"
    os.mkfifo(path)

    def write():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:  # the reader stopped early
            pass

    writer = threading.Thread(target=write)
    writer.start()
    return path, writer


@pytest.mark.parametrize("tail", [b"", b"hit last"], ids=["ends-in-newline", "no-final-newline"])
def test_a_pipe_is_read_in_pieces(tmp_path, tail):
    # More than one piece, and one line longer than a piece.
    text = _text(200000) + b"hit " + b"x" * (3 << 20) + b"\n" + _text(100) + tail
    path, writer = _fifo(tmp_path, text)
    ps = siftdll.compile("^hit")
    found = list(ps.search_file(path))
    writer.join()
    assert found == _expected(text)


def test_a_pipe_stops_early(tmp_path):
    text = _text(50000)
    path, writer = _fifo(tmp_path, text)
    found = list(siftdll.compile("^hit").search_file(path, max_count=5))
    writer.join()
    assert found == _expected(text)[:5]
