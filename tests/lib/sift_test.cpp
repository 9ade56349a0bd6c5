// The set face through its C header: the pattern language on whole texts,
// lines, batches, spans and streams, big sets, small budgets and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sift.h"
#include "../rng.h"

namespace {

using testing_rng::Rng;

struct Line {
    std::uint64_t index, start, end;
    std::vector<std::uint32_t> patterns;
    bool operator==(const Line& o) const {
        return index == o.index && start == o.start && end == o.end && patterns == o.patterns;
    }
};

std::string show(const std::vector<Line>& v) {
    std::string s;
    for (const Line& l : v) {
        s += "[" + std::to_string(l.index) + " " + std::to_string(l.start) + "-" + std::to_string(l.end);
        for (auto p : l.patterns) s += " p" + std::to_string(p);
        s += "]";
    }
    return s;
}

// A compiled set with one scratch.
class Compiled {
public:
    explicit Compiled(const std::vector<std::string>& patterns, std::uint32_t flags = 0, std::size_t budget = 0) {
        std::vector<const char*> ptrs;
        std::vector<std::size_t> lens;
        for (const std::string& p : patterns) {
            ptrs.push_back(p.data());
            lens.push_back(p.size());
        }
        status = sift_compile(ptrs.data(), lens.data(), ptrs.size(), flags, &set, &error);
        if (status == SIFT_OK) status = sift_scratch_new(set, budget, &scratch);
        count = patterns.size();
    }
    ~Compiled() {
        sift_scratch_free(scratch);
        sift_set_free(set);
    }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    // The patterns matching some line of text.
    std::vector<std::uint32_t> match(const std::string& text) {
        std::vector<std::uint64_t> bits((count + 63) / 64 + 1, ~0ull);
        EXPECT_EQ(sift_match(set, scratch, text.data(), text.size(), bits.data()), SIFT_OK);
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < count; ++i)
            if ((bits[i / 64] >> (i % 64) & 1) != 0) out.push_back(i);
        return out;
    }

    std::vector<Line> lines(const std::string& text, std::uint32_t flags) {
        std::vector<Line> out;
        const int r = sift_lines(set, scratch, text.data(), text.size(), flags, collect, &out);
        EXPECT_EQ(r, SIFT_OK);
        return out;
    }

    static int collect(const sift_line* l, void* ctx) {
        auto* out = static_cast<std::vector<Line>*>(ctx);
        out->push_back(Line{l->index, l->start, l->end, std::vector<std::uint32_t>(l->patterns, l->patterns + l->count)});
        return 0;
    }

    std::vector<sift_span> spans(const std::string& line) {
        std::vector<sift_span> out(line.size() + 1);
        std::size_t n = 0;
        EXPECT_EQ(sift_spans(set, scratch, line.data(), line.size(), out.data(), out.size(), &n), SIFT_OK);
        out.resize(n);
        return out;
    }

    sift_stats stats() const {
        sift_stats s{};
        sift_scratch_stats(scratch, &s);
        return s;
    }

    int status = 0;
    sift_error error{};
    sift_set* set = nullptr;
    sift_scratch* scratch = nullptr;
    std::size_t count = 0;
};

// ---- The pattern language, one pattern per case ----

struct MatchCase {
    const char* pattern;
    std::uint32_t flags;
    std::string text;
    bool matches;
};

const MatchCase kMatchCases[] = {
    {"abc", 0, "xxabcxx", true},
    {"abc", 0, "ab", false},
    {"a\\.c", 0, "xa.cx", true},
    {"a\\.c", 0, "abc", false},
    {"a\\tb", 0, "a\tb", true},
    {"A", 0, "\x83\x41", false},
    {"A", 0, "\x83\x41\x41", true},
    {"abc", SIFT_IGNORE_CASE, "xAbCx", true},
    {"\x83\x41", SIFT_IGNORE_CASE, "\x83\x61", false},
    {"^ab", 0, "ab\nxab", true},
    {"^ab", 0, "xab", false},
    {"ab$", 0, "xab\nabx", true},
    {"ab$", 0, "abx", false},
    {"^$", 0, "a\n\nb", true},
    {"^$", 0, "a", false},
    {"^$", 0, "a\n", true},
    {"a^b$c", 0, "xa^b$cx", true},
    {"a\\$", 0, "a$", true},
    {"x.\\$", 0, "xy", false},
    {"x.\x83$", 0, "xy\x83$", true},
    {"^a|b$", 0, "xa", false},
    {"^a|b$", 0, "b", true},
    {"^a(b|)c$", 0, "ac", true},
    {"^a(b|)c$", 0, "abbc", false},
    {"^()$", 0, "", true},
    {"^a+?$", 0, "aaa", true},
    {"a)(b", 0, "xaby", true},
    {"^[]a]$", 0, "]", true},
    {"^[^]a]$", 0, "a", false},
    {"^[a-]$", 0, "-", true},
    {"^[\\t]$", 0, "t", true},
    {"^[\x82\xa0-\x82\xf1]$", 0, "\x82\xa2", true},
    {"^[^a]$", 0, "\x82\xa0", true},
    {"a.c", SIFT_IGNORE_CASE, "xAbCx", true},
    {"[a-c]x", SIFT_IGNORE_CASE, "Bx", true},
    {"\\T.", SIFT_IGNORE_CASE, "tz", true},
    {"^.$", 0, "\x82\xa0", true},
    {"^..$", 0, "\x82\xa0", false},
    {"^a\r$", 0, "a\r\n", true},
    {"", 0, "", true},
    {"$", 0, "x", true},
    // A match that ends on the first byte.
    {"[a-c]", 0, "bxy", true},
    {"[a-c]", SIFT_IGNORE_CASE, "Cxy", true},
    {"^|z", 0, "xy", true},
    // NUL is an ordinary character.
    {"a.b", 0, std::string("a\0b", 3), true},
    {"^[^x]$", 0, std::string("\0", 1), true},
    {"ab", 0, std::string("a\0b", 3), false},
    {"b$", 0, std::string("\0\0b", 3), true},
    // 0x0A ends a line also after a lead byte, which then stands alone.
    {"^b", 0, "a\x81\nb", true},
    {"^a.$", 0, "a\x81\nb", true},
    {"^a.b$", 0, "a\x81\nb", false},
    {"^a.$", 0, "a\x81", true},
    {"^[\x20-\xdf]$", 0, "\x81", true},
    // Former bugs.
    // A pattern whose ")" closes its own group keeps the loops of the
    // wrapped form in its meaning: here "ends in b, or begins with c".
    {"b)|(c", 0, "xbc", false},
    {"b)|(c", 0, "cx", true},
    {"b)|(c", 0, "xb", true},
};

TEST(Language, WholeTextAndLines) {
    for (const MatchCase& c : kMatchCases) {
        SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\" flags " + std::to_string(c.flags));
        Compiled s({c.pattern}, c.flags);
        ASSERT_EQ(s.status, SIFT_OK) << s.error.message;
        EXPECT_EQ(s.match(c.text), c.matches ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{});
        EXPECT_EQ(s.lines(c.text, 0).empty(), !c.matches);
        // Again on the rows the first calls learnt: an empty text or a first
        // byte whose entry accepts is answered before any step.
        EXPECT_EQ(s.match(c.text), c.matches ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{});
        EXPECT_EQ(s.match(c.text.substr(0, 1)).empty(), s.lines(c.text.substr(0, 1), 0).empty());
    }
}

struct ErrorCase {
    std::vector<std::string> patterns;
    int code;
    std::uint32_t pattern;
    std::uint64_t offset;
};

TEST(Compile, ErrorsNameThePatternAndOffset) {
    const ErrorCase cases[] = {
        {{"ok", "[abc"}, SIFT_ECLASSOPEN, 1, 0},
        {{"x[ab"}, SIFT_ECLASSOPEN, 0, 1},
        {{"a", "b", "(ab"}, SIFT_EPAREN, 2, 3},
        {{"ab)c"}, SIFT_ESYNTAX, 0, 4},  // ")" closes the whole pattern's group; the last ")" is left over
        {{"*a"}, SIFT_ESYNTAX, 0, 0},
        {{"a|*b"}, SIFT_ESYNTAX, 0, 2},
        {{"^\x82\xa0*|+"}, SIFT_ESYNTAX, 0, 5},
        {{"a", std::string("b\0c", 3)}, SIFT_ENULBYTE, 1, 1},
        {{std::string(40000, 'a')}, SIFT_ETOOBIG, 0, 40000},
        {{std::string(600, 'a')}, SIFT_ETOOBIG, 0, 600},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.patterns.back().substr(0, 20));
        Compiled s(c.patterns);
        EXPECT_EQ(s.status, c.code);
        EXPECT_EQ(s.error.code, c.code);
        EXPECT_EQ(s.error.pattern, c.pattern);
        EXPECT_EQ(s.error.offset, c.offset);
        EXPECT_NE(s.error.message[0], '\0');
        EXPECT_EQ(s.set, nullptr);
    }
    // The old set limits are gone: 17 patterns, classes and nodes beyond the old tables.
    std::vector<std::string> many(40, "[abcdefghijklmnopqrstuvwxyz0123456789]x(y|z)*");
    Compiled s(many);
    EXPECT_EQ(s.status, SIFT_OK);
}

TEST(Lines, FlagsAndRanges) {
    Compiled s({"b", "c$", "^a"});
    ASSERT_EQ(s.status, SIFT_OK);
    const std::string text = "ab\nxc\nzz\n\nbcc";
    EXPECT_EQ(show(s.lines(text, SIFT_PATTERNS)), "[0 0-2 p0 p2][1 3-5 p1][4 10-13 p0 p1]");
    EXPECT_EQ(show(s.lines(text, 0)), "[0 0-2][1 3-5][4 10-13]");
    EXPECT_EQ(show(s.lines(text, SIFT_INVERT)), "[2 6-8][3 9-9]");
    EXPECT_EQ(show(s.lines("zz\n", SIFT_INVERT)), "[0 0-2][1 3-3]");
    EXPECT_EQ(show(s.lines("zz\n", SIFT_INVERT | SIFT_TERMINATED)), "[0 0-2]");
    // A callback stops the scan.
    int calls = 0;
    auto stop = [](const sift_line*, void* ctx) { return ++*static_cast<int*>(ctx) == 2 ? 1 : 0; };
    EXPECT_EQ(sift_lines(s.set, s.scratch, text.data(), text.size(), 0, stop, &calls), SIFT_STOPPED);
    EXPECT_EQ(calls, 2);
}

