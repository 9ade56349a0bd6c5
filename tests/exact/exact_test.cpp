// The scanner's transition tables and its skipping of runs are only speed:
// every answer, every state number, every cache entry and the moment a table
// runs full must be what stepping through the transition cache one character
// at a time gives. These tests run the same calls both ways on random sets
// and texts and compare everything the library can show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/engine.h"
#include "charset/charset.h"
#include "literal/literal.h"
#include "match/match.h"
#include "siftdll.h"

namespace {

sift::Scratch& scratch() { return sift::static_engine().scratch; }

constexpr sift::VectorLevel kLevels[] = {sift::VectorLevel::best, sift::VectorLevel::no_avx2,
                                         sift::VectorLevel::none};

// Everything the library shows after a call: its result and code, and the
// tables themselves (every state with its kernel and closure references and
// accept mask, the list pool up to its write position, every cache entry with
// its key, target and link, and the chain heads).
struct Snapshot {
    int result;
    std::int16_t error;
    bool cache_full;
    std::vector<int> states;  // kernel, closure, accept of each state in use
    std::vector<sift::NodeIndex> pool;
    std::vector<int> cache;  // state, code, target, link of each entry used
    std::vector<std::int16_t> heads;
    bool operator==(const Snapshot&) const = default;
};

Snapshot take(int result) {
    const sift::Scratch& sc = scratch();
    Snapshot s{result, REERRNO(), sc.cache_full, {}, {}, {}, {}};
    for (int i = 0; i < sc.state_count; ++i) {
        const sift::DfaState& d = sc.states[i];
        s.states.insert(s.states.end(), {d.kernel, d.closure, d.accept});
    }
    s.pool.assign(sc.list_pool, sc.list_pool + sc.pool_pos);
    for (int i = 0; i < sc.cache_used; ++i) {
        const sift::CacheEntry& e = sc.cache_entries[i];
        s.cache.insert(s.cache.end(), {e.state, e.code, e.target, e.link});
    }
    s.heads.assign(sc.cache_heads, sc.cache_heads + sift::CACHE_BUCKETS);
    return s;
}

// Where two snapshots first differ, in words.
std::string difference(const Snapshot& a, const Snapshot& b) {
    auto first = [](const auto& x, const auto& y) {
        std::size_t i = 0;
        while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
        return std::to_string(i) + " (sizes " + std::to_string(x.size()) + " and " + std::to_string(y.size()) + ")";
    };
    if (a.result != b.result || a.error != b.error) {
        return "result " + std::to_string(a.result) + " code " + std::to_string(a.error) + " but stepping gives " +
               std::to_string(b.result) + " code " + std::to_string(b.error);
    }
    if (a.cache_full != b.cache_full) return "the full flag differs";
    if (a.states != b.states) return "state table differs at field " + first(a.states, b.states);
    if (a.pool != b.pool) return "list pool differs at slot " + first(a.pool, b.pool);
    if (a.cache != b.cache) return "cache differs at field " + first(a.cache, b.cache);
    if (a.heads != b.heads) return "chain heads differ at bucket " + first(a.heads, b.heads);
    return "";
}

// One call of a sequence.
struct Call {
    enum Kind { kExec, kIgnoreCase, kInit, kAdd, kEnd, kRecomp } kind;
    std::string arg;  // the text or pattern
    int flag = 0;     // the ignore-case setting
};

Call exec_call(std::string text) { return {Call::kExec, std::move(text)}; }
Call fold_call(int flag) { return {Call::kIgnoreCase, "", flag}; }

// Runs the calls on a fresh library, with the scanner at the given level or
// stepping through the cache, and takes a snapshot after each.
std::vector<Snapshot> run(const std::vector<Call>& calls, bool plain,
                          sift::VectorLevel level = sift::VectorLevel::best) {
    sift::testing_only_reset_library();
    sift::set_vector_level(scratch(), level);
    sift::testing_only_plain_scan = plain;
    std::vector<Snapshot> out;
    for (const auto& c : calls) {
        int result = 0;
        switch (c.kind) {
            case Call::kExec: result = REEXEC(c.arg.c_str()); break;
            case Call::kIgnoreCase: REIGNORECASE(static_cast<std::int16_t>(c.flag)); break;
            case Call::kInit: REINITPATTERN(); break;
            case Call::kAdd: result = READDPATTERN(c.arg.c_str()); break;
            case Call::kEnd: REENDPATTERN(); break;
            case Call::kRecomp: result = RECOMP(c.arg.c_str()); break;
        }
        out.push_back(take(result));
    }
    sift::testing_only_plain_scan = false;
    sift::set_vector_level(scratch(), sift::VectorLevel::best);
    return out;
}

// The patterns of one row of a table of sets, its entries but nullptr.
template <std::size_t N>
std::vector<std::string> patterns_of(const char* const (&row)[N]) {
    std::vector<std::string> out;
    for (const char* p : row) {
        if (p != nullptr) out.emplace_back(p);
    }
    return out;
}

// The calls that build a set of the patterns under the given setting.
std::vector<Call> set_calls(const std::vector<std::string>& patterns, int fold) {
    std::vector<Call> calls{fold_call(fold), {Call::kInit, ""}};
    for (const auto& p : patterns) calls.push_back({Call::kAdd, p});
    calls.push_back({Call::kEnd, ""});
    return calls;
}

// The call as C++ source; long texts by their length only.
std::string describe(const Call& c) {
    static const char* const names[] = {"REEXEC", "REIGNORECASE", "REINITPATTERN", "READDPATTERN", "REENDPATTERN",
                                        "RECOMP"};
    const std::string name = names[c.kind];
    if (c.kind == Call::kIgnoreCase) return name + "(" + std::to_string(c.flag) + ")";
    if (c.kind == Call::kInit || c.kind == Call::kEnd) return name + "()";
    if (c.kind == Call::kExec && c.arg.size() > 60) return name + "(/* " + std::to_string(c.arg.size()) + " bytes */)";
    static const char hex[] = "0123456789abcdef";
    std::string arg;
    for (const unsigned char ch : c.arg) {
        if (ch >= 0x20 && ch < 0x7F && ch != '\\' && ch != '"') {
            arg += static_cast<char>(ch);
        } else {
            arg += std::string("\\x") + hex[ch >> 4] + hex[ch & 15] + "\" \"";
        }
    }
    return name + "(\"" + arg + "\")";
}

// Runs the calls both ways and reports the first call after which anything
// differs, with the calls up to it.
void expect_same(const std::vector<Call>& calls, const std::string& what) {
    const auto plain = run(calls, true);
    for (const sift::VectorLevel level : kLevels) {
        const auto fast = run(calls, false, level);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (fast[i] == plain[i]) continue;
            std::string script;
            for (std::size_t j = 0; j <= i; ++j) script += "  " + describe(calls[j]) + "\n";
            ADD_FAILURE() << what << " at vector level " << static_cast<int>(level) << ": after call " << i << ", "
                          << difference(fast[i], plain[i]) << "\n" << script;
            return;
        }
    }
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

std::string random_text(std::mt19937& rng, int wide_codes, int text_chars) {
    std::string text;
    const int len = static_cast<int>(rng() % static_cast<unsigned>(text_chars));
    for (int i = 0; i < len; ++i) text += random_char(rng, wide_codes);
    if (rng() % 8 == 0) text += "\x82";  // a lead byte before the NUL
    return text;
}

void compare(unsigned seed, int pattern_count, int wide_codes, int texts, int text_chars) {
    std::mt19937 rng(seed);
    std::vector<std::string> patterns;
    for (int i = 0; i < pattern_count; ++i) patterns.push_back(random_pattern(rng));
    std::vector<Call> steps;
    for (int t = 0; t < texts; ++t) {
        steps.push_back(fold_call(static_cast<int>(rng() % 3 == 0)));
        steps.push_back(exec_call(random_text(rng, wide_codes, text_chars)));
    }
    std::vector<Call> calls = set_calls(patterns, static_cast<int>(rng() % 2));
    calls.insert(calls.end(), steps.begin(), steps.end());
    expect_same(calls, "seed " + std::to_string(seed));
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
        const std::vector<std::string> patterns = patterns_of(sets[seed % 5]);
        std::vector<Call> calls = set_calls(patterns, 0);
        for (int t = 0; t < 6; ++t) {
            calls.push_back(fold_call(static_cast<int>(rng() % 2)));
            std::string text;
            for (int i = 0; i < 4000; ++i) {
                const unsigned r = rng() % 100;
                text += r < 2 ? "\n" : r < 4 ? "0" : r < 60 ? random_char(rng, 2500) : std::string(1, 'd');
            }
            calls.push_back(exec_call(std::move(text)));
        }
        expect_same(calls, "seed " + std::to_string(seed));
    }
}

