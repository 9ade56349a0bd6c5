// The compiler: the wrapping of normalisation, the tokens and class-table
// runs of the lexer, the node layouts of the combine operations, the errors
// with the patterns that raise them, and the table limits.
#include <string>
#include <vector>

#include "unit_support.h"

namespace sift_test {
namespace {

using namespace sift;

class CompileTest : public LibraryTest {};

// ---- Normalisation ----

std::vector<int> codes_of(const char* ascii) {
    std::vector<int> out;
    for (const char* p = ascii; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

// Copies the codes up to the 0 that ends the buffer, without that 0. The pattern passes as a C
// string, so a NUL byte inside it would cut it short.
std::vector<int> normalised(const std::string& pattern) {
    CodeBuffer buf = normalise_pattern(pattern.c_str());
    std::vector<int> out;
    for (const CharCode* p = buf.get(); *p != 0; ++p) out.push_back(*p);
    return out;
}

struct WrapCase {
    std::string pattern;
    int fold;
    std::vector<int> codes;
};

// An unanchored pattern is put between ".*(" and ").*"; a leading "^" drops the front ".*" and a
// final "$" the back one, and the anchor itself vanishes. Elsewhere both characters stay as
// literals. The second byte of 0x8361 equals 'a' but belongs to a double-byte character, so
// folding leaves it alone.
TEST_F(CompileTest, NormalisationWrapsAndFolds) {
    const WrapCase cases[] = {
        {"abc", 0, codes_of(".*(abc).*")},
        {"^abc", 0, codes_of("(abc).*")},
        {"abc$", 0, codes_of(".*(abc)")},
        {"^abc$", 0, codes_of("(abc)")},
        {"^", 0, codes_of("().*")},
        {"$", 0, codes_of(".*()")},
        {"^$", 0, codes_of("()")},
        {"a^b$c", 0, codes_of(".*(a^b$c).*")},
        {"", 0, codes_of(".*().*")},
        {"abc", 1, codes_of(".*(ABC).*")},
        {"\x83\x61", 1, {'.', '*', '(', 0x8361, ')', '.', '*'}},
        {"\x82\xa0\x82\xa2", 0, {'.', '*', '(', 0x82A0, 0x82A2, ')', '.', '*'}},
        // A lead byte is paired with whatever follows it; a last lead byte is dropped.
        {"a\x81\x0a", 0, {'.', '*', '(', 'a', 0x810A, ')', '.', '*'}},
        {"ab\x81", 0, codes_of(".*(ab).*")},
        // A "$" that is the second byte of a double-byte character is no anchor.
        {"\x81$", 0, {'.', '*', '(', 0x8124, ')', '.', '*'}},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pattern));
        // Folding is library state, not an argument of the normaliser, so every row sets it, 0
        // included; otherwise a folding row would affect those after it.
        REIGNORECASE(static_cast<std::int16_t>(c.fold));
        EXPECT_EQ(normalised(c.pattern), c.codes);
    }
}

TEST_F(CompileTest, NormalisationRefusesOverlongPatterns) {
    // The limit counts the bytes of the pattern as given; the six further codes are the ".*(" and
    // ").*" put round it.
    EXPECT_EQ(normalised(std::string(MAX_PATTERN_BYTES, 'a')).size(),
              static_cast<std::size_t>(MAX_PATTERN_BYTES + 6));  // and the terminator
    const std::string overlong(MAX_PATTERN_BYTES + 1, 'a');
    EXPECT_EQ(abort_code([&] { normalised(overlong); }), RE_ENOMEM);
}

// ---- Tokens ----

struct Tok {
    int token;
    int value;  // for TOK_CHAR and the class tokens; -1 otherwise
    bool operator==(const Tok&) const = default;
};

void PrintTo(const Tok& t, std::ostream* os) { *os << "{" << t.token << "," << t.value << "}"; }

// Runs the lexer over the normalised pattern until TOK_END, which is kept as the last element. The
// lexer's value is read only after tokens that carry one; the rest get -1, so comparisons do not
// depend on a leftover value. Bracket expressions add runs to the class table, so call set_reset
// first where the run index matters.
std::vector<Tok> tokens_of(const std::string& pattern) {
    CodeBuffer buf = normalise_pattern(pattern.c_str());
    Lexer lexer{program(), buf.get()};
    std::vector<Tok> out;
    for (;;) {
        const int t = lexer.next_token();
        const bool valued = t == TOK_CHAR || t == TOK_CLASS || t == TOK_NCLASS;
        out.push_back({t, valued ? lexer.value : -1});
        if (t == TOK_END) return out;
    }
}

Tok C(int v) { return {TOK_CHAR, v}; }
const Tok ANY{TOK_ANY, -1}, STAR{TOK_STAR, -1}, OPEN{TOK_OPEN, -1}, CLOSE{TOK_CLOSE, -1},
    OR{TOK_OR, -1}, PLUS{TOK_PLUS, -1}, QUEST{TOK_QUEST, -1}, END{TOK_END, -1};

// Wraps the tokens of an unanchored pattern.
std::vector<Tok> wrapped(std::vector<Tok> inner) {
    std::vector<Tok> out = {ANY, STAR, OPEN};
    out.insert(out.end(), inner.begin(), inner.end());
    out.insert(out.end(), {CLOSE, ANY, STAR, END});
    return out;
}

struct TokenCase {
    std::string pattern;
    int fold;
    std::vector<Tok> tokens;
};

// Anchors are taken off the whole pattern before the parentheses go round the rest, so "^a|b$"
// anchors both alternatives: its tokens are those of "(a|b)" with no ".*" on either side. A final
// "$" after two backslashes is an anchor again, as the first backslash escapes the second.
TEST_F(CompileTest, Tokens) {
    const TokenCase cases[] = {
        {"a.b*c+d?", 0, wrapped({C('a'), ANY, C('b'), STAR, C('c'), PLUS, C('d'), QUEST})},
        {"^a|b$", 0, {OPEN, C('a'), OR, C('b'), CLOSE, END}},
        {"a^b$c]-", 0, wrapped({C('a'), C('^'), C('b'), C('$'), C('c'), C(']'), C('-')})},
        {"[abc]", 0, wrapped({{TOK_CLASS, 0}})},
        {"[^a]", 0, wrapped({{TOK_NCLASS, 0}})},
        {"\x82\xa0", 0, wrapped({C(0x82A0)})},
        // Escapes.
        {"\\(\\.\\\\", 0, wrapped({C('('), C('.'), C('\\')})},
        {"\\f\\t\\b\\v\\n", 0, wrapped({C(12), C(9), C(8), C(11), C(10)})},
        {"\\\x83\x5c", 0, wrapped({C(0x835C)})},
        {"\\N\\T", 0, wrapped({C('N'), C('T')})},
        // Under folding the escape letters keep their meaning; other escaped
        // letters fold.
        {"\\t\\n\\q", 1, wrapped({C(9), C(10), C('Q')})},
        // The end anchor: an escaped final "$" is a literal one, counted in
        // characters, so the 0x5C second byte of 0x835C escapes nothing.
        {"a\\$", 0, wrapped({C('a'), C('$')})},
        {"a\\\\$", 0, {ANY, STAR, OPEN, C('a'), C('\\'), CLOSE, END}},
        {"\x83\x5c$", 0, {ANY, STAR, OPEN, C(0x835C), CLOSE, END}},
        {"\\\x83\x5c$", 0, {ANY, STAR, OPEN, C(0x835C), CLOSE, END}},
        {"\x81$", 0, wrapped({C(0x8124)})},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pattern));
        REIGNORECASE(static_cast<std::int16_t>(c.fold));
        // Empties the class table, so that the run of a bracket expression starts at index 0, the
        // value its token is expected to carry.
        set_reset();
        EXPECT_EQ(tokens_of(c.pattern), c.tokens);
    }
}

