#!/usr/bin/env python3
"""Writes the seed corpora of the three fuzz targets into fuzz/corpus/.

The inputs are scripts in the byte formats that the targets read (see
input.h and each target's switch); each seed is one meaningful case: a
call order, an error path, a table limit, a double-byte trap. Run it from
the repository root after changing a format, and commit the result.
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# The alphabets of input.h, in the same order.
PATTERN_UNITS = ["a", "b", "A", ".", "*", "+", "?", "|", "(", ")", "[", "]", "^", "$", "-", "\\",
                 "n", "t", b"\x82\xa0", b"\x83\x5c", b"\x83\x61", b"\xb1", "[a-b]", "[^a]", "(a|b)",
                 b"\x81"]
TEXT_UNITS = ["a", "b", "A", "B", b"\x82\xa0", b"\x83\x5c", b"\x83\x61", b"\xb1", "\n", "\\", b"\x81",
              "\t", "$", "]"]


def b(x):
    return x.encode("latin-1") if isinstance(x, str) else x


PU = [b(u) for u in PATTERN_UNITS]
TU = [b(u) for u in TEXT_UNITS]


def string(s):
    s = b(s)
    assert len(s) < 256
    return bytes([len(s)]) + s


def spelled(units, *parts):
    idx = [units.index(b(p)) for p in parts]
    return bytes([len(idx)] + idx)


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- compile: flags, then the pattern (or, long, a length and a chunk) ----
# flags: bit 0 ignore-case, bits 1-2 path (RECOMP, set, one-vector, two-vector),
# bit 4 long, bit 5 match with the other ignore-case setting.
def compile_seed(name, flags, pattern, long_len=None):
    data = bytes([flags])
    if long_len is not None:
        data += struct.pack("<H", long_len)
    write("compile", name, data + b(pattern))


compile_seed("literal", 0, "abc")
compile_seed("literal-escapes", 0, "a\\.\\tb")
compile_seed("literal-close-paren", 0, "a)")
compile_seed("dot", 0, "a.c")
compile_seed("alternation-star-set", 2, "(a|b)*c")
compile_seed("negated-class-vector", 4, "[^a-z]+x")
compile_seed("wrapper-close-two", 6, "a)(b")
compile_seed("class-open", 0, "[abc")
compile_seed("paren-open", 2, "(ab")
compile_seed("syntax-close", 2, "a)b")
compile_seed("syntax-star", 0, "*a")
compile_seed("escape-ignorecase", 1, "\\T.\\t")
compile_seed("double-byte-range", 0, b"\x82\xa0[\x82\xa0-\x82\xf1]*")
compile_seed("trail-backslash", 0, b"\x83\x5c.\x83\x5c")
compile_seed("escaped-dollar", 2, "x.\\$")
compile_seed("even-backslashes-dollar", 2, "x.\\\\$")
compile_seed("anchors-only", 2, "^$")
compile_seed("trailing-backslash", 2, "a\\")
compile_seed("lead-at-end", 2, b"a.\x81")
compile_seed("bracket-close-first", 0, "[]a]|[^]b]")
compile_seed("empty-alternatives", 0, "(|a||b|)")
compile_seed("nested-groups", 0, "(" * 100 + "a" + ")" * 100)
compile_seed("stacked-closures", 4, "a**+?b+?*")
compile_seed("ignorecase-mismatch", 0x21, "ab[c-e]")
compile_seed("long-literal", 0x10, "a", 64)
compile_seed("long-literal-double-byte", 0x10, b"\x82\xa0\x83\x5c", 63)
compile_seed("long-groups", 0x12, "(", 64)
compile_seed("long-class", 0x10, "[" + "a" * 40, 10)
compile_seed("long-alternation", 0x14, "a|", 70)
compile_seed("long-escapes", 0x16, "\\(", 60)

# ---- call_sequence: one opcode byte per call (see the target's switch) ----
IC, RECOMP, RECOMP_SP, RECOMP_NULL, RECOMPV, RECOMPV_NULL, INIT, ADD, END, EXEC, EXEC_SP, EXEC_LONG, \
    LONG_PATTERN, ERRNO, PROBE = range(15)


def cs_add(p):
    return bytes([ADD, 0]) + string(p)


def cs_exec(t):
    return bytes([EXEC]) + string(t)


def cs_vector(*ps):
    data = bytes([RECOMPV, len(ps)])
    for p in ps:
        data += bytes([0]) + string(p)
    return data


def cs_ic(flag):
    return bytes([IC]) + struct.pack("<h", flag)


write("call_sequence", "exec-before-compile", cs_exec("a") + bytes([ERRNO]))
write("call_sequence", "null-and-empty", bytes([RECOMP_NULL, 1, RECOMP_NULL, 0, RECOMPV_NULL, ERRNO]))
write("call_sequence", "init-exec-end-exec", bytes([INIT]) + cs_exec("a") + bytes([END]) + cs_exec("a"))
write("call_sequence", "add-after-end", bytes([INIT]) + cs_add("a+") + bytes([END]) + cs_add("b+") +
      cs_exec("b") + bytes([END]) + cs_exec("ab"))
write("call_sequence", "add-without-init", cs_add("a.*") + bytes([END]) + cs_exec("xa"))
write("call_sequence", "literal-then-set", bytes([RECOMP]) + string("abc") + cs_add("x.*") + cs_add("y") +
      bytes([END]) + cs_exec("abc\nxy"))
write("call_sequence", "literal-then-end", bytes([RECOMP]) + string("abc") + bytes([END]) + cs_exec("xabc"))
write("call_sequence", "open-set-literal", bytes([INIT]) + cs_add("a.*") + bytes([RECOMP]) + string("q") +
      bytes([END]) + cs_exec("q"))
write("call_sequence", "failed-compile-then-probe", bytes([RECOMP]) + string("a(b") + bytes([PROBE]) +
      bytes([RECOMP]) + string("[") + cs_exec("[") + bytes([RECOMP_NULL, 1]) + cs_exec("a"))
write("call_sequence", "sixteen-and-more", bytes([INIT]) +
      b"".join(cs_add(chr(ord("a") + i)) for i in range(18)) + bytes([END]) + cs_exec("abcdefghijklmnopqr"))
write("call_sequence", "vector-of-seventeen", cs_vector(*[chr(ord("a") + i) for i in range(17)]) +
      cs_exec("abc") + bytes([RECOMPV_NULL]))
write("call_sequence", "vector-empty", bytes([RECOMPV, 0]) + bytes([RECOMPV_NULL]) + cs_exec(""))
write("call_sequence", "vector-failing", cs_vector("a+", "(", "[") + cs_exec("aa"))
write("call_sequence", "ignorecase-between", cs_ic(1) + bytes([RECOMP]) + string("ab.*") + cs_ic(0) +
      cs_exec("AB") + cs_ic(2) + cs_exec("ab"))
write("call_sequence", "exhaust-pool", cs_vector("a.*b", "[ab]*c", "x|y|z", "(ab)+") + bytes([EXEC_LONG]) +
      struct.pack("<H", 60000) + spelled(TU, "a", "b", "\x82\xa0", "\x83\x61", "\xb1", "\n", "a") +
      cs_exec("ab"))
write("call_sequence", "double-byte-text", bytes([RECOMP]) + string("^.$") +
      cs_exec(b"\x82\xa0\n\x81\na\x81") + cs_exec(b"\x81"))
write("call_sequence", "long-pattern", bytes([LONG_PATTERN, 8]) + spelled(PU, "a", "(", "a", "|") + bytes([1]) +
      bytes([LONG_PATTERN, 9]) + spelled(PU, "a") + bytes([0]) + bytes([PROBE]))
write("call_sequence", "spelled-mix", bytes([RECOMP_SP]) + spelled(PU, "(a|b)", "*", "\x83\x5c", "$") +
      bytes([EXEC_SP]) + spelled(TU, "a", "\x83\x5c", "\n", "b", "\x83\x5c"))

# ---- diff: scripts of compiles and texts ----
D_IC, D_RECOMP, D_RECOMPV, D_SET, D_ADD, D_NULL, D_EXEC = range(7)
D_INIT, D_END = 12, 13


def d_pat(p):
    return bytes([0]) + string(p)


def d_text(t):
    return bytes([D_EXEC, 0]) + string(t)


def d_set(*ps):
    return bytes([D_SET, len(ps) - 1]) + b"".join(d_pat(p) for p in ps)


write("diff", "literal", bytes([D_RECOMP]) + d_pat("abc") + d_text("xxabcxx") + d_text("ab"))
write("diff", "literal-trail", bytes([D_RECOMP]) + d_pat("A") + d_text(b"\x83\x41") + d_text(b"\x81\x81\x41") +
      d_text(b"\x81\x81\x81\x41"))
write("diff", "prefilter-unpaired-lead", bytes([D_RECOMP]) + d_pat("12.*") + d_text(b"\x82\x31\x32") +
      d_set("12.*", "q") + d_text(b"\x82\x31\x32"))
write("diff", "anchors", d_set("^ab", "ab$", "^$") + d_text("ab\nxab") + d_text("a\n\nb"))
write("diff", "alternation-empty", d_set("^a(b||d)c$", "^a()b$", "a)(b") + d_text("adc\nab") + d_text("xaby"))
write("diff", "classes", d_set("^[]a]$", "[^a]", b"[\x82\xa0-\x82\xf1]") + d_text(b"]\n\x82\xa2\nb"))
write("diff", "ignorecase", bytes([D_IC, 1]) + d_set("a.c", "[a-c]x", "\\t.") + d_text("xAbCx\tz") +
      bytes([D_IC, 0]) + bytes([D_RECOMP]) + d_pat("\\T.") + d_text("tz"))
write("diff", "double-byte-newline", d_set("^a.b$", "^b") + d_text(b"a\x81\nb") + d_text(b"ab\x81"))
write("diff", "failed-pattern", d_set("a+", "(", "b+") + d_text("a\nb") + bytes([D_RECOMPV, 2]) + d_pat("x") +
      d_pat("[") + d_text("x"))
write("diff", "escapes-and-dollar", d_set("x.\\$", "x.\\\\$", b"x.\x83$") + d_text("xy$\nxy\\") +
      d_text(b"xy\x83$"))
write("diff", "spelled", bytes([D_SET, 2, 1]) + spelled(PU, "(a|b)", "*", "\x83\x5c") + bytes([1]) +
      spelled(PU, "[^a]", "+", "$") + bytes([1]) + spelled(PU, "^", "\xb1", ".", "?") +
      bytes([D_EXEC, 1]) + spelled(TU, "a", "\x83\x5c", "\n", "\xb1", "b", "\n", "\x81", "a"))
write("diff", "literal-then-end", bytes([D_RECOMP]) + d_pat("b") + bytes([D_END]) + d_text("b"))
write("diff", "open-set-and-literal", bytes([D_INIT, D_ADD]) + d_pat("a.*") + bytes([D_RECOMP]) + d_pat("q") +
      bytes([D_END]) + d_text("q") + bytes([D_INIT, D_END]) + d_text("q"))



def d_runs(*runs):
    data = bytes([D_EXEC, 3, len(runs) - 1])
    for unit, count in runs:
        data += bytes([TU.index(b(unit)), count - 1])
    return data


write("diff", "runs", d_set("a+b", "^\x82\xa0*$", "[^a]{0}.b") + d_runs(("a", 200), ("b", 1), ("\x82\xa0", 120)) +
      d_runs(("\x82\xa0", 256), ("\n", 1), ("a", 90), ("A", 3)))
write("diff", "runs-prefilter", bytes([D_RECOMP]) + d_pat("ab.*\x83\x5c") +
      d_runs(("\x81", 31), ("a", 1), ("b", 1), ("\x83\x5c", 40)))