// The lines of text as the batch form reports them, records and
// pattern_slots at a time.
std::vector<Line> batch_lines(const Compiled& c, const std::string& text, std::uint32_t flags,
                              std::size_t records = 2, std::size_t pattern_slots = 64) {
    std::vector<Line> out;
    sift_cursor cur{};
    std::vector<sift_line_record> recs(records);
    std::vector<std::uint32_t> pats(pattern_slots);
    while (cur.done == 0) {
        std::size_t n = 0;
        EXPECT_EQ(sift_lines_batch(c.set, c.scratch, text.data(), text.size(), flags, &cur, recs.data(), recs.size(),
                                   pats.data(), pats.size(), &n),
                  SIFT_OK);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& r = recs[i];
            out.push_back(Line{r.index, r.start, r.end,
                               std::vector<std::uint32_t>(pats.begin() + static_cast<std::ptrdiff_t>(r.first_pattern),
                                                          pats.begin() + static_cast<std::ptrdiff_t>(r.first_pattern + r.count))});
        }
        if (n == 0 && cur.done == 0) break;
    }
    return out;
}

TEST(Lines, BatchEqualsCallbacks) {
    Rng rng(5);
    Compiled s({"a", "b.", "^c", "d$"});
    ASSERT_EQ(s.status, SIFT_OK);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "abcd\n"[rng.below(5)];
    for (const std::uint32_t flags : {0u, unsigned{SIFT_PATTERNS}, unsigned{SIFT_INVERT}, unsigned{SIFT_PATTERNS | SIFT_TERMINATED}}) {
        const std::vector<Line> want = s.lines(text, flags);
        for (const std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            EXPECT_EQ(show(batch_lines(s, text, flags, cap, 4 * cap)), show(want)) << "flags " << flags << " cap " << cap;
        }
    }
}

// ---- Big sets ----

TEST(BigSets, TenThousandWords) {
    Rng rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 10000; ++i) {
        std::string w;
        const std::size_t n = 3 + rng.below(6);
        for (std::size_t k = 0; k < n; ++k) w += static_cast<char>('a' + rng.below(8));
        words.push_back(w);
    }
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
        std::string l;
        const std::size_t n = rng.below(60);
        for (std::size_t k = 0; k < n; ++k) l += static_cast<char>('a' + rng.below(9));
        lines.push_back(l);
        text += l + "\n";
    }
    lines.push_back("");
    for (const std::size_t budget : {std::size_t{0}, std::size_t{3} << 20}) {
        Compiled s(words, 0, budget);
        ASSERT_EQ(s.status, SIFT_OK);
        std::vector<Line> want;
        std::vector<bool> any(words.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Line l{i, 0, 0, {}};
            for (std::uint32_t w = 0; w < words.size(); ++w) {
                if (lines[i].find(words[w]) != std::string::npos) {
                    l.patterns.push_back(w);
                    any[w] = true;
                }
            }
            if (!l.patterns.empty()) want.push_back(l);
        }
        std::vector<Line> got = s.lines(text, SIFT_PATTERNS);
        for (Line& l : got) l.start = l.end = 0;
        EXPECT_EQ(show(got), show(want));
        std::vector<std::uint32_t> matched;
        for (std::uint32_t w = 0; w < words.size(); ++w)
            if (any[w]) matched.push_back(w);
        EXPECT_EQ(s.match(text), matched);
    }
}

// A pattern whose 80 first characters each lead to one alternation of 150:
// its starts' steps, made once for the program, would hold 12,000 nodes, so
// the set steps its starts node by node. Answers as a direct reading of
// the lines, reporting patterns or not.
TEST(BigSets, FirstCharactersSharingALongBody) {
    std::vector<std::string> firsts, seconds;
    for (int i = 0; i < 80; ++i) firsts.push_back(std::string{'\x88', static_cast<char>(0x9F + i)});
    for (int t = 0x40; seconds.size() < 150; ++t) {
        if (t != 0x7F) seconds.push_back(std::string{'\x89', static_cast<char>(t)});
    }
    auto alternation = [](const std::vector<std::string>& v) {
        std::string a = "(";
        for (const std::string& c : v) a += (a.size() > 1 ? "|" : "") + c;
        return a + ")";
    };
    const std::vector<std::string> set = {alternation(firsts) + alternation(seconds), "xy"};
    Rng rng(7);
    std::string text;
    std::vector<Line> want, counted;
    for (std::uint64_t i = 0; i < 300; ++i) {
        std::string l;
        bool body = false, xy = false;
        int prev = -1;  // 0: the last character is a first, 1: x, else other
        for (std::size_t n = rng.below(40), k = 0; k < n; ++k) {
            const std::uint32_t kind = rng.below(5);
            if (kind == 0) l += firsts[rng.below(80)];
            else if (kind == 1) l += seconds[rng.below(150)];
            else if (kind == 2) l += "\x88\x40";  // in neither alternation
            else l += kind == 3 ? "x" : "y";
            body |= prev == 0 && kind == 1;
            xy |= prev == 1 && kind == 4;
            prev = kind == 0 ? 0 : kind == 3 ? 1 : 2;
        }
        const std::uint64_t start = text.size();
        text += l + "\n";
        Line w{i, start, start + l.size(), {}};
        if (body) w.patterns.push_back(0);
        if (xy) w.patterns.push_back(1);
        if (!w.patterns.empty()) {
            want.push_back(w);
            counted.push_back(Line{i, start, start + l.size(), {}});
        }
    }
    Compiled s(set);
    ASSERT_EQ(s.status, SIFT_OK);
    EXPECT_EQ(show(s.lines(text, SIFT_PATTERNS)), show(want));
    EXPECT_EQ(show(s.lines(text, 0)), show(counted));
}

// ---- Budgets ----

const std::vector<std::string> kUnits = {"a", "b", ".", "*", "+", "?", "|", "(", ")", "[ab]", "[^a]",
                                         "\x82\xa0", "\x83\x61", "^", "$", "\\n", "\xb1"};
const std::vector<std::string> kTextUnits = {"a", "b", "\x82\xa0", "\x83\x61", "\xb1", "\n", "\x81",
                                             std::string("\0", 1), "\x83"};

std::string random_of(Rng& rng, const std::vector<std::string>& units, std::size_t max) {
    std::string s;
    const std::size_t n = rng.below(max + 1);
    for (std::size_t i = 0; i < n; ++i) s += units[rng.below(units.size())];
    return s;
}

std::vector<std::string> random_set(Rng& rng) {
    std::vector<std::string> v;
    for (;;) {
        v.clear();
        const std::size_t n = 1 + rng.below(6);
        for (std::size_t i = 0; i < n; ++i) v.push_back(random_of(rng, kUnits, 6));
        Compiled probe(v);
        if (probe.status == SIFT_OK) return v;
    }
}

// ---- Byte classes ----

// Bytes that the set's nodes take alike share one entry of a row: each case
// has bytes that must stay apart (a lead byte by its second bytes, a byte as
// a character of its own and as a second byte, a lone lead before a line's
// end, folded letters) beside bytes that may merge.
// The set with patterns appended that no text here holds ("~" repeated),
// enough for its rows to be indexed by class (small sets index by byte).
std::vector<std::string> with_filler(std::vector<std::string> set) {
    for (int i = 0; i < 4; ++i) set.push_back(std::string(300, '~'));
    return set;
}

struct ClassCase {
    std::vector<std::string> patterns;
    std::uint32_t flags;
    std::string text;
    std::vector<std::uint32_t> want;  // the patterns matching some line
};

TEST(Classes, BytesTakenAlikeShareARowEntry) {
    const ClassCase cases[] = {
        // 0x83 and 0x84 share a class: the range spans both leads alike from
        // 0x40 up, apart at its ends.
        {{"[\x83\x40-\x84\x9e]"}, 0, "\x84\x9f", {}},
        {{"[\x83\x40-\x84\x9e]"}, 0, "\x84\x9e", {0}},
        {{"[\x83\x40-\x84\x9e]"}, 0, "\x83\xfc", {0}},
        {{"[\x83\x40-\x84\x9e]"}, 0, "\x83\x3f", {}},
        {{"\x82\xa0"}, 0, "\x83\xa0\x84\xa0", {}},
        // 'A' alone and as a second byte.
        {{"A", "\x83\x41"}, 0, "\x83\x41", {1}},
        {{"A", "\x83\x41"}, 0, "\x84\x41", {}},
        {{"A", "\x83\x41"}, 0, "\x84\x41\x41", {0}},
        {{"AB", "\x83\x41"}, 0, "\x83\x41\x42", {1}},
        // A lead byte alone before the line's end is a character of its own.
        {{"\x82\xa0", "^.$"}, 0, "\x83\n", {1}},
        {{"\x82\xa0", "^x.$"}, 0, "x\x83\n", {1}},
        {{"\x82\xa0", "^x.$"}, 0, "x\x82\n", {1}},
        {{"\x82\xa0", "^x.$"}, 0, "x\x82\xa0\n", {0, 1}},
        // Folded letters: 'a' reads as 'A', not as a second byte.
        {{"ABC", "\x83\x61"}, SIFT_IGNORE_CASE, "abc", {0}},
        {{"ABC", "\x83\x61"}, SIFT_IGNORE_CASE, "\x83\x61" "bc", {1}},
        {{"ABC", "\x83\x41"}, SIFT_IGNORE_CASE, "\x83\x61" "bc", {}},
        // Bytes no node names share a class, whatever lies between them.
        {{"[0-9]+\x94N", "x"}, 0, std::string("\x01\x7f\xfd\0x", 5), {1}},
        {{"[0-9]+\x94N", "x"}, 0, "12\x94N", {0}},
        {{"[0-9]+\x94N", "x"}, 0, "12\x94O\x95N", {}},
        // Former bugs.
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.text);
        Compiled s(with_filler(c.patterns), c.flags);
        ASSERT_EQ(s.status, SIFT_OK);
        EXPECT_EQ(s.match(c.text), c.want);
        std::vector<std::uint32_t> by_lines;
        for (const Line& l : s.lines(c.text, SIFT_PATTERNS)) by_lines.insert(by_lines.end(), l.patterns.begin(), l.patterns.end());
        std::sort(by_lines.begin(), by_lines.end());
        by_lines.erase(std::unique(by_lines.begin(), by_lines.end()), by_lines.end());
        EXPECT_EQ(by_lines, c.want);
    }
}

