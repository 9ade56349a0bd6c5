// The automaton matcher: DFA states built lazily from a Program's node table,
// the list pool that holds their node lists, the transition cache, and the
// line scanner with its derived tables. Everything a scan writes lives in a
// Scratch that one thread owns; the Program is only read. A match that runs
// out of room gives up with RE_ELISTFULL, RE_ESTATEFULL or RE_ENODETYPE in
// the scratch's abort code; every function on the way returns its "none"
// value at once.
#ifndef SIFTDLL_MATCH_H
#define SIFTDLL_MATCH_H

#include <cstdint>

#include "charset/charset.h"
#include "compile/compile.h"
#include "table_limits.h"

namespace sift {

using StateIndex = std::int16_t;
using SlotIndex = std::int16_t;
inline constexpr StateIndex NO_STATE = -1;
inline constexpr SlotIndex NO_SLOT = -1;

struct DfaState {
    SlotIndex kernel;      // first pool slot of the kernel list
    SlotIndex closure;     // first pool slot of the closure list
    std::uint16_t accept;  // bits of the accept nodes met by the closure
};

struct CacheEntry {
    StateIndex state;
    CharCode code;
    StateIndex target;
    std::int16_t link;  // next entry of the same bucket plus one, or 0 for none
};

// The double-byte codes: lead bytes 0x81-0xFC, each with any second byte.
inline constexpr int DBYTE_FIRST = 0x8100;
inline constexpr int DBYTE_CODES = (0xFC - 0x81 + 1) * 256;
inline constexpr int DBYTE_WORDS = DBYTE_CODES / 64;
// A state's double-byte bitmap has one summary bit per word: a word is valid
// only while its summary bit is set, so that starting a state's bitmap afresh
// clears eight words, not all of them.
inline constexpr int DBYTE_SUMMARY_WORDS = (DBYTE_WORDS + 63) / 64;

// A row entry: a target state's row offset (state * ROW), or a ROW_ marker.
using RowEntry = std::int32_t;
inline constexpr int ROW = 256;

// The skipping set up for one state under one fold setting (accel.cpp).
// The escape bytes are nibble tables: byte b is an escape when
// nibbles[b >> 7][b & 15] has bit (b >> 4) & 7.
struct Accel {
    std::uint8_t nibbles[2][16];
    StateIndex partner;  // where the loop steps go: the state itself, or its partner
    bool leads;          // every lead byte is an escape: no double-byte character is skipped
    bool same_accept;    // the partner accepts what the state accepts
    bool cluster;        // loop steps stay among states that all accept alike
    bool line_end_only;  // only the newline and the NUL break the loop
    bool records;        // the cache has room: skipped double-byte characters are entered as steps would enter them
    bool on, disabled;
    // Of a cluster: bit b of settles[b >> 3] is set when byte b, a loop
    // step, leads every member to one state, so that the end of a skip is
    // known from the last such character before it.
    std::uint8_t settles[ROW / 8];
    std::uint32_t triggers, skipped;
    int known_at_disable;  // bytes with a known target when skipping was given up
    // Transitions learnt from the state since it was built, and how many it
    // must have learnt before it is analysed again.
    std::uint16_t learnt, due;
};

// The scanner's rows (rows.cpp): per state and fold setting, the target of
// every single byte met so far; the double-byte classes and, per state and
// class, the target of a double-byte character. Each table's staleness rule
// is stated where it is defined in rows.cpp.
struct ScanRows {
    RowEntry* byte_rows[2];   // [state * ROW + byte], skipping markers included
    RowEntry* plain_rows[2];  // the same, every entry its plain target, while the state skips
    std::uint16_t* dclass;    // [code - DBYTE_FIRST]: its class
    int* dclass_first;        // [class]: a code of the class
    RowEntry* dbyte_rows;     // [state * dclass_stride + class]
    int* dclass_bounds;       // working space of build_dclasses
    int* dclass_built_from;   // the bounds the classes were last built from
    int dclass_built_count;   // how many, or -1 for none
    int dclass_capacity;
    int dclass_count;
    // The row length of dbyte_rows: ROW while the classes fit in ROW
    // entries, so that the scanner finds a memo at a state's row offset plus
    // its class; else dclass_capacity. Set with the classes.
    int dclass_stride;
    std::uint32_t set_epoch;  // moved on by rows_reset
    std::uint32_t dclass_epoch;
    std::int16_t dclass_nodes, dclass_entries;
};

// The acceleration's tables (accel.cpp).
struct AccelTables {
    Accel* accel[2];      // [state]
    StateIndex* dirty[2];  // states to analyse before the next line
    bool* is_dirty[2];
    int dirty_count[2];
    bool analysed_full;  // states were marked dirty when the cache filled up
    // Bytes the set has scanned and not yet spent on analyses, and where the
    // scan in progress last added to them (kept here, off the scan's
    // registers).
    std::int64_t credit;
    const std::uint8_t* earned_to;
    // Working space of the analysis.
    int* failing_before;  // [class + 1]
    int* votes;           // [state]
    bool* member;         // [state]
};

// A state of the transition memo (states.cpp): a kernel list and its
// closure list and accept mask, as a state of any set of the same program
// has them.
struct MemoState {
    std::int32_t kernel;   // first slot of the kernel list in the memo's pool
    std::int32_t closure;  // first slot of the closure list
    std::uint32_t hash;    // of the kernel list
    std::uint16_t accept;
    std::int16_t slots;    // of both lists, their ends included
};

// A transition of the memo: key holds the memo state it leaves plus one
// (bits 17 and up) and the edge key of its code (below), and is 0 in an
// empty slot; to is the memo state it enters.
struct MemoEdge {
    std::uint32_t key;
    std::int32_t to;
};

// What the DFA of one program computes, kept across set resets while the
// node and class tables stay the same (states.cpp says when it is stale):
// closures and transitions by kernel list, not by state number, so that a
// set compiled anew builds its states from them, in its own order.
struct TransitionMemo {
    MemoState* states;
    NodeIndex* pool;
    std::int32_t* kernel_index;  // [kernel_slots_of(state_capacity)]: memo state + 1, 0 for empty
    MemoEdge* edges;             // [memo_edge_slots_of(cache_capacity)]
    std::int32_t* live;          // [scratch state]: its memo state, or -1
    // [memo state]: the state of the current set with its kernel, valid
    // while its stamp is live_epoch, which moves on with every set and
    // every clear; an invalid one is looked up by kernel list.
    StateIndex* state_of;
    std::uint32_t* state_of_stamp;
    std::uint32_t live_epoch;
    NfaNode* nodes_seen;         // the tables the memo was built from
    ClassEntry* classes_seen;
    std::int32_t state_capacity, state_count;
    std::int32_t pool_capacity, pool_pos;
    std::int32_t edge_count;
    std::int16_t nodes_seen_count, classes_seen_count;
    std::uint32_t set_epoch;  // the set whose tables it was last checked against
};

// Everything a scan writes. Sized once by a Capacity; nothing grows later.
struct Scratch {
    const Program* program;  // the program this scratch serves
    // Set by the match entry for the scan in progress.
    bool fold;             // fold a-z in the text
    std::int16_t abort;    // the code with which the running match gave up, 0 while it goes on
    VectorUse vectors;     // the vector instructions searches and skips may use: set_vector_level

