"""Masks, which() and lines() on bytes and str texts."""

import array
import random

import pytest

import siftdll

# (patterns, text, mask); texts are bytes in Shift-JIS.
MASK_CASES = [
    # One pattern, anywhere in a line, anchored, or nowhere.
    ("abc", b"xxabcxx", 1),
    ("abc", b"ab\nc", 0),
    ("^ab", b"ab\nxab", 1),
    ("^ab", b"xab\nxxab", 0),
    ("ab$", b"xab\nabx", 1),
    ("a+b", b"cccaaab", 1),
    ("a(b|c)d", b"acd", 1),
    ("[0-9]+x", b"12x", 1),
    # "^" first and "$" last anchor the whole pattern; elsewhere they are characters.
    ("^a|b", b"xb", 0),
    ("^a|b", b"bx", 1),
    ("a|b$", b"ax", 0),
    ("a$|b", b"xa", 0),
    ("a$|b", b"xa$", 1),
    ("x^y", b"x^y", 1),
    # A metacharacter-free pattern is matched line by line too: it never
    # spans a newline.
    ("b\nc", b"ab\ncd", 0),
    # Sets: each pattern owns its bit.
    (["a+", "b+", "c+"], b"xb\nc", 6),
    (["[ab]", "[xy]"], b"a\nx", 3),
    (["^$", "q"], b"abc\n", 1),  # the line after a final newline is empty
    (["^$", "q"], b"abc", 0),
    (["^$"], b"", 1),  # the empty text is one empty line
    ([""], b"anything", 1),  # the empty pattern matches every line
    (["one", "two", "three", "four"], b"three\nfour\n", 12),
    # Shift-JIS: a lead byte and the byte after it are one character.
    ("A", b"\x83\x41", 0),  # the katakana A, whose second byte is "A"
    ("[A-Z]", b"\x83\x41", 0),
    ("\\\\", b"\x83\x5c", 0),  # the second byte of katakana so is not a backslash
    (b"\x83\x5c", b"x\x83\x5cx", 1),  # ... nor an escape in a pattern
    (b"^.$", b"\x82\xa0", 1),  # "." takes the whole pair
    (b"^..$", b"\x82\xa0", 0),
    (b"^ab", b"x\x82\nab", 1),  # a newline ends the line, also right after a lead byte
    (b"b$", b"x\x82\nab", 1),
    (b"^.$", b"x\n\x82\ny", 1),  # ... and the lead byte stands alone
    (b"b$", b"ab\x82", 0),  # a lead byte at the very end is a character of its own
    # Sets of more than sixteen: the mask grows.
    ([f"k{n}x" for n in range(70)], b"k69x\nk3x", (1 << 69) | (1 << 3)),
]


@pytest.mark.parametrize("patterns, text, mask", MASK_CASES)
def test_mask(patterns, text, mask):
    ps = siftdll.compile(patterns)
    assert ps.match(text) == mask
    assert ps.which(text) == [k for k in range(len(ps)) if mask >> k & 1]


# (patterns, text as str, mask): str is encoded to code page 932 first.
STR_CASES = [
    ("\u30a8\u30e9\u30fc", "2024 \u30a8\u30e9\u30fc: disk", 1),  # "error" in katakana
    ("^\u30a8", "x\u30a8", 0),
    ("\u8868", "\u8868\u793a", 1),  # a kanji whose second byte is 0x5C
    ("[\u3041-\u3093]+$", "abc\u3042\u3044", 1),  # a class of hiragana
    ("[\u3041-\u3093]", "\u30a2\u30a4", 0),  # katakana lie outside it
    ("A", "\u30a2", 0),
    (["\u6771\u4eac", "\u5927\u962a"], "\u5927\u962a\u5e9c\n", 2),
]


@pytest.mark.parametrize("patterns, text, mask", STR_CASES)
def test_str_text_and_patterns(patterns, text, mask):
    assert siftdll.compile(patterns).match(text) == mask
    # The same through bytes.
    encoded = [p.encode("cp932") for p in ([patterns] if isinstance(patterns, str) else patterns)]
    assert siftdll.compile(encoded).match(text.encode("cp932")) == mask


def test_bytes_like_texts():
    ps = siftdll.compile(b"ab")
    for text in (b"xab", bytearray(b"xab"), memoryview(b"xab"), memoryview(bytearray(b"xab")),
                 memoryview(b"--xab--")[2:5], array.array("B", b"xab"), array.array("H", [0x6178, 0x62])):
        assert ps.match(text) == 1, text
        assert [m.line for m in ps.lines(text)] == [bytes(memoryview(text).cast("B"))]


