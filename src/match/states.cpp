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
std::uint32_t kernel_slot(const Scratch& s, const NodeIndex* kernel, std::uint32_t hash) {
    const auto slots = static_cast<std::uint32_t>(kernel_slots(s));
    std::uint32_t slot = hash & (slots - 1);
    for (; s.kernel_index[slot] != 0; slot = (slot + 1) & (slots - 1)) {
        const StateIndex t = static_cast<StateIndex>(s.kernel_index[slot] - 1);
        if (same_list(kernel, &s.list_pool[s.states[t].kernel])) break;
    }
    return slot;
}

// ---- The transition memo ----
//
// A host whose set runs out of room compiles the same patterns anew and
// goes on, and the new set computes the same closures and transitions again
// under other state numbers. The memo keeps them by kernel list: a state
// created from a memo state copies its kernel and closure lists into the
// pool, slot for slot what the closure walk would write, and a transition
// the memo knows yields its target's kernel without testing the closure's
// nodes. States are still created one by one, when and in the order the
// scan asks for them, with the same checks before anything is written; a
// memo state whose lists do not fit in the pool is built by the walk, which
// runs out of room exactly where it always does.
//
// When the memo goes stale. Closures and transitions are functions of the
// node and class tables (and, for a letter a-z, of the fold setting, which
// is part of the edge key). The memo keeps a copy of the tables it was built
// from; whenever the tables' sizes or the set differ from the copy's, the
// new tables are compared with it (memo_ready): tables that extend the copy,
// entry for entry, keep the memo, since no node of the copy leads outside
// it; any other tables empty it (memo_clear). live[] gives each state of the
// current set its memo state and is written when the state is created.
//
// PERF: W6 (16 patterns, a set compiled anew every 16 lines or so) reads 27
// against 10 MB/s line by line with the memo and the analysis credit
// (accel.cpp), in one run of old and new binaries of
// siftbench --corpus ja --mode line --engine ours,onig,pcre2-jit,hyperscan,pcre2-sjis --runs 3.

#ifdef SIFTDLL_TESTING
bool memo_off() { return testing_only_plain_scan; }  // the reference scan computes everything
#else
constexpr bool memo_off() { return false; }
#endif

void memo_clear_edges(TransitionMemo& m, int slots) {
    std::memset(m.edges, 0, sizeof(MemoEdge) * static_cast<std::size_t>(slots));
    m.edge_count = 0;
}

int memo_edge_slots(const Scratch& s) { return memo_edge_slots_of(s.cache_capacity); }

// Makes every state_of entry invalid.
void memo_new_live_epoch(TransitionMemo& m) {
    if (++m.live_epoch == 0) {
        std::memset(m.state_of_stamp, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(m.state_capacity));
        m.live_epoch = 1;
    }
}

void memo_clear(Scratch& s) {
    TransitionMemo& m = s.memo;
    memo_new_live_epoch(m);
    m.state_count = 0;
    m.pool_pos = 0;
    std::memset(m.kernel_index, 0, sizeof(std::int32_t) * static_cast<std::size_t>(kernel_slots_of(m.state_capacity)));
    memo_clear_edges(m, memo_edge_slots(s));
    for (int i = 0; i < s.state_count; ++i) m.live[i] = -1;
}


bool same_node(const NfaNode& a, const NfaNode& b) {
    return a.tail == b.tail && a.next == b.next && a.alt == b.alt && a.type == b.type && a.value == b.value;
}

bool same_entry(const ClassEntry& a, const ClassEntry& b) { return a.kind == b.kind && a.lo == b.lo && a.hi == b.hi; }

[[gnu::noinline]] void memo_check(Scratch& s) {
    TransitionMemo& m = s.memo;
    const Program& g = *s.program;
    bool extends = m.nodes_seen_count >= 0 && g.node_count >= m.nodes_seen_count &&
                   g.class_count >= m.classes_seen_count;
    for (int i = 0; extends && i < m.nodes_seen_count; ++i) extends = same_node(g.nodes[i], m.nodes_seen[i]);
    for (int i = 0; extends && i < m.classes_seen_count; ++i) extends = same_entry(g.classes[i], m.classes_seen[i]);
    if (!extends) {
        memo_clear(s);
        m.nodes_seen_count = m.classes_seen_count = 0;
    }
    std::copy(g.nodes + m.nodes_seen_count, g.nodes + g.node_count, m.nodes_seen + m.nodes_seen_count);
    std::copy(g.classes + m.classes_seen_count, g.classes + g.class_count, m.classes_seen + m.classes_seen_count);
    m.nodes_seen_count = g.node_count;
    m.classes_seen_count = g.class_count;
    m.set_epoch = s.rows.set_epoch;
    memo_new_live_epoch(m);
}

