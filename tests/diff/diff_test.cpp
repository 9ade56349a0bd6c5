// Differential tests: the library against the reference model of model.h.
//
// The pattern and text alphabets are tiny but hold every kind of character
// that matters: ASCII letters of both cases, the metacharacters, a
// double-byte pair, pairs whose second byte is the backslash or an ASCII
// letter, a half-width katakana byte, a stray lead byte and the newline.
// Patterns are tried exhaustively up to a small size and at random beyond,
// through every way of compiling them (RECOMP, a one-pattern vector with its
// prefilter, a set of several without), with ignore-case on and off.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "siftdll.h"
#include "../rng.h"

namespace difftest {
namespace {

using testing_rng::Rng;
using testing_rng::random_string;

const std::vector<std::string> kPatternUnits = {
    "a", "b", "A", ".", "*", "+", "?", "|", "(", ")", "[", "]", "^", "$", "-", "\\",
    "n", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1",
};
// The exhaustive part uses the units that interact most.
const std::vector<std::string> kSmallPatternUnits = {
    "a", "A", ".", "*", "?", "|", "(", ")", "[", "]", "^", "$", "\\", "\x83\x61",
};
const std::vector<std::string> kTextUnits = {
    "a", "b", "A", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1", "\n", "\\", "\x81",
};

void all_strings(const std::vector<std::string>& units, int max_len, std::vector<std::string>& out) {
    std::vector<std::string> level{""};
    out.push_back("");
    for (int len = 1; len <= max_len; ++len) {
        std::vector<std::string> next;
        for (const std::string& s : level)
            for (const std::string& u : units) next.push_back(s + u);
        out.insert(out.end(), next.begin(), next.end());
        level.swap(next);
    }
}

// Patterns that are more often well formed: random atoms, groups, classes
// and operators.
std::string random_pattern(Rng& rng, int depth = 0) {
    std::string s;
    if (depth == 0 && rng.chance(15)) s += "^";
    const std::size_t n = 1 + rng.below(5);
    for (std::size_t i = 0; i < n; ++i) {
        switch (rng.below(9)) {
            case 0:
                if (depth < 3) s += "(" + random_pattern(rng, depth + 1) + ")";
                break;
            case 1: {
                s += "[";
                if (rng.chance(30)) s += "^";
                const std::size_t m = 1 + rng.below(3);
                for (std::size_t k = 0; k < m; ++k) {
                    s += kPatternUnits[rng.below(kPatternUnits.size())];
                    if (rng.chance(25)) s += "-" + kTextUnits[rng.below(kTextUnits.size())];
                }
                s += "]";
                break;
            }
            case 2: s += "|"; break;
            case 3: s += "\\" + kPatternUnits[rng.below(kPatternUnits.size())]; break;
            default: s += kPatternUnits[rng.below(kPatternUnits.size())]; break;
        }
        if (rng.chance(25)) s += "*+?"[rng.below(3)];
    }
    if (depth == 0 && rng.chance(15)) s += "$";
    return s;
}

std::string random_text(Rng& rng, std::size_t max_units) { return random_string(rng, kTextUnits, max_units); }

// ---- Cases with known answers, which pin the model as well as the library ----

struct MatchCase {
    const char* pattern;
    int ignore_case;  // at compile and at match time
    const char* text;
    std::uint16_t mask;
};

const MatchCase kMatchCases[] = {
    // Literal mode.
    {"abc", 0, "xxabcxx", 1},
    {"abc", 0, "ab", 0},
    {"a\\.c", 0, "xa.cx", 1},
    {"a\\.c", 0, "abc", 0},
    {"a\\.c", 0, "a\\.c", 0},
    {"a\\tb", 0, "a\tb", 1},
    {"A", 0, "\x83\x41", 0},
    {"A", 0, "\x83\x41\x41", 1},
    {"A", 0, "\x81\x81\x41", 1},
    {"A", 0, "\x81\x81\x81\x41", 0},
    {" ", 0, "\x82 ", 1},
    {"abc", 1, "xAbCx", 1},
    {"\x83\x41", 1, "\x83\x61", 0},
    {"\x83\x61", 1, "\x83\x61", 1},
    {"a\nb", 0, "xa\nbx", 1},
    {"a\\nb", 0, "xa\nbx", 1},
    {"a)", 0, "xa)", 1},
    {"a\\", 0, "a\\", 1},
    // Anchors and wrapping.
    {"^ab", 0, "ab\nxab", 1},
    {"^ab", 0, "xab", 0},
    {"ab$", 0, "xab\nabx", 1},
    {"ab$", 0, "abx", 0},
    {"^$", 0, "a\n\nb", 1},
    {"^$", 0, "a", 0},
    {"a^b$c", 0, "xa^b$cx", 1},
    {"a\\$", 0, "a$", 1},
    {"x.\\$", 0, "xy$", 1},
    {"x.\\$", 0, "xy", 0},
    {"x.\\\\$", 0, "xy\\", 1},
    {"x.\\\\$", 0, "xy\\z", 0},
    {"x.\x83$", 0, "xy\x83$", 1},
    // Grouping, alternation and closures.
    {"^a|b$", 0, "xa", 0},
    {"^a|b$", 0, "b", 1},
    {"^a(b|)c$", 0, "ac", 1},
    {"^a(b|)c$", 0, "abbc", 0},
    {"^a(b||d)c$", 0, "adc", 1},
    {"^a(b||d)c$", 0, "abdc", 0},
    {"^a()b$", 0, "ab", 1},
    {"^()$", 0, "", 1},
    {"^a+?$", 0, "", 1},
    {"^a+?$", 0, "aaa", 1},
    {"a)(b", 0, "xaby", 1},
    {"a)(b", 0, "xa", 0},
    {"a.c", 0, "xabcx", 1},
    // Bracket expressions.
    {"^[]a]$", 0, "]", 1},
    {"^[^]a]$", 0, "b", 1},
    {"^[^]a]$", 0, "a", 0},
    {"^[a-]$", 0, "-", 1},
    {"^[z-a]$", 0, "m", 0},
    {"^[\\n]$", 0, "n", 0},
    {"^[\\t]$", 0, "t", 1},
    {"^[\x82\xa0-\x82\xf1]$", 0, "\x82\xa2", 1},
    {"^[\x82\xa0-\x82\xf1]$", 0, "a", 0},
    {"^[^a]$", 0, "\x82\xa0", 1},
    // Folding.
    {"a.c", 1, "xAbCx", 1},
    {"[a-c]x", 1, "Bx", 1},
    {"\\t.", 1, "\tz", 1},
    {"\\T.", 1, "tz", 1},
    // Double-byte characters and the scanner.
    {"^.$", 0, "\x82\xa0", 1},
    {"^..$", 0, "\x82\xa0", 0},
    {"^a.b$", 0, "a\x81\nb", 1},
    {"^b", 0, "a\x81\nb", 0},
    {"^ab$", 0, "ab\x81", 1},
    {"^a\r$", 0, "a\r\n", 1},
    {"^a$", 0, "a\r\n", 0},
    // The prefilter starts the scan at the literal, also on an unpaired lead byte.
    {"12.*", 0, "\x82\x31\x32", 1},
    {"^12.*", 0, "\x82\x31\x32", 0},
    {"abc.*def", 0, "x\ny\nabcdef", 1},
    {"abc*", 0, "ab", 1},
    {"\\tx.*", 0, "\tx", 1},
};

TEST(ReferenceModel, KnownAnswers) {
    for (const MatchCase& c : kMatchCases) {
        SCOPED_TRACE(std::string("pattern \"") + model::c_escape(c.pattern) + "\" text \"" +
                     model::c_escape(c.text) + "\" ignore_case " + std::to_string(c.ignore_case));
        model::Library m;
        m.reignorecase(static_cast<std::int16_t>(c.ignore_case));
        ASSERT_EQ(m.recomp(c.pattern), 0);
        EXPECT_EQ(m.reexec(c.text), c.mask) << "model";
        const std::string r = run_script({IgnoreCase(static_cast<std::int16_t>(c.ignore_case)),
                                          Recomp(c.pattern), Exec(c.text)});
        EXPECT_EQ(r, "");
        EXPECT_EQ(REEXEC(c.text), c.mask) << "library";
    }
}

struct CodeCase {
    const char* pattern;
    std::int16_t code;
};

const CodeCase kCodeCases[] = {
    {"[abc", RE_ECLASSOPEN},  {"(ab", RE_EPAREN},      {"a)", RE_ESYNTAX},
    {"*a", RE_ESYNTAX},       {"a|*b", RE_ESYNTAX},    {"(*)", RE_ESYNTAX},
    {"(+a)", RE_ESYNTAX},     {"a(?)", RE_ESYNTAX},    {"a(", RE_EPAREN},
    {"a)b", RE_ESYNTAX},      {"a)(b", 0},             {"a\\", RE_EPAREN},
    {"a**", 0},               {"a*+", 0},              {"[]", RE_ECLASSOPEN},
    {"[a\\", RE_ECLASSOPEN},  {"x\\$", 0},             {"x\\\\$", 0},
    {"", 0},                  {"^", 0},                {"$", 0},
    {"^*", RE_ESYNTAX},       {"()", 0},               {"(|)", 0},
    {"||", 0},                {"a\x81", 0},            {"\\\x81", RE_EPAREN},
};

TEST(ReferenceModel, CompileCodes) {
    for (const CodeCase& c : kCodeCases) {
        SCOPED_TRACE(std::string("pattern \"") + model::c_escape(c.pattern) + "\"");
        EXPECT_EQ(model::compile(c.pattern, false).code, c.code) << "model";
        EXPECT_EQ(run_script({Init(), Add(c.pattern), End(), Exec(c.pattern)}), "");
        EXPECT_EQ(REERRNO(), 0);
    }
}

struct LiteralCase {
    const char* pattern;
    const char* literal;  // nullptr: none
};

const LiteralCase kRequiredLiterals[] = {
    {"abc.*def", "abc"}, {"abc*", "ab"},        {"ab+c", "a"},     {"a+", nullptr},
    {"a?bc", nullptr},   {"abc$", "abc"},       {"^abc", nullptr}, {"ab[cd]e", "ab"},
    {"(ab)c", nullptr},  {"a\\.b*", "a."},      {"abc", "abc"},    {"abc|def", nullptr},
    {"ab(c|d)", nullptr}, {"ab.c\\|d", nullptr}, {"a\\|b.c", "a|b"}, {"x\x82\xa0*", "x"},
    {"a)(b", nullptr},   {"\\tx.*", "\tx"},
};

TEST(ReferenceModel, RequiredLiterals) {
    for (const LiteralCase& c : kRequiredLiterals) {
        SCOPED_TRACE(std::string("pattern \"") + model::c_escape(c.pattern) + "\"");
        const auto lit = model::required_literal(c.pattern, false);
        if (c.literal == nullptr) {
            EXPECT_FALSE(lit.has_value());
        } else {
            ASSERT_TRUE(lit.has_value());
            EXPECT_EQ(lit->bytes, c.literal);
        }
    }
}

// ---- Exhaustive over small patterns and texts ----

void check_pattern_everywhere(const std::string& pattern, const std::vector<std::string>& texts,
                              Counts& counts) {
    for (const int ic : {0, 1}) {
        const std::vector<std::vector<Op>> heads = {
            {IgnoreCase(static_cast<std::int16_t>(ic)), Recomp(pattern)},
            {IgnoreCase(static_cast<std::int16_t>(ic)), Recompv({pattern})},
            {IgnoreCase(static_cast<std::int16_t>(ic)), Init(), Add(pattern), Add("\x82\xa0\x82\xa0"),
             End()},
        };
        for (const auto& head : heads) {
            Differ d;
            std::string r = d.run(head);
            for (std::size_t i = 0; r.empty() && i < texts.size(); ++i) r = d.step(Exec(texts[i]));
            const Counts& c = d.counts();
            counts.execs_compared += c.execs_compared;
            counts.execs_unknown += c.execs_unknown;
            ASSERT_EQ(r, "");
        }
    }
}

TEST(Differential, ExhaustiveSmall) {
    std::vector<std::string> patterns, texts;
    all_strings(kSmallPatternUnits, 3, patterns);
    all_strings(kTextUnits, 2, texts);
    Counts counts;
    for (const std::string& p : patterns) {
        check_pattern_everywhere(p, texts, counts);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(counts.execs_compared, 100000);
}

TEST(Differential, EveryUnitPair) {
    // Every pattern of two units of the full alphabet, escaped or not.
    std::vector<std::string> patterns, texts;
    all_strings(kPatternUnits, 2, patterns);
    all_strings(kTextUnits, 2, texts);
    Counts counts;
    for (const std::string& p : patterns) {
        check_pattern_everywhere(p, texts, counts);
        check_pattern_everywhere("\\" + p, texts, counts);
        if (HasFatalFailure()) return;
    }
}

// ---- Random scripts beyond ----

std::vector<Op> random_script(Rng& rng) {
    std::vector<Op> s;
    const int compile_ic = rng.chance(50) ? 1 : 0;
    s.push_back(IgnoreCase(static_cast<std::int16_t>(compile_ic)));
    auto pattern = [&] { return rng.chance(70) ? random_pattern(rng) : random_string(rng, kPatternUnits, 6); };
    switch (rng.below(4)) {
        case 0: s.push_back(Recomp(pattern())); break;
        case 1: {
            std::vector<std::string> v(1 + rng.below(4));
            for (auto& p : v) p = pattern();
            s.push_back(Recompv(v));
            break;
        }
        default: {
            s.push_back(Init());
            const std::size_t n = 1 + rng.below(rng.chance(10) ? 18 : 4);
            for (std::size_t i = 0; i < n; ++i) {
                if (rng.chance(10)) s.push_back(IgnoreCase(static_cast<std::int16_t>(rng.below(2))));
                s.push_back(Add(pattern()));
            }
            s.push_back(End());
            break;
        }
    }
    // One match-time setting per set: transitions cached under one setting
    // are kept under the other, which the model does not follow.
    s.push_back(IgnoreCase(static_cast<std::int16_t>(rng.chance(80) ? compile_ic : 1 - compile_ic)));
    const std::size_t texts = 1 + rng.below(8);
    for (std::size_t i = 0; i < texts; ++i) s.push_back(Exec(random_text(rng, 24)));
    return s;
}

TEST(Differential, RandomScripts) {
    Rng rng(20240611);
    Counts counts;
    for (int i = 0; i < 20000; ++i) {
        const std::vector<Op> script = random_script(rng);
        const std::string r = run_script(script, &counts);
        ASSERT_EQ(r, "") << "case " << i;
    }
    EXPECT_GT(counts.execs_compared, 50000);
}

// Long lines made of runs of one unit, where the scanner skips ahead.
std::string random_runs(Rng& rng, std::size_t max_bytes) {
    std::string s;
    const std::size_t target = rng.below(max_bytes);
    while (s.size() < target) {
        const std::string& u = kTextUnits[rng.below(kTextUnits.size())];
        const std::size_t k = rng.chance(50) ? 1 + rng.below(4) : 1 + rng.below(300);
        for (std::size_t i = 0; i < k; ++i) s += u;
    }
    return s;
}

TEST(Differential, RandomLongTexts) {
    Rng rng(99);
    Counts counts;
    for (int i = 0; i < 1500; ++i) {
        std::vector<Op> script = random_script(rng);
        for (int k = 0; k < 4; ++k) script.push_back(Exec(random_runs(rng, 4000)));
        ASSERT_EQ(run_script(script, &counts), "") << "case " << i;
    }
    EXPECT_GT(counts.execs_compared, 5000);
}

TEST(Differential, RandomCallOrders) {
    // Any order of the eight calls; the model says where it cannot predict.
    Rng rng(7);
    for (int i = 0; i < 4000; ++i) {
        std::vector<Op> script;
        const std::size_t n = 1 + rng.below(14);
        for (std::size_t k = 0; k < n; ++k) {
            switch (rng.below(10)) {
                case 0: script.push_back(IgnoreCase(static_cast<std::int16_t>(rng.below(3)))); break;
                case 1: script.push_back(Recomp(random_pattern(rng))); break;
                case 2: script.push_back(RecompNull()); break;
                case 3: script.push_back(Recompv({random_pattern(rng), random_pattern(rng)})); break;
                case 4: script.push_back(RecompvNull()); break;
                case 5: script.push_back(Init()); break;
                case 6: script.push_back(Add(random_pattern(rng))); break;
                case 7: script.push_back(End()); break;
                default: script.push_back(Exec(random_text(rng, 12))); break;
            }
        }
        ASSERT_EQ(run_script(script), "") << "case " << i;
    }
}

// ---- Former findings of the fuzzers and of the tests above ----

const std::vector<std::vector<Op>> kRegressions = {
    // Former bugs.
    // REENDPATTERN of a set with no pattern dropped the literal of literal
    // mode (the prefilter is switched off only for more than one pattern).
    {Recomp("b"), End(), Exec("b")},
};

TEST(Differential, Regressions) {
    for (std::size_t i = 0; i < kRegressions.size(); ++i) {
        SCOPED_TRACE("regression " + std::to_string(i));
        EXPECT_EQ(run_script(kRegressions[i]), "");
    }
}

}  // namespace
}  // namespace difftest