    // DFA states and the list pool (states.cpp).
    DfaState* states;
    std::int16_t state_capacity;
    std::int16_t state_count;
    NodeIndex* list_pool;
    std::int16_t pool_capacity;
    std::int16_t pool_pos;  // next slot to write
    StateIndex* kernel_index;  // [kernel_slots_of(state_capacity)]: state + 1, 0 for empty
    std::uint32_t* visited_stamp;  // [node]
    std::uint32_t visit_generation;
    NodeIndex* walk_stack;    // [2 * nodes + 2]
    NodeIndex* work_kernel;   // [nodes]: the kernel of a transition being computed
    std::uint16_t* building_accept;

    // The transition cache (cache.cpp).
    CacheEntry* cache_entries;
    std::int16_t cache_capacity;
    std::int16_t cache_used;
    bool cache_full;
    std::int16_t* cache_heads;  // [CACHE_BUCKETS]: first entry plus one, or 0
    std::int16_t* cache_tails;  // [CACHE_BUCKETS]
    std::uint64_t* dbyte_bits;  // [state * DBYTE_WORDS]
    std::uint64_t* dbyte_summary;  // [state * DBYTE_SUMMARY_WORDS]
    std::uint32_t* dbyte_bits_epoch;  // [state]
    std::uint32_t cache_epoch;
    // [state]: the bitmap the scanner tests (cache_known_dbyte); see there.
    const std::uint64_t** dbyte_known;
    std::uint16_t* dbyte_unknown_steps;  // [state]: steps that found no bit in it

