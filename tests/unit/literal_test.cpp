// Literal mode: the metacharacter test, the literal reading, the skip table
// and the Boyer-Moore-Horspool search with its mid-character rejection; the
// filtered searches and the linear one they fall back to, compared with a
// naive search on every path.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "unit_support.h"

namespace sift_test {
namespace {

using sift::has_metachar;
using sift::is_trail_byte;

class LiteralTest : public LibraryTest {};

std::ptrdiff_t find_in(const std::string& text) {
    return find_literal(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::ptrdiff_t find_in_nul_terminated(const std::string& text) {
    return find_literal_in(reinterpret_cast<const std::uint8_t*>(text.c_str()));
}

// Sets a testing switch of the search for one scope.
class Switch {
public:
    Switch(bool& flag, bool on) : flag_(flag) { flag_ = on; }
    ~Switch() { flag_ = false; }
    Switch(const Switch&) = delete;
    Switch& operator=(const Switch&) = delete;

private:
    bool& flag_;
};

// Sets the static engine's vector level for one scope.
class Level {
public:
    explicit Level(sift::VectorLevel level) { sift::set_vector_level(scratch(), level); }
    ~Level() { sift::set_vector_level(scratch(), sift::VectorLevel::best); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
};

// The answer of every search path for text, in this order: the short-text
// search, the filtered search over the text padded past vector length, the
// one-pass search of the padded text with both vector widths, the blockwise
// search of a processor without SSSE3, and the linear search alone, measured
// and NUL-terminated. The padding byte '#' is
// in no literal of these tests and is no lead byte, so it changes no answer.
std::vector<std::ptrdiff_t> every_path(const std::string& text) {
    constexpr std::ptrdiff_t PAD = 64;
    const std::string pad(PAD, '#');
    const std::string padded = pad + text + pad;
    auto unpad = [](std::ptrdiff_t r) { return r < 0 ? r : r - PAD; };
    std::vector<std::ptrdiff_t> out;
    out.push_back(find_in(text));
    out.push_back(unpad(find_in(padded)));
    out.push_back(unpad(find_in_nul_terminated(padded)));
    {
        Level narrow(sift::VectorLevel::no_avx2);
        out.push_back(unpad(find_in_nul_terminated(padded)));
    }
    {
        Level none(sift::VectorLevel::none);
        out.push_back(unpad(find_in_nul_terminated(padded)));
    }
    Switch linear(sift::testing_only_linear_search, true);
    out.push_back(find_in(text));
    out.push_back(find_in_nul_terminated(text));
    return out;
}

struct MetaCase {
    const char* pattern;
    bool meta;
};

TEST_F(LiteralTest, HasMetachar) {
    const MetaCase cases[] = {
        {"abc", false},
        {"x)]{}-", false},
        // Each of the nine metacharacters.
        {".", true}, {"a(", true}, {"a|b", true}, {"a*", true}, {"+", true},
        {"a?", true}, {"[a", true}, {"^a", true}, {"a$", true},
        // Escaped metacharacters are ordinary.
        {"a\\.c", false}, {"\\$", false}, {"\\\\.", true},
        // Second bytes with the values of [ \ | ^ belong to their character.
        {"\x81\x5b", false}, {"\x83\x5c", false}, {"\x83\x7c", false}, {"\x83\x5e", false},
        {"\x81.", false}, {"\x81..", true},
        // An escaped double-byte character hides its second byte too.
        {"\\\x81.", false}, {"\\\x81..", true},
        // Incomplete characters at the end.
        {"a\\", false}, {"\\", false}, {"\x81", false}, {"\\\x81", false},
    };
    for (const MetaCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(has_metachar(c.pattern), c.meta);
    }
}

struct ReadCase {
    const char* pattern;
    int fold;
    std::string literal;
};

TEST_F(LiteralTest, LiteralReading) {
    const ReadCase cases[] = {
        {"abc", 0, "abc"},
        {"a\\.c", 0, "a.c"},
        {"a\\", 0, "a\\"},
        {"\\\\", 0, "\\"},
        {"\x81\x5b", 0, "\x81\x5b"},
        {"\x83\x5c", 0, "\x83\x5c"},
        {"\\\x82\xa0", 0, "\x82\xa0"},
        {"x)]{}-", 0, "x)]{}-"},
        {"a\nb", 0, "a\nb"},
        // Escape letters.
        {"a\\tb", 0, "a\tb"},
        {"a\\nb", 0, "a\nb"},
        {"\\f\\v\\b", 0, "\x0c\x0b\x08"},
        {"\\N\\T", 0, "NT"},
        // Folding: letters fold, escape letters keep their meaning, other
        // escaped letters fold like letters, double-byte characters never.
        {"a\\.b", 1, "A.B"},
        {"a\\tb", 1, "A\tB"},
        {"\\q\\n", 1, "Q\n"},
        {"\x83\x61x", 1, "\x83\x61X"},
        // A lone lead byte at the end is kept as the byte it is.
        {"ab\x81", 0, "ab\x81"},
        {"ab\\\x81", 0, "ab\\\x81"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        REIGNORECASE(static_cast<std::int16_t>(c.fold));
        set_literal(c.pattern);
        EXPECT_EQ(literal_string(), c.literal);
        EXPECT_EQ(re_literal[re_literal_len], 0);
    }
}

TEST_F(LiteralTest, SkipTable) {
    set_literal("abcab");
    ASSERT_EQ(re_literal_len, 5);
    for (int b = 0; b < 256; ++b) {
        const int want = b == 'a' ? 1 : b == 'b' ? 0 : b == 'c' ? 2 : 5;
        EXPECT_EQ(re_skip[b], want) << "byte " << b;
    }
}

TEST_F(LiteralTest, IsTrailByte) {
    const std::string t = "\x81\x81\x41\x83\x41\x20\x82\x20";
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    const bool want[] = {false, true, false, false, true, false, false, false};
    for (std::size_t j = 0; j < t.size(); ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(is_trail_byte(p, j), want[j]);
    }
}

struct FindCase {
    const char* pattern;
    int fold_compile;
    int fold_match;
    std::string text;
    std::ptrdiff_t pos;
};

TEST_F(LiteralTest, FindLiteral) {
    const FindCase cases[] = {
        {"abc", 0, 0, "xxabcxx", 2},
        {"abc", 0, 0, "ab", -1},
        {"abc", 0, 0, "", -1},
        {"abab", 0, 0, "abaabab", 3},
        {"aa", 0, 0, "aaa", 0},
        {"a\nb", 0, 0, "xa\nby", 1},
        {"a\\nb", 0, 0, "xa\nby", 1},
        // Rejection of starts on a second byte, by the parity of lead runs.
        {"A", 0, 0, "\x83\x41", -1},
        {"A", 0, 0, "\x83\x41\x41", 2},
        {"A", 0, 0, "\x81\x81\x41", 2},
        {"A", 0, 0, "\x81\x81\x81\x41", -1},
        {"A", 0, 0, "\x81\x81\x81\x81\x41", 4},
        {" ", 0, 0, "\x82 ", 1},
        // After a rejected start the window moves on by one byte only.
        {"AA", 0, 0, "\x83\x41\x41", -1},
        {"AA", 0, 0, "\x83\x41\x41\x41", 2},
        {"AB", 0, 0, "\x81\x41\x42\x41\x42", 3},
        // Folding at compile time and at match time.
        {"abc", 1, 1, "xAbCx", 1},
        {"abc", 0, 1, "abc", -1},
        {"abc", 1, 0, "abc", -1},
        {"abc", 1, 0, "xABC", 1},
        // Double-byte characters are compared exactly, also when a byte lies
        // in a-z; the search never shifts past such an occurrence.
        {"\x83\x41", 1, 1, "\x83\x61", -1},
        {"\x83\x61", 1, 1, "\x83\x41", -1},
        {"\x83\x61", 1, 1, "\x83\x61", 0},
        {"\x83\x7a", 1, 1, "ab\x83\x7a" "cd", 2},
        {"\x83\x61" "b", 1, 1, "z\x83\x61" "b", 1},
        {"a\x83\x62" "c", 1, 1, "xa\x83\x62" "cx", 1},
        {"a\x83\x62" "c", 1, 1, "xA\x83\x42" "Cx", -1},
        {"x\x83\x7a", 1, 1, "\x7a\x83\x7a" "X\x83\x7a", 3},
        // Texts built against the search: the literal at every second byte of
        // a run of lead bytes, and periodic literals in texts of their bytes.
        {"\x81\x82", 0, 0, "\x82\x81\x82\x81\x82\x81\x82\x81", -1},
        {"\x81\x82", 0, 0, "\x82\x81\x82\x81\x82\x81 \x81\x82", 7},
        {"\x81\x82", 0, 0, "\x81\x82\x81\x82\x81\x82\x81\x82", 0},
        {"A\x81" "A\x81" "A", 0, 0, "\x81" "A\x81" "A\x81" "A\x81" "A\x81" "A", -1},
        {"aaab", 0, 0, "aaaaaaaaaaab", 8},
        {"abab", 1, 1, "AbAAbAAbAbAx", 6},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
        REIGNORECASE(static_cast<std::int16_t>(c.fold_compile));
        set_literal(c.pattern);
        REIGNORECASE(static_cast<std::int16_t>(c.fold_match));
        for (std::ptrdiff_t got : every_path(c.text)) EXPECT_EQ(got, c.pos);
    }
}

// The cursor answers as the walk back does, for positions asked in
// increasing order, however long the runs of lead bytes.
TEST_F(LiteralTest, TrailCursorAgreesWithWalkBack) {
    const char alphabet[] = {'\x81', '\x83', '\xe0', 'A', 'a', ' ', '\x5c'};
    std::mt19937 rng(5);
    for (int round = 0; round < 500; ++round) {
        std::string t(1 + rng() % 200, ' ');
        const unsigned leads = 1 + rng() % 7;  // how often a lead byte is drawn, of 8
        for (char& ch : t) ch = rng() % 8 < leads ? alphabet[rng() % 3] : alphabet[3 + rng() % 4];
        const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
        sift::TrailCursor cursor{p};
        for (std::size_t j = rng() % 4; j < t.size(); j += 1 + rng() % 6) {
            ASSERT_EQ(cursor.is_trail(j), is_trail_byte(p, j)) << testing::PrintToString(t) << " at " << j;
        }
    }
}

// ---- Exhaustive comparison with a naive search ----

bool ref_lead(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool ref_trail(std::uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
std::uint8_t ref_fold(std::uint8_t b, bool f) { return (f && b >= 'a' && b <= 'z') ? b - 0x20 : b; }

bool ref_is_trail(const std::string& t, std::size_t j) {
    if (!ref_trail(static_cast<std::uint8_t>(t[j]))) return false;
    std::size_t run = 0;
    while (run < j && ref_lead(static_cast<std::uint8_t>(t[j - 1 - run]))) ++run;
    return run % 2 == 1;
}

// The literal of a backslash-free pattern, and which of its bytes belong to
// a double-byte character.
void ref_literal(const std::string& p, bool fold, std::string& lit, std::vector<bool>& dbcs) {
    lit.clear();
    dbcs.clear();
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(p[i]);
        if (ref_lead(b) && i + 1 < p.size()) {
            lit += p.substr(i, 2);
            dbcs.insert(dbcs.end(), {true, true});
            ++i;
        } else {
            lit += static_cast<char>(ref_fold(b, fold));
            dbcs.push_back(false);
        }
    }
}

std::ptrdiff_t ref_find(const std::string& t, const std::string& lit, const std::vector<bool>& dbcs,
                        bool fold) {
    for (std::size_t j = 0; j + lit.size() <= t.size(); ++j) {
        bool eq = true;
        for (std::size_t k = 0; k < lit.size() && eq; ++k) {
            const auto tb = static_cast<std::uint8_t>(t[j + k]);
            const auto lb = static_cast<std::uint8_t>(lit[k]);
            eq = dbcs[k] ? tb == lb : ref_fold(tb, fold) == lb;
        }
        if (eq && !ref_is_trail(t, j)) return static_cast<std::ptrdiff_t>(j);
    }
    return -1;
}

void all_strings(const std::vector<char>& alphabet, std::size_t max_len,
                 std::vector<std::string>& out) {
    std::vector<std::string> level = {""};
    out = level;
    for (std::size_t len = 1; len <= max_len; ++len) {
        std::vector<std::string> next;
        for (const std::string& s : level)
            for (char c : alphabet) next.push_back(s + c);
        out.insert(out.end(), next.begin(), next.end());
        level = std::move(next);
    }
}

TEST_F(LiteralTest, SearchAgreesWithNaiveSearchExhaustively) {
    // Letters of both cases, two lead bytes (so double-byte characters whose
    // second byte is a letter or another lead byte, and runs of lead bytes)
    // and a byte outside the trail class; every search path.
    const std::vector<char> alphabet = {'A', 'a', '\x81', '\x83', ' '};
    std::vector<std::string> patterns, texts;
    all_strings(alphabet, 3, patterns);
    all_strings(alphabet, 6, texts);
    int failures = 0;
    for (int fold = 0; fold <= 1; ++fold) {
        REIGNORECASE(static_cast<std::int16_t>(fold));
        for (const std::string& p : patterns) {
            if (p.empty()) continue;
            std::string lit;
            std::vector<bool> dbcs;
            ref_literal(p, fold != 0, lit, dbcs);
            set_literal(p.c_str());
            ASSERT_EQ(literal_string(), lit);
            for (const std::string& t : texts) {
                const std::ptrdiff_t want = ref_find(t, lit, dbcs, fold != 0);
                const std::vector<std::ptrdiff_t> got = every_path(t);
                for (std::size_t path = 0; path < got.size(); ++path) {
                    if (got[path] != want && ++failures <= 10) {
                        ADD_FAILURE() << "fold " << fold << " literal " << testing::PrintToString(lit)
                                      << " text " << testing::PrintToString(t) << " path " << path
                                      << ": got " << got[path] << ", want " << want;
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Longer texts take other search paths (a vector filter, and for REEXEC a
// text measured block by block); compare them with the naive search on
// random texts over the same small alphabet, and with occurrences placed
// around the block boundaries that REEXEC's search reads by.
TEST_F(LiteralTest, LongTextsAgreeWithNaiveSearch) {
    const std::vector<char> alphabet = {'A', 'a', '\x81', '\x83', ' ', 'b'};
    std::mt19937 rng(20240601);
    auto pick = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
        return out;
    };
    int failures = 0;
    for (int round = 0; round < 4000 && failures < 10; ++round) {
        const int fold = round % 2;
        REIGNORECASE(static_cast<std::int16_t>(fold));
        const std::string p = pick(1 + rng() % 6);
        // Sparse texts: mostly a byte foreign to the alphabet, so that the
        // filter has long stretches to skip.
        std::string t(64 + rng() % 400, 'x');
        for (std::size_t i = 0; i < t.size(); i += 1 + rng() % 12) t[i] = alphabet[rng() % alphabet.size()];
        if (rng() % 2 == 0) {
            const std::size_t at = rng() % t.size();
            t.replace(at, std::min(p.size(), t.size() - at), p.substr(0, t.size() - at));
        }
        std::string lit;
        std::vector<bool> dbcs;
        ref_literal(p, fold != 0, lit, dbcs);
        set_literal(p.c_str());
        const std::ptrdiff_t want = ref_find(t, lit, dbcs, fold != 0);
        const std::ptrdiff_t got = find_in(t);
        if (got != want) {
            ++failures;
            ADD_FAILURE() << "fold " << fold << " literal " << testing::PrintToString(lit) << " text "
                          << testing::PrintToString(t) << ": got " << got << ", want " << want;
        }
    }

    // Through REEXEC, in literal mode and as the required literal of an
    // automaton pattern: texts over 32 KiB with the occurrence, and runs of
    // lead bytes of both parities before it, straddling 32768 and 65536.
    const char* literals[] = {"Ab", "\x83\x61\x41", "abcdefgh"};
    for (const char* p : literals) {
        for (const std::string& pattern : {std::string(p), std::string(p) + ".*"}) {
            for (int fold = 0; fold <= 1; ++fold) {
                REIGNORECASE(static_cast<std::int16_t>(fold));
                ASSERT_EQ(RECOMP(pattern.c_str()), 0);
                std::string lit;
                std::vector<bool> dbcs;
                ref_literal(p, fold != 0, lit, dbcs);
                for (std::size_t boundary : {std::size_t{32768}, std::size_t{65536}}) {
                    for (int offset = -10; offset <= 3; ++offset) {
                        for (int leads = 0; leads <= 2; ++leads) {
                            std::string t(boundary + 100, 'x');
                            const std::size_t at = boundary + offset;
                            t.replace(at - leads, leads, std::string(leads, '\x81'));
                            t.replace(at, std::strlen(p), p);
                            const bool want = ref_find(t, lit, dbcs, fold != 0) >= 0;
                            ASSERT_EQ(REEXEC(t.c_str()), want ? 1 : 0)
                                << pattern << " fold " << fold << " at " << at << " after " << leads
                                << " leads";
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Texts built against the filters: a literal that repeats a short seed
// (periodic), up to over 256 bytes, with one byte changed or none, in a text
// that repeats the same seed, after runs of lead bytes of either parity,
// with a few bytes changed and sometimes the literal put in. Candidates then
// stand everywhere, verification runs long, occurrences begin on second
// bytes, and the searches go over to the linear one. Every path, both
// folding settings.
TEST_F(LiteralTest, AdversarialShapesAgreeWithNaiveSearch) {
    const std::vector<char> alphabet = {'A', 'a', '\x81', '\x83', ' ', 'b'};
    const std::size_t lengths[] = {1, 2, 3, 5, 8, 16, 31, 100, 255, 256, 257, 600, 1000};
    std::mt19937 rng(20240602);
    auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
    int failures = 0;
    for (int round = 0; round < 2000 && failures < 10; ++round) {
        const int fold = round % 2;
        REIGNORECASE(static_cast<std::int16_t>(fold));
        std::string seed(1 + rng() % 4, ' ');
        for (char& ch : seed) ch = pick();
        const std::size_t m = lengths[rng() % std::size(lengths)];
        std::string p;
        while (p.size() < m) p += seed;
        p.resize(m);
        if (rng() % 3 != 0) p[rng() % 4 == 0 ? m - 1 : rng() % m] = pick();
        std::string t(rng() % 4, '\x81');
        const std::size_t n = m + rng() % 2500;
        while (t.size() < n) t += seed;
        t.resize(n);
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) t[rng() % n] = pick();
        if (rng() % 3 == 0 && n > m) t.replace(rng() % (n - m), m, p);
        std::string lit;
        std::vector<bool> dbcs;
        ref_literal(p, fold != 0, lit, dbcs);
        set_literal(p.c_str());
        const std::ptrdiff_t want = ref_find(t, lit, dbcs, fold != 0);
        const std::vector<std::ptrdiff_t> got = every_path(t);
        for (std::size_t path = 0; path < got.size(); ++path) {
            if (got[path] != want) {
                ++failures;
                ADD_FAILURE() << "round " << round << " fold " << fold << " seed " << testing::PrintToString(seed)
                              << " literal of " << m << " text of " << n << " path " << path << ": got "
                              << got[path] << ", want " << want;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace sift_test