// A set tells apart every byte that one of its patterns does: its answers
// on each line are those of its patterns compiled one by one (each of
// which indexes its rows by byte).
TEST(Classes, SetAnswersAsItsPatternsAlone) {
    Rng rng(23);
    for (int i = 0; i < 200; ++i) {
        const std::vector<std::string> set = random_set(rng);
        const std::uint32_t flags = rng.below(2) == 0 ? 0 : SIFT_IGNORE_CASE;
        Compiled all(with_filler(set), flags);
        ASSERT_EQ(all.status, SIFT_OK);
        std::vector<std::unique_ptr<Compiled>> alone;
        for (const std::string& p : set) alone.push_back(std::make_unique<Compiled>(std::vector<std::string>{p}, flags));
        for (int k = 0; k < 4; ++k) {
            const std::string text = random_of(rng, kTextUnits, 200);
            SCOPED_TRACE("case " + std::to_string(i) + " text " + std::to_string(k));
            std::vector<Line> want;
            for (std::uint32_t p = 0; p < set.size(); ++p) {
                for (const Line& l : alone[p]->lines(text, 0)) {
                    auto it = std::find_if(want.begin(), want.end(), [&](const Line& w) { return w.index == l.index; });
                    if (it == want.end()) it = want.insert(want.end(), Line{l.index, l.start, l.end, {}});
                    it->patterns.push_back(p);
                }
            }
            std::sort(want.begin(), want.end(), [](const Line& a, const Line& b) { return a.index < b.index; });
            EXPECT_EQ(show(all.lines(text, SIFT_PATTERNS)), show(want));
        }
    }
}

// The characters of a line: a lead byte takes the next byte, if any; under
// ignore-case a-z read as A-Z.
std::vector<std::string> chars_of(const std::string& line, bool fold) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.size();) {
        const auto b = static_cast<unsigned char>(line[i]);
        const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        const std::size_t n = lead && i + 1 < line.size() ? 2 : 1;
        std::string c = line.substr(i, n);
        if (fold && n == 1 && b >= 'a' && b <= 'z') c[0] = static_cast<char>(b - 0x20);
        out.push_back(c);
        i += n;
    }
    return out;
}

// Literal sets over long texts with long runs that no pattern starts in:
// the scan skips them by a vector search, also across line ends, and must
// neither start a match on a second byte nor lose a line's number or start.
TEST(Skip, LiteralSetsAgainstCharacterSearch) {
    const std::vector<std::string> pattern_units = {"f", "d", "F", "\x83\x66", "\x8f\xab", "\x8a\xfb"};
    const std::vector<std::string> text_units = {"f", "d", "D", "\x83\x66", "\x83\x64", "\x8f\xab", "\x8a\xfb",
                                                 "\x81\n", "\n", "xxxxxxxxxxxxxxxxxxxx", "\x82\xa0\x82\xa0\x82\xa0\x82\xa0",
                                                 "\x83"};
    Rng rng(29);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const bool fold = rng.below(3) == 0;
        std::vector<std::string> set;
        for (std::size_t k = 0, n = 1 + rng.below(3); k < n; ++k) {
            std::string p;
            for (std::size_t u = 0, m = 1 + rng.below(3); u < m; ++u) p += pattern_units[rng.below(pattern_units.size())];
            set.push_back(p);
        }
        const std::string text = random_of(rng, text_units, 200);
        // The reference: each pattern tried at every character start of each line.
        std::vector<Line> want, want_inverted;
        std::size_t start = 0;
        for (std::uint64_t index = 0;; ++index) {
            const std::size_t nl = text.find('\n', start);
            const std::size_t end = nl == std::string::npos ? text.size() : nl;
            const std::vector<std::string> line = chars_of(text.substr(start, end - start), fold);
            Line l{index, start, end, {}};
            for (std::uint32_t k = 0; k < set.size(); ++k) {
                const std::vector<std::string> pat = chars_of(set[k], fold);
                for (std::size_t at = 0; at + pat.size() <= line.size(); ++at) {
                    if (std::equal(pat.begin(), pat.end(), line.begin() + static_cast<std::ptrdiff_t>(at))) {
                        l.patterns.push_back(k);
                        break;
                    }
                }
            }
            if (!l.patterns.empty()) want.push_back(l);
            else want_inverted.push_back(l);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        Compiled s(set, fold ? SIFT_IGNORE_CASE : 0);
        ASSERT_EQ(s.status, SIFT_OK);
        EXPECT_EQ(show(s.lines(text, SIFT_PATTERNS)), show(want));
        EXPECT_EQ(show(s.lines(text, SIFT_INVERT)), show(want_inverted));
        std::vector<Line> any = want;
        for (Line& l : any) l.patterns.clear();
        EXPECT_EQ(show(s.lines(text, 0)), show(any));
        std::vector<std::uint32_t> matched;
        for (const Line& l : want) matched.insert(matched.end(), l.patterns.begin(), l.patterns.end());
        std::sort(matched.begin(), matched.end());
        matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
        EXPECT_EQ(s.match(text), matched);
    }
}

// The patterns of a literal set found at some character start of line.
std::vector<std::uint32_t> literals_in(const std::vector<std::string>& set, const std::string& line, bool fold) {
    const std::vector<std::string> chars = chars_of(line, fold);
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = 0; k < set.size(); ++k) {
        const std::vector<std::string> pat = chars_of(set[k], fold);
        for (std::size_t at = 0; at + pat.size() <= chars.size(); ++at) {
            if (std::equal(pat.begin(), pat.end(), chars.begin() + static_cast<std::ptrdiff_t>(at))) {
                out.push_back(k);
                break;
            }
        }
    }
    return out;
}

// One scratch through many calls of a line each: first lines full of bytes
// that start a pattern (the start-state skip finds them a few bytes apart
// and turns itself off), then over a megabyte of lines where it pays (it is
// tried again), each phase with matches after long and short runs. Every
// call answers as the character search, whether the skip is on or off.
TEST(Skip, PerLineCallsAcrossTheSkipsVerdict) {
    // Four patterns: the set is past the required-literal prefilter.
    const std::vector<std::string> set = {"ab", "\x83\x66\x83\x64", "zz\x8a\xfb", "b\x83\x66" "a"};
    const std::vector<std::string> busy = {"a", "b", "z", "\x83\x66", "\x83\x64", "\x8a\xfb", "\x83"};
    const std::vector<std::string> quiet = {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "\x82\xa0\x82\xa0\x82\xa0\x82\xa0",
                                            "a", "\x83\x66", "\x83"};
    Compiled s(set);
    ASSERT_EQ(s.status, SIFT_OK);
    Rng rng(41);
    std::size_t scanned = 0;
    int calls = 0;
    for (int phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        const std::vector<std::string>& units = phase % 2 == 0 ? busy : quiet;
        const std::size_t until = scanned + (phase % 2 == 0 ? 200000 : 1200000);
        while (scanned < until) {
            const std::string line = random_of(rng, units, phase % 2 == 0 ? 40 : 120);
            scanned += line.size() + 1;
            const std::vector<std::uint32_t> want = literals_in(set, line, false);
            ASSERT_EQ(s.match(line), want) << "line " << calls;
            if (++calls % 64 == 0) {
                const std::vector<Line> got = s.lines(line, SIFT_PATTERNS);
                ASSERT_EQ(got.size(), want.empty() ? 0u : 1u);
                if (!want.empty()) {
                    ASSERT_EQ(got[0].patterns, want);
                }
            }
        }
    }
}

TEST(Budget, ClearsAndFallbackKeepAnswers) {
    Rng rng(11);
    std::uint64_t clears = 0, fallbacks = 0;
    for (int i = 0; i < 300; ++i) {
        const std::vector<std::string> set = random_set(rng);
        Compiled roomy(set);
        Compiled tight(set, 0, 1);  // below any minimum
        EXPECT_EQ(tight.status, SIFT_EBUDGET);
        sift_scratch* probe = nullptr;
        std::size_t least = 1;
        while (sift_scratch_new(roomy.set, least, &probe) == SIFT_EBUDGET) least += 256;
        sift_scratch_free(probe);
        Compiled small(set, 0, least);
        ASSERT_EQ(small.status, SIFT_OK);
        for (int k = 0; k < 4; ++k) {
            const std::string text = random_of(rng, kTextUnits, 3000);
            SCOPED_TRACE("case " + std::to_string(i));
            EXPECT_EQ(small.match(text), roomy.match(text));
            EXPECT_EQ(show(small.lines(text, SIFT_PATTERNS)), show(roomy.lines(text, SIFT_PATTERNS)));
            EXPECT_EQ(show(small.lines(text, SIFT_INVERT)), show(roomy.lines(text, SIFT_INVERT)));
        }
        const sift_stats st = small.stats();
        EXPECT_LE(st.bytes, st.budget);
        clears += st.clears;
        fallbacks += st.nfa_fallbacks;
    }
    EXPECT_GT(clears, 100u);
    EXPECT_GT(fallbacks, 10u);
}

// ---- Streams ----

struct StreamLine {
    Line line;
    std::string bytes;
    bool has_bytes;
};

int collect_stream(const sift_line* l, void* ctx) {
    auto* out = static_cast<std::vector<StreamLine>*>(ctx);
    out->push_back(StreamLine{Line{l->index, l->start, l->end, std::vector<std::uint32_t>(l->patterns, l->patterns + l->count)},
                              l->bytes != nullptr ? std::string(l->bytes, l->end - l->start) : "", l->bytes != nullptr});
    return 0;
}

// ---- Long texts, their lines scanned side by side ----

// The lines of text as a stream fed pieces of piece bytes reports them. A
// line longer than a small scratch holds comes without its bytes; with
// bytes_always, every line must come with them.
std::vector<Line> stream_lines(const Compiled& c, const std::string& text, std::uint32_t flags, std::size_t piece,
                               bool bytes_always = false) {
    std::vector<StreamLine> got;
    sift_stream* st = nullptr;
    EXPECT_EQ(sift_stream_new(c.set, c.scratch, flags, collect_stream, &got, &st), SIFT_OK);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        EXPECT_EQ(sift_stream_feed(st, text.data() + at, std::min(piece, text.size() - at)), SIFT_OK);
    }
    EXPECT_EQ(sift_stream_finish(st), SIFT_OK);
    sift_stream_free(st);
    std::vector<Line> out;
    for (const StreamLine& l : got) {
        if (l.has_bytes) {
            EXPECT_EQ(l.bytes, text.substr(l.line.start, l.line.end - l.line.start));
        } else {
            EXPECT_FALSE(bytes_always) << "line " << l.line.index << " came without its bytes";
        }
        out.push_back(l.line);
    }
    return out;
}

// The lines of text as a stream fed a byte at a time reports them: each
// piece holds at most one line end, so every line goes through the
// resumable scan on its own, one state after the other.
std::vector<Line> lines_one_by_one(const Compiled& c, const std::string& text, std::uint32_t flags) {
    return stream_lines(c, text, flags, 1);
}

