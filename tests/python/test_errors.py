"""Compile errors, encoding errors and bad arguments."""

import pytest

import siftdll
from siftdll import ErrorCode

# A bracket expression of 600 distinct double-byte characters (kanji from
# 0x889F on) needs more than the 511 class entries one pattern may have.
_MANY_KANJI = b"".join(bytes([0x88 + n // 94, 0x9F + n % 94]) for n in range(600))

# (patterns, code, index of the failing pattern, byte offset where the compiler stopped or None)
COMPILE_ERRORS = [
    ("[abc", ErrorCode.RE_ECLASSOPEN, 0, None),
    ("(ab", ErrorCode.RE_EPAREN, 0, 3),
    ("a)", ErrorCode.RE_ESYNTAX, 0, None),
    ("*a", ErrorCode.RE_ESYNTAX, 0, None),
    (["ok", "fine", "a(b"], ErrorCode.RE_EPAREN, 2, 3),
    (["(", "["], ErrorCode.RE_EPAREN, 0, None),  # the first failure is the one reported
    ("a" * 32748, ErrorCode.RE_ETOOBIG, 0, None),
    (b"[" + _MANY_KANJI + b"]", ErrorCode.RE_ETOOBIG, 0, None),
    ("a" * 600 + ".", ErrorCode.RE_ETOOBIG, 0, None),  # more than 511 nodes in one pattern
    ("(" * 600 + "a" + ")" * 600, ErrorCode.RE_ETOOBIG, 0, None),  # groups nested too deeply
    (["a", "b\x00c"], ErrorCode.RE_ENULBYTE, 1, 1),
    ([f"p{n}" for n in range(40)] + ["q("], ErrorCode.RE_EPAREN, 40, 2),
]


@pytest.mark.parametrize("patterns, code, index, offset", COMPILE_ERRORS)
def test_compile_error(patterns, code, index, offset):
    with pytest.raises(siftdll.PatternError) as caught:
        siftdll.compile(patterns)
    error = caught.value
    assert error.code == code
    assert error.index == index
    given = [patterns] if isinstance(patterns, (str, bytes)) else patterns
    assert error.pattern == given[index]
    if offset is not None:
        assert error.offset == offset
    assert 0 <= error.offset <= len(given[index])
    assert error.msg and error.msg in str(error)
    assert f"pattern {index}" in str(error)
    assert f"at byte {error.offset}" in str(error)
    assert isinstance(error, ValueError)


def test_messages_are_plain_words():
    with pytest.raises(siftdll.PatternError, match=r"pattern 0 '\(ab': a group opened by .\(. is not closed"):
        siftdll.compile("(ab")
    with pytest.raises(siftdll.PatternError, match=r"not closed by .\]."):
        siftdll.compile("[abc")


def test_the_old_limits_are_gone():
    # Sixteen patterns filled the old mask; a set has any number now, and
    # the mask grows with it.
    ps = siftdll.compile([f"p{n:02}" for n in range(16)])
    assert ps.match("p15 and p00") == 0x8001
    many = siftdll.compile([f"w{n:05}x" for n in range(10000)])
    assert len(many) == 10000
    assert many.which("w09999x\nw00017x w00003x") == [3, 17, 9999]
    assert many.match("w09999x") == 1 << 9999
    # Five patterns of 200 nodes each overflowed the old set's node table.
    assert siftdll.compile(["x" * 200 + ".", "y" * 200 + ".", "z" * 200 + "."]).which("z" * 201) == [2]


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


@pytest.mark.parametrize("patterns", [3, [b"a", 3], None])
def test_pattern_types(patterns):
    with pytest.raises(TypeError):
        siftdll.compile(patterns)


def test_text_types():
    ps = siftdll.compile("a")
    for bad in (3, None, [b"a"]):
        with pytest.raises(TypeError, match="text must be str or bytes"):
            ps.match(bad)
        with pytest.raises(TypeError, match="text must be str or bytes"):
            ps.lines(bad)
    with pytest.raises(ValueError, match="one line"):
        list(ps.finditer("a\nb"))
