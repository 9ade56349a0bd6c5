"""Test the lines of Shift-JIS texts against a set of up to sixteen patterns.

A thin layer over libsiftdll.so, read like Python's own ``re``::

    import siftdll

    ps = siftdll.compile(["error", r"^[0-9]+:", "timeout"], ignore_case=True)
    ps.match(text)        # 0b101: bit k is set when pattern k matches some line
    ps.which(text)        # [0, 2]
    for number, line, mask in ps.lines(text):
        print(number, line)

Texts and patterns are ``bytes`` in Shift-JIS (code page 932), taken as they
are, or ``str``, encoded to code page 932 first. A line is what lies between
two newline bytes; a pattern matches a line when it occurs anywhere in it,
unless it is anchored with "^" as its first or "$" as its last character
(which anchor the whole pattern; elsewhere they are ordinary characters).

Every pattern set, of one pattern or of sixteen, is compiled through the
library's set entry points, so every pattern is matched line by line by the
automaton; the library's literal mode (which searches a metacharacter-free
pattern across line ends) is never used.

The library holds one compiled set for the whole process. This module keeps
track of which ``PatternSet`` it last compiled there, compiles another one
afresh when that one is used, and serialises every call with one lock, so
``PatternSet`` objects may be used from any number of threads. When the
library's fixed tables run out during a match, the set is compiled afresh and
the text is matched again in smaller pieces split at line ends, down to single
lines, so a full table never turns into a wrong "no match".

A NUL byte cannot be handed to the library, which takes it as the end of the
text. This module therefore splits a text at each NUL and matches the pieces
separately: a NUL ends a line fragment, as a newline ends a line, for every
pattern ("^" and "$" included), a match never spans a NUL, and a NUL does not
count as a line end for line numbers. Patterns may not contain NUL.
"""

from __future__ import annotations

import enum
import itertools
import os
import threading
import unicodedata
from typing import Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native

__all__ = [
    "ENCODING",
    "ENV_VAR",
    "MAX_PATTERNS",
    "MAX_PATTERN_BYTES",
    "ErrorCode",
    "LineMatch",
    "MatchError",
    "PatternError",
    "PatternSet",
    "RE_ECLASSFULL",
    "RE_ECLASSOPEN",
    "RE_ENOMEM",
    "RE_EPAREN",
    "RE_ESYNTAX",
    "RE_ELISTFULL",
    "RE_ESTATEFULL",
    "RE_ENODETYPE",
    "RE_ENODEFULL",
    "RE_ETOOMANY",
    "compile",
    "library_path",
]

__version__ = "1.0.0"

#: The codec that turns ``str`` patterns and texts into the library's bytes.
ENCODING = "cp932"
#: The environment variable naming the libsiftdll.so to load.
ENV_VAR = _native.ENV_VAR
#: A set holds at most this many patterns (the mask has 16 bits).
MAX_PATTERNS = 16
#: The library refuses a pattern longer than this many bytes.
MAX_PATTERN_BYTES = 32747

Pattern = Union[str, bytes]
Text = Union[str, bytes, bytearray, memoryview]


class ErrorCode(enum.IntEnum):
    """The library's error codes, as include/siftdll.h names them."""

    RE_ECLASSFULL = 1
    RE_ECLASSOPEN = 2
    RE_ENOMEM = 3
    RE_EPAREN = 4
    RE_ESYNTAX = 5
    RE_ELISTFULL = 6
    RE_ESTATEFULL = 7
    RE_ENODETYPE = 8
    RE_ENODEFULL = 9
    RE_ETOOMANY = 10


RE_ECLASSFULL = ErrorCode.RE_ECLASSFULL
RE_ECLASSOPEN = ErrorCode.RE_ECLASSOPEN
RE_ENOMEM = ErrorCode.RE_ENOMEM
RE_EPAREN = ErrorCode.RE_EPAREN
RE_ESYNTAX = ErrorCode.RE_ESYNTAX
RE_ELISTFULL = ErrorCode.RE_ELISTFULL
RE_ESTATEFULL = ErrorCode.RE_ESTATEFULL
RE_ENODETYPE = ErrorCode.RE_ENODETYPE
RE_ENODEFULL = ErrorCode.RE_ENODEFULL
RE_ETOOMANY = ErrorCode.RE_ETOOMANY