// A set of one pattern asked for each line's patterns names that pattern on
// every matching line, in each form of the line answers, and reports the
// lines it reports without the flag; under SIFT_INVERT no line has any.
TEST(Lines, OnePatternSetsNameTheirPattern) {
    Rng rng(17);
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "abcd\n"[rng.below(5)];
    for (const char* pattern : {"a", "b.", "^c", "d$", "ab", "^$"}) {
        Compiled s({pattern});
        ASSERT_EQ(s.status, SIFT_OK) << pattern;
        std::vector<Line> want = s.lines(text, 0);
        for (Line& l : want) l.patterns = {0};
        EXPECT_EQ(show(s.lines(text, SIFT_PATTERNS)), show(want)) << pattern;
        EXPECT_EQ(show(batch_lines(s, text, SIFT_PATTERNS, 7, 7)), show(want)) << pattern;
        EXPECT_EQ(show(stream_lines(s, text, SIFT_PATTERNS, 333)), show(want)) << pattern;
        EXPECT_EQ(show(s.lines(text, SIFT_PATTERNS | SIFT_INVERT)), show(s.lines(text, SIFT_INVERT))) << pattern;
    }
}

// Lines of random length (empty ones, and some of a few thousand bytes)
// over letters, a double-byte character, a lone lead byte and a pair whose
// second byte is 0x5C.
std::string long_text(Rng& rng, std::size_t size, bool final_newline) {
    static const char* const units[] = {"a", "b", "c", "x", "y", "z", " ", "ab", "abc", "\x88\x9f", "\x95\x5c",
                                        "\x95", "\x83\x41", "q"};
    std::string text;
    while (text.size() < size) {
        const std::size_t n = rng.below(20) == 0 ? rng.below(3000) : rng.below(90);
        for (std::size_t k = 0; k < n; ++k) text += units[rng.below(sizeof units / sizeof *units)];
        text += '\n';
    }
    if (!final_newline) text += "abc\x95";
    return text;
}

// sift_lines, sift_lines_batch and a stream fed long pieces, on texts long
// enough to be stepped in chains side by side, answer as the line-by-line
// scan does: sets with
// loops, anchors and double-byte characters, every flag, a budget with
// room for every state, one so small that states are cleared again and
// again (and the NFA simulation runs), one between (a second chain's lines
// fill its room); a set whose lines match many patterns; a set of words
// whose states are still being built as the scan goes; a one-character
// class that most lines hold, whose lines end inside the step loop at their
// first accept; a set whose line-start state accepts.
TEST(Chains, LongTextsAnswerAsLineByLine) {
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'z'; ++c) {
        letters.push_back(std::string(1, c));
        letters.push_back(std::string(1, c) + "b");
        letters.push_back("a" + std::string(1, c));
    }
    std::vector<std::string> words;
    Rng wr(77);
    for (int i = 0; i < 400; ++i) {
        std::string w;
        for (std::size_t k = 0, n = 2 + wr.below(4); k < n; ++k) w += "abcxyz"[wr.below(6)];
        words.push_back(w);
    }
    const std::vector<std::vector<std::string>> sets = {
        {"a[^x]*b", "(ab)+c", "y.*z$", "zz"},
        {"^ab", "cd$", "^x.*y$", "^$"},
        {"\x95\x5c", "[\x88\x9f-\x88\xfc]+c", "\x83\x41.?z", "q\x95\x5c"},
        {"abc", "x[yz]+", "c\x88\x9f"},
        letters,
        words,
        {"[a-z\x83\x41-\x83\x93]"},
        {"q*", "zz"},
    };
    Rng rng(11);
    for (std::size_t si = 0; si < sets.size(); ++si) {
        Compiled probe_set(sets[si]);
        ASSERT_EQ(probe_set.status, SIFT_OK) << si << ": " << probe_set.error.message;
        sift_scratch* probe = nullptr;
        std::size_t least = 1;
        while (sift_scratch_new(probe_set.set, least, &probe) == SIFT_EBUDGET) least += 1024;
        sift_scratch_free(probe);
        const std::string text = long_text(rng, 300000, si % 2 == 0);
        Compiled ref(sets[si]);
        for (const std::size_t budget : {std::size_t{0}, least, std::size_t{3} << 20}) {
            Compiled c(sets[si], 0, budget);
            ASSERT_EQ(c.status, SIFT_OK);
            for (const std::uint32_t flags : {0u, unsigned{SIFT_PATTERNS}, unsigned{SIFT_INVERT},
                                              unsigned{SIFT_PATTERNS | SIFT_TERMINATED},
                                              unsigned{SIFT_INVERT | SIFT_TERMINATED}}) {
                SCOPED_TRACE("set " + std::to_string(si) + " budget " + std::to_string(budget) + " flags " +
                             std::to_string(flags));
                const std::vector<Line> want = lines_one_by_one(ref, text, flags);
                // Twice: with the states built, then on a warm store.
                for (int round = 0; round < 2; ++round) ASSERT_EQ(show(c.lines(text, flags)), show(want));
                ASSERT_EQ(show(batch_lines(c, text, flags, 37, 4096)), show(want));
                // A stream fed long pieces: their whole lines in chains too. A line
                // across two pieces has its bytes while the stream's room holds them.
                for (const std::size_t piece : {std::size_t{70001}, text.size()}) {
                    ASSERT_EQ(show(stream_lines(c, text, flags, piece, budget == 0)), show(want)) << "piece " << piece;
                }
            }
        }
    }
}

// A callback that stops the scan of a long text stops it at its line: the
// lines reported are the first of the full answer, however far on a second
// chain has gone.
TEST(Chains, CallbackStopsAtItsLine) {
    Rng rng(12);
    const std::string text = long_text(rng, 200000, true);
    Compiled c({"ab", "x.*y$", "\x88\x9f"});
    ASSERT_EQ(c.status, SIFT_OK);
    for (const std::uint32_t flags : {0u, unsigned{SIFT_PATTERNS}, unsigned{SIFT_INVERT}}) {
        const std::vector<Line> all = c.lines(text, flags);
        ASSERT_GT(all.size(), 50u);
        for (const std::size_t stop_at : {std::size_t{1}, std::size_t{2}, all.size() / 3, all.size() - 1, all.size()}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " stop at " + std::to_string(stop_at));
            struct Ctx {
                std::vector<Line> got;
                std::size_t stop_at;
            } ctx{{}, stop_at};
            auto fn = [](const sift_line* l, void* p) {
                auto* x = static_cast<Ctx*>(p);
                x->got.push_back(Line{l->index, l->start, l->end, std::vector<std::uint32_t>(l->patterns, l->patterns + l->count)});
                return x->got.size() == x->stop_at ? 1 : 0;
            };
            EXPECT_EQ(sift_lines(c.set, c.scratch, text.data(), text.size(), flags, fn, &ctx), SIFT_STOPPED);
            EXPECT_EQ(show(ctx.got), show(std::vector<Line>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(stop_at))));
        }
    }
}

// ---- Lines ending in CR LF ----

// A text with every CR LF made a LF, and where each of its bytes came from.
struct Stripped {
    std::string text;
    std::vector<std::uint64_t> from;  // from[i]: the offset in the original of byte i; from[size]: the original's size
};

Stripped strip_crlf(const std::string& t) {
    Stripped s;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
        s.text += t[i];
        s.from.push_back(i);
    }
    s.from.push_back(t.size());
    return s;
}

// The lines of the stripped text, in the original's offsets: a line that
// ended in CR LF ends at the CR.
std::vector<Line> unstrip(const std::vector<Line>& lines, const Stripped& s, const std::string& orig) {
    std::vector<Line> out;
    for (Line l : lines) {
        l.start = l.start == 0 ? 0 : s.from[l.start - 1] + 1;  // past the line end before
        std::uint64_t e = s.from[l.end];
        if (l.end < s.text.size() && e > 0 && orig[e - 1] == '\r') --e;
        l.end = e;
        out.push_back(l);
    }
    return out;
}

std::vector<std::uint32_t> match_flags(Compiled& c, const std::string& text, std::uint32_t flags) {
    std::vector<std::uint64_t> bits((c.count + 63) / 64 + 1, ~0ull);
    EXPECT_EQ(sift_match_flags(c.set, c.scratch, text.data(), text.size(), flags, bits.data()), SIFT_OK);
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < c.count; ++i)
        if ((bits[i / 64] >> (i % 64) & 1) != 0) out.push_back(i);
    return out;
}

// ---- Whole texts by needed pairs ----

