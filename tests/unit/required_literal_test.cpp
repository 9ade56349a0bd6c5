// The required literal: the leading characters every match begins with,
// taken from the first pattern of a set and dropped for larger sets.
#include <string>

#include "unit_support.h"

namespace sift_test {
namespace {

class RequiredLiteralTest : public LibraryTest {};

struct RequiredCase {
    std::string pattern;
    int fold;
    std::string literal;  // "" for none
};

TEST_F(RequiredLiteralTest, FirstPatternOfASet) {
    const RequiredCase cases[] = {
        {"abc.*def", 0, "abc"},
        {"abc*", 0, "ab"},
        {"ab+c", 0, "a"},
        {"a+", 0, ""},
        {"a?bc", 0, ""},
        {"abc$", 0, "abc"},
        {"^abc", 0, ""},
        {"ab[cd]e", 0, "ab"},
        {"(ab)c", 0, ""},
        {"a\\.b*", 0, "a."},
        {"abc", 0, "abc"},
        // A bar anywhere from the first metacharacter on, by plain byte search.
        {"abc|def", 0, ""},
        {"ab(c|d)", 0, ""},
        {"ab.c\\|d", 0, ""},
        {"ab.\x81\x7c", 0, ""},
        {"a\\|b.c", 0, "a|b"},
        // An unescaped ")" ends the reading with no literal at all.
        {"a)(b", 0, ""},
        {"ab)*(c", 0, ""},
        {"ab\\)c.", 0, "ab)c"},
        // Double-byte characters: dropped whole before a closure; a second
        // byte with the value of a backslash is no escape.
        {"x\x82\xa0*", 0, "x"},
        {"x\x83\x5c.*", 0, "x\x83\x5c"},
        {"\\\x82\xa0" "b.", 0, "\x82\xa0" "b"},
        // Incomplete characters at the end are left out.
        {"ab\x81", 0, "ab"},
        {"ab\\", 0, "ab"},
        {"ab\\\x81", 0, "ab"},
        // Escapes and folding, read as in literal mode.
        {"\\tx.*", 0, "\tx"},
        {"\\tx.*", 1, "\tX"},
        {"\\q\\N.", 1, "QN"},
        {"abc.*", 1, "ABC"},
        {"\x83\x61x.", 1, "\x83\x61X"},
        // Cut to the 255 bytes the buffer holds.
        {std::string(300, 'a') + ".", 0, std::string(255, 'a')},
    };
    for (const RequiredCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pattern));
        REIGNORECASE(static_cast<std::int16_t>(c.fold));
        REINITPATTERN();
        READDPATTERN(c.pattern.c_str());
        EXPECT_EQ(literal_string(), c.literal);
        if (!c.literal.empty()) {
            // The skip table is built for it.
            const auto last = static_cast<std::uint8_t>(c.literal.back());
            EXPECT_EQ(re_skip[last], 0);
        }
    }
}

TEST_F(RequiredLiteralTest, FirstPatternOnlyAndDroppedForSets) {
    // Taken before the compile: a failing first pattern keeps its literal.
    REINITPATTERN();
    READDPATTERN("abc(");
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(literal_string(), "abc");
    // Later patterns never touch it; finishing a larger set drops it.
    READDPATTERN("xyz.");
    EXPECT_EQ(literal_string(), "abc");
    REENDPATTERN();
    EXPECT_EQ(re_literal_len, 0);

    // A set of one pattern keeps it, also when built by RECOMPV.
    const char* one[] = {"abc.*", nullptr};
    ASSERT_EQ(RECOMPV(one), 0);
    EXPECT_EQ(literal_string(), "abc");
    const char* two[] = {"abc.*", "abd.*", nullptr};
    ASSERT_EQ(RECOMPV(two), 0);
    EXPECT_EQ(re_literal_len, 0);

    // Beginning a set does not clear it; the first add replaces it.
    ASSERT_EQ(RECOMP("abc."), 0);
    REINITPATTERN();
    EXPECT_EQ(literal_string(), "abc");
    READDPATTERN("^x");
    EXPECT_EQ(re_literal_len, 0);
}

// The prefilter over texts built against the literal search: the literal
// at every second byte of a long run of lead bytes, and a literal of which
// the text holds all bytes but the last, folded and not. The scan starts at
// the one occurrence on a boundary, or is not run at all. (Longer literals
// of one letter would fill the automaton's tables before the search is
// tested; literal mode covers them.)
TEST_F(RequiredLiteralTest, TextsBuiltAgainstTheSearch) {
    std::string lead_run;
    for (int i = 0; i < 40000; ++i) lead_run += "\x82\x81";
    const std::string common(80000, 'a');
    const std::string fifteen = std::string(14, 'a') + "b.";
    struct Case {
        std::string pattern;
        int fold;
        std::string text;
        int mask;
    };
    const Case cases[] = {
        {"\x81\x82.*", 0, lead_run, 0},
        {"\x81\x82.*x", 0, lead_run + " \x81\x82x", 1},
        {"\x81\x82.*x", 0, lead_run + "\x82\x81\x82x", 0},
        {"\x81\x82.*x", 0, lead_run + "\x81\x82x", 1},  // an even run: on a boundary
        {fifteen, 0, common, 0},
        {fifteen, 0, common + "bc", 1},
        {fifteen, 1, common + "bc", 1},
        {fifteen, 1, common, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " fold " + std::to_string(c.fold));
        REIGNORECASE(static_cast<std::int16_t>(c.fold));
        ASSERT_EQ(RECOMP(c.pattern.c_str()), 0);
        EXPECT_NE(re_literal_len, 0);
        EXPECT_EQ(REEXEC(c.text.c_str()), c.mask);
        EXPECT_EQ(REERRNO(), 0);
    }
}

}  // namespace
}  // namespace sift_test
