"""Texts handed to the library in place: what is copied and what is not."""

import ctypes
import mmap

import pytest

import siftdll


@pytest.fixture
def seen(monkeypatch):
    """Records the text argument of every call of sift_match_flags and sift_lines_batch.

    A bytes argument is kept as it is; of a ctypes array laid over a buffer,
    only its address, so that the spy holds no export of the buffer.
    """
    lib = siftdll._native.library()
    args = []

    def spy(name):
        real = getattr(lib, name)

        def call(set_ptr, scratch, text, length, *rest):
            args.append((text if isinstance(text, bytes) else ctypes.addressof(text), length))
            return real(set_ptr, scratch, text, length, *rest)

        monkeypatch.setattr(lib, name, call)

    spy("sift_match_flags")
    spy("sift_lines_batch")
    return args


def test_bytes_are_passed_as_they_are(seen):
    ps = siftdll.compile("b")
    text = b"ab\ncb\n" * 1000
    assert ps.match(text) == 1
    assert len(list(ps.lines(text))) == 2000
    assert seen and all(arg is text and length == len(text) for arg, length in seen)


@pytest.mark.parametrize("make", [
    lambda data: bytearray(data),
    lambda data: memoryview(bytearray(data)),
    lambda data: memoryview(bytearray(b"--" + data + b"--"))[2:-2],
], ids=["bytearray", "memoryview", "memoryview-slice"])
def test_writable_buffers_are_read_in_place(seen, make):
    ps = siftdll.compile("b")
    buffer = make(b"ab\ncb\nzz")
    view = memoryview(buffer)
    where = ctypes.addressof(ctypes.c_char.from_buffer(view))
    assert ps.match(buffer) == 1
    assert list(ps.lines(buffer)) == [(1, b"ab", 1), (2, b"cb", 1)]
    assert len(seen) == 2
    for arg, length in seen:
        assert arg == where and length == 8
    view.release()


def test_an_mmap_is_read_in_place(seen, tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(b"ab\ncb\nzz\n")
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped:
        ps = siftdll.compile("b")
        assert ps.match(mapped) == 1
        assert [m.line for m in ps.lines(mapped)] == [b"ab", b"cb"]
        where = ctypes.addressof(ctypes.c_char.from_buffer(mapped))
        assert all(arg == where for arg, _ in seen)
    # The mapping could be closed: the binding held no export of it.


def test_a_buffer_stays_put_while_lines_are_read():
    ps = siftdll.compile("b")
    buffer = bytearray(b"b\n" * 10000)
    found = ps.lines(buffer)
    next(found)
    with pytest.raises(BufferError):
        buffer.extend(b"more")  # the library may still read it
    assert sum(1 for _ in found) == 9999
    buffer.extend(b"more")  # released once the lines are read


def test_read_only_buffers_are_copied_once(seen):
    ps = siftdll.compile("b")
    for buffer in (memoryview(b"ab\ncb"), memoryview(b"ab\ncb")[:]):
        assert ps.match(buffer) == 1
    assert all(isinstance(arg, bytes) and arg == b"ab\ncb" for arg, _ in seen)


def test_str_is_encoded_to_cp932(seen):
    ps = siftdll.compile("\u8868")  # a kanji whose second byte is 0x5C
    assert ps.match("x\u8868y") == 1
    assert seen[0][0] == "x\u8868y".encode("cp932")
