// The transition cache: buckets, chain order, the full flag and clearing.
#include <vector>

#include "unit_support.h"

namespace sift_test {
namespace {

using namespace sift;

class CacheTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The tests name fixed entry indexes and bucket heads, so each has to begin with an empty
        // cache, whatever ran before it.
        cache_clear();
    }
};

struct BucketCase {
    StateIndex state;
    CharCode code;
    std::uint32_t bucket;
};

// The key is code * 65536 + state. Since 65536 mod 881 is 342, one step in code weighs as much as
// 342 in state, which is why (0, 0x41) and (342, 0x40) meet in 205. Codes from 0x8000 up set bit
// 31 of the key, where signed arithmetic would give other remainders.
TEST_F(CacheTest, BucketIsKeyModulo881OnUnsigned32Bits) {
    const BucketCase cases[] = {
        {0, 0x41, 205},
        {7, 0x61, 584},
        {3, 0x82A0, 222},
        {342, 0x40, 205},
        {511, 0xFCFC, (0xFCFCu * 65536u + 511u) % 881u},
    };
    for (const BucketCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << "," << c.code);
        EXPECT_EQ(cache_bucket(c.state, c.code), c.bucket);
    }
}

TEST_F(CacheTest, KeysAreStateAndCode) {
    EXPECT_EQ(cache_lookup(0, 'a'), NO_STATE);
    EXPECT_EQ(cache_insert(0, 'a', 5), 5);
    EXPECT_EQ(cache_insert(0, 'b', 6), 6);
    EXPECT_EQ(cache_insert(1, 'a', 7), 7);
    EXPECT_EQ(cache_lookup(0, 'a'), 5);
    EXPECT_EQ(cache_lookup(0, 'b'), 6);
    EXPECT_EQ(cache_lookup(1, 'a'), 7);
    // State 1 and code 'b' each occur in an entry, but not in the same one: both halves must
    // match.
    EXPECT_EQ(cache_lookup(1, 'b'), NO_STATE);
    EXPECT_EQ(cache_used, 3);
}

TEST_F(CacheTest, ChainsKeepInsertionOrder) {
    // (0, 0x41) and (342, 0x40) share bucket 205.
    cache_insert(0, 0x41, 1);
    cache_insert(342, 0x40, 2);
    // Heads and links hold an entry's index plus one, 0 for none.
    ASSERT_EQ(cache_heads[205], 1);
    EXPECT_EQ(cache_entries[0].state, 0);
    EXPECT_EQ(cache_entries[0].code, 0x41);
    ASSERT_EQ(cache_entries[0].link, 2);
    EXPECT_EQ(cache_entries[1].state, 342);
    EXPECT_EQ(cache_entries[1].link, 0);
    EXPECT_EQ(cache_lookup(0, 0x41), 1);
    EXPECT_EQ(cache_lookup(342, 0x40), 2);
}

TEST_F(CacheTest, FullFlagAtThe3072ndEntry) {
    // Remainder and quotient together determine i, so the loop inserts no key twice.
    auto state_of = [](int i) { return static_cast<StateIndex>(i % MAX_STATES); };
    auto code_of = [](int i) { return static_cast<CharCode>(0x8140 + i / MAX_STATES); };
    auto target_of = [](int i) { return static_cast<StateIndex>((i * 7) % MAX_STATES); };
    for (int i = 0; i < CACHE_ENTRIES; ++i) {
        // Tested before the insertion: the flag must stay down until the last free entry is taken.
        EXPECT_FALSE(cache_full) << i;
        cache_insert(state_of(i), code_of(i), target_of(i));
    }
    EXPECT_TRUE(cache_full);
    EXPECT_EQ(cache_used, CACHE_ENTRIES);
    // Returned but not recorded.
    EXPECT_EQ(cache_insert(1, 'z', 9), 9);
    EXPECT_EQ(cache_lookup(1, 'z'), NO_STATE);
    EXPECT_EQ(cache_used, CACHE_ENTRIES);
    // The refused insertion must not have overwritten or unlinked an earlier entry.
    for (int i = 0; i < CACHE_ENTRIES; ++i)
        ASSERT_EQ(cache_lookup(state_of(i), code_of(i)), target_of(i)) << i;

    cache_clear();
    EXPECT_FALSE(cache_full);
    EXPECT_EQ(cache_used, 0);
    EXPECT_EQ(cache_lookup(state_of(0), code_of(0)), NO_STATE);
    cache_insert(3, 0x82A0, 4);
    // A head of 1 shows that entries are handed out from index 0 again after clearing.
    EXPECT_EQ(cache_heads[222], 1);
    EXPECT_EQ(cache_lookup(3, 0x82A0), 4);
}

}  // namespace
}  // namespace sift_test
