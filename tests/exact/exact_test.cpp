// The scanner's transition tables and its skipping of runs are only speed:
// every answer, every state number, every cache entry and the moment a table
// runs full must be what stepping through the transition cache one character
// at a time gives. These tests run the same calls both ways on random sets
// and texts and compare everything the library can show.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/state.h"
#include "charset/charset.h"
#include "literal/literal.h"
#include "match/match.h"
#include "siftdll.h"

namespace {

struct Snapshot {
    std::uint16_t mask;
    std::int16_t error, states, cache_used, pool;
    bool operator==(const Snapshot&) const = default;
};

std::string show(const Snapshot& s) {
    return "mask " + std::to_string(s.mask) + " error " + std::to_string(s.error) + " states " +
           std::to_string(s.states) + " cache " + std::to_string(s.cache_used) + " pool " +
           std::to_string(s.pool);
}

struct Step {
    int fold;  // the ignore-case setting of this REEXEC
    std::string text;
};

std::vector<Snapshot> run(const std::vector<std::string>& patterns, int compile_fold,
                          const std::vector<Step>& steps, bool plain) {
    sift::testing_only_reset_library();
    sift::testing_only_plain_scan = plain;
    REIGNORECASE(static_cast<std::int16_t>(compile_fold));
    REINITPATTERN();
    for (const auto& p : patterns) READDPATTERN(p.c_str());
    REENDPATTERN();
    std::vector<Snapshot> out;
    for (const auto& st : steps) {
        REIGNORECASE(static_cast<std::int16_t>(st.fold));
        const std::uint16_t m = REEXEC(st.text.c_str());
        std::int16_t targets_sum = 0;
        for (int i = 0; i < sift::cache_used; ++i) targets_sum = static_cast<std::int16_t>(targets_sum + sift::cache_entries[i].target);
        out.push_back({m, REERRNO(), sift::state_count, static_cast<std::int16_t>(sift::cache_used + targets_sum),
                       sift::pool_pos});
    }
    sift::testing_only_plain_scan = false;
    return out;
}

// Characters of a small Shift-JIS world: letters of both cases, digits,
// half-width katakana, double-byte characters (some with a letter or a
// backslash as second byte), a lone lead before a newline, and newlines.
std::string random_char(std::mt19937& rng, int wide_codes) {
    switch (rng() % 12) {
        case 0: return std::string(1, static_cast<char>('a' + rng() % 4));
        case 1: return std::string(1, static_cast<char>('A' + rng() % 4));
        case 2: return std::string(1, static_cast<char>('0' + rng() % 3));
        case 3: return "\n";
        case 4: return std::string(1, static_cast<char>(0xA1 + rng() % 3));
        case 5: return "\x83\x61";
        case 6: return "\x83\x5c";
        case 7: return "\x81\n";
        case 8: return " ";
        default: {
            const int code = static_cast<int>(rng() % static_cast<unsigned>(wide_codes));
            std::string s;
            s += static_cast<char>(0x88 + code / 188);
            s += static_cast<char>(0x40 + code % 188);
            return s;
        }
    }
}

std::string random_pattern(std::mt19937& rng) {
    static const char* const atoms[] = {"a", "b", "A", "[a-c]", "[^a]", ".", "\x88\x40", "[\x88\x40-\x88\x60]",
                                        "0", "[0-2]", "\x83\x61", "(a|b)", "(c|\x88\x41)", "\xa1", " "};
    static const char* const ops[] = {"", "", "", "*", "+", "?"};
    std::string p;
    if (rng() % 4 == 0) p += "^";
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        p += atoms[rng() % (sizeof atoms / sizeof *atoms)];
        p += ops[rng() % (sizeof ops / sizeof *ops)];
    }
    if (rng() % 4 == 0) p += "$";
    return p;
}

