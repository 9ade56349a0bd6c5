// The set face through its C header: the pattern language on whole texts,
// lines, batches, spans and streams, big sets, small budgets and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

TEST(Lines, BatchEqualsCallbacks) {
    Rng rng(5);
    Compiled s({"a", "b.", "^c", "d$"});
    ASSERT_EQ(s.status, SIFT_OK);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "abcd\n"[rng.below(5)];
    for (const std::uint32_t flags : {0u, unsigned{SIFT_PATTERNS}, unsigned{SIFT_INVERT}, unsigned{SIFT_PATTERNS | SIFT_TERMINATED}}) {
        const std::vector<Line> want = s.lines(text, flags);
        for (const std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            std::vector<Line> got;
            sift_cursor cursor{};
            std::vector<sift_line_record> recs(cap);
            std::vector<std::uint32_t> pats(4 * cap);
            for (int guard = 0; cursor.done == 0 && guard < 100000; ++guard) {
                std::size_t n = 0;
                ASSERT_EQ(sift_lines_batch(s.set, s.scratch, text.data(), text.size(), flags, &cursor, recs.data(),
                                           cap, pats.data(), pats.size(), &n),
                          SIFT_OK);
                for (std::size_t i = 0; i < n; ++i) {
                    const auto& r = recs[i];
                    got.push_back(Line{r.index, r.start, r.end,
                                       std::vector<std::uint32_t>(pats.begin() + r.first_pattern,
                                                                  pats.begin() + r.first_pattern + r.count)});
                }
            }
            EXPECT_EQ(show(got), show(want)) << "flags " << flags << " cap " << cap;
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

std::vector<Line> stream_lines(Compiled& c, const std::string& text, std::uint32_t flags, std::size_t piece) {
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
        // A line longer than a small scratch holds comes without its bytes.
        if (l.has_bytes) {
            EXPECT_EQ(l.bytes, text.substr(l.line.start, l.line.end - l.line.start));
        }
        out.push_back(l.line);
    }
    return out;
}

std::vector<Line> batch_lines(Compiled& c, const std::string& text, std::uint32_t flags) {
    std::vector<Line> out;
    sift_cursor cur{};
    std::vector<sift_line_record> recs(2);
    std::vector<std::uint32_t> pats(64);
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

std::vector<std::uint32_t> match_flags(Compiled& c, const std::string& text, std::uint32_t flags) {
    std::vector<std::uint64_t> bits((c.count + 63) / 64 + 1, ~0ull);
    EXPECT_EQ(sift_match_flags(c.set, c.scratch, text.data(), text.size(), flags, bits.data()), SIFT_OK);
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < c.count; ++i)
        if ((bits[i / 64] >> (i % 64) & 1) != 0) out.push_back(i);
    return out;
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
            for (std::size_t piece = 1; piece <= text.size() + 1; ++piece) {
                std::vector<StreamLine> got;
                sift_stream* st = nullptr;
                ASSERT_EQ(sift_stream_new(s.set, s.scratch, flags, collect_stream, &got, &st), SIFT_OK);
                std::vector<std::uint64_t> bits(1);
                EXPECT_EQ(sift_match(s.set, s.scratch, "a", 1, bits.data()), SIFT_EINVAL);  // the stream holds it
                for (std::size_t at = 0; at < text.size(); at += piece) {
                    ASSERT_EQ(sift_stream_feed(st, text.data() + at, std::min(piece, text.size() - at)), SIFT_OK);
                }
                ASSERT_EQ(sift_stream_finish(st), SIFT_OK);
                sift_stream_free(st);
                std::vector<Line> lines;
                for (const StreamLine& l : got) {
                    lines.push_back(l.line);
                    ASSERT_TRUE(l.has_bytes);
                    EXPECT_EQ(l.bytes, text.substr(l.line.start, l.line.end - l.line.start));
                }
                ASSERT_EQ(show(lines), show(want)) << "piece " << piece;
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
