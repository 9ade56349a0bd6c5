// Every table at and past its limit, through the exported functions: the
// pattern length, the nesting depth and node count on a small stack, and the
// DFA's state table and list pool filled by crafted sets and texts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "siftdll.h"

namespace {

constexpr int kMaxPatternBytes = 32747;

// Runs f on a thread with a 1 MiB stack, the smallest a host is likely to give.
void run_on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct HostileCase {
    std::string name;
    std::string pattern;
    int result;
    int code;
    std::string text;  // matched when the compile succeeds
    uint16_t mask;
};

TEST(Limits, HostilePatternsOnASmallStack) {
    const std::vector<HostileCase> cases = {
        {"20000 open groups", repeat("(", 20000), 1, RE_ENODEFULL, "", 0},
        {"16000 nested groups", repeat("(", 16000) + "a" + repeat(")", 16000), 1, RE_ENODEFULL, "", 0},
        {"1000 nested empty groups", repeat("(", 1000) + repeat(")", 1000), 1, RE_ENODEFULL, "", 0},
        {"a run of bars", std::string(kMaxPatternBytes, '|'), 1, RE_ENODEFULL, "", 0},
        {"300 alternatives", repeat("a|", 300) + "b", 1, RE_ENODEFULL, "", 0},
        {"stacked closures", "^a" + std::string(300, '*'), 1, RE_ENODEFULL, "", 0},
        {"100 nested groups", repeat("(", 100) + "a" + repeat(")", 100), 0, 0, "xay", 1},
        {"a run of double bars", repeat("a||", 10000) + "a", 1, RE_ENODEFULL, "", 0},
        // Only groups count towards the nesting limit, empty ones included.
        {"512 nested groups around an alternation", repeat("(", 512) + "a|b" + repeat(")", 512), 0, 0, "xby", 1},
        {"512 nested empty groups", repeat("(", 512) + repeat(")", 512), 0, 0, "x", 1},
        {"513 nested empty groups", repeat("(", 513) + repeat(")", 513), 1, RE_ENODEFULL, "", 0},
        {"513 nested groups", repeat("(", 513) + "a" + repeat(")", 513), 1, RE_ENODEFULL, "", 0},
        {"510 characters in 512 nodes", "^" + std::string(510, 'a') + "$", 0, 0, std::string(510, 'a'), 1},
        {"511 characters", "^" + std::string(511, 'a') + "$", 1, RE_ENODEFULL, "", 0},
        {"longest pattern", std::string(kMaxPatternBytes - 1, 'a') + ".", 1, RE_ENODEFULL, "", 0},
        {"too long", std::string(kMaxPatternBytes, 'a') + ".", 1, RE_ENOMEM, "", 0},
        {"510 class members", "[" + std::string(510, 'a') + "]", 0, 0, "a", 1},
        {"511 class members", "[" + std::string(511, 'a') + "]", 1, RE_ECLASSFULL, "", 0},
    };
    REIGNORECASE(0);
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1, code = -1;
        uint16_t mask = 0xFFFF;
        run_on_small_stack([&] {
            result = RECOMP(c.pattern.c_str());
            code = REERRNO();
            mask = REEXEC(c.text.c_str());
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(mask, c.mask);
        // The library stays usable.
        ASSERT_EQ(RECOMP("b.d"), 0);
        EXPECT_EQ(REEXEC("abcd"), 1);
    }
}

TEST(Limits, LongestLiteral) {
    REIGNORECASE(0);
    const std::string longest(kMaxPatternBytes, 'a');
    ASSERT_EQ(RECOMP(longest.c_str()), 0);
    EXPECT_EQ(REEXEC(("x" + longest).c_str()), 1);
    EXPECT_EQ(REEXEC(longest.substr(1).c_str()), 0);

    // One byte more is refused on every path.
    const std::string over = longest + "b";
    ASSERT_EQ(RECOMP("a.c"), 0);
    EXPECT_EQ(RECOMP(over.c_str()), 1);
    EXPECT_EQ(REERRNO(), RE_ENOMEM);
    const char* v[] = {over.c_str(), nullptr};
    EXPECT_EQ(RECOMPV(v), 1);
    EXPECT_EQ(REERRNO(), RE_ENOMEM);
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN(over.c_str()), 1);
    EXPECT_EQ(REERRNO(), RE_ENOMEM);
}

// The set '^([r1]|[r2]|...|[r255])$' of 255 classes in 512 nodes and 511
// class entries. Code t (0 to 1017) stands for a double-byte character; class
// i (1 to 255) covers codes 4i-6 to 4i-1, so every class has two codes of its
// own and shares two with each neighbour. Class 1 has a second range, codes 9
// and 10, which puts code 9 into classes 1 and 3 and code 10 into 1, 3 and 4.
// Every line of one code leads from state 0 to the state whose kernel is the
// classes that hold the code; those states have empty closures and cost 3
// (one class), 4 (two) or 5 (three) pool slots. State 0 takes 258 slots and
// the state of the empty kernel 2, so the 511 states of codes 0 to 1017 but
// 10, of the empty kernel and state 0 fill 512 states with 2045 slots.
class StateTableFill {
public:
    static constexpr int kClasses = 255;
    static constexpr int kCodes = 4 * kClasses - 2;

