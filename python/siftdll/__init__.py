"""Test the lines of Shift-JIS texts against a set of patterns of any size.

A thin layer over libsift.so, read like Python's own ``re``::

    import siftdll

    ps = siftdll.compile(["error", r"^[0-9]+:", "timeout"], ignore_case=True)
    ps.match(text)        # 0b101: bit k is set when pattern k matches some line
    ps.which(text)        # [0, 2]
    for number, line, mask in ps.lines(text):
        print(number, line)
    ps.count(text)        # how many lines lines() yields, counted in the library
    for span in ps.finditer(line):
        print(span.start, span.end, span.pattern, span.text)
    for hit in ps.search_file("big.log", max_count=10):
        print(hit.number, hit.line)

Texts and patterns are ``bytes`` in Shift-JIS (code page 932), taken as they
are, or ``str``, encoded to code page 932 first. A line is what lies between
two newline bytes; 0x0A always ends a line, also right after a lead byte. A
pattern matches a line when it occurs anywhere in it, unless it is anchored
with "^" as its first or "$" as its last character (which anchor the whole
pattern; elsewhere they are ordinary characters). A NUL byte is an ordinary
character, in texts and in what "." and negated classes match; a pattern
cannot hold one.

A compiled ``PatternSet`` never changes, so any number of threads may share
it. Each thread matches with its own scratch (the lazily built automaton
states), made the first time that thread uses the set and freed when the
thread or the set goes away. No lock is held: the library runs without the
GIL, so threads that match at once run in parallel.

Texts are handed to the library in place: ``bytes``, ``bytearray``,
``mmap.mmap`` and writable ``memoryview`` objects are not copied; a read-only
buffer other than ``bytes`` is copied once; a ``str`` is encoded once.

The lines of ``lines`` and ``search_file`` are made by a small C module,
``siftdll._lines``, when the package was installed with it (``ACCELERATED``
says so); without it, or with the environment variable ``SIFTDLL_PURE`` set
to anything but "0" when the package is imported, builtins make the same
lines in pure Python, more slowly.
"""

from __future__ import annotations

