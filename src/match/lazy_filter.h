// The whole-text scan's pair filter: the first place in a text where two
// adjacent bytes form one of a set of pairs. Each hit of a vector pass is
// confirmed in a bitmap of all 65,536 pairs; the pass is picked by the
// shape of the set once it is filled: compare-equal on each side that has
// at most three distinct bytes (one pair: both of its bytes, as a two-byte
// memmem does), nibble tables on the sides that have more.
#ifndef SIFTDLL_MATCH_LAZY_FILTER_H
#define SIFTDLL_MATCH_LAZY_FILTER_H

#include <cstdint>

namespace sift::lazy {

struct PairFilter;
using PairSearch = const std::uint8_t* (*)(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* end);

struct PairFilter {
    std::uint64_t bits[1024];  // pair (a << 8 | b) at bit (pair % 64) of word (pair / 64)
    // By the low nibble, the high nibbles (bit high & 7) of the bytes in
    // each half (0x00-0x7F, 0x80-0xFF): of the first bytes, of the seconds.
    std::uint8_t first[2][16], second[2][16];
    // The distinct first and second bytes, as bitmaps.
    std::uint64_t firsts[4], seconds[4];
    // Filled by filter_plan: up to three distinct bytes of each side for the
    // compare-equal pass, and the pass.
    std::uint8_t eq_first[3], eq_second[3];
    PairSearch search;
};

// Empties f.
void filter_clear(PairFilter& f);
// Adds the pair of bytes a then b.
void filter_add(PairFilter& f, std::uint8_t a, std::uint8_t b);
// Picks the search for the pairs added; until then the bitmap is read at
// every byte.
void filter_plan(PairFilter& f);
// True when a then b is a pair of f.
inline bool filter_has(const PairFilter& f, std::uint8_t a, std::uint8_t b) {
    const unsigned k = static_cast<unsigned>(a) << 8 | b;
    return ((f.bits[k >> 6] >> (k & 63)) & 1) != 0;
}
// The first p in [from, end - 1) where (p[0], p[1]) is a pair of f, or end.
inline const std::uint8_t* filter_search(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* end) {
    return f.search(f, from, end);
}

}  // namespace sift::lazy

#endif
