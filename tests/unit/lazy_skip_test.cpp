// The set face's idle state skip: each vector search against the portable
// one, and whole scans under each search against the portable search's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "match/lazy_skip.h"
#include "sift.h"

namespace {

using sift::lazy::SkipIsa;
using sift::lazy::SkipPlan;

// Lists the searches this machine can run, always in the order PORTABLE, SSSE3, AVX2. The
// comparison with best_skip_isa relies on the enumerators rising with capability, and the null
// check drops a level for which skip_search has no function. Calling a search outside this list
// could execute an unsupported instruction.
std::vector<SkipIsa> runnable() {
    std::vector<SkipIsa> out;
    for (SkipIsa isa : {SkipIsa::PORTABLE, SkipIsa::SSSE3, SkipIsa::AVX2}) {
        if (isa <= sift::lazy::best_skip_isa() && sift::lazy::skip_search(isa) != nullptr) out.push_back(isa);
    }
    return out;
}

// Builds a plan by hand, filling the tables for every kind whatever kind is asked for, so one
// helper serves byte, nibble and pair searches. marks must hold at least one byte, since its last
// element is read below; seconds may be empty.
SkipPlan plan_of(SkipPlan::Kind kind, const std::vector<std::uint8_t>& marks, const std::vector<std::uint8_t>& seconds) {
    SkipPlan p;
    p.kind = kind;
    for (std::uint8_t b : marks) {
        p.mark[b] = true;
        // The high bit of b picks one of two tables, the low four bits the entry, and the
        // remaining three bits the bit set in it. For 'a' (0x61) that is nibbles[0][1] with bit 6,
        // or 0x40; for 0x83 it is nibbles[1][3] with bit 0.
        p.nibbles[b >> 7][b & 15] = static_cast<std::uint8_t>(p.nibbles[b >> 7][b & 15] | 1u << ((b >> 4) & 7));
    }
    for (std::uint8_t b : seconds) p.second_mark[b] = true;
    for (int i = 0; i < 3; ++i) {
        // Slots past the last mark repeat it, so comparing against all three adds no byte that is
        // not a mark: {'a', 0x8f} gives 'a', 0x8f, 0x8f.
        p.bytes[i] = marks[std::min<std::size_t>(i, marks.size() - 1)];
        if (!seconds.empty()) p.seconds[i] = seconds[std::min<std::size_t>(i, seconds.size() - 1)];
    }
    // The counts stop at 3, the number of slots. A plan of six marks therefore has count 3 and
    // only its first three in bytes; the whole set is in mark and nibbles.
    p.count = static_cast<std::uint8_t>(std::min<std::size_t>(marks.size(), 3));
    p.second_count = static_cast<std::uint8_t>(std::min<std::size_t>(seconds.size(), 3));
    return p;
}

// Every search finds the first match and counts the line ends before it,
// from every start and to every end near the vector widths and the rounds
// of two vectors.
TEST(LazySkip, EverySearchAgreesWithTheScalarOne) {
    std::mt19937 rng(7);
    const std::vector<std::uint8_t> alphabet = {'a', 'b', 'c', '\n', 0x83, 0x40, 0x8f, 0xab, 0xfc, 0x00};
    auto pick = [&](std::size_t n) {
        std::vector<std::uint8_t> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(alphabet[rng() % alphabet.size()]);
        return v;
    };
    // The newline is a mark in one plan and a second byte in another, so the line count is also
    // tested where a line end belongs to the match itself.
    std::vector<SkipPlan> plans = {
        plan_of(SkipPlan::BYTES, {'a'}, {}),
        plan_of(SkipPlan::BYTES, {'a', 0x83, '\n'}, {}),
        plan_of(SkipPlan::NIBBLES, {'a', 'c', 0x83, 0x40, 0xfc, 0x00}, {}),
        plan_of(SkipPlan::PAIRS, {'a'}, {'b'}),
        plan_of(SkipPlan::PAIRS, {'a', 0x8f}, {0xab}),
        plan_of(SkipPlan::PAIRS, {'c'}, {'a', 'b', 0x40}),
        plan_of(SkipPlan::PAIRS, {0x83, 'a', 'b'}, {0x40, 'c', '\n'}),
    };
    const SkipIsa portable = SkipIsa::PORTABLE;
    for (int round = 0; round < 400; ++round) {
        const std::size_t len = rng() % 260;  // past a first vector and two rounds of two at 32 bytes
        std::vector<std::uint8_t> text(len);
        // Mostly filler, so that matches fall at every distance.
        for (auto& b : text) b = rng() % 8 == 0 ? alphabet[rng() % alphabet.size()] : 'x';
        // One text in four is dense instead, drawn wholly from the alphabet, so matches and line
        // ends stand close together.
        if (rng() % 4 == 0) text = pick(len);
        for (std::size_t k = 0; k < plans.size(); ++k) {
            for (const SkipIsa isa : runnable()) {
                // from may equal len, which gives an empty range, and it can pass 32, so a search
                // also starts more than one 32-byte vector into the text.
                for (std::size_t from = 0; from <= std::min<std::size_t>(len, 40); from += 1 + rng() % 5) {
                    SCOPED_TRACE("round " + std::to_string(round) + " plan " + std::to_string(k) + " isa " +
                                 std::to_string(static_cast<int>(isa)) + " from " + std::to_string(from));
                    const std::uint8_t* p = text.data() + from;
                    const std::uint8_t* end = text.data() + len;
                    std::uint64_t want_lines = 0, got_lines = 0;
                    const auto* want = sift::lazy::skip_search(portable)(plans[k], p, end, &want_lines);
                    const auto* got = sift::lazy::skip_search(isa)(plans[k], p, end, &got_lines);
                    ASSERT_EQ(got - text.data(), want - text.data());
                    ASSERT_EQ(got_lines, want_lines);
                    // A null counter asks for the position alone, which must not depend on whether
                    // lines are counted.
                    ASSERT_EQ(sift::lazy::skip_search(isa)(plans[k], p, end, nullptr), want);
                }
            }
        }
    }
}

// Flattens a scan into one vector that can be compared with ==: index, start, end and pattern
// numbers for each reported line, then the mask from sift_match. The mask is added even when no
// line is reported, so the result is never empty.
std::vector<std::uint64_t> lines_of(const std::vector<std::string>& pats, const std::string& text, std::uint32_t flags) {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (const auto& p : pats) {
        ptrs.push_back(p.data());
        lens.push_back(p.size());
    }
    sift_set* set = nullptr;
    sift_error err;
    EXPECT_EQ(sift_compile(ptrs.data(), lens.data(), ptrs.size(), 0, &set, &err), SIFT_OK);
    sift_scratch* s = nullptr;
    // A new scratch for each call is what lets the caller's cap take effect, because the search is
    // chosen when the scratch is made.
    EXPECT_EQ(sift_scratch_new(set, 0, &s), SIFT_OK);
    std::vector<std::uint64_t> out;
    // The lambda captures nothing, so that it converts to a plain function pointer; the output
    // vector reaches it through ctx.
    sift_lines(set, s, text.data(), text.size(), flags, [](const sift_line* l, void* ctx) {
        auto* o = static_cast<std::vector<std::uint64_t>*>(ctx);
        o->push_back(l->index);
        o->push_back(l->start);
        o->push_back(l->end);
        for (std::size_t i = 0; i < l->count; ++i) o->push_back(l->patterns[i]);
        return 0;
    }, &out);
    std::uint64_t matched = 0;
    sift_match(set, s, text.data(), text.size(), &matched);
    out.push_back(matched);
    sift_scratch_free(s);
    sift_set_free(set);
    return out;
}

// Scans under each search (the scratch picks one when it is made) give the
// portable search's answers: one-byte, few-byte, nibble and pair searches.
TEST(LazySkip, ScansUnderEverySearchAgree) {
    const std::vector<std::vector<std::string>> sets = {
        {"fdatasync"}, {"\x8f\xab\x8a\xfb"}, {"RFC ?[0-9]+"}, {"[0-9]+\x94N"},
        {"abc", "x[yz]", "\x83\x66"}, {"[a-m]q", "[0-9]"}, {"^ab", "cd$"},
    };
    std::mt19937 rng(3);
    // Some units put a pattern's bytes out of step with its characters. In "\x83\x8f\xab" the 0x8f
    // is the second byte of the character 0x83 0x8f, so the pair 0x8f 0xab that begins a pattern
    // stands there across a character boundary.
    const std::vector<std::string> units = {"f", "fdatasync", "d", "\x8f\xab\x8a\xfb", "\x83\x8f\xab", "RFC 12",
                                            "RFC", "7\x94N", "\n", "abc", "xz", "\x83\x66", "cd", "ab", "gq",
                                            "...................................", "\x82\xa0\x82\xa0\x82\xa0"};
    for (int round = 0; round < 60; ++round) {
        std::string text;
        for (std::size_t n = rng() % 40; n > 0; --n) text += units[rng() % units.size()];
        for (std::size_t k = 0; k < sets.size(); ++k) {
            SCOPED_TRACE("round " + std::to_string(round) + " set " + std::to_string(k));
            // The cap is shared state, so the expected answers must be taken before the loop below
            // raises it.
            sift::lazy::testing_cap_skip_isa(SkipIsa::PORTABLE);
            const auto want = lines_of(sets[k], text, SIFT_PATTERNS);
            const auto want_any = lines_of(sets[k], text, 0);
            for (const SkipIsa isa : runnable()) {
                sift::lazy::testing_cap_skip_isa(isa);
                EXPECT_EQ(lines_of(sets[k], text, SIFT_PATTERNS), want);
                EXPECT_EQ(lines_of(sets[k], text, 0), want_any);
            }
        }
    }
    // Lifts the cap to the highest level runnable() tries, so that tests run later in this process
    // are not held to a lower one.
    sift::lazy::testing_cap_skip_isa(SkipIsa::AVX2);
}

// Scans that skip through loop states (".*" inside a pattern, the tail after
// an accept) give the answers of scans that step every byte.
TEST(LazySkip, LoopSkipAgreesWithSteppingEveryByte) {
    const std::vector<std::vector<std::string>> sets = {
        {"^\x83\x40+ /.*/$"}, {"a.*b"}, {"x[^q]*q", "zz"}, {"\x82\xa0.*\x82\xa2", "k"},
        {"https?://[a-z.]+"}, {"^.*c$", "\x83\x41"},
    };
    std::mt19937 rng(11);
    // The lone "\x83" joins whatever follows: before "\x83\x40" the text reads as the character
    // 0x83 0x83 and then a single 0x40. In "\x82/" the slash cannot be a second byte, so it still
    // stands as a character of its own.
    const std::vector<std::string> units = {"a", "b", "c", "q", "x", "zz", "k", "/", " /", "\x83\x40", "\x83\x41",
                                            "\x82\xa0", "\x82\xa2", "\x82/", "\x83", "\n", "http://ab.c", "xyz",
                                            "..........................................", "\x8a\xbf\x8e\x9a"};
    for (int round = 0; round < 80; ++round) {
        std::string text;
        for (std::size_t n = rng() % 200; n > 0; --n) text += units[rng() % units.size()];
        for (std::size_t k = 0; k < sets.size(); ++k) {
            SCOPED_TRACE("round " + std::to_string(round) + " set " + std::to_string(k));
            // Each call to lines_of compiles its set afresh, so nothing built with the loop skip
            // off is reused with it on. Every pass ends with the switch on, which is also how the
            // test leaves it.
            sift::lazy::testing_loop_skip(false);
            const auto want = lines_of(sets[k], text, SIFT_PATTERNS);
            const auto want_any = lines_of(sets[k], text, 0);
            // Inverted output reports the lines without a match, so a skip that ran past a line
            // end would show here as well.
            const auto want_inv = lines_of(sets[k], text, SIFT_INVERT);
            sift::lazy::testing_loop_skip(true);
            EXPECT_EQ(lines_of(sets[k], text, SIFT_PATTERNS), want);
            EXPECT_EQ(lines_of(sets[k], text, 0), want_any);
            EXPECT_EQ(lines_of(sets[k], text, SIFT_INVERT), want_inv);
        }
    }
}

}  // namespace