    ScanRows rows;
    AccelTables accel;
    TransitionMemo memo;
};

// The number of double-byte classes a program of this capacity can split
// the codes into: two bounds per node and per class entry, plus one.
constexpr int dclass_capacity_of(const Capacity& c) { return 2 * (c.nodes + c.class_entries) + 1; }

// The slots of the table from a kernel list's hash to its state: a power of
// two, so that a probe masks instead of dividing, and at least twice the
// states, which keeps probes short.
constexpr int kernel_slots_of(int states) {
    int n = 1;
    while (n < 2 * states) n *= 2;
    return n;
}

// The memo holds the states of several sets: MEMO_SETS times a set's states
// and pool slots. Its edges take MEMO_EDGES_PER_ENTRY times a set's cache
// entries, in a power of two of slots kept at most three quarters full.
// When either fills up it starts afresh, so that it follows the text.
inline constexpr int MEMO_SETS = 64;
inline constexpr int MEMO_EDGES_PER_ENTRY = 16;
// At most 2^15 - 1 memo states, so that an edge's key fits 32 bits.
constexpr int memo_states_of(int states) { return MEMO_SETS * states < 32767 ? MEMO_SETS * states : 32767; }
constexpr int memo_edge_slots_of(int cache_entries) {
    int n = 1;
    while (n < MEMO_EDGES_PER_ENTRY * cache_entries) n *= 2;
    return n;
}

// Calls table(pointer, count) for every table of a scratch of capacity c, so
// that one list serves both measuring and placing its storage.
template <class Table>
constexpr void for_each_scratch_table(Scratch& s, const Capacity& c, Table&& table) {
    const int nd = c.nodes, st = c.states, dc = dclass_capacity_of(c);
    table(s.states, st);
    table(s.list_pool, c.pool_slots);
    table(s.kernel_index, kernel_slots_of(st));
    table(s.visited_stamp, nd);
    table(s.walk_stack, 2 * nd + 2);
    table(s.work_kernel, nd);
    table(s.cache_entries, c.cache_entries);
    table(s.cache_heads, CACHE_BUCKETS);
    table(s.cache_tails, CACHE_BUCKETS);
    table(s.dbyte_bits, st * DBYTE_WORDS);
    table(s.dbyte_summary, st * DBYTE_SUMMARY_WORDS);
    table(s.dbyte_bits_epoch, st);
    table(s.dbyte_known, st);
    table(s.dbyte_unknown_steps, st);
    for (int f = 0; f < 2; ++f) {
        table(s.rows.byte_rows[f], st * ROW);
        table(s.rows.plain_rows[f], st * ROW);
        table(s.accel.accel[f], st);
        table(s.accel.dirty[f], st);
        table(s.accel.is_dirty[f], st);
    }
    table(s.rows.dclass, DBYTE_CODES);
    table(s.rows.dclass_first, dc);
    table(s.rows.dbyte_rows, st * dc);
    table(s.rows.dclass_bounds, dc + 1);
    table(s.rows.dclass_built_from, dc + 1);
    table(s.accel.failing_before, dc + 1);
    table(s.accel.votes, st);
    table(s.accel.member, st);
    table(s.memo.states, memo_states_of(st));
    table(s.memo.pool, MEMO_SETS * c.pool_slots);
    table(s.memo.kernel_index, kernel_slots_of(memo_states_of(st)));
    table(s.memo.edges, memo_edge_slots_of(c.cache_entries));
    table(s.memo.live, st);
    table(s.memo.state_of, memo_states_of(st));
    table(s.memo.state_of_stamp, memo_states_of(st));
    table(s.memo.nodes_seen, nd);
    table(s.memo.classes_seen, c.class_entries);
}

// A scratch for program with capacity c, its tables not yet placed: every
// scalar as at load.
constexpr Scratch make_scratch(const Program* program, const Capacity& c) {
    Scratch s{};
    s.program = program;
    s.state_capacity = static_cast<std::int16_t>(c.states);
    s.pool_capacity = static_cast<std::int16_t>(c.pool_slots);
    s.cache_capacity = static_cast<std::int16_t>(c.cache_entries);
    s.cache_epoch = 1;
    s.rows.dclass_capacity = dclass_capacity_of(c);
    s.rows.dclass_stride = s.rows.dclass_capacity;
    s.rows.set_epoch = 1;
    s.rows.dclass_nodes = s.rows.dclass_entries = -1;
    s.rows.dclass_built_count = -1;
    s.memo.state_capacity = memo_states_of(c.states);
    s.memo.pool_capacity = MEMO_SETS * c.pool_slots;
    s.memo.nodes_seen_count = s.memo.classes_seen_count = -1;
    return s;
}

// Lets the scratch's searches and skips use the vector instructions that
// level allows. Takes effect for the next search, and for the skipping of
// states analysed from then on.
inline void set_vector_level(Scratch& s, VectorLevel level) { s.vectors = vector_use(level); }

// ---- DFA states and the list pool (states.cpp) ----

// Returns 1 when node n accepts code c (folded by the scan's setting), else
// 0. Gives up with RE_ENODETYPE for a node of no consuming type.
int node_matches(Scratch& s, CharCode c, NodeIndex n);
// Returns 1 when c lies in the bracket expression starting at entry first.
int class_contains(const Program& program, CharCode c, ClassIndex first);

// Returns the state whose kernel list equals kernel (reversed in place
// first), creating it when it is new; NO_STATE when it gives up with
// RE_ESTATEFULL or RE_ELISTFULL.
StateIndex state_for_kernel(Scratch& s, NodeIndex* kernel);
// The state whose kernel list is kernel (as stored, not reversed), or
// NO_STATE; creates nothing.
StateIndex find_state(const Scratch& s, const NodeIndex* kernel);
// Appends one slot; false (and RE_ELISTFULL) when the pool is full.
bool pool_append(Scratch& s, NodeIndex v);
// The transition of state from on c as the DFA defines it: the closure's
// nodes that accept c, in closure order, are the kernel of the target.
StateIndex compute_transition(Scratch& s, StateIndex from, CharCode c);

// Empties the state table, the pool and the accept masks.
void dfa_reset(Scratch& s);
// The target of from on c when the memo knows it: the state of that kernel
// in the current set, or NO_STATE when the set has no such state yet; true
// then. False when the memo does not know; creates nothing.
bool memo_find(Scratch& s, StateIndex from, CharCode c, StateIndex& target);
// Records in the memo that from leads to the existing state to on c.
void memo_note(Scratch& s, StateIndex from, CharCode c, StateIndex to);

// ---- Transition cache (cache.cpp) ----

std::uint32_t cache_bucket(StateIndex s, CharCode c);
// Returns the cached target of (s, c), or NO_STATE.
StateIndex cache_lookup(const Scratch& sc, StateIndex s, CharCode c);
// True when the cache holds a transition from s on the double-byte code c:
// per state, a bitmap of the double-byte codes with a cached transition,
// valid while its epoch is cache_epoch (cache_clear moves that on).
inline bool cache_holds_dbyte(const Scratch& sc, StateIndex s, CharCode c) {
    if (sc.dbyte_bits_epoch[s] != sc.cache_epoch) return false;
    const int i = c - DBYTE_FIRST, w = i >> 6;
    if ((sc.dbyte_summary[s * DBYTE_SUMMARY_WORDS + (w >> 6)] >> (w & 63) & 1) == 0) return false;
    return (sc.dbyte_bits[s * DBYTE_WORDS + w] >> (i & 63) & 1) != 0;
}
// The bitmap of state s that the scanner reads instead of
// cache_holds_dbyte, one bit test for each double-byte character: a bit set
// means that the cache holds the code or is full, so that a known class memo
// answers; a bit clear means only that the scanner must ask the cache. It is
// an empty bitmap until the bits of s have been made valid in every word
// (cache_validate_dbyte), then the bits of s, and a full one once the cache
// is full. It goes stale when the cache is cleared or fills up, or when s is
// a new state; cache_clear, the entry that fills the cache and
// cache_new_state set it again.
inline bool cache_known_dbyte(const Scratch& sc, StateIndex s, CharCode c) {
    const unsigned i = c - DBYTE_FIRST;
    return (sc.dbyte_known[s][i >> 6] >> (i & 63) & 1) != 0;
}
// Makes every word of the double-byte bitmap of s valid, so that the
// bitmap alone answers cache_holds_dbyte, and has the scanner read it.
void cache_validate_dbyte(Scratch& sc, StateIndex s);
// Gives the new state n the bitmap the scanner reads for it.
void cache_new_state(Scratch& sc, StateIndex n);
// Records (s, c) -> t unless the cache is full; returns t.
StateIndex cache_insert(Scratch& sc, StateIndex s, CharCode c, StateIndex t);
void cache_clear(Scratch& sc);

// ---- Line scanner (rows.cpp, accel.cpp, scan.cpp) ----

// Forgets every row and memo (part of the DFA's reset).
void rows_reset(Scratch& s);

// Scans the text from start (the prefilter's choice) to its NUL; returns the
// mask of the lines' accept masks, or 0 with the abort code set.
std::uint16_t scan_text(Scratch& s, const std::uint8_t* start);

#ifdef SIFTDLL_TESTING
// The successor of s on c, stepping through the cache alone: cached, or
// computed and recorded; NO_STATE when the match gives up. The reference
// scan's step, for white-box tests.
StateIndex next_state(Scratch& sc, StateIndex s, CharCode c);
// Makes scan_text step through the cache one character at a time, with none
// of the scanner's own tables: the reference for differential tests.
extern bool testing_only_plain_scan;
#endif

}  // namespace sift

#endif
