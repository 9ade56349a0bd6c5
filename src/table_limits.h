// The sizes of every table, in one place. Each number decides when a set or
// a text runs out of room, which the host can observe through REERRNO, so
// none of them is a tuning knob: the eight exported functions always use the
// defaults below. An engine made at run time may be given a larger Capacity;
// its tables are then sized by it, once, when the engine is made.
#ifndef SIFTDLL_TABLE_LIMITS_H
#define SIFTDLL_TABLE_LIMITS_H

#include <cstdint>
#include <initializer_list>

namespace sift {

// A MatchMask has 16 bits, one per pattern.
inline constexpr int MAX_PATTERNS = 16;
// The code buffer's byte size is a 16-bit quantity: (32747 + 20) * 2 < 65536.
inline constexpr int MAX_PATTERN_BYTES = 32747;
// A literal-mode literal holds any metacharacter-free pattern whole.
inline constexpr int LITERAL_BUF_SIZE = MAX_PATTERN_BYTES + 1;
// A required literal is a prefix of every match, so cutting it keeps results.
inline constexpr int MAX_REQUIRED_LITERAL = 255;
// Class-table slots; at most MAX_CLASS_ENTRIES - 1 are ever in use.
inline constexpr int MAX_CLASS_ENTRIES = 512;
// NFA nodes per set, the entry node 0 included.
inline constexpr int MAX_NODES = 512;
// Groups nested inside one another that the parser follows before it gives
// up; at three small frames a group this stays far inside any thread's stack.
inline constexpr int MAX_DEPTH = 512;
// DFA states per set and the slots that hold their node lists.
inline constexpr int MAX_STATES = 512;
inline constexpr int LIST_POOL_SIZE = 2048;
// Cached transitions and the chains that hold them. The bucket count is the
// modulus of the chain hash, which fixes the order of every chain, so it is
// the same for every capacity.
inline constexpr int CACHE_ENTRIES = 3072;
inline constexpr int CACHE_BUCKETS = 881;

// Indices stay 16-bit at every capacity: the records the exact face shows
// (nodes, states, cache entries) are 16-bit, the hot loop's tables stay half
// the size they would be with 32-bit indices, and 32766 slots per table is
// 16 to 64 times the defaults, more than sixteen patterns of at most
// MAX_PATTERN_BYTES can use in nodes. Cache chains store an index plus one,
// hence one less than INT16_MAX.
inline constexpr int MAX_CAPACITY = INT16_MAX - 1;

// The size of each table of an engine. The defaults are the exact face's.
struct Capacity {
    int nodes = MAX_NODES;
    int class_entries = MAX_CLASS_ENTRIES;
    int states = MAX_STATES;
    int pool_slots = LIST_POOL_SIZE;
    int cache_entries = CACHE_ENTRIES;
};

// True when every size of c is at least 1 and fits its 16-bit index.
constexpr bool capacity_fits(const Capacity& c) {
    for (const int n : {c.nodes, c.class_entries, c.states, c.pool_slots, c.cache_entries}) {
        if (n < 2 || n > MAX_CAPACITY) return false;
    }
    return true;
}

static_assert(capacity_fits(Capacity{}), "the default capacity fits the index types");

}  // namespace sift

#endif
