// Reading a pattern as written: the one reader of pattern characters.
//
// Every place that looks at a pattern before it is normalised (the
// metacharacter test of RECOMP, the literal of literal mode, the required
// literal, normalisation itself) reads it one character at a time with
// read_pattern_char, so they agree on where characters begin. A character is
// a lead byte with the byte after it, or a single byte, either one possibly
// written after a backslash. A pattern that ends inside a character (a lead
// byte or a backslash right before the NUL) ends in a cut character; what
// that means is each reader's own rule.
#ifndef SIFTDLL_PATTERN_H
#define SIFTDLL_PATTERN_H

#include <cstdint>

#include "charset/charset.h"

namespace sift {

inline constexpr std::uint8_t PCHAR_BYTE = 0;  // one byte: bytes[0]
inline constexpr std::uint8_t PCHAR_PAIR = 1;  // a lead byte and its second byte
inline constexpr std::uint8_t PCHAR_CUT = 2;   // ends at the NUL: bytes[0] is the lone lead byte, or 0

struct PatternChar {
    std::uint8_t kind;      // PCHAR_*
    bool escaped;           // written after a backslash
    std::uint8_t bytes[2];  // the character's bytes, the backslash not included
    std::uint8_t length;    // bytes read, the backslash included
};

// Reads the character that starts at p, which is not the NUL.
inline constexpr PatternChar read_pattern_char(const std::uint8_t* p) {
    const bool escaped = *p == '\\';
    const std::uint8_t* q = escaped ? p + 1 : p;
    const auto used = static_cast<std::uint8_t>(escaped ? 1 : 0);
    if (*q == 0) return PatternChar{PCHAR_CUT, true, {0, 0}, used};
    if (is_lead_byte(*q)) {
        if (q[1] == 0) return PatternChar{PCHAR_CUT, escaped, {q[0], 0}, static_cast<std::uint8_t>(used + 1)};
        return PatternChar{PCHAR_PAIR, escaped, {q[0], q[1]}, static_cast<std::uint8_t>(used + 2)};
    }
    return PatternChar{PCHAR_BYTE, escaped, {q[0], 0}, static_cast<std::uint8_t>(used + 1)};
}

// True for the bytes that are metacharacters when they stand unescaped.
inline constexpr bool is_metachar(std::uint8_t b) {
    switch (b) {
        case '.': case '(': case '|': case '*': case '+': case '?': case '[': case '^': case '$':
            return true;
        default:
            return false;
    }
}

// True when c is a metacharacter standing as a character of its own.
inline constexpr bool is_bare_metachar(const PatternChar& c) {
    return c.kind == PCHAR_BYTE && !c.escaped && is_metachar(c.bytes[0]);
}

// The byte a single-byte character stands for in a literal: an escaped n, f,
// t, b or v its control character whatever the fold, any other byte folded
// when fold is set.
inline constexpr std::uint8_t literal_byte(const PatternChar& c, bool fold) {
    const std::uint8_t b = c.bytes[0];
    return c.escaped && is_escape_letter(b) ? escape_letter(b) : fold_byte(b, fold);
}

}  // namespace sift

#endif