// True when the memo may be used; checks it against the tables first.
bool memo_ready(Scratch& s) {
    if (memo_off()) return false;
    const TransitionMemo& m = s.memo;
    if (m.set_epoch != s.rows.set_epoch || m.nodes_seen_count != s.program->node_count ||
        m.classes_seen_count != s.program->class_count) [[unlikely]] {
        memo_check(s);
    }
    return true;
}

// The edge key of code c: a letter a-z also carries the fold setting.
std::uint32_t memo_key(const Scratch& s, CharCode c) {
    return c | (s.fold && fold_code(c, true) != c ? 0x10000u : 0u);
}

std::uint32_t edge_hash(std::uint32_t key) {
    const std::uint32_t h = key * 0x9E3779B1u;
    return h ^ h >> 16;
}

std::uint32_t edge_key(std::int32_t from, std::uint32_t key) { return static_cast<std::uint32_t>(from + 1) << 17 | key; }

// The memo state that memo state from leads to on key, or -1.
std::int32_t memo_edge(const Scratch& s, std::int32_t from, std::uint32_t key) {
    const auto mask = static_cast<std::uint32_t>(memo_edge_slots(s) - 1);
    const std::uint32_t k = edge_key(from, key);
    for (std::uint32_t i = edge_hash(k) & mask;; i = (i + 1) & mask) {
        const MemoEdge& e = s.memo.edges[i];
        if (e.key == k) return e.to;
        if (e.key == 0) return -1;
    }
}

void memo_add_edge(Scratch& s, std::int32_t from, std::uint32_t key, std::int32_t to) {
    TransitionMemo& m = s.memo;
    const int slots = memo_edge_slots(s);
    if (4 * (m.edge_count + 1) > 3 * slots) memo_clear_edges(m, slots);
    const auto mask = static_cast<std::uint32_t>(slots - 1);
    const std::uint32_t k = edge_key(from, key);
    std::uint32_t i = edge_hash(k) & mask;
    while (m.edges[i].key != 0) i = (i + 1) & mask;
    m.edges[i] = MemoEdge{k, to};
    ++m.edge_count;
}

// The slot of the memo's kernel index for a kernel list: its memo state's,
// or the empty one where it would go.
std::uint32_t memo_kernel_slot(const TransitionMemo& m, const NodeIndex* kernel, std::uint32_t hash) {
    const auto mask = static_cast<std::uint32_t>(kernel_slots_of(m.state_capacity) - 1);
    std::uint32_t slot = hash & mask;
    for (; m.kernel_index[slot] != 0; slot = (slot + 1) & mask) {
        const MemoState& ms = m.states[m.kernel_index[slot] - 1];
        if (ms.hash == hash && same_list(kernel, &m.pool[ms.kernel])) break;
    }
    return slot;
}

// Enters state n, just built by the walk, into the memo; its memo state, or
// -1 when its lists do not fit even in an empty memo.
std::int32_t memo_add_state(Scratch& s, StateIndex n, std::uint32_t hash) {
    TransitionMemo& m = s.memo;
    const DfaState& d = s.states[n];
    const int slots = s.pool_pos - d.kernel;
    if (slots > m.pool_capacity) return -1;
    if (m.state_count == m.state_capacity || m.pool_pos + slots > m.pool_capacity) memo_clear(s);
    const std::int32_t id = m.state_count++;
    m.states[id] = MemoState{m.pool_pos, m.pool_pos + (d.closure - d.kernel), hash, d.accept,
                             static_cast<std::int16_t>(slots)};
    std::memcpy(&m.pool[m.pool_pos], &s.list_pool[d.kernel], sizeof(NodeIndex) * static_cast<std::size_t>(slots));
    m.pool_pos += slots;
    m.kernel_index[memo_kernel_slot(m, &m.pool[m.states[id].kernel], hash)] = id + 1;
    return id;
}