void compare(unsigned seed, int pattern_count, int wide_codes, int texts, int text_chars) {
    std::mt19937 rng(seed);
    std::vector<std::string> patterns;
    for (int i = 0; i < pattern_count; ++i) patterns.push_back(random_pattern(rng));
    std::vector<Step> steps;
    for (int t = 0; t < texts; ++t) {
        Step st{static_cast<int>(rng() % 3 == 0), ""};
        const int len = static_cast<int>(rng() % static_cast<unsigned>(text_chars));
        for (int i = 0; i < len; ++i) st.text += random_char(rng, wide_codes);
        if (rng() % 8 == 0) st.text += "\x82";  // a lead byte before the NUL
        steps.push_back(std::move(st));
    }
    const int fold = static_cast<int>(rng() % 2);
    const auto fast = run(patterns, fold, steps, false);
    const auto plain = run(patterns, fold, steps, true);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (fast[i] == plain[i]) continue;
        std::string set;
        for (const auto& p : patterns) set += "'" + p + "' ";
        ADD_FAILURE() << "seed " << seed << " set " << set << " text " << i << ": " << show(fast[i])
                      << " but stepping gives " << show(plain[i]);
        return;
    }
}

TEST(ExactScan, SmallSetsShortTexts) {
    for (unsigned seed = 1; seed <= 300; ++seed) compare(seed, 1 + static_cast<int>(seed % 3), 40, 12, 60);
}

TEST(ExactScan, CacheFillsWithManyCharacters) {
    // Thousands of distinct double-byte characters fill the 3072 entries.
    for (unsigned seed = 1; seed <= 40; ++seed) compare(1000 + seed, 1 + static_cast<int>(seed % 4), 3000, 8, 3000);
}

TEST(ExactScan, LargeSetsRunOutOfRoom) {
    for (unsigned seed = 1; seed <= 30; ++seed) compare(5000 + seed, 8 + static_cast<int>(seed % 9), 500, 6, 2000);
}

TEST(ExactScan, LongLinesAreSkipped) {
    // Long runs in a state that loops on almost everything.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        const char* const sets[][2] = {{"^ab", nullptr}, {"0+x", nullptr}, {"^[A-C]+ b$", nullptr},
                                       {"a\x88\x41", "^$"}, {"[0-2]", "c"}};
        std::vector<std::string> patterns;
        for (const char* p : sets[seed % 5]) {
            if (p != nullptr) patterns.emplace_back(p);
        }
        std::vector<Step> steps;
        for (int t = 0; t < 6; ++t) {
            Step st{static_cast<int>(rng() % 2), ""};
            for (int i = 0; i < 4000; ++i) {
                const unsigned r = rng() % 100;
                st.text += r < 2 ? "\n" : r < 4 ? "0" : r < 60 ? random_char(rng, 2500) : std::string(1, 'd');
            }
            steps.push_back(std::move(st));
        }
        const auto fast = run(patterns, 0, steps, false);
        const auto plain = run(patterns, 0, steps, true);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ASSERT_EQ(fast[i], plain[i]) << "seed " << seed << " text " << i << ": " << show(fast[i]) << " vs "
                                         << show(plain[i]);
        }
    }
}

// A run of n distinct double-byte characters from 0x8840 on, skipping the
// bytes that cannot be second bytes.
std::string wide_run(int n) {
    std::string s;
    for (int code = 0; static_cast<int>(s.size()) < 2 * n; ++code) {
        const int second = 0x40 + code % 188;
        s += static_cast<char>(0x88 + code / 188);
        s += static_cast<char>(second < 0x7F ? second : second + 1);
    }
    return s;
}

// Printable ASCII, each byte followed by the double-byte character 0x8840,
// as one line.
std::string printable_with_wide() {
    std::string s;
    for (int b = '!'; b <= '~'; ++b) {
        s += static_cast<char>(b);
        s += "\x88\x40";
    }
    return s + "\n";
}

