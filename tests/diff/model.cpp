// The reference model: the pattern language read from its definition, with
// no code in common with the library.
//
// Compiling a pattern builds the wrapped code sequence (".*(" pattern ").*",
// the leading ".*" left out after a first "^", the trailing one in place of a
// final unescaped "$"), reads it with a lexer that resolves escapes and
// bracket expressions, and parses the tokens with the grammar of the library
// (alternation, sequence, factor with stacked closures) into a tree. The tree
// becomes a Thompson automaton, and a line matches when the automaton can
// consume the whole line. Because the wrapper is part of the code sequence, a
// ")" that closes nothing in the pattern closes the wrapper's group, exactly
// as it does in the library.
//
// Everything here favours being obviously right over being fast: the literal
// search tries every position, the simulation keeps a plain list of states.
#include "model.h"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace model {

// These are the first-byte ranges of Shift JIS; the bytes 0xA0 to 0xDF between them stand alone.
bool is_lead(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The range covers ASCII characters such as the backslash (0x5C) and the bar (0x7C), so a pattern
// has to be walked by whole characters and not by bytes.
bool is_trail(std::uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

namespace {

// The ")" and the backslash are left out, and callers that care test for them. So "a)b" counts as
// a plain literal in recomp, while set_add sends it to the parser, which refuses it with code 5.
bool is_meta(std::uint8_t b) {
    return b == '.' || b == '(' || b == '|' || b == '*' || b == '+' || b == '?' || b == '[' ||
           b == '^' || b == '$';
}

std::uint8_t fold_byte(std::uint8_t b, bool fold) {
    return (fold && b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - 0x20) : b;
}

// Two-byte codes start at 0x8100, so folding never touches them, even when their second byte is an
// ASCII letter.
Code fold_code(Code c, bool fold) {
    return (fold && c >= 'a' && c <= 'z') ? static_cast<Code>(c - 0x20) : c;
}

// The control character of an escape letter outside brackets, or 0.
Code control_of(Code d) {
    switch (d) {
        case 'n': return 0x0A;
        case 'f': return 0x0C;
        case 't': return 0x09;
        case 'b': return 0x08;
        case 'v': return 0x0B;
        default: return 0;
    }
}

// The cast matters where char is signed: a byte such as 0x81 would otherwise be negative and fail
// the range tests.
std::uint8_t byte_at(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Thrown by the lexer, the parser and compile itself; compile catches it and turns it into
// Compiled::code, so it never reaches the entry points.
struct CompileError {
    std::int16_t code;
};

// Within this many levels of the depth limit the model does not insist on
// its own count (the library may or may not count the wrapper's group).
constexpr int kDepthSlack = 16;

// ---- The wrapped code sequence ----

// True when the pattern's last byte is a "$" that stands as a character of
// its own and is not escaped (an even run of backslash characters before it).
bool ends_in_anchor(const std::string& p) {
    const std::size_t n = p.size();
    if (n == 0 || p[n - 1] != '$') return false;
    // Holds the index of the first byte of each character. Walking from the front is the only way
    // to tell a "$" from the second byte of a pair.
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (i < n) {
        starts.push_back(i);
        i += (is_lead(byte_at(p, i)) && i + 1 < n) ? 2 : 1;
    }
    if (starts.back() != n - 1) return false;  // the "$" is a second byte
    std::size_t run = 0;
    // Counts the backslashes right before the "$". One of them escapes it, so it is no anchor; two
    // are an escaped backslash followed by a real anchor, and the even count says so.
    for (std::size_t k = starts.size() - 1; k-- > 0;) {
        if (p[starts[k]] != '\\' || starts[k + 1] - starts[k] != 1) break;
        ++run;
    }
    return run % 2 == 0;
}

// "ab" becomes . * ( a b ) . * 0 and "^ab$" becomes ( a b ) 0. A "^" or "$" elsewhere outside
// brackets stays in the sequence, and the lexer hands it out as an ordinary character.
std::vector<Code> wrapped_codes(const std::string& p) {
    const bool anchored_start = !p.empty() && p[0] == '^';
    const bool anchored_end = ends_in_anchor(p);
    std::vector<Code> out;
    if (!anchored_start) {
        out.push_back('.');
        out.push_back('*');
    }
    out.push_back('(');
    std::size_t i = anchored_start ? 1 : 0;
    const std::size_t end = anchored_end ? p.size() - 1 : p.size();
    while (i < end) {
        const std::uint8_t b = byte_at(p, i);
        if (is_lead(b)) {
            if (i + 1 >= p.size()) break;  // a lead byte before the NUL is dropped
            // The second byte is taken whatever its value. Joined into one code, a second byte
            // 0x5C or 0x7C can no longer be read as a backslash or a bar.
            out.push_back(static_cast<Code>(b * 256 + byte_at(p, i + 1)));
            i += 2;
        } else {
            out.push_back(b);
            ++i;
        }
    }
    out.push_back(')');
    if (!anchored_end) {
        out.push_back('.');
        out.push_back('*');
    }
    out.push_back(0);
    return out;
}

// ---- Lexer ----

enum class Tok { kEnd, kChar, kOpen, kClose, kStar, kPlus, kAny, kQuest, kClass, kNClass, kOr };

// Hands out tokens one at a time, as the parser asks for them, and appends each bracket expression
// to the program's classes. As nothing is read ahead, the first error in reading order wins: "*["
// fails with 5 at the star before the open bracket is ever seen.
class Lexer {
public:
    Lexer(std::vector<Code> codes, bool fold, Program& program)
        : s_(std::move(codes)), fold_(fold), program_(program) {}

    Tok next(Code& value, int& cls) {
        const Code c = at(i_);
        // The final 0 is not stepped over, so further calls keep returning kEnd.
        if (c != 0) ++i_;
        switch (c) {
            case 0: return Tok::kEnd;
            case '(': return Tok::kOpen;
            case ')': return Tok::kClose;
            case '*': return Tok::kStar;
            case '+': return Tok::kPlus;
            case '.': return Tok::kAny;
            case '?': return Tok::kQuest;
            case '|': return Tok::kOr;
            case '[': return bracket(cls);
            case '\\': {
                // A backslash at the end of the pattern meets the wrapper's ")" here and makes it
                // an ordinary character. For "a\" the group then stays open and the parser throws
                // 4.
                const Code d = at(i_);
                if (d != 0) ++i_;
                const Code control = control_of(d);
                value = control != 0 ? control : fold_code(d, fold_);
                return Tok::kChar;
            }
            default: value = fold_code(c, fold_); return Tok::kChar;
        }
    }

private:
    Code at(std::size_t k) const { return k < s_.size() ? s_[k] : 0; }

    // Scans ahead with p and moves i_ only once the closing bracket is found. Members are
    // inclusive ranges, a single character being a range from itself to itself.
    Tok bracket(int& cls) {
        std::vector<std::pair<Code, Code>> members;
        std::size_t p = i_;
        bool negated = false;
        if (at(p) == '^') {
            negated = true;
            ++p;
        }
        // A "]" in first place is a member and does not close, so "[]a]" holds "]" and "a".
        if (at(p) == ']') {
            members.emplace_back(']', ']');
            ++p;
        }
        while (at(p) != ']' && at(p) != 0) {
            // Of the escapes, just n gives a control character in brackets; "[\t]" holds the
            // letter t. An escaped character cannot open a range either: "[\a-z]" holds a, "-" and
            // z.
            if (at(p) == '\\') {
                const Code d = at(p + 1);
                const Code m = d == 'n' ? Code{0x0A} : fold_code(d, fold_);
                members.emplace_back(m, m);
                p += 2;
            } else if (at(p + 1) == '-' && at(p + 2) != ']') {
                // A "-" right before the "]" is not a range, so "[a-]" holds a and "-". The two
                // ends are folded separately: with folding "[Z-a]" becomes Z to A, which holds
                // nothing, as class_has needs lo <= c <= hi.
                members.emplace_back(fold_code(at(p), fold_), fold_code(at(p + 2), fold_));
                p += 3;
            } else {
                const Code m = fold_code(at(p), fold_);
                members.emplace_back(m, m);
                ++p;
            }
        }
        // An open bracket runs on through the wrapper's ")" and whatever follows it up to the
        // final 0.
        if (at(p) != ']') throw CompileError{2};
        i_ = p + 1;
        cls = static_cast<int>(program_.classes.size());
        program_.classes.push_back(std::move(members));
        return negated ? Tok::kNClass : Tok::kClass;
    }

    std::vector<Code> s_;
    std::size_t i_ = 0;
    bool fold_;
    Program& program_;
};

// ---- Syntax tree and parser ----

struct Ast {
    // Nodes refer to each other by index into the tree vector, because the vector may move its
    // elements while the parser adds more. cls is likewise an index, into Program::classes.
    enum Kind : std::uint8_t { kEmpty, kChar, kAny, kClass, kNClass, kCat, kAlt, kStar, kPlus, kQuest } kind = kEmpty;
    Code code = 0;
    int cls = 0;
    std::vector<int> kids;
};

// Recursive descent with one token of lookahead. Each rule starts with its first token already in
// tok_ and leaves the first token it did not use there; every problem is thrown as a CompileError.
class Parser {
public:
    Parser(Lexer& lexer, std::vector<Ast>& tree) : lexer_(lexer), tree_(tree) {}

    // The compile of one pattern: parse an alternation; every token must be used.
    int parse_pattern() {
        read();
        const int r = alternation();
        // Reached with a token left when a ")" closes too much. In "a)b" the first ")" closes the
        // wrapper's group, b follows it, and the wrapper's own ")" is left over.
        if (tok_ != Tok::kEnd) throw CompileError{5};
        return r;
    }

private:
    void read() { tok_ = lexer_.next(value_, cls_); }

    int make(Ast::Kind kind, std::vector<int> kids = {}) {
        Ast a;
        a.kind = kind;
        a.kids = std::move(kids);
        tree_.push_back(std::move(a));
        return static_cast<int>(tree_.size() - 1);
    }

    static bool starts_factor(Tok t) {
        return t == Tok::kOpen || t == Tok::kChar || t == Tok::kAny || t == Tok::kClass ||
               t == Tok::kNClass;
    }

    // Alternatives separated by bars. A bar at the start, or right before ")",
    // stands next to an empty alternative. The grammar's right recursion
    // (each bar parses the rest as a new alternation) is a loop here.
    int alternation() {
        // Traces: "|a" gives empty, a; "a|" gives a, empty; "a||b" gives a, empty, b. A lone "|"
        // gives a single empty node, which is returned without a kAlt around it.
        std::vector<int> alts;
        for (;;) {
            if (tok_ == Tok::kOr) {
                read();
                alts.push_back(make(Ast::kEmpty));
                // Without this stop sequence() would be called on the ")" and throw 5.
                if (tok_ == Tok::kClose) break;
                continue;
            }
            alts.push_back(sequence());
            if (tok_ != Tok::kOr) break;
            read();
            if (tok_ == Tok::kClose) {
                alts.push_back(make(Ast::kEmpty));
                break;
            }
        }
        return alts.size() == 1 ? alts[0] : make(Ast::kAlt, std::move(alts));
    }

    // Needs at least one factor; factor() throws 5 when the current token cannot start one, as
    // with "(*a)".
    int sequence() {
        std::vector<int> items{factor()};
        while (starts_factor(tok_)) items.push_back(factor());
        return items.size() == 1 ? items[0] : make(Ast::kCat, std::move(items));
    }

    int factor() {
        int r;
        switch (tok_) {
            case Tok::kOpen:
                // The deepest level is recorded before the throw below, so that compile can read
                // it after a failure too. The throw bounds the recursion; depths that exceed the
                // limit by up to kDepthSlack pass here and are refused in compile, after the
                // syntax errors had their chance.
                if (++depth_ > max_depth_) max_depth_ = depth_;
                if (depth_ > kMaxGroupDepth + kDepthSlack) throw CompileError{9};
                read();
                // "()" is an empty group. In both branches tok_ is still the ")", which the read()
                // after the switch consumes.
                if (tok_ == Tok::kClose) {
                    r = make(Ast::kEmpty);
                } else {
                    r = alternation();
                    if (tok_ != Tok::kClose) throw CompileError{4};
                }
                --depth_;
                break;
            // The value has to be stored in the node before the read() below, which overwrites
            // value_ for the next character.
            case Tok::kChar: r = make(Ast::kChar); tree_[r].code = value_; break;
            case Tok::kAny: r = make(Ast::kAny); break;
            case Tok::kClass: r = make(Ast::kClass); tree_[r].cls = cls_; break;
            case Tok::kNClass: r = make(Ast::kNClass); tree_[r].cls = cls_; break;
            default: throw CompileError{5};
        }
        read();
        // Each further closure wraps what came before it: "a*?" becomes a kQuest around a kStar
        // around a.
        for (;;) {
            Ast::Kind k;
            if (tok_ == Tok::kStar) k = Ast::kStar;
            else if (tok_ == Tok::kPlus) k = Ast::kPlus;
            else if (tok_ == Tok::kQuest) k = Ast::kQuest;
            else break;
            r = make(k, {r});
            read();
        }
        return r;
    }

    Lexer& lexer_;
    std::vector<Ast>& tree_;
    // value_ belongs to a kChar token and cls_ to a class token. Lexer::next leaves them alone for
    // other tokens, so they may still hold data of an earlier one.
    Tok tok_ = Tok::kEnd;
    Code value_ = 0;
    int cls_ = 0;
    int depth_ = 0;

public:
    // The deepest group nesting seen, the wrapper's group counted.
    int max_depth_ = 0;
};

// ---- Thompson construction ----

class Builder {
public:
    Builder(const std::vector<Ast>& tree, Program& program) : tree_(tree), p_(program) {}

    // Returns the first instruction of node's automaton, which continues at next.
    int build(int node, int next) {
        // The automaton is built from back to front: a node is told where to continue and returns
        // where it starts. The reference stays valid, because only the instructions grow here and
        // the tree does not.
        const Ast& a = tree_[static_cast<std::size_t>(node)];
        switch (a.kind) {
            case Ast::kEmpty: return next;
            case Ast::kChar: return emit({Inst::kChar, a.code, 0, next, -1});
            case Ast::kAny: return emit({Inst::kAny, 0, 0, next, -1});
            case Ast::kClass: return emit({Inst::kClass, 0, a.cls, next, -1});
            case Ast::kNClass: return emit({Inst::kNClass, 0, a.cls, next, -1});
            case Ast::kCat:
                // The last kid comes first, since each one needs the start of the one after it.
                // For "ab" the instruction for b exists before a is made to point at it.
                for (std::size_t k = a.kids.size(); k-- > 0;) next = build(a.kids[k], next);
                return next;
            // Every alternative continues at the same next. With a, b and c the result is a split
            // to a or to a second split, which leads to b or c.
            case Ast::kAlt: {
                int r = build(a.kids.back(), next);
                for (std::size_t k = a.kids.size() - 1; k-- > 0;) {
                    const int first = build(a.kids[k], next);
                    r = emit({Inst::kSplit, 0, 0, first, r});
                }
                return r;
            }
            case Ast::kQuest: {
                const int body = build(a.kids[0], next);
                return emit({Inst::kSplit, 0, 0, body, next});
            }
            case Ast::kStar: {
                // The split comes first because the body must loop back to it; its x is a
                // placeholder until the body exists. It is patched through the index, as build may
                // have moved the instructions. For "()*" the body is the split itself, a loop that
                // add_state ends with its marks.
                const int s = emit({Inst::kSplit, 0, 0, -1, next});
                const int body = build(a.kids[0], s);
                p_.insts[static_cast<std::size_t>(s)].x = body;
                return s;
            }
            case Ast::kPlus: {
                const int s = emit({Inst::kSplit, 0, 0, -1, next});
                const int body = build(a.kids[0], s);
                p_.insts[static_cast<std::size_t>(s)].x = body;
                // Differs from the star only in where it is entered: starting at the body forces
                // one pass before the split may leave.
                return body;
            }
        }
        return next;
    }

    int emit(Inst i) {
        p_.insts.push_back(i);
        return static_cast<int>(p_.insts.size() - 1);
    }

private:
    const std::vector<Ast>& tree_;
    Program& p_;
};

bool class_has(const std::vector<std::pair<Code, Code>>& cls, Code c) {
    for (const auto& [lo, hi] : cls)
        if (lo <= c && c <= hi) return true;
    return false;
}

// Adds instruction i and everything reachable from it through splits.
void add_state(const Program& p, int i, std::vector<int>& list, std::vector<char>& on) {
    // Splits are followed here and never enter the list, so it holds consuming instructions and
    // kMatch. The marks in on keep each instruction from being added twice and stop loops of
    // splits. They are shared by all calls for one text position, and the caller clears them
    // between positions.
    std::vector<int> stack{i};
    while (!stack.empty()) {
        const int k = stack.back();
        stack.pop_back();
        if (k < 0 || on[static_cast<std::size_t>(k)]) continue;
        on[static_cast<std::size_t>(k)] = 1;
        const Inst& in = p.insts[static_cast<std::size_t>(k)];
        if (in.op == Inst::kSplit) {
            stack.push_back(in.y);
            stack.push_back(in.x);
        } else {
            list.push_back(k);
        }
    }
}

// For a limit L this covers the depths L - 15 to L + 16. The parser gives up at L + 17, which is
// outside again, so there the model stands by its code 9.
bool near_limit(int depth) {
    return depth > kMaxGroupDepth - kDepthSlack && depth <= kMaxGroupDepth + kDepthSlack;
}

}  // namespace

Compiled compile(const std::string& pattern, bool fold) {
    Compiled out;
    if (pattern.size() > kMaxPatternBytes) {
        out.code = 3;
        return out;
    }
    try {
        std::vector<Ast> tree;
        Lexer lexer(wrapped_codes(pattern), fold, out.program);
        Parser parser(lexer, tree);
        int root = 0;
        // Near the limit the library may give up at another point than the model, so the flag is
        // needed for failed parses too. The inner handler notes it and passes the error on.
        try {
            root = parser.parse_pattern();
        } catch (const CompileError&) {
            out.near_depth_limit = near_limit(parser.max_depth_);
            throw;
        }
        out.near_depth_limit = near_limit(parser.max_depth_);
        if (parser.max_depth_ > kMaxGroupDepth) throw CompileError{9};
        // Every leaf takes a node of the library's table and every closure one
        // or two, node 0 and the accept node come on top; the bracket
        // expressions take a class entry per member and one to end each. Past
        // either table the library must refuse the pattern.
        std::size_t nodes = 2, entries = 0;
        // For "ab", wrapped as .*(ab).*, the four leaves count 4 and the two stars 4, which with
        // the 2 from the start makes 10. kCat and kAlt count nothing, being no leaves.
        for (const Ast& a : tree) {
            if (a.kind == Ast::kStar || a.kind == Ast::kPlus) nodes += 2;
            else if (a.kind != Ast::kCat && a.kind != Ast::kAlt) nodes += 1;
        }
        // "[a-z0]" takes three entries: the range, the 0 and the end.
        for (const auto& cls : out.program.classes) entries += cls.size() + 1;
        // Tested before the nodes, so a pattern that overflows both tables gets code 1.
        if (entries > kMaxClassEntries) throw CompileError{1};
        if (nodes > kMaxNodes) throw CompileError{9};
        Builder b(tree, out.program);
        // The match instruction has to exist first, because the whole pattern is built to continue
        // at it.
        const int match = b.emit({Inst::kMatch, 0, 0, -1, -1});
        out.program.start = b.build(root, match);
    } catch (const CompileError& e) {
        out.code = e.code;
        // Drops the classes the lexer had already added, so a refused pattern leaves no half-built
        // program.
        out.program = Program{};
    }
    return out;
}

// Keeps the set of states reachable after each character, so the work grows with the line and the
// program and there is no backtracking. Searching within a line needs nothing here: the wrapper's
// ".*" provides it.
bool matches_line(const Program& p, const std::vector<Code>& line, bool fold) {
    if (p.insts.empty()) return false;
    std::vector<int> cur, nxt;
    std::vector<char> on(p.insts.size(), 0);
    add_state(p, p.start, cur, on);
    for (const Code raw : line) {
        // Pattern codes were folded when compiled and the text is folded here, so both sides have
        // to use the same setting for letters to meet.
        const Code c = fold_code(raw, fold);
        // The marks now belong to nxt. Left from the previous position, they would keep out a
        // state that is active at both, such as the "." of a ".*".
        std::fill(on.begin(), on.end(), 0);
        nxt.clear();
        for (const int k : cur) {
            const Inst& in = p.insts[static_cast<std::size_t>(k)];
            bool ok = false;
            switch (in.op) {
                case Inst::kChar: ok = in.code == c; break;
                case Inst::kAny: ok = true; break;
                case Inst::kClass: ok = class_has(p.classes[static_cast<std::size_t>(in.cls)], c); break;
                case Inst::kNClass: ok = !class_has(p.classes[static_cast<std::size_t>(in.cls)], c); break;
                default: break;
            }
            if (ok) add_state(p, in.x, nxt, on);
        }
        std::swap(cur, nxt);
        if (cur.empty()) return false;
    }
    // A kMatch reached earlier does not count: it consumes nothing and drops out with the next
    // character, so only one that is present at the end of the line matches.
    for (const int k : cur)
        if (p.insts[static_cast<std::size_t>(k)].op == Inst::kMatch) return true;
    return false;
}

// ---- Literals ----

bool has_metachar(const std::string& p) {
    // Decides in recomp between the plain search and the automaton. Escaped characters are
    // skipped, so "a\*" has no metacharacter, and so are second bytes, so the pair 0x81 0x7C is
    // not taken for a bar.
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        const std::uint8_t b = byte_at(p, i);
        if (is_meta(b)) return true;
        if (b == '\\') {
            if (++i >= n) return false;
            if (is_lead(byte_at(p, i)) && ++i >= n) return false;
        } else if (is_lead(b)) {
            if (++i >= n) return false;
        }
        ++i;
    }
    return false;
}

namespace {

// Keeps bytes and exact the same length. exact marks bytes of two-byte characters, which
// find_literal must compare without folding.
void append(Literal& l, std::uint8_t b, bool exact) {
    l.bytes.push_back(static_cast<char>(b));
    l.exact.push_back(exact);
}

std::uint8_t escaped_byte(std::uint8_t d, bool fold) {
    const Code control = control_of(d);
    return control != 0 ? static_cast<std::uint8_t>(control) : fold_byte(d, fold);
}

}  // namespace

// Reads a whole pattern without metacharacters as the bytes to search for. Unlike wrapped_codes it
// keeps a lead byte at the end, as a byte of its own.
Literal literal_reading(const std::string& p, bool fold) {
    Literal l;
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        const std::uint8_t b = byte_at(p, i);
        if (is_lead(b)) {
            if (i + 1 < n) {
                append(l, b, true);
                append(l, byte_at(p, i + 1), true);
                i += 2;
            } else {
                append(l, b, true);
                i += 1;
            }
        } else if (b == '\\') {
            // With nothing left to escape, the backslash stands for itself. The same holds below
            // for a backslash before a final lead byte, where both bytes are kept.
            if (i + 1 >= n) {
                append(l, b, false);
                i += 1;
                continue;
            }
            const std::uint8_t d = byte_at(p, i + 1);
            if (is_lead(d)) {
                if (i + 2 < n) {
                    append(l, d, true);
                    append(l, byte_at(p, i + 2), true);
                    i += 3;
                } else {
                    append(l, b, false);
                    append(l, d, true);
                    i += 2;
                }
            } else {
                append(l, escaped_byte(d, fold), false);
                i += 2;
            }
        } else {
            append(l, fold_byte(b, fold), false);
            i += 1;
        }
    }
    return l;
}

// Finds the bytes that a matching line must contain, taken from the start of the pattern up to the
// first metacharacter. "a.b" gives "a"; "abc*d" gives "ab", because the star may do without the c.
std::optional<Literal> required_literal(const std::string& p, bool fold) {
    Literal l;
    std::size_t last = 0;  // bytes of the last character appended
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        const std::uint8_t b = byte_at(p, i);
        if (is_meta(b)) {
            // With a bar further on, another alternative could match without these bytes. The
            // search is by raw byte, so an escaped bar or a second byte 0x7C after this point
            // gives up the literal as well.
            if (p.find('|', i) != std::string::npos) return std::nullopt;
            if (b == '*' || b == '+' || b == '?') {
                // Takes back the whole last character, which is two bytes for a pair. last is 0
                // when a closure opens the pattern, so nothing is removed then.
                l.bytes.resize(l.bytes.size() - last);
                l.exact.resize(l.exact.size() - last);
            }
            break;
        }
        // A bare ")" would close the wrapper's group, and what stands before it is not used as a
        // literal.
        if (b == ')') return std::nullopt;
        if (is_lead(b)) {
            if (i + 1 >= n) break;
            append(l, b, true);
            append(l, byte_at(p, i + 1), true);
            last = 2;
            i += 2;
        } else if (b == '\\') {
            if (i + 1 >= n) break;
            const std::uint8_t d = byte_at(p, i + 1);
            if (is_lead(d)) {
                if (i + 2 >= n) break;
                append(l, d, true);
                append(l, byte_at(p, i + 2), true);
                last = 2;
                i += 3;
            } else {
                append(l, escaped_byte(d, fold), false);
                last = 1;
                i += 2;
            }
        } else {
            append(l, fold_byte(b, fold), false);
            last = 1;
            i += 1;
        }
    }
    // Patterns that open with a metacharacter end here, "^" among them. That matters for reexec,
    // which cuts the text at the literal: a cut would move the start of the line.
    if (l.bytes.empty()) return std::nullopt;
    return l;
}

