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
#include <cstring>

#include "match/match.h"

namespace sift {

CacheEntry cache_entries[CACHE_ENTRIES];
std::int16_t cache_heads[CACHE_BUCKETS];
std::int16_t cache_used;
bool cache_full;

namespace {

// The last entry of each chain, so an insertion need not walk its chain.
std::int16_t cache_tails[CACHE_BUCKETS];

}  // namespace

std::uint32_t cache_bucket(StateIndex s, CharCode c) {
    const std::uint32_t key = static_cast<std::uint32_t>(c) * 65536u + static_cast<std::uint16_t>(s);
    return key % static_cast<std::uint32_t>(CACHE_BUCKETS);
}

StateIndex cache_lookup(StateIndex s, CharCode c) {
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
    return t;
}

void cache_clear() {
    cache_used = 0;
    cache_full = false;
    std::memset(cache_heads, 0, sizeof cache_heads);
}

}  // namespace sift
