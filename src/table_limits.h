// The fixed sizes of every table, in one place. Each number decides when a
// set or a text runs out of room, which the host can observe through
// REERRNO, so none of them is a tuning knob.
#ifndef SIFTDLL_TABLE_LIMITS_H
#define SIFTDLL_TABLE_LIMITS_H

#include <cstdint>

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
// Cached transitions and the chains that hold them.
inline constexpr int CACHE_ENTRIES = 3072;
inline constexpr int CACHE_BUCKETS = 881;

static_assert(MAX_NODES - 1 <= INT16_MAX, "node indices are 16-bit");
static_assert(MAX_STATES - 1 <= INT16_MAX, "state indices are 16-bit");
static_assert(LIST_POOL_SIZE <= INT16_MAX, "pool slots are 16-bit");
static_assert(CACHE_ENTRIES <= INT16_MAX, "cache entry indices are 16-bit");

}  // namespace sift

#endif