_DESCRIPTIONS = {
    ErrorCode.RE_ECLASSFULL: "the bracket expressions of the set need more than the 511 class entries it has",
    ErrorCode.RE_ECLASSOPEN: "a bracket expression is not closed by ']'",
    ErrorCode.RE_ENOMEM: f"the pattern is longer than {MAX_PATTERN_BYTES} bytes, or memory ran out",
    ErrorCode.RE_EPAREN: "a group opened by '(' is not closed by ')'",
    ErrorCode.RE_ESYNTAX: "syntax error: an operator or ')' stands where it cannot",
    ErrorCode.RE_ELISTFULL: "the automaton's list pool is full",
    ErrorCode.RE_ESTATEFULL: "all 512 automaton states are in use",
    ErrorCode.RE_ENODETYPE: "the automaton met a node of no consuming kind",
    ErrorCode.RE_ENODEFULL: "the pattern set is too complex: it needs more than 512 automaton nodes, "
    "or groups nest more than 512 deep",
    ErrorCode.RE_ETOOMANY: f"too many patterns: a set holds at most {MAX_PATTERNS}",
}

# The codes with which a match runs out of room; the set is then compiled
# afresh and the text matched again in smaller pieces.
_OUT_OF_ROOM = (ErrorCode.RE_ELISTFULL, ErrorCode.RE_ESTATEFULL)

# Lines that lines() hands to the library as one text before it looks at
# them one by one: a block without a match costs one call instead of 64.
_BLOCK_LINES = 64


def _describe(code: int) -> str:
    try:
        return _DESCRIPTIONS[ErrorCode(code)]
    except ValueError:
        return f"unknown error code {code}"


def _shorten(pattern: Pattern, limit: int = 60) -> str:
    text = repr(pattern)
    return text if len(text) <= limit else text[: limit - 4] + "...'"


class PatternError(ValueError):
    """A pattern that the library refused to compile.

    ``code`` is the library's error code (an ``ErrorCode``), ``pattern`` the
    pattern as it was given, ``index`` its position in the set (from 0) and
    ``msg`` the reason in plain words.
    """

    def __init__(self, code: int, pattern: Pattern, index: int) -> None:
        self.code = ErrorCode(code) if code in ErrorCode._value2member_map_ else code
        self.pattern = pattern
        self.index = index
        self.msg = _describe(code)
        super().__init__(f"pattern {index} {_shorten(pattern)}: {self.msg} (code {int(code)})")


class MatchError(RuntimeError):
    """A line that the library cannot match even on a freshly compiled set.

    ``code`` is the library's error code, ``line_number`` the number of the
    line in the text (from 1) and ``line`` its bytes.
    """

    def __init__(self, code: int, line_number: int, line: bytes) -> None:
        self.code = ErrorCode(code) if code in ErrorCode._value2member_map_ else code
        self.line_number = line_number
        self.line = line
        self.msg = _describe(code)
        super().__init__(
            f"line {line_number} cannot be matched even on a freshly compiled set: "
            f"{self.msg} (code {int(code)})"
        )


class LineMatch(NamedTuple):
    """A matching line: its number (from 1), its text and the mask of the patterns it matches."""

    number: int
    line: Union[str, bytes]
    mask: int

    @property
    def which(self) -> List[int]:
        """The indices of the patterns that match this line."""
        return _indices(self.mask)


def _indices(mask: int) -> List[int]:
    return [k for k in range(MAX_PATTERNS) if mask >> k & 1]


def _encode(value: object, what: str) -> bytes:
    """Returns the Shift-JIS bytes of a str or bytes-like pattern or text."""
    if isinstance(value, str):
        try:
            return value.encode(ENCODING)
        except UnicodeEncodeError as error:
            char = error.object[error.start]
            name = unicodedata.name(char, "")
            raise UnicodeEncodeError(
                error.encoding,
                error.object,
                error.start,
                error.end,
                f"{what} holds U+{ord(char):04X} {name} ({char!r}), which has no code in "
                "Shift-JIS (code page 932); encode it yourself (with errors=...) or pass bytes",
            ) from None
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"the {what} must be str or bytes, not {type(value).__name__}")


def _pattern_list(patterns: Union[Pattern, Iterable[Pattern]]) -> List[Pattern]:
    if isinstance(patterns, (str, bytes, bytearray, memoryview)):
        return [patterns]
    try:
        return list(patterns)
    except TypeError:
        raise TypeError(
            f"patterns must be a str, bytes or a sequence of them, not {type(patterns).__name__}"
        ) from None


_LEAD = bytes(1 if 0x81 <= b <= 0x9F or 0xE0 <= b <= 0xFC else 0 for b in range(256))


