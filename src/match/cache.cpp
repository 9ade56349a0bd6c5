// The transition cache: every transition the scanner computes, keyed by
// state and character code, in cache_capacity entries handed out in order and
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
#include <algorithm>
#include <array>
#include <cstring>

#include "match/match.h"

namespace sift {

namespace {

// The bitmaps the scanner reads for a state whose own bits are not all
// valid yet (no code), and for every state once the cache is full (every
// code).
constexpr std::array<std::uint64_t, DBYTE_WORDS> NO_CODES{};
constexpr std::array<std::uint64_t, DBYTE_WORDS> ALL_CODES = [] {
    std::array<std::uint64_t, DBYTE_WORDS> a{};
    for (std::uint64_t& w : a) w = ~std::uint64_t{0};
    return a;
}();

}  // namespace

// Each chain's last entry (cache_tails) is kept so that an insertion need
// not walk its chain. It is read only for a bucket whose head is set, so
// cache_clear, which empties the heads, leaves the stale tails unread.
//
// The double-byte bitmaps are stale after cache_clear, which moves
// cache_epoch on; a state's summary is cleared by the first insertion from it
// in the new epoch, and each word by the first insertion into it after that.

std::uint32_t cache_bucket(StateIndex s, CharCode c) {
    const std::uint32_t key = static_cast<std::uint32_t>(c) * 65536u + static_cast<std::uint16_t>(s);
    return key % static_cast<std::uint32_t>(CACHE_BUCKETS);
}

StateIndex cache_lookup(const Scratch& sc, StateIndex s, CharCode c) {
    if (c >= DBYTE_FIRST && !cache_holds_dbyte(sc, s, c)) return NO_STATE;
    for (std::int16_t i = sc.cache_heads[cache_bucket(s, c)]; i != 0; i = sc.cache_entries[i - 1].link) {
        const CacheEntry& e = sc.cache_entries[i - 1];
        if (e.state == s && e.code == c) return e.target;
    }
    return NO_STATE;
}

namespace {

// Hands out the next entry; the last one sets the full flag, and every
// state's bitmap read by the scanner then holds every code.
std::int16_t cache_new_entry(Scratch& sc) {
    const std::int16_t i = sc.cache_used;
    if (i >= sc.cache_capacity - 1) {
        sc.cache_full = true;
        for (StateIndex s = 0; s < sc.state_count; ++s) sc.dbyte_known[s] = ALL_CODES.data();
    }
    sc.cache_used = static_cast<std::int16_t>(i + 1);
    return i;
}

}  // namespace

StateIndex cache_insert(Scratch& sc, StateIndex s, CharCode c, StateIndex t) {
    if (sc.cache_full) return t;
    const std::int16_t i = cache_new_entry(sc);
    sc.cache_entries[i] = CacheEntry{s, c, t, 0};
    const std::uint32_t b = cache_bucket(s, c);
    if (sc.cache_heads[b] == 0) {
        sc.cache_heads[b] = static_cast<std::int16_t>(i + 1);
    } else {
        sc.cache_entries[sc.cache_tails[b] - 1].link = static_cast<std::int16_t>(i + 1);
    }
    sc.cache_tails[b] = static_cast<std::int16_t>(i + 1);
    if (c >= DBYTE_FIRST) {
        std::uint64_t* const bits = &sc.dbyte_bits[s * DBYTE_WORDS];
        std::uint64_t* const summary = &sc.dbyte_summary[s * DBYTE_SUMMARY_WORDS];
        if (sc.dbyte_bits_epoch[s] != sc.cache_epoch) {
            std::memset(summary, 0, DBYTE_SUMMARY_WORDS * sizeof(std::uint64_t));
            sc.dbyte_bits_epoch[s] = sc.cache_epoch;
        }
        const int k = c - DBYTE_FIRST, w = k >> 6;
        const std::uint64_t bit = std::uint64_t{1} << (k & 63);
        std::uint64_t& sum = summary[w >> 6];
        if ((sum >> (w & 63) & 1) == 0) {
            sum |= std::uint64_t{1} << (w & 63);
            bits[w] = bit;  // the word's bits of an earlier epoch are stale
        } else {
            bits[w] |= bit;
        }
    }
    return t;
}

void cache_validate_dbyte(Scratch& sc, StateIndex s) {
    std::uint64_t* const bits = &sc.dbyte_bits[s * DBYTE_WORDS];
    std::uint64_t* const summary = &sc.dbyte_summary[s * DBYTE_SUMMARY_WORDS];
    if (sc.dbyte_bits_epoch[s] != sc.cache_epoch) {
        std::memset(summary, 0, DBYTE_SUMMARY_WORDS * sizeof(std::uint64_t));
        sc.dbyte_bits_epoch[s] = sc.cache_epoch;
    }
    for (int k = 0; k < DBYTE_SUMMARY_WORDS; ++k) {
        const int first = 64 * k, words = std::min(64, DBYTE_WORDS - first);
        const std::uint64_t all = words == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << words) - 1;
        if (summary[k] == 0) {
            std::memset(&bits[first], 0, sizeof(std::uint64_t) * static_cast<std::size_t>(words));
        } else {
            for (std::uint64_t stale = ~summary[k] & all; stale != 0; stale &= stale - 1) {
                bits[first + __builtin_ctzll(stale)] = 0;
            }
        }
        summary[k] = all;
    }
    if (!sc.cache_full) sc.dbyte_known[s] = bits;
}

void cache_new_state(Scratch& sc, StateIndex n) {
    sc.dbyte_known[n] = sc.cache_full ? ALL_CODES.data() : NO_CODES.data();
    sc.dbyte_unknown_steps[n] = 0;
}

void cache_clear(Scratch& sc) {
    ++sc.cache_epoch;
    sc.cache_used = 0;
    sc.cache_full = false;
    std::memset(sc.cache_heads, 0, CACHE_BUCKETS * sizeof(std::int16_t));
    for (StateIndex s = 0; s < sc.state_count; ++s) cache_new_state(sc, s);
}

}  // namespace sift
