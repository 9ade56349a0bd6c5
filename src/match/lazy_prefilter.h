// The required-literal prefilter of a set: for a set of a few patterns each
// of whose matches holds a run of bytes (its required literal), a text with
// none of those runs matches nothing, and a line without one of them needs no
// scan. The runs are found by a vector search for a pair of adjacent bytes
// of each (the rarest pair by a fixed table of byte frequencies in Japanese
// and English text), each hit then compared in full. A hit may lie inside a
// double-byte character: it only sends its line to the scan, which decides.
#ifndef SIFTDLL_MATCH_LAZY_PREFILTER_H
#define SIFTDLL_MATCH_LAZY_PREFILTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "match/lazy.h"
#include "match/lazy_skip.h"

namespace sift::lazy {

struct Prefilter {
    struct Literal {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> folded;  // 1 where the byte is a letter compared in either case
        std::size_t at = 0;                // the position of the searched pair in bytes
    };
    std::vector<Literal> literals;  // none: no prefilter
    std::size_t shortest = 0;
    SkipPlan plan;
    SkipFn search = nullptr;  // counting line ends
    SkipFn find = nullptr;    // not counting, resolved for the plan
    bool on() const { return !literals.empty(); }
};

// The prefilter of program, or one that is off (a pattern without a required
// literal, or more patterns than one pair search can serve).
void build_prefilter(const LazyProgram& program, Prefilter& out);

// The search of each pattern's literal alone, one per pattern (off for a
// pattern without one), for a set whose own prefilter (whole) is off and
// that has few patterns enough; else none. A whole-text scan runs them side
// by side once only a few patterns are still missing.
void build_pattern_prefilters(const LazyProgram& program, const Prefilter& whole, std::vector<Prefilter>& out);

// The start of the first literal wholly within [p, end), or end.
const std::uint8_t* prefilter_find(const Prefilter& f, const std::uint8_t* p, const std::uint8_t* end);

// The same, adding to *lines the 0x0A bytes in [p, the result).
const std::uint8_t* prefilter_find_counting(const Prefilter& f, const std::uint8_t* p, const std::uint8_t* end,
                                            std::uint64_t* lines);

}  // namespace sift::lazy

#endif