// The patterns of the lines that sift_lines reports: what sift_match must say.
std::vector<std::uint32_t> union_of_lines(Compiled& c, const std::string& text, std::uint32_t flags = 0) {
    std::vector<std::uint32_t> out;
    for (const Line& l : c.lines(text, SIFT_PATTERNS | flags)) out.insert(out.end(), l.patterns.begin(), l.patterns.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Per-line calls on lines of 24 bytes and more, once the start-state skip
// has turned itself off, step each line in two halves: partial matches
// that cross the middle, loops that run through it, anchors at both ends
// and double-byte characters astride it answer as the line scan does.
TEST(Skip, PerLineCallsInHalvesAnswerAsTheLineScan) {
    const std::vector<std::vector<std::string>> sets = {
        {"[\x83\x40-\x83\x96]+\x83\x58", "[0-9]+\x94N", "socket|pipe", "^ab", "ba$", "a[^b]*b\x83\x61"},
        {"kernel", "errno", "\x83\x61\x83\x61", "b.a", "^\x82\xa0+$", "(ab|ba)+z"},
        {"\x83\x58[0-9]"},  // one pattern: a half that matches it answers the call
    };
    const std::vector<std::string> units = {"a", "b", "z", "0", "7", " ", "\x83\x58", "\x83\x61", "\x83\x40",
                                            "\x94N", "\x82\xa0", "\x81", "socket", "pip", "kern", "errn", "\n"};
    Rng rng(43);
    for (const std::vector<std::string>& set : sets) {
        Compiled s(set);
        ASSERT_EQ(s.status, SIFT_OK) << s.error.message;
        for (int call = 0; call < 6000; ++call) {
            std::string line = random_of(rng, units, 90);
            if (call % 3 != 0) line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            ASSERT_EQ(s.match(line), union_of_lines(s, line)) << "call " << call;
        }
    }
}

// The same on texts longer than the halves take in one go, read as
// pairs of bytes that a reading one byte out of step would take for other
// characters: a half begun where a character does not is never right.
TEST(Skip, PerLineHalvesBeginWhereCharactersBegin) {
    // "[^q]a" needs no short list of pairs: the per-line step serves texts
    // of any length; every character may begin "[^a]aq": the start-state
    // skip is off.
    const std::vector<std::string> set = {"\x83\x81", "[^q]a", "\x81\x83\x81\x83q", "[^a]aq"};
    const std::vector<std::string> units = {"\x81\x83", "\x81\x83", "\x81\x83", "\x83\x81", "q", "a"};
    Compiled s(set);
    ASSERT_EQ(s.status, SIFT_OK) << s.error.message;
    Rng rng(47);
    // Past the first megabyte, where the states are built and the halves
    // may rest a while.
    for (int call = 0; call < 6000; ++call) {
        std::string text = random_of(rng, units, call % 2 == 0 ? 60 : 1000);
        if (call % 5 == 0) {
            // Long runs of lead bytes after one byte alone: a piece then
            // begins on a second byte.
            text = "q";
            for (std::size_t n = 100 + rng.below(400); n > 0; --n) text += "\x81\x83";
        }
        ASSERT_EQ(s.match(text), union_of_lines(s, text)) << "call " << call;
    }
}

struct WholeCase {
    std::vector<std::string> patterns;
    std::uint32_t flags;
    std::string text;
    std::vector<std::uint32_t> matched;
};

const WholeCase kWholeCases[] = {
    // A pair found inside a double-byte character is no match.
    {{"AB"}, 0, "\x83\x41\x42\n", {}},
    {{"AB"}, 0, "zz\n\x83\x41\x42\nzAB", {0}},
    {{"\x83\x41" "B"}, 0, "zzzz\n\x83\x83\x41\x42\n", {}},
    // Alternatives need one pair each; a class pairs with what follows it.
    {{"kernel", "socket|pipe", "[0-9]+\x94\x4e"}, 0, "a pipe\nno\n12\x94\x4e\n", {1, 2}},
    {{"socket|pipe", "[xy]z"}, 0, "zzz\nyz", {1}},
    // Ignore-case pairs both cases of a letter; anchors hold on the line found.
    {{"ab", "^cd$"}, SIFT_IGNORE_CASE, "xx\nzAb\nCD\n", {0, 1}},
    {{"^cd$"}, 0, "xcd\ncdx\n", {}},
    {{"^ +-[a-z]"}, 0, "x -a\n  -b", {0}},
    // A need after a ".*": the line is run from its start.
    {{"^[\x83\x40-\x83\x96]+ /.*/$"}, 0, "\x83\x41 /a/b\n\x83\x41 /x/\n", {0}},
    // Former bugs.
};

TEST(WholeText, KnownAnswers) {
    for (const WholeCase& c : kWholeCases) {
        SCOPED_TRACE(c.patterns[0] + " on \"" + c.text + "\"");
        Compiled s(c.patterns, c.flags);
        ASSERT_EQ(s.status, SIFT_OK) << s.error.message;
        EXPECT_EQ(s.match(c.text), c.matched);
        EXPECT_EQ(union_of_lines(s, c.text), c.matched);
        for (const std::uint32_t f : {unsigned{SIFT_CRLF}, unsigned{SIFT_TERMINATED}}) {
            EXPECT_EQ(match_flags(s, c.text, f), union_of_lines(s, c.text, f));
        }
    }
}

// A hit of a needed pair stands only where the bytes around it that every
// match holds there are in the text (its factor); else the search goes
// on. Each case holds its matching lines (by index) and is read alone, by
// one call per line, and after a long line (a whole-text scan, and the
// line scan's filter).
struct FactorCase {
    std::vector<std::string> patterns;
    std::uint32_t flags;
    std::string text;
    std::vector<std::uint64_t> lines;  // the matching lines
};

const FactorCase kFactorCases[] = {
    // A word's factor: the rest of the word after its pair, the part before
    // it; a hit without it is passed over, and a later one in the line found.
    {{"kernel"}, 0, "kern el\nkernel", {1}},
    {{"\x83\x74\x83\x40\x83\x43\x83\x8b"}, 0, "\x83\x8b x \x83\x74\x83\x40\x83\x43\x83\x8b\n\x83\x8b", {0}},
    {{"errno"}, 0, "errn\nxx errno", {1}},  // the factor ends at the text's end
    // A literal that straddles a line's start is no match; one that begins it is.
    {{"kernel"}, 0, "ker\nnel\nkernel\n", {2}},
    {{"^ +-[a-z]"}, 0, "x -\na\n  -b", {2}},
    {{"^[ab][cd]", "[0-9][xy]"}, 0, "ac\nxbd\nbd", {0, 2}},  // the text's start stands for a newline
    {{"^ +-[a-z]", "x"}, 0, "  -b\nq -a\n -", {0}},
    // Bytes before the pair: at the text's start they are not there to
    // read, and the line stands on its own.
    {{"[0-9]+\x94\x4e"}, 0, "7\x94\x4e\n\x94\x4e\nx\x94\x4e" "7", {0}},
    {{"[\x83\x40-\x83\x96]+\x83\x58"}, 0, "\x83\x58\n\x83\x41\x83\x58\na\x83\x58", {1}},
    // A pair at a double-byte boundary: the bytes hold the factor out of
    // step with the characters, and the automaton decides.
    {{"\x83\x74\x83\x40\x83\x43\x83\x8b"}, 0, "\x83\x83\x74\x83\x40\x83\x43\x83\x8b\n", {}},
    {{"[\x83\x40-\x83\x96]+\x83\x58"}, 0, "\x88\x83\x41\x83\x58\n\x88\x83\x41\x83\x41\x83\x58", {1}},
    {{"AB"}, 0, "\x83\x41\x42\n\x83\x40\x41\x42", {1}},
    // Ignore-case: a letter's factor takes both cases.
    {{"kernel", "^ +-[a-z]"}, SIFT_IGNORE_CASE, "a KeRnEl\n  -B\nKERNE", {0, 1}},
    // Two patterns need one pair, each with its own factor.
    {{"kernel", "kernal"}, 0, "a kernal\nkernex", {0}},
    // Former bugs.
};

TEST(WholeText, FactorsNeverDropAMatchingLine) {
    const std::string filler = std::string(300, 'z') + "\n";
    for (const FactorCase& c : kFactorCases) {
        Compiled s(c.patterns, c.flags);
        ASSERT_EQ(s.status, SIFT_OK) << s.error.message;
        for (const bool padded : {false, true}) {
            SCOPED_TRACE(c.patterns[0] + " on \"" + c.text + "\"" + (padded ? ", padded" : ""));
            const std::string text = padded ? filler + c.text : c.text;
            const std::uint64_t shift = padded ? 1 : 0;
            std::vector<std::uint64_t> found, one_by_one;
            std::vector<std::uint32_t> patterns;
            for (const Line& l : s.lines(text, SIFT_PATTERNS)) {
                if (l.patterns.empty()) continue;
                found.push_back(l.index - shift);
                patterns.insert(patterns.end(), l.patterns.begin(), l.patterns.end());
            }
            EXPECT_EQ(found, c.lines);
            std::uint64_t index = 0;
            for (std::size_t at = 0; at <= text.size(); ++index) {
                const std::size_t nl = std::min(text.find('\n', at), text.size());
                if (!s.match(text.substr(at, nl - at)).empty() && index >= shift) one_by_one.push_back(index - shift);
                at = nl + 1;
            }
            EXPECT_EQ(one_by_one, c.lines);
            std::sort(patterns.begin(), patterns.end());
            patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
            EXPECT_EQ(s.match(text), patterns);
        }
    }
}

// Sets mostly of patterns with needs, on texts long enough that the filter
// is judged, switched off and narrowed, in the least budget too: the whole
// text's answer is the union of the lines'.
TEST(WholeText, NeededPairsAgainstLines) {
    const std::vector<std::string> units = {"ab", "b", "\x83\x61", "\x82\xa0", "a|b", "[ab]", "x", ".*", "+",
                                            "?", "(", ")", "^", "$", "[\x83\x40-\x83\x96]", "\x83"};
    const std::vector<std::string> text_units = {"ab", "b", "x", "\x83\x61", "\x82\xa0", "\n", "\r\n",
                                                 "\x83", std::string(200, 'z') + "\n",
                                                 std::string(3000, 'z') + "\n"};
    Rng rng(41);
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> set;
        for (;;) {
            set.clear();
            for (std::size_t n = 1 + rng.below(5); n > 0; --n) set.push_back(random_of(rng, units, 4));
            Compiled probe(set);
            if (probe.status == SIFT_OK) break;
        }
        const std::uint32_t flags = rng.below(4) == 0 ? SIFT_IGNORE_CASE : 0;
        Compiled c(set, flags);
        sift_scratch* probe = nullptr;
        std::size_t least = 1;
        while (sift_scratch_new(c.set, least, &probe) == SIFT_EBUDGET) least += 256;
        sift_scratch_free(probe);
        Compiled small(set, flags, least);
        // Now and then a text past the filter's judging window, its needs
        // dense at first and rare after.
        std::string text = random_of(rng, text_units, 60);
        if (rng.below(8) == 0) {
            while (text.size() < (std::size_t{300} << 10)) text += random_of(rng, text_units, 200);
            text += std::string(100000, 'z') + "\n" + random_of(rng, text_units, 20);
        }
        SCOPED_TRACE("case " + std::to_string(i));
        const std::vector<std::uint32_t> want = union_of_lines(c, text);
        EXPECT_EQ(c.match(text), want);
        EXPECT_EQ(small.match(text), want);
        EXPECT_EQ(match_flags(c, text, SIFT_CRLF), union_of_lines(c, text, SIFT_CRLF));
    }
}

// Each shape of needs has its own search: one pair, a few bytes on each
// side, many lead bytes, many ASCII bytes, and the newline before a line's
// first byte. A match at every offset of texts past a search's round, in
// fillers that hold the needs' bytes apart, is found as the lines find it.
TEST(WholeText, EveryNeedShapeAtEveryOffset) {
    struct Shape {
        std::vector<std::string> patterns;
        std::string word;  // matches; a line's start must precede it
        bool at_line_start;
    };
    const std::vector<Shape> shapes = {
        {{"\x8f\xab\x8a\xfb"}, "\x8f\xab\x8a\xfb", false},
        {{"\x83\x61|\x82\xa0|\x81\x40"}, "\x81\x40", false},
        {{"[0-9]+[\x8c\xc2\x8c\x8f\x89\xf1\x96\x7b\x96\x87\x90\x6c\x93\xfa\x94\x4e\x95\x62]"}, "7\x95\x62", false},
        {{"[a-p][0-9]"}, "k7", false},
        {{"^[\x83\x40-\x83\x96]+ /"}, "\x83\x58\x83\x40 /", true},
        {{"ab", "^[\x83\x40-\x83\x96]+ /"}, "\x83\x58 /", true},
    };
    const std::vector<std::string> filler = {"z", "\x82\xa2", " ", "\x95\xa2", "\x83\x58", "q", "/", "\n"};
    Rng rng(7);
    for (const Shape& shape : shapes) {
        Compiled c(shape.patterns);
        ASSERT_EQ(c.status, SIFT_OK) << c.error.message;
        for (std::size_t k = 0; k < 300; k += 1 + k / 64) {
            std::string before;
            while (before.size() < k) before += filler[rng.below(filler.size())];
            if (shape.at_line_start && !before.empty()) before += "\n";
            std::string after;
            while (after.size() < 150) after += filler[rng.below(filler.size())];
            SCOPED_TRACE(shape.patterns[0] + " at " + std::to_string(before.size()));
            const std::string text = before + shape.word + after;
            EXPECT_EQ(c.match(text), union_of_lines(c, text));
            EXPECT_FALSE(c.match(text).empty());
            EXPECT_EQ(c.match(before + after), union_of_lines(c, before + after));
            EXPECT_EQ(match_flags(c, text, SIFT_CRLF), union_of_lines(c, text, SIFT_CRLF));
        }
    }
}

// A whole text that enters the same accepting states again and again, its
// patterns taken long before, leaves the scratch answering the next text as
// a fresh one does: with room for every state, in the least budget (clears
// on the way), and with more distinct accepts than a scan retires.
TEST(WholeText, RepeatedAcceptsLeaveTheNextTextsAnswer) {
    std::vector<std::string> words = {"to", "of", "the", "and", "in", "@zq"};  // the last never matches
    for (int i = 0; i < 1500; ++i) words.push_back("w" + std::to_string(i) + "x");
    for (const std::size_t n : {std::size_t{6}, words.size()}) {
        const std::vector<std::string> set(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
        Compiled probe_set(set);
        ASSERT_EQ(probe_set.status, SIFT_OK) << probe_set.error.message;
        sift_scratch* probe = nullptr;
        std::size_t least = 1;
        while (sift_scratch_new(probe_set.set, least, &probe) == SIFT_EBUDGET) least += 4096;
        sift_scratch_free(probe);
        for (const std::size_t budget : {std::size_t{0}, least}) {
            SCOPED_TRACE(std::to_string(n) + " patterns, budget " + std::to_string(budget));
            Compiled c(set, 0, budget);
            std::string busy;
            for (int i = 0; busy.size() < 200000; ++i) {
                busy += "to of the and in ";
                if (n > 6) busy += set[6 + static_cast<std::size_t>(i) % (n - 6)] + " ";
                if (i % 7 == 0) busy += "\n";
            }
            const std::string rare = std::string(300, 'z') + "\nzz the zz\n" + std::string(300, 'y') + "\n";
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(c.match(busy), union_of_lines(c, busy));
                EXPECT_EQ(c.match(rare), std::vector<std::uint32_t>{2});
            }
        }
    }
}

// A set whose patterns are found one by one: the common ones at the text's
// start, the last few only far on, through the literals searched once a few
// are missing, past near misses (a literal inside a double-byte character,
// on a line the pattern fails, cut short). The answer is the plain scan's:
// the same set with one more pattern that needs no pair, which leaves the
// automaton to run on every line.
TEST(WholeText, LastPatternsFoundThroughTheirLiterals) {
    struct Rare {
        std::string pattern, match;
        std::vector<std::string> misses;
    };
    const std::vector<Rare> rares = {
        {"\\(vs\\)", "(vs)", {"(vs", "(v s)", "vs)"}},
        {"err?no", "errno", {"errro", "erno\x83", "rno"}},
        {"[0-9]+\x94\x4e", "12\x94\x4e", {"\x94\x4e", "x\x94\x4e", "\x83\x94\x4e"}},
        {"\x8a\xbf\x8e\x9a", "\x8a\xbf\x8e\x9a", {"\x8a\xbf", "\x83\x8a\xbf\x8e\x9a", "\x8e\x9a"}},
        {"^ab+c$", "abbc", {"xabc", "abcx", "ab"}},
        {"x\x83\x41y", "x\x83\x41y", {"\x83x\x83\x41y", "x\x83\x41", "\x83\x41y"}},
        {"KERNEL", "kErnel", {"kerne", "kernal"}},
    };
    const std::vector<std::string> common = {"the", "[a-z]+ing", "\x82\xb7\x82\xe9", "^ +-[a-z]", "socket|pipe"};
    const std::vector<std::string> head_units = {"the ", "going ", "\x82\xb7\x82\xe9", "  -a", "pipe", "\n", "zz"};
    const std::vector<std::string> filler = {"z", "q ", "\x82\xa2", "\x95\xa2", "er", "(", ")", "1", "\n"};
    Rng rng(53);
    int found_late = 0;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::uint32_t flags = rng.below(3) == 0 ? SIFT_IGNORE_CASE : 0;
        std::vector<std::string> set;
        for (const std::string& p : common) {
            if (rng.below(3) != 0) set.push_back(p);
        }
        const std::size_t first_rare = set.size();
        std::vector<std::size_t> picked;
        for (std::size_t n = 1 + rng.below(5); picked.size() < n;) {
            const std::size_t r = rng.below(rares.size());
            if (std::find(picked.begin(), picked.end(), r) != picked.end()) continue;
            picked.push_back(r);
            set.push_back(rares[r].pattern);
        }
        std::string text = random_of(rng, head_units, 400) + "\n";
        // The rare patterns' matches, each on a line of its own or within
        // filler, some never, after stretches that pass the filter's window.
        for (std::size_t k = 0; k < picked.size() + 2; ++k) {
            const std::size_t stretch = rng.below(4) == 0 ? std::size_t{90} << 10 : rng.below(3000);
            for (const std::size_t until = text.size() + stretch; text.size() < until;) {
                const Rare& r = rares[picked[rng.below(picked.size())]];
                text += rng.below(20) == 0 ? r.misses[rng.below(r.misses.size())] : filler[rng.below(filler.size())];
            }
            const Rare& r = rares[picked[rng.below(picked.size())]];
            if (rng.below(3) != 0) text += rng.below(2) == 0 ? "\n" + r.match + "\n" : "q " + r.match;
        }
        std::vector<std::string> plain = set;
        plain.push_back("\x7f");
        Compiled c(set, flags), reference(plain, flags);
        ASSERT_EQ(c.status, SIFT_OK) << c.error.message;
        ASSERT_EQ(reference.status, SIFT_OK);
        std::vector<std::uint32_t> want = reference.match(text);
        want.erase(std::remove(want.begin(), want.end(), static_cast<std::uint32_t>(set.size())), want.end());
        EXPECT_EQ(c.match(text), want);
        EXPECT_EQ(c.match(text), want) << "the same scratch again";
        EXPECT_EQ(match_flags(c, text, SIFT_CRLF), union_of_lines(c, text, SIFT_CRLF));
        found_late += want.size() > first_rare ? 1 : 0;
    }
    EXPECT_GT(found_late, 30);  // most sets find some rare pattern
}