IGNORE_CASE_CASES = [
    ("abc", "xABCx", 1),
    ("ABC", "xabcx", 1),
    ("a[b-c]", "AC", 1),
    ("a", "\uff21", 0),  # full-width A is a double-byte character: never folded
    (b"\x83\x61", b"\x83\x41", 0),  # nor is a second byte in the range a-z
    (b"\x83\x61", b"\x83\x61", 1),
]


@pytest.mark.parametrize("pattern, text, mask", IGNORE_CASE_CASES)
def test_ignore_case(pattern, text, mask):
    assert siftdll.compile(pattern, ignore_case=True).match(text) == mask


def test_case_matters_by_default():
    assert siftdll.compile("abc").match("ABC") == 0


def test_lines_bytes():
    ps = siftdll.compile([b"^a", b"b$"])
    text = b"ax\nxb\nzzz\nab\n"
    assert list(ps.lines(text)) == [(1, b"ax", 1), (2, b"xb", 2), (4, b"ab", 3)]


def test_lines_str_gives_the_original_str():
    # U+301C (wave dash) encodes to the code of U+FF5E and decodes to it, so
    # a line rebuilt from bytes would differ: lines() returns the caller's str.
    ps = siftdll.compile("\u30a8")
    text = "a\n\u301c\u30a8\nb\n\u30a8"
    found = list(ps.lines(text))
    assert found == [(2, "\u301c\u30a8", 1), (4, "\u30a8", 1)]
    assert all(type(m.line) is str for m in found)


def test_line_match_fields():
    (m,) = siftdll.compile(["x", "y", "z"]).lines("--\nxz")
    assert (m.number, m.line, m.mask, m.which) == (2, "xz", 5, [0, 2])
    number, line, mask = m
    assert (number, line, mask) == (2, "xz", 5)


def test_lines_final_newline_and_empty_text():
    ps = siftdll.compile("^$")
    assert list(ps.lines(b"a\n\nb\n")) == [(2, b"", 1)]
    assert list(ps.lines(b"")) == []
    assert list(ps.lines(b"a\n")) == []
    assert ps.match(b"a\n") == 1  # match() follows the library: the final empty line counts


def test_lines_split_at_every_newline():
    ps = siftdll.compile(b"b")
    assert list(ps.lines(b"x\x82\nab\ncb")) == [(2, b"ab", 1), (3, b"cb", 1)]
    assert list(ps.lines(b"\x82\x82\nb")) == [(2, b"b", 1)]


def test_lines_invert_and_max_count():
    ps = siftdll.compile(["a", "b"])
    text = "a\nc\nb\nd\nab\n"
    assert list(ps.lines(text, invert=True)) == [(2, "c", 0), (4, "d", 0)]
    assert list(ps.lines(text, max_count=2)) == [(1, "a", 1), (3, "b", 2)]
    assert list(ps.lines(text, invert=True, max_count=1)) == [(2, "c", 0)]
    assert list(ps.lines(text, max_count=0)) == []
    assert list(ps.lines("", invert=True)) == []
    assert list(ps.lines("x", invert=True)) == [(1, "x", 0)]


def test_lines_many_blocks():
    # More lines than one batch holds, and more patterns than one batch's
    # pattern array when every line matches several.
    text = "".join(f"line {n}\n" if n % 97 else f"hit {n}\n" for n in range(1, 20001))
    ps = siftdll.compile(["^hit", "7$"])
    found = list(ps.lines(text))
    expected = []
    for number, line in enumerate(text.splitlines(), 1):
        mask = (1 if line.startswith("hit") else 0) | (2 if line.endswith("7") else 0)
        if mask:
            expected.append((number, line, mask))
    assert found == expected


# NUL is an ordinary character, in texts and for "." and negated classes.
NUL_CASES = [
    ("bc", b"ab\x00cd", 0),
    ("b.c", b"ab\x00cd", 1),
    ("[^x]c", b"ab\x00cd", 1),
    ("^cd", b"ab\x00cd", 0),
    ("b$", b"ab\x00cd", 0),
    ("a.*d", b"ab\x00cd", 1),
    (b"^\x82.b$", b"\x82\x00b", 0),  # a lead byte takes the NUL as its second byte
    (b"^.b$", b"\x82\x00b", 1),
    (["x", "y"], b"\x00\x00x\nq\x00y", 3),
]


