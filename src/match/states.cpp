// DFA states, the list pool and the closure computation.
//
// A state stands for a sequence of NFA nodes: its kernel list, the consuming
// nodes through which it was entered (node 0 alone for the start state), is
// its identity; its closure list is the consuming nodes reachable from the
// kernel's successors through epsilon nodes alone, in depth-first order
// with `next` before `alt`, each node once; its accept mask ORs the bits of
// the accept nodes that walk met. Both lists live back to back in the list
// pool, which is written strictly from the front and never freed while the
// set lives.
//
// When the pool is full the append that would write past it gives up with
// RE_ELISTFULL, and since nothing is rolled back every later attempt to
// create a state in the same set gives up the same way; a 513th state gives
// up with RE_ESTATEFULL before anything is written. Transitions into
// existing states keep working either way.
//
// Giving up is the match's abort: the code goes into match_abort and every
// caller up to the scanner returns at once. It is not thrown, because
// throwing allocates the exception, and a match allocates nothing.
//
// Kernel lists are unique, so a state is found by an exact hash of its
// kernel list rather than by comparing it with every state in turn; the
// visited set of the closure walk is a generation stamp per node. Both give
// the same states, in the same order, as the linear searches they replace.
#include <cstring>

#include "api/state.h"
#include "match/match.h"
#include "match/fast.h"
#include "siftdll.h"

namespace sift {

DfaState state_table[MAX_STATES];
std::int16_t state_count;
NodeIndex list_pool[LIST_POOL_SIZE];
std::int16_t pool_pos;
std::int16_t match_abort;

namespace {

// Open-addressed table from a kernel list's hash to its state; twice the
// state table's size keeps probes short.
// Stale when the state table is emptied: dfa_reset clears it.
constexpr int KERNEL_SLOTS = 2 * MAX_STATES;
StateIndex kernel_index[KERNEL_SLOTS];  // state + 1, 0 for empty

// Generation stamps of the closure walk: a node is visited when its stamp
// equals the current generation; each walk starts a new one, so no stamp
// outlives its walk.
std::uint32_t visited_stamp[MAX_NODES];
std::uint32_t visit_generation;

std::uint32_t hash_list(const NodeIndex* list) {
    std::uint32_t h = 2166136261u;
    for (; *list != NO_NODE; ++list) h = (h ^ static_cast<std::uint16_t>(*list)) * 16777619u;
    return h;
}

bool same_list(const NodeIndex* a, const NodeIndex* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == NO_NODE) return true;
    }
}

// The accept mask of the state under construction.
std::uint16_t* building_accept;

// Depth-first walk from v with `next` before `alt`, marking each node on its
// first visit. An explicit stack keeps the depth off the call stack; popping
// a node and skipping it when already visited gives the same visiting order
// as the recursive walk.
bool closure_walk(NodeIndex v) {
    NodeIndex stack[2 * MAX_NODES + 2];
    int top = 0;
    stack[top++] = v;
    while (top > 0) {
        const NodeIndex x = stack[--top];
        if (visited_stamp[x] == visit_generation) continue;
        visited_stamp[x] = visit_generation;
        const NfaNode& n = node_table[x];
        if (n.type != NODE_EPS) {
            if (!pool_append(x)) return false;
            continue;
        }
        if (n.next == NO_NODE && n.alt == NO_NODE) {
            *building_accept |= n.value;
            continue;
        }
        if (n.alt != NO_NODE) stack[top++] = n.alt;
        if (n.next != NO_NODE) stack[top++] = n.next;
    }
    return true;
}

}  // namespace

void dfa_reset() {
    state_count = 0;
    pool_pos = 0;
    for (auto& s : state_table) s.accept = 0;
    std::memset(kernel_index, 0, sizeof kernel_index);
    fast_reset();
}

bool pool_append(NodeIndex v) {
    if (pool_pos >= LIST_POOL_SIZE) {
        match_abort = RE_ELISTFULL;
        return false;
    }
    list_pool[pool_pos++] = v;
    return true;
}

SlotIndex pool_copy(const NodeIndex* list) {
    const SlotIndex first = pool_pos;
    do {
        if (!pool_append(*list)) return NO_SLOT;
    } while (*list++ != NO_NODE);
    return first;
}

SlotIndex closure_of_kernel(SlotIndex kernel) {
    const SlotIndex first = pool_pos;
    if (++visit_generation == 0) {
        std::memset(visited_stamp, 0, sizeof visited_stamp);
        visit_generation = 1;
    }
    building_accept = &state_table[state_count].accept;
    for (const NodeIndex* k = &list_pool[kernel]; *k != NO_NODE; ++k) {
        const NfaNode& n = node_table[*k];
        if (n.next != NO_NODE && !closure_walk(n.next)) return NO_SLOT;
        if (n.alt != NO_NODE && !closure_walk(n.alt)) return NO_SLOT;
    }
    if (!pool_append(NO_NODE)) return NO_SLOT;
    return first;
}

StateIndex find_state(const NodeIndex* kernel) {
    for (std::uint32_t slot = hash_list(kernel) % KERNEL_SLOTS; kernel_index[slot] != 0;
         slot = (slot + 1) % KERNEL_SLOTS) {
        const StateIndex s = static_cast<StateIndex>(kernel_index[slot] - 1);
        if (same_list(kernel, &list_pool[state_table[s].kernel])) return s;
    }
    return NO_STATE;
}

StateIndex state_for_kernel(NodeIndex* kernel) {
    int len = 0;
    while (kernel[len] != NO_NODE) ++len;
    for (int i = 0, j = len - 1; i < j; ++i, --j) {
        const NodeIndex x = kernel[i];
        kernel[i] = kernel[j];
        kernel[j] = x;
    }
    std::uint32_t slot = hash_list(kernel) % KERNEL_SLOTS;
    for (; kernel_index[slot] != 0; slot = (slot + 1) % KERNEL_SLOTS) {
        const StateIndex s = static_cast<StateIndex>(kernel_index[slot] - 1);
        if (same_list(kernel, &list_pool[state_table[s].kernel])) return s;
    }
    if (state_count >= MAX_STATES) {
        match_abort = RE_ESTATEFULL;
        return NO_STATE;
    }
    const StateIndex n = state_count;
    state_table[n].accept = 0;
    const SlotIndex k = pool_copy(kernel);
    if (k == NO_SLOT) return NO_STATE;
    state_table[n].kernel = k;
    const SlotIndex c = closure_of_kernel(k);
    if (c == NO_SLOT) return NO_STATE;
    state_table[n].closure = c;
    state_count = static_cast<std::int16_t>(n + 1);
    kernel_index[slot] = static_cast<StateIndex>(n + 1);
    fast_new_state(n);
    return n;
}

int class_contains(CharCode c, ClassIndex first) {
    for (const ClassEntry* e = &class_table[first]; e->kind != CLASS_END; ++e) {
        if (e->kind == CLASS_SINGLE ? e->lo == c : (e->lo <= c && c <= e->hi)) return 1;
    }
    return 0;
}

int node_matches(CharCode c, NodeIndex n) {
    const NfaNode& node = node_table[n];
    const CharCode f = fold_code(c, lib.ignore_case != 0);
    switch (node.type) {
        case NODE_CHAR: return f == node.value ? 1 : 0;
        case NODE_ANY: return 1;
        case NODE_CLASS: return class_contains(f, static_cast<ClassIndex>(node.value));
        case NODE_NCLASS: return 1 - class_contains(f, static_cast<ClassIndex>(node.value));
        default:
            match_abort = RE_ENODETYPE;
            return 0;
    }
}

}  // namespace sift