// With SIFT_CRLF every face answers as on the text with each CR LF made a
// LF, the offsets being the original's; on one scratch, in turn with scans
// without the flag.
TEST(Crlf, AnswersAsTheTextWithoutTheCrs) {
    const std::vector<std::string> patterns = {"a$", "^a", "^$", "a.$", "\x83$", "b\r", "[^x]$", "\r$",
                                               "a.*b", "^.*$", "x", "\x83\x40", "^\x83"};
    const std::vector<std::string> units = {"a", "b", "x", "\r", "\r\n", "\n", "\x83", "\x83\x40", "\r\r\n",
                                            "xxxxxxxxxxxxxxxxxxxxxxxx", "a\x83\r\n"};
    Rng rng(21);
    for (int i = 0; i < 150; ++i) {
        std::vector<std::string> set;
        for (std::size_t n = 1 + rng.below(3); n > 0; --n) set.push_back(patterns[rng.below(patterns.size())]);
        Compiled c(set);
        ASSERT_EQ(c.status, SIFT_OK);
        // The least budget: clears and the NFA simulation see the CRs too.
        sift_scratch* probe = nullptr;
        std::size_t least = 1;
        while (sift_scratch_new(c.set, least, &probe) == SIFT_EBUDGET) least += 256;
        sift_scratch_free(probe);
        Compiled small(set, 0, least);
        std::string text;
        for (std::size_t n = rng.below(30); n > 0; --n) text += units[rng.below(units.size())];
        const Stripped s = strip_crlf(text);
        SCOPED_TRACE("case " + std::to_string(i));
        for (const std::uint32_t flags : {0u, unsigned{SIFT_PATTERNS}, unsigned{SIFT_INVERT},
                                          unsigned{SIFT_TERMINATED | SIFT_PATTERNS}}) {
            SCOPED_TRACE("flags " + std::to_string(flags));
            const std::string want = show(unstrip(c.lines(s.text, flags), s, text));
            EXPECT_EQ(show(c.lines(text, flags | SIFT_CRLF)), want);
            EXPECT_EQ(show(small.lines(text, flags | SIFT_CRLF)), want);
            EXPECT_EQ(show(stream_lines(small, text, flags | SIFT_CRLF, 2)), want);
            EXPECT_EQ(show(batch_lines(c, text, flags | SIFT_CRLF)), want);
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
                EXPECT_EQ(show(stream_lines(c, text, flags | SIFT_CRLF, piece)), want) << "piece " << piece;
            }
        }
        EXPECT_EQ(match_flags(c, text, SIFT_CRLF), c.match(s.text));
        EXPECT_EQ(match_flags(c, text, SIFT_CRLF | SIFT_TERMINATED), match_flags(c, s.text, SIFT_TERMINATED));
        EXPECT_EQ(match_flags(c, text, 0), c.match(text));
    }
}

