// Normalisation: a pattern becomes a buffer of 16-bit character codes.
//
// One pass pairs every lead byte with the byte after it into one code, so
// the lexer never sees half a character, and wraps the pattern in a group
// preceded by ".*" unless it begins with "^" and followed by ".*" unless it
// ends with "$": the automaton always runs over a whole line, and the
// wrapping lets an unanchored pattern match anywhere in it. The end anchor
// is a final "$" that stands as a character of its own: an escaped "$", or
// the second byte of a double-byte character, stays a "$".
//
// Folding comes after the wrapping. It turns a-z into A-Z everywhere except
// where the lexer will read a lower-case escape letter as a control
// character (backslash n, f, t, b, v outside a bracket expression; backslash
// n inside one), so that escape letters keep their meaning under ignore-case.
// To know where those are, the bracket expressions are walked exactly as the
// lexer walks them.
#include <cstdlib>
#include <cstring>

#include "api/abort.h"
#include "api/state.h"
#include "compile/compile.h"
#include "siftdll.h"

namespace sift {

#ifdef SIFTDLL_TESTING
bool testing_only_fail_alloc;
#endif

namespace {

// True when the pattern's last character is an unescaped single "$".
bool ends_with_anchor(const std::uint8_t* p, std::size_t n) {
    bool last_is_dollar = false;
    for (std::size_t i = 0; i < n;) {
        if (p[i] == '\\') {
            // The backslash and the character it escapes, however long.
            i += 1;
            if (i < n) i += (is_lead_byte(p[i]) && i + 1 < n) ? 2 : 1;
            last_is_dollar = false;
        } else if (is_lead_byte(p[i])) {
            i += 2;
            last_is_dollar = false;
        } else {
            last_is_dollar = p[i] == '$';
            i += 1;
        }
    }
    return last_is_dollar;
}

// Folds the codes from first up to the terminator, skipping the escape
// letters that the lexer will translate.
void fold_codes(CharCode* first) {
    CharCode* c = first;
    auto fold_at = [](CharCode* x) { *x = fold_code(*x, true); };
    while (*c != 0) {
        if (*c == '\\') {
            ++c;  // the escaped code: an escape letter keeps its case
            if (!is_escape_letter(*c < 256 ? static_cast<std::uint8_t>(*c) : 0)) fold_at(c);
            ++c;
        } else if (*c == '[') {
            ++c;
            if (*c == '^') ++c;
            if (*c == ']') ++c;
            while (*c != ']' && *c != 0) {
                if (*c == '\\') {
                    ++c;
                    if (*c != 'n') fold_at(c);
                    ++c;
                } else if (c[1] == '-' && c[2] != ']') {
                    fold_at(c);
                    fold_at(c + 2);
                    c += 3;
                } else {
                    fold_at(c);
                    ++c;
                }
            }
            if (*c == ']') ++c;
        } else {
            fold_at(c);
            ++c;
        }
    }
}

}  // namespace

CodeBuffer normalise_pattern(const char* pattern, BareForm* bare) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    const std::size_t n = std::strlen(pattern);
    if (n > MAX_PATTERN_BYTES) abort_with(RE_ENOMEM);
#ifdef SIFTDLL_TESTING
    if (testing_only_fail_alloc) abort_with(RE_ENOMEM);
#endif
    CodeBuffer buffer(static_cast<CharCode*>(std::malloc((n + 20) * sizeof(CharCode))));
    if (!buffer) abort_with(RE_ENOMEM);

    CharCode* out = buffer.get();
    std::size_t i = 0;
    const bool loops = bare == nullptr || bare->loops;
    if (p[0] == '^') {
        i = 1;
        if (!loops) bare->anchored_start = true;
    } else if (loops) {
        *out++ = '.';
        *out++ = '*';
    }
    *out++ = '(';
    CharCode* body = out;
    while (i < n) {
        if (is_lead_byte(p[i])) {
            if (i + 1 == n) break;  // a lead byte before the NUL is dropped
            *out++ = static_cast<CharCode>(p[i] << 8 | p[i + 1]);
            i += 2;
        } else {
            *out++ = p[i++];
        }
    }
    if (n > 0 && ends_with_anchor(p, n)) {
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
    if (bare != nullptr ? bare->fold : lib.ignore_case != 0) fold_codes(body);
    if (bare != nullptr) bare->codes = buffer.get();
    token_cursor = buffer.get();
    return buffer;
}

}  // namespace sift
