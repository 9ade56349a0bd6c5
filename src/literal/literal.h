// The literal buffer, its tables and search, and the required-literal
// prefilter. Written by the literal path of RECOMP and by the first pattern
// added to a set; read by REEXEC. Reads patterns with the pattern reader of
// src/charset; depends on nothing above it.
#ifndef SIFTDLL_LITERAL_H
#define SIFTDLL_LITERAL_H

#include <cstddef>
#include <cstdint>

#include "charset/charset.h"
#include "charset/pattern.h"
#include "table_limits.h"

namespace sift {

// The literal buffer and every table derived from it. One per engine,
// shared by literal mode and the prefilter: a set step after a literal
// compile overwrites the literal, as callers observe. Written only by
// put_literal_char and finish_literal; the searches only read it.
struct Literal {
    // The literal, len bytes and a terminating 0; length 0 means no literal
    // (for the prefilter: no prefilter).
    std::uint8_t bytes[LITERAL_BUF_SIZE];
    std::int16_t len;
    // Per byte value: m - 1 - (rightmost position in the literal), or m.
    std::int16_t skip[256];
    // Horspool tables: the jump of the skip loop (0 for the folded key of
    // the last byte) and the shift after a candidate, keyed by the text byte
    // as the search reads it (folded in the ignore-case variant). The
    // ignore-case pair also marks which literal bytes belong to a
    // double-byte character and are compared unfolded.
    std::int32_t jump_exact[256], shift_exact[256];
    std::int32_t jump_fold[256], shift_fold[256];
    bool pair_byte[LITERAL_BUF_SIZE];
    // kmp_border[q], q in 1..m: the length of the longest proper border
    // (prefix that is also a suffix) of the literal's first q bytes.
    std::int16_t kmp_border[LITERAL_BUF_SIZE];
    // The two literal positions that the vector filter tests.
    std::size_t filter_k1, filter_k2;
};

// True when one of . ( | * + ? [ ^ $ stands in pattern as a character of its
// own: not escaped and not the second byte of a double-byte character.
bool has_metachar(const char* pattern);

// Writes the bytes that pattern character c stands for in a literal at
// position at, folded when fold is set; returns how many. A cut character is
// written as it stands.
std::size_t put_literal_char(Literal& L, std::size_t at, const PatternChar& c, bool fold);
// Ends the literal at len bytes and builds its tables; len 0 only marks the
// buffer as holding no literal.
void finish_literal(Literal& L, std::size_t len);

// Stores a metacharacter-free pattern as the literal, read as the compiler
// reads it, folded when fold is set, and builds its tables.
void set_literal(Literal& L, const char* pattern, bool fold);

// Returns the first position of the literal in the NUL-terminated text that
// does not start on the second byte of a double-byte character, or -1,
// measuring the text as it is searched with the vector instructions that
// vectors allows. Folds the text when fold is set.
std::ptrdiff_t find_literal_in(const Literal& L, const std::uint8_t* text, bool fold, VectorUse vectors);

#ifdef SIFTDLL_TESTING
// The same over text[0, n), the search that REEXEC runs on the short texts
// and blocks of a processor without SSSE3.
std::ptrdiff_t find_literal(const Literal& L, const std::uint8_t* text, std::size_t n, bool fold);
// Makes both searches use only the linear search that the filtered ones
// fall back to when verifying their candidates costs too much.
extern bool testing_only_linear_search;
#endif

// True when text[j] is the second byte of a double-byte character.
bool is_trail_byte(const std::uint8_t* text, std::size_t j);

// The answers of is_trail_byte for positions asked in increasing order, at
// a cost that adds up to the text's length over one search: a walk back over
// a run of lead bytes stops at the position of the previous question, whose
// parity is kept. (Walking back the whole run for every candidate made a
// text of one long run quadratic.)
struct TrailCursor {
    const std::uint8_t* text;
    std::size_t at = 0;  // the last position asked about
    bool odd = false;    // whether the run of lead bytes just before it is odd

    // True when the run of lead bytes that ends just before j is odd; j is
    // at least the last position asked about.
    bool odd_leads_before(std::size_t j) {
        const std::size_t run = lead_run_before(text + at, text + j);
        bool parity = (run & 1) != 0;
        if (run == j - at) parity = parity != odd;  // the run goes on before at
        at = j;
        odd = parity;
        return parity;
    }
    bool is_trail(std::size_t j) { return is_trail_class(text[j]) && odd_leads_before(j); }
};

// Takes the characters that every match of pattern begins with, folded when
// fold is set, as the required literal, or marks the buffer as holding none.
void extract_required_literal(Literal& L, const char* pattern, bool fold);

}  // namespace sift

#endif