TEST(Crlf, SpansEndBeforeTheCr) {
    Compiled c({"a\r?", "\r"});
    std::vector<sift_span> out(8);
    std::size_t n = 0;
    ASSERT_EQ(sift_spans_flags(c.set, c.scratch, "a\r\n", 3, SIFT_CRLF, out.data(), out.size(), &n), SIFT_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].end, 1u);
    ASSERT_EQ(sift_spans_flags(c.set, c.scratch, "a\r", 2, SIFT_CRLF, out.data(), out.size(), &n), SIFT_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].end, 2u);  // no LF: the CR is a character
    ASSERT_EQ(sift_spans_flags(c.set, c.scratch, "a\r\n", 3, 0, out.data(), out.size(), &n), SIFT_OK);
    EXPECT_EQ(out[0].end, 2u);
    EXPECT_EQ(sift_spans_flags(c.set, c.scratch, "a", 1, SIFT_PATTERNS, out.data(), out.size(), &n), SIFT_EINVAL);
}

// sift_match_flags: a final 0x0A adds no empty line with SIFT_TERMINATED.
// ---- The required-literal prefilter ----

// A set of up to three patterns with required literals is scanned only on
// the lines that hold one; the same patterns padded to four by a pattern
// that never matches are scanned whole. Both must answer alike, on texts
// where a literal stands inside a double-byte character, under ignore-case,
// on long texts whose literals are rare and dense, and with every flag.
TEST(Prefilter, PassedLinesKeepTheirNumbersAndRanges) {
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        std::uint32_t flags;
        const char* want;
    };
    const Case cases[] = {
        // A required literal; a needed pair ("[0-9]+" then a double-byte counter).
        {{"fd"}, "ab\nxfd\n\nfd", 0, "[1 3-6][3 8-10]"},
        {{"fd"}, "ab\nxfd\n\nfd", SIFT_INVERT, "[0 0-2][2 7-7]"},
        {{"fd"}, "ab\nxfd\n", SIFT_INVERT, "[0 0-2][2 7-7]"},
        {{"fd"}, "ab\nxfd\n", SIFT_INVERT | SIFT_TERMINATED, "[0 0-2]"},
        {{"fd"}, "ab\r\nfd\r\nc\r", SIFT_INVERT | SIFT_CRLF, "[0 0-2][2 8-10]"},
        {{"fd"}, "", SIFT_INVERT | SIFT_TERMINATED, "[0 0-0]"},
        {{"[0-9]+\x94N"}, "a\n12\x94N\nb 7\n", 0, "[1 2-6]"},
        {{"[0-9]+\x94N"}, "a\n12\x94N\nb 7\n", SIFT_INVERT, "[0 0-1][2 7-10][3 11-11]"},
        {{"[0-9]+\x94N", "x[0-9]"}, "x\n\n1\x94N x1", SIFT_PATTERNS, "[2 3-9 p0 p1]"},
        // Former bugs.
        // A pattern that spells a 0x0A: the literal search passed over a
        // line end that it stopped at without counting it.
        {{"\n\x7f", "fd"}, "a\ndfd", 0, "[1 2-5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " flags " + std::to_string(c.flags));
        Compiled s(c.patterns);
        ASSERT_EQ(s.status, SIFT_OK);
        EXPECT_EQ(show(s.lines(c.text, c.flags)), c.want);
    }
}

TEST(Prefilter, AnswersAsTheUnfilteredSet) {
    // Literals of up to a word's bytes and past it, which a hit compares
    // as a word and then byte by byte.
    const std::vector<std::string> literals = {"fd", "FD", "\x8f\xab", "\x8f\xab\x8a\xfb", " /", "RFC", "d",
                                               "\x83\x66", "fdatasync", "Fdatasy"};
    const std::vector<std::string> around = {"a", "[ab]", ".", "*", "+", "?", "(", ")", "|", "^", "$", "[0-9]",
                                             " ?", ".*", "\x83\x40"};
    const std::vector<std::string> text_units = {"f", "d", "fd", "FD", "Fd", "\x83", "\x83" "fd", "\x8f\xab",
                                                 "\x8a\xfb", "\x8f\xab\x8a\xfb", " /", "RFC", "rfc 7", "9", "a",
                                                 "b", "\n", "\n", "\r\n", "\r", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                                                 "\x82\xa0\x82\xa0", "\x83\x66", "\x81", "fdatasync",
                                                 "FDATASYNC", "fdatasyn", "fdatasy"};
    const std::string never = "\x7f\x7f\x7f\x7f\x7f\x7f";
    Rng rng(31);
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::uint32_t cflags = rng.below(3) == 0 ? SIFT_IGNORE_CASE : 0;
        std::vector<std::string> set;
        for (std::size_t k = 0, n = 1 + rng.below(3); k < n; ++k) {
            std::string p = random_of(rng, around, 2) + literals[rng.below(literals.size())];
            if (rng.below(2) == 0) p += literals[rng.below(literals.size())];
            p += random_of(rng, around, 2);
            set.push_back(p);
        }
        // Four patterns or more have no literal prefilter: padded with a
        // pattern that never matches, the lines are found by the needed
        // pairs; with one more that needs none, by the automaton alone.
        std::vector<std::string> padded = set;
        while (padded.size() < 4) padded.push_back(never);
        std::vector<std::string> unfiltered = padded;
        unfiltered.push_back("\x7f");
        Compiled filtered(set, cflags), paired(padded, cflags), whole(unfiltered, cflags);
        if (filtered.status != SIFT_OK) continue;  // a random pattern that does not compile
        ASSERT_EQ(paired.status, SIFT_OK);
        ASSERT_EQ(whole.status, SIFT_OK);
        // Long texts: mostly filler with rare literals, or dense ones.
        const std::size_t max = rng.below(2) == 0 ? 40 : 900;
        const std::string text = random_of(rng, text_units, max);
        auto head = [&](std::vector<std::uint32_t> v) {
            v.erase(std::remove_if(v.begin(), v.end(), [&](std::uint32_t p) { return p >= set.size(); }), v.end());
            return v;
        };
        for (const std::uint32_t f : {0u, unsigned{SIFT_TERMINATED}, unsigned{SIFT_CRLF}}) {
            const std::vector<std::uint32_t> want = head(match_flags(whole, text, f));
            EXPECT_EQ(match_flags(filtered, text, f), want) << "flags " << f;
            EXPECT_EQ(head(match_flags(paired, text, f)), want) << "flags " << f;
        }
        const std::size_t piece = 1 + rng.below(rng.below(2) == 0 ? 8 : 300);
        for (const std::uint32_t f : {0u, unsigned{SIFT_PATTERNS}, unsigned{SIFT_INVERT}, unsigned{SIFT_CRLF},
                                      unsigned{SIFT_PATTERNS | SIFT_TERMINATED | SIFT_CRLF},
                                      unsigned{SIFT_INVERT | SIFT_TERMINATED | SIFT_CRLF}}) {
            SCOPED_TRACE("flags " + std::to_string(f) + " piece " + std::to_string(piece));
            const std::string want = show(whole.lines(text, f));  // the padding never matches
            for (Compiled* c : {&filtered, &paired}) {
                EXPECT_EQ(show(c->lines(text, f)), want);
                EXPECT_EQ(show(batch_lines(*c, text, f)), want);
                EXPECT_EQ(show(stream_lines(*c, text, f, piece)), want);
            }
        }
        // One call per line, as a caller that splits the text itself.
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = text.find('\n', start);
            const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            ASSERT_EQ(filtered.match(line), head(whole.match(line))) << "line at " << start;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
}

// Long texts whose candidate lines come in dense and sparse stretches of
// tens or hundreds of kilobytes, so that a line scan alternates between
// filtering and scanning stretches whole: every line keeps its answer, its
// number and its range, as the set without a filter gives them.
TEST(Prefilter, DenseAndSparseStretchesKeepEveryLine) {
    Rng rng(47);
    std::string text;
    while (text.size() < (std::size_t{3} << 20)) {
        const bool dense = rng.below(2) == 0;
        const std::size_t stretch = (std::size_t{1} + rng.below(300)) << 10;
        for (const std::size_t to = text.size() + stretch; text.size() < to;) {
            std::string line(1 + rng.below(70), 'a');
            for (char& c : line) c = "abcdefgh "[rng.below(9)];
            if (dense || rng.below(100) == 0) {
                const std::size_t at = rng.below(line.size());
                line.insert(at, rng.below(2) == 0 ? " /x" : "fdatasync");
                if (rng.below(2) == 0) line.insert(0, "\x83\x40");
            }
            text += line + "\n";
        }
    }
    const std::string never = "\x7f\x7f\x7f\x7f";
    for (const std::vector<std::string>& set :
         {std::vector<std::string>{"^\x83\x40+[a-h ]* /x"}, std::vector<std::string>{"fdatasync"},
          std::vector<std::string>{"^\x83\x40+[a-h ]* /x", "fdatasync"},
          std::vector<std::string>{"^\x83\x40", "sync", never, never}}) {
        SCOPED_TRACE(set[0]);
        std::vector<std::string> unfiltered = set;
        while (unfiltered.size() < 4) unfiltered.push_back(never);
        unfiltered.push_back("\x7f");
        Compiled filtered(set), whole(unfiltered);
        ASSERT_EQ(filtered.status, SIFT_OK);
        ASSERT_EQ(whole.status, SIFT_OK);
        for (const std::uint32_t f : {0u, unsigned{SIFT_INVERT}, unsigned{SIFT_PATTERNS | SIFT_TERMINATED}}) {
            const std::string want = show(whole.lines(text, f));
            EXPECT_EQ(show(filtered.lines(text, f)), want) << "flags " << f;
            EXPECT_EQ(show(batch_lines(filtered, text, f, 4096, 1 << 16)), want) << "flags " << f;
            EXPECT_EQ(show(stream_lines(filtered, text, f, 700000)), want) << "flags " << f;
        }
    }
}

TEST(MatchFlags, TerminatedTextsHaveNoEmptyLastLine) {
    struct Case {
        const char* pattern;
        const char* text;
        std::uint32_t flags;
        bool matches;
    };
    const Case cases[] = {
        {"^$", "a\n", 0, true},
        {"^$", "a\n", SIFT_TERMINATED, false},
        {"^$", "a\n\n", SIFT_TERMINATED, true},
        {"^$", "", SIFT_TERMINATED, true},
        {"^$", "a\r\n", SIFT_TERMINATED | SIFT_CRLF, false},
        {"^a$", "a\r\n", SIFT_CRLF, true},
        {"^a$", "a\r\n", 0, false},
        {"^a$", "a\r", SIFT_CRLF, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.pattern) + " flags " + std::to_string(k.flags));
        Compiled c({k.pattern});
        const std::string text = k.text;
        EXPECT_EQ(match_flags(c, text, k.flags).size(), k.matches ? 1u : 0u);
    }
    Compiled c({"a"});
    std::uint64_t bits = 0;
    EXPECT_EQ(sift_match_flags(c.set, c.scratch, "a", 1, SIFT_INVERT, &bits), SIFT_EINVAL);
}