// Patterns for sets that grow: sets of the unit tests' kind, patterns whose
// classes span many bytes or double-byte codes, and patterns that fail after
// making nodes or class entries.
const char* const kWidePatterns[] = {"[!-~]x", "[^\x88\x40]+y", "\x99\x99", "[\x88\x50-\x89\x60]c", "a.\x88\x41"};

std::string grown_pattern(std::mt19937& rng) {
    static const char* const broken[] = {"[\x99\x99-", "(a|\x88\x40", "a)", "[b-a]", "*a", "[[:x"};
    switch (rng() % 4) {
        case 0: return broken[rng() % (sizeof broken / sizeof *broken)];
        case 1: return kWidePatterns[rng() % (sizeof kWidePatterns / sizeof *kWidePatterns)];
        default: return random_pattern(rng);
    }
}

// A host whose set runs out of room compiles it anew and goes on: the new
// set builds its states from what the earlier ones computed, by kernel list.
// Sets here are compiled again from the same patterns (under either
// setting), from the same patterns and one more, from all but the last,
// from other patterns, and grown after their finish; their texts fill the
// pool or the state table now and then.
TEST(ExactScan, SetsCompiledAnewReuseTheirStates) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(7000 + seed);
        std::vector<std::string> patterns;
        const int count = 3 + static_cast<int>(seed % 10);
        for (int i = 0; i < count; ++i) patterns.push_back(random_pattern(rng));
        std::vector<Call> calls;
        for (int round = 0; round < 8; ++round) {
            std::vector<std::string> set = patterns;
            const unsigned r = rng() % 10;
            if (r == 0) set.push_back(random_pattern(rng));
            if (r == 1 && set.size() > 1) set.pop_back();
            if (r == 2) set = {random_pattern(rng), random_pattern(rng)};
            const auto fresh = set_calls(set, static_cast<int>(rng() % 3 == 0));
            calls.insert(calls.end(), fresh.begin(), fresh.end());
            for (int t = 0; t < 3; ++t) {
                calls.push_back(fold_call(static_cast<int>(rng() % 4 == 0)));
                calls.push_back(exec_call(random_text(rng, 300, 400)));
            }
            if (r == 3) {
                calls.push_back({Call::kAdd, grown_pattern(rng)});
                calls.push_back(exec_call(random_text(rng, 300, 400)));
            }
        }
        expect_same(calls, "seed " + std::to_string(seed));
    }
    EXPECT_GT(scratch().memo.state_count, 0);
}

