// The set face's compile: every pattern goes through the pattern compiler
// in its bare form (no ".*" loops; the anchors reported), one at a time in
// the compiler's node and class tables, and its nodes and classes are copied
// into the program's own tables with 32-bit indices.
//
// Each compile has a program of its own, sized as the exact face's set, so
// that compiles on several threads share nothing. This file is the only one
// that touches the compiler.
//
// Then the starts: the closure of the unanchored patterns' starts is the
// implicit start that every state holds without storing it (so a state's size
// does not grow with the number of patterns), indexed by code so that a step
// looks up only the nodes that can take the character; the closure of the
// anchored patterns' starts is the state at a line's start.
//
// Last, each pattern's need: a short list of adjacent byte pairs of which
// every match holds one, found at a consuming node that every match passes
// through (a double-byte character is a pair by itself; a single-byte one is
// paired with the first bytes of what must follow it), or, for a pattern
// anchored at a line's start, the newline before its first byte (the text's
// start standing for one), or the last byte of every character that may
// come just before such a node and its first byte (" -" of "^ +-[a-z]").
// Of these the pairs that look rarest in text are kept. A whole-text scan
// looks for these pairs first and runs the DFA only on the lines that hold
// one; each pair comes with the bytes that follow it in every match through
// its node (its factor, factor_of), and a hit without them is passed over.
//
// And the byte classes of the DFA's rows (build_classes), and, where the
// rows are by byte, the kin tables that say which entries a learnt step
// fills alike (build_kin).
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "compile/abort.h"
#include "compile/compile.h"
#include "match/lazy.h"
#include "siftdll.h"

