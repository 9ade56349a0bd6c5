// The automaton matcher: DFA states built lazily from the node table, the
// list pool that holds their node lists, the transition cache, and the line
// scanner. Reads the tables that src/compile fills. A match that runs out of
// room gives up with RE_ELISTFULL, RE_ESTATEFULL or RE_ENODETYPE in
// match_abort; every function on the way returns its "none" value at once.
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

// The code with which the running match gave up, 0 while it goes on.
extern std::int16_t match_abort;

// ---- DFA states and the list pool ----

struct DfaState {
    SlotIndex kernel;      // first pool slot of the kernel list
    SlotIndex closure;     // first pool slot of the closure list
    std::uint16_t accept;  // bits of the accept nodes met by the closure
};

extern DfaState state_table[MAX_STATES];
extern std::int16_t state_count;
extern NodeIndex list_pool[LIST_POOL_SIZE];
extern std::int16_t pool_pos;  // next slot to write

// Returns 1 when node n accepts code c (folded by ignore_case), else 0.
// Gives up with RE_ENODETYPE for a node of no consuming type.
int node_matches(CharCode c, NodeIndex n);
// Returns 1 when c lies in the bracket expression starting at entry first.
int class_contains(CharCode c, ClassIndex first);

// Returns the state whose kernel list equals kernel (reversed in place
// first), creating it when it is new; NO_STATE when it gives up with
// RE_ESTATEFULL or RE_ELISTFULL.
StateIndex state_for_kernel(NodeIndex* kernel);
// Writes the closure list of the state being created; NO_SLOT when the pool
// is full.
SlotIndex closure_of_kernel(SlotIndex kernel);
// The state whose kernel list is kernel (as stored, not reversed), or
// NO_STATE; creates nothing.
StateIndex find_state(const NodeIndex* kernel);
// Appends one slot; false (and RE_ELISTFULL) when the pool is full.
bool pool_append(NodeIndex v);
// Appends a list with its -1 and returns its first slot, or NO_SLOT.
SlotIndex pool_copy(const NodeIndex* list);

// Empties the state table, the pool and the accept masks.
void dfa_reset();

// ---- Transition cache ----

struct CacheEntry {
    StateIndex state;
    CharCode code;
    StateIndex target;
    std::int16_t link;  // next entry of the same bucket plus one, or 0 for none
};

extern CacheEntry cache_entries[CACHE_ENTRIES];
extern std::int16_t cache_heads[CACHE_BUCKETS];  // first entry plus one, or 0
extern std::int16_t cache_used;
extern bool cache_full;

std::uint32_t cache_bucket(StateIndex s, CharCode c);
// Returns the cached target of (s, c), or NO_STATE.
StateIndex cache_lookup(StateIndex s, CharCode c);
// Per state, a bitmap of the double-byte codes with a cached transition,
// valid while its epoch is cache_epoch (cache_clear moves that on).
inline constexpr int DBYTE_FIRST = 0x8100;
inline constexpr int DBYTE_WORDS = (0xFC - 0x81 + 1) * 256 / 64;
extern std::uint64_t dbyte_bits[MAX_STATES][DBYTE_WORDS];
extern std::uint32_t dbyte_bits_epoch[MAX_STATES];
extern std::uint32_t cache_epoch;

// True when the cache holds a transition from s on the double-byte code c.
inline bool cache_holds_dbyte(StateIndex s, CharCode c) {
    if (dbyte_bits_epoch[s] != cache_epoch) return false;
    const int i = c - DBYTE_FIRST;
    return (dbyte_bits[s][i >> 6] >> (i & 63) & 1) != 0;
}
// Records (s, c) -> t unless the cache is full; returns t.
StateIndex cache_insert(StateIndex s, CharCode c, StateIndex t);
std::int16_t cache_new_entry();
void cache_clear();

// ---- Line scanner ----

// The successor of s on c: cached, or computed and recorded; NO_STATE when
// the match gives up.
StateIndex next_state(StateIndex s, CharCode c);

// Scans text from start (the prefilter's choice) to its NUL; returns the
// mask of the lines' accept masks, or 0 with match_abort set.
std::uint16_t scan_text(const std::uint8_t* text, const std::uint8_t* start);

#ifdef SIFTDLL_TESTING
// Makes scan_text step through the cache one character at a time, with none
// of the scanner's own tables: the reference for differential tests.
extern bool testing_only_plain_scan;
#endif

}  // namespace sift

#endif
