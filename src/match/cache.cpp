// The transition cache: every transition the scanner computes, keyed by
// state and character code, in CACHE_ENTRIES entries handed out in order and
// chained in CACHE_BUCKETS buckets by (code * 65536 + state) mod 881.
//
// When the last entry has been handed out the cache stops growing and keeps
// serving what it holds: a full cache is no error. A cached transition keeps
// its target until the set is reset, also when ignore_case changes, so a
// transition on a letter cached under one setting answers the same under the
// other.
//
// Chain heads and links hold an entry's index plus one, so that the zeroed
// tables of a freshly loaded library read as empty.
//
// Beside the chains the cache keeps, per state, a bitmap of the double-byte
// codes it holds a transition for, so that the scanner learns that a
// transition is not cached with one bit test instead of a chain walk. A
// state's bitmap is cleared when the cache first records a transition from
// it after a clear.
#include <cstring>

#include "match/match.h"

namespace sift {

CacheEntry cache_entries[CACHE_ENTRIES];
std::int16_t cache_heads[CACHE_BUCKETS];
std::int16_t cache_used;
bool cache_full;

namespace {

// The last entry of each chain, so an insertion need not walk its chain.
// Read only for a bucket whose head is set, so cache_clear, which empties
// the heads, leaves the stale tails unread.
std::int16_t cache_tails[CACHE_BUCKETS];

}  // namespace

// Stale after cache_clear, which moves cache_epoch on; a state's bitmap is
// cleared by the first insertion from it in the new epoch.
std::uint64_t dbyte_bits[MAX_STATES][DBYTE_WORDS];
std::uint32_t dbyte_bits_epoch[MAX_STATES];
std::uint32_t cache_epoch = 1;

std::uint32_t cache_bucket(StateIndex s, CharCode c) {
    const std::uint32_t key = static_cast<std::uint32_t>(c) * 65536u + static_cast<std::uint16_t>(s);
    return key % static_cast<std::uint32_t>(CACHE_BUCKETS);
}

StateIndex cache_lookup(StateIndex s, CharCode c) {
    if (c >= DBYTE_FIRST && !cache_holds_dbyte(s, c)) return NO_STATE;
    for (std::int16_t i = cache_heads[cache_bucket(s, c)]; i != 0; i = cache_entries[i - 1].link) {
        const CacheEntry& e = cache_entries[i - 1];
        if (e.state == s && e.code == c) return e.target;
    }
    return NO_STATE;
}

std::int16_t cache_new_entry() {
    const std::int16_t i = cache_used;
    if (i >= CACHE_ENTRIES - 1) cache_full = true;
    cache_used = static_cast<std::int16_t>(i + 1);
    return i;
}

StateIndex cache_insert(StateIndex s, CharCode c, StateIndex t) {
    if (cache_full) return t;
    const std::int16_t i = cache_new_entry();
    cache_entries[i] = CacheEntry{s, c, t, 0};
    const std::uint32_t b = cache_bucket(s, c);
    if (cache_heads[b] == 0) {
        cache_heads[b] = static_cast<std::int16_t>(i + 1);
    } else {
        cache_entries[cache_tails[b] - 1].link = static_cast<std::int16_t>(i + 1);
    }
    cache_tails[b] = static_cast<std::int16_t>(i + 1);
    if (c >= DBYTE_FIRST) {
        if (dbyte_bits_epoch[s] != cache_epoch) {
            std::memset(dbyte_bits[s], 0, sizeof dbyte_bits[s]);
            dbyte_bits_epoch[s] = cache_epoch;
        }
        const int k = c - DBYTE_FIRST;
        dbyte_bits[s][k >> 6] |= std::uint64_t{1} << (k & 63);
    }
    return t;
}

void cache_clear() {
    ++cache_epoch;
    cache_used = 0;
    cache_full = false;
    std::memset(cache_heads, 0, sizeof cache_heads);
}

}  // namespace sift
