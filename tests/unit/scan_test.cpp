// What a scan leaves in the tables: states and cache entries reused by later
// texts, lines skipped by the prefilter, nothing built for an unfinished set,
// and a full pool that stays full.
#include <string>

#include "unit_support.h"

namespace sift_test {
namespace {

using namespace sift;

class ScanTest : public LibraryTest {};

TEST_F(ScanTest, SecondScanOfATextCreatesNothing) {
    const char* set[] = {"a+b", "[0-9]+\x82\xa0", nullptr};
    ASSERT_EQ(RECOMPV(set), 0);
    const char* text = "xaab\n12\x82\xa0\nzz\x83\x41";
    EXPECT_EQ(REEXEC(text), 3);
    const int states = state_count, entries = cache_used, pos = pool_pos;
    EXPECT_EQ(REEXEC(text), 3);
    EXPECT_EQ(state_count, states);
    EXPECT_EQ(cache_used, entries);
    EXPECT_EQ(pool_pos, pos);
}

TEST_F(ScanTest, PrefilterSkipsTheLinesBeforeTheLiteral) {
    ASSERT_EQ(RECOMP("abc.*def"), 0);
    EXPECT_EQ(REEXEC("zzz\nyyy\nqqabcxdef"), 1);
    // No transition was computed for the bytes before the occurrence, on
    // earlier lines or on its own.
    EXPECT_EQ(cache_lookup(0, 'z'), NO_STATE);
    EXPECT_EQ(cache_lookup(0, 'y'), NO_STATE);
    EXPECT_EQ(cache_lookup(0, 'q'), NO_STATE);
    EXPECT_NE(cache_lookup(0, 'a'), NO_STATE);
    // Without an occurrence nothing is scanned at all.
    const int states = state_count, entries = cache_used;
    EXPECT_EQ(REEXEC("qqq\nrrr"), 0);
    EXPECT_EQ(state_count, states);
    EXPECT_EQ(cache_used, entries);
}

TEST_F(ScanTest, UnfinishedSetBuildsNothing) {
    // Fresh library.
    EXPECT_EQ(REEXEC("abc"), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(state_count, 0);
    EXPECT_EQ(cache_used, 0);
    // After a reset, with and without patterns added.
    ASSERT_EQ(RECOMP("a.c"), 0);
    REINITPATTERN();
    EXPECT_EQ(REEXEC("abc"), 0);
    EXPECT_EQ(state_count, 0);
    READDPATTERN("a.c");
    EXPECT_EQ(REEXEC("abc"), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(state_count, 0);
    EXPECT_EQ(cache_used, 0);
}

TEST_F(ScanTest, EmptySetMatchesNothing) {
    REINITPATTERN();
    REENDPATTERN();
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REEXEC("a\n\nb"), 0);
    EXPECT_EQ(REERRNO(), 0);
}

TEST_F(ScanTest, PatternAddedAfterFinishReachesNoState) {
    REINITPATTERN();
    READDPATTERN("x+");
    REENDPATTERN();
    EXPECT_EQ(READDPATTERN("y+"), 2);
    REENDPATTERN();
    EXPECT_EQ(state_count, 1);
    EXPECT_EQ(REEXEC("y"), 0);
    EXPECT_EQ(REEXEC("x"), 1);
}

// Sixteen unanchored patterns keep at least sixteen nodes in every closure
// list, so lines that meet their letters in ever new orders fill the pool
// long before the state table.
TEST_F(ScanTest, FullPoolStaysFull) {
    std::string letters = "abcdefghijklmnop";
    const char* set[17];
    std::string pats[16];
    for (int i = 0; i < 16; ++i) {
        pats[i] = std::string(1, letters[i]);
        set[i] = pats[i].c_str();
    }
    set[16] = nullptr;
    ASSERT_EQ(RECOMPV(set), 0);
    ASSERT_EQ(REEXEC("a"), 1);
    std::string text;
    for (int r = 0; r < 16; ++r) text += letters.substr(r) + letters.substr(0, r) + "\n";
    EXPECT_EQ(REEXEC(text.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ELISTFULL);
    EXPECT_EQ(pool_pos, LIST_POOL_SIZE);
    EXPECT_LT(state_count, MAX_STATES);
    const int states = state_count;
    EXPECT_EQ(REEXEC("q"), 0);
    EXPECT_EQ(REERRNO(), RE_ELISTFULL);
    EXPECT_EQ(state_count, states);
    EXPECT_EQ(REEXEC("a"), 1);
    EXPECT_EQ(REERRNO(), 0);
}

}  // namespace
}  // namespace sift_test
