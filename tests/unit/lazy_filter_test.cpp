// The set face's pair filter: every pass of filter_search against the
// bitmap read at every byte, on texts of every length near the vector
// widths and from every start, so that the rounds, the windows of the last
// bytes and the byte-by-byte end are each met.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "match/lazy_filter.h"

namespace {

using sift::lazy::PairFilter;

// The first p in [from, end - 1) holding a pair of f, or end.
const std::uint8_t* first_pair(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* end) {
    for (const std::uint8_t* p = from; p + 1 < end; ++p) {
        if (sift::lazy::filter_has(f, p[0], p[1])) return p;
    }
    return end;
}

TEST(LazyFilter, EverySearchAgreesWithTheBitmap) {
    using Pairs = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    // One shape per pass: one, two, three or many distinct bytes a side, a
    // side of every byte, all-high sides for the sign-bit pass.
    std::vector<Pairs> shapes = {
        {{'a', 'b'}},
        {{0x83, 0x40}},
        {{'\n', 'x'}},
        {{'a', 'b'}, {'c', 'b'}},
        {{'a', 'b'}, {'c', 'd'}, {0x83, 'b'}},
        {{0x83, 0x40}, {0x8f, 0xab}, {0x95, 0x62}, {0x94, 0x4e}, {0x96, 0x7b}},
        {{'0', 0x94}, {'1', 0x95}, {'2', 0x96}, {'3', 0x8c}, {'9', 0x89}},
        // Two bytes a side that differ in one bit (a letter's two cases),
        // with all four pairs or only two of them.
        {{'R', 'F'}, {'R', 'f'}, {'r', 'F'}, {'r', 'f'}},
        {{'R', 'f'}, {'r', 'F'}},
        {{'a', 0x40}, {'A', 0x40}},
    };
    Pairs wide;
    for (unsigned b = 0; b < 256; b += 1) wide.push_back({0x83, static_cast<std::uint8_t>(b)});
    shapes.push_back(wide);
    const std::vector<std::uint8_t> alphabet = {'a', 'b', 'c', 'd', 'x', '0', '3', '\n', 0x83, 0x40, 0x8f,
                                                0xab, 0x94, 0x4e, 0x95, 0x62, 0x96, 0x00, 0xfc};
    std::mt19937 rng(11);
    for (const Pairs& shape : shapes) {
        PairFilter f;
        sift::lazy::filter_clear(f);
        for (const auto& [a, b] : shape) sift::lazy::filter_add(f, a, b);
        sift::lazy::filter_plan(f);
        for (std::size_t len = 0; len <= 200; ++len) {
            for (int round = 0; round < 6; ++round) {
                // Sparse texts, so that pairs also fall in the last bytes.
                std::vector<std::uint8_t> text(len);
                text.reserve(1);  // an empty text still has an address to search from
                for (auto& c : text) c = rng() % 8 == 0 ? alphabet[rng() % alphabet.size()] : 'z';
                const std::uint8_t* end = text.data() + len;
                for (std::size_t from = 0; from <= len && from < 70; ++from) {
                    const std::uint8_t* p = text.data() + from;
                    ASSERT_EQ(sift::lazy::filter_search(f, p, end) - text.data(), first_pair(f, p, end) - text.data())
                        << "shape " << shape.size() << " pairs, length " << len << ", from " << from;
                }
            }
        }
    }
}

// Long texts in which the bytes of one side stand every few dozen bytes,
// alone or before a byte of the other side that makes no pair, so that the
// search passes from testing one side to testing both; the first pair
// stands at various places after the switch, or nowhere.
TEST(LazyFilter, SearchesThatStopOftenAgreeWithTheBitmap) {
    using Pairs = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    const std::vector<Pairs> shapes = {
        {{'R', 'F'}},
        {{'R', 'F'}, {'R', 'f'}, {'r', 'F'}, {'r', 'f'}},
        {{'R', 'f'}, {'r', 'F'}},
        {{'a', 'b'}, {'c', 'b'}, {'d', 'e'}},
        {{'a', 0x40}, {'A', 0x40}},
        {{0x83, 'F'}, {0x83, 'f'}},
    };
    const std::vector<std::uint8_t> noise = {'R', 'r', 'F', 'f', 'a', 'A', 'b', 'c', 'd', 'e', 0x83, 0x40, 'z'};
    std::mt19937 rng(7);
    for (const Pairs& shape : shapes) {
        PairFilter f;
        sift::lazy::filter_clear(f);
        for (const auto& [a, b] : shape) sift::lazy::filter_add(f, a, b);
        sift::lazy::filter_plan(f);
        for (const std::size_t at : {std::size_t{0}, std::size_t{3000}, std::size_t{11'999}, std::size_t{16'383},
                                     std::size_t{19'998}, std::size_t{20'000}}) {
            std::vector<std::uint8_t> text(20'000, 'z');
            for (std::size_t i = 0; i < text.size(); i += 8 + rng() % 40) text[i] = noise[rng() % noise.size()];
            // No pair but the one placed: a byte that starts one is followed
            // by 'z'.
            for (std::size_t i = 0; i + 1 < text.size(); ++i) {
                if (sift::lazy::filter_has(f, text[i], text[i + 1])) text[i + 1] = 'z';
            }
            if (at + 1 < text.size()) text[at] = shape.back().first, text[at + 1] = shape.back().second;
            const std::uint8_t* end = text.data() + text.size();
            for (const std::size_t from : {0, 1, 31, 64, 127}) {
                const std::uint8_t* p = text.data() + from;
                ASSERT_EQ(sift::lazy::filter_search(f, p, end) - text.data(), first_pair(f, p, end) - text.data())
                    << "shape " << shape.size() << " pairs, pair at " << at << ", from " << from;
            }
        }
    }
}

}  // namespace
