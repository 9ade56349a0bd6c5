// The required literals of a set's patterns, and their search.
//
// A pattern's required literal: the longest chain of character nodes that
// every path from its start to an accept passes through (removing such a
// node leaves no accept reachable), each leading only to the next one, so
// that their characters stand side by side in every match.
#include "match/lazy_prefilter.h"

#include <algorithm>
#include <cstring>

#include "compile/compile.h"

namespace sift::lazy {

namespace {

// At most this many patterns, whose pair bytes fit one pair search (three
// first and three second bytes), and literals of at most this many bytes.
constexpr std::size_t MAX_PATTERNS = 3;
constexpr std::size_t MAX_LITERAL = 32;
// Larger patterns are not analysed (the test of each node is quadratic).
constexpr std::size_t MAX_NODES = 600;
// Each pattern of a set of at most this many keeps a search of its own
// literal: beyond, the compile's cost (an analysis and a plan per pattern)
// grows with sets that rarely come down to a few patterns still missing.
constexpr std::size_t MAX_EACH = 64;

bool is_accept(const LazyNode& n) {
    return n.type == NODE_EPS && n.next == NO_LAZY_NODE && n.alt == NO_LAZY_NODE;
}

// How common a byte is in text, Japanese or English: higher is more common.
int frequency(std::uint8_t b) {
    if (std::strchr(" etaoinsrhldcu", b) != nullptr && b != 0) return 4;
    if ((b >= 'a' && b <= 'z') || b == 0x81 || b == 0x82 || b == 0x83) return 3;
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 0x88 && b <= 0x9F) || b == 0x0D) return 2;
    return 1;
}

struct Analysis {
    const LazyProgram& prog;
    std::vector<LazyIndex> nodes;  // the pattern's nodes, reachable from its start
    std::vector<std::uint32_t> mark;
    std::uint32_t gen = 0;
    std::vector<LazyIndex> stack;

    explicit Analysis(const LazyProgram& p) : prog(p), mark(p.nodes.size(), 0) {}

    // Walks from start, never through avoid; calls visit on each node reached.
    template <class F>
    void walk(LazyIndex start, LazyIndex avoid, F visit) {
        ++gen;
        stack.assign(1, start);
        while (!stack.empty()) {
            const LazyIndex x = stack.back();
            stack.pop_back();
            if (x == NO_LAZY_NODE || x == avoid || mark[x] == gen) continue;
            mark[x] = gen;
            visit(x);
            stack.push_back(prog.nodes[x].next);
            stack.push_back(prog.nodes[x].alt);
        }
    }

    bool required(LazyIndex start, LazyIndex d) {
        bool accepts = false;
        walk(start, d, [&](LazyIndex x) { accepts = accepts || is_accept(prog.nodes[x]); });
        return !accepts;
    }

    // The only node after the consuming node d, past epsilon nodes; or none.
    LazyIndex only_next(LazyIndex d) {
        LazyIndex only = NO_LAZY_NODE;
        bool many = false;
        ++gen;
        stack.assign({prog.nodes[d].next, prog.nodes[d].alt});
        while (!stack.empty()) {
            const LazyIndex x = stack.back();
            stack.pop_back();
            if (x == NO_LAZY_NODE || mark[x] == gen) continue;
            mark[x] = gen;
            const LazyNode& n = prog.nodes[x];
            if (n.type == NODE_EPS && !is_accept(n)) {
                stack.push_back(n.next);
                stack.push_back(n.alt);
                continue;
            }
            many = many || (only != NO_LAZY_NODE && only != x);
            only = x;
        }
        return many ? NO_LAZY_NODE : only;
    }

