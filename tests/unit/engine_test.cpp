// Engines made at run time: each owns all its tables, so two of them used on
// two threads at once give exactly the answers, codes and tables of one
// engine used alone; a larger capacity holds what the default one cannot.
#include <cstring>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "unit_support.h"

namespace sift_test {
namespace {

// One workload: a set, a fold setting, and texts to match, some of them
// long enough to fill the transition cache.
struct Workload {
    std::vector<std::string> patterns;
    int fold;
    std::vector<std::string> texts;
};

// What an engine showed for a workload: every result and code, and the
// counts of its tables at the end.
struct Outcome {
    std::vector<int> answers;
    int states = 0, pool = 0, cache = 0;
    bool operator==(const Outcome&) const = default;
};

Workload make_workload(std::uint32_t seed, std::vector<std::string> patterns) {
    std::mt19937 rng(seed);
    Workload w{std::move(patterns), static_cast<int>(seed % 2), {}};
    const char* const pieces[] = {"ab", "AB", "x", "\x82\xa0", "\x83\x61", "\x88\x9f", "12", " ", "\n", "cat", "dog"};
    for (int i = 0; i < 400; ++i) {
        std::string t;
        const int n = i % 50 == 0 ? 3000 : static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) {
            if (i % 50 == 0) {
                // Many distinct double-byte characters fill the cache.
                t += static_cast<char>(0x88 + rng() % 8);
                t += static_cast<char>(0x40 + rng() % 180);
            } else {
                t += pieces[rng() % (sizeof pieces / sizeof *pieces)];
            }
        }
        w.texts.push_back(t);
    }
    return w;
}

Outcome run(sift::Engine& e, const Workload& w) {
    Outcome out;
    sift::engine_ignore_case(e, static_cast<std::int16_t>(w.fold));
    std::vector<const char*> v;
    for (const std::string& p : w.patterns) v.push_back(p.c_str());
    v.push_back(nullptr);
    out.answers.push_back(sift::engine_recompv(e, v.data()));
    for (int round = 0; round < 3; ++round) {
        for (const std::string& t : w.texts) {
            out.answers.push_back(sift::engine_exec(e, t.c_str()));
            out.answers.push_back(sift::engine_errno(e));
        }
    }
    // Literal mode and the prefilter share the literal buffer.
    out.answers.push_back(sift::engine_recomp(e, w.patterns[0].c_str()));
    for (const std::string& t : w.texts) out.answers.push_back(sift::engine_exec(e, t.c_str()));
    out.states = e.scratch.state_count;
    out.pool = e.scratch.pool_pos;
    out.cache = e.scratch.cache_used;
    return out;
}

TEST(EngineTest, TwoEnginesOnTwoThreadsAnswerAsOneAlone) {
    const Workload a = make_workload(1, {"ab.*\x82\xa0", "[0-9]+", "^x", "cat|dog"});
    const Workload b = make_workload(2, {"\x83\x61", "AB", "a(b|x)*c"});
    const Workload c = make_workload(3, {"dog"});  // a literal: literal mode, then a prefilter
    std::vector<Outcome> alone;
    {
        sift::OwnedEngine e;
        for (const Workload* w : {&a, &b, &c}) alone.push_back(run(e.get(), *w));
    }
    for (int repeat = 0; repeat < 3; ++repeat) {
        sift::OwnedEngine e1, e2;
        std::vector<Outcome> got1, got2;
        std::thread t1([&] {
            for (const Workload* w : {&a, &b, &c}) got1.push_back(run(e1.get(), *w));
        });
        std::thread t2([&] {
            for (const Workload* w : {&c, &a, &b}) got2.push_back(run(e2.get(), *w));
        });
        t1.join();
        t2.join();
        EXPECT_EQ(got1, alone);
        ASSERT_EQ(got2.size(), 3u);
        EXPECT_EQ(got2[0], alone[2]);
        EXPECT_EQ(got2[1], alone[0]);
        EXPECT_EQ(got2[2], alone[1]);
    }
}

// A run-time engine of the default capacity is the static engine's twin.
TEST(EngineTest, DefaultCapacityAnswersAsTheExportedFunctions) {
    sift::testing_only_reset_library();
    const Workload w = make_workload(4, {"a.*b", "\x82\xa0+", "^12"});
    sift::OwnedEngine e;
    EXPECT_EQ(run(e.get(), w), run(engine(), w));
}

// A set that fills the default state table fits a larger one.
TEST(EngineTest, LargerCapacityHoldsMore) {
    const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::string text;
    for (int r = 0; r < 8; ++r) {
        for (int i = 0; i < 8; ++i) text += letters[(i * (r + 1) + r) % 8];
        text += "\n";
    }
    for (int r = 0; r < 64; ++r) text += "ab" + std::string(r % 7, 'c') + "\x82\xa0" + std::string(r % 5, 'd') + "\n";
    std::vector<const char*> set;
    const std::string pats[] = {"a.*b.*c", "b.*c.*d", "c.*d.*e", "d.*e.*f", "e.*f.*g", "f.*g.*h", "g.*h.*a",
                                "h.*a.*b"};
    for (const std::string& p : pats) set.push_back(p.c_str());
    set.push_back(nullptr);

    sift::Capacity small;
    small.states = 16;
    sift::OwnedEngine tight(small);
    ASSERT_EQ(sift::engine_recompv(tight.get(), set.data()), 0);
    sift::engine_exec(tight.get(), text.c_str());
    EXPECT_EQ(sift::engine_errno(tight.get()), RE_ESTATEFULL);

    sift::Capacity large;
    large.states = 4 * sift::MAX_STATES;
    large.pool_slots = 4 * sift::LIST_POOL_SIZE;
    large.cache_entries = 4 * sift::CACHE_ENTRIES;
    sift::OwnedEngine roomy(large);
    ASSERT_EQ(sift::engine_recompv(roomy.get(), set.data()), 0);
    const std::uint16_t mask = sift::engine_exec(roomy.get(), text.c_str());
    EXPECT_EQ(sift::engine_errno(roomy.get()), 0);
    EXPECT_NE(mask, 0);
    EXPECT_GT(roomy.get().scratch.state_count, 16);
}

TEST(EngineTest, CapacityBeyondTheIndexTypesIsRefused) {
    sift::Capacity c;
    c.states = sift::MAX_CAPACITY + 1;
    EXPECT_THROW(sift::OwnedEngine e(c), std::length_error);
}

}  // namespace
}  // namespace sift_test