// Lead bytes in a row pair up from the left, so an odd run before j means that j completes a pair.
// In 0x81 0x41 the run is 1 and 0x41 is a second byte; in 0x81 0x81 0x41 it is 2 and 0x41 stands
// alone.
bool is_second_byte(const std::string& t, std::size_t j) {
    if (!is_trail(byte_at(t, j))) return false;
    std::size_t run = 0;
    while (run < j && is_lead(byte_at(t, j - 1 - run))) ++run;
    return run % 2 == 1;
}

std::ptrdiff_t find_literal(const Literal& l, const std::string& t, bool fold) {
    const std::size_t m = l.bytes.size();
    if (m == 0 || t.size() < m) return -1;
    for (std::size_t j = 0; j + m <= t.size(); ++j) {
        bool ok = true;
        for (std::size_t k = 0; k < m && ok; ++k) {
            const std::uint8_t tb = byte_at(t, j + k);
            const std::uint8_t lb = byte_at(l.bytes, k);
            // The literal was folded when it was built, so only the text byte is folded here.
            ok = (fold && !l.exact[k]) ? fold_byte(tb, true) == lb : tb == lb;
        }
        // A hit that starts inside a two-byte character is passed over and the search goes on: "A"
        // in 0x81 0x41 0x41 is found at 2, not at 1.
        if (ok && !is_second_byte(t, j)) return static_cast<std::ptrdiff_t>(j);
    }
    return -1;
}

