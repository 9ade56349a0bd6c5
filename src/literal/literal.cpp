// Literal mode: a metacharacter-free pattern stored as plain bytes and
// searched with Boyer-Moore-Horspool.
//
// The literal is read as the compiler reads a pattern: a lead byte and the
// byte after it stay together and are never folded; a backslash escapes the
// character after it, the lower-case letters n, f, t, b and v standing for
// their control characters whatever the ignore-case setting; every other
// single byte is folded when ignore_case is set. So a pattern means the same
// here as in the automaton.
//
// The search visits windows from left to right, jumps by the skip entry of
// the byte under the window's last position, verifies a candidate right to
// left, and rejects an occurrence that begins on the second byte of a
// double-byte character. The ignore-case variant folds text bytes before any
// lookup; since a double-byte character of the literal may hold a byte in
// a-z that the text fold turns into A-Z, its search table also files such a
// byte under its folded value, so that no jump passes an occurrence.
#include "literal/literal.h"

#include <cstring>

#include "api/state.h"
#include "charset/charset.h"

namespace sift {

std::uint8_t re_literal[LITERAL_BUF_SIZE];
std::int16_t re_literal_len;
std::int16_t re_skip[256];

namespace {

// Horspool tables of the current literal: the jump of the skip loop (0 for
// the folded key of the last byte) and the shift after a candidate, keyed by
// the text byte as the search reads it (folded in the ignore-case variant).
// Rebuilt with re_skip; the ignore-case pair also marks which literal bytes
// belong to a double-byte character and are compared unfolded.
std::int32_t jump_exact[256], shift_exact[256];
std::int32_t jump_fold[256], shift_fold[256];
bool literal_pair_byte[LITERAL_BUF_SIZE];

bool is_metachar(std::uint8_t b) {
    switch (b) {
        case '.': case '(': case '|': case '*': case '+': case '?': case '[': case '^': case '$':
            return true;
        default:
            return false;
    }
}

void build_search_tables() {
    const std::int32_t m = re_literal_len;
    // Which bytes of the literal are halves of a double-byte character.
    for (std::int32_t k = 0; k < m;) {
        if (is_lead_byte(re_literal[k]) && k + 1 < m) {
            literal_pair_byte[k] = literal_pair_byte[k + 1] = true;
            k += 2;
        } else {
            literal_pair_byte[k] = false;
            k += 1;
        }
    }
    for (int b = 0; b < 256; ++b) {
        jump_exact[b] = shift_exact[b] = jump_fold[b] = shift_fold[b] = m;
    }
    for (std::int32_t k = 0; k < m; ++k) {
        const std::uint8_t b = re_literal[k];
        // A text byte folds; a single-byte literal byte is already folded.
        const std::uint8_t key = literal_pair_byte[k] ? fold_byte(b, true) : b;
        jump_exact[b] = m - 1 - k;
        jump_fold[key] = m - 1 - k;
        if (k < m - 1) {
            shift_exact[b] = m - 1 - k;
            shift_fold[key] = m - 1 - k;
        }
    }
}

template <bool Fold>
std::ptrdiff_t search(const std::uint8_t* t, std::size_t n) {
    const std::size_t m = static_cast<std::size_t>(re_literal_len);
    if (m == 0 || n < m) return -1;
    const std::int32_t* jump = Fold ? jump_fold : jump_exact;
    const std::int32_t* shift = Fold ? shift_fold : shift_exact;
    const std::uint8_t* lit = re_literal;
    std::size_t e = m - 1;
    for (;;) {
        // Skip loop: only a byte whose key is the literal's last stops it.
        std::int32_t j;
        while ((j = jump[Fold ? fold_byte(t[e], true) : t[e]]) != 0) {
            e += static_cast<std::size_t>(j);
            if (e >= n) return -1;
        }
        const std::size_t start = e + 1 - m;
        bool equal = true;
        for (std::size_t k = m; k-- > 0;) {
            const std::uint8_t tb = t[start + k];
            const std::uint8_t want = lit[k];
            const bool same = Fold && !literal_pair_byte[k] ? fold_byte(tb, true) == want : tb == want;
            if (!same) {
                equal = false;
                break;
            }
        }
        if (equal && !is_trail_byte(t, start)) return static_cast<std::ptrdiff_t>(start);
        e += static_cast<std::size_t>(shift[Fold ? fold_byte(t[e], true) : t[e]]);
        if (e >= n) return -1;
    }
}

}  // namespace

bool has_metachar(const char* pattern) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    while (*p != 0) {
        if (is_metachar(*p)) return true;
        if (*p == '\\') {
            ++p;
            if (*p == 0) return false;
            if (is_lead_byte(*p)) {
                ++p;
                if (*p == 0) return false;
            }
        } else if (is_lead_byte(*p)) {
            ++p;
            if (*p == 0) return false;
        }
        ++p;
    }
    return false;
}

void set_literal(const char* pattern) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    const bool fold = lib.ignore_case != 0;
    std::int32_t m = 0;
    // The caller refuses patterns over MAX_PATTERN_BYTES, and the literal is
    // never longer than its pattern.
    while (*p != 0) {
        if (*p == '\\' && p[1] != 0) {
            ++p;
            if (is_lead_byte(*p) && p[1] != 0) {
                re_literal[m++] = p[0];
                re_literal[m++] = p[1];
                p += 2;
            } else if (is_lead_byte(*p)) {
                re_literal[m++] = '\\';  // backslash and a lone final lead byte
                re_literal[m++] = *p++;
            } else {
                re_literal[m++] = is_escape_letter(*p) ? escape_letter(*p) : fold_byte(*p, fold);
                ++p;
            }
        } else if (is_lead_byte(*p) && p[1] != 0) {
            re_literal[m++] = p[0];
            re_literal[m++] = p[1];
            p += 2;
        } else if (is_lead_byte(*p) || *p == '\\') {
            re_literal[m++] = *p++;  // incomplete final character, as it is
        } else {
            re_literal[m++] = fold_byte(*p++, fold);
        }
    }
    re_literal[m] = 0;
    re_literal_len = static_cast<std::int16_t>(m);
    build_skip_table();
}

void build_skip_table() {
    const std::int16_t m = re_literal_len;
    for (auto& s : re_skip) s = m;
    for (std::int16_t k = 0; k < m; ++k) re_skip[re_literal[k]] = static_cast<std::int16_t>(m - 1 - k);
    build_search_tables();
}

std::ptrdiff_t find_literal(const std::uint8_t* text, std::size_t n) {
    return lib.ignore_case != 0 ? search<true>(text, n) : search<false>(text, n);
}

bool is_trail_byte(const std::uint8_t* text, std::size_t j) {
    if (!is_trail_class(text[j])) return false;
    std::size_t leads = 0;
    while (j > 0 && is_lead_byte(text[j - 1])) {
        ++leads;
        --j;
    }
    return (leads & 1) != 0;
}

}  // namespace sift
