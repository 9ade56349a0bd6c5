// Pattern sets and the two abort points.
//
// A set is up to sixteen patterns compiled into one node table, each ending
// in an accept node that carries its bit, joined by union nodes so that the
// closure walk meets them in the order they were added. The compile of one
// pattern (set_add_pattern) and REEXEC in automaton mode (match_text) are the
// only abort points. A compile aborts by throwing Abort, caught here; a
// match gives up through match_abort instead, since a match allocates
// nothing and a thrown exception is allocated.
//
// A pattern that fails to compile joins nothing: its bit is used up, but
// set_root and the entry node's successor stay as the last pattern that
// compiled left them, so a finished set never refers to a half-built
// fragment. A set without patterns gets a bare entry node, whose start state
// has an empty closure and matches nothing.
#include <cstring>

#include "api/abort.h"
#include "api/state.h"
#include "compile/compile.h"
#include "literal/literal.h"
#include "match/match.h"
#include "siftdll.h"

namespace sift {

std::int16_t pattern_count;
std::int16_t set_root = NO_NODE;  // a set added to before any reset has no root yet
bool set_finished;

void abort_with(std::int16_t code) { throw Abort{code}; }

void set_reset() {
    pattern_count = 0;
    set_root = NO_NODE;
    set_finished = false;
    compile_reset();
    dfa_reset();
    cache_clear();
    lib.literal_mode = 0;
}

std::uint16_t set_add_pattern(const char* pattern) {
    if (pattern_count >= MAX_PATTERNS) {
        // The mask has no bit left: nothing is compiled.
        lib.last_error = RE_ETOOMANY;
        return 0;
    }
    // A null pattern takes its bit like any other and fails as a syntax
    // error before it makes a node; as the first pattern it leaves no
    // required literal, as an empty pattern would.
    if (pattern_count == 0) extract_required_literal(pattern != nullptr ? pattern : "");
    const std::int16_t k = pattern_count++;
    const auto bit = static_cast<std::uint16_t>(1u << k);

    if (pattern == nullptr) {
        lib.last_error = RE_ESYNTAX;
        return bit;
    }
    lib.last_error = 0;  // arming: this try block is the compile abort point
    try {
        const NodeIndex f = compile_pattern(pattern, bit);
        set_root = set_root == NO_NODE ? f : node_combine(OP_UNION, set_root, f);
    } catch (const Abort& a) {
        lib.last_error = a.code;
        if (node_count > 0) node_table[0].next = set_root;
    }
    return bit;
}

void set_finish() {
    // The prefilter serves a set of one pattern only. (The literal of
    // literal mode lives in the same buffer, so a finish without patterns
    // leaves it.)
    if (pattern_count > 1) re_literal_len = 0;
    if (node_count == 0) {
        // No pattern made the entry node: give the set a bare one.
        node_table[0] = NfaNode{NO_NODE, NO_NODE, NO_NODE, NODE_EPS, 0xFFFF};
        node_count = 1;
    }
    // On a freshly reset set this fits easily; on a finished one it finds
    // state 0 again. Either way nothing can run out.
    NodeIndex kernel[2] = {0, NO_NODE};
    state_for_kernel(kernel);
    set_finished = true;
}

std::uint16_t match_text(const char* text) {
    lib.last_error = 0;  // arming: the match abort point
    // A null text has no line at all, so no pattern matches it.
    if (!set_finished || text == nullptr) return 0;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text);
    const std::uint8_t* start = t;
    if (re_literal_len != 0) {
        const std::ptrdiff_t at = find_literal_in(t);
        if (at < 0) return state_table[0].accept;
        start = t + at;
    }
    match_abort = 0;
    const std::uint16_t mask = scan_text(t, start);
    if (match_abort != 0) {
        lib.last_error = match_abort;  // the mask of earlier lines is dropped
        return 0;
    }
    return mask;
}

#ifdef SIFTDLL_TESTING
void testing_only_reset_library() {
    lib = LibraryState{};
    last_message = nullptr;
    set_reset();
    pattern_count = 0;
    std::memset(node_table, 0, sizeof node_table);
    std::memset(class_table, 0, sizeof class_table);
    std::memset(state_table, 0, sizeof state_table);
    std::memset(list_pool, 0, sizeof list_pool);
    std::memset(cache_entries, 0, sizeof cache_entries);
    std::memset(re_literal, 0, sizeof re_literal);
    std::memset(re_skip, 0, sizeof re_skip);
    re_literal_len = 0;
}
#endif

}  // namespace sift