std::vector<std::vector<Code>> lines_from(const std::string& t, std::size_t start) {
    // There is at least one line, even for empty text, and "a\n" gives two: "a" and an empty one.
    std::vector<std::vector<Code>> lines(1);
    std::size_t i = start;
    while (i < t.size()) {
        const std::uint8_t b = byte_at(t, i);
        if (is_lead(b)) {
            if (i + 1 >= t.size()) break;  // a lead byte before the NUL is dropped
            // A newline that follows a lead byte becomes part of the pair and does not end the
            // line.
            lines.back().push_back(static_cast<Code>(b * 256 + byte_at(t, i + 1)));
            i += 2;
        } else if (b == '\n') {
            lines.emplace_back();
            i += 1;
        } else {
            lines.back().push_back(b);
            i += 1;
        }
    }
    return lines;
}

bool has_unpaired_lead(const std::string& t) {
    // Looks at neighbouring bytes without pairing them up, so it also reports 0x81 0x81 0x20. That
    // costs only a comparison, since reexec uses the answer to leave a result open.
    for (std::size_t i = 0; i + 1 < t.size(); ++i)
        if (is_lead(byte_at(t, i)) && !is_trail(byte_at(t, i + 1))) return true;
    return false;
}

// ---- The entry points ----

void Library::set_reset() {
    // literal_, err_ and the two records of earlier success are left alone. literal_ is replaced
    // when the first pattern is added.
    count_ = 0;
    patterns_.clear();
    finished_ = false;
    set_unknown_ = false;
    exec_fold_.reset();
    literal_mode_ = false;
    mode_unknown_ = false;
}