std::string wide_char(std::mt19937& rng, int wide_codes) {
    const int code = static_cast<int>(rng() % static_cast<unsigned>(wide_codes));
    return {static_cast<char>(0x88 + code / 188), static_cast<char>(0x40 + code % 188)};
}

// Runs of double-byte characters in a loop state before the cache is full:
// skipped, each one the cache lacks entered as a step would enter it, in a
// state that loops on itself ("x" waiting) and in the two states of a
// matched line's tail ("a" matched). The texts meet enough single bytes for
// the loop states to be analysed, repeat characters and bring new ones, some
// after a newline or before the NUL, and stop short of filling the cache,
// then fill it.
TEST(ExactScan, ColdDoubleByteRunsAreRecorded) {
    const char* const sets[][2] = {{"x", nullptr}, {"a", nullptr}, {"^a", "\x88\x41"}, {"[0-2]+\x88\x42", "b$"}};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<std::string> patterns = patterns_of(sets[seed % 4]);
        std::vector<Call> calls = set_calls(patterns, static_cast<int>(seed % 2));
        for (int t = 0; t < 8; ++t) {
            std::string text = "a";
            const int codes = t < 5 ? 300 : 4000;  // the last texts fill the cache
            for (int i = 0; i < 3000; ++i) {
                const unsigned r = rng() % 100;
                text += r < 1 ? "\n" : r < 2 ? "a" : r < 3 ? "0" : r < 4 ? "\x81\n" : r < 12 ? std::string(1, static_cast<char>('c' + rng() % 20))
                                                                  : wide_char(rng, codes);
            }
            if (rng() % 2 == 0) text += "\x82";  // a lead byte before the NUL
            calls.push_back(exec_call(std::move(text)));
        }
        expect_same(calls, "seed " + std::to_string(seed));
    }
}

