"""Lines ended by CR LF (crlf=True), and a final newline that ends the last line for match."""

import os
import random
import threading

import pytest

import siftdll

# (patterns, text, mask without crlf, mask with crlf)
MATCH_CASES = [
    (["a$"], b"xa\r\nb", 0, 1),  # the CR before the LF is outside the line
    ([b"\r$"], b"xa\r\nb", 1, 0),
    (["a$"], b"xa\r", 0, 0),  # a CR at the very end of the text is a character
    ([b"a\r"], b"a\r\rb\n", 1, 1),  # a CR not before a LF is a character
    ([b"\r$"], b"a\r\r\n", 1, 1),  # only the last CR before the LF leaves the line
    (["^$"], b"\r\nx", 0, 1),
    (["^b", "a$"], b"a\r\nb\r\n", 1, 3),
    ([b"\x82\r$"], b"\x82\r\n", 1, 0),  # also after a lead byte, which stays a character of its own
]


@pytest.mark.parametrize("patterns, text, plain, crlf", MATCH_CASES)
def test_match_crlf(patterns, text, plain, crlf):
    ps = siftdll.compile(patterns)
    assert ps.match(text) == plain
    assert ps.match(text, crlf=True) == crlf
    assert ps.which(bytearray(text), crlf=True) == [k for k in range(len(patterns)) if crlf >> k & 1]


def test_match_terminated():
    ps = siftdll.compile(["^$", "a"])
    for text, plain, terminated in [
        (b"a\n", 3, 2),  # no empty line after the final newline
        (b"", 1, 0),  # the empty text has no line
        (b"a\n\n", 3, 3),
        (b"\n", 1, 1),
        (b"a", 2, 2),
    ]:
        assert ps.match(text) == plain, text
        assert ps.match(text, terminated=True) == terminated, text
        assert ps.which(text.decode("ascii"), terminated=True) == [k for k in (0, 1) if terminated >> k & 1]
    assert ps.match(b"a\r\n\r\n", crlf=True, terminated=True) == 3


def _crlf_text(rng, lines, lone_leads=True):
    words = [b"a", b"b", b"\r", b"\r", b"\x82\xa0", b"c", b"\x00"] + [b"\x82"] * lone_leads
    ends = [b"\r\n", b"\r\n", b"\n", b"\r\r\n"]
    text = b"".join(b"".join(rng.choice(words) for _ in range(rng.randint(0, 5))) + rng.choice(ends)
                    for _ in range(lines))
    return text + rng.choice([b"", b"a\r", b"b"])


def test_crlf_lines_are_the_lines_without_their_cr():
    # With crlf, a text's lines are those of the same text with each CR LF
    # turned into a LF: the same numbers, bytes and masks, for every input
    # type, dense and sparse batches, and sets that report several patterns.
    rng = random.Random(11)
    for patterns in (["a"], ["a$"], [b"\r$", "^b"], ["^$", "c", b"\x82\xa0", "b$"]):
        ps = siftdll.compile(patterns)
        for lines, lone_leads in ((3, True), (30, False), (9000, True), (9000, False)):
            text = _crlf_text(rng, lines, lone_leads)
            plain = text.replace(b"\r\n", b"\n")
            expected = list(ps.lines(plain))
            assert lines < 100 or 0 < len(expected) < lines
            for make in (bytes, bytearray, lambda t: memoryview(bytearray(t))):
                assert list(ps.lines(make(text), crlf=True)) == expected, (patterns, lines, make)
            if not lone_leads:
                assert list(ps.lines(text.decode("cp932"), crlf=True)) == [
                    (n, line.decode("cp932"), mask) for n, line, mask in expected
                ]
            assert list(ps.lines(text, invert=True, crlf=True)) == list(ps.lines(plain, invert=True))
            assert list(ps.lines(text, crlf=True, max_count=7)) == expected[:7]
            assert ps.count(text, crlf=True) == len(expected)
            assert ps.count(text, invert=True, crlf=True) == ps.count(plain, invert=True)
            assert ps.match(text, crlf=True, terminated=True) == ps.match(plain, terminated=True)


def test_crlf_str_lines():
    ps = siftdll.compile(["\u30a8$", "^$"])
    text = "x\u30a8\r\n\r\n\u30a8\r\r\nq\u30a8\r"
    assert list(ps.lines(text)) == []
    assert list(ps.lines(text, crlf=True)) == [(1, "x\u30a8", 1), (2, "", 2)]
    assert list(ps.lines(text, crlf=True, invert=True)) == [(3, "\u30a8\r", 0), (4, "q\u30a8\r", 0)]


# (line, spans without crlf, spans with crlf) for the patterns below.
SPAN_PATTERNS = ["a+", b"\r", "b$"]
SPAN_CASES = [
    (b"aab\r\n", [(0, 2, 0), (3, 4, 1)], [(0, 2, 0), (2, 3, 2)]),
    (b"aab\n", [(0, 2, 0), (2, 3, 2)], [(0, 2, 0), (2, 3, 2)]),  # the newline ends the line
    (b"aab\r", [(0, 2, 0), (3, 4, 1)], [(0, 2, 0), (3, 4, 1)]),  # no LF: the CR is a character
    (b"b\r\r\n", [(1, 2, 1), (2, 3, 1)], [(1, 2, 1)]),
    (b"\n", [], []),
    (b"", [], []),
]


@pytest.mark.parametrize("line, plain, crlf", SPAN_CASES)
def test_finditer_takes_a_line_with_its_end(line, plain, crlf):
    ps = siftdll.compile(SPAN_PATTERNS)
    for make in (bytes, bytearray):
        assert [(s.start, s.end, s.pattern) for s in ps.finditer(make(line))] == plain
        found = list(ps.finditer(make(line), crlf=True))
        assert [(s.start, s.end, s.pattern) for s in found] == crlf
        assert all(s.text == line[s.start : s.end] for s in found)
    text = line.decode("ascii")
    assert [(s.start, s.end, s.pattern, s.text) for s in ps.finditer(text, crlf=True)] == [
        (a, b, p, text[a:b]) for a, b, p in crlf
    ]


def test_finditer_refuses_a_newline_inside_the_line():
    ps = siftdll.compile("a")
    for line in (b"a\nb", b"a\n\n", "a\r\nb\r\n", memoryview(bytearray(b"\na"))):
        with pytest.raises(ValueError, match="one line"):
            list(ps.finditer(line, crlf=True))


def test_search_file_crlf(tmp_path):
    rng = random.Random(3)
    text = _crlf_text(rng, 20000)
    ps = siftdll.compile(["a$", "^b"])
    expected = list(ps.lines(text.replace(b"\r\n", b"\n")))
    path = tmp_path / "dos.txt"
    path.write_bytes(text)
    assert list(ps.search_file(path, crlf=True)) == expected
    assert list(ps.search_file(path)) == list(ps.lines(text))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(text * 8,))
    writer.start()
    try:
        found = list(ps.search_file(fifo, crlf=True))
    finally:
        writer.join()
    assert found == list(ps.lines((text * 8).replace(b"\r\n", b"\n")))