TEST(ExactScan, RegressionGrownAfterFullCache) {
    const std::string fill = wide_run(3500);
    const std::string printable = printable_with_wide();
    for (const char* grow : {"\x99\x99", "[\x99\x99-"}) {
        SCOPED_TRACE(grow);
        for (const bool plain : {true, false}) {
            sift::testing_only_reset_library();
            sift::testing_only_plain_scan = plain;
            REIGNORECASE(0);
            REINITPATTERN();
            READDPATTERN("[!-~]x");
            REENDPATTERN();
            REEXEC(fill.c_str());
            ASSERT_TRUE(sift::cache_full);
            REEXEC(printable.c_str());
            READDPATTERN(grow);
            EXPECT_EQ(REEXEC("\x01" "ab\x88\x40\x88\x41" "cdx"), 1) << (plain ? "stepping" : "scanner");
            EXPECT_EQ(REERRNO(), 0);
        }
        sift::testing_only_plain_scan = false;
    }
}

}  // namespace

namespace {

// The literal search by its definition: the leftmost window that holds the
// literal (single-byte characters folded under ignore-case, halves of
// double-byte ones exact) and does not begin on a second byte.
long naive_find(const std::vector<std::uint8_t>& t, const std::vector<std::uint8_t>& lit, bool fold) {
    const std::size_t m = lit.size();
    std::vector<bool> pair(m, false);
    for (std::size_t k = 0; k < m;) {
        if (sift::is_lead_byte(lit[k]) && k + 1 < m) {
            pair[k] = pair[k + 1] = true;
            k += 2;
        } else {
            k += 1;
        }
    }
    for (std::size_t j = 0; j + m <= t.size(); ++j) {
        bool ok = true;
        for (std::size_t k = 0; k < m && ok; ++k) {
            const std::uint8_t b = fold && !pair[k] ? sift::fold_byte(t[j + k], true) : t[j + k];
            ok = b == lit[k];
        }
        if (ok && !sift::is_trail_byte(t.data(), j)) return static_cast<long>(j);
    }
    return -1;
}

// The one-pass search reads whole aligned blocks around the text: zero
// bytes in front of it and behind its NUL must change nothing, at every
// alignment, with either vector width.
TEST(ExactLiteral, OnePassSearchAtEveryAlignment) {
    std::mt19937 rng(7);
    const std::uint8_t alphabet[] = {'a', 'A', 'b', 0x81, 0x82, 0x61, 0x41, 0x40, '\n', 0xA1, 0x5C, 'z'};
    std::vector<std::uint8_t> buffer(1 << 17);
    for (int it = 0; it < 20000; ++it) {
        sift::testing_only_reset_library();
        sift::testing_only_no_avx2 = it % 2 == 1;
        const bool fold = rng() % 2 == 1;
        sift::lib.ignore_case = fold;
        std::vector<std::uint8_t> lit(1 + rng() % 20);
        for (auto& b : lit) b = alphabet[rng() % sizeof alphabet];
        for (std::size_t k = 0; k < lit.size();) {
            if (sift::is_lead_byte(lit[k]) && k + 1 < lit.size()) {
                k += 2;
            } else {
                if (fold) lit[k] = sift::fold_byte(lit[k], true);
                k += 1;
            }
        }
        std::copy(lit.begin(), lit.end(), sift::re_literal);
        sift::re_literal[lit.size()] = 0;
        sift::re_literal_len = static_cast<std::int16_t>(lit.size());
        sift::build_skip_table();
        std::vector<std::uint8_t> text(it % 50 == 0 ? 40000 + rng() % 40000 : rng() % 300);
        for (auto& b : text) b = alphabet[rng() % 4 == 0 ? rng() % sizeof alphabet : rng() % 3];
        if (rng() % 3 == 0 && text.size() > lit.size()) {
            std::copy(lit.begin(), lit.end(), text.begin() + static_cast<long>(rng() % (text.size() - lit.size())));
        }
        std::fill(buffer.begin(), buffer.end(), 0);
        const std::size_t offset = rng() % 64;
        std::copy(text.begin(), text.end(), buffer.begin() + static_cast<long>(offset));
        const long want = naive_find(text, lit, fold);
        const long got = sift::find_literal_in(buffer.data() + offset);
        ASSERT_EQ(got, want) << "iteration " << it << ", literal of " << lit.size() << " bytes, text of "
                             << text.size() << " at offset " << offset;
    }
    sift::testing_only_no_avx2 = false;
}

}  // namespace