// ---- Class-table runs ----

struct Entry {
    int kind, lo, hi;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.kind << "," << e.lo << "," << e.hi << "}";
}

Entry S(int c) { return {CLASS_SINGLE, c, 0}; }
Entry R(int lo, int hi) { return {CLASS_RANGE, lo, hi}; }

struct BracketCase {
    std::string pattern;
    int fold;
    int token;
    std::vector<Entry> members;  // the run without its CLASS_END
};

// A "]" straight after "[" or "[^" is a member, and so is a "-" that is first, last or escaped. A
// reversed range such as "[z-a]" is stored as written, not refused. Where a backslash is the upper
// bound of a range, the "]" after it closes the class.
TEST_F(CompileTest, BracketExpressions) {
    const BracketCase cases[] = {
        {"[abc]", 0, TOK_CLASS, {S('a'), S('b'), S('c')}},
        {"[^a-z0]", 0, TOK_NCLASS, {R('a', 'z'), S('0')}},
        {"[]a]", 0, TOK_CLASS, {S(']'), S('a')}},
        {"[^]a]", 0, TOK_NCLASS, {S(']'), S('a')}},
        {"[a-]", 0, TOK_CLASS, {S('a'), S('-')}},
        {"[-a]", 0, TOK_CLASS, {S('-'), S('a')}},
        {"[\\]]", 0, TOK_CLASS, {S(']')}},
        {"[a\\-z]", 0, TOK_CLASS, {S('a'), S('-'), S('z')}},
        {"[z-a]", 0, TOK_CLASS, {R('z', 'a')}},
        // Range bounds are taken as they stand, never as escapes.
        {"[a-\\]", 0, TOK_CLASS, {R('a', '\\')}},
        // Only backslash n is translated inside brackets.
        {"[\\n\\t]", 0, TOK_CLASS, {S(10), S('t')}},
        {"[\\t\\n]", 1, TOK_CLASS, {S('T'), S(10)}},
        {"[a-z]", 1, TOK_CLASS, {R('A', 'Z')}},
        {"[\x82\xa0-\x82\xf1]", 0, TOK_CLASS, {R(0x82A0, 0x82F1)}},
        {"[\\\x82\xa0\x83\x5d]", 0, TOK_CLASS, {S(0x82A0), S(0x835D)}},
    };
    for (const BracketCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pattern));
        REIGNORECASE(static_cast<std::int16_t>(c.fold));
        set_reset();
        CodeBuffer buf = normalise_pattern(c.pattern.c_str());
        Lexer lexer{program(), buf.get()};
        ASSERT_EQ(lexer.next_token(), TOK_ANY);
        ASSERT_EQ(lexer.next_token(), TOK_STAR);
        ASSERT_EQ(lexer.next_token(), TOK_OPEN);
        ASSERT_EQ(lexer.next_token(), c.token);
        ASSERT_EQ(lexer.value, 0);
        std::vector<Entry> run;
        // Bounding the loop by class_count as well keeps it within the entries in use if CLASS_END
        // is absent.
        for (int i = 0; i < class_count && class_table[i].kind != CLASS_END; ++i)
            run.push_back({class_table[i].kind, class_table[i].lo, class_table[i].hi});
        EXPECT_EQ(run, c.members);
        ASSERT_EQ(class_count, static_cast<int>(c.members.size()) + 1);
        EXPECT_EQ(class_table[class_count - 1].kind, CLASS_END);
        // The lexer must have consumed the "]", or it would return it here as a TOK_CHAR.
        EXPECT_EQ(lexer.next_token(), TOK_CLOSE);
    }
}