std::uint16_t Library::set_add(const char* pattern) {
    last_add_joined_ = false;
    last_compile_uncertain_ = false;
    if (count_ < 0) {
        // After a vector whose failing entry is unknown, so is the count.
        set_unknown_ = true;
        result_known_ = false;
        errno_known_ = false;
        return 0;
    }
    if (count_ >= kMaxPatterns) {
        err_ = 10;
        return 0;
    }
    const std::string p(pattern);
    const bool fold = ignore_case_ != 0;
    // The literal comes from the first pattern alone, so it has to be set before count_ moves on;
    // reend drops it again if more patterns followed.
    if (count_ == 0) {
        const std::optional<Literal> req = required_literal(p, fold);
        literal_ = req.value_or(Literal{});
        literal_long_ = literal_.bytes.size() > kMaxRequiredLiteral;
    }
    // The third pattern gets 1 << 2 = 4. The bit is used up even if the compile fails, so the next
    // pattern gets 8 either way.
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << count_);
    ++count_;
    if (finished_) set_unknown_ = true;  // added after the finish: not modelled
    last_call_compiled_ = true;
    Compiled c = compile(p, fold);
    err_ = c.code;
    last_compile_uncertain_ = c.near_depth_limit;
    if (c.code == 0) {
        patterns_.push_back(Pattern{bit, std::move(c.program)});
        last_add_joined_ = true;
    }
    return bit;
}