@pytest.mark.parametrize("pattern, text, mask", NUL_CASES)
def test_nul_is_an_ordinary_character(pattern, text, mask):
    assert siftdll.compile(pattern).match(text) == mask


def test_nul_in_lines():
    ps = siftdll.compile("b.c")
    assert list(ps.lines(b"x\nab\x00cd\ny")) == [(2, b"ab\x00cd", 1)]


def test_patterns_and_repr():
    ps = siftdll.compile(["a", b"b"], ignore_case=True)
    assert ps.patterns == ("a", b"b")
    assert ps.ignore_case is True
    assert len(ps) == 2
    assert repr(ps) == "siftdll.compile(['a', b'b'], ignore_case=True)"
    assert repr(siftdll.compile("a")) == "siftdll.compile('a', ignore_case=False)"


def test_lines_agree_with_the_whole_text_scan():
    # lines() and match() are two scans of the library; on texts full of lead
    # bytes, newlines, NULs and 0x5C the masks of the lines add up to the
    # mask of the text, and each line is the text split at every newline.
    rng = random.Random(2)
    alphabet = [b"a", b"b", b"\n", b"\x82", b"\x82\xa0", b"\x83\x5c", b"\\", b"\xa0", b"\x00", b"\xfc", b"\x80"]
    sets = [["a"], ["^b"], ["a$"], [b"\x82\xa0"], ["^$"], [b"[^a]b", "\\\\", b"\xa0$", "^a", "b"]]
    for patterns in sets:
        ps = siftdll.compile(patterns)
        for _ in range(300):
            text = b"".join(rng.choice(alphabet) for _ in range(rng.randint(0, 16)))
            mask = 0
            pieces = text.split(b"\n")
            for match in ps.lines(text):
                mask |= match.mask
                assert match.line == pieces[match.number - 1]
            if not text or text.endswith(b"\n"):
                mask |= ps.match(b"")  # the empty line after a final newline
            assert ps.match(text) == mask, (patterns, text)


def test_lines_in_batches_of_every_density():
    # Over more lines than one batch holds, in stretches where every line,
    # every other line, one in fifty or no line matches, each input type
    # gives each matching line with its number, bytes and mask; lines that
    # match several patterns get the union of their bits, also in a set too
    # large for the table of bits.
    rng = random.Random(5)
    words = [b"a", b"b", b"ab", b"\x82\xa0", b"c"]
    lines = []
    for every in (1, 2, 50, 0, 1, 3):
        for k in range(3000):
            hit = every and k % every == 0
            lines.append(rng.choice(words[:4]) * rng.randint(1, 3) if hit else b"c" * rng.randint(0, 5))
    text = b"\n".join(lines) + b"\n"
    many: list = ["a", "b", b"\x82\xa0"] + [f"z{k}q" for k in range(1100)] + ["ab"]
    for patterns in (["a"], ["a", b"\x82\xa0"], ["a", "b", b"\x82\xa0", "ab"], many):
        ps = siftdll.compile(patterns)
        expected = [(n, line, ps.match(line)) for n, line in enumerate(lines, 1) if ps.match(line)]
        assert sum(1 for _ in expected) > 4096
        assert len(patterns) <= 2 or any(bin(mask).count("1") > 1 for _, _, mask in expected)
        for make in (bytes, bytearray, lambda t: memoryview(bytearray(t))):
            assert list(ps.lines(make(text))) == expected, (len(patterns), make)
        assert list(ps.lines(text.decode("cp932"))) == [(n, line.decode("cp932"), mask) for n, line, mask in expected]
        assert list(ps.lines(text, max_count=5000)) == expected[:5000]


def test_count_is_the_number_of_lines():
    rng = random.Random(7)
    alphabet = [b"a", b"b", b"\n", b"\n", b"\x82\xa0", b"\x00"]
    for patterns in (["a"], ["^b", b"\x82\xa0$"], ["^$"]):
        ps = siftdll.compile(patterns)
        for _ in range(200):
            text = b"".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30)))
            for invert in (False, True):
                for max_count in (None, 0, 1, 3):
                    expected = sum(1 for _ in ps.lines(text, invert=invert, max_count=max_count))
                    assert ps.count(text, invert=invert, max_count=max_count) == expected
    big = b"a\nb\n" * 5000
    ps = siftdll.compile("a")
    assert ps.count(big) == 5000
    assert ps.count(bytearray(big), invert=True) == 5000
    assert ps.count(big.decode("ascii"), max_count=4097) == 4097