TEST_F(CompileTest, EachPatternKeepsItsOwnClassRun) {
    // Each pattern takes two single entries and a CLASS_END, three in all, so the second run
    // starts at 3 and the table holds six. A class node keeps the start of its run in value.
    ASSERT_EQ(build_set({"[ab]", "[xy]"}), 0);
    EXPECT_EQ(class_count, 6);
    std::vector<int> starts;
    for (int i = 0; i < node_count; ++i)
        if (node_table[i].type == NODE_CLASS) starts.push_back(node_table[i].value);
    EXPECT_EQ(starts, (std::vector<int>{0, 3}));
    EXPECT_EQ(class_table[3].lo, 'x');
}

TEST_F(CompileTest, ClassTableHolds511Entries) {
    // 254 + 1 and 255 + 1 entries: 511 in use, the last slot never written.
    REINITPATTERN();
    // Repeated members are not merged, which lets one letter fill the table: 254 copies take 254
    // entries.
    READDPATTERN(("[" + std::string(254, 'a') + "]").c_str());
    EXPECT_EQ(REERRNO(), 0);
    READDPATTERN(("[" + std::string(255, 'b') + "]").c_str());
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(class_count, 511);
    // One more class needs two entries, its member and the CLASS_END, and its failure must leave
    // the count where it was.
    READDPATTERN("[c]");
    EXPECT_EQ(REERRNO(), RE_ECLASSFULL);
    EXPECT_EQ(class_count, 511);

    REINITPATTERN();
    READDPATTERN(("[" + std::string(510, 'a') + "]").c_str());
    EXPECT_EQ(REERRNO(), 0);
    REINITPATTERN();
    READDPATTERN(("[" + std::string(511, 'a') + "]").c_str());
    EXPECT_EQ(REERRNO(), RE_ECLASSFULL);
}

// ---- Errors ----

struct ErrorCase {
    std::string pattern;
    int code;
};