// Creates the state of kernel list kernel (as stored) at the empty slot of
// the kernel index, from memo state from_memo when it is not -1.
StateIndex create_state(Scratch& s, std::uint32_t slot, const NodeIndex* kernel, std::uint32_t hash,
                        std::int32_t from_memo, bool memo) {
    if (s.state_count >= s.state_capacity) {
        s.abort = RE_ESTATEFULL;
        return NO_STATE;
    }
    const StateIndex n = s.state_count;
    DfaState& d = s.states[n];
    d.accept = 0;
    const MemoState* ms = from_memo >= 0 ? &s.memo.states[from_memo] : nullptr;
    if (ms != nullptr && s.pool_pos + ms->slots <= s.pool_capacity) {
        std::memcpy(&s.list_pool[s.pool_pos], &s.memo.pool[ms->kernel],
                    sizeof(NodeIndex) * static_cast<std::size_t>(ms->slots));
        d.kernel = s.pool_pos;
        d.closure = static_cast<SlotIndex>(s.pool_pos + (ms->closure - ms->kernel));
        d.accept = ms->accept;
        s.pool_pos = static_cast<std::int16_t>(s.pool_pos + ms->slots);
    } else {
        const SlotIndex k = pool_copy(s, kernel);
        if (k == NO_SLOT) return NO_STATE;
        d.kernel = k;
        const SlotIndex c = closure_of_kernel(s, k);
        if (c == NO_SLOT) return NO_STATE;
        d.closure = c;
    }
    s.state_count = static_cast<std::int16_t>(n + 1);
    s.kernel_index[slot] = static_cast<StateIndex>(n + 1);
    rows_new_state(s, n);
    TransitionMemo& m = s.memo;
    const std::int32_t id = !memo ? -1 : from_memo >= 0 ? from_memo : memo_add_state(s, n, hash);
    m.live[n] = id;
    if (id >= 0) {
        m.state_of[id] = n;
        m.state_of_stamp[id] = m.live_epoch;
    }
    return n;
}

// The state of the current set with the kernel of memo state id: its slot
// in the kernel index, and whether it exists.
StateIndex memo_state_in_set(Scratch& s, std::int32_t id, std::uint32_t& slot) {
    TransitionMemo& m = s.memo;
    if (m.state_of_stamp[id] == m.live_epoch) return m.state_of[id];
    const MemoState& ms = m.states[id];
    slot = kernel_slot(s, &m.pool[ms.kernel], ms.hash);
    const auto t = static_cast<StateIndex>(s.kernel_index[slot] - 1);
    if (t != NO_STATE) {
        m.state_of[id] = t;
        m.state_of_stamp[id] = m.live_epoch;
    }
    return t;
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
    return static_cast<StateIndex>(s.kernel_index[kernel_slot(s, kernel, hash_list(kernel))] - 1);
}

StateIndex state_for_kernel(Scratch& s, NodeIndex* kernel) {
    int len = 0;
    while (kernel[len] != NO_NODE) ++len;
    std::reverse(kernel, kernel + len);
    const std::uint32_t hash = hash_list(kernel);
    const std::uint32_t slot = kernel_slot(s, kernel, hash);
    if (s.kernel_index[slot] != 0) return static_cast<StateIndex>(s.kernel_index[slot] - 1);
    const bool memo = memo_ready(s);
    std::int32_t from_memo = -1;
    if (memo) from_memo = s.memo.kernel_index[memo_kernel_slot(s.memo, kernel, hash)] - 1;
    return create_state(s, slot, kernel, hash, from_memo, memo);
}

bool memo_find(Scratch& s, StateIndex from, CharCode c, StateIndex& target) {
    if (!memo_ready(s) || s.memo.live[from] < 0) return false;
    const std::int32_t to = memo_edge(s, s.memo.live[from], memo_key(s, c));
    if (to < 0) return false;
    std::uint32_t slot;
    target = memo_state_in_set(s, to, slot);
    return true;
}

void memo_note(Scratch& s, StateIndex from, CharCode c, StateIndex to) {
    if (!memo_ready(s) || s.memo.live[from] < 0 || s.memo.live[to] < 0) return;
    memo_add_edge(s, s.memo.live[from], memo_key(s, c), s.memo.live[to]);
}

StateIndex compute_transition(Scratch& s, StateIndex from, CharCode c) {
    if (s.abort != 0) return NO_STATE;
    if (memo_ready(s) && s.memo.live[from] >= 0) {
        const std::int32_t to = memo_edge(s, s.memo.live[from], memo_key(s, c));
        if (to >= 0) {
            std::uint32_t slot = 0;
            const StateIndex t = memo_state_in_set(s, to, slot);
            if (t != NO_STATE) return t;
            const MemoState& ms = s.memo.states[to];
            return create_state(s, slot, &s.memo.pool[ms.kernel], ms.hash, to, true);
        }
    }
    int k = 0;
    NodeIndex* const kernel = s.work_kernel;
    for (const NodeIndex* n = &s.list_pool[s.states[from].closure]; *n != NO_NODE; ++n) {
        if (node_matches(s, c, *n)) kernel[k++] = *n;
    }
    if (s.abort != 0) return NO_STATE;
    kernel[k] = NO_NODE;
    const StateIndex t = state_for_kernel(s, kernel);
    // The memo may have started afresh while t was entered: its states are
    // read again.
    if (t != NO_STATE) memo_note(s, from, c, t);
    return t;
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
