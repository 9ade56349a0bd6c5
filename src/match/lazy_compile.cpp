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
#include <algorithm>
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
std::vector<LazyIndex> closure_of(const LazyProgram& p, const std::vector<LazyIndex>& starts) {
    std::vector<char> seen(p.nodes.size(), 0);
    std::vector<LazyIndex> stack(starts.rbegin(), starts.rend()), out;
    while (!stack.empty()) {
        const LazyIndex x = stack.back();
        stack.pop_back();
        if (seen[x] != 0) continue;
        seen[x] = 1;
        const LazyNode& n = p.nodes[x];
        if (n.type != NODE_EPS || (n.next == NO_LAZY_NODE && n.alt == NO_LAZY_NODE)) {
            out.push_back(x);
            continue;
        }
        if (n.alt != NO_LAZY_NODE) stack.push_back(n.alt);
        if (n.next != NO_LAZY_NODE) stack.push_back(n.next);
    }
    sorted_unique(out);
    return out;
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
    }
    build_starts(program);
    return 0;
}

}  // namespace sift::lazy
