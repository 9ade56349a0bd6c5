"""Compile errors, encoding errors and bad arguments."""

import pytest

import siftdll
from siftdll import ErrorCode

# A bracket expression of 600 distinct double-byte characters (kanji from
# 0x889F on) needs more than the 511 class entries a set has.
_MANY_KANJI = b"".join(bytes([0x88 + n // 94, 0x9F + n % 94]) for n in range(600))

# (patterns, code, index of the failing pattern)
COMPILE_ERRORS = [
    ("[abc", ErrorCode.RE_ECLASSOPEN, 0),
    ("(ab", ErrorCode.RE_EPAREN, 0),
    ("a)", ErrorCode.RE_ESYNTAX, 0),
    ("*a", ErrorCode.RE_ESYNTAX, 0),
    (["ok", "fine", "a(b"], ErrorCode.RE_EPAREN, 2),
    (["(", "["], ErrorCode.RE_EPAREN, 0),  # the first failure is the one reported
    ("a" * 32748, ErrorCode.RE_ENOMEM, 0),
    ("a" * 32748 + ".", ErrorCode.RE_ENOMEM, 0),
    (b"[" + _MANY_KANJI + b"]", ErrorCode.RE_ECLASSFULL, 0),
    ("a" * 600 + ".", ErrorCode.RE_ENODEFULL, 0),  # more than 512 nodes
    (["x" * 200 + ".", "y" * 200 + ".", "z" * 200 + "."], ErrorCode.RE_ENODEFULL, 2),  # the set's nodes
    ("(" * 600 + "a" + ")" * 600, ErrorCode.RE_ENODEFULL, 0),  # groups nested too deeply
    ([f"p{n}" for n in range(17)], ErrorCode.RE_ETOOMANY, 16),
]


@pytest.mark.parametrize("patterns, code, index", COMPILE_ERRORS)
def test_compile_error(patterns, code, index):
    with pytest.raises(siftdll.PatternError) as caught:
        siftdll.compile(patterns)
    error = caught.value
    assert error.code == code
    assert error.index == index
    given = [patterns] if isinstance(patterns, (str, bytes)) else patterns
    assert error.pattern == given[index]
    assert error.msg in str(error)
    assert f"pattern {index}" in str(error)
    assert isinstance(error, ValueError)


def test_messages_are_plain_words():
    with pytest.raises(siftdll.PatternError, match=r"pattern 0 '\(ab': a group opened by '\(' is not closed"):
        siftdll.compile("(ab")
    with pytest.raises(siftdll.PatternError, match="not closed by ']'"):
        siftdll.compile("[abc")
    with pytest.raises(siftdll.PatternError, match="at most 16"):
        siftdll.compile(["a"] * 17)


def test_sixteen_patterns_are_fine():
    ps = siftdll.compile([f"p{n:02}" for n in range(16)])
    assert ps.match("p15 and p00") == 0x8001


def test_a_failed_compile_leaves_other_sets_usable():
    ps = siftdll.compile("a+b")
    assert ps.match("xaab") == 1
    with pytest.raises(siftdll.PatternError):
        siftdll.compile("a(")
    assert ps.match("xaab") == 1
    assert ps.match("xb") == 0


def test_unencodable_pattern_names_the_character():
    with pytest.raises(UnicodeEncodeError) as caught:
        siftdll.compile(["ok", "price \u20ac"])
    error = caught.value
    assert error.encoding == "cp932"
    assert (error.start, error.object[error.start]) == (6, "\u20ac")
    assert "U+20AC EURO SIGN" in str(error)
    assert "pattern 1" in str(error)


def test_unencodable_text_names_the_character():
    ps = siftdll.compile("a")
    with pytest.raises(UnicodeEncodeError, match=r"text holds U\+00A5 YEN SIGN"):
        ps.match("a \u00a5")
    with pytest.raises(UnicodeEncodeError, match="U\\+00A5"):
        list(ps.lines("a \u00a5"))


@pytest.mark.parametrize("patterns", [[], ()])
def test_no_pattern(patterns):
    with pytest.raises(ValueError, match="at least one pattern"):
        siftdll.compile(patterns)


def test_nul_in_a_pattern():
    with pytest.raises(ValueError, match="pattern 1 .*NUL"):
        siftdll.compile(["a", "b\x00c"])


@pytest.mark.parametrize("patterns", [3, [b"a", 3], None])
def test_pattern_types(patterns):
    with pytest.raises(TypeError):
        siftdll.compile(patterns)


def test_text_types():
    ps = siftdll.compile("a")
    with pytest.raises(TypeError, match="text must be str or bytes"):
        ps.match(3)
