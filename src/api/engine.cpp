// The engine's storage, pattern sets and the two abort points.
//
// A set is up to sixteen patterns compiled into one node table, each ending
// in an accept node that carries its bit, joined by union nodes so that the
// closure walk meets them in the order they were added. The compile of one
// pattern (set_add_pattern) and REEXEC in automaton mode (match_text) are the
// only abort points. A compile aborts by throwing Abort, caught here; a
// match gives up through the scratch's abort code instead, since a match
// allocates nothing and a thrown exception is allocated.
//
// A pattern that fails to compile joins nothing: its bit is used up, but
// set_root and the entry node's successor stay as the last pattern that
// compiled left them, so a finished set never refers to a half-built
// fragment. A set without patterns gets a bare entry node, whose start state
// has an empty closure and matches nothing.
//
// Storage. for_each_engine_table (engine.h) lists every table once; the
// static engine's block is a static array of engine_bytes(Capacity{}) bytes,
// zero at load, into which static_engine() points the tables on first use
// (the engine object itself is constant-initialised, so no static
// constructor runs in the library); a run-time engine's block is allocated
// by its constructor.
#include <cstring>
#include <new>
#include <stdexcept>

#include "api/engine.h"
#include "compile/abort.h"
#include "siftdll.h"

namespace sift {

namespace {

constexpr Capacity STATIC_CAPACITY{};
alignas(std::max_align_t) std::byte static_block[engine_bytes(STATIC_CAPACITY)];

}  // namespace

constinit Engine static_engine_instance = make_engine(static_engine_instance, STATIC_CAPACITY);

void place_tables(Engine& e, const Capacity& c, std::byte* block) {
    std::size_t at = 0;
    for_each_engine_table(e, c, [&]<class T>(T*& table, int count) {
        at = (at + alignof(T) - 1) / alignof(T) * alignof(T);
        table = reinterpret_cast<T*>(block + at);
        at += sizeof(T) * static_cast<std::size_t>(count);
    });
}

void bind_static_engine() {
    place_tables(static_engine_instance, STATIC_CAPACITY, static_block);
    set_vector_level(static_engine_instance.scratch, VectorLevel::best);
}

OwnedEngine::OwnedEngine(const Capacity& c) : engine_(make_engine(engine_, c)) {
    if (!capacity_fits(c)) throw std::length_error("engine capacity does not fit its index types");
    const std::size_t words = (engine_bytes(c) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    block_.reset(new std::max_align_t[words]());
    place_tables(engine_, c, reinterpret_cast<std::byte*>(block_.get()));
    set_vector_level(engine_.scratch, VectorLevel::best);
}

void set_reset(Engine& e) {
    e.program.pattern_count = 0;
    e.program.set_root = NO_NODE;
    e.program.finished = false;
    compile_reset(e.program);
    dfa_reset(e.scratch);
    cache_clear(e.scratch);
    e.lib.literal_mode = 0;
}

std::uint16_t set_add_pattern(Engine& e, const char* pattern) {
    Program& g = e.program;
    if (g.pattern_count >= MAX_PATTERNS) {
        // The mask has no bit left: nothing is compiled.
        e.lib.last_error = RE_ETOOMANY;
        return 0;
    }
    const bool fold = e.lib.ignore_case != 0;
    // A null pattern takes its bit like any other and fails as a syntax
    // error before it makes a node; as the first pattern it leaves no
    // required literal, as an empty pattern would.
    if (g.pattern_count == 0) extract_required_literal(*e.literal, pattern != nullptr ? pattern : "", fold);
    const std::int16_t k = g.pattern_count++;
    const auto bit = static_cast<std::uint16_t>(1u << k);

    if (pattern == nullptr) {
        e.lib.last_error = RE_ESYNTAX;
        return bit;
    }
    e.lib.last_error = 0;  // arming: this try block is the compile abort point
    try {
        const NodeIndex f = compile_pattern(g, pattern, bit, fold);
        g.set_root = g.set_root == NO_NODE ? f : node_combine(g, OP_UNION, g.set_root, f);
    } catch (const Abort& a) {
        e.lib.last_error = a.code;
        if (g.node_count > 0) g.nodes[0].next = g.set_root;
    }
    return bit;
}

void set_finish(Engine& e) {
    Program& g = e.program;
    // The prefilter serves a set of one pattern only. (The literal of
    // literal mode lives in the same buffer, so a finish without patterns
    // leaves it.)
    if (g.pattern_count > 1) finish_literal(*e.literal, 0);
    if (g.node_count == 0) {
        // No pattern made the entry node: give the set a bare one.
        g.nodes[0] = NfaNode{NO_NODE, NO_NODE, NO_NODE, NODE_EPS, 0xFFFF};
        g.node_count = 1;
    }
    // On a freshly reset set this fits easily; on a finished one it finds
    // state 0 again. Either way nothing can run out.
    NodeIndex kernel[2] = {0, NO_NODE};
    state_for_kernel(e.scratch, kernel);
    g.finished = true;
}

std::uint16_t match_text(Engine& e, const char* text) {
    e.lib.last_error = 0;  // arming: the match abort point
    // A null text has no line at all, so no pattern matches it.
    if (!e.program.finished || text == nullptr) return 0;
    Scratch& s = e.scratch;
    const bool fold = e.lib.ignore_case != 0;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text);
    const std::uint8_t* start = t;
    if (e.literal->len != 0) {
        const std::ptrdiff_t at = find_literal_in(*e.literal, t, fold, s.vectors);
        if (at < 0) return s.states[0].accept;
        start = t + at;
    }
    s.fold = fold;
    s.abort = 0;
    const std::uint16_t mask = scan_text(s, start);
    if (s.abort != 0) {
        e.lib.last_error = s.abort;  // the mask of earlier lines is dropped
        return 0;
    }
    return mask;
}

#ifdef SIFTDLL_TESTING
void testing_only_reset_library() {
    Engine& e = static_engine();
    e.lib = LibraryFlags{};
    e.last_message = nullptr;
    set_reset(e);
    e.program.pattern_count = 0;
    set_vector_level(e.scratch, VectorLevel::best);
    std::memset(e.program.nodes, 0, sizeof(NfaNode) * MAX_NODES);
    std::memset(e.program.classes, 0, sizeof(ClassEntry) * MAX_CLASS_ENTRIES);
    std::memset(e.scratch.states, 0, sizeof(DfaState) * MAX_STATES);
    std::memset(e.scratch.list_pool, 0, sizeof(NodeIndex) * LIST_POOL_SIZE);
    std::memset(e.scratch.cache_entries, 0, sizeof(CacheEntry) * CACHE_ENTRIES);
    std::memset(e.literal, 0, sizeof(Literal));
}
#endif

}  // namespace sift