    static std::string code(int t) {
        const int lead = 0x88 + t / 188, r = t % 188;
        const int trail = r < 63 ? 0x40 + r : 0x41 + r;  // 0x40-0x7E, 0x80-0xFC
        return {static_cast<char>(lead), static_cast<char>(trail)};
    }

    static std::string range(int lo, int hi) { return code(lo) + "-" + code(hi); }

    static std::string pattern() {
        std::string p = "^(";
        for (int i = 1; i <= kClasses; ++i) {
            if (i > 1) p += "|";
            p += "[" + range(std::max(0, 4 * i - 6), std::min(kCodes - 1, 4 * i - 1));
            if (i == 1) p += range(9, 10);
            p += "]";
        }
        return p + ")$";
    }

    // One code a line, every code but the one of three classes, and a line
    // that matches no class.
    static std::string text_of_512_states() {
        std::string t = "z";
        for (int c = 0; c < kCodes; ++c)
            if (c != 10) t += "\n" + code(c);
        return t;
    }
};

TEST(Limits, StateTableFullAborts7AndStaysUsable) {
    REIGNORECASE(0);
    ASSERT_EQ(RECOMP(StateTableFill::pattern().c_str()), 0) << "code " << REERRNO();
    const std::string fill = StateTableFill::text_of_512_states();
    EXPECT_EQ(REEXEC(fill.c_str()), 1);
    EXPECT_EQ(REERRNO(), 0);
    // A 513th state is refused, the lines matched before it are dropped.
    const std::string more = StateTableFill::code(0) + "\n" + StateTableFill::code(10);
    EXPECT_EQ(REEXEC(more.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ESTATEFULL);
    // Texts that need no new state are matched as before.
    EXPECT_EQ(REEXEC(fill.c_str()), 1);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(REEXEC("z"), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(REEXEC(more.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ESTATEFULL);
    // A new set starts afresh.
    ASSERT_EQ(RECOMP(StateTableFill::pattern().c_str()), 0);
    EXPECT_EQ(REEXEC(more.c_str()), 1);
    EXPECT_EQ(REERRNO(), 0);
}

// Sixteen unanchored one-letter patterns: every closure list holds at least
// sixteen nodes, and lines meeting the letters in ever new orders create
// states until the pool is full.
TEST(Limits, ListPoolFullAborts6AndStaysUsable) {
    REIGNORECASE(0);
    const std::string letters = "abcdefghijklmnop";
    std::vector<std::string> pats;
    for (char c : letters) pats.emplace_back(1, c);
    std::vector<const char*> v;
    for (const std::string& p : pats) v.push_back(p.c_str());
    v.push_back(nullptr);
    ASSERT_EQ(RECOMPV(v.data()), 0);
    EXPECT_EQ(REEXEC("xa"), 1);
    std::string text = "b\n";  // a line that matches before the abort
    for (int r = 0; r < 16; ++r) text += letters.substr(r) + letters.substr(0, r) + "\n";
    EXPECT_EQ(REEXEC(text.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ELISTFULL);
    EXPECT_EQ(REEXEC("xa"), 1);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(REEXEC(text.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ELISTFULL);
    ASSERT_EQ(RECOMPV(v.data()), 0);
    EXPECT_EQ(REEXEC("ab"), 3);
    EXPECT_EQ(REERRNO(), 0);
}

}  // namespace
