// The library through its eight exported functions: what texts match, and
// the results and error codes of every call sequence a host meets. Each test
// compiles its own pattern and sets folding before it matches anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "siftdll.h"

namespace {

enum Via { kRecomp, kVector };

struct MatchCase {
    Via via;  // kRecomp: RECOMP of patterns[0]; kVector: RECOMPV of all
    std::vector<const char*> patterns;
    int fold_compile;
    int fold_match;
    std::string text;
    uint16_t mask;
};

void compile(const MatchCase& c) {
    REIGNORECASE(static_cast<int16_t>(c.fold_compile));
    if (c.via == kRecomp) {
        ASSERT_EQ(RECOMP(c.patterns[0]), 0);
    } else {
        std::vector<const char*> v = c.patterns;
        v.push_back(nullptr);
        ASSERT_EQ(RECOMPV(v.data()), 0);
    }
    REIGNORECASE(static_cast<int16_t>(c.fold_match));
}

void run_cases(const std::vector<MatchCase>& cases) {
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.patterns) + " on " + testing::PrintToString(c.text));
        compile(c);
        EXPECT_EQ(REEXEC(c.text.c_str()), c.mask);
        // The same text again gives the same answer.
        EXPECT_EQ(REEXEC(c.text.c_str()), c.mask);
    }
}

TEST(Api, LiteralMode) {
    run_cases({
        {kRecomp, {"abc"}, 0, 0, "xxabcxx", 1},
        {kRecomp, {"abc"}, 0, 0, "ab", 0},
        {kRecomp, {"abc"}, 0, 0, "", 0},
        {kRecomp, {"a\\.c"}, 0, 0, "xa.cx", 1},
        {kRecomp, {"a\\.c"}, 0, 0, "abc", 0},
        {kRecomp, {"a\\.c"}, 0, 0, "a\\.c", 0},
        {kRecomp, {"x)]{}-"}, 0, 0, "ax)]{}-", 1},
        {kRecomp, {"a\\"}, 0, 0, "xa\\", 1},
        {kRecomp, {"\x81\x5b"}, 0, 0, "x\x81\x5by", 1},
        {kRecomp, {"\x83\x5c"}, 0, 0, "\x83\x5c", 1},
        // ")" is no metacharacter: 'a)' is a literal.
        {kRecomp, {"a)"}, 0, 0, "xa)y", 1},
        {kRecomp, {"a)"}, 0, 0, "a", 0},
        // Starts on a second byte are rejected by the parity of the lead run.
        {kRecomp, {"A"}, 0, 0, "\x83\x41", 0},
        {kRecomp, {"A"}, 0, 0, "\x83\x41\x41", 1},
        {kRecomp, {"A"}, 0, 0, "\x81\x81\x41", 1},
        {kRecomp, {"A"}, 0, 0, "\x81\x81\x81\x41", 0},
        {kRecomp, {" "}, 0, 0, "\x82 ", 1},
        // Newlines are ordinary bytes to the literal search.
        {kRecomp, {"a\nb"}, 0, 0, "xa\nby", 1},
        {kRecomp, {"a\\nb"}, 0, 0, "xa\nby", 1},
        // Folding at compile time and at match time.
        {kRecomp, {"abc"}, 1, 1, "xAbCx", 1},
        {kRecomp, {"abc"}, 0, 1, "abc", 0},
        {kRecomp, {"abc"}, 1, 0, "abc", 0},
        {kRecomp, {"abc"}, 2, 2, "ABC", 1},
        {kRecomp, {"\x83\x61"}, 1, 1, "\x83\x61", 1},
        {kRecomp, {"\x83\x41"}, 1, 1, "\x83\x61", 0},
        {kRecomp, {"x\x83\x7a"}, 1, 1, "\x7a\x83\x7aX\x83\x7a", 1},
        // Escape letters keep their meaning under folding; others fold.
        {kRecomp, {"a\\tb"}, 1, 1, "A\tb", 1},
        {kRecomp, {"a\\tb"}, 1, 1, "atb", 0},
        {kRecomp, {"\\q"}, 1, 1, "xQx", 1},
        {kRecomp, {"\\q"}, 1, 1, "xqx", 1},
    });
}