import ctypes
import enum
import itertools
import mmap
import operator
import os
import stat
import sys
import threading
import unicodedata
from typing import (
    Any,
    BinaryIO,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from . import _native

__all__ = [
    "ACCELERATED",
    "ENCODING",
    "ENV_VAR",
    "MAX_PATTERN_BYTES",
    "ErrorCode",
    "LineMatch",
    "PatternError",
    "PatternSet",
    "RE_ECLASSOPEN",
    "RE_ENODEFULL",
    "RE_ENULBYTE",
    "RE_EPAREN",
    "RE_ESYNTAX",
    "RE_ETOOBIG",
    "Span",
    "compile",
    "library_path",
]

__version__ = "2.0.0"

#: The codec that turns ``str`` patterns and texts into the library's bytes.
ENCODING = "cp932"
#: The environment variable naming the libsift.so to load.
ENV_VAR = _native.ENV_VAR
#: The library refuses a pattern longer than this many bytes.
MAX_PATTERN_BYTES = 32747

Pattern = Union[str, bytes]
#: What the matching calls take: str, bytes, or any buffer of bytes.
Text = Union[str, bytes, bytearray, memoryview, mmap.mmap]

# Lines that one batch call may report; the records take 40 bytes each.
_BATCH_LINES = 4096
# Bytes read at a time from a file that cannot be mapped (a pipe, a terminal).
_READ_CHUNK = 1 << 20


class ErrorCode(enum.IntEnum):
    """The library's compile codes."""

    RE_ECLASSOPEN = 2
    RE_EPAREN = 4
    RE_ESYNTAX = 5
    RE_ETOOBIG = 9
    RE_ENULBYTE = 11

    # A pattern too big for the automaton kept this name before the library
    # could report the cause more generally.
    RE_ENODEFULL = 9


RE_ECLASSOPEN = ErrorCode.RE_ECLASSOPEN
RE_EPAREN = ErrorCode.RE_EPAREN
RE_ESYNTAX = ErrorCode.RE_ESYNTAX
RE_ETOOBIG = ErrorCode.RE_ETOOBIG
RE_ENODEFULL = ErrorCode.RE_ENODEFULL
RE_ENULBYTE = ErrorCode.RE_ENULBYTE


def _shorten(pattern: Pattern, limit: int = 60) -> str:
    text = repr(pattern)
    return text if len(text) <= limit else text[: limit - 4] + "...'"


class PatternError(ValueError):
    """A pattern that the library refused to compile.

    ``code`` is the library's code (an ``ErrorCode``), ``pattern`` the
    pattern as it was given, ``index`` its position in the set (from 0),
    ``offset`` the byte of its Shift-JIS form where the compiler stopped and
    ``msg`` the library's reason in plain words.
    """

    code: Union[ErrorCode, int]
    pattern: Pattern
    index: int
    offset: int
    msg: str

    def __init__(self, code: int, pattern: Pattern, index: int, offset: int, msg: str) -> None:
        self.code = ErrorCode(code) if code in ErrorCode._value2member_map_ else code
        self.pattern = pattern
        self.index = index
        self.offset = offset
        self.msg = msg
        super().__init__(f"pattern {index} {_shorten(pattern)}: {msg} (at byte {offset}, code {int(code)})")


class LineMatch(NamedTuple):
    """A matching line: its number (from 1), its text and the mask of the patterns it matches."""

    number: int
    line: Union[str, bytes]
    mask: int

    @property
    def which(self) -> List[int]:
        """The indices of the patterns that match this line, ascending."""
        return _indices(self.mask)


class Span(NamedTuple):
    """A match within a line: its range, the lowest-numbered pattern that matches exactly it, its text.

    ``start`` and ``end`` count bytes for a bytes line and characters for a
    str line, so ``line[start:end] == text`` either way.
    """

    start: int
    end: int
    pattern: int
    text: Union[str, bytes]


def _indices(mask: int) -> List[int]:
    bits = bin(mask)[:1:-1]
    return [k for k, bit in enumerate(bits) if bit == "1"]


def _encode(value: str, what: str) -> bytes:
    """Returns the Shift-JIS bytes of a str, naming a character that has none."""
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


def _pattern_bytes(value: object, what: str) -> bytes:
    if isinstance(value, str):
        return _encode(value, what)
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


class _Input:
    """A text as the library reads it: a pointer argument and a length, held in place.

    ``arg`` is what is passed for the text pointer (a ``bytes`` object, or a
    ctypes array laid over a writable buffer), ``length`` its size in bytes
    and ``source`` what line bytes are sliced from. While it is open, a
    bytearray cannot be resized and an mmap cannot be closed, so the memory
    the library reads stays put; ``close`` lets go of the buffer.
    """

    __slots__ = ("arg", "length", "source", "view", "pieces")

    def __init__(self, text: object, keep_str: bool = False, crlf: bool = False) -> None:
        self.view: Optional[memoryview] = None
        # For a str text, its lines, which are what lines() hands back.
        self.pieces: Optional[List[str]] = None
        if isinstance(text, bytes):
            data = text
        elif isinstance(text, str):
            data = _encode(text, "text")
            if keep_str:
                # Indexed by line number: a line's number is its index here.
                self.pieces = [""] + text.split("\n")
                if crlf and "\r\n" in text:
                    # A line that a newline ends drops the CR before it; the
                    # last piece ends the text, where a CR is its own.
                    last = self.pieces.pop()
                    self.pieces = [piece[:-1] if piece[-1:] == "\r" else piece for piece in self.pieces]
                    self.pieces.append(last)
        else:
            try:
                view = memoryview(text)  # type: ignore[arg-type]
            except TypeError:
                raise TypeError(
                    f"the text must be str or bytes or a buffer of bytes, not {type(text).__name__}"
                ) from None
            if view.readonly or not view.c_contiguous:
                data = view.tobytes()
                view.release()
            else:
                if view.ndim != 1 or view.format != "B":
                    view = view.cast("B")
                self.arg: Any = (ctypes.c_char * view.nbytes).from_buffer(view) if view.nbytes else b""
                self.length = view.nbytes
                self.source: Union[bytes, memoryview] = view
                self.view = view
                return
        self.arg = data
        self.length = len(data)
        self.source = data

    def slicer(self) -> Optional[Callable[[slice], bytes]]:
        """Returns a function that gives the bytes of a slice of the text, None when slicing gives them."""
        source = self.source
        if isinstance(source, bytes):
            return None
        view = source
        return lambda part: view[part].tobytes()

    def close(self) -> None:
        """Releases the buffer of a text that was not copied."""
        self.arg = b""
        if self.view is not None:
            view, self.view = self.view, None
            self.source = b""
            view.release()


def _failure(status: int, what: str) -> Exception:
    if status == _native.ENOMEM:
        return MemoryError(f"libsift ran out of memory while it {what}")
    if status == _native.EBUDGET:
        return ValueError("the scratch budget is below what the set needs at least")
    names = {
        _native.EINVAL: "a bad argument",
        _native.EBUDGET: "a scratch budget below what the set needs",
        _native.EWRONGSET: "a scratch of another set",
    }
    return RuntimeError(f"libsift failed while it {what}: {names.get(status, 'status')} ({status})")


def library_path() -> str:
    """Loads the library if need be and returns the path it was loaded from."""
    return _native.library().path


class _Handle:
    """Owns a compiled sift_set; frees it when the last scratch made for it is gone."""

    __slots__ = ("ptr", "_free")

    def __init__(self, ptr: ctypes.c_void_p, lib: _native.Library) -> None:
        self.ptr = ptr
        self._free = lib.sift_set_free

    def __del__(self) -> None:
        if self.ptr:
            self._free(self.ptr)
            self.ptr = ctypes.c_void_p()


class _Scratch:
    """One thread's scratch for one set, with the arrays its batch calls fill.

    It holds the set's handle, so the set is freed only after every scratch
    made for it, as the library requires.
    """

    __slots__ = (
        "ptr",
        "handle",
        "_free",
        "records",
        "record_bytes",
        "record_words",
        "pattern_cap",
        "pattern_ids",
        "pattern_bytes",
        "pattern_words",
        "count",
        "match_bytes",
        "match_arg",
        "spans",
        "span_cap",
    )

    def __init__(self, handle: _Handle, patterns: int, budget: int, lib: _native.Library) -> None:
        self.ptr = ctypes.c_void_p()
        ptr = ctypes.c_void_p()
        status = lib.sift_scratch_new(handle.ptr, budget, ctypes.byref(ptr))
        if status != _native.OK:
            raise _failure(status, "made a scratch")
        self.ptr = ptr
        self.handle = handle
        self._free = lib.sift_scratch_free
        # Each batch fills these in place; they are read back as flat lists
        # before anything else can run on this thread's scratch.
        records = bytearray(_BATCH_LINES * _native.RECORD_WORDS * 8)
        self.records = (ctypes.c_char * len(records)).from_buffer(records)
        self.record_bytes = records
        self.record_words = memoryview(records).cast("Q")
        self.pattern_cap = max(_BATCH_LINES, patterns)
        ids = bytearray(self.pattern_cap * 4)
        self.pattern_ids = (ctypes.c_char * len(ids)).from_buffer(ids)
        self.pattern_bytes = ids
        self.pattern_words = memoryview(ids).cast("I")
        self.count = ctypes.c_size_t()
        self.match_bytes = bytearray((patterns + 63) // 64 * 8)
        self.match_arg = (ctypes.c_char * len(self.match_bytes)).from_buffer(self.match_bytes)
        self.span_cap = 16
        self.spans = (_native.Span * self.span_cap)()

    def __del__(self) -> None:
        if self.ptr:
            self._free(self.ptr)
            self.ptr = ctypes.c_void_p()


def _accelerator() -> Optional[Callable[..., List[LineMatch]]]:
    """Returns the C module's batch function, or None for the pure-Python path."""
    if os.environ.get("SIFTDLL_PURE", "") not in ("", "0"):
        return None
    try:
        from ._lines import batch
    except ImportError:
        return None
    return batch


# Makes the LineMatch tuples of a batch in one C call, when the module is there.
_make_batch = _accelerator()
#: True when the lines are made by the C module, False on the pure-Python path.
ACCELERATED = _make_batch is not None

# The builtins that make a batch's lines in bulk without the C module.
_chain = itertools.chain.from_iterable
_repeat = itertools.repeat
_new_tuple = tuple.__new__
_sub = operator.sub
_pick = operator.itemgetter
_add = operator.add
_sum_ints: Callable[[Iterable[int]], int] = sum
# Sets up to this size keep the bit of each pattern made once; a larger set
# makes each bit when a line needs it (the table would grow as the square).
_BIT_TABLE_PATTERNS = 1024


class PatternSet:
    """A compiled set of patterns. Pattern k owns bit ``1 << k`` of a mask.

    Immutable and shared freely between threads; each thread matches with a
    scratch of its own, made on its first call.
    """

    __slots__ = ("patterns", "ignore_case", "budget", "_handle", "_local", "_count", "_lib", "_bits")

    patterns: Tuple[Pattern, ...]
    ignore_case: bool
    budget: int

    def __init__(
        self, patterns: Union[Pattern, Iterable[Pattern]], ignore_case: bool = False, budget: int = 0
    ) -> None:
        items = _pattern_list(patterns)
        if not items:
            raise ValueError("a pattern set needs at least one pattern")
        encoded = [_pattern_bytes(pattern, f"pattern {index}") for index, pattern in enumerate(items)]
        if budget < 0:
            raise ValueError("the scratch budget cannot be negative")
        lib = _native.library()
        count = len(encoded)
        pointers = (ctypes.c_char_p * count)(*encoded)
        lengths = (ctypes.c_size_t * count)(*map(len, encoded))
        ptr = ctypes.c_void_p()
        error = _native.Error()
        flags = _native.IGNORE_CASE if ignore_case else 0
        status = lib.sift_compile(pointers, lengths, count, flags, ctypes.byref(ptr), ctypes.byref(error))
        if status > 0:
            index = int(error.pattern)
            message = error.message.decode("utf-8", "replace")
            raise PatternError(int(error.code or status), items[index], index, int(error.offset), message)
        if status < 0:
            raise _failure(status, "compiled the patterns")
        self.patterns = tuple(items)
        self.ignore_case = bool(ignore_case)
        #: The budget in bytes of each thread's scratch (0: the library's default).
        self.budget = int(budget)
        self._lib = lib
        self._handle = _Handle(ptr, lib)
        self._local = threading.local()
        self._count = count
        self._bits = [1 << k for k in range(count)] if count <= _BIT_TABLE_PATTERNS else None
        # The compiling thread's scratch, made now so that a budget too
        # small for the set is refused here rather than at the first match.
        self._scratch()

    def __len__(self) -> int:
        return self._count

    def __reduce__(self) -> Tuple[type, Tuple[Tuple[Pattern, ...], bool, int]]:
        # Unpickling compiles afresh, in whichever process it happens.
        return (PatternSet, (self.patterns, self.ignore_case, self.budget))

    def __repr__(self) -> str:
        shown = self.patterns[0] if len(self.patterns) == 1 else list(self.patterns)
        budget = f", budget={self.budget}" if self.budget else ""
        return f"siftdll.compile({shown!r}, ignore_case={self.ignore_case}{budget})"

    def _scratch(self) -> _Scratch:
        """Returns this thread's scratch for the set, making it on first use."""
        try:
            scratch: _Scratch = self._local.scratch
        except AttributeError:
            scratch = _Scratch(self._handle, self._count, self.budget, self._lib)
            self._local.scratch = scratch
        return scratch

    def _batch(
        self, scratch: _Scratch, source: _Input, flags: int, cursor: "_native.Cursor", cap: int, what: str
    ) -> int:
        """Fills the scratch's arrays with the next batch of lines from cursor on; returns how many."""
        status = self._lib.sift_lines_batch(
            self._handle.ptr,
            scratch.ptr,
            source.arg,
            source.length,
            flags,
            ctypes.byref(cursor),
            scratch.records,
            cap,
            scratch.pattern_ids,
            scratch.pattern_cap,
            ctypes.byref(scratch.count),
        )
        if status != _native.OK:
            raise _failure(status, what)
        return int(scratch.count.value)

    def stats(self) -> Dict[str, int]:
        """Returns the statistics of this thread's scratch: clears, states, bytes, budget and more."""
        out = _native.Stats()
        status = self._lib.sift_scratch_stats(self._scratch().ptr, ctypes.byref(out))
        if status != _native.OK:
            raise _failure(status, "read a scratch's statistics")
        return {name: int(getattr(out, name)) for name, _ in _native.Stats._fields_}

    def match(self, text: Text, crlf: bool = False, terminated: bool = False) -> int:
        """Returns the mask of the patterns that match at least one line of `text`.

        Bit k is set when pattern k matches; the mask is as wide as the set.
        As in the library, the part after the last newline is a line, also
        when it is empty: a text that ends with a newline, and the empty
        text, offer an empty line to the patterns. With `terminated`, a
        newline at the very end ends the last line and begins no other, and
        the empty text has no line, so the mask is that of the lines
        ``lines`` yields. With `crlf`, a line that ends in CR LF ends before
        its CR: the patterns (and "$") do not see it. The scan stops once
        every pattern has matched.
        """
        source = _Input(text)
        if terminated and source.length == 0:
            source.close()
            return 0
        flags = (_native.CRLF if crlf else 0) | (_native.TERMINATED if terminated else 0)
        scratch = self._scratch()
        ctypes.memset(scratch.match_arg, 0, len(scratch.match_bytes))
        try:
            status = self._lib.sift_match_flags(
                self._handle.ptr, scratch.ptr, source.arg, source.length, flags, scratch.match_arg
            )
        finally:
            source.close()
        if status != _native.OK:
            raise _failure(status, "matched a text")
        if sys.byteorder == "little":
            return int.from_bytes(scratch.match_bytes, "little")
        words = memoryview(scratch.match_bytes).cast("Q").tolist()
        return sum(word << (64 * k) for k, word in enumerate(words))

    def which(self, text: Text, crlf: bool = False, terminated: bool = False) -> List[int]:
        """Returns the indices of the patterns that match at least one line of `text`, ascending.

        `crlf` and `terminated` mean what they mean for ``match``.
        """
        return _indices(self.match(text, crlf=crlf, terminated=terminated))

    def lines(
        self, text: Text, invert: bool = False, max_count: Optional[int] = None, crlf: bool = False
    ) -> Iterator[LineMatch]:
        """Yields each line of `text` that some pattern matches, with its number and mask.

        Lines are numbered from 1 and yielded without their newline, as str
        when `text` is a str (the caller's own characters) and as bytes
        otherwise. A newline at the very end of the text ends the last line
        and does not begin another, as in ``str.splitlines``; the empty text
        has no lines. With `invert`, the lines that no pattern matches are
        yielded instead, with mask 0. With `max_count`, at most that many
        lines are yielded and the scan stops there. With `crlf`, a line that
        ends in CR LF ends before its CR: the patterns do not see it and the
        line is yielded without it (a CR anywhere else, also at the very end
        of the text, is an ordinary character).

        The text is converted (and a str encoded) at the call; the library
        is then asked for a batch of lines at a time.
        """
        source = _Input(text, keep_str=True, crlf=crlf)
        return self._scan(source, invert, max_count, 0, crlf)

    def count(
        self, text: Text, invert: bool = False, max_count: Optional[int] = None, crlf: bool = False
    ) -> int:
        """Returns how many lines ``lines`` would yield for the same arguments.

        The library counts them a batch at a time without the GIL and no
        line becomes a Python object, so threads that count at once run in
        parallel almost all the time.
        """
        source = _Input(text)
        try:
            if source.length == 0 or max_count is not None and max_count <= 0:
                return 0
            flags = _native.TERMINATED | (_native.INVERT if invert else 0) | (_native.CRLF if crlf else 0)
            cursor = _native.Cursor(0, 1, 0)
            scratch = self._scratch()
            total = 0
            while not cursor.done:
                cap = _BATCH_LINES if max_count is None else min(_BATCH_LINES, max_count - total)
                total += self._batch(scratch, source, flags, cursor, cap, "counted the lines of a text")
                if max_count is not None and total >= max_count:
                    break
            return total
        finally:
            source.close()

    def _scan(
        self, source: _Input, invert: bool, max_count: Optional[int], first_line: int, crlf: bool
    ) -> Iterator[LineMatch]:
        """Yields the lines of an open input and closes it once they are all yielded."""
        return _chain(self._batches(source, invert, max_count, first_line, crlf))

    def _batches(
        self, source: _Input, invert: bool, max_count: Optional[int], first_line: int, crlf: bool
    ) -> Iterator[Iterable[LineMatch]]:
        """Yields, batch by batch, the batch's lines; closes the input at the end.

        With the C module, one call per batch makes its list of LineMatch
        tuples straight from the records. Without it, the lines are made in
        bulk by builtins (lists read from the records, slices or one split
        of the batch's bytes, tuples made by map and zip), and the batches
        are chained by a builtin too, so a line costs no Python bytecode of
        this module either way.
        """
        # PERF: where most lines match (W7 of the benchmark, 366,488 of 445,558
        # lines), lines() runs 4.47x as fast as decode("cp932") and re.search
        # per line with the C module, against 2.91x on the pure-Python path in
        # the same run (0.056 s against 0.089 s). Without the module a line
        # costs about 0.3 us, of which its tuple made and freed 0.11 us and its
        # bytes from the split 0.05 us; with it, the tuple is allocated by its
        # type and filled in place and is not tracked by the collector.
        # python3 python/bench_lines.py CORPUS --workloads W7 --repeat 5, and
        # the same with SIFTDLL_PURE=1, alternated.
        try:
            if source.length == 0 or max_count is not None and max_count <= 0:
                return
            several = self._count > 1 and not invert
            flags = (
                _native.TERMINATED
                | (_native.INVERT if invert else 0)
                | (_native.PATTERNS if several else 0)
                | (_native.CRLF if crlf else 0)
            )
            # The cursor counts lines from the number of the first one, so that
            # the library's line indices are already the numbers lines() yields.
            cursor = _native.Cursor(0, first_line + 1, 0)
            remaining = max_count
            pieces = source.pieces
            data = source.source
            # A bytes text is sliced as it is; a buffer's slices are copied out.
            in_place = isinstance(data, bytes)
            direct = data if isinstance(data, bytes) else b""
            view = data if isinstance(data, memoryview) else memoryview(b"")
            words = _native.RECORD_WORDS
            same_mask = _repeat(0 if invert else 1)
            line_type = _repeat(LineMatch)
            make_batch = _make_batch
            if make_batch is not None:
                # The C module reads the records and makes the tuples itself.
                mask = 0 if invert else 1
                for scratch, n in self._fetch(source, flags, cursor, remaining):
                    ids = scratch.pattern_bytes if several else None
                    yield make_batch(LineMatch, scratch.record_bytes, n, data, pieces, mask, ids)
                return
            for scratch, n in self._fetch(source, flags, cursor, remaining):
                # Everything is read out of the records before the next call
                # on this scratch can overwrite them.
                records = scratch.record_words[: n * words]
                first = records[0]
                last = records[-words]
                spread = last - first + 1
                numbers: Sequence[int] = range(first, last + 1) if spread == n else records[0::words].tolist()
                lines: Sequence[Any]
                if pieces is not None:
                    lines = list(map(pieces.__getitem__, numbers))
                elif spread <= 2 * n and n > 1 and not crlf:
                    # Lines close together: one split of the bytes they span
                    # makes them faster than a slice each (at a LF only: a
                    # line ended by CR LF is sliced to leave its CR out).
                    low = records[1]
                    high = records[-words + 2]
                    region = direct[low:high] if in_place else view[low:high].tobytes()
                    parts = region.split(b"\n")
                    lines = parts if spread == n else _pick(*map(_sub, numbers, _repeat(first)))(parts)
                elif in_place:
                    lines = [direct[start:end] for start, end in zip(records[1::words].tolist(), records[2::words].tolist())]
                else:
                    lines = [view[start:end].tobytes() for start, end in zip(records[1::words].tolist(), records[2::words].tolist())]
                masks: Iterable[int]
                if several:
                    masks = self._masks(scratch, records[3::words].tolist(), records[4::words].tolist())
                else:
                    masks = same_mask
                yield map(_new_tuple, line_type, zip(numbers, lines, masks))
        finally:
            source.close()

    def _fetch(
        self, source: _Input, flags: int, cursor: "_native.Cursor", remaining: Optional[int]
    ) -> Iterator[Tuple[_Scratch, int]]:
        """Yields each nonempty batch of lines as the scratch that holds it and its count, up to `remaining` lines.

        The batch is read out of the scratch before the next one is asked
        for, which overwrites it.
        """
        while not cursor.done:
            # The scratch of the thread that runs this step: the lines may be
            # read on another thread than the one that started them.
            scratch = self._scratch()
            cap = _BATCH_LINES if remaining is None else min(_BATCH_LINES, remaining)
            n = self._batch(scratch, source, flags, cursor, cap, "matched the lines of a text")
            if n == 0:
                continue
            yield scratch, n
            if remaining is not None:
                remaining -= n
                if remaining <= 0:
                    return

    def _masks(self, scratch: _Scratch, firsts: List[int], counts: List[int]) -> List[int]:
        """Returns the mask of each record of a batch from its run of pattern indices."""
        used = firsts[-1] + counts[-1]
        ids = scratch.pattern_words[:used].tolist()
        bits = self._bits
        bit: Callable[[int], int] = (1).__lshift__ if bits is None else bits.__getitem__
        line_bits = list(map(bit, ids))
        if used == len(counts):  # one pattern a line: the common case of a set of rare words
            return line_bits
        # The patterns of a line are distinct, so the sum of their bits is their union.
        runs: Iterator[List[int]] = map(line_bits.__getitem__, map(slice, firsts, map(_add, firsts, counts)))
        return list(map(_sum_ints, runs))

    def finditer(self, line: Text, crlf: bool = False) -> Iterator[Span]:
        """Yields the matches in one line, as a ``-o`` search prints them.

        Each span is the leftmost match not overlapping the previous one and
        then the longest there, never empty and never starting or ending
        inside a double-byte character, with the lowest-numbered pattern
        that matches exactly that range. For a str line, offsets count
        characters. The line may end with its newline, as a file read line
        by line gives it; the newline is not part of the line, nor, with
        `crlf`, a CR just before it. A newline anywhere else raises
        ValueError: search each line of a text (from ``lines``) in turn.
        """
        source = _Input(line)
        try:
            data = source.source
            body = source.length - 1
            if 10 in data[:body] if isinstance(data, memoryview) else data.find(b"\n", 0, body) >= 0:
                raise ValueError("finditer takes one line, and this text holds a newline before its end")
            found = self._spans(source, _native.CRLF if crlf else 0)
            if isinstance(line, str) and isinstance(data, bytes):
                return iter(_char_spans(line, data, found))
            cut = source.slicer() or data.__getitem__
            return iter([Span(start, end, pattern, cut(slice(start, end))) for start, end, pattern in found])
        finally:
            source.close()

    def _spans(self, source: _Input, flags: int) -> List[Tuple[int, int, int]]:
        """Returns (start, end, pattern) of each span of an open one-line input."""
        scratch = self._scratch()
        while True:
            status = self._lib.sift_spans_flags(
                self._handle.ptr,
                scratch.ptr,
                source.arg,
                source.length,
                flags,
                scratch.spans,
                scratch.span_cap,
                ctypes.byref(scratch.count),
            )
            if status != _native.OK:
                raise _failure(status, "found the spans of a line")
            n = scratch.count.value
            if n <= scratch.span_cap:
                return [(int(s.start), int(s.end), int(s.pattern)) for s in scratch.spans[:n]]
            # The line has more spans than the array holds: grow it to fit and ask again.
            scratch.span_cap = n
            scratch.spans = (_native.Span * n)()

    def search_file(
        self,
        path: Union[str, "os.PathLike[str]", bytes],
        invert: bool = False,
        max_count: Optional[int] = None,
        crlf: bool = False,
    ) -> Iterator[LineMatch]:
        """Yields the matching lines of a file, as ``lines`` does for bytes.

        A regular file is memory-mapped (privately, so the process's view
        never changes under the library) and read in place; any other file
        (a pipe, a terminal, a device) is read in pieces of about a MiB split
        at line ends, so memory stays bounded by a piece plus the longest
        line. With `max_count`, the search stops after that many lines; with
        `crlf`, lines ended by CR LF end before the CR, as in ``lines``.
        """
        return _chain(self._file_batches(os.fsdecode(path), invert, max_count, crlf))

    def _file_batches(
        self, path: str, invert: bool, max_count: Optional[int], crlf: bool
    ) -> Iterator[Iterable[LineMatch]]:
        """Yields the lines of a file a batch at a time."""
        with open(path, "rb", buffering=0) as handle:
            info = os.fstat(handle.fileno())
            if stat.S_ISREG(info.st_mode):
                if info.st_size == 0:
                    return
                mapped = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_COPY)
                try:
                    yield from self._batches(_Input(mapped), invert, max_count, 0, crlf)
                finally:
                    mapped.close()
            else:
                yield from self._read_pieces(handle, invert, max_count, crlf)

    def _read_pieces(
        self, handle: BinaryIO, invert: bool, max_count: Optional[int], crlf: bool
    ) -> Iterator[List[LineMatch]]:
        """Yields the lines of a stream read in pieces that end at a line end, a batch at a time.

        A piece ends just past a LF, so a CR LF is never split between two.
        """
        held = bytearray()
        line = 0
        remaining = max_count
        at_end = False
        while not at_end and (remaining is None or remaining > 0):
            piece = handle.read(_READ_CHUNK)
            if piece:
                held += piece
                cut = held.rfind(b"\n") + 1
                if cut == 0:
                    continue  # the line goes on: read until it ends
            else:
                at_end = True
                cut = len(held)
            text = bytes(held[:cut])
            del held[:cut]
            for batch in self._batches(_Input(text), invert, remaining, line, crlf):
                found = list(batch)
                yield found
                if remaining is not None:
                    remaining -= len(found)
            line += text.count(b"\n")


def _char_spans(line: str, data: bytes, found: List[Tuple[int, int, int]]) -> List[Span]:
    """Turns byte ranges of the encoded line into character ranges of the str line."""
    spans = []
    byte_at = 0
    char_at = 0
    for start, end, pattern in found:
        char_at += len(data[byte_at:start].decode(ENCODING))
        length = len(data[start:end].decode(ENCODING))
        spans.append(Span(char_at, char_at + length, pattern, line[char_at : char_at + length]))
        char_at += length
        byte_at = end
    return spans


def compile(
    patterns: Union[Pattern, Iterable[Pattern]], ignore_case: bool = False, budget: int = 0
) -> PatternSet:
    """Compiles one pattern, or a sequence of any number, into a PatternSet.

    Raises PatternError when the library refuses a pattern (with its code,
    the pattern, its index, the byte offset and the library's reason);
    raises UnicodeEncodeError for a str pattern with a character that has no
    code in code page 932. With `ignore_case`, the ASCII letters a to z
    match either case; double-byte characters are never folded. `budget` is
    the memory in bytes each thread's scratch may hold for automaton states
    (0: the library's default); when it fills, states are cleared and the
    scan goes on, so it bounds memory, never an answer.
    """
    return PatternSet(patterns, ignore_case=ignore_case, budget=budget)
