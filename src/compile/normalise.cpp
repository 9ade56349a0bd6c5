// Normalisation: a pattern becomes a buffer of 16-bit character codes.
//
// One pass, with the pattern reader (charset/pattern.h), pairs every lead
// byte with the byte after it into one code, so the lexer never sees half a
// character, and wraps the pattern in a group preceded by ".*" unless it
// begins with "^" and followed by ".*" unless it ends with "$": the
// automaton always runs over a whole line, and the wrapping lets an
// unanchored pattern match anywhere in it. The end anchor is a final "$"
// that stands as a character of its own: an escaped "$", or the second byte
// of a double-byte character, stays a "$". A backslash is copied as a code
// of its own before the character it escapes; a lead byte right before the
// NUL is dropped.
//
// Folding comes after the wrapping. It turns a-z into A-Z everywhere except
// where the lexer will read a lower-case escape letter as a control
// character (backslash n, f, t, b, v outside a bracket expression; backslash
// n inside one), so that escape letters keep their meaning under ignore-case.
// To know where those are, the bracket expressions are walked by the
// lexer's own walk_bracket.
#include <cstdlib>
#include <cstring>

#include "compile/abort.h"
#include "compile/compile.h"
#include "siftdll.h"

namespace sift {

#ifdef SIFTDLL_TESTING
bool testing_only_fail_alloc;
#endif

namespace {

void fold_at(CharCode* x) { *x = fold_code(*x, true); }

// Folds the codes from first up to the terminator, skipping the escape
// letters that the lexer will translate.
void fold_codes(CharCode* first) {
    CharCode* c = first;
    while (*c != 0) {
        if (*c == '\\') {
            ++c;  // the escaped code: an escape letter keeps its case
            if (!is_escape_letter(*c < 256 ? static_cast<std::uint8_t>(*c) : 0)) fold_at(c);
            ++c;
        } else if (*c == '[') {
            bool negated = false;
            c = walk_bracket(c + 1, negated, [](BracketItem item, CharCode* at) {
                switch (item) {
                    case BracketItem::single: fold_at(at); break;
                    case BracketItem::escaped:
                        if (*at != 'n') fold_at(at);
                        break;
                    case BracketItem::range:
                        fold_at(at);
                        fold_at(at + 2);
                        break;
                }
            });
            if (*c == ']') ++c;
        } else {
            fold_at(c);
            ++c;
        }
    }
}

}  // namespace

CodeBuffer normalise_pattern(const char* pattern, bool fold) { return normalise_pattern(pattern, fold, nullptr); }

CodeBuffer normalise_pattern(const char* pattern, bool fold, BareForm* bare) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    const std::size_t n = std::strlen(pattern);
    if (n > MAX_PATTERN_BYTES) abort_with(RE_ENOMEM);
#ifdef SIFTDLL_TESTING
    if (testing_only_fail_alloc) abort_with(RE_ENOMEM);
#endif
    CodeBuffer buffer(static_cast<CharCode*>(std::malloc((n + 20) * sizeof(CharCode))));
    if (!buffer) abort_with(RE_ENOMEM);

    CharCode* out = buffer.get();
    const bool loops = bare == nullptr || bare->loops;
    if (p[0] == '^') {
        ++p;
        if (!loops) bare->anchored_start = true;
    } else if (loops) {
        *out++ = '.';
        *out++ = '*';
    }
    *out++ = '(';
    CharCode* body = out;
    bool ends_with_anchor = false;
    while (*p != 0) {
        const PatternChar c = read_pattern_char(p);
        p += c.length;
        if (c.escaped) *out++ = '\\';
        if (c.kind == PCHAR_PAIR) {
            *out++ = static_cast<CharCode>(c.bytes[0] << 8 | c.bytes[1]);
        } else if (c.kind == PCHAR_BYTE) {
            *out++ = c.bytes[0];
        }
        ends_with_anchor = c.kind == PCHAR_BYTE && !c.escaped && c.bytes[0] == '$';
    }
    if (ends_with_anchor) {
        out[-1] = ')';
        if (!loops) bare->anchored_end = true;
    } else if (!loops) {
        *out++ = ')';
    } else {
        *out++ = ')';
        *out++ = '.';
        *out++ = '*';
    }
    *out = 0;
    if (fold) fold_codes(body);
    if (bare != nullptr) bare->codes = buffer.get();
    return buffer;
}

}  // namespace sift