TEST(Api, Automaton) {
    run_cases({
        {kRecomp, {"a.c"}, 0, 0, "xabcx", 1},
        {kRecomp, {"^abc$"}, 0, 0, "abc", 1},
        {kRecomp, {"^abc$"}, 0, 0, "abcd\nxabc", 0},
        {kRecomp, {"^a|b$"}, 0, 0, "a", 1},
        {kRecomp, {"^a|b$"}, 0, 0, "x\nb", 1},
        {kRecomp, {"^a|b$"}, 0, 0, "ab\nxa\nbx", 0},
        {kRecomp, {"^a(b|)c$"}, 0, 0, "ac", 1},
        {kRecomp, {"^a(b|)c$"}, 0, 0, "abc", 1},
        {kRecomp, {"^a(|b)c$"}, 0, 0, "abbc", 0},
        {kRecomp, {"^a(b||d)c$"}, 0, 0, "adc", 1},
        {kRecomp, {"^a(b||d)c$"}, 0, 0, "ac", 1},
        {kRecomp, {"^a(b||d)c$"}, 0, 0, "abdc", 0},
        {kRecomp, {"^a()b$"}, 0, 0, "ab", 1},
        {kRecomp, {"^()$"}, 0, 0, "a", 0},
        {kRecomp, {"^()$"}, 0, 0, "a\n", 1},
        {kRecomp, {"^a+?$"}, 0, 0, "", 1},
        {kRecomp, {"^a+?$"}, 0, 0, "aaa", 1},
        {kRecomp, {"^a+?$"}, 0, 0, "ab", 0},
        {kRecomp, {"a)(b"}, 0, 0, "xaby", 1},
        {kRecomp, {"a)(b"}, 0, 0, "a\nb", 0},
        {kRecomp, {"ab)*(c"}, 0, 0, "c", 1},
        // Anchors alone, the empty pattern and empty lines.
        {kRecomp, {"^"}, 0, 0, "xyz", 1},
        {kRecomp, {"$"}, 0, 0, "xyz", 1},
        {kVector, {""}, 0, 0, "xyz", 1},
        {kRecomp, {"^$"}, 0, 0, "", 1},
        {kRecomp, {"^$"}, 0, 0, "x", 0},
        {kRecomp, {"^$"}, 0, 0, "x\n", 1},
        {kRecomp, {"^$"}, 0, 0, "x\n\ny", 1},
        // A carriage return is an ordinary last character.
        {kRecomp, {"ab$"}, 0, 0, "xab\r\nq", 0},
        {kRecomp, {"ab\r$"}, 0, 0, "xab\r\nq", 1},
        {kRecomp, {"ab$"}, 0, 0, "xab\nq", 1},
        // A lead byte pairs with a newline; a last lead byte is dropped.
        {kRecomp, {"^ab$"}, 0, 0, "\x81\nab", 0},
        {kRecomp, {"^ab$"}, 0, 0, "x\nab", 1},
        {kRecomp, {"^ab$"}, 0, 0, "ab\x81", 1},
        {kRecomp, {"^.$"}, 0, 0, "\x81", 0},
        // Single-byte and double-byte codes.
        {kRecomp, {"^.$"}, 0, 0, "\x80", 1},
        {kRecomp, {"^.$"}, 0, 0, "\xa0", 1},
        {kRecomp, {"^.$"}, 0, 0, "\xdf", 1},
        {kRecomp, {"^.$"}, 0, 0, "\xfd", 1},
        {kRecomp, {"^.$"}, 0, 0, "\xff", 1},
        {kRecomp, {"^.$"}, 0, 0, "\x81\x40", 1},
        {kRecomp, {"^.$"}, 0, 0, "\x9f\xfc", 1},
        {kRecomp, {"^.$"}, 0, 0, "\xe0\x40", 1},
        {kRecomp, {"^.$"}, 0, 0, "\xfc\x0d", 1},
        {kRecomp, {"^..$"}, 0, 0, "\xa0\xdf", 1},
        {kRecomp, {"^..$"}, 0, 0, "\x82\xa0", 0},
        {kRecomp, {"[A]"}, 0, 0, "\x83\x41", 0},
        {kRecomp, {"[A]"}, 0, 0, "\x83\x41\x41", 1},
        {kRecomp, {"^[\x82\xa0-\x82\xf1]+$"}, 0, 0, "\x82\xa0\x82\xa2\x82\xf1", 1},
        {kRecomp, {"^[\x82\xa0-\x82\xf1]+$"}, 0, 0, "\xa0", 0},
        {kRecomp, {"^[^a]$"}, 0, 0, "\x82\xa0", 1},
        // The end anchor: an escaped "$", and a "$" that is a second byte.
        {kVector, {"a\\$"}, 0, 0, "xa$y", 1},
        {kVector, {"a\\$"}, 0, 0, "xa", 0},
        {kVector, {"a\\\\$"}, 0, 0, "xa\\", 1},
        {kVector, {"a\\\\$"}, 0, 0, "xa\\y", 0},
        {kVector, {"\x81$"}, 0, 0, "x\x81$y", 1},
        {kRecomp, {"\x83\x5c$"}, 0, 0, "x\x83\x5c", 1},
        {kRecomp, {"\x83\x5c$"}, 0, 0, "\x83\x5cy", 0},
        // Escapes outside and inside brackets, with and without folding.
        {kVector, {"x\\ty"}, 1, 1, "X\tY", 1},
        {kRecomp, {"[\\t]"}, 0, 0, "t", 1},
        {kRecomp, {"[\\t]"}, 0, 0, "\t", 0},
        {kRecomp, {"[\\t]"}, 1, 1, "T", 1},
        {kRecomp, {"[\\t]"}, 1, 1, "\t", 0},
        {kRecomp, {"\\N."}, 1, 1, "n!", 1},
        {kVector, {"a\\nb"}, 0, 0, "a\nb", 0},
        {kRecomp, {"[\\n]"}, 0, 0, "\n", 0},
        // Folding of the automaton at compile and at match time.
        {kRecomp, {"a.c"}, 1, 1, "xAbCx", 1},
        {kRecomp, {"a.c"}, 0, 1, "abc", 0},
        {kRecomp, {"a.c"}, 1, 0, "abc", 0},
        {kRecomp, {"a.c"}, 1, 0, "ABC", 1},
        {kRecomp, {"[a-c]x"}, 1, 1, "Bx", 1},
        {kRecomp, {"\x83\x61."}, 1, 1, "\x83\x41x", 0},
    });
}

