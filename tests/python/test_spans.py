"""finditer: the spans of a line, as a -o search prints them."""

import random

import pytest

import siftdll

LEAD = set(range(0x81, 0xA0)) | set(range(0xE0, 0xFD))

# (patterns, line, [(start, end, pattern)]) in bytes.
KNOWN = [
    (["ab*", "b+", "^x", "y$", "a*"], b"xabbbcbby", [(0, 1, 2), (1, 5, 0), (6, 8, 1), (8, 9, 3)]),
    (["ab*", "b+", "^x", "y$", "a*"], b"yxy", [(2, 3, 3)]),
    ([b"\x82\xa0."], b"\x82\xa0\x82\xa0\x82\xa0", [(0, 4, 0)]),
    ([b"\x82\xa0."], b"a\x82\xa0\x82", [(1, 4, 0)]),  # the lone lead byte is one character
    (["A"], b"\x83\x41A", [(2, 3, 0)]),  # never inside a double-byte character
    (["a*"], b"bbb", []),  # no empty spans
    (["b", "[a-c]"], b"abc", [(0, 1, 1), (1, 2, 0), (2, 3, 1)]),  # the lowest pattern of the longest
    (["a.c"], b"a\x00c", [(0, 3, 0)]),
]


@pytest.mark.parametrize("patterns, line, spans", KNOWN)
def test_known_spans(patterns, line, spans):
    ps = siftdll.compile(patterns)
    found = list(ps.finditer(line))
    assert [(s.start, s.end, s.pattern) for s in found] == spans
    assert [s.text for s in found] == [line[a:b] for a, b, _ in spans]


def test_str_line_counts_characters():
    ps = siftdll.compile(["\u30a8\u30e9\u30fc", "[0-9]+"])
    line = "\u65e5\u672c 42 \u30a8\u30e9\u30fc 7"
    found = list(ps.finditer(line))
    assert found == [(3, 5, 1, "42"), (6, 9, 0, "\u30a8\u30e9\u30fc"), (10, 11, 1, "7")]
    assert all(line[s.start : s.end] == s.text for s in found)


def test_many_spans_in_a_long_line():
    ps = siftdll.compile("ab")
    line = b"ab-" * 5000
    found = list(ps.finditer(line))
    assert [(s.start, s.end) for s in found] == [(3 * k, 3 * k + 2) for k in range(5000)]
    assert list(ps.finditer(bytearray(line)))[-1] == (14997, 14999, 0, b"ab")


def test_spans_of_the_lines_of_a_text():
    ps = siftdll.compile(["b+", "^c"])
    text = "abba\nxyz\ncbb\n"
    out = [(m.number, s.start, s.end, s.pattern) for m in ps.lines(text) for s in ps.finditer(m.line)]
    assert out == [(1, 1, 3, 0), (3, 0, 1, 1), (3, 1, 3, 0)]


def _boundaries(line):
    bounds, i = [], 0
    while i < len(line):
        bounds.append(i)
        i += 2 if line[i] in LEAD and i + 1 < len(line) else 1
    bounds.append(len(line))
    return bounds


def _reference_spans(patterns, line):
    """From each character boundary the longest end at which some pattern
    matches exactly, through whole-line matches of the patterns anchored
    at both ends (the reference of the library's own tests)."""
    whole = siftdll.compile([b"^(" + p + b")$" for p in patterns])
    bounds = _boundaries(line)
    out, b = [], 0
    while b + 1 < len(bounds):
        for e in range(len(bounds) - 1, b, -1):
            which = whole.which(line[bounds[b] : bounds[e]])
            if which:
                out.append((bounds[b], bounds[e], which[0]))
                b = e
                break
        else:
            b += 1
    return out


def _closes_early(pattern):
    """Whether a ")" closes the pattern's own group, which makes it a whole-line
    pattern whose span is the line: the reference is for the rest."""
    depth = 0
    for ch in pattern:
        depth += 1 if ch == ord("(") else -1 if ch == ord(")") else 0
        if depth < 0:
            return True
    return False


def test_spans_against_the_reference_on_random_cases():
    rng = random.Random(17)
    units = [b"a", b"b", b".", b"*", b"+", b"?", b"|", b"(", b")", b"[ab]", b"\x82\xa0", b"\x83\x61"]
    checked = 0
    while checked < 300:
        patterns = [b"".join(rng.choice(units) for _ in range(rng.randint(1, 5))) for _ in range(rng.randint(1, 3))]
        try:
            ps = siftdll.compile(patterns)
        except siftdll.PatternError:
            continue
        if any(_closes_early(p) for p in patterns):
            continue
        line = b"".join(rng.choice([b"a", b"b", b"\x82\xa0", b"\x83\x61", b"\x81"]) for _ in range(rng.randint(0, 10)))
        got = [(s.start, s.end, s.pattern) for s in ps.finditer(line)]
        assert got == _reference_spans(patterns, line), (patterns, line)
        checked += 1