// The tails of matched lines, where the accepting states change every one to
// three characters: a letter or a hiragana character leads to one of them,
// another character to a pair that alternates. Lines of double-byte
// characters with single bytes among them, some of whose transitions the
// cache lacks, a pair whose second byte is a newline, lone lead bytes before
// the NUL; the later texts fill the cache.
TEST(ExactScan, MatchedTailsAmongAcceptingStates) {
    const char* const sets[][2] = {{"[a-zA-Z\x82\x9f-\x82\xf1]", nullptr},
                                   {"[a-m\x88\x40-\x88\x60]", "[0-9]\x88\x41"},
                                   {"c", "\x88\x42"}};
    for (unsigned seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<std::string> patterns = patterns_of(sets[seed % 3]);
        std::vector<Call> calls = set_calls(patterns, static_cast<int>(seed / 3 % 2));
        for (int t = 0; t < 6; ++t) {
            const int codes = t < 3 ? 60 + static_cast<int>(seed) * 10 : 3000;
            std::string text;
            for (int line = 0; line < 800; ++line) {
                for (int i = 0, chars = static_cast<int>(rng() % 40); i < chars; ++i) {
                    const unsigned r = rng() % 100;
                    text += r < 10   ? std::string(1, static_cast<char>('a' + rng() % 26))
                            : r < 20 ? std::string{'\x82', static_cast<char>(0x9F + rng() % 83)}
                            : r < 26 ? std::string(1, static_cast<char>('0' + rng() % 10))
                            : r < 28 ? " "
                            : r < 29 ? "\x81\n"
                                     : wide_char(rng, codes);
                }
                text += "\n";
            }
            if (rng() % 2 == 0) text += "\x88";  // a lead byte before the NUL
            calls.push_back(exec_call(std::move(text)));
        }
        expect_same(calls, "seed " + std::to_string(seed));
    }
}

