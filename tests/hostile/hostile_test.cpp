// Hostile inputs: every table driven to its limit and past it, patterns at
// and past the length limit, nesting that would overflow a stack, every byte
// value in patterns and texts, texts of tens of megabytes that run the
// automaton out of room, and call orders that no careful host would use.
// Each answer must be the defined result or a clear error code, and the
// library must stay usable afterwards. Where the answer is a match, the
// reference model checks it.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/engine.h"
#include "compile/compile.h"
#include "harness.h"
#include "model.h"
#include "siftdll.h"

namespace difftest {
namespace {

std::string rep(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Runs f on a thread with a 1 MiB stack: the library must not need more.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t t;
    auto body = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// The library works after whatever came before.
void expect_usable() {
    EXPECT_EQ(RECOMP("x(y|z)"), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(REEXEC("a\naxzb"), 1);
    EXPECT_EQ(REEXEC("xx"), 0);
    EXPECT_EQ(RECOMP("plain"), 0);
    EXPECT_EQ(REEXEC("a plain b"), 1);
}

enum class Path { kRecomp, kAdd, kVector };

// The compile result and REERRNO of pattern through path, on a fresh set.
std::pair<int, int> compile_via(Path path, const std::string& pattern) {
    switch (path) {
        case Path::kRecomp: {
            const int r = RECOMP(pattern.c_str());
            return {r, REERRNO()};
        }
        case Path::kAdd: {
            REINITPATTERN();
            const int bit = READDPATTERN(pattern.c_str());
            const int e = REERRNO();
            REENDPATTERN();
            EXPECT_EQ(REERRNO(), e) << "REENDPATTERN changed REERRNO";
            return {bit == 1 ? (e == 0 ? 0 : 1) : -1, e};
        }
        case Path::kVector: {
            const char* v[] = {pattern.c_str(), nullptr};
            const int r = RECOMPV(v);
            return {r, REERRNO()};
        }
    }
    return {-1, -1};
}

struct LimitCase {
    const char* name;
    std::string pattern;
    int code;  // REERRNO after the compile; 0 for success
};

std::vector<LimitCase> length_cases() {
    return {
        // Literal mode takes these from RECOMP; a set compiles them as atoms.
        {"literal of 32747 bytes", rep("a", 32747), RE_ENODEFULL},
        {"literal of 32748 bytes", rep("a", 32748), RE_ENOMEM},
        {"double-byte literal of 32746 bytes", rep("\x82\xa0", 16373), RE_ENODEFULL},
        {"literal of 40000 bytes", rep("ab", 20000), RE_ENOMEM},
        {"groups of 32747 bytes", rep("(", 32747), RE_ENODEFULL},
        {"groups of 32748 bytes", rep("(", 32748), RE_ENOMEM},
        {"class of 32747 bytes", "[" + rep("a", 32745) + "]", RE_ECLASSFULL},
        {"class of 32748 bytes", "[" + rep("a", 32746) + "]", RE_ENOMEM},
        {"atoms of 32747 bytes", rep("a", 32746) + ".", RE_ENODEFULL},
        {"atoms of 32748 bytes", rep("a", 32747) + ".", RE_ENOMEM},
        {"open class of 32747 bytes", "[" + rep("\\]", 16373), RE_ECLASSFULL},
        {"closures of 32747 bytes", "a" + rep("*", 32746), RE_ENODEFULL},
        {"bars of 32747 bytes", rep("|", 32747), RE_ENODEFULL},
        {"bars of 32748 bytes", rep("|", 32748), RE_ENOMEM},
    };
}

TEST(Hostile, PatternsAtAndPastTheLengthLimit) {
    for (const LimitCase& c : length_cases()) {
        for (const Path path : {Path::kRecomp, Path::kAdd, Path::kVector}) {
            SCOPED_TRACE(std::string(c.name) + " path " + std::to_string(static_cast<int>(path)));
            on_small_stack([&] {
                const bool literal = path == Path::kRecomp && c.code != RE_ENOMEM &&
                                     !model::has_metachar(c.pattern);
                const auto [r, e] = compile_via(path, c.pattern);
                if (literal) {
                    EXPECT_EQ(r, 0);
                    return;
                }
                EXPECT_EQ(r, c.code == 0 ? 0 : 1);
                EXPECT_EQ(e, c.code);
            });
        }
        expect_usable();
    }
}

TEST(Hostile, LongestLiteralIsSearchedWhole) {
    const std::string lit = rep("a\x82\xa0", 10915) + "ab";  // 32747 bytes
    ASSERT_EQ(lit.size(), 32747u);
    ASSERT_EQ(RECOMP(lit.c_str()), 0);
    EXPECT_EQ(REEXEC(("x" + lit + "x").c_str()), 1);
    EXPECT_EQ(REEXEC(lit.substr(0, lit.size() - 1).c_str()), 0);
    EXPECT_EQ(REEXEC(("\x81" + lit).c_str()), 0);  // starts on a second byte
    EXPECT_EQ(REEXEC(("\x81\x81" + lit).c_str()), 1);
    // Past the limit the pattern is refused, and the library still works.
    EXPECT_EQ(RECOMP((lit + "b").c_str()), 1);
    EXPECT_EQ(REERRNO(), RE_ENOMEM);
    expect_usable();
}

struct NestCase {
    const char* name;
    std::string pattern;
    int code;
};

TEST(Hostile, DeepNestingNeverOverflowsTheStack) {
    const NestCase cases[] = {
        {"20000 nested groups", rep("(", 20000) + "a" + rep(")", 12746), RE_ENODEFULL},
        {"20000 open groups", rep("(", 20000), RE_ENODEFULL},
        {"20000 groups and bars", rep("(|", 10000) + rep(")", 10000), RE_ENODEFULL},
        {"nested classes", rep("([a]", 6000) + rep(")", 2000), RE_ECLASSFULL},
        {"bars after atoms", rep("a|", 16000) + "a", RE_ENODEFULL},
        {"16000 empty groups", rep("()", 16000), RE_ENODEFULL},
        {"stacked closures on a group", "(a)" + rep("+?", 16000), RE_ENODEFULL},
        {"100 nested groups", rep("(", 100) + "a" + rep(")", 100), 0},
        {"100 nested alternatives", rep("(a|", 100) + "b" + rep(")", 100), 0},
    };
    for (const NestCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Path path : {Path::kRecomp, Path::kAdd, Path::kVector}) {
            on_small_stack([&] {
                const auto [r, e] = compile_via(path, c.pattern);
                EXPECT_EQ(e, c.code);
                EXPECT_EQ(r, c.code == 0 ? 0 : 1);
                if (c.code == 0) {
                    EXPECT_EQ(REEXEC("xab"), 1);
                }
            });
        }
        expect_usable();
    }
}

TEST(Hostile, ClassTableHolds511Entries) {
    // A bracket expression takes one entry per member and one to end it.
    const std::string fits = "^[" + rep("a", 510) + "]$";
    const std::string over = "^[" + rep("a", 511) + "]$";
    EXPECT_EQ(RECOMP(fits.c_str()), 0);
    EXPECT_EQ(REEXEC("a"), 1);
    EXPECT_EQ(REEXEC("b"), 0);
    EXPECT_EQ(RECOMP(over.c_str()), 1);
    EXPECT_EQ(REERRNO(), RE_ECLASSFULL);
    EXPECT_EQ(REEXEC("a"), 0) << "a failed pattern joins nothing";

    // Across the patterns of one set.
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN(("[" + rep("a", 255) + "]").c_str()), 1);
    EXPECT_EQ(READDPATTERN(("[" + rep("b-c", 254) + "]").c_str()), 2);
    EXPECT_EQ(REERRNO(), 0);  // 256 + 255 entries
    EXPECT_EQ(READDPATTERN("[d]"), 4);
    EXPECT_EQ(REERRNO(), RE_ECLASSFULL);
    EXPECT_EQ(READDPATTERN("d+"), 8);  // no class: compiles
    EXPECT_EQ(REERRNO(), 0);
    REENDPATTERN();
    EXPECT_EQ(REEXEC("a\nc\nd"), 1 | 2 | 8);
    EXPECT_EQ(REERRNO(), 0);
    expect_usable();
}

TEST(Hostile, NodeTableHolds512Nodes) {
    // '^' n atoms '$' takes node 0, the accept node and n atoms.
    EXPECT_EQ(RECOMP(("^" + rep("a", 510) + "$").c_str()), 0);
    EXPECT_EQ(REEXEC(rep("a", 510).c_str()), 1);
    EXPECT_EQ(REEXEC(rep("a", 509).c_str()), 0);
    EXPECT_EQ(RECOMP(("^" + rep("a", 511) + "$").c_str()), 1);
    EXPECT_EQ(REERRNO(), RE_ENODEFULL);
    // Unanchored, the wrapper's two any-character loops take six more.
    EXPECT_EQ(RECOMP((rep("a", 503) + ".").c_str()), 0);
    EXPECT_EQ(RECOMP((rep("a", 504) + ".").c_str()), 1);
    EXPECT_EQ(REERRNO(), RE_ENODEFULL);

    // A second pattern takes its accept node, its atoms and a union node.
    for (const int second : {254, 255}) {
        SCOPED_TRACE(second);
        REINITPATTERN();
        EXPECT_EQ(READDPATTERN(("^" + rep("a", 254) + "$").c_str()), 1);  // 256 nodes
        EXPECT_EQ(REERRNO(), 0);
        EXPECT_EQ(READDPATTERN(("^" + rep("b", static_cast<std::size_t>(second)) + "$").c_str()), 2);
        EXPECT_EQ(REERRNO(), second == 254 ? 0 : RE_ENODEFULL);
        EXPECT_EQ(READDPATTERN("^c$"), 4);
        EXPECT_EQ(REERRNO(), RE_ENODEFULL);
        REENDPATTERN();
        const std::string text = rep("a", 254) + "\n" + rep("b", 254) + "\nc";
        EXPECT_EQ(REEXEC(text.c_str()), second == 254 ? 3 : 1);
        EXPECT_EQ(REERRNO(), 0);
    }
    expect_usable();
}

TEST(Hostile, SixteenPatternsAndNoMore) {
    REINITPATTERN();
    std::string text;
    for (int i = 0; i < 16; ++i) {
        const std::string p = std::string(1, static_cast<char>('a' + i)) + "+";
        EXPECT_EQ(READDPATTERN(p.c_str()), 1u << i);
        EXPECT_EQ(REERRNO(), 0);
        text += static_cast<char>('a' + i);
    }
    EXPECT_EQ(READDPATTERN("q+"), 0);
    EXPECT_EQ(REERRNO(), RE_ETOOMANY);
    EXPECT_EQ(READDPATTERN("("), 0) << "the count is checked first";
    EXPECT_EQ(REERRNO(), RE_ETOOMANY);
    REENDPATTERN();
    EXPECT_EQ(REEXEC((text + "q").c_str()), 0xFFFF);
    EXPECT_EQ(REEXEC("c\nq"), 4);

    std::vector<std::string> pats;
    for (int i = 0; i < 17; ++i) pats.push_back(std::string(1, static_cast<char>('a' + i)));
    std::vector<const char*> v;
    for (const auto& p : pats) v.push_back(p.c_str());
    v.push_back(nullptr);
    EXPECT_EQ(RECOMPV(v.data()), 1);
    EXPECT_EQ(REERRNO(), RE_ETOOMANY);
    EXPECT_EQ(REEXEC("apq"), 1 | 0x8000) << "the first sixteen stay in the set";
    v[16] = nullptr;
    EXPECT_EQ(RECOMPV(v.data()), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(REEXEC("apq"), 1 | 0x8000);
    expect_usable();
}

TEST(Hostile, EveryByteInPatterns) {
    // Each byte alone, between letters, escaped, starred and in brackets,
    // through literal mode, a one-pattern set and a set of two, against texts
    // that hold it: the model decides every answer.
    Counts counts;
    for (int b = 1; b < 256; ++b) {
        const std::string c(1, static_cast<char>(b));
        const std::vector<std::string> patterns = {c, "x" + c + "y", "\\" + c, c + "*", "[" + c + "]",
                                                   "^" + c + "$", c + "\x82\xa0", "x.\\" + c};
        const std::vector<std::string> texts = {c, "x" + c + "y", c + "\n" + c, "\x81" + c, c + "\x82\xa0",
                                                "\\" + c, "x" + c + "\x82\xa0" + "y", ""};
        for (const std::string& p : patterns) {
            for (const int ic : {0, 1}) {
                std::vector<Op> heads[] = {
                    {IgnoreCase(static_cast<std::int16_t>(ic)), Recomp(p)},
                    {IgnoreCase(static_cast<std::int16_t>(ic)), Recompv({p})},
                    {IgnoreCase(static_cast<std::int16_t>(ic)), Recompv({p, "\x82\xa0"})},
                };
                for (auto& script : heads) {
                    for (const std::string& t : texts) script.push_back(Exec(t));
                    ASSERT_EQ(run_script(script, &counts), "");
                }
            }
        }
    }
    EXPECT_GT(counts.execs_compared, 50000);
}

TEST(Hostile, EveryBytePairInTexts) {
    // Every two-byte text, also before a newline and a letter, against
    // patterns that tell how the scanner paired the bytes; lead bytes at the
    // end, before the NUL and before a newline are all among them.
    const std::vector<std::string> set = {"^..$", "^.$", "^.\\n", "a$", "^[^a]", "\x81.", "\\\\"};
    for (int b1 = 1; b1 < 256; ++b1) {
        Differ d;
        std::vector<Op> head = {IgnoreCase(static_cast<std::int16_t>(b1 & 1)), Recompv(set)};
        std::string r = d.run(head);
        ASSERT_EQ(r, "");
        for (int b2 = 1; b2 < 256 && r.empty(); ++b2) {
            const std::string t{static_cast<char>(b1), static_cast<char>(b2)};
            r = d.step(Exec(t));
            if (r.empty()) r = d.step(Exec(t + "\na"));
            if (r.empty()) r = d.step(Exec(std::string(1, static_cast<char>(b1)) + '\0' + "ab"));
        }
        ASSERT_EQ(r, "");
    }
    // The same through the prefilter of a one-pattern set, and literal mode.
    for (const char* p : {"ab.*", "ab"}) {
        for (int b1 = 1; b1 < 256; ++b1) {
            Differ d;
            std::string r = d.run({Recomp(p)});
            for (int b2 = 1; b2 < 256 && r.empty(); ++b2)
                r = d.step(Exec(std::string{static_cast<char>(b1), static_cast<char>(b2)} + "ab"));
            ASSERT_EQ(r, "");
        }
    }
}

// ---- Texts that run the automaton out of room ----

// Double-byte point p (lead 0x88 on): distinct, increasing codes.
std::string point(int p) {
    return std::string{static_cast<char>(0x88 + p / 188), static_cast<char>(0x40 + p % 188)};
}

// An anchored set whose DFA needs 513 states of four list slots or fewer:
// 33 bracket expressions, each a union of ranges laid along the code line so
// that neighbouring ranges overlap in one code; the ranges follow an Euler
// circuit of the complete graph on the 33 expressions, so every overlap
// makes a kernel of a different pair. With a char node X outside every range:
// state 0, the empty state, 33 single kernels and 477 pairs are 512 states in
// 2046 slots, and X needs the 513th.
struct StateFiller {
    std::string pattern;
    std::string visit_all;  // a line per code, then an empty-kernel line
    std::string x;
};

StateFiller state_filler() {
    constexpr int m = 33, ranges = 478;
    std::vector<std::vector<char>> used(m, std::vector<char>(m, 0));
    std::vector<int> stack{0}, circuit;
    while (!stack.empty()) {
        const int v = stack.back();
        int w = 0;
        while (w < m && (w == v || used[static_cast<std::size_t>(v)][static_cast<std::size_t>(w)])) ++w;
        if (w == m) {
            circuit.push_back(v);
            stack.pop_back();
        } else {
            used[static_cast<std::size_t>(v)][static_cast<std::size_t>(w)] = 1;
            used[static_cast<std::size_t>(w)][static_cast<std::size_t>(v)] = 1;
            stack.push_back(w);
        }
    }
    std::vector<std::string> members(m);
    for (int k = 0; k < ranges; ++k)
        members[static_cast<std::size_t>(circuit[static_cast<std::size_t>(k)])] +=
            point(2 * k) + "-" + point(2 * k + 2);
    StateFiller f;
    f.x = point(2 * ranges + 5);
    f.pattern = "^(";
    for (const std::string& mem : members) f.pattern += "[" + mem + "]|";
    f.pattern += f.x + ")$";
    for (int p = 0; p <= 2 * ranges; ++p) f.visit_all += point(p) + "\n";
    f.visit_all += "zz";
    return f;
}

TEST(Hostile, HugeTextFillsTheStateTable) {
    const StateFiller f = state_filler();
    ASSERT_EQ(RECOMP(f.pattern.c_str()), 0);
    ASSERT_EQ(REERRNO(), 0);
    // Tens of megabytes of lines that need only the first few states, then
    // every other state, then X: the 513th state.
    std::string huge = rep(point(1) + "\n" + point(3) + "\nz\n", 3u << 20);
    huge += f.visit_all + "\n" + f.x + "\n" + point(0);
    EXPECT_EQ(REEXEC(huge.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ESTATEFULL);
    // Texts that need no new state are still matched; X still cannot be.
    EXPECT_EQ(REEXEC(f.visit_all.c_str()), 1);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(REEXEC((point(7) + "\n" + point(8)).c_str()), 1);
    EXPECT_EQ(REEXEC("z"), 0);
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(REEXEC(f.x.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ESTATEFULL);
    EXPECT_EQ(REEXEC(huge.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ESTATEFULL);
    // A new set starts with empty tables.
    EXPECT_EQ(RECOMP(f.pattern.c_str()), 0);
    EXPECT_EQ(REEXEC(f.x.c_str()), 1);
    EXPECT_EQ(REERRNO(), 0);
}

TEST(Hostile, HugeTextFillsTheListPool) {
    // Sixteen unanchored patterns over mixed Japanese and ASCII text: every
    // state keeps the wrappers' nodes, so the pool runs out first.
    std::vector<std::string> pats;
    const char* words[] = {"a.*b", "[ab]+c", "\x82\xa0.\x82\xa2", "(ab|ba)*x", "b[^a]a", "\xb1+\x82\xa0",
                           "a?b?c?d", "[\x82\xa0-\x82\xf1]+a", "x|y|z", "(a.)+b", "q.*\x83\x5c", "c+d+",
                           "[^\x82\xa0]b", "a..b", "\x83\x61|\x83\x5c", ".a.b."};
    for (const char* w : words) pats.push_back(w);
    std::vector<const char*> v;
    for (const auto& p : pats) v.push_back(p.c_str());
    v.push_back(nullptr);
    ASSERT_EQ(RECOMPV(v.data()), 0);
    const std::string ordinary = "ab\nx\n";
    std::string huge = rep(ordinary, 1000);
    // A deterministic jumble of the characters above, 24 MB.
    const std::vector<std::string> units = {"a", "b", "c", "d", "x", "q", "\x82\xa0", "\x82\xa2", "\xb1",
                                            "\x83\x5c", "\x83\x61", "\x82\xf0", " ", "\n"};
    std::uint32_t s = 12345;
    while (huge.size() < (24u << 20)) {
        s = s * 1103515245u + 12345u;
        huge += units[(s >> 16) % units.size()];
    }
    EXPECT_EQ(REEXEC(huge.c_str()), 0);
    EXPECT_EQ(REERRNO(), RE_ELISTFULL);
    // The states that the ordinary lines made still serve; the model checks.
    Differ d;
    std::string r = d.run({Recompv(pats)});
    ASSERT_EQ(r, "");
    for (int i = 0; i < 2 && r.empty(); ++i) {
        r = d.step(Exec(ordinary));
        if (r.empty()) r = d.step(Exec(huge));
        if (r.empty()) r = d.step(Exec("ab"));
        if (r.empty()) r = d.step(Exec(""));
    }
    EXPECT_EQ(r, "");
    EXPECT_EQ(REEXEC("x"), (1u << 3) | (1u << 8));
    EXPECT_EQ(REERRNO(), 0);
    expect_usable();
}

// ---- Call orders ----

TEST(Hostile, CallOrdersAroundTheSetFunctions) {
    // Every sequence of up to five calls from a fresh library, each checked
    // against the model (which leaves open only what the library decides).
    const std::vector<Op> calls = {
        Init(), Add("a+"), Add("("), End(), Exec("aa\nb"), Recomp("abc"), RecompNull(),
        Recompv({"b"}), IgnoreCase(1), Exec("xabc"),
    };
    std::vector<std::size_t> idx;
    std::function<void(std::size_t)> walk = [&](std::size_t depth) {
        if (HasFatalFailure()) return;
        std::vector<Op> script;
        for (const std::size_t i : idx) script.push_back(calls[i]);
        script.push_back(Exec("abc\naa"));
        ASSERT_EQ(run_script(script), "");
        if (depth == 5) return;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            idx.push_back(i);
            walk(depth + 1);
            idx.pop_back();
        }
    };
    walk(0);
}

TEST(Hostile, CallOrdersWithKnownAnswers) {
    sift::testing_only_reset_library();
    // Before any compile.
    REIGNORECASE(0);
    EXPECT_EQ(REEXEC("abc"), 0);
    EXPECT_EQ(REERRNO(), 0);
    // An open set matches nothing and sets no code.
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN("a"), 1);
    EXPECT_EQ(REEXEC("a"), 0);
    EXPECT_EQ(REERRNO(), 0);
    REENDPATTERN();
    EXPECT_EQ(REEXEC("a"), 1);
    REENDPATTERN();  // a second finish creates nothing
    EXPECT_EQ(REEXEC("xa"), 1);
    // An empty set matches nothing.
    REINITPATTERN();
    REENDPATTERN();
    EXPECT_EQ(REEXEC(""), 0);
    EXPECT_EQ(REERRNO(), 0);
    // A failed pattern joins nothing.
    REINITPATTERN();
    EXPECT_EQ(READDPATTERN("(a"), 1);
    EXPECT_EQ(REERRNO(), RE_EPAREN);
    EXPECT_EQ(READDPATTERN("b"), 2);
    REENDPATTERN();
    EXPECT_EQ(REEXEC("(a\na\nb"), 2);
    // Adding after the finish: the library may ignore the new pattern, never crash.
    EXPECT_EQ(READDPATTERN("c"), 4);
    EXPECT_EQ(REERRNO(), 0);
    const std::uint16_t late = REEXEC("b\nc");
    EXPECT_TRUE(late == 2 || late == 6 || late == 0) << late;
    REENDPATTERN();
    const std::uint16_t late2 = REEXEC("b\nc");
    EXPECT_TRUE(late2 == 2 || late2 == 6) << late2;
    expect_usable();
}

// A truly fresh library exists only in a new process: these run as death
// tests in the thread-safe style, which starts the test binary anew.
void fresh_then(const std::function<bool()>& calls) { std::exit(calls() ? 0 : 1); }

TEST(HostileFresh, CallsOnALibraryJustLoaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fresh_then([] { return REEXEC("a") == 0 && REERRNO() == 0; }), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(fresh_then([] { return RECOMP(nullptr) == 1 && RECOMP("") == 1 && RECOMPV(nullptr) == 1 &&
                                       REERRNO() == 0; }),
                ::testing::ExitedWithCode(0), "");
    // A set begun without REINITPATTERN: the state at load is an empty set.
    EXPECT_EXIT(fresh_then([] {
                    const bool added = READDPATTERN("a.*") == 1 && READDPATTERN("b") == 2 && REERRNO() == 0;
                    REENDPATTERN();
                    return added && REEXEC("xa\nb") == 3 && REEXEC("b") == 2 && REERRNO() == 0;
                }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(fresh_then([] {
                    REENDPATTERN();
                    return REEXEC("a") == 0 && REERRNO() == 0;
                }),
                ::testing::ExitedWithCode(0), "");
    // No node but the entry node leads to node 0, also in that first set.
    EXPECT_EXIT(fresh_then([] {
                    READDPATTERN("a.*");
                    READDPATTERN("b");
                    const sift::Program& g = sift::static_engine().program;
                    for (int i = 1; i < g.node_count; ++i)
                        if (g.nodes[i].next == 0 || g.nodes[i].alt == 0) return false;
                    return true;
                }),
                ::testing::ExitedWithCode(0), "");
}

// ---- The code buffer is released on every error path ----

struct ErrorPath {
    const char* pattern;
    int code;
};

const ErrorPath kErrorPaths[] = {
    {"[abc", RE_ECLASSOPEN}, {"(ab", RE_EPAREN}, {"a)b.", RE_ESYNTAX}, {"*a", RE_ESYNTAX},
    {"a.\\", RE_EPAREN},     {"a).", RE_ESYNTAX}, {"x(", RE_EPAREN},   {"(+a)", RE_ESYNTAX},
};

// Runs every compile error path many times; the heap in use must not grow.
void run_error_paths(int rounds) {
    const std::string nodes_full = "^" + rep("a", 511) + "$";
    const std::string class_full = "[" + rep("a", 511) + "]";
    const std::string deep = rep("(", 600);
    const std::string too_long = rep("a.", 16374);
    for (int i = 0; i < rounds; ++i) {
        for (const ErrorPath& e : kErrorPaths) {
            RECOMP(e.pattern);
            REINITPATTERN();
            READDPATTERN(e.pattern);
            REENDPATTERN();
            const char* v[] = {"a", e.pattern, "b", nullptr};
            RECOMPV(v);
        }
        RECOMP(nodes_full.c_str());
        RECOMP(class_full.c_str());
        RECOMP(deep.c_str());
        RECOMP(too_long.c_str());
        REINITPATTERN();
        for (int k = 0; k < 18; ++k) READDPATTERN("a");
        REENDPATTERN();
    }
}

TEST(Hostile, ErrorPathsReleaseTheCodeBuffer) {
    for (const ErrorPath& e : kErrorPaths) {
        SCOPED_TRACE(e.pattern);
        EXPECT_EQ(RECOMP(e.pattern), 1);
        EXPECT_EQ(REERRNO(), e.code);
    }
    run_error_paths(3);  // warm up whatever the allocator keeps
    const std::size_t before = mallinfo2().uordblks;
    run_error_paths(200);
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_EQ(after, before) << "heap in use grew over 200 rounds of compile errors";
    expect_usable();
}

}  // namespace
}  // namespace difftest