std::int16_t Library::recomp(const char* pattern) {
    result_known_ = true;
    last_call_compiled_ = false;
    last_call_ = LastCall::kRecomp;
    // A null or empty pattern compiles nothing and changes no set; it only tells whether an
    // earlier call succeeded.
    if (pattern == nullptr || pattern[0] == '\0') return recomp_ok_ ? 0 : 1;
    const std::string p(pattern);
    if (p.size() > kMaxPatternBytes) {
        // Refused on every path; what the refusal leaves behind is not modelled.
        err_ = 3;
        errno_known_ = true;
        mode_unknown_ = true;
        return 1;
    }
    // The literal path leaves err_ and the compiled set as they were. literal_mode_ then makes
    // reexec search for the bytes until set_reset turns it off.
    if (!has_metachar(p)) {
        literal_ = literal_reading(p, ignore_case_ != 0);
        literal_long_ = false;
        literal_mode_ = true;
        mode_unknown_ = false;
        recomp_ok_ = true;
        return 0;
    }
    set_reset();
    errno_known_ = true;
    set_add(pattern);
    reend();
    result_known_ = true;
    // recomp_ok_ is not cleared on failure, so a later null call still reports the earlier
    // success.
    if (err_ != 0) return 1;
    recomp_ok_ = true;
    return 0;
}

