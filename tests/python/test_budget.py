"""Matching within a small scratch budget: states are cleared, answers never change.

Sixteen unanchored two-character patterns over thousands of distinct random
lines need far more automaton states than a budget of a few tens of KiB
holds, so the scratch clears its states again and again, and finishes some
texts with the NFA simulation. Every answer must still be the answer of the
patterns matched line by line, which Python's own ``re`` computes here
independently (the patterns are plain ASCII and match no lead byte).
"""

import random
import re
import string

import pytest

import siftdll

LETTERS = string.ascii_lowercase
# The least budget grows with the set (the whole-text pre-search keeps an
# 8 KiB table of byte pairs); 40 KiB is still far below what these lines need.
SMALL = 40 * 1024


def _patterns():
    patterns = []
    for k in range(14):
        low, high = LETTERS[k], LETTERS[min(k + 9, 25)]
        other = LETTERS[(7 * k + 3) % 26]
        patterns.append(f"[{low}-{high}]{other}" if k % 2 == 0 else f"{other}[{low}-{high}]")
    # Two that never match this text but keep the automaton busy.
    patterns += ["q[a-z]*Z", "^AB"]
    return patterns


def _text(lines=3000, seed=5):
    """Random lines; every fifth ends in a lead byte, which the newline after it still ends."""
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


def _line_mask(patterns, line):
    return sum(1 << k for k, p in enumerate(patterns) if re.search(p.encode(), line))


PATTERNS = _patterns()
TEXT = _text()


def test_the_budget_is_exceeded_and_cleared():
    ps = siftdll.compile(PATTERNS, budget=SMALL)
    ps.match(TEXT)
    stats = ps.stats()
    assert stats["budget"] == SMALL
    assert stats["clears"] > 0
    assert stats["bytes"] <= SMALL


def test_match_equals_the_patterns_one_at_a_time():
    expected = 0
    for line in TEXT.split(b"\n"):
        expected |= _line_mask(PATTERNS, line)
    assert expected >> 15 == 1 and expected >> 14 & 1 == 0
    alone = 0
    for k, pattern in enumerate(PATTERNS):
        alone |= siftdll.compile(pattern).match(TEXT) << k
    assert alone == expected

    ps = siftdll.compile(PATTERNS, budget=SMALL)
    for _ in range(3):  # also when the states are full from the call before
        assert ps.match(TEXT) == expected
    assert ps.which(TEXT) == [k for k in range(16) if expected >> k & 1]


def test_lines_equal_the_patterns_line_by_line():
    lines = TEXT.split(b"\n")
    assert lines[-1] == b""
    expected = [
        (number, line, mask) for number, line in enumerate(lines[:-1], 1) if (mask := _line_mask(PATTERNS, line))
    ]
    for budget in (SMALL, 0):
        ps = siftdll.compile(PATTERNS, budget=budget)
        assert list(ps.lines(TEXT)) == expected


# '.*a' followed by nine "." needs a state for every recent pattern of a and
# b: 1024 of them, far more than a small budget holds.
BLOWUP = "a........."


def test_a_long_line_that_blows_up_the_automaton():
    rng = random.Random(11)
    long_line = "".join(rng.choice("ab") for _ in range(40000))
    ps = siftdll.compile([BLOWUP, "^b*$", "c"], budget=SMALL)
    text = "ok\n" + long_line + "\nzz\nc"
    assert ps.match(text) == 0b101
    assert [(m.number, m.mask) for m in ps.lines(text)] == [(2, 1), (4, 4)]
    assert ps.stats()["clears"] > 0
    # The set still answers ordinary texts.
    assert ps.match("xxxxaxxxxxxxxxx") == 1


def test_a_budget_too_small_is_refused():
    with pytest.raises(ValueError, match="budget"):
        siftdll.compile(PATTERNS, budget=64)
    with pytest.raises(ValueError, match="negative"):
        siftdll.compile("a", budget=-1)
