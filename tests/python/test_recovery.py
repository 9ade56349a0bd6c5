"""Matching when the library's fixed tables run out (codes 6 and 7).

Sixteen unanchored two-character patterns over thousands of distinct random
lines need more DFA states and list-pool slots than a set has, so the library
answers 0 with REERRNO 6 or 7 part way through. The binding must then give
exactly the answer of the patterns matched line by line, which Python's own
``re`` computes here independently (the patterns are plain ASCII, and no
pattern can match a lead byte or a newline).
"""

import random
import re
import string

import pytest

import siftdll

LETTERS = string.ascii_lowercase


def _patterns():
    patterns = []
    for k in range(14):
        low, high = LETTERS[k], LETTERS[min(k + 9, 25)]
        other = LETTERS[(7 * k + 3) % 26]
        patterns.append(f"[{low}-{high}]{other}" if k % 2 == 0 else f"{other}[{low}-{high}]")
    # Two that never match this text but keep the automaton busy, one of
    # which would match if a newline after a lead byte were taken for a line end.
    patterns += ["q[a-z]*Z", "^AB"]
    return patterns


def _text(lines=3000, seed=5):
    """Random lines, short enough for one line to fit the tables; every fifth
    ends in a lead byte, which takes the newline after it."""
    rng = random.Random(seed)
    out = []
    for n in range(lines):
        line = "".join(rng.choice(LETTERS) for _ in range(rng.randint(3, 16))).encode()
        if n % 5 == 4 and n < lines - 1:
            line += b"\x82"
        elif n % 5 == 0 and n:
            line = b"AB" + line
        out.append(line)
    return b"\n".join(out) + b"\n"


def _scanner_lines(data):
    """The lines as the library's scanner reads them, byte by byte."""
    lines, start, i = [], 0, 0
    while i < len(data):
        byte = data[i]
        if 0x81 <= byte <= 0x9F or 0xE0 <= byte <= 0xFC:
            i += 2
        elif byte == 0x0A:
            lines.append(data[start:i])
            i += 1
            start = i
        else:
            i += 1
    lines.append(data[start:])
    return lines


def _line_mask(patterns, line):
    return sum(1 << k for k, p in enumerate(patterns) if re.search(p.encode(), line))


PATTERNS = _patterns()
TEXT = _text()


def test_the_tables_do_run_out():
    ps = siftdll.compile(PATTERNS)
    lib = siftdll._native.library()
    with siftdll._lock:
        ps._use()
        assert lib.REEXEC(TEXT) == 0
        assert lib.REERRNO() in (siftdll.RE_ELISTFULL, siftdll.RE_ESTATEFULL)


def test_match_equals_the_patterns_one_at_a_time():
    lines = _scanner_lines(TEXT)
    expected = 0
    for line in lines:
        expected |= _line_mask(PATTERNS, line)
    assert expected >> 14 == 0  # the last two patterns match nowhere
    alone = 0
    for k, pattern in enumerate(PATTERNS):
        alone |= siftdll.compile(pattern).match(TEXT) << k
    assert alone == expected

    ps = siftdll.compile(PATTERNS)
    for _ in range(3):  # also when the tables are full from the call before
        assert ps.match(TEXT) == expected
    assert ps.recoveries > 0
    assert ps.which(TEXT) == [k for k in range(16) if expected >> k & 1]


def test_lines_equal_the_patterns_line_by_line():
    lines = _scanner_lines(TEXT)
    assert lines[-1] == b""
    expected = [
        (number, line, mask)
        for number, line in enumerate(lines[:-1], 1)
        if (mask := _line_mask(PATTERNS, line))
    ]
    ps = siftdll.compile(PATTERNS)
    assert list(ps.lines(TEXT)) == expected
    assert ps.recoveries > 0


def test_str_text_recovers_too():
    text = TEXT.replace(b"\x82", b"").decode("ascii")
    ps = siftdll.compile(PATTERNS)
    expected = 0
    for line in text.split("\n"):
        expected |= _line_mask(PATTERNS, line.encode())
    assert ps.match(text) == expected
    assert ps.recoveries > 0


def test_ordinary_texts_after_a_recovery():
    ps = siftdll.compile(PATTERNS)
    ps.match(TEXT)
    assert ps.match("ab\nzz") == _line_mask(PATTERNS, b"ab") | _line_mask(PATTERNS, b"zz")
    assert ps.match("AB") == 1 << 15


# '.*a' followed by nine "." needs a DFA state for every recent pattern of a
# and b: 1024, more than the 512 a set has. Short lines need few states each.
BLOWUP = "a........."


def _ab_line(rng, length):
    return "".join(rng.choice("ab") for _ in range(length))


def test_short_lines_are_recovered_one_by_one():
    rng = random.Random(3)
    lines = [_ab_line(rng, 12) for _ in range(2000)]
    text = "\n".join(lines)
    ps = siftdll.compile([BLOWUP, "^bbbbbbbbbbbb$", "c"])
    expected = 0
    for line in lines:
        expected |= _line_mask(ps.patterns, line.encode())
    assert ps.match(text) == expected
    assert ps.recoveries > 0
    assert [m.number for m in ps.lines(text)] == [
        n for n, line in enumerate(lines, 1) if _line_mask(ps.patterns, line.encode())
    ]


def test_a_line_that_cannot_be_matched_raises():
    rng = random.Random(11)
    long_line = _ab_line(rng, 4000)
    ps = siftdll.compile(BLOWUP)
    text = "ok\n" + long_line + "\nzz"
    with pytest.raises(siftdll.MatchError) as caught:
        ps.match(text)
    error = caught.value
    assert error.line_number == 2
    assert error.line == long_line.encode()
    assert error.code in (siftdll.RE_ELISTFULL, siftdll.RE_ESTATEFULL)
    assert "line 2 cannot be matched" in str(error)
    with pytest.raises(siftdll.MatchError, match="line 2 "):
        list(ps.lines(text))
    # The set still answers ordinary texts.
    assert ps.match("xxxxaxxxxxxxxxx") == 1


# (data, the offsets of the newlines that end a line)
LINE_END_CASES = [
    (b"", []),
    (b"a\nb\n", [1, 3]),
    (b"\x82\n", []),  # second byte of a pair
    (b"\x82\x82\n", [2]),  # the pair is 82 82; the newline ends the line
    (b"\x82\x82\x82\n", []),
    (b"a\x82\xa0\n", [3]),
    (b"\x83\x5c\n\x82\n\n", [2, 5]),
    (b"\x82\x00\n", [2]),  # NUL ends the fragment; the newline is read afresh
    (b"\xa0\n\xfd\n\x80\n", [1, 3, 5]),  # single-byte characters outside the lead class
]


@pytest.mark.parametrize("data, ends", LINE_END_CASES)
def test_line_ends_as_the_scanner_sees_them(data, ends):
    assert siftdll._line_ends(data) == ends