std::int16_t Library::recompv(const char* const* v) {
    result_known_ = true;
    last_call_compiled_ = false;
    last_call_ = LastCall::kRecompv;
    if (v == nullptr) {
        // recompv_ok_ has a third state, no value, for when an empty vector left it open whether a
        // vector counts as compiled.
        if (!recompv_ok_.has_value()) {
            result_known_ = false;
            return 0;
        }
        return *recompv_ok_ ? 0 : 1;
    }
    set_reset();
    int added = 0;
    for (; v[added] != nullptr; ++added) {
        errno_known_ = true;
        set_add(v[added]);
        if (err_ != 0) {
            // The failing entry is counted too, so that added == 0 below can only mean an empty
            // vector.
            ++added;
            break;
        }
    }
    reend();
    if (added == 0) {
        // The result of an empty vector is open; REERRNO keeps its value.
        result_known_ = false;
        return 0;
    }
    result_known_ = true;
    if (err_ != 0) return 1;
    recompv_ok_ = true;
    return 0;
}

void Library::reinit() {
    result_known_ = true;
    last_call_compiled_ = false;
    last_call_ = LastCall::kOther;
    set_reset();
}

std::uint16_t Library::readd(const char* pattern) {
    result_known_ = true;
    last_call_compiled_ = false;
    last_call_ = LastCall::kReadd;
    // set_add will set err_ on this path. With count_ at -1 it withdraws both answers instead.
    if (count_ >= 0) errno_known_ = true;
    return set_add(pattern);
}