namespace sift::lazy {

namespace {

// The node and class tables of one pattern's compile.
class PatternProgram {
public:
    PatternProgram()
        : nodes_(new NfaNode[MAX_NODES]),
          classes_(new ClassEntry[MAX_CLASS_ENTRIES]),
          plus_target_(new bool[MAX_NODES]),
          program_(make_program(nodes_.get(), classes_.get(), plus_target_.get(), MAX_NODES, MAX_CLASS_ENTRIES)) {}
    Program& get() { return program_; }

private:
    std::unique_ptr<NfaNode[]> nodes_;
    std::unique_ptr<ClassEntry[]> classes_;
    std::unique_ptr<bool[]> plus_target_;
    Program program_;
};

const char* message_of(int code) {
    switch (code) {
        case RE_ECLASSOPEN: return "a bracket expression is not closed by \"]\"";
        case RE_EPAREN: return "a group opened by \"(\" is not closed";
        case RE_ESYNTAX: return "a token stands where it cannot, or tokens are left over";
        case RE_ECLASSFULL: return "the pattern needs more than 511 class entries";
        case RE_ENODEFULL: return "the pattern needs more than 511 nodes or nests groups too deeply";
        case RE_ENOMEM: return "the pattern is longer than 32747 bytes";
        default: return "the pattern does not compile";
    }
}

// The byte offset of the code at index k of the code buffer, which is "("
// (".*(" with the loops) then one code per character of the body.
std::uint64_t byte_offset_of(const char* pattern, std::size_t n, std::ptrdiff_t k, bool loops) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    std::size_t i = (n > 0 && p[0] == '^') ? 1 : 0;
    for (std::ptrdiff_t c = loops ? 3 : 1; c < k && i < n; ++c) i += (is_lead_byte(p[i]) && i + 1 < n) ? 2 : 1;
    return std::min(i, n);
}

// True when the pattern's own ")" closes the group that the bare form puts
// around it before its end ("a)|(b"): then the ".*" loops of the wrapped
// form are part of what the pattern means, and only the wrapped form,
// matched against whole lines, keeps that meaning.
bool closes_group_early(Program& scratch, const std::string& text, bool fold) {
    BareForm probe;
    compile_reset(scratch);
    try {
        const CodeBuffer buffer = normalise_pattern(text.c_str(), fold, &probe);
        Lexer lexer{scratch, buffer.get()};
        int depth = 0;
        for (;;) {
            const std::int16_t t = lexer.next_token();
            if (t == TOK_END) return false;
            if (t == TOK_OPEN) ++depth;
            if (t == TOK_CLOSE && --depth == 0) return lexer.next_token() != TOK_END;
        }
    } catch (const Abort&) {
        return false;  // the compile itself reports the fault
    }
}

void sorted_unique(std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The closure of starts: consuming and accept nodes, sorted.
// The nodes one walk over the program has met, forgotten by the walk's own
// list: a set of many patterns has many nodes, and a walk from one of them
// meets few, so clearing a mark per node of the set for each walk would
// make compiling a large set quadratic. PERF: sift_compile of the 1,000 and
// 10,000 most frequent words (bench's words-*.sjis), with the character
// shortcut of sets_of: 7.1 / 150 ms -> 1.8 / 18.6 ms.
struct Visits {
    std::vector<char> seen;
    std::vector<LazyIndex> touched;
    // The walks' own lists, kept from pattern to pattern: allocating them
    // for each node of each pattern cost a fifth of compiling 10,000 words.
    // PERF: sift -j1 -c -F -f words-10000.sjis on a one-line text, 22.2 ->
    // 18.8 ms cpu median (21 alternating runs).
    std::vector<LazyIndex> work;
    std::vector<unsigned> singles, firsts;
    // The factor walks' lists, and each node's predecessors in the pattern
    // being analysed (find_need), kept the same way: a word list's compile
    // spent a third of its time allocating them.
    std::vector<LazyIndex> stack, after, closure;
    std::vector<std::pair<LazyIndex, bool>> front, next;
    std::vector<std::vector<LazyIndex>> preds;
    // False when y was met already; else marks it.
    bool first(LazyIndex y) {
        if (y >= seen.size()) seen.resize(std::max<std::size_t>(y + 1, 2 * seen.size()), 0);
        if (seen[y] != 0) return false;
        seen[y] = 1;
        touched.push_back(y);
        return true;
    }
    void clear() {
        for (const LazyIndex y : touched) seen[y] = 0;
        touched.clear();
    }
};

// The same into out, out not one of visits' own lists but closure.
void closure_into(const LazyProgram& p, const std::vector<LazyIndex>& starts, Visits& visits,
                  std::vector<LazyIndex>& out);

std::vector<LazyIndex> closure_of(const LazyProgram& p, const std::vector<LazyIndex>& starts, Visits& visits) {
    std::vector<LazyIndex> out;
    closure_into(p, starts, visits, out);
    return out;
}

void closure_into(const LazyProgram& p, const std::vector<LazyIndex>& starts, Visits& visits,
                  std::vector<LazyIndex>& out) {
    visits.clear();
    std::vector<LazyIndex>& stack = visits.stack;
    stack.assign(starts.rbegin(), starts.rend());
    out.clear();
    while (!stack.empty()) {
        const LazyIndex x = stack.back();
        stack.pop_back();
        if (!visits.first(x)) continue;
        const LazyNode& n = p.nodes[x];
        if (n.type != NODE_EPS || (n.next == NO_LAZY_NODE && n.alt == NO_LAZY_NODE)) {
            out.push_back(x);
            continue;
        }
        if (n.alt != NO_LAZY_NODE) stack.push_back(n.alt);
        if (n.next != NO_LAZY_NODE) stack.push_back(n.next);
    }
    sorted_unique(out);
}

std::vector<LazyIndex> closure_of(const LazyProgram& p, const std::vector<LazyIndex>& starts) {
    Visits visits;
    return closure_of(p, starts, visits);
}

// The implicit start's step on each code its single-code nodes take (see
// LazyProgram::start_codes). A word list of 10,000 entries steps the
// implicit start on some code at every transition it learns, and the walk
// from dozens of start nodes scattered through the node table cost most of
// the learning. The lists hold each start node's successor closure once,
// so they stay near the node count; a set whose starts share long closures
// (many first characters before one large body) could make them quadratic,
// and then goes without them, the step walking the start nodes as before.
// PERF: sift -j1 -c -F -f words-10000.sjis ja.sjis 217 -> 178 ms median
// (eleven alternating runs, rg -j1 178 beside), the learning of 78,000
// transitions about 40% of the scan before:
//   SIFT_OLD=OLD_SIFT PROC_RUNS=11 bench/procs.sh BUILD CORPUS
void build_start_steps(LazyProgram& p) {
    const std::size_t limit = 4 * p.nodes.size() + 4096;
    Visits visits;
    std::vector<LazyIndex> succ;
    p.start_step_first.push_back(0);
    for (std::size_t i = 0; i < p.start_by_code.size();) {
        const CharCode c = p.start_by_code[i].first;
        succ.clear();
        for (; i < p.start_by_code.size() && p.start_by_code[i].first == c; ++i) {
            const LazyNode& n = p.nodes[p.start_by_code[i].second];
            if (n.next != NO_LAZY_NODE) succ.push_back(n.next);
            if (n.alt != NO_LAZY_NODE) succ.push_back(n.alt);
        }
        const std::vector<LazyIndex> step = closure_of(p, succ, visits);
        if (p.start_step.size() + step.size() > limit) {
            p.start_codes.clear();
            p.start_step_first.clear();
            p.start_step.clear();
            p.start_codes.shrink_to_fit();
            p.start_step_first.shrink_to_fit();
            p.start_step.shrink_to_fit();
            return;
        }
        p.start_codes.push_back(c);
        p.start_step.insert(p.start_step.end(), step.begin(), step.end());
        p.start_step_first.push_back(static_cast<std::uint32_t>(p.start_step.size()));
    }
}

void build_starts(LazyProgram& p) {
    std::vector<LazyIndex> anchored, free;
    for (const LazyPattern& pat : p.patterns) (pat.anchored_start ? anchored : free).push_back(pat.start);
    p.line_start = closure_of(p, anchored);
    p.start_nodes = closure_of(p, free);
    for (const LazyIndex x : p.start_nodes) {
        const LazyNode& n = p.nodes[x];
        if (n.type == NODE_CHAR) {
            p.start_by_code.emplace_back(static_cast<CharCode>(n.value), x);
        } else if (n.type == NODE_EPS) {
            p.start_accepts.push_back(n.value);
        } else {
            p.start_other.push_back(x);
        }
    }
    std::sort(p.start_by_code.begin(), p.start_by_code.end());
    sorted_unique(p.start_accepts);
    build_start_steps(p);
}

// A need's node is looked for among this many consuming nodes of a pattern,
// and gives at most this many pairs: more would filter little text out.
constexpr int NEED_NODES = 64;
constexpr std::size_t NEED_PAIRS = 256;

// How often a byte stands in text, roughly: lower-case letters and spaces
// most, then digits, capitals and the newline (one a line: a manual page's
// line holds about 36 bytes), other ASCII, and bytes above 0x7F least.
int byte_weight(unsigned b) {
    if ((b >= 'a' && b <= 'z') || b == ' ') return 8;
    if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == 0x0A) return 5;
    return b < 0x80 ? 3 : 2;
}

// The commonest pairs of lower-case letters in English text, each about one
// in a hundred letter pairs or more, and as common in the English of
// Japanese manual pages: "er" stands once every 107 bytes of bench's
// English corpus and 220 of its Japanese one, "rr" of "errno" a tenth as
// often.
constexpr const char* COMMON_PAIRS[] = {"th", "he", "in", "er", "an", "re", "on", "at", "en", "nd", "ti", "es",
                                        "or", "te", "of", "ed", "is", "it", "al", "ar", "st", "to", "nt", "ng",
                                        "se", "ha", "as", "ou", "io", "le", "ve", "co", "me", "de", "hi", "ri",
                                        "ro", "ic", "ne", "ea", "ra", "ce"};

// How often the pair of bytes a then b (q, a high) stands in text,
// roughly: the product of its bytes' weights, twice that for a common
// pair of letters.
long pair_weight(std::uint16_t q) {
    const unsigned a = q >> 8, b = q & 0xFF;
    static constexpr std::array<std::uint32_t, 26> common = [] {
        std::array<std::uint32_t, 26> t{};
        for (const char* c : COMMON_PAIRS) t[static_cast<unsigned>(c[0] - 'a')] |= 1u << (c[1] - 'a');
        return t;
    }();
    const long w = byte_weight(a) * byte_weight(b);
    if (a < 'a' || a > 'z' || b < 'a' || b > 'z') return w;
    return (common[a - 'a'] >> (b - 'a') & 1) != 0 ? 2 * w : w;
}

// Calls add(code) for each code node x takes (both cases of a letter when
// folding); false when x takes any character, a negated class, or more
// than NEED_PAIRS codes.
template <class F>
bool codes_of(const LazyProgram& p, const LazyNode& x, F add) {
    std::size_t n = 0;
    auto one = [&](unsigned c) {
        add(c);
        if (p.fold && c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) add(c ^ 0x20);
        return ++n <= NEED_PAIRS;
    };
    if (x.type == NODE_CHAR) return one(x.value);
    if (x.type != NODE_CLASS) return false;
    for (const LazyClassEntry* e = &p.classes[x.value]; e->kind != CLASS_END; ++e) {
        const unsigned hi = e->kind == CLASS_SINGLE ? e->lo : e->hi;
        for (unsigned c = e->lo; c <= hi; ++c) {
            if (!one(c)) return false;
        }
    }
    return true;
}

// The pairs of consuming node x, sorted and unique; false when it has none
// worth keeping.
bool pairs_of(const LazyProgram& p, LazyIndex x, std::vector<std::uint16_t>& out, Visits& visits) {
    out.clear();
    std::vector<unsigned>& singles = visits.singles;
    singles.clear();
    bool ok = codes_of(p, p.nodes[x], [&](unsigned c) {
        if (c >= 0x100) {
            if ((c & 0xFF) != 0x0A) out.push_back(static_cast<std::uint16_t>(c));
        } else if (c != 0x0A) {
            singles.push_back(c);
        }
    });
    if (!ok) return false;
    if (!singles.empty()) {
        // The first bytes of every character that may follow x; none when the
        // pattern may end after x.
        std::vector<unsigned>& firsts = visits.firsts;
        firsts.clear();
        visits.clear();
        std::vector<LazyIndex>& work = visits.work;
        work.assign({p.nodes[x].next, p.nodes[x].alt});
        while (!work.empty() && ok) {
            const LazyIndex y = work.back();
            work.pop_back();
            if (y == NO_LAZY_NODE || !visits.first(y)) continue;
            const LazyNode& m = p.nodes[y];
            if (m.type == NODE_EPS) {
                ok = m.next != NO_LAZY_NODE || m.alt != NO_LAZY_NODE;
                work.push_back(m.next);
                work.push_back(m.alt);
                continue;
            }
            ok = codes_of(p, m, [&](unsigned c) {
                const unsigned b = c >= 0x100 ? c >> 8 : c;
                if (b != 0x0A) firsts.push_back(b);
            });
        }
        if (!ok) return false;
        std::sort(firsts.begin(), firsts.end());
        firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
        if (singles.size() * firsts.size() > NEED_PAIRS) return false;
        for (const unsigned a : singles) {
            for (const unsigned b : firsts) out.push_back(static_cast<std::uint16_t>(a << 8 | b));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return !out.empty() && out.size() <= NEED_PAIRS;
}

// True when some path from start to an accept avoids node banned.
bool accepts_without(const LazyProgram& p, LazyIndex start, LazyIndex banned, Visits& visits) {
    visits.clear();
    std::vector<LazyIndex>& work = visits.work;
    work.assign({start});
    while (!work.empty()) {
        const LazyIndex y = work.back();
        work.pop_back();
        if (y == NO_LAZY_NODE || y == banned || !visits.first(y)) continue;
        const LazyNode& m = p.nodes[y];
        if (m.type == NODE_EPS && m.next == NO_LAZY_NODE && m.alt == NO_LAZY_NODE) return true;
        work.push_back(m.next);
        work.push_back(m.alt);
    }
    return false;
}

// The closure of the nodes that follow node m (its next and alt), into
// visits.closure; the factor walks and the predecessor lists step through
// it from each consuming node.
const std::vector<LazyIndex>& successors_closure(const LazyProgram& p, const LazyNode& m, Visits& visits) {
    std::vector<LazyIndex>& after = visits.after;
    after.clear();
    for (const LazyIndex y : {m.next, m.alt}) {
        if (y != NO_LAZY_NODE) after.push_back(y);
    }
    closure_into(p, after, visits, visits.closure);
    return visits.closure;
}

// The first bytes of node x's codes but the newline, sorted and unique,
// into out; false as codes_of is, out then holding the bytes met so far.
bool first_bytes(const LazyProgram& p, const LazyNode& x, std::vector<unsigned>& out) {
    out.clear();
    const bool ok = codes_of(p, x, [&](unsigned c) {
        const unsigned b = c >= 0x100 ? c >> 8 : c;
        if (b != 0x0A) out.push_back(b);
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return ok;
}

// Each pair of a byte of before then a byte of firsts, into out, in the
// order of before then of firsts.
void cross_pairs(const std::vector<unsigned>& before, const std::vector<unsigned>& firsts,
                 std::vector<std::uint16_t>& out) {
    for (const unsigned a : before) {
        for (const unsigned b : firsts) out.push_back(static_cast<std::uint16_t>(a << 8 | b));
    }
}

// How many nodes a factor's walk may stand on at once before it stops:
// beyond that its byte sets share few bits.
constexpr std::size_t FACTOR_FRONT = 32;

// The bytes from the start of node x's character on, in every match that
// passes x there (see PairFactor): up to eight, fewer where a match may end
// or a node takes too many codes to list. Position k is the set of bytes
// the nodes at k may read, a lead byte and its second byte one position
// each, and keeps the bits they all share.
PairFactor factor_of(const LazyProgram& p, LazyIndex x, Visits& visits) {
    PairFactor out{0, 0, 0};
    // (node, true) stands at the second byte of node's double-byte codes.
    std::vector<std::pair<LazyIndex, bool>>& front = visits.front;
    std::vector<std::pair<LazyIndex, bool>>& next = visits.next;
    front.assign({{x, false}});
    for (int k = 0; k < 8 && !front.empty() && front.size() <= FACTOR_FRONT; ++k) {
        unsigned all = 0xFF, some = 0;
        bool ends = false, ok = true;
        next.clear();
        for (const auto& at : front) {
            const LazyIndex n = at.first;
            const bool second = at.second;
            const LazyNode& m = p.nodes[n];
            bool single = false, lead = false;
            ok = codes_of(p, m, [&](unsigned c) {
                if (c == 0x0A || (second && c < 0x100)) return;  // no match holds a newline
                const unsigned b = second ? c & 0xFF : c >= 0x100 ? c >> 8 : c;
                all &= b;
                some |= b;
                (c >= 0x100 && !second ? lead : single) = true;
            });
            if (!ok) break;
            if (lead) next.emplace_back(n, true);
            if (!single) continue;
            for (const LazyIndex y : successors_closure(p, m, visits)) {
                const LazyNode& s = p.nodes[y];
                if (s.type == NODE_EPS) {
                    ends = true;  // an accept: a match may end after this byte
                } else {
                    next.emplace_back(y, false);
                }
            }
        }
        if (!ok) break;
        const std::uint64_t mask = ~(all ^ some) & 0xFF;
        out.mask |= mask << (8 * k);
        out.value |= (all & mask) << (8 * k);
        if (ends) break;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        front.swap(next);
    }
    return out;
}

// The bytes just before node x's character in every match that passes x
// there, nearest first (byte 0 the one just before), as factor_of gives
// the bytes after it: up to MAX_BACK, fewer where a match may begin
// (starts: the start's closure) or a node takes too many codes to list.
// preds: each node's predecessors, by node - lo.
constexpr int MAX_BACK = 7;
PairFactor back_of(const LazyProgram& p, LazyIndex x, LazyIndex lo, const std::vector<std::vector<LazyIndex>>& preds,
                   const std::vector<LazyIndex>& starts, Visits& visits) {
    PairFactor out{0, 0, 0};
    // (node, false): before node's character; (node, true): at the lead
    // byte of node's double-byte codes.
    std::vector<std::pair<LazyIndex, bool>>& front = visits.front;
    std::vector<std::pair<LazyIndex, bool>>& next = visits.next;
    front.assign({{x, false}});
    for (int k = 0; k < MAX_BACK && !front.empty() && front.size() <= FACTOR_FRONT; ++k) {
        unsigned all = 0xFF, some = 0;
        bool ok = true;
        next.clear();
        for (const auto& at : front) {
            const LazyIndex n = at.first;
            const bool lead = at.second;
            if (lead) {
                ok = codes_of(p, p.nodes[n], [&](unsigned c) {
                    if (c >= 0x100 && (c & 0xFF) != 0x0A) all &= c >> 8, some |= c >> 8;
                });
                next.emplace_back(n, false);
            } else {
                ok = !std::binary_search(starts.begin(), starts.end(), n) && !preds[n - lo].empty();
                for (std::size_t i = 0; ok && i < preds[n - lo].size(); ++i) {
                    const LazyIndex y = preds[n - lo][i];
                    bool single = false, two = false;
                    ok = codes_of(p, p.nodes[y], [&](unsigned c) {
                        if (c == 0x0A || (c & 0xFF) == 0x0A) return;
                        all &= c & 0xFF, some |= c & 0xFF;
                        (c >= 0x100 ? two : single) = true;
                    });
                    if (two) next.emplace_back(y, true);
                    if (single) next.emplace_back(y, false);
                }
            }
            if (!ok) break;
        }
        if (!ok) break;
        const std::uint64_t mask = ~(all ^ some) & 0xFF;
        out.mask |= mask << (8 * k);
        out.value |= (all & mask) << (8 * k);
        out.back = static_cast<std::uint8_t>(k + 1);
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        front.swap(next);
    }
    return out;
}

// The window of eight bytes that knows most of a match through node x
// (forward: factor_of, backward: back_of), at least first bytes of it
// before x's character.
PairFactor window_of(const PairFactor& forward, const PairFactor& backward, int first) {
    PairFactor best{0, 0, static_cast<std::uint8_t>(first)};
    int best_bits = -1;
    for (int b = first; b <= backward.back && b <= MAX_BACK; ++b) {
        PairFactor w{0, 0, static_cast<std::uint8_t>(b)};
        for (int k = 0; k < b; ++k) {
            const int from = 8 * (b - 1 - k), to = 8 * k;
            w.mask |= (backward.mask >> from & 0xFF) << to;
            w.value |= (backward.value >> from & 0xFF) << to;
        }
        w.mask |= forward.mask << (8 * b);
        w.value |= forward.value << (8 * b);
        const int bits = __builtin_popcountll(w.mask);
        if (bits > best_bits) best_bits = bits, best = w;
    }
    return best;
}

// Adds to p's factors each of x's pairs with the window around x's
// character (window_of), or, where before holds bytes, each pair of one of
// them then a first byte of x: a newline before a line's first character
// (line set: nothing is known before it), or the last bytes of the
// characters a match may read just before x's.
void add_factors(LazyProgram& p, LazyIndex x, const std::vector<unsigned>& before, bool line, LazyIndex lo,
                 const std::vector<std::vector<LazyIndex>>& preds, const std::vector<LazyIndex>& starts,
                 std::vector<std::uint16_t>& pairs, std::vector<PairFactor>& factors, Visits& visits) {
    const PairFactor forward = factor_of(p, x, visits);
    PairFactor backward{0, 0, 0};
    if (line) {
        backward = PairFactor{0xFF, 0x0A, 1};
    } else if (!before.empty() || !std::binary_search(starts.begin(), starts.end(), x)) {
        backward = back_of(p, x, lo, preds, starts, visits);
    }
    PairFactor f = window_of(forward, backward, before.empty() ? 0 : 1);
    if (!before.empty()) f.back = static_cast<std::uint8_t>(f.back - 1);  // the pair begins one byte before x's
    std::vector<std::uint16_t> own;
    if (!before.empty()) {
        std::vector<unsigned> firsts;
        first_bytes(p, p.nodes[x], firsts);
        cross_pairs(before, firsts, own);
        std::sort(own.begin(), own.end());
        own.erase(std::unique(own.begin(), own.end()), own.end());
    } else if (!pairs_of(p, x, own, visits)) {
        return;
    }
    for (const std::uint16_t q : own) {
        pairs.push_back(q);
        factors.push_back(f);
    }
}

// The pairs of the last byte of a character that a match may read just
// before node x's and a first byte of x's, into out; false where some match
// may begin at x (starts: the start's closure), a node before x takes too
// many codes to list, or the pairs are too many. preds: the nodes whose
// successors' closure holds x. The last bytes go to before.
bool pairs_before(const LazyProgram& p, LazyIndex x, const std::vector<LazyIndex>& preds,
                  const std::vector<LazyIndex>& starts, std::vector<unsigned>& before, std::vector<std::uint16_t>& out) {
    before.clear();
    out.clear();
    if (preds.empty() || std::binary_search(starts.begin(), starts.end(), x)) return false;
    for (const LazyIndex y : preds) {
        if (!codes_of(p, p.nodes[y], [&](unsigned c) {
                const unsigned b = c & 0xFF;
                if (b != 0x0A) before.push_back(b);
            })) {
            return false;
        }
    }
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    std::vector<unsigned> firsts;
    if (!first_bytes(p, p.nodes[x], firsts)) return false;
    if (before.empty() || firsts.empty() || before.size() * firsts.size() > NEED_PAIRS) return false;
    cross_pairs(before, firsts, out);
    return true;
}

// Fills the need of pattern pat, whose nodes are [lo, hi).
// Factors are made (into factor_pairs and factors), and the pairs before a
// node weighed, only where with_factors is set: both walk each node's
// predecessors, which for a list of 10,000 words cost more than the rest
// of the compile.
void find_need(LazyProgram& p, LazyPattern& pat, LazyIndex lo, LazyIndex hi, Visits& visits, bool with_factors,
               std::vector<std::uint16_t>& factor_pairs, std::vector<PairFactor>& factors) {
    // The nodes the chosen pairs stand for, and the bytes before them the
    // pairs begin with, if any.
    std::vector<LazyIndex> sources;
    std::vector<unsigned> sources_before, before;
    bool sources_line = false;
    std::vector<std::uint16_t> pairs, best;
    long best_weight = -1;
    int tried = 0;
    const std::vector<LazyIndex> start_closure = closure_of(p, {pat.start}, visits);
    // Each consuming node's predecessors among the pattern's nodes.
    std::vector<std::vector<LazyIndex>>& preds = visits.preds;
    if (preds.size() < hi - lo) preds.resize(hi - lo);
    for (LazyIndex z = 0; z < hi - lo; ++z) preds[z].clear();
    for (LazyIndex y = lo; y < hi && with_factors; ++y) {
        const LazyNode& m = p.nodes[y];
        if (m.type == NODE_EPS) continue;
        for (const LazyIndex z : successors_closure(p, m, visits)) {
            if (z >= lo && z < hi && p.nodes[z].type != NODE_EPS) preds[z - lo].push_back(y);
        }
    }
    // Of two nodes whose pairs weigh the same (the characters of a word),
    // the one whose factor knows more bytes: a hit of "ru" then stands
    // only where the whole word does.
    int best_bits = -1;
    auto bits_of = [&](LazyIndex x, bool after) {
        const PairFactor backward = std::binary_search(start_closure.begin(), start_closure.end(), x)
                                        ? PairFactor{0, 0, 0}
                                        : back_of(p, x, lo, preds, start_closure, visits);
        return __builtin_popcountll(window_of(factor_of(p, x, visits), backward, after ? 1 : 0).mask);
    };
    auto consider = [&](LazyIndex x, bool after) {
        long weight = 0;
        for (const std::uint16_t q : pairs) weight += pair_weight(q);
        int bits = -1;
        if (weight == best_weight && sources.size() == 1 && with_factors) {
            if (best_bits < 0) best_bits = bits_of(sources[0], !sources_before.empty());
            bits = bits_of(x, after);
            if (bits <= best_bits) return;
        } else if (best_weight >= 0 && weight >= best_weight) {
            return;
        }
        best_weight = weight;
        best_bits = bits;
        best.swap(pairs);
        sources.assign({x});
        if (after) {
            sources_before.swap(before);
        } else {
            sources_before.clear();
        }
    };
    for (LazyIndex x = lo; x < hi && tried < NEED_NODES; ++x) {
        const std::int16_t t = p.nodes[x].type;
        if (t != NODE_CHAR && t != NODE_CLASS) continue;
        ++tried;
        if (accepts_without(p, pat.start, x, visits)) continue;
        if (pairs_of(p, x, pairs, visits)) consider(x, false);
        // The character before x's and x's first byte: rarer where x is a
        // common letter after a rare one (" -" of "^ +-[a-z]").
        if (with_factors && pairs_before(p, x, preds[x - lo], start_closure, before, pairs)) consider(x, true);
    }
    // Every match also begins at one of the consuming nodes of the start's
    // closure: their pairs together serve where no one node is passed by
    // every match ("a|b").
    std::vector<std::uint16_t> all;
    bool ok = true;
    for (const LazyIndex x : start_closure) {
        ok = ok && p.nodes[x].type != NODE_EPS && pairs_of(p, x, pairs, visits);
        if (ok) all.insert(all.end(), pairs.begin(), pairs.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (ok && !all.empty() && all.size() <= NEED_PAIRS) {
        long weight = 0;
        for (const std::uint16_t q : all) weight += pair_weight(q);
        if (best_weight < 0 || weight < best_weight) {
            best_weight = weight;
            best.swap(all);
            sources = start_closure;
            sources_before.clear();
        }
    }
    // A match of a pattern anchored at a line's start follows a 0x0A (or
    // begins the text): the pairs of the newline and each first byte of the
    // start's closure serve too, and are rarer than most, one a line at most.
    if (pat.anchored_start) {
        std::vector<std::uint16_t> starts;
        bool fine = true;
        for (const LazyIndex x : start_closure) {
            fine = fine && p.nodes[x].type != NODE_EPS && codes_of(p, p.nodes[x], [&](unsigned c) {
                       const unsigned b = c >= 0x100 ? c >> 8 : c;
                       if (b != 0x0A) starts.push_back(static_cast<std::uint16_t>(0x0A00 | b));
                   });
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        if (fine && !starts.empty()) {
            long weight = 0;
            for (const std::uint16_t q : starts) weight += pair_weight(q);
            if (best_weight < 0 || weight < best_weight) {
                best.swap(starts);
                sources = start_closure;
                sources_before.assign({0x0A});
                sources_line = true;
            }
        }
    }
    pat.need_first = static_cast<std::uint32_t>(p.need_pairs.size());
    pat.need_count = static_cast<std::uint32_t>(best.size());
    p.need_pairs.insert(p.need_pairs.end(), best.begin(), best.end());
    if (!best.empty() && with_factors) {
        for (const LazyIndex x : sources) {
            add_factors(p, x, sources_before, sources_line, lo, preds, start_closure, factor_pairs, factors, visits);
        }
    }
}

// The filter of all the patterns' needs, when each has one, and their
// factors.
void build_need_filter(LazyProgram& p, const std::vector<std::uint16_t>& factor_pairs,
                       const std::vector<PairFactor>& factors) {
    for (const LazyPattern& pat : p.patterns) {
        if (pat.need_count == 0) return;
    }
    if (!factors.empty()) {
        p.need_factors = std::make_unique<FactorTable>();
        factors_build(*p.need_factors, factor_pairs, factors);
    }
    PairFilter& f = p.need_filter.emplace_back();
    filter_clear(f);
    f.factors = p.need_factors.get();
    for (const std::uint16_t q : p.need_pairs) {
        filter_add(f, static_cast<std::uint8_t>(q >> 8), static_cast<std::uint8_t>(q & 0xFF));
    }
    filter_plan(f);
}


// A set of byte values.
using ByteSet = std::array<std::uint64_t, 4>;

void set_bit(ByteSet& s, unsigned b) { s[b >> 6] |= std::uint64_t{1} << (b & 63); }
bool has_bit(const ByteSet& s, unsigned b) { return (s[b >> 6] >> (b & 63) & 1) != 0; }
bool set_empty(const ByteSet& s) { return (s[0] | s[1] | s[2] | s[3]) == 0; }

// The sets the byte classes respect, gathered: a set of one byte, most of
// them with many words (a character's byte, second byte or lead), only
// marked in singles, and an empty one dropped (it splits no class).
// PERF: sift -j1 -c -F -f words-10000.sjis on a one-line text, where the
// sort of every node's sets was ~17% of the process: 39.7 -> 26.1 ms cpu
// median with the idle escapes' walks' marks (21 alternating runs).
struct ClassSets {
    std::vector<ByteSet> sets;
    ByteSet singles{};
    void add(const ByteSet& s) {
        // One bit: one word not zero, and that word a power of two (a
        // count of bits would call the library on a build for any x86-64).
        int words = 0;
        bool one = true;
        for (const std::uint64_t w : s) {
            words += w != 0 ? 1 : 0;
            one = one && (w & (w - 1)) == 0;
        }
        if (words == 0) return;
        if (words > 1 || !one) {
            sets.push_back(s);
            return;
        }
        for (int w = 0; w < 4; ++w) singles[w] |= s[w];
    }
};

// The bytes whose own character is the single-byte code c: c, unless
// folding takes it to another, and its lower case when folding.
ByteSet char_bytes(const LazyProgram& p, unsigned c) {
    ByteSet single{};
    if (fold_code(c, p.fold) == c) set_bit(single, c);
    if (p.fold && c >= 0x41 && c <= 0x5A) set_bit(single, c + 0x20);
    return single;
}

// The double-byte code c's second byte alone, and its lead alone; false
// when c's first byte is no lead byte.
bool pair_bytes(unsigned c, ByteSet& second, ByteSet& lead) {
    const unsigned first = c >> 8;
    if (first >= 0x100 || !is_lead_byte(static_cast<std::uint8_t>(first))) return false;
    second = ByteSet{};
    lead = ByteSet{};
    set_bit(second, c & 0xFF);
    set_bit(lead, first);
    return true;
}

// The lead bytes from lead on, not grouped yet, whose second bytes in
// after are lead's; marks them grouped.
ByteSet leads_like(const std::array<ByteSet, 256>& after, unsigned lead, bool (&grouped)[256]) {
    ByteSet group{};
    for (unsigned other = lead; other < 0x100; ++other) {
        if (!grouped[other] && after[other] == after[lead]) {
            grouped[other] = true;
            set_bit(group, other);
        }
    }
    return group;
}

// The bytes whose own character class node x takes (negated or not: a
// negated class tells apart what its class does), into single, and for
// each lead byte the second bytes it takes after that lead, into after.
void class_bytes(const LazyProgram& p, const LazyNode& x, ByteSet& single, std::array<ByteSet, 256>& after) {
    single = ByteSet{};
    after.fill(ByteSet{});
    auto add_range = [&](unsigned lo, unsigned hi) {
        for (unsigned b = 0; b < 0x100 && lo < 0x100; ++b) {
            const unsigned c = fold_code(static_cast<CharCode>(b), p.fold);
            if (lo <= c && c <= hi) set_bit(single, b);
        }
        if (hi < 0x100) return;
        const unsigned from = std::max(lo, 0x100u);
        for (unsigned lead = from >> 8; lead <= (hi >> 8) && lead < 0x100; ++lead) {
            if (!is_lead_byte(static_cast<std::uint8_t>(lead))) continue;
            const unsigned a = lead == (from >> 8) ? (from & 0xFF) : 0;
            const unsigned z = lead == (hi >> 8) ? (hi & 0xFF) : 0xFF;
            for (unsigned b = a; b <= z; ++b) set_bit(after[lead], b);
        }
    };
    for (const LazyClassEntry* e = &p.classes[x.value]; e->kind != CLASS_END; ++e) {
        add_range(e->lo, e->kind == CLASS_SINGLE ? e->lo : e->hi);
    }
}

// The sets of bytes that node x tells apart: the bytes whose own character
// it takes; for each lead byte, the second bytes it takes after that lead;
// and the lead bytes grouped by those second bytes (leads of one group lead
// to alike mid-states). A negated class tells apart what its class does.
void sets_of(const LazyProgram& p, const LazyNode& x, ClassSets& out) {
    if (x.type != NODE_CHAR && x.type != NODE_CLASS && x.type != NODE_NCLASS) return;
    // A character, most nodes of a large set of words, gives what the
    // general walk below gives for it without the walk's 8 KiB table: a
    // single byte, the bytes that fold to it; a double-byte one, no single
    // byte, its second byte after its lead, and its lead alone.
    if (x.type == NODE_CHAR && x.value < 0x100) {
        out.add(char_bytes(p, x.value));
        return;
    }
    if (x.type == NODE_CHAR) {
        ByteSet second, group;
        if (pair_bytes(x.value, second, group)) {
            out.add(second);
            out.add(group);
        }
        return;
    }
    ByteSet single;
    std::array<ByteSet, 256> after;
    class_bytes(p, x, single, after);
    out.add(single);
    bool grouped[256] = {};
    for (unsigned lead = 0; lead < 0x100; ++lead) {
        if (grouped[lead] || set_empty(after[lead])) continue;
        out.add(after[lead]);
        out.add(leads_like(after, lead, grouped));
    }
}

// The coarsest partition of the byte values that every set of sets
// respects, into cls; returns the number of classes. Refined set by set: a
// class splits into the bytes inside the set and those outside; classes
// are numbered by their lowest byte.
unsigned refine_classes(std::vector<ByteSet>& sets, std::array<unsigned, 256>& cls) {
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    cls.fill(0);
    unsigned count = 1;
    for (const ByteSet& s : sets) {
        std::array<int, 512> renum;
        renum.fill(-1);
        unsigned next = 0;
        for (unsigned b = 0; b < 0x100; ++b) {
            const unsigned key = cls[b] * 2 + (has_bit(s, b) ? 1 : 0);
            if (renum[key] < 0) renum[key] = static_cast<int>(next++);
            cls[b] = static_cast<unsigned>(renum[key]);
        }
        count = next;
    }
    return count;
}

// The runs of partition cls, class by class.
KinTable kin_table(const std::array<unsigned, 256>& cls) {
    // A run starts where a byte's class is not its predecessor's.
    std::array<std::uint16_t, 257> at{};
    for (unsigned b = 0; b < 0x100; ++b) {
        if (b == 0 || cls[b] != cls[b - 1]) ++at[cls[b] + 1];
    }
    for (unsigned k = 0; k < 0x100; ++k) at[k + 1] = static_cast<std::uint16_t>(at[k + 1] + at[k]);
    KinTable t{};
    std::array<std::uint16_t, 256> fill{};
    std::copy(at.begin(), at.end() - 1, fill.begin());
    for (unsigned b = 0; b < 0x100; ++b) {
        if (b == 0 || cls[b] != cls[b - 1]) t.runs[fill[cls[b]]++] = KinRun{static_cast<std::uint8_t>(b), 0};
        t.runs[fill[cls[b]] - 1].hi = static_cast<std::uint8_t>(b);
        t.first[b] = at[cls[b]];
        t.end[b] = at[cls[b] + 1];
    }
    return t;
}

// LazyProgram::kin, of a program whose rows are by byte. A state's own row
// respects the bytes each node takes as characters and the lead bytes
// grouped by the second bytes they take (as the byte classes do), a
// mid-state's row of lead only the second bytes each node takes after
// lead; both keep 0x0A and 0x0D apart, and the first the lead bytes.
void build_kin(LazyProgram& p) {
    ByteSet nl{}, cr{}, leads{};
    set_bit(nl, 0x0A);
    set_bit(cr, 0x0D);
    for (unsigned b = 0; b < 0x100; ++b) {
        if (is_lead_byte(static_cast<std::uint8_t>(b))) set_bit(leads, b);
    }
    std::vector<ByteSet> own{nl, cr, leads};
    std::vector<std::vector<ByteSet>> trail(0x100);
    std::array<ByteSet, 256> after;
    for (const LazyNode& x : p.nodes) {
        if (x.type != NODE_CHAR && x.type != NODE_CLASS && x.type != NODE_NCLASS) continue;
        if (x.type == NODE_CHAR && x.value < 0x100) {
            own.push_back(char_bytes(p, x.value));
            continue;
        }
        if (x.type == NODE_CHAR) {
            ByteSet second, group;
            if (pair_bytes(x.value, second, group)) {
                trail[x.value >> 8].push_back(second);
                own.push_back(group);
            }
            continue;
        }
        ByteSet single;
        class_bytes(p, x, single, after);
        own.push_back(single);
        bool grouped[256] = {};
        for (unsigned lead = 0; lead < 0x100; ++lead) {
            if (set_empty(after[lead])) continue;
            trail[lead].push_back(after[lead]);
            if (!grouped[lead]) own.push_back(leads_like(after, lead, grouped));
        }
    }
    std::array<unsigned, 256> cls{};
    refine_classes(own, cls);
    p.kin.push_back(kin_table(cls));
    // Leads whose second bytes part alike share a table.
    std::vector<std::array<unsigned, 256>> parts;
    for (unsigned lead = 0; lead < 0x100; ++lead) {
        if (!is_lead_byte(static_cast<std::uint8_t>(lead))) continue;
        std::vector<ByteSet>& sets = trail[lead];
        sets.push_back(nl);
        sets.push_back(cr);
        refine_classes(sets, cls);
        const auto k = static_cast<std::size_t>(std::find(parts.begin(), parts.end(), cls) - parts.begin());
        if (k == parts.size()) {
            parts.push_back(cls);
            p.kin.push_back(kin_table(cls));
        }
        p.trail_kin[lead] = static_cast<std::uint8_t>(1 + k);
    }
}

// Sets of fewer nodes keep rows of 256 entries, one per byte: their states
// are few, their rows fit the caches either way, and the class lookup would
// lengthen every step.
// PERF: rows by class, side by side with rows by byte: the 1,000 words
// (4,877 nodes) 1.11x in lines mode and 1.13-1.26x on 8 threads; the
// 16-pattern set (107 nodes) 0.97x and a one-letter-class set 0.90x in line
// mode:
//   siftbench --corpus-dir CORPUS --corpus ja,en --workload W6,W7,W9 --mode line,lines,threads --engine sift
constexpr std::size_t CLASS_NODES = 1024;

// The byte classes: the coarsest partition of the byte values that every
// node's sets, the newline, the CR and the lead bytes respect. One map
// serves a byte as a character's first byte and as a second byte alike, so
// that a step is one class lookup whatever state it leaves.
void build_classes(LazyProgram& p) {
    ClassSets gathered;
    ByteSet nl{}, cr{}, leads{};
    set_bit(nl, 0x0A);
    set_bit(cr, 0x0D);
    for (unsigned b = 0; b < 0x100; ++b) {
        if (is_lead_byte(static_cast<std::uint8_t>(b))) set_bit(leads, b);
    }
    gathered.add(nl);
    gathered.add(cr);
    gathered.add(leads);
    for (const LazyNode& x : p.nodes) sets_of(p, x, gathered);
    std::vector<ByteSet>& sets = gathered.sets;
    for (unsigned b = 0; b < 0x100; ++b) {
        if (has_bit(gathered.singles, b)) {
            ByteSet one{};
            set_bit(one, b);
            sets.push_back(one);
        }
    }
    std::array<unsigned, 256> cls{};
    const unsigned count = refine_classes(sets, cls);
    p.class_count = count;
    if (p.nodes.size() < CLASS_NODES) {
        build_kin(p);
        return;
    }
    for (unsigned b = 0; b < 0x100; ++b) p.byte_class[b] = static_cast<std::uint8_t>(cls[b]);
    p.row_stride = (count + 7) & ~7u;
}

// LazyProgram::node_key. A single successor is looked for along a chain of
// epsilon nodes without branches, a few nodes long.
void build_node_keys(LazyProgram& p) {
    const std::vector<LazyNode>& nodes = p.nodes;
    p.node_key.resize(nodes.size());
    for (std::size_t x = 0; x < nodes.size(); ++x) {
        const LazyNode& n = nodes[x];
        // A character whose code could be read as a state's two-byte
        // "test" or "none" key is tested as a class is.
        const bool plain = n.type == NODE_CHAR && n.value < 0xFFFE;
        const std::uint32_t key = plain ? n.value : n.type == NODE_EPS ? KEY_NONE : KEY_TEST;
        LazyIndex single = NO_LAZY_NODE;
        if (n.type != NODE_EPS && (n.next == NO_LAZY_NODE) != (n.alt == NO_LAZY_NODE)) {
            LazyIndex y = n.next != NO_LAZY_NODE ? n.next : n.alt;
            for (int hops = 0; hops < 8; ++hops) {
                const LazyNode& m = nodes[y];
                const bool none = m.next == NO_LAZY_NODE, none_alt = m.alt == NO_LAZY_NODE;
                if (m.type != NODE_EPS || (none && none_alt)) {
                    single = y;
                    break;
                }
                if (!none && !none_alt) break;
                y = none ? m.alt : m.next;
            }
        }
        p.node_key[x] = std::uint64_t{single} << 32 | key;
    }
}

}  // namespace

int compile_program(const char* const* patterns, const std::size_t* lengths, std::size_t count,
                    bool fold, LazyProgram& program, CompileFailure& failure) {
    program = LazyProgram{};
    program.fold = fold;
    program.patterns.reserve(count);
    std::string text;
    PatternProgram storage;
    Program& compiled = storage.get();
    Visits visits;  // the need analysis's walks, over every pattern
    std::vector<std::uint16_t> factor_pairs;  // the needed pairs' factors, a pair as often as it has sources
    std::vector<PairFactor> factors;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = lengths[i];
        const char* pattern = patterns[i] != nullptr ? patterns[i] : "";
        if (const void* nul = std::memchr(pattern, 0, n)) {
            failure = CompileFailure{11, static_cast<std::uint32_t>(i),
                                     static_cast<std::uint64_t>(static_cast<const char*>(nul) - pattern),
                                     "a NUL byte cannot be spelled in a pattern"};
            return failure.code;
        }
        text.assign(pattern, n);
        BareForm bare;
        bare.loops = closes_group_early(compiled, text, fold);
        compile_reset(compiled);
        NodeIndex root = NO_NODE;
        int code = 0;
        try {
            root = compile_pattern(compiled, text.c_str(), 1, fold, &bare);
        } catch (const Abort& a) {
            code = a.code;
        }
        if (code != 0) {
            std::uint64_t offset = n;
            if (bare.codes != nullptr && bare.cursor != nullptr && code != RE_ENOMEM && code != RE_ENODEFULL && code != RE_ECLASSFULL) {
                // The cursor stands just past the token that failed; a bracket
                // expression fails with the cursor past its "[".
                const std::ptrdiff_t k = (reinterpret_cast<std::uintptr_t>(bare.cursor) -
                                          reinterpret_cast<std::uintptr_t>(bare.codes)) /
                                         sizeof(CharCode);
                offset = byte_offset_of(text.c_str(), n, k - 1, bare.loops && text[0] != '^');
            }
            const int mapped = (code == RE_ECLASSFULL || code == RE_ENODEFULL || code == RE_ENOMEM) ? 9 : code;
            failure = CompileFailure{mapped, static_cast<std::uint32_t>(i), offset, message_of(code)};
            return mapped;
        }
        // Node 0 is the compiler's entry node: local node l > 0 becomes base + l - 1.
        const auto base = static_cast<LazyIndex>(program.nodes.size());
        const auto class_base = static_cast<std::uint32_t>(program.classes.size());
        auto map = [base](NodeIndex l) { return l == NO_NODE ? NO_LAZY_NODE : base + static_cast<LazyIndex>(l) - 1; };
        for (int l = 1; l < compiled.node_count; ++l) {
            const NfaNode& src = compiled.nodes[l];
            LazyNode d{map(src.next), map(src.alt), src.value, src.type};
            if (src.type == NODE_CLASS || src.type == NODE_NCLASS) d.value = class_base + src.value;
            if (src.type == NODE_EPS && src.next == NO_NODE && src.alt == NO_NODE) d.value = static_cast<std::uint32_t>(i);
            program.nodes.push_back(d);
        }
        for (int c = 0; c < compiled.class_count; ++c) {
            const ClassEntry& e = compiled.classes[c];
            program.classes.push_back(LazyClassEntry{e.kind, e.lo, e.hi});
        }
        // The wrapped form matches whole lines.
        program.patterns.push_back(LazyPattern{map(root), bare.loops || bare.anchored_start,
                                               bare.loops || bare.anchored_end});
        find_need(program, program.patterns.back(), base, static_cast<LazyIndex>(program.nodes.size()), visits,
                  count <= CONFIRM_PAIRS, factor_pairs, factors);
    }
    build_starts(program);
    build_need_filter(program, factor_pairs, factors);
    build_classes(program);
    build_node_keys(program);
    return 0;
}

}  // namespace sift::lazy