// The added parentheses decide several rows. A final backslash escapes the ")" put after it, and
// "a(" uses that ")" for its own group, so both lack one and raise RE_EPAREN. "a)b" gives
// ".*(a)b).*" with one too many, but "a)(b" gives ".*(a)(b).*", which balances and is accepted.
TEST_F(CompileTest, ErrorsAndThePatternsThatRaiseThem) {
    const ErrorCase cases[] = {
        {"[abc", RE_ECLASSOPEN},
        {"[", RE_ECLASSOPEN},
        {"[^", RE_ECLASSOPEN},
        {"(ab", RE_EPAREN},
        {"(a", RE_EPAREN},
        {"a(", RE_EPAREN},
        {"a\\", RE_EPAREN},
        {"\\", RE_EPAREN},
        {"*a", RE_ESYNTAX},
        {"a|*b", RE_ESYNTAX},
        {"(*)", RE_ESYNTAX},
        {"(+a)", RE_ESYNTAX},
        {"a(?)", RE_ESYNTAX},
        {"a)b", RE_ESYNTAX},
        {"a)", RE_ESYNTAX},
        {std::string(MAX_PATTERN_BYTES + 1, 'a'), RE_ENOMEM},
        // Accepted.
        {"a)(b", 0},
        {"a**", 0},
        {"a*+", 0},
        {"a+?", 0},
        {"()", 0},
        {"(|)", 0},
        {"a||b", 0},
        {"|a", 0},
        {"a|", 0},
        {"a\\$", 0},
        {"", 0},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pattern.substr(0, 20)));
        REINITPATTERN();
        // The pattern's bit comes back even when it fails to compile, so only REERRNO tells
        // success from failure.
        EXPECT_EQ(READDPATTERN(c.pattern.c_str()), 1);
        EXPECT_EQ(REERRNO(), c.code);
    }
}

TEST_F(CompileTest, CompileResultsYieldTheirMessages) {
    struct MessageCase {
        const char* pattern;  // nullptr: RECOMP(NULL) right after loading
        int result;
        const char* message;  // nullptr: none
    };
    // The rows run in order, and the first two need to come before any pattern that compiles.
    // READDPATTERN accepts "" as a pattern, whereas RECOMP here answers that there is no previous
    // one.
    const MessageCase cases[] = {
        {nullptr, 1, "No previous regular expression"},
        {"", 1, "No previous regular expression"},
        {"[abc", 1, "Character class parenthes not balanced"},
        {"(ab", 1, "Parenthes not balanced"},
        {"*a", 1, "Syntax error in regular expression"},
        {"a.c", 0, nullptr},
        {"abc", 0, nullptr},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.pattern ? c.pattern : "NULL");
        EXPECT_EQ(RECOMP(c.pattern), c.result);
        if (c.message == nullptr) {
            // The rows before the successful ones fail, so a message left over from them would be
            // caught here.
            EXPECT_EQ(last_message, nullptr);
        } else {
            ASSERT_NE(last_message, nullptr);
            EXPECT_STREQ(last_message, c.message);
        }
    }
    const std::string full = "[" + std::string(511, 'a') + "]";
    EXPECT_EQ(RECOMP(full.c_str()), 1);
    EXPECT_STREQ(last_message, "Character class buffer overflow");
    const std::string overlong(MAX_PATTERN_BYTES + 1, '.');
    EXPECT_EQ(RECOMP(overlong.c_str()), 1);
    EXPECT_STREQ(last_message, "Out of Memory");
    // The table has six entries; the matcher's codes and ours have none.
    EXPECT_STREQ(error_message(0), "No previous regular expression");
    for (std::int16_t code = 6; code <= 10; ++code) EXPECT_EQ(error_message(code), nullptr) << code;
}

TEST_F(CompileTest, SeventeenthPatternIsRefused) {
    REINITPATTERN();
    // Pattern k is answered with bit k: 1, 2, 4 and so on. The refused one gets 0, which is no
    // pattern's bit.
    for (int k = 0; k < MAX_PATTERNS; ++k) ASSERT_EQ(READDPATTERN("a"), 1u << k);
    const int nodes = node_count;
    EXPECT_EQ(READDPATTERN("b"), 0);
    EXPECT_EQ(REERRNO(), RE_ETOOMANY);
    EXPECT_EQ(pattern_count, MAX_PATTERNS);
    EXPECT_EQ(node_count, nodes);
}

// ---- Node layouts ----

struct Node {
    int next, alt, type, value;  // value -2: not looked at (NODE_ANY)
};

