// The whole-text scan's pair filter: the first place in a text where two
// adjacent bytes form one of a set of pairs. Each hit of a vector pass is
// confirmed in a bitmap of all 65,536 pairs; the pass is picked by the
// shape of the set once it is filled: compare-equal on each side that has
// at most three distinct bytes (one pair: both of its bytes, as a two-byte
// memmem does), nibble tables on the sides that have more.
//
// A pair may come with the bytes that follow it in every match it stands
// for (a factor: the rest of "kernel" after "ke"): a hit whose factors all
// fail is passed over and the search goes on, so that a common pair of a
// long literal sends only the lines that hold the literal on.
#ifndef SIFTDLL_MATCH_LAZY_FILTER_H
#define SIFTDLL_MATCH_LAZY_FILTER_H

#include <cstdint>
#include <vector>

namespace sift::lazy {

// Eight bytes around a pair, from back bytes before its first byte on,
// each given by the bits that all its possible values share: a text's
// bytes b hold the factor where (b & mask) == value, b read little-endian
// from the window's first byte. A mask byte of 0 takes any byte, or none
// at all (the match may end there); a byte of the mask past the text's end
// fails the factor, and one before the search's start is not read (the
// hit then stands).
struct PairFactor {
    std::uint64_t mask, value;
    std::uint8_t back;
};

// Hits are confirmed by their factors only in a set of at most this many
// pairs (filter_plan), and factors are made only for a set of at most this
// many patterns. A set of many words hits in most lines, most of them
// lines that match (1,000 words of W9 in 82% of the Japanese corpus's
// lines), and its lookups only add to the scan.
// PERF: W9 one call per line, Japanese corpus, sift_match with every hit
// confirmed: 168 -> 120 MB/s (median of five alternating runs; siftbench
// --corpus ja --mode line --workload W9 --engine sift --runs 7). Making
// the factors of 10,000 words took their compile from 10 to 40 ms (sift -j1
// -c -F -f words-10000.sjis on a one-line text).
inline constexpr int CONFIRM_PAIRS = 64;

// The factors of a filter's pairs, looked up by pair: the entries of
// bucket k are [first[k], first[k + 1]), each a pair and its factor. A
// pair with no entry is not confirmed (every hit of it stands).
struct FactorTable {
    static constexpr unsigned BUCKETS = 1024;
    static unsigned bucket_of(unsigned pair) { return (pair * 40503u >> 6) & (BUCKETS - 1); }
    std::vector<std::uint32_t> first;  // BUCKETS + 1 of them
    std::vector<std::uint16_t> pairs;
    std::vector<PairFactor> factors;
};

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
    // Of a set of at most TEDDY_PAIRS pairs, each pair's bucket (one of
    // eight) as a bit in the tables of its first byte's low and high nibble
    // and of its second byte's: a position may hold a pair where the four
    // tables' entries for its two bytes share a bit.
    std::uint8_t teddy[4][16];
    PairSearch search;
    // The factors that confirm a hit, or nullptr: every hit stands. Set
    // before filter_plan, which drops them for a set of more than
    // CONFIRM_PAIRS pairs.
    const FactorTable* factors;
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
// Fills table from the pairs and factors given, which may repeat a pair
// (its hit then stands when any of its factors holds).
void factors_build(FactorTable& table, const std::vector<std::uint16_t>& pairs,
                   const std::vector<PairFactor>& factors);
// True when the hit of f at q (a pair of f there), in a text that ends at
// end, holds one of its pair's factors, or the pair has none; no byte
// before from is read.
bool filter_confirms(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* q, const std::uint8_t* end);
// The same for a newline standing before p, which need not be in the text.
bool filter_confirms_line_start(const PairFilter& f, const std::uint8_t* p, const std::uint8_t* end);
// True when a newline then p[0] is a pair of f and the hit holds one of its
// factors, the newline standing before p (a line's start, at the text's
// start too). Inline: a call per line tests it first.
inline bool filter_line_start(const PairFilter& f, const std::uint8_t* p, const std::uint8_t* end) {
    if (p == end || !filter_has(f, 0x0A, *p)) return false;
    return f.factors == nullptr || filter_confirms_line_start(f, p, end);
}
// The search from q on past hits that filter_confirms fails; q is a hit of
// the search from from.
const std::uint8_t* filter_search_confirmed(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* q,
                                            const std::uint8_t* end);

// The first p in [from, end - 1) where (p[0], p[1]) is a pair of f that
// holds one of its factors, or end; end is where the text, or at least a
// line, ends.
inline const std::uint8_t* filter_search(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* end) {
    const std::uint8_t* q = f.search(f, from, end);
    if (q == end || f.factors == nullptr) return q;
    return filter_search_confirmed(f, from, q, end);
}

}  // namespace sift::lazy

#endif
