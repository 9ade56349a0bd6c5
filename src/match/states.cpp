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
// Giving up is the match's abort: the code goes into the scratch's abort
// code and every
// caller up to the scanner returns at once. It is not thrown, because
// throwing allocates the exception, and a match allocates nothing.
//
// Kernel lists are unique, so a state is found by an exact hash of its
// kernel list rather than by comparing it with every state in turn; the
// visited set of the closure walk is a generation stamp per node. Both give
// the same states, in the same order, as the linear searches they replace.
#include <algorithm>
#include <cstring>

#include "match/match.h"
#include "match/rows.h"
#include "siftdll.h"

namespace sift {

namespace {

// The open-addressed table from a kernel list's hash to its state has a
// power of two slots, at least twice the state table's, which keeps probes
// short. It is stale when the state table is emptied: dfa_reset clears it.
//
// The closure walk's visited set is a generation stamp per node: a node is
// visited when its stamp equals the current generation; each walk starts a
// new one, so no stamp outlives its walk.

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

// Depth-first walk from v with `next` before `alt`, marking each node on its
// first visit. An explicit stack keeps the depth off the call stack; popping
// a node and skipping it when already visited gives the same visiting order
// as the recursive walk.
bool closure_walk(Scratch& s, NodeIndex v) {
    NodeIndex* const stack = s.walk_stack;
    const NfaNode* const nodes = s.program->nodes;
    int top = 0;
    stack[top++] = v;
    while (top > 0) {
        const NodeIndex x = stack[--top];
        if (s.visited_stamp[x] == s.visit_generation) continue;
        s.visited_stamp[x] = s.visit_generation;
        const NfaNode& n = nodes[x];
        if (n.type != NODE_EPS) {
            if (!pool_append(s, x)) return false;
            continue;
        }
        if (n.next == NO_NODE && n.alt == NO_NODE) {
            *s.building_accept |= n.value;
            continue;
        }
        // A node visited already would be popped and passed over.
        if (n.alt != NO_NODE && s.visited_stamp[n.alt] != s.visit_generation) stack[top++] = n.alt;
        if (n.next != NO_NODE && s.visited_stamp[n.next] != s.visit_generation) stack[top++] = n.next;
    }
    return true;
}

// Appends a list with its -1 and returns its first slot, or NO_SLOT.
SlotIndex pool_copy(Scratch& s, const NodeIndex* list) {
    const SlotIndex first = s.pool_pos;
    do {
        if (!pool_append(s, *list)) return NO_SLOT;
    } while (*list++ != NO_NODE);
    return first;
}

// Writes the closure list of the state being created; NO_SLOT when the pool
// is full.
SlotIndex closure_of_kernel(Scratch& s, SlotIndex kernel) {
    const SlotIndex first = s.pool_pos;
    if (++s.visit_generation == 0) {
        std::memset(s.visited_stamp, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(s.program->node_capacity));
        s.visit_generation = 1;
    }
    s.building_accept = &s.states[s.state_count].accept;
    const NfaNode* const nodes = s.program->nodes;
    for (const NodeIndex* k = &s.list_pool[kernel]; *k != NO_NODE; ++k) {
        const NfaNode& n = nodes[*k];
        if (n.next != NO_NODE && !closure_walk(s, n.next)) return NO_SLOT;
        if (n.alt != NO_NODE && !closure_walk(s, n.alt)) return NO_SLOT;
    }
    if (!pool_append(s, NO_NODE)) return NO_SLOT;
    return first;
}

int kernel_slots(const Scratch& s) { return kernel_slots_of(s.state_capacity); }

// The one lookup of a kernel list: the slot of the kernel index that holds
// its state, or the empty slot where it would go.
std::uint32_t kernel_slot(const Scratch& s, const NodeIndex* kernel) {
    const auto slots = static_cast<std::uint32_t>(kernel_slots(s));
    std::uint32_t slot = hash_list(kernel) & (slots - 1);
    for (; s.kernel_index[slot] != 0; slot = (slot + 1) & (slots - 1)) {
        const StateIndex t = static_cast<StateIndex>(s.kernel_index[slot] - 1);
        if (same_list(kernel, &s.list_pool[s.states[t].kernel])) break;
    }
    return slot;
}

}  // namespace

void dfa_reset(Scratch& s) {
    s.state_count = 0;
    s.pool_pos = 0;
    for (int i = 0; i < s.state_capacity; ++i) s.states[i].accept = 0;
    std::memset(s.kernel_index, 0, sizeof(StateIndex) * static_cast<std::size_t>(kernel_slots(s)));
    rows_reset(s);
}

bool pool_append(Scratch& s, NodeIndex v) {
    if (s.pool_pos >= s.pool_capacity) {
        s.abort = RE_ELISTFULL;
        return false;
    }
    s.list_pool[s.pool_pos++] = v;
    return true;
}

StateIndex find_state(const Scratch& s, const NodeIndex* kernel) {
    return static_cast<StateIndex>(s.kernel_index[kernel_slot(s, kernel)] - 1);
}

StateIndex state_for_kernel(Scratch& s, NodeIndex* kernel) {
    int len = 0;
    while (kernel[len] != NO_NODE) ++len;
    std::reverse(kernel, kernel + len);
    const std::uint32_t slot = kernel_slot(s, kernel);
    if (s.kernel_index[slot] != 0) return static_cast<StateIndex>(s.kernel_index[slot] - 1);
    if (s.state_count >= s.state_capacity) {
        s.abort = RE_ESTATEFULL;
        return NO_STATE;
    }
    const StateIndex n = s.state_count;
    s.states[n].accept = 0;
    const SlotIndex k = pool_copy(s, kernel);
    if (k == NO_SLOT) return NO_STATE;
    s.states[n].kernel = k;
    const SlotIndex c = closure_of_kernel(s, k);
    if (c == NO_SLOT) return NO_STATE;
    s.states[n].closure = c;
    s.state_count = static_cast<std::int16_t>(n + 1);
    s.kernel_index[slot] = static_cast<StateIndex>(n + 1);
    rows_new_state(s, n);
    return n;
}

StateIndex compute_transition(Scratch& s, StateIndex from, CharCode c) {
    int k = 0;
    NodeIndex* const kernel = s.work_kernel;
    for (const NodeIndex* n = &s.list_pool[s.states[from].closure]; *n != NO_NODE; ++n) {
        if (node_matches(s, c, *n)) kernel[k++] = *n;
    }
    if (s.abort != 0) return NO_STATE;
    kernel[k] = NO_NODE;
    return state_for_kernel(s, kernel);
}

int class_contains(const Program& program, CharCode c, ClassIndex first) {
    for (const ClassEntry* e = &program.classes[first]; e->kind != CLASS_END; ++e) {
        if (e->kind == CLASS_SINGLE ? e->lo == c : (e->lo <= c && c <= e->hi)) return 1;
    }
    return 0;
}

int node_matches(Scratch& s, CharCode c, NodeIndex n) {
    const Program& program = *s.program;
    const NfaNode& node = program.nodes[n];
    const CharCode f = fold_code(c, s.fold);
    switch (node.type) {
        case NODE_CHAR: return f == node.value ? 1 : 0;
        case NODE_ANY: return 1;
        case NODE_CLASS: return class_contains(program, f, static_cast<ClassIndex>(node.value));
        case NODE_NCLASS: return 1 - class_contains(program, f, static_cast<ClassIndex>(node.value));
        default:
            s.abort = RE_ENODETYPE;
            return 0;
    }
}

}  // namespace sift
