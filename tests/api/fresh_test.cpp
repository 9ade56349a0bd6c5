// Behaviour that only a freshly loaded library shows: the two compiled flags
// still clear and no set ever built. Each test needs a process of its own;
// CTest runs every discovered test so, and a second test in one process
// skips itself rather than report on a library that is no longer fresh.
#include <gtest/gtest.h>

#include "siftdll.h"

namespace {

class FreshLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        static int tests_in_this_process = 0;
        if (++tests_in_this_process > 1)
            GTEST_SKIP() << "needs a freshly loaded library: run it alone (--gtest_filter)";
    }
};

TEST_F(FreshLibrary, MissingPatternsFailBeforeAnySuccess) {
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(RECOMP(nullptr), 1);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(RECOMP(""), 1);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(RECOMPV(nullptr), 1);
    EXPECT_EQ(REERRNO(), 0);
    // No set was ever finished: nothing matches and nothing fails.
    EXPECT_EQ(REEXEC("abc"), 0);
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REERRNO(), 0);
}

TEST_F(FreshLibrary, RecompvSuccessDoesNotServeRecomp) {
    REIGNORECASE(0);
    const char* v[] = {"a.c", nullptr};
    ASSERT_EQ(RECOMPV(v), 0);
    EXPECT_EQ(RECOMP(nullptr), 1);
    EXPECT_EQ(RECOMP(""), 1);
    EXPECT_EQ(RECOMPV(nullptr), 0);
    EXPECT_EQ(REEXEC("xabcx"), 1);
}

TEST_F(FreshLibrary, RecompSuccessDoesNotServeRecompv) {
    REIGNORECASE(0);
    ASSERT_EQ(RECOMP("abc"), 0);
    EXPECT_EQ(RECOMPV(nullptr), 1);
    ASSERT_EQ(RECOMP("a.c"), 0);
    EXPECT_EQ(RECOMPV(nullptr), 1);
    EXPECT_EQ(RECOMP(nullptr), 0);
    EXPECT_EQ(REEXEC("xabcx"), 1);
}

TEST_F(FreshLibrary, FailedRecompDoesNotCountAsSuccess) {
    REIGNORECASE(0);
    EXPECT_EQ(RECOMP("a("), 1);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(RECOMP(nullptr), 1);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    const char* v[] = {"(", nullptr};
    EXPECT_EQ(RECOMPV(v), 1);
    EXPECT_EQ(RECOMPV(nullptr), 1);
}

TEST_F(FreshLibrary, EmptyVectorIsASuccess) {
    REIGNORECASE(0);
    const char* none[] = {nullptr};
    EXPECT_EQ(RECOMPV(none), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(RECOMPV(nullptr), 0);
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REERRNO(), 0);
}

TEST_F(FreshLibrary, EmptySetBeforeAnySetWasBuilt) {
    REIGNORECASE(0);
    REINITPATTERN();
    REENDPATTERN();
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REEXEC("a\nb"), 0);
    EXPECT_EQ(REERRNO(), 0);
}

}  // namespace