TEST(Api, RequiredLiteralPrefilter) {
    run_cases({
        {kRecomp, {"abc.*def"}, 0, 0, "x\ny\nabcxdef", 1},
        {kRecomp, {"abc.*def"}, 0, 0, "x\nabc\ndef", 0},
        {kRecomp, {"abc.*def"}, 0, 0, "abd\ndef", 0},
        {kRecomp, {"abc*"}, 0, 0, "ab", 1},
        {kRecomp, {"a*bc"}, 0, 0, "xbc", 1},
        {kRecomp, {"x\x82\xa0*"}, 0, 0, "xy", 1},
        {kVector, {"ab\x81"}, 0, 0, "zab", 1},
        {kRecomp, {"\\tx.*"}, 0, 0, "a\tx", 1},
        {kRecomp, {"abc.*"}, 1, 1, "xAbCx", 1},
        {kRecomp, {"abc.*"}, 0, 1, "abc", 0},
        // The literal only on a second byte does not count.
        {kRecomp, {"A.*"}, 0, 0, "\x83\x41", 0},
        // The prefilter reads 0x82 '1' '2' from '1'; the scanner pairs 0x82 with '1'.
        {kRecomp, {"12.*"}, 0, 0, "\x82" "12", 1},
        {kVector, {"12.*", "zz"}, 0, 0, "\x82" "12", 0},
        {kVector, {"12.*"}, 0, 0, "\x82" "12", 1},
    });
}

TEST(Api, Sets) {
    run_cases({
        {kVector, {"a+", "b+", "c+"}, 0, 0, "xb\nc", 6},
        {kVector, {"[ab]", "[xy]"}, 0, 0, "a", 1},
        {kVector, {"[ab]", "[xy]"}, 0, 0, "x", 2},
        {kVector, {"[ab]", "[xy]"}, 0, 0, "b\ny", 3},
        {kVector, {"abc"}, 0, 0, "xabcx", 1},
        {kVector, {"^$", "a"}, 0, 0, "", 1},
        {kVector, {"^$", "a"}, 0, 0, "a\n", 3},
        {kVector, {"^x", "y$", "z"}, 0, 0, "xy\nz", 7},
    });
}