    // The pattern's required literal; false when it has none.
    bool literal_of(LazyIndex start, Prefilter::Literal& out) {
        nodes.clear();
        walk(start, NO_LAZY_NODE, [&](LazyIndex x) { nodes.push_back(x); });
        if (nodes.size() > MAX_NODES) return false;
        std::vector<LazyIndex> req;
        for (const LazyIndex x : nodes) {
            if (prog.nodes[x].type == NODE_CHAR && required(start, x)) req.push_back(x);
        }
        std::sort(req.begin(), req.end());
        auto is_req = [&](LazyIndex x) { return std::binary_search(req.begin(), req.end(), x); };
        std::vector<std::uint8_t> best, best_fold, bytes, folded;
        for (const LazyIndex first : req) {
            bytes.clear();
            folded.clear();
            std::vector<LazyIndex> seen;
            for (LazyIndex x = first; x != NO_LAZY_NODE && is_req(x) && bytes.size() + 2 <= MAX_LITERAL;
                 x = only_next(x)) {
                if (std::find(seen.begin(), seen.end(), x) != seen.end()) break;
                seen.push_back(x);
                const CharCode c = static_cast<CharCode>(prog.nodes[x].value);
                if (c >= 0x100) {
                    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
                    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
                    folded.insert(folded.end(), {0, 0});
                } else {
                    const bool letter = prog.fold && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
                    bytes.push_back(static_cast<std::uint8_t>(letter ? (c & ~0x20u) : c));
                    folded.push_back(letter ? 1 : 0);
                }
            }
            if (bytes.size() > best.size()) {
                best = bytes;
                best_fold = folded;
            }
        }
        if (best.empty()) return false;
        out.bytes = best;
        out.folded = best_fold;
        return true;
    }
};

// The bytes a literal byte stands for in the text: one, or a letter's two cases.
int forms(const Prefilter::Literal& l, std::size_t i, std::uint8_t (&out)[2]) {
    out[0] = l.bytes[i];
    if (l.folded[i] == 0) return 1;
    out[1] = static_cast<std::uint8_t>(l.bytes[i] | 0x20);
    return 2;
}

// Adds b to the up to three bytes of set; false when it does not fit.
bool add_byte(std::uint8_t (&set)[3], std::uint8_t& count, std::uint8_t b) {
    for (int i = 0; i < count; ++i) {
        if (set[i] == b) return true;
    }
    if (count == 3) return false;
    set[count++] = b;
    return true;
}

bool matches_at(const Prefilter::Literal& l, const std::uint8_t* s) {
    for (std::size_t i = 0; i < l.bytes.size(); ++i) {
        const std::uint8_t b = l.folded[i] != 0 ? static_cast<std::uint8_t>(s[i] & ~0x20u) : s[i];
        if (b != l.bytes[i]) return false;
    }
    return true;
}

// Fills out, off as it comes, with the search for lits; leaves it off when
// their searched bytes do not fit one pair search.
void plan_literals(std::vector<Prefilter::Literal> lits, Prefilter& out) {
    bool pairs = true;
    for (const Prefilter::Literal& l : lits) pairs = pairs && l.bytes.size() >= 2;
    // Each literal's rarest pair (or, when one has a single byte, every
    // literal's first byte), and the search for all of them.
    SkipPlan& plan = out.plan;
    plan = SkipPlan{};
    std::uint8_t firsts[3] = {}, seconds[3] = {}, nf = 0, ns = 0;
    for (Prefilter::Literal& l : lits) {
        std::size_t at = 0;
        if (pairs) {
            int best = 1 << 30;
            for (std::size_t i = 0; i + 1 < l.bytes.size(); ++i) {
                const int score = frequency(l.bytes[i]) * (l.folded[i] + 1) + frequency(l.bytes[i + 1]) * (l.folded[i + 1] + 1);
                if (score < best) {
                    best = score;
                    at = i;
                }
            }
        }
        l.at = at;
        std::uint8_t f[2];
        for (int k = 0, n = forms(l, at, f); k < n; ++k) {
            if (!add_byte(firsts, nf, f[k])) return;
        }
        if (pairs) {
            for (int k = 0, n = forms(l, at + 1, f); k < n; ++k) {
                if (!add_byte(seconds, ns, f[k])) return;
            }
        }
    }
    plan.kind = pairs ? SkipPlan::PAIRS : SkipPlan::BYTES;
    plan.count = nf;
    plan.second_count = pairs ? ns : 1;
    for (int i = 0; i < 3; ++i) {
        plan.bytes[i] = i < nf ? firsts[i] : firsts[0];
        plan.seconds[i] = i < ns ? seconds[i] : seconds[0];
    }
    for (int i = 0; i < nf; ++i) plan.mark[firsts[i]] = true;
    for (int i = 0; i < ns; ++i) plan.second_mark[seconds[i]] = true;
    out.shortest = SIZE_MAX;
    for (const Prefilter::Literal& l : lits) out.shortest = std::min(out.shortest, l.bytes.size());
    out.literals = std::move(lits);
    const SkipIsa isa = best_skip_isa();
    out.search = skip_search(isa);
    out.find = isa == SkipIsa::AVX2 ? skip_resolve_avx2(plan) : isa == SkipIsa::SSSE3 ? skip_resolve_ssse3(plan) : nullptr;
    if (out.search == nullptr) out.search = skip_search(SkipIsa::PORTABLE);
    if (out.find == nullptr) out.find = out.search;
}

}  // namespace

