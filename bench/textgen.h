// Deterministic synthetic texts for the microbenchmarks: lines of realistic
// length that mix ASCII words, digits and double-byte characters drawn from a
// pool of a chosen number of distinct characters.
#ifndef SIFTDLL_BENCH_TEXTGEN_H
#define SIFTDLL_BENCH_TEXTGEN_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// `size` bytes (a little less, so that no pair is cut), lines of 40 to 100
// bytes, about half of the characters double-byte, drawn from the first
// `distinct` codes of hiragana, katakana and the level-1 kanji.
inline std::string make_text(size_t size, int distinct, std::uint32_t seed = 12345) {
    std::vector<std::uint16_t> pool;
    auto add_row = [&](unsigned lead, unsigned lo, unsigned hi) {
        for (unsigned t = lo; t <= hi && static_cast<int>(pool.size()) < distinct; ++t) {
            if (t != 0x7f) pool.push_back(static_cast<std::uint16_t>(lead * 256 + t));
        }
    };
    add_row(0x82, 0x9f, 0xf1);  // hiragana
    add_row(0x83, 0x40, 0x96);  // katakana
    for (unsigned lead = 0x88; lead <= 0x98 && static_cast<int>(pool.size()) < distinct; ++lead) {
        add_row(lead, lead == 0x88 ? 0x9f : 0x40, 0xfc);  // kanji
    }
    static const char* const words[] = {"file", "open", "RFC", "kernel", "errno", "the", "of", "and", "2024"};
    std::uint32_t x = seed;
    auto rnd = [&](std::uint32_t n) { x = x * 1103515245u + 12345u; return (x >> 8) % n; };
    std::string out;
    out.reserve(size);
    size_t line_end = 40 + rnd(61);
    while (out.size() + 12 < size) {
        if (out.size() >= line_end) {
            out += '\n';
            line_end = out.size() + 40 + rnd(61);
            continue;
        }
        switch (rnd(4)) {
            case 0: out += words[rnd(9)]; out += ' '; break;
            case 1: out += static_cast<char>('0' + rnd(10)); break;
            default: {
                const std::uint16_t c = pool[rnd(static_cast<std::uint32_t>(pool.size()))];
                out += static_cast<char>(c >> 8);
                out += static_cast<char>(c & 0xff);
            }
        }
    }
    return out;
}

}  // namespace bench

#endif