constexpr int EPS = NODE_EPS;
constexpr int NONE = 0xFFFF;  // the value -1 of an ordinary epsilon node
constexpr int DC = -2;

// Nodes are listed in index order. Node 0 is the entry, whose next repeats root in every row, and
// node 1 is the accept leaf of the first pattern, with that pattern's bit as its value.
struct LayoutCase {
    std::vector<std::string> patterns;
    int root;
    std::vector<Node> nodes;
};

// In "abc" the leading ".*" is nodes 2 to 4: split 4 goes to NODE_ANY 2, which returns to 4, or to
// exit 3, which leads on to 'a' in node 5. Nodes 8 to 10 do the same at the end, and exit 9
// reaches accept leaf 1. For "a" and "b" together, node 17 joins the two starts, 4 and 12, and
// leaf 9 accepts with bit 2.
TEST_F(CompileTest, NodeLayouts) {
    // "^a+$" and "^a?$" differ only in where they start and where 'a' leads: plus starts at 2 and
    // returns to split 4, quest starts at 4 and goes on to exit 3. As for the split, if "(()a)+|b"
    // put b into the free alt of the repeated start, the loop would reach b after an 'a' and "ab"
    // would match.
    const LayoutCase cases[] = {
        {{"^abc$"}, 2,
         {{2, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {3, -1, NODE_CHAR, 'a'}, {4, -1, NODE_CHAR, 'b'}, {1, -1, NODE_CHAR, 'c'}}},
        {{"abc"}, 4,
         {{4, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {4, -1, NODE_ANY, DC}, {5, -1, EPS, NONE}, {2, 3, EPS, NONE},
          {6, -1, NODE_CHAR, 'a'}, {7, -1, NODE_CHAR, 'b'}, {10, -1, NODE_CHAR, 'c'},
          {10, -1, NODE_ANY, DC}, {1, -1, EPS, NONE}, {8, 9, EPS, NONE}}},
        {{"a", "b"}, 17,
         {{17, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {4, -1, NODE_ANY, DC}, {5, -1, EPS, NONE}, {2, 3, EPS, NONE},
          {8, -1, NODE_CHAR, 'a'},
          {8, -1, NODE_ANY, DC}, {1, -1, EPS, NONE}, {6, 7, EPS, NONE},
          {-1, -1, EPS, 2},
          {12, -1, NODE_ANY, DC}, {13, -1, EPS, NONE}, {10, 11, EPS, NONE},
          {16, -1, NODE_CHAR, 'b'},
          {16, -1, NODE_ANY, DC}, {9, -1, EPS, NONE}, {14, 15, EPS, NONE},
          {4, 12, EPS, NONE}}},
        // OP_PLUS: the loop goes back to the fragment's own start.
        {{"^a+$"}, 2,
         {{2, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {4, -1, NODE_CHAR, 'a'}, {1, -1, EPS, NONE}, {2, 3, EPS, NONE}}},
        // OP_QUEST makes an exit node after a consuming end...
        {{"^a?$"}, 4,
         {{4, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {3, -1, NODE_CHAR, 'a'}, {1, -1, EPS, NONE}, {2, 3, EPS, NONE}}},
        // ...and reuses an epsilon end node.
        {{"^a*?$"}, 5,
         {{5, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {4, -1, NODE_CHAR, 'a'}, {1, -1, EPS, NONE}, {2, 3, EPS, NONE},
          {4, 3, EPS, NONE}}},
        // OP_ALT with a new join and a new split.
        {{"^(a|b)$"}, 5,
         {{5, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {4, -1, NODE_CHAR, 'a'}, {4, -1, NODE_CHAR, 'b'}, {1, -1, EPS, NONE},
          {2, 3, EPS, NONE}}},
        // OP_ALT reusing a's epsilon end as the join.
        {{"^(a*|b)$"}, 6,
         {{6, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {4, -1, NODE_CHAR, 'a'}, {1, -1, EPS, NONE}, {2, 3, EPS, NONE},
          {3, -1, NODE_CHAR, 'b'}, {4, 5, EPS, NONE}}},
        // OP_ALT reusing a's start as the split...
        {{"^(()a|b)$"}, 2,
         {{2, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {3, 4, EPS, NONE}, {5, -1, NODE_CHAR, 'a'}, {5, -1, NODE_CHAR, 'b'},
          {1, -1, EPS, NONE}}},
        // ...or b's start.
        {{"^(b|()a)$"}, 3,
         {{3, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {5, -1, NODE_CHAR, 'b'}, {4, 2, EPS, NONE}, {5, -1, NODE_CHAR, 'a'},
          {1, -1, EPS, NONE}}},
        // A start that an OP_PLUS loops back to cannot serve as the split.
        {{"^(()+|b)$"}, 6,
         {{6, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {4, -1, EPS, NONE}, {1, -1, EPS, NONE}, {2, 3, EPS, NONE},
          {3, -1, NODE_CHAR, 'b'}, {2, 5, EPS, NONE}}},
        // Nor can an empty alternative that has become the join.
        {{"^(|a)$"}, 4,
         {{4, -1, EPS, NONE}, {-1, -1, EPS, 1},
          {3, -1, NODE_CHAR, 'a'}, {1, -1, EPS, NONE}, {3, 2, EPS, NONE}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.patterns));
        ASSERT_EQ(build_set(c.patterns), 0);
        ASSERT_EQ(node_count, static_cast<int>(c.nodes.size()));
        EXPECT_EQ(set_root, c.root);
        for (int i = 0; i < node_count; ++i) {
            SCOPED_TRACE("node " + std::to_string(i));
            const Node& want = c.nodes[i];
            const NfaNode& got = node_table[i];
            EXPECT_EQ(got.next, want.next);
            EXPECT_EQ(got.alt, want.alt);
            EXPECT_EQ(got.type, want.type);
            if (want.value != DC) {
                EXPECT_EQ(got.value, want.value);
            }
            // In a finished set only accept nodes have neither successor.
            const bool accept = got.type == NODE_EPS && got.next == -1 && got.alt == -1;
            // Among the expected rows, accept nodes are the epsilon ones whose value is a pattern
            // bit, not NONE.
            EXPECT_EQ(accept, i != 0 && want.type == EPS && want.value != NONE);
        }
        // With one pattern the root is that pattern's own start, so its tail is the accept leaf,
        // node 1. With more, the root is a union node and the check does not apply.
        if (c.patterns.size() == 1) {
            EXPECT_EQ(node_table[set_root].tail, 1);
        }
    }
}

TEST_F(CompileTest, AFailedPatternJoinsNothing) {
    set_reset();
    set_add_pattern("a");
    ASSERT_EQ(set_root, 4);
    for (const char* bad : {"(", "[", "a)b", "*"}) {
        SCOPED_TRACE(bad);
        set_add_pattern(bad);
        EXPECT_NE(lib.last_error, 0);
        EXPECT_EQ(set_root, 4);
        EXPECT_EQ(node_table[0].next, 4);
    }
    // Failed patterns still use up a number: one good and four bad make five, so the next gets bit
    // 5, which is 32.
    EXPECT_EQ(pattern_count, 5);
    EXPECT_EQ(set_add_pattern("b"), 32);
    EXPECT_EQ(lib.last_error, 0);
    EXPECT_EQ(node_table[0].next, set_root);
    // The new root is a union whose next is the old root, so the earlier pattern stays in the set.
    EXPECT_EQ(node_table[set_root].next, 4);
}

TEST_F(CompileTest, NodeTableHolds512Nodes) {
    // Node 0, the accept leaf and one leaf per character.
    const std::string fits = "^" + std::string(MAX_NODES - 2, 'a') + "$";
    REINITPATTERN();
    READDPATTERN(fits.c_str());
    EXPECT_EQ(REERRNO(), 0);
    EXPECT_EQ(node_count, MAX_NODES);

    // One character more needs a 513th node; the error must come before the count passes the table
    // size.
    const std::string over = "^" + std::string(MAX_NODES - 1, 'a') + "$";
    REINITPATTERN();
    READDPATTERN(over.c_str());
    EXPECT_EQ(REERRNO(), RE_ENODEFULL);
    EXPECT_LE(node_count, MAX_NODES);

    // Across patterns: the first takes node 0, its accept leaf and 100
    // leaves; each further one an accept leaf, 100 leaves and a union node.
    const std::string hundred = "^" + std::string(100, 'x') + "$";
    REINITPATTERN();
    for (int k = 0; k < 5; ++k) {
        READDPATTERN(hundred.c_str());
        EXPECT_EQ(REERRNO(), 0);
    }
    // Five times 102 nodes; the two left cannot take the sixth pattern, which would need another
    // 102.
    EXPECT_EQ(node_count, 510);
    READDPATTERN(hundred.c_str());
    EXPECT_EQ(REERRNO(), RE_ENODEFULL);
    EXPECT_LE(node_count, MAX_NODES);
}

}  // namespace
}  // namespace sift_test