void Library::reend() {
    // As the last step of recomp or recompv the flags must go on describing that call, which is
    // the one the harness asks about.
    if (last_call_ != LastCall::kRecomp && last_call_ != LastCall::kRecompv) {
        result_known_ = true;
        last_call_compiled_ = false;
        last_call_ = LastCall::kOther;
    }
    if (count_ != 0 && count_ != 1) literal_ = Literal{};  // more than one pattern (or unknown)
    finished_ = true;
}

std::uint16_t Library::reexec(const char* text) {
    last_call_compiled_ = false;
    last_call_ = LastCall::kOther;
    result_known_ = true;
    if (mode_unknown_) {
        result_known_ = false;
        errno_known_ = false;
        return 0;
    }
    const std::string t(text);
    const bool fold = ignore_case_ != 0;
    // Returns before err_ is cleared, so a literal search leaves REERRNO unchanged.
    if (literal_mode_) {
        // The literal can be gone although the mode is on: two added patterns, a literal recomp
        // and then reend lead here.
        if (literal_.bytes.empty()) {
            result_known_ = false;
            return 0;
        }
        return find_literal(literal_, t, fold) >= 0 ? 1 : 0;
    }
    err_ = 0;
    errno_known_ = true;
    if (!finished_) return 0;
    // The first scan after a reset fixes the case setting. The model makes no claim about the set
    // once a scan uses the other one.
    if (exec_fold_.has_value() && *exec_fold_ != fold) set_unknown_ = true;
    exec_fold_ = fold;
    if (set_unknown_) {
        result_known_ = false;
        return 0;
    }
    std::string scanned = t;
    if (!literal_.bytes.empty()) {
        if (literal_long_ && has_unpaired_lead(t)) {
            result_known_ = false;
            return 0;
        }
        const std::ptrdiff_t at = find_literal(literal_, t, fold);
        // Scanning starts at the literal, so the first line may be only the tail of a line of the
        // text. Without a hit the empty string is still scanned, as one empty line.
        scanned = at < 0 ? std::string() : t.substr(static_cast<std::size_t>(at));
    }
    // Collects over all lines: patterns with bits 1 and 2 that match on different lines give 3. A
    // pattern whose bit is already set is not run again.
    std::uint16_t mask = 0;
    for (const auto& line : lines_from(scanned, 0))
        for (const Pattern& pat : patterns_)
            if ((mask & pat.bit) == 0 && matches_line(pat.program, line, fold)) mask |= pat.bit;
    return mask;
}