def _line_ends(data: bytes) -> List[int]:
    """Returns the positions of the newlines that end a line for the library's scanner.

    The scanner reads a lead byte and the byte after it as one character, so a
    newline that is the second byte of a pair does not end a line. A newline
    is the second byte when the run of lead-class bytes right before it is odd:
    whatever byte precedes the run ends a character, and the run then pairs up
    from its start. A NUL ends a fragment (the library stops there), so the
    next byte is read from a character start again, which the rule gives too.
    """
    ends: List[int] = []
    find = data.find
    lead = _LEAD
    pos = find(b"\n")
    while pos >= 0:
        j = pos - 1
        while j >= 0 and lead[data[j]]:
            j -= 1
        if (pos - 1 - j) % 2 == 0:
            ends.append(pos)
        pos = find(b"\n", pos + 1)
    return ends


def _line_spans(data: bytes) -> Tuple[List[int], List[int]]:
    """Returns the start and stop offsets of every line the library evaluates in `data`.

    Like the scanner, it counts the part after the last line end as a line,
    also when it is empty.
    """
    ends = _line_ends(data)
    starts = [0]
    starts.extend(end + 1 for end in ends)
    ends.append(len(data))
    return starts, ends


_lock = threading.RLock()
_tokens = itertools.count(1)
# The token of the PatternSet that the library holds compiled, or None.
_current: Optional[int] = None


def _after_fork_in_child() -> None:
    # A fork may have caught another thread inside a call: the child gets a
    # lock nobody will release and perhaps a half-compiled set.
    global _lock, _current
    _lock = threading.RLock()
    _current = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def library_path() -> str:
    """Loads the library if need be and returns the path it was loaded from."""
    with _lock:
        return _native.library().path