void build_prefilter(const LazyProgram& program, Prefilter& out) {
    out = Prefilter{};
    if (program.patterns.empty() || program.patterns.size() > MAX_PATTERNS) return;
    Analysis a(program);
    std::vector<Prefilter::Literal> lits(program.patterns.size());
    for (std::size_t i = 0; i < lits.size(); ++i) {
        if (!a.literal_of(program.patterns[i].start, lits[i])) return;
    }
    plan_literals(std::move(lits), out);
}

void build_pattern_prefilters(const LazyProgram& program, const Prefilter& whole, std::vector<Prefilter>& out) {
    out.clear();
    if (whole.on() || program.patterns.size() > MAX_EACH) return;
    out.resize(program.patterns.size());
    Analysis a(program);
    bool any = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::vector<Prefilter::Literal> lit(1);
        if (!a.literal_of(program.patterns[i].start, lit[0])) continue;
        // A literal that spells a 0x0A never stands within a line: the
        // pattern never matches, and its search would not tell which line.
        if (std::find(lit[0].bytes.begin(), lit[0].bytes.end(), 0x0A) != lit[0].bytes.end()) continue;
        plan_literals(std::move(lit), out[i]);
        any = any || out[i].on();
    }
    if (!any) out.clear();
}

namespace {

template <bool COUNT>
const std::uint8_t* find_literal(const Prefilter& f, const std::uint8_t* p, const std::uint8_t* end,
                                 std::uint64_t* lines) {
    const std::uint8_t* from = p;
    for (;;) {
        const std::uint8_t* q = COUNT ? f.search(f.plan, p, end, lines) : f.find(f.plan, p, end, nullptr);
        if (q == end) return end;
        for (const Prefilter::Literal& l : f.literals) {
            const std::uint8_t* s = q - l.at;
            if (q >= from + l.at && static_cast<std::size_t>(end - s) >= l.bytes.size() && matches_at(l, s)) return s;
        }
        // A pattern may spell a 0x0A (which no line holds): a hit on one
        // is a line end passed.
        if (COUNT && *q == 0x0A) ++*lines;
        p = q + 1;
    }
}

}  // namespace

const std::uint8_t* prefilter_find_counting(const Prefilter& f, const std::uint8_t* p, const std::uint8_t* end,
                                            std::uint64_t* lines) {
    return find_literal<true>(f, p, end, lines);
}

const std::uint8_t* prefilter_find(const Prefilter& f, const std::uint8_t* p, const std::uint8_t* end) {
    return find_literal<false>(f, p, end, nullptr);
}

}  // namespace sift::lazy