// A state that loops on itself records the double-byte characters it skips
// while the cache has room, sixteen bytes at a time. After a text that has
// it analysed, each text puts a run of characters whose second bytes are
// lead bytes, or half-width katakana that stop the skip unless they are
// second bytes, at every offset from a sixteen-byte boundary, across one,
// and before a lone lead byte at the NUL, which falls at every offset too;
// some characters are new to the cache, some are not.
TEST(ExactScan, SelfLoopsRecordAtEveryOffset) {
    const char* const runs[] = {
        "\x88\x88\x88\x9f\xe0\xe0\x89\x40",          // second bytes that are lead bytes
        "\x88\xa0\x88\xdf\xb1\x89\xb2\xe0\x81",      // half-width katakana, as second bytes and alone
        "\x88\x88\x88",                              // a lone lead before the NUL after an odd run
        "\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81",  // a run of leads across a boundary
    };
    for (const char* pattern : {"x", "[0-9]+\x88\x42"}) {
        std::mt19937 rng(7);
        std::string warm;
        for (int i = 0; i < 6000; ++i) {
            warm += rng() % 3 == 0 ? std::string(1, static_cast<char>('c' + rng() % 20)) : wide_char(rng, 200);
            if (rng() % 60 == 0) warm += "\n";
        }
        std::vector<Call> calls = set_calls({pattern}, 0);
        calls.push_back(exec_call(warm));
        for (int offset = 0; offset < 34; ++offset) {
            for (const char* run : runs) {
                std::string text(static_cast<std::size_t>(offset), 'c');
                text += run;
                text += wide_char(rng, 400) + "c" + run + "\n" + std::string(static_cast<std::size_t>(offset / 2), 'd') + run;
                calls.push_back(exec_call(std::move(text)));
            }
        }
        expect_same(calls, pattern);
    }
}

// A state that records its skips and accepts nothing goes on past a newline
// when the next line's first character leads from state 0 back to it, and
// enters that step into the cache as the scanner would. Texts of many short
// lines, after a text that has the state analysed, then texts of a few
// short lines, where one line's answer is the call's: lines whose first
// character is cached already, new to the cache, a single byte, a digit or
// half-width katakana that leads elsewhere or stops the skip, a lone lead
// before the newline; empty lines; texts that end with a lead before the
// NUL or without a newline. The later texts bring enough new characters to
// fill the cache, inside a line in some seeds, at a line's first character
// in others.
TEST(ExactScan, RecordingSkipsPassLineEnds) {
    const char* const sets[][2] = {
        {"x", nullptr}, {"[0-9]+\x88\x42", nullptr}, {"\x88\x41", "^$"}, {"^[^0]*$", nullptr}};
    for (unsigned seed = 1; seed <= 48; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<std::string> patterns = patterns_of(sets[seed % 4]);
        std::vector<Call> calls = set_calls(patterns, static_cast<int>(seed / 4 % 2));
        std::string warm;
        for (int i = 0; i < 6000; ++i) {
            warm += rng() % 3 == 0 ? std::string(1, static_cast<char>('c' + rng() % 20)) : wide_char(rng, 100);
            if (rng() % 60 == 0) warm += "\n";
        }
        calls.push_back(exec_call(warm));
        for (int t = 0; t < 6; ++t) {
            const int codes = t < 3 ? 400 : 2500 + static_cast<int>(seed * 50);
            std::string text;
            for (int line = 0; line < 1200; ++line) {
                const unsigned r = rng() % 100;
                text += r < 30   ? wide_char(rng, 100)
                        : r < 50 ? wide_char(rng, codes)
                        : r < 60 ? std::string(1, static_cast<char>('c' + rng() % 20))
                        : r < 64 ? "0"
                        : r < 67 ? "\xb1"
                        : r < 74 ? ""
                        : r < 77 ? "\x81\n"
                                 : wide_char(rng, codes);
                const int chars = static_cast<int>(rng() % 10);
                for (int i = 0; i < chars; ++i) {
                    const unsigned k = rng() % 100;
                    text += k < 2 ? "0" : k < 12 ? std::string(1, static_cast<char>('c' + rng() % 20)) : wide_char(rng, codes);
                }
                text += "\n";
            }
            if (rng() % 3 == 0) text.pop_back();
            if (rng() % 3 == 0) text += "\x82";  // a lead byte before the NUL
            calls.push_back(exec_call(std::move(text)));
            // A few lines, some empty, where one line's answer is the call's.
            for (int k = 0; k < 20; ++k) {
                std::string few;
                for (int line = 0, lines = 2 + static_cast<int>(rng() % 3); line < lines; ++line) {
                    for (int i = 0, chars = static_cast<int>(rng() % 4); i < chars; ++i) {
                        const unsigned r = rng() % 6;
                        few += r == 0 ? "0" : r == 1 ? "x" : r == 2 ? "c" : wide_char(rng, 100);
                    }
                    few += "\n";
                }
                few.pop_back();  // no empty last line to answer for them all
                calls.push_back(exec_call(std::move(few)));
            }
        }
        expect_same(calls, "seed " + std::to_string(seed));
    }
}