class PatternSet:
    """A compiled set of up to sixteen patterns. Pattern k owns bit ``1 << k`` of a mask."""

    __slots__ = ("patterns", "ignore_case", "recoveries", "_encoded", "_token", "_all")

    patterns: Tuple[Pattern, ...]
    ignore_case: bool
    recoveries: int

    def __init__(self, patterns: Union[Pattern, Iterable[Pattern]], ignore_case: bool = False) -> None:
        items = _pattern_list(patterns)
        if not items:
            raise ValueError("a pattern set needs at least one pattern")
        if len(items) > MAX_PATTERNS:
            raise PatternError(ErrorCode.RE_ETOOMANY, items[MAX_PATTERNS], MAX_PATTERNS)
        encoded = []
        for index, pattern in enumerate(items):
            data = _encode(pattern, f"pattern {index}")
            if b"\0" in data:
                raise ValueError(f"pattern {index} {_shorten(pattern)} holds a NUL byte, which would end it")
            encoded.append(data)
        self.patterns = tuple(items)
        self.ignore_case = bool(ignore_case)
        #: How often a match ran out of room and the set was compiled afresh.
        self.recoveries = 0
        self._encoded = tuple(encoded)
        self._token = next(_tokens)
        self._all = (1 << len(items)) - 1
        with _lock:
            self._load()

    def __len__(self) -> int:
        return len(self.patterns)

    def __reduce__(self) -> Tuple[type, Tuple[Tuple[Pattern, ...], bool]]:
        # Unpickling compiles afresh, in whichever process it happens.
        return (PatternSet, (self.patterns, self.ignore_case))

    def __repr__(self) -> str:
        shown = self.patterns[0] if len(self.patterns) == 1 else list(self.patterns)
        return f"siftdll.compile({shown!r}, ignore_case={self.ignore_case})"

    def match(self, text: Text) -> int:
        """Returns the mask of the patterns that match at least one line of `text`.

        As in the library, the part after the last newline is a line, also
        when it is empty: a text that ends with a newline, and the empty text,
        offer an empty line to the patterns.
        """
        data = _encode(text, "text")
        with _lock:
            return self._mask(data)

    def which(self, text: Text) -> List[int]:
        """Returns the indices of the patterns that match at least one line of `text`."""
        return _indices(self.match(text))

    def lines(self, text: Text) -> Iterator[LineMatch]:
        """Yields each line of `text` that some pattern matches, with its number and mask.

        Lines are numbered from 1 and yielded without their newline, as str
        when `text` is a str and as bytes otherwise. A newline at the very end
        of the text ends the last line and does not begin another, as in
        ``str.splitlines``; the empty text has no lines.
        """
        data = _encode(text, "text")
        starts, stops = _line_spans(data)
        if starts[-1] == len(data):
            starts.pop()
            stops.pop()
        pieces = text.split("\n") if isinstance(text, str) else None
        for first in range(0, len(starts), _BLOCK_LINES):
            last = min(len(starts), first + _BLOCK_LINES)
            with _lock:
                found = self._block(data, starts, stops, first, last)
            for index, mask in found:
                line: Union[str, bytes] = (
                    pieces[index] if pieces is not None else data[starts[index] : stops[index]]
                )
                yield LineMatch(index + 1, line, mask)

    # The methods below run with _lock held.

    def _load(self) -> None:
        """Compiles this set into the library, making it the one the library holds."""
        global _current
        lib = _native.library()
        _current = None
        lib.REIGNORECASE(1 if self.ignore_case else 0)
        lib.REINITPATTERN()
        for index, data in enumerate(self._encoded):
            bit = lib.READDPATTERN(data)
            code = lib.REERRNO()
            if code != 0:
                raise PatternError(code, self.patterns[index], index)
            if bit != 1 << index:
                raise RuntimeError(f"the library gave pattern {index} the bit {bit:#x}, not {1 << index:#x}")
        lib.REENDPATTERN()
        _current = self._token

    def _use(self) -> None:
        if _current != self._token:
            self._load()

    def _recompile(self) -> None:
        """Compiles this set afresh, which empties the automaton's tables."""
        self.recoveries += 1
        self._load()

    def _run(self, fragment: bytes) -> Optional[int]:
        """Matches a text without NUL; returns its mask, or None when the tables ran out."""
        lib = _native.library()
        mask: int = lib.REEXEC(fragment)
        if mask != 0:
            return mask
        code = lib.REERRNO()
        if code == 0:
            return 0
        if code in _OUT_OF_ROOM:
            return None
        raise RuntimeError(f"the library failed to match a text: {_describe(code)} (code {code})")

    def _try(self, piece: bytes) -> Optional[int]:
        """Matches a piece of text on the tables as they are; None when they ran out."""
        if b"\0" not in piece:
            return self._run(piece)
        mask = 0
        for fragment in piece.split(b"\0"):
            found = self._run(fragment)
            if found is None:
                return None
            mask |= found
        return mask

    def _match_line(self, line: bytes, number: int) -> int:
        """Matches one line, on a freshly compiled set if the tables run out."""
        mask = 0
        for fragment in line.split(b"\0") if b"\0" in line else (line,):
            found = self._run(fragment)
            if found is None:
                self._recompile()
                found = self._run(fragment)
                if found is None:
                    raise MatchError(_native.library().REERRNO(), number, line)
            mask |= found
        return mask

    def _mask(self, data: bytes) -> int:
        self._use()
        found = self._try(data)
        return found if found is not None else self._recover(data)

    def _recover(self, data: bytes) -> int:
        """Matches `data` after it ran out of room: afresh, then in halves split at line ends.

        Each piece is a run of whole lines without the newline after its last
        line, so the pieces evaluate exactly the lines of `data` and no more.
        It stops early once every pattern has matched.
        """
        self._recompile()
        starts, stops = _line_spans(data)
        mask = 0
        work = [(0, len(starts))]
        while work and mask != self._all:
            first, last = work.pop()
            if last - first == 1:
                mask |= self._match_line(data[starts[first] : stops[first]], first + 1)
                continue
            whole = first == 0 and last == len(starts)
            found = self._try(data if whole else data[starts[first] : stops[last - 1]])
            if found is None:
                self._recompile()
                middle = (first + last) // 2
                work.append((middle, last))
                work.append((first, middle))
            else:
                mask |= found
        return mask

    def _block(
        self, data: bytes, starts: Sequence[int], stops: Sequence[int], first: int, last: int
    ) -> List[Tuple[int, int]]:
        """Returns (index, mask) for the matching lines among lines first to last - 1."""
        self._use()
        found = self._try(data[starts[first] : stops[last - 1]])
        if found == 0:
            return []
        if found is None:
            self._recompile()
        matches = []
        for index in range(first, last):
            mask = self._match_line(data[starts[index] : stops[index]], index + 1)
            if mask:
                matches.append((index, mask))
        return matches


def compile(patterns: Union[Pattern, Iterable[Pattern]], ignore_case: bool = False) -> PatternSet:
    """Compiles one pattern, or a sequence of up to sixteen, into a PatternSet.

    Raises PatternError when the library refuses a pattern (with its code,
    the pattern and its index) and for a seventeenth pattern; raises
    UnicodeEncodeError for a str pattern with a character that has no code in
    code page 932. With `ignore_case`, the ASCII letters a to z match either
    case; double-byte characters are never folded.
    """
    return PatternSet(patterns, ignore_case=ignore_case)