TEST(Api, NullAndEmptyPatternsKeepThePreviousOne) {
    REIGNORECASE(0);
    ASSERT_EQ(RECOMP("a.c"), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(RECOMP(nullptr), 0);
    EXPECT_EQ(RECOMP(""), 0);
    EXPECT_EQ(REEXEC("xabcx"), 1);
    // A failed compile after a success: NULL keeps the incomplete set.
    EXPECT_EQ(RECOMP("a(b"), 1);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(RECOMP(nullptr), 0);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(REEXEC("xabcx"), 0);
    EXPECT_EQ(REERRNO(), 0);
    // A literal compile arms no abort point.
    EXPECT_EQ(RECOMP("a(b"), 1);
    EXPECT_EQ(RECOMP("abc"), 0);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(REEXEC("xabc"), 1);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    // A successful automaton compile clears it.
    EXPECT_EQ(RECOMP("a.c"), 0);
    EXPECT_EQ(REERRNO(), 0);
}

TEST(Api, CompileErrors) {
    struct ErrorCase {
        std::vector<const char*> patterns;  // one: RECOMP; more: RECOMPV
        int code;
        uint16_t mask;  // on the text below: only the entries that compiled match
    };
    const ErrorCase cases[] = {
        {{"[abc"}, RE_ECLASSOPEN, 0},
        {{"(ab"}, RE_EPAREN, 0},
        {{"*a"}, RE_ESYNTAX, 0},
        {{"x", "a)b"}, RE_ESYNTAX, 0},  // RECOMP would take it as a literal
        {{"a", "a)"}, RE_ESYNTAX, 1},
        {{"a+", "("}, RE_EPAREN, 1},
        {{"(", "["}, RE_EPAREN, 0},
        // RECOMPV stops at the first failure: "b" is never compiled.
        {{"a", "(", "[", "b"}, RE_EPAREN, 1},
    };
    REIGNORECASE(0);
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.patterns));
        if (c.patterns.size() == 1) {
            EXPECT_EQ(RECOMP(c.patterns[0]), 1);
        } else {
            std::vector<const char*> v = c.patterns;
            v.push_back(nullptr);
            EXPECT_EQ(RECOMPV(v.data()), 1);
        }
        EXPECT_EQ(REERRNO(), c.code);
        EXPECT_EQ(REEXEC("a\nb\n(\n[\nab"), c.mask);
    }
}

TEST(Api, RecompLeavesLiteralMode) {
    REIGNORECASE(0);
    ASSERT_EQ(RECOMP("abc"), 0);
    EXPECT_EQ(REEXEC("axc"), 0);
    ASSERT_EQ(RECOMP("a.c"), 0);
    EXPECT_EQ(REEXEC("axc"), 1);
    EXPECT_EQ(REEXEC("abc"), 1);
    // A vector never selects literal mode.
    const char* v[] = {"a\\nb", nullptr};
    ASSERT_EQ(RECOMPV(v), 0);
    EXPECT_EQ(REEXEC("a\nb"), 0);
    ASSERT_EQ(RECOMP("a\\nb"), 0);
    EXPECT_EQ(REEXEC("a\nb"), 1);
}

TEST(Api, SetBuiltStepByStep) {
    REIGNORECASE(0);
    ASSERT_EQ(RECOMP("q."), 0);
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN("a+"), 1);
    EXPECT_EQ(READDPATTERN("b+"), 2);
    EXPECT_EQ(READDPATTERN("c+"), 4);
    EXPECT_EQ(REERRNO(), 0);
    REENDPATTERN();
    EXPECT_EQ(REEXEC("xb\nc"), 6);
    EXPECT_EQ(REEXEC("q"), 0);  // the previous set is gone
}

TEST(Api, FailedPatternUsesUpItsBit) {
    REIGNORECASE(0);
    ASSERT_EQ(RECOMP("q."), 0);
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN("("), 1);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(READDPATTERN("a"), 2);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(READDPATTERN("[b"), 4);
    EXPECT_EQ(REERRNO(), RE_ECLASSOPEN);
    EXPECT_EQ(READDPATTERN("c"), 8);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(READDPATTERN("[d"), 16);
    EXPECT_EQ(REERRNO(), RE_ECLASSOPEN);
    REENDPATTERN();
    EXPECT_EQ(REERRNO(), RE_ECLASSOPEN);  // finishing never changes it
    EXPECT_EQ(REEXEC("a\n(\n[b\nc\n[d"), 10);
}