TEST(Stream, EveryPieceSizeEqualsTheWholeText) {
    Rng rng(3);
    for (int i = 0; i < 40; ++i) {
        const std::vector<std::string> set = random_set(rng);
        Compiled s(set);
        const std::string text = random_of(rng, kTextUnits, 120);
        for (const std::uint32_t flags : {unsigned{SIFT_PATTERNS}, unsigned{SIFT_INVERT | SIFT_TERMINATED}}) {
            const std::vector<Line> want = s.lines(text, flags);
            {
                std::vector<StreamLine> got;
                sift_stream* st = nullptr;
                ASSERT_EQ(sift_stream_new(s.set, s.scratch, flags, collect_stream, &got, &st), SIFT_OK);
                std::vector<std::uint64_t> bits(1);
                EXPECT_EQ(sift_match(s.set, s.scratch, "a", 1, bits.data()), SIFT_EINVAL);  // the stream holds it
                sift_stream_free(st);
            }
            for (std::size_t piece = 1; piece <= text.size() + 1; ++piece) {
                ASSERT_EQ(show(stream_lines(s, text, flags, piece, true)), show(want)) << "piece " << piece;
            }
        }
    }
}

TEST(Stream, LongerLineThanTheBudgetKeepsItsAnswer) {
    Compiled s({"needle$", "x"}, 0, 0);
    sift_scratch* small = nullptr;
    std::size_t least = 1;
    while (sift_scratch_new(s.set, least, &small) == SIFT_EBUDGET) least += 1024;
    sift_scratch_free(small);
    ASSERT_EQ(sift_scratch_new(s.set, least + 4096, &small), SIFT_OK);
    std::vector<StreamLine> got;
    sift_stream* st = nullptr;
    ASSERT_EQ(sift_stream_new(s.set, small, SIFT_PATTERNS, collect_stream, &got, &st), SIFT_OK);
    const std::string chunk(4096, 'y');
    for (int i = 0; i < 256; ++i) ASSERT_EQ(sift_stream_feed(st, chunk.data(), chunk.size()), SIFT_OK);
    ASSERT_EQ(sift_stream_feed(st, "needle\nx", 8), SIFT_OK);
    ASSERT_EQ(sift_stream_finish(st), SIFT_OK);
    sift_stream_free(st);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].line.end, 256u * 4096 + 6);
    EXPECT_EQ(got[0].line.patterns, std::vector<std::uint32_t>{0});
    EXPECT_FALSE(got[0].has_bytes);
    EXPECT_TRUE(got[1].has_bytes);
    sift_stats stats{};
    sift_scratch_stats(small, &stats);
    EXPECT_LE(stats.bytes, stats.budget);
    sift_scratch_free(small);
}

// ---- Spans ----

// The plain reference: from each character boundary the longest end at
// which some pattern matches exactly, through whole-line matches of the
// anchored patterns.
std::vector<sift_span> reference_spans(const std::vector<std::string>& set, const std::string& line) {
    std::vector<std::string> anchored;
    for (const std::string& p : set) anchored.push_back("^(" + p + ")$");
    Compiled whole(anchored);
    std::vector<std::size_t> bounds;
    for (std::size_t i = 0; i < line.size();) {
        bounds.push_back(i);
        i += (static_cast<std::uint8_t>(line[i]) >= 0x81 && (static_cast<std::uint8_t>(line[i]) <= 0x9F || static_cast<std::uint8_t>(line[i]) >= 0xE0) &&
              static_cast<std::uint8_t>(line[i]) <= 0xFC && i + 1 < line.size())
                 ? 2
                 : 1;
    }
    bounds.push_back(line.size());
    std::vector<sift_span> out;
    for (std::size_t b = 0; b + 1 < bounds.size();) {
        bool found = false;
        for (std::size_t e = bounds.size() - 1; e > b && !found; --e) {
            const auto m = whole.match(line.substr(bounds[b], bounds[e] - bounds[b]));
            if (!m.empty()) {
                out.push_back(sift_span{bounds[b], bounds[e], m[0]});
                found = true;
                b = e;
            }
        }
        if (!found) ++b;
    }
    return out;
}

std::string show(const std::vector<sift_span>& v) {
    std::string s;
    for (const auto& x : v) s += "[" + std::to_string(x.start) + "-" + std::to_string(x.end) + " p" + std::to_string(x.pattern) + "]";
    return s;
}

TEST(Spans, KnownAnswers) {
    Compiled s({"ab*", "b+", "^x", "y$", "a*"});
    ASSERT_EQ(s.status, SIFT_OK);
    EXPECT_EQ(show(s.spans("xabbbcbby")), "[0-1 p2][1-5 p0][6-8 p1][8-9 p3]");
    EXPECT_EQ(show(s.spans("yxy")), "[2-3 p3]");
    Compiled w({"b)|(c"});
    EXPECT_EQ(show(w.spans("cxb")), "[0-3 p0]");
    Compiled d({"\x82\xa0."});
    EXPECT_EQ(show(d.spans("\x82\xa0\x82\xa0\x82\xa0")), "[0-4 p0]");
    EXPECT_EQ(show(d.spans("a\x82\xa0\x82")), "[1-4 p0]");  // the lone lead byte is one character
}

TEST(Spans, AgainstPlainReference) {
    Rng rng(17);
    const std::vector<std::string> units = {"a", "b", ".", "*", "+", "?", "|", "(", ")", "[ab]", "\x82\xa0", "\x83\x61"};
    for (int i = 0; i < 300; ++i) {
        std::vector<std::string> set;
        for (;;) {
            set.clear();
            for (std::size_t k = 0, n = 1 + rng.below(3); k < n; ++k) set.push_back(random_of(rng, units, 5));
            Compiled probe(set);
            // A ")" that closes a pattern's own group makes it a whole-line
            // pattern, whose span is the line: the reference is for the rest.
            bool early = false;
            for (const std::string& p : set) {
                int depth = 0;
                for (const char ch : p) early = early || (depth += ch == '(' ? 1 : ch == ')' ? -1 : 0) < 0;
            }
            if (probe.status == SIFT_OK && !early) break;
        }
        Compiled s(set);
        const std::string line = random_of(rng, {"a", "b", "\x82\xa0", "\x83\x61", "\x81"}, 10);
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(show(s.spans(line)), show(reference_spans(set, line)));
    }
}

// ---- Threads and bad arguments ----

TEST(Threads, TwoThreadsShareOneSet) {
    std::vector<std::string> pats = {"a[bc]+d", "\x82\xa0.*x", "^zz", "q$"};
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (const auto& p : pats) {
        ptrs.push_back(p.c_str());
        lens.push_back(p.size());
    }
    sift_set* set = nullptr;
    ASSERT_EQ(sift_compile(ptrs.data(), lens.data(), ptrs.size(), 0, &set, nullptr), SIFT_OK);
    std::string text;
    Rng rng(9);
    for (int i = 0; i < 200000; ++i) text += std::vector<std::string>{"a", "b", "c", "d", "\x82\xa0", "x", "z", "q", "\n"}[rng.below(9)];
    auto count_lines = [&](std::size_t* out) {
        sift_scratch* sc = nullptr;
        if (sift_scratch_new(set, 1 << 16, &sc) != SIFT_OK) return;
        *out = 0;
        auto inc = [](const sift_line*, void* ctx) { ++*static_cast<std::size_t*>(ctx); return 0; };
        for (int k = 0; k < 5; ++k) sift_lines(set, sc, text.data(), text.size(), 0, inc, out);
        sift_scratch_free(sc);
    };
    std::size_t a = 1, b = 2, c = 3;
    count_lines(&c);
    std::thread t1(count_lines, &a), t2(count_lines, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(a, c);
    EXPECT_EQ(b, c);
    sift_set_free(set);
}

TEST(Arguments, NullsAndMismatchesAreRefused) {
    Compiled s({"a"});
    Compiled other({"b"});
    std::uint64_t bits = 0;
    std::size_t n = 0;
    EXPECT_EQ(sift_compile(nullptr, nullptr, 1, 0, nullptr, nullptr), SIFT_EINVAL);
    const char* null_pattern = nullptr;
    sift_set* set = nullptr;
    EXPECT_EQ(sift_compile(&null_pattern, nullptr, 1, 0, &set, nullptr), SIFT_EINVAL);
    EXPECT_EQ(sift_compile(nullptr, nullptr, 0, 99, &set, nullptr), SIFT_EINVAL);
    EXPECT_EQ(sift_scratch_new(nullptr, 0, nullptr), SIFT_EINVAL);
    EXPECT_EQ(sift_match(nullptr, s.scratch, "a", 1, &bits), SIFT_EINVAL);
    EXPECT_EQ(sift_match(s.set, other.scratch, "a", 1, &bits), SIFT_EWRONGSET);
    EXPECT_EQ(sift_match(s.set, s.scratch, nullptr, 1, &bits), SIFT_EINVAL);
    EXPECT_EQ(sift_match(s.set, s.scratch, nullptr, 0, &bits), SIFT_OK);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(sift_lines(s.set, s.scratch, "a", 1, 0, nullptr, nullptr), SIFT_EINVAL);
    EXPECT_EQ(sift_lines(s.set, s.scratch, "a", 1, 64, Compiled::collect, nullptr), SIFT_EINVAL);
    EXPECT_EQ(sift_spans(s.set, s.scratch, "a", 1, nullptr, 0, &n), SIFT_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(sift_spans(s.set, s.scratch, "a", 1, nullptr, 0, nullptr), SIFT_EINVAL);
    EXPECT_EQ(sift_stream_feed(nullptr, "a", 1), SIFT_EINVAL);
    EXPECT_EQ(sift_stream_finish(nullptr), SIFT_EINVAL);
    EXPECT_EQ(sift_scratch_stats(nullptr, nullptr), SIFT_EINVAL);
    sift_stream_free(nullptr);
    sift_scratch_free(nullptr);
    sift_set_free(nullptr);
    // A callback that calls back into its own scratch is refused.
    struct Ctx {
        Compiled* s;
        int inner;
    } ctx{&s, 0};
    auto reenter = [](const sift_line*, void* c) {
        auto* x = static_cast<Ctx*>(c);
        std::uint64_t b = 0;
        x->inner = sift_match(x->s->set, x->s->scratch, "a", 1, &b);
        return 0;
    };
    EXPECT_EQ(sift_lines(s.set, s.scratch, "a", 1, 0, reenter, &ctx), SIFT_OK);
    EXPECT_EQ(ctx.inner, SIFT_EINVAL);
}

}  // namespace