// Enough distinct double-byte characters, some after a printable byte, to
// fill the cache.
std::string filling_text(std::mt19937& rng) {
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += wide_char(rng, 4000);
        if (rng() % 3 == 0) text += static_cast<char>(0x21 + rng() % 0x5E);
    }
    return text;
}

// Every byte 0x01 to 0x7E but the newline once, in a random order, some
// followed by a double-byte character; one line.
std::string byte_tour(std::mt19937& rng) {
    std::string bytes;
    for (int b = 1; b < 0x7F; ++b) {
        if (b != '\n') bytes += static_cast<char>(b);
    }
    std::shuffle(bytes.begin(), bytes.end(), rng);
    std::string text;
    for (const char b : bytes) {
        text += b;
        if (rng() % 2 == 0) text += wide_char(rng, 4000);
    }
    return text + "\n";
}

// Printable bytes and control bytes, double-byte characters among them.
std::string printable_text(std::mt19937& rng, int chars) {
    std::string text;
    for (int i = 0; i < chars; ++i) {
        const unsigned r = rng() % 100;
        if (r < 3) {
            text += "\n";
        } else if (r < 30) {
            text += wide_char(rng, 4000);
        } else {
            const auto b = static_cast<char>(1 + rng() % 0x7E);
            text += b == '\n' ? 'x' : b;
        }
    }
    return text;
}