TEST(Api, NullTextsAndPatterns) {
    REIGNORECASE(0);
    // A null text has no line: 0 in literal mode and in the automaton, where
    // the call arms its abort point like any other.
    ASSERT_EQ(RECOMP("abc"), 0);
    EXPECT_EQ(REEXEC(nullptr), 0);
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN("^$"), 1);
    EXPECT_EQ(READDPATTERN("("), 2);
    REENDPATTERN();
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(REEXEC(""), 1);
    EXPECT_EQ(REEXEC(nullptr), 0);
    EXPECT_EQ(REERRNO(), 0);

    // A null pattern takes its bit, fails as a syntax error and joins nothing.
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN(nullptr), 1);
    EXPECT_EQ(REERRNO(), RE_ESYNTAX);
    EXPECT_EQ(READDPATTERN("b"), 2);
    EXPECT_EQ(READDPATTERN(nullptr), 4);
    EXPECT_EQ(REERRNO(), RE_ESYNTAX);
    REENDPATTERN();
    EXPECT_EQ(REEXEC("a\nb\n"), 2);
    // Alone in a set it leaves a set that matches nothing.
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN(nullptr), 1);
    REENDPATTERN();
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REEXEC("abc"), 0);
}

TEST(Api, SixteenPatternsAndNoMore) {
    REIGNORECASE(0);
    std::vector<std::string> pats;
    for (int i = 0; i < 17; ++i) pats.push_back(std::string(1, static_cast<char>('a' + i)) + "+");
    std::string all;
    for (int i = 0; i < 17; ++i) all += pats[i].substr(0, 1) + "\n";

    REINITPATTERN();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(READDPATTERN(pats[i].c_str()), 1u << i);
    EXPECT_EQ(READDPATTERN(pats[16].c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ETOOMANY);
    EXPECT_EQ(READDPATTERN(pats[16].c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ETOOMANY);
    REENDPATTERN();
    EXPECT_EQ(REEXEC(all.c_str()), 0xFFFF);

    std::vector<const char*> v;
    for (const std::string& p : pats) v.push_back(p.c_str());
    v.push_back(nullptr);
    EXPECT_EQ(RECOMPV(v.data()), 1);
    EXPECT_EQ(REERRNO(), RE_ETOOMANY);
    v[16] = nullptr;
    EXPECT_EQ(RECOMPV(v.data()), 0);
    EXPECT_EQ(REEXEC(all.c_str()), 0xFFFF);
}

TEST(Api, EmptyAndUnfinishedSetsMatchNothing) {
    REIGNORECASE(0);
    ASSERT_EQ(RECOMP("a("), 1);
    ASSERT_EQ(REERRNO(), RE_EPAREN);
    REINITPATTERN();
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REERRNO(), 0);
    READDPATTERN("^");
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REERRNO(), 0);

    REINITPATTERN();
    REENDPATTERN();
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REEXEC("abc\n"), 0);
    EXPECT_EQ(REERRNO(), 0);

    const char* none[] = {nullptr};
    EXPECT_EQ(RECOMPV(none), 0);
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(RECOMPV(nullptr), 0);
}

TEST(Api, PatternAddedAfterFinishIsNotReached) {
    REIGNORECASE(0);
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN("x+"), 1);
    REENDPATTERN();
    EXPECT_EQ(READDPATTERN("y+"), 2);
    REENDPATTERN();
    EXPECT_EQ(REEXEC("y"), 0);
    EXPECT_EQ(REEXEC("x\ny"), 1);
}

TEST(Api, CachedTransitionsKeepTheirTargetsWhenFoldingChanges) {
    REIGNORECASE(0);
    const char* v[] = {"(a)", nullptr};  // no required literal
    ASSERT_EQ(RECOMPV(v), 0);
    EXPECT_EQ(REEXEC("a"), 1);
    REIGNORECASE(1);
    EXPECT_EQ(REEXEC("a"), 1);   // state 0 on 'a' is cached
    EXPECT_EQ(REEXEC("xa"), 0);  // computed afresh: 'a' folds to 'A'
}

}  // namespace