void Library::adopt_compile_limit(std::int16_t code) {
    err_ = code;
    errno_known_ = true;
    result_known_ = true;
    if (last_call_ == LastCall::kRecompv) {
        // Which entry failed is not known: the set is not modelled any more.
        set_unknown_ = true;
        // -1 marks the count as unknown; set_add then leaves its answers open until set_reset
        // starts a new set.
        count_ = -1;
        return;
    }
    // The model had accepted the pattern, so it is taken out again. Its bit stays used up, as
    // after any refused compile. Clearing the flag prevents a second removal.
    if (last_add_joined_) {
        patterns_.pop_back();
        last_add_joined_ = false;
    }
}

void Library::adopt_exec_abort(std::int16_t code) {
    last_call_compiled_ = false;
    last_call_ = LastCall::kOther;
    result_known_ = false;
    err_ = code;
    errno_known_ = true;
    // The harness skips reexec for an aborted scan, so the case setting has to be noted here in
    // the same way.
    const bool fold = ignore_case_ != 0;
    if (exec_fold_.has_value() && *exec_fold_ != fold) set_unknown_ = true;
    exec_fold_ = fold;
}

void Library::adopt_empty_vector_result(std::int16_t result) {
    // Success may or may not count as a compiled vector.
    if (result == 0 && recompv_ok_ != true) recompv_ok_.reset();
}

void Library::adopt_unknown_compile() {
    // Used when the two sides disagree close to the depth limit: whether the pattern joined the
    // set is then open, and so is every scan until a reset.
    set_unknown_ = true;
    if (last_call_ == LastCall::kRecompv) count_ = -1;
    errno_known_ = false;
    result_known_ = false;
}

std::string c_escape(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // A hex escape in C++ takes in all hex digits that follow. The byte 0x81 before the letter A
    // is therefore written \x81""A, which ends the literal and opens a new one; before a G no
    // break is needed.
    bool after_hex = false;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        const bool hexdigit = std::isxdigit(b) != 0;
        if (b == '\\' || b == '"') {
            out += '\\';
            out += static_cast<char>(b);
            after_hex = false;
        } else if (b == '\n') {
            out += "\\n";
            after_hex = false;
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            after_hex = true;
            continue;
        } else {
            if (after_hex && hexdigit) out += "\"\"";  // keep the escape from swallowing it
            out += static_cast<char>(b);
            after_hex = false;
        }
    }
    return out;
}

}  // namespace model
