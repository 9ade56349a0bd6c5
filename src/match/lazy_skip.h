// The idle state skip's search: the first byte of a text that can begin a
// match, found by a vector pass, and the line ends passed on the way counted
// in that same pass. One search plan serves three builds of the search, the
// portable one and two vector ones (16 and 32 bytes at a time), each in its
// own translation unit compiled for its instruction set; the scratch picks
// one when it is made, from what the processor offers.
#ifndef SIFTDLL_MATCH_LAZY_SKIP_H
#define SIFTDLL_MATCH_LAZY_SKIP_H

#include <cstdint>

namespace sift::lazy {

// What the search looks for.
struct SkipPlan {
    enum Kind : std::uint8_t {
        BYTES,    // one of bytes[0..count) (count 1 to 3; unused slots repeat bytes[0])
        NIBBLES,  // any byte of mark, by the nibble tables
        PAIRS,    // one of bytes followed by one of seconds (or by the text's end)
    };
    Kind kind = BYTES;
    std::uint8_t count = 1, second_count = 1;
    std::uint8_t bytes[3] = {}, seconds[3] = {};
    // The byte's low nibble picks a mask of high nibbles from the table of
    // its half: [0] for 0x00-0x7F, [1] for 0x80-0xFF, bit (high nibble & 7).
    std::uint8_t nibbles[2][16] = {};
    bool mark[256] = {}, second_mark[256] = {};
};

// The instruction sets a search can be built for, slowest first.
enum class SkipIsa : std::uint8_t { PORTABLE, SSSE3, AVX2 };

// The first position in [p, end) where plan matches, or end; with lines,
// adds to *lines the number of 0x0A bytes before that position.
using SkipFn = const std::uint8_t* (*)(const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end,
                                       std::uint64_t* lines);

// The search for isa, or nullptr when this build has none for it.
SkipFn skip_search(SkipIsa isa);
// The fastest search the processor runs.
SkipIsa best_skip_isa();

#ifdef SIFTDLL_TESTING
// Scratches made from now on search with at most isa (tests of the slower
// searches on a processor that has the faster ones).
void testing_cap_skip_isa(SkipIsa isa);
// Scratches made from now on skip through states other than the idle one
// (the default), or never do.
void testing_loop_skip(bool on);
#endif

SkipFn skip_search_ssse3();
SkipFn skip_search_avx2();
// The search of plan on isa without counting line ends, as one function (no
// dispatch on the plan per call); nullptr when this build has none for isa.
SkipFn skip_resolve_ssse3(const SkipPlan& plan);
SkipFn skip_resolve_avx2(const SkipPlan& plan);

}  // namespace sift::lazy

#endif