TEST(ExactScan, SetsGrownAfterFinishing) {
    for (unsigned seed = 1; seed <= 150; ++seed) {
        std::mt19937 rng(9000 + seed);
        std::vector<std::string> patterns{kWidePatterns[rng() % (sizeof kWidePatterns / sizeof *kWidePatterns)]};
        if (rng() % 2 == 0) patterns.push_back(grown_pattern(rng));
        std::vector<Call> calls = set_calls(patterns, static_cast<int>(rng() % 2));
        // Rounds of: texts that fill the cache and meet many bytes, an add,
        // perhaps a finish, more texts, and now and then a setting changed,
        // a new set begun or a switch to literal mode and back.
        for (int round = 0; round < 3; ++round) {
            if (round == 0 || rng() % 2 == 0) calls.push_back(exec_call(filling_text(rng)));
            calls.push_back(exec_call(byte_tour(rng)));
            calls.push_back({Call::kAdd, grown_pattern(rng)});
            if (rng() % 2 == 0) calls.push_back({Call::kEnd, ""});
            calls.push_back(exec_call(printable_text(rng, 1 + static_cast<int>(rng() % 100))));
            calls.push_back(exec_call(random_text(rng, 40, 60)));
            const unsigned r = rng() % 100;
            if (r < 20) {
                calls.push_back(fold_call(static_cast<int>(rng() % 2)));
            } else if (r < 30) {
                const auto fresh = set_calls({grown_pattern(rng)}, static_cast<int>(rng() % 2));
                calls.insert(calls.end(), fresh.begin() + 1, fresh.end());
            } else if (r < 35) {
                calls.push_back({Call::kRecomp, rng() % 2 == 0 ? "ab" : "\x88\x40"});  // literal mode
                calls.push_back(exec_call(printable_text(rng, 50)));
                calls.push_back({Call::kRecomp, grown_pattern(rng)});
            }
        }
        expect_same(calls, "seed " + std::to_string(seed));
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

// Lines where every printable byte but "z" comes once after a space and
// before a double-byte character, and once after another printable byte, in
// a random order: the state waiting for "[!-~]z" leaves its own loop on more
// than 80 known bytes while keeping it on every double-byte character, the
// state after a printable byte is known on all of them, and the cache stays
// far from full.
std::string printable_tour(std::mt19937& rng) {
    std::string bytes;
    for (int b = '!'; b <= '~'; ++b) {
        if (b != 'z') bytes += static_cast<char>(b);
    }
    std::string text;
    for (int line = 0; line < 64; ++line) {
        std::shuffle(bytes.begin(), bytes.end(), rng);
        for (const char b : bytes) text += std::string(" ") + b + wide_char(rng, 40);
        text += " " + bytes + " \n";
    }
    return text;
}

// Sequences that once went wrong, each with the answer of its last call.
TEST(ExactScan, FormerBugs) {
    struct Case {
        const char* what;
        std::vector<Call> calls;
        int last;
    };
    const std::vector<Call> full = {fold_call(0),
                                    {Call::kInit, ""},
                                    {Call::kAdd, "[!-~]x"},
                                    {Call::kEnd, ""},
                                    exec_call(wide_run(3500)),
                                    exec_call(printable_with_wide())};
    auto then = [&](std::vector<Call> more) {
        std::vector<Call> calls = full;
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    const Case cases[] = {
        // Former bugs.
        // The classes were rebuilt for the grown set, and a state skipping
        // through a cluster read a cleared memo as a row offset.
        {"grown", then({{Call::kAdd, "\x99\x99"}, exec_call("\x01" "ab\x88\x40\x88\x41" "cdx")}), 1},
        {"failed add", then({{Call::kAdd, "[\x99\x99-"}, exec_call("\x01" "ab\x88\x40\x88\x41" "cdx")}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fast = run(c.calls, false);
        ASSERT_TRUE(fast[5].cache_full);
        EXPECT_EQ(fast.back().result, c.last);
        EXPECT_EQ(fast.back().error, 0);
        expect_same(c.calls, c.what);
    }
}

// Sequences that once went wrong while the cache had room, each with the
// answer of its last call.
TEST(ExactScan, FormerBugsBeforeTheCacheFills) {
    struct Case {
        const char* what;
        std::vector<Call> calls;
        int last;
    };
    std::mt19937 rng(3);
    auto cold = [&](std::vector<Call> more) {
        std::vector<Call> calls = set_calls({"[!-~]z"}, 0);
        calls.push_back(exec_call(printable_tour(rng)));
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    const Case cases[] = {
        // Former bugs.
        // The waiting state's own loop broke on too many bytes and it fell
        // back to its cluster, still flagged to end its skips as a loop of
        // one state: "ab" ended in the waiting state, not in the one after
        // a printable byte.
        {"cluster after a recording loop", cold({exec_call("ab" "z")}), 1},
        {"cluster after a recording loop, wide", cold({exec_call("\x88\x40" " ab" "z\n" "\x88\x41" "cz")}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fast = run(c.calls, false);
        EXPECT_FALSE(fast.back().cache_full);
        EXPECT_EQ(fast.back().result, c.last);
        EXPECT_EQ(fast.back().error, 0);
        expect_same(c.calls, c.what);
    }
}

// A skip through a cluster that stops short of the line end takes its last
// steps again from the last character after which every member is in one
// state. Under "[!-~]x" the waiting state and the one after a printable
// byte form a cluster that stops at "x"; a printable byte or a space settles
// it, but not as the second byte of a double-byte character, nor a byte
// before a lone lead byte. Each case has the answer of its last call, once
// the cache is full and once while it has room.
TEST(ExactScan, ClusterSkipsEndFromTheirLastSettlingCharacter) {
    struct Case {
        const char* what;
        const char* text;
        int last;
    };
    const Case cases[] = {
        {"printable before the escape", " \x01 \x88\x40 ab x", 0},
        {"printable right before", " \x01 \x88\x40 abx", 1},
        {"second byte that looks printable", " \x01 \x88\x40 \x88\x41x", 0},
        {"second byte after a printable", " \x01 \x88\x40 a\x88\x41x", 0},
        {"second byte after a lead run", " \x01 \x88\x88\x88\x41x", 0},
        {"printable after a lead run", " \x01 \x88\x88\x88\x88\x41x", 1},
        {"no settling character", "\x88\x40\x88\x40x", 0},
    };
    std::mt19937 rng(5);
    for (const bool filled : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (filled ? ", cache full" : ", cache with room"));
            std::vector<Call> calls = set_calls({"[!-~]x"}, 0);
            if (filled) calls.push_back(exec_call(wide_run(3500)));
            calls.push_back(exec_call(printable_tour(rng)));
            for (int i = 0; i < 3; ++i) calls.push_back(exec_call(std::string(" \x01 ab\x88\x40\n") + c.text));
            const auto fast = run(calls, false);
            EXPECT_EQ(fast.back().cache_full, filled);
            EXPECT_EQ(fast.back().result, c.last);
            EXPECT_EQ(fast.back().error, 0);
            expect_same(calls, c.what);
        }
    }
}

// The scanner's rows hold only what it recorded itself. A letter's
// transition cached by stepping (one scan through the cache alone, as
// next_state does) must still answer for it under the other setting once the
// cache is full.
TEST(ExactScan, TransitionCachedWithoutTheScanner) {
    sift::testing_only_reset_library();
    REIGNORECASE(0);
    REINITPATTERN();
    READDPATTERN("[ab]");
    REENDPATTERN();
    sift::testing_only_plain_scan = true;
    EXPECT_EQ(REEXEC("a"), 1);  // (0, 'a') cached under the exact setting
    sift::testing_only_plain_scan = false;
    REEXEC(wide_run(3500).c_str());
    ASSERT_TRUE(scratch().cache_full);
    REIGNORECASE(1);
    EXPECT_EQ(REEXEC("a"), 1);
    EXPECT_EQ(REERRNO(), 0);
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
// alignment, at every vector level.
TEST(ExactLiteral, OnePassSearchAtEveryAlignment) {
    std::mt19937 rng(7);
    const std::uint8_t alphabet[] = {'a', 'A', 'b', 0x81, 0x82, 0x61, 0x41, 0x40, '\n', 0xA1, 0x5C, 'z'};
    std::vector<std::uint8_t> buffer(1 << 17);
    for (int it = 0; it < 20000; ++it) {
        sift::testing_only_reset_library();
        const sift::VectorLevel level = kLevels[it % 3];
        const bool fold = rng() % 2 == 1;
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
        sift::Literal& literal = *sift::static_engine().literal;
        std::copy(lit.begin(), lit.end(), literal.bytes);
        sift::finish_literal(literal, lit.size());
        std::vector<std::uint8_t> text(it % 50 == 0 ? 40000 + rng() % 40000 : rng() % 300);
        for (auto& b : text) b = alphabet[rng() % 4 == 0 ? rng() % sizeof alphabet : rng() % 3];
        if (rng() % 3 == 0 && text.size() > lit.size()) {
            std::copy(lit.begin(), lit.end(), text.begin() + static_cast<long>(rng() % (text.size() - lit.size())));
        }
        std::fill(buffer.begin(), buffer.end(), 0);
        const std::size_t offset = rng() % 64;
        std::copy(text.begin(), text.end(), buffer.begin() + static_cast<long>(offset));
        const long want = naive_find(text, lit, fold);
        const long got = sift::find_literal_in(literal, buffer.data() + offset, fold, sift::vector_use(level));
        ASSERT_EQ(got, want) << "iteration " << it << ", literal of " << lit.size() << " bytes, text of "
                             << text.size() << " at offset " << offset << ", vector level " << static_cast<int>(level);
    }
}

}  // namespace
