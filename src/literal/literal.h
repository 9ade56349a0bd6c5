// The literal buffer, its Boyer-Moore-Horspool skip table and search, and the
// required-literal prefilter. Written by the literal path of RECOMP and by
// the first pattern added to a set; read by REEXEC.
#ifndef SIFTDLL_LITERAL_H
#define SIFTDLL_LITERAL_H

#include <cstddef>
#include <cstdint>

#include "charset/charset.h"
#include "table_limits.h"

namespace sift {

// The literal, re_literal_len bytes and a terminating 0; length 0 means no
// literal (for the prefilter: no prefilter).
extern std::uint8_t re_literal[LITERAL_BUF_SIZE];
extern std::int16_t re_literal_len;
// Per byte value: m - 1 - (rightmost position in the literal), or m.
extern std::int16_t re_skip[256];

// True when one of . ( | * + ? [ ^ $ stands in pattern as a character of its
// own: not escaped and not the second byte of a double-byte character.
bool has_metachar(const char* pattern);

// Stores a metacharacter-free pattern as the literal, read as the compiler
// reads it, folded by the current ignore_case, and builds the skip table.
void set_literal(const char* pattern);

// Fills re_skip from re_literal and re_literal_len (at least 1).
void build_skip_table();

// Returns the first position of the literal in text[0, n) that does not start
// on the second byte of a double-byte character, or -1. Folds the text when
// ignore_case is set.
std::ptrdiff_t find_literal(const std::uint8_t* text, std::size_t n);

// The same over a NUL-terminated text, measured as it is searched.
std::ptrdiff_t find_literal_in(const std::uint8_t* text);

#ifdef SIFTDLL_TESTING
// Makes find_literal_in use sixteen-byte vectors even where AVX2 exists.
extern bool testing_only_no_avx2;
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
        std::size_t i = j;
        bool parity = false;
        while (i > at && is_lead_byte(text[i - 1])) {
            --i;
            parity = !parity;
        }
        if (i == at) parity = parity != odd;  // the run goes on before at
        at = j;
        odd = parity;
        return parity;
    }
    bool is_trail(std::size_t j) { return is_trail_class(text[j]) && odd_leads_before(j); }
};

// Takes the characters that every match of pattern begins with as the
// required literal, or sets re_literal_len to 0 when there are none.
void extract_required_literal(const char* pattern);

}  // namespace sift

#endif
