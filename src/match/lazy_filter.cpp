// The pair filter's search. A vector pass tests 64 first bytes, and the 64
// seconds one further on, per round; a side is tested by compare-equal when
// it has at most three distinct bytes, or by the "shufti" of vector string
// search when it has more: a byte's low nibble picks, from a 16-entry table,
// the set of high nibbles that go with it, so one shuffle and one AND tell
// for 32 bytes at once whether each may stand on that side. A side of more
// than half of all bytes is not tested at all. Where every byte of one side
// is above 0x7F, a round whose bytes on that side are all ASCII is passed on
// their sign bits alone, before any table (a Japanese need in an English
// text costs what memchr does). A position both sides let through is looked
// up in the bitmap, which alone decides. The passes are built for AVX2 by a
// target attribute and chosen by filter_plan, by the set's shape and what
// the processor offers; without them the bitmap is read at every byte. A
// set of few pairs whose sides both mix ASCII and other bytes is searched
// by buckets of pairs instead (search_teddy), so that the bytes of one
// pair's first side and another's second do not pass together.
//
// A hit of a pair that has factors is confirmed by loading the eight bytes
// from it and comparing them under each factor's mask: one load and a
// compare or two, where sending the line on costs a line of DFA steps.
#include "match/lazy_filter.h"

#include <algorithm>
#include <cstring>

#include "charset/charset.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SIFTDLL_FILTER_AVX2 1
#endif

namespace sift::lazy {

namespace {

bool has_pair(const PairFilter& f, std::uint8_t a, std::uint8_t b) { return filter_has(f, a, b); }

const std::uint8_t* search_scalar(const PairFilter& f, const std::uint8_t* p, const std::uint8_t* end) {
    if (end - p < 2) return end;
    for (const std::uint8_t* last = end - 1; p < last; ++p) {
        if (has_pair(f, p[0], p[1])) return p;
    }
    return end;
}

int count_of(const std::uint64_t (&set)[4]) {
    int n = 0;
    for (const std::uint64_t w : set) n += __builtin_popcountll(w);
    return n;
}

bool all_high(const std::uint64_t (&set)[4]) { return (set[0] | set[1]) == 0; }

// Up to three bytes of set into out, ascending.
void bytes_of(const std::uint64_t (&set)[4], std::uint8_t (&out)[3]) {
    int n = 0;
    for (unsigned b = 0; b < 256 && n < 3; ++b) {
        if ((set[b >> 6] >> (b & 63) & 1) != 0) out[n++] = static_cast<std::uint8_t>(b);
    }
    for (; n < 3; ++n) out[n] = out[0];
}

// How a side is tested: not at all, compare-equal on 1-3 bytes, by the
// nibble tables, or, for two bytes that differ in one bit (the two cases of
// an ASCII letter), by one compare-equal after setting that bit.
constexpr int SIDE_NONE = 0, SIDE_NIBBLES = 4, SIDE_FOLD = 5;

// True for the sides tested by compare-equal.
constexpr bool side_is_eq(int side) { return (side >= 1 && side <= 3) || side == SIDE_FOLD; }

// The one-pair search looks for the rarer byte of its pair alone, at
// memchr's pace, until that byte stops it STOP_WINDOW times within less
// than STOP_WINDOW * MIN_STOP_GAP bytes; it then looks for both bytes side
// by side, which stops only at the pair. Each stop costs a mispredicted
// branch or two; the pair pass costs twice the vector work, which a text
// read from the last-level cache hides no longer (en W2 lost a twentieth
// with the pair pass alone).
// PERF: "RFC ?[0-9]+" (W3) on the Japanese text, whose 'R' is in a quarter
// of the 128-byte rounds before the first match at 92 KB: the second call
// after a fresh set 4.50 -> 2.55 us, the third 1.93 -> 1.72, but a call
// repeated on the same text, whose stops the branch predictor has learnt,
// 1.33 -> 1.53 (median of 11 fresh processes each, alternating with main's
// build; siftbench's median of three runs reads the second call). On the
// English text, 'R' in a seventh of the rounds: unchanged at the second
// call, 1.12 -> 1.27 us repeated.
// A search whose two sides each hold one to three bytes (the case variants
// of a pair under ignore-case) does the same with the bytes of its first
// side. Before, it tested 64 first bytes a round and branched on whether
// any stood, which on the Japanese text is a coin toss for 'r'/'R'.
// PERF: "rfc ?[0-9]+" ignore-case (W5) on the Japanese text, 'r' or 'R' in
// half of the 64-byte rounds before the first match at 92 KB: the second
// call after a fresh set 6.38 -> 3.89 us and 6.78 -> 4.77, the third
// 3.80 -> 2.90, repeated calls unchanged at 2.5-2.9 (median of 11 fresh
// processes each, pinned with taskset, alternating with main's build);
// siftbench --mode whole --corpus ja --workload W5 --engine
// sift,re2,hyperscan,pcre2-jit --runs 3: 0.47-0.49 -> 0.86-0.89 of
// Hyperscan, three alternating runs.
constexpr int STOP_WINDOW = 16;
// The bucket search (search_teddy) serves sets of at most this many pairs:
// eight buckets of eight pairs each still pass few positions.
constexpr int TEDDY_PAIRS = 64;
constexpr std::ptrdiff_t MIN_STOP_GAP = 640;

int side_of(int distinct, const std::uint8_t (&eq)[3]) {
    if (distinct == 2 && __builtin_popcount(eq[0] ^ eq[1]) == 1) return SIDE_FOLD;
    if (distinct <= 3) return distinct;
    return distinct <= 128 ? SIDE_NIBBLES : SIDE_NONE;
}

#ifdef SIFTDLL_FILTER_AVX2
// The tables of one side, loaded once per search.
struct SideTables {
    __m256i eq[3];
    __m256i fold;  // of two bytes that differ in one bit, that bit
    __m256i lo_half, hi_half;  // the nibble tables of the bytes below and above 0x80
};

[[gnu::target("avx2")]] inline SideTables side_tables(const std::uint8_t (&eq)[3], const std::uint8_t (&nib)[2][16]) {
    SideTables t;
    for (int i = 0; i < 3; ++i) t.eq[i] = _mm256_set1_epi8(static_cast<char>(eq[i]));
    t.fold = _mm256_set1_epi8(static_cast<char>(eq[0] ^ eq[1]));
    t.lo_half = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(nib[0])));
    t.hi_half = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(nib[1])));
    return t;
}

// A lane set where the byte of v is one of the bytes of a side tested by
// compare-equal. Of two bytes in ascending order that differ in one bit,
// the second has it set.
template <int SIDE>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i eq_hits(const SideTables& t, __m256i v) {
    if constexpr (SIDE == SIDE_FOLD) return _mm256_cmpeq_epi8(_mm256_or_si256(v, t.fold), t.eq[1]);
    __m256i hit = _mm256_cmpeq_epi8(v, t.eq[0]);
    if constexpr (SIDE >= 2) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, t.eq[1]));
    if constexpr (SIDE >= 3) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, t.eq[2]));
    return hit;
}

// A bit per byte of the 32 at q that may stand on this side.
template <int SIDE>
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t side_mask_of(const SideTables& t, __m256i v) {
    if constexpr (SIDE == SIDE_NONE) {
        return ~0u;
    } else {
        if constexpr (SIDE == SIDE_NIBBLES) {
            const __m256i fifteen = _mm256_set1_epi8(15), seven = _mm256_set1_epi8(7);
            const __m256i bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8,
                                                  16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
            const __m256i low = _mm256_and_si256(v, fifteen);
            // The byte's sign picks the table of its half.
            const __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(t.lo_half, low),
                                                   _mm256_shuffle_epi8(t.hi_half, low), v);
            const __m256i bit = _mm256_shuffle_epi8(bits, _mm256_and_si256(_mm256_srli_epi16(v, 4), seven));
            const __m256i miss = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), _mm256_setzero_si256());
            return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(miss));
        } else {
            return static_cast<std::uint32_t>(_mm256_movemask_epi8(eq_hits<SIDE>(t, v)));
        }
    }
}

template <int SIDE>
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t side_mask(const SideTables& t,
                                                                          const std::uint8_t* q) {
    if constexpr (SIDE == SIDE_NONE) {
        return ~0u;
    } else {
        return side_mask_of<SIDE>(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
    }
}

// The 16 bytes at q, then the 16 at r.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i two_halves(const std::uint8_t* q, const std::uint8_t* r) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(r)), 1);
}

// The 8 bytes at q, then the 8 at r, then zeros.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i two_quarters(const std::uint8_t* q, const std::uint8_t* r) {
    return _mm256_zextsi128_si256(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)),
                                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r))));
}

// True when the 64 bytes at q are all below 0x80.
[[gnu::target("avx2"), gnu::always_inline]] inline bool ascii64(const std::uint8_t* q) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    return _mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0;
}

// The same for 128 bytes.
[[gnu::target("avx2"), gnu::always_inline]] inline bool ascii128(const std::uint8_t* q) {
    const auto* w = reinterpret_cast<const __m256i*>(q);
    const __m256i m = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(w), _mm256_loadu_si256(w + 1)),
                                      _mm256_or_si256(_mm256_loadu_si256(w + 2), _mm256_loadu_si256(w + 3)));
    return _mm256_movemask_epi8(m) == 0;
}

// A lane set where the byte at q is a first byte of a and the one after it a
// second byte of b, both sides tested by compare-equal.
template <int FIRST, int SECOND>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pair_at(const SideTables& a, const SideTables& b,
                                                                   const std::uint8_t* q) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
    return _mm256_and_si256(eq_hits<FIRST>(a, x), eq_hits<SECOND>(b, y));
}

// True when no such pair starts among the 128 bytes at q (the 129 bytes at
// q are read).
template <int FIRST, int SECOND>
[[gnu::target("avx2"), gnu::always_inline]] inline bool no_pair128(const SideTables& a, const SideTables& b,
                                                                   const std::uint8_t* q) {
    const __m256i m = _mm256_or_si256(
        _mm256_or_si256(pair_at<FIRST, SECOND>(a, b, q), pair_at<FIRST, SECOND>(a, b, q + 32)),
        _mm256_or_si256(pair_at<FIRST, SECOND>(a, b, q + 64), pair_at<FIRST, SECOND>(a, b, q + 96)));
    return _mm256_testz_si256(m, m) != 0;
}

// True when none of the bytes of t is among the 128 bytes at q.
template <int SIDE>
[[gnu::target("avx2"), gnu::always_inline]] inline bool absent128(const SideTables& t, const std::uint8_t* q) {
    const auto* w = reinterpret_cast<const __m256i*>(q);
    const __m256i m = _mm256_or_si256(
        _mm256_or_si256(eq_hits<SIDE>(t, _mm256_loadu_si256(w)), eq_hits<SIDE>(t, _mm256_loadu_si256(w + 1))),
        _mm256_or_si256(eq_hits<SIDE>(t, _mm256_loadu_si256(w + 2)), eq_hits<SIDE>(t, _mm256_loadu_si256(w + 3))));
    return _mm256_testz_si256(m, m) != 0;
}

// The last bytes, fewer than a round (all of a line's, on one call per
// line), without reading past them: from 33 bytes on, a window of 32 first
// bytes at the start and one that ends with the text; from 17, one vector
// of the first 16 and the last 16; from 9, of the first 8 and the last 8;
// fewer, byte by byte. Windows that
// overlap find a pair twice, the first time in the earlier one.
// PERF: one call per line of the ASCII corpus for W4, whose needed pairs
// no line holds: 984-1365 -> 1386-2354 MB/s, the ratio to Hyperscan
// 0.95-1.08 -> 1.65-1.80, five alternating runs, against reading the bitmap
// at every byte (siftbench --corpus en --mode line --workload W4 --engine
// sift,hyperscan --runs 7)
template <int FIRST, int SECOND>
[[gnu::target("avx2"), gnu::always_inline]] inline const std::uint8_t* short_avx2(const PairFilter& f, const SideTables& a, const SideTables& b,
                                                       const std::uint8_t* p, const std::uint8_t* end) {
    const auto n = static_cast<std::size_t>(end - p);
    auto first_of = [&](std::uint64_t m, const std::uint8_t* base) -> const std::uint8_t* {
        for (; m != 0; m &= m - 1) {
            const int i = __builtin_ctzll(m);
            if (has_pair(f, base[i], base[i + 1])) return base + i;
        }
        return nullptr;
    };
    if (n >= 33) {
        const std::uint64_t m = side_mask<FIRST>(a, p) & side_mask<SECOND>(b, p + 1);
        if (const std::uint8_t* q = first_of(m, p)) return q;
        const std::uint8_t* const last = end - 33;
        const std::uint64_t seen = (std::uint64_t{1} << (65 - n)) - 1;  // the positions before p + 32
        const std::uint64_t tail = side_mask<FIRST>(a, last) & side_mask<SECOND>(b, last + 1) & ~seen;
        const std::uint8_t* q = first_of(tail, last);
        return q != nullptr ? q : end;
    }
    if (n >= 17) {
        const std::uint32_t m = side_mask_of<FIRST>(a, two_halves(p, end - 17)) &
                                side_mask_of<SECOND>(b, two_halves(p + 1, end - 16));
        if (const std::uint8_t* q = first_of(m & 0xFFFF, p)) return q;
        const std::uint8_t* q = first_of(m >> 16, end - 17);
        return q != nullptr ? q : end;
    }
    if (n >= 9) {
        const std::uint32_t m = side_mask_of<FIRST>(a, two_quarters(p, end - 9)) &
                                side_mask_of<SECOND>(b, two_quarters(p + 1, end - 8));
        if (const std::uint8_t* q = first_of(m & 0xFF, p)) return q;
        const std::uint8_t* q = first_of((m >> 8) & 0xFF, end - 9);
        return q != nullptr ? q : end;
    }
    return search_scalar(f, p, end);
}

// Each search begins on a cache line, so that where its rounds' loop falls
// does not move with the code laid out before it in the library.
// PERF: the ignore-case need of W5 (two first and two second bytes) ran at
// half speed when a change elsewhere left this function 16 bytes off a
// line: one call on the whole Japanese text 3.6-4.0 -> 4.8-5.3 us, back to
// 3.2-3.3 on a line (alternating loops of 100,000 sift_match calls, pinned
// to one core, against main's build)
template <int FIRST, int SECOND>
[[gnu::target("avx2"), gnu::aligned(64)]] const std::uint8_t* search_avx2(const PairFilter& f, const std::uint8_t* p,
                                                        const std::uint8_t* end) {
    const SideTables a = side_tables(f.eq_first, f.first);
    const SideTables b = side_tables(f.eq_second, f.second);
    // The sign-bit pass, on a side whose bytes are all above 0x7F, unless
    // the 128-byte pass below looks for one of that side's bytes already
    // (one first byte, or the rarer byte of one pair), which costs the same
    // and passes more. It also serves a side of two or three bytes: a line
    // start need, a newline then lead bytes, passes an English text at the
    // sign pass's pace rather than stopping at every newline.
    const bool high_first = FIRST != 1 && all_high(f.firsts);
    const bool high_second =
        !high_first && all_high(f.seconds) && (FIRST != 1 || (SECOND != 1 && f.eq_first[0] < 0x80));
    // Of one pair, the byte looked for first: the second when the first is
    // a newline or ASCII before a byte above 0x7F.
    const bool second_rarer = f.eq_first[0] == 0x0A || (f.eq_first[0] < 0x80 && f.eq_second[0] >= 0x80);
    const SideTables& rare = second_rarer ? b : a;
    const int rare_at = second_rarer ? 1 : 0;
    bool pair_pass = false;
    int stops = 0;
    const std::uint8_t* window = p;
    while (end - p >= 65) {
        if (high_first || high_second) {
            const std::uint8_t* q = p + (high_first ? 0 : 1);
            while (end - p >= 129 && ascii128(q)) p += 128, q += 128;
            if (end - p < 65) break;
            if (ascii64(q)) {
                p += 64;
                continue;
            }
        }
        if constexpr (side_is_eq(FIRST) && side_is_eq(SECOND)) {
            // Both sides by compare-equal (one pair, or the case variants of
            // one under ignore-case): 128 bytes a round while the bytes of
            // one side are absent (of one pair, its rarer byte), or, once
            // they stop the pass too often, while the pairs are.
            if (!pair_pass) {
                if constexpr (FIRST == 1 && SECOND == 1) {
                    while (end - p >= 129 && absent128<1>(rare, p + rare_at)) p += 128;
                } else {
                    while (end - p >= 129 && absent128<FIRST>(a, p)) p += 128;
                }
                if (++stops == STOP_WINDOW) {
                    pair_pass = p - window < STOP_WINDOW * MIN_STOP_GAP;
                    stops = 0;
                    window = p;
                }
            } else {
                while (end - p >= 129 && no_pair128<FIRST, SECOND>(a, b, p)) p += 128;
            }
            if (end - p < 65) break;
        } else if constexpr (FIRST == 1) {
            while (end - p >= 129 && absent128<1>(a, p)) p += 128;
            if (end - p < 65) break;
        }
        // The first bytes alone pass most rounds; the seconds are looked at
        // only when some first byte may stand.
        const std::uint64_t ma = side_mask<FIRST>(a, p) | static_cast<std::uint64_t>(side_mask<FIRST>(a, p + 32)) << 32;
        if (ma == 0) {
            p += 64;
            continue;
        }
        std::uint64_t m = ma & (side_mask<SECOND>(b, p + 1) | static_cast<std::uint64_t>(side_mask<SECOND>(b, p + 33)) << 32);
        for (; m != 0; m &= m - 1) {
            const int i = __builtin_ctzll(m);
            if (has_pair(f, p[i], p[i + 1])) return p + i;
        }
        p += 64;
    }
    return short_avx2<FIRST, SECOND>(f, a, b, p, end);
}

// The search of a set of few pairs whose sides both take many bytes (a set
// of words and small expressions in both scripts): each pair stands in one
// of eight buckets, and a position may hold a pair where its first byte
// and the byte after it fall in one bucket by the nibble tables of both.
// Tested on each side alone, the sets let through every "so" that "s" and
// "o" of different pairs make; in a bucket, only the pairs of the bucket.
// PERF: the 16 patterns of W6 (18 pairs) in lines mode on the English
// corpus, buckets dealt in runs, against each side alone: 1298-1657 ->
// 1805-1909 MB/s, 0.72-0.78 -> 0.87-0.91 of Hyperscan (three alternating
// runs; siftbench --corpus ja,en --mode lines,line --workload W6 --engine
// sift,hyperscan --runs 3).
[[gnu::target("avx2")]] inline std::uint32_t teddy_mask(const __m256i (&t)[4], const std::uint8_t* q) {
    const __m256i fifteen = _mm256_set1_epi8(15);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
    const __m256i xl = _mm256_shuffle_epi8(t[0], _mm256_and_si256(x, fifteen));
    const __m256i xh = _mm256_shuffle_epi8(t[1], _mm256_and_si256(_mm256_srli_epi16(x, 4), fifteen));
    const __m256i yl = _mm256_shuffle_epi8(t[2], _mm256_and_si256(y, fifteen));
    const __m256i yh = _mm256_shuffle_epi8(t[3], _mm256_and_si256(_mm256_srli_epi16(y, 4), fifteen));
    const __m256i both = _mm256_and_si256(_mm256_and_si256(xl, xh), _mm256_and_si256(yl, yh));
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(both, _mm256_setzero_si256())));
}

[[gnu::target("avx2"), gnu::aligned(64)]] const std::uint8_t* search_teddy(const PairFilter& f, const std::uint8_t* p,
                                                                         const std::uint8_t* end) {
    __m256i t[4];
    for (int i = 0; i < 4; ++i) {
        t[i] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.teddy[i])));
    }
    while (end - p >= 65) {
        std::uint64_t m = teddy_mask(t, p) | static_cast<std::uint64_t>(teddy_mask(t, p + 32)) << 32;
        for (; m != 0; m &= m - 1) {
            const int i = __builtin_ctzll(m);
            if (has_pair(f, p[i], p[i + 1])) return p + i;
        }
        p += 64;
    }
    const SideTables a = side_tables(f.eq_first, f.first);
    const SideTables b = side_tables(f.eq_second, f.second);
    return short_avx2<SIDE_NIBBLES, SIDE_NIBBLES>(f, a, b, p, end);
}

template <int FIRST>
PairSearch pick_second(int second) {
    switch (second) {
        case 1: return search_avx2<FIRST, 1>;
        case 2: return search_avx2<FIRST, 2>;
        case 3: return search_avx2<FIRST, 3>;
        case SIDE_NIBBLES: return search_avx2<FIRST, SIDE_NIBBLES>;
        case SIDE_FOLD: return search_avx2<FIRST, SIDE_FOLD>;
        default: return search_avx2<FIRST, SIDE_NONE>;
    }
}

PairSearch pick_avx2(int first, int second) {
    switch (first) {
        case 1: return pick_second<1>(second);
        case 2: return pick_second<2>(second);
        case 3: return pick_second<3>(second);
        case SIDE_NIBBLES: return pick_second<SIDE_NIBBLES>(second);
        case SIDE_FOLD: return pick_second<SIDE_FOLD>(second);
        default:
            // One side at least is tested.
            return pick_second<SIDE_NONE>(second == SIDE_NONE ? SIDE_NIBBLES : second);
    }
}
#endif

// The eight bytes from q (those past end as 0), and in *room a mask of the
// bytes that lie before end.
std::uint64_t bytes_at(const std::uint8_t* q, const std::uint8_t* end, std::uint64_t* room) {
    std::uint64_t v = 0;
    if (end - q >= 8) {
        std::memcpy(&v, q, 8);
        *room = ~std::uint64_t{0};
        return v;
    }
    const auto n = static_cast<std::size_t>(end - q);
    std::memcpy(&v, q, n);
    *room = n == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * n);
    return v;
}

// True when the entries of the pair at q in t hold one factor that the
// text meets, or the pair has none. No byte before from is read: a window
// that begins before it stands.
bool confirms(const FactorTable& t, const std::uint8_t* from, const std::uint8_t* q, const std::uint8_t* end) {
    const unsigned pair = static_cast<unsigned>(q[0]) << 8 | q[1];
    const unsigned k = FactorTable::bucket_of(pair);
    bool any = false;
    for (std::uint32_t i = t.first[k], e = t.first[k + 1]; i < e; ++i) {
        if (t.pairs[i] != pair) continue;
        any = true;
        const PairFactor& x = t.factors[i];
        if (q - from < x.back) return true;
        std::uint64_t room = 0;
        const std::uint64_t bytes = bytes_at(q - x.back, end, &room);
        if ((bytes & x.mask) == x.value && (x.mask & ~room) == 0) return true;
    }
    return !any;
}

}  // namespace

void factors_build(FactorTable& table, const std::vector<std::uint16_t>& pairs,
                   const std::vector<PairFactor>& factors) {
    std::vector<std::uint32_t> order(pairs.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return FactorTable::bucket_of(pairs[a]) < FactorTable::bucket_of(pairs[b]);
    });
    table.first.assign(FactorTable::BUCKETS + 1, 0);
    table.pairs.clear();
    table.factors.clear();
    for (const std::uint32_t i : order) {
        ++table.first[FactorTable::bucket_of(pairs[i]) + 1];
        table.pairs.push_back(pairs[i]);
        table.factors.push_back(factors[i]);
    }
    for (unsigned k = 0; k < FactorTable::BUCKETS; ++k) table.first[k + 1] += table.first[k];
}

bool filter_confirms(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* q, const std::uint8_t* end) {
    return f.factors == nullptr || confirms(*f.factors, from, q, end);
}

bool filter_confirms_line_start(const PairFilter& f, const std::uint8_t* p, const std::uint8_t* end) {
    if (end - p < 7) return true;
    // The newline before p and the line's first bytes, in a buffer of
    // their own: the newline may not be in the text (at its start).
    std::uint8_t window[9];
    window[0] = 0x0A;
    std::memcpy(window + 1, p, 7);
    window[8] = 0;
    return confirms(*f.factors, window, window, window + 8);
}

const std::uint8_t* filter_search_confirmed(const PairFilter& f, const std::uint8_t* from, const std::uint8_t* q,
                                            const std::uint8_t* end) {
    while (!filter_confirms(f, from, q, end)) {
        q = f.search(f, q + 1, end);
        if (q == end) return end;
    }
    return q;
}

void filter_clear(PairFilter& f) {
    std::memset(&f, 0, sizeof f);
    f.search = search_scalar;
}

void filter_add(PairFilter& f, std::uint8_t a, std::uint8_t b) {
    const unsigned k = static_cast<unsigned>(a) << 8 | b;
    f.bits[k >> 6] |= std::uint64_t{1} << (k & 63);
    f.first[a >> 7][a & 15] = static_cast<std::uint8_t>(f.first[a >> 7][a & 15] | 1u << ((a >> 4) & 7));
    f.second[b >> 7][b & 15] = static_cast<std::uint8_t>(f.second[b >> 7][b & 15] | 1u << ((b >> 4) & 7));
    f.firsts[a >> 6] |= std::uint64_t{1} << (a & 63);
    f.seconds[b >> 6] |= std::uint64_t{1} << (b & 63);
}

// How often a byte stands in text, roughly (as the need's choice weighs
// it): lower-case letters and spaces most, bytes above 0x7F least.
int text_weight(unsigned b) {
    if ((b >= 'a' && b <= 'z') || b == ' ') return 8;
    if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return 5;
    return b < 0x80 ? 3 : 2;
}

// One bucket of the bucket search as it is filled: the low and high
// nibbles of its pairs' first bytes and of their second bytes, as bitmaps.
struct Bucket {
    std::uint16_t nibbles[4];
    // How often a position passes the bucket, roughly: the weight of the
    // first bytes it takes (every low nibble with every high one) times
    // that of the second bytes.
    long cost() const {
        long w[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            for (unsigned lo = 0; lo < 16; ++lo) {
                if ((nibbles[2 * side] >> lo & 1) == 0) continue;
                for (unsigned hi = 0; hi < 16; ++hi) {
                    if ((nibbles[2 * side + 1] >> hi & 1) != 0) w[side] += text_weight(hi << 4 | lo);
                }
            }
        }
        return w[0] * w[1];
    }
    Bucket with(unsigned pair) const {
        Bucket b = *this;
        b.nibbles[0] = static_cast<std::uint16_t>(b.nibbles[0] | 1u << (pair >> 8 & 15));
        b.nibbles[1] = static_cast<std::uint16_t>(b.nibbles[1] | 1u << (pair >> 12));
        b.nibbles[2] = static_cast<std::uint16_t>(b.nibbles[2] | 1u << (pair & 15));
        b.nibbles[3] = static_cast<std::uint16_t>(b.nibbles[3] | 1u << (pair >> 4 & 15));
        return b;
    }
};

// Fills f's bucket tables when it has at most TEDDY_PAIRS pairs; false
// when it has more. The commonest pairs go first, each to the bucket whose
// cost it raises least: a bucket passes every first byte its nibbles make
// with every second byte, and a common pair put with others ("so" with
// " -" passes " o" and "s-") passes far more than it alone.
// PERF: W6 (18 pairs) in lines mode on the English corpus, against the
// pairs dealt to buckets in runs in the order of their bytes: 1544-2096 ->
// 2537-2876 MB/s, 0.76-0.93 -> 1.00 of Hyperscan (Hyperscan 0.70-0.83 of
// sift), three alternating runs (siftbench --corpus ja,en --mode
// lines,line --workload W6 --engine sift,hyperscan --runs 3).
bool plan_teddy(PairFilter& f) {
    std::uint16_t pairs[TEDDY_PAIRS];
    int n = 0;
    for (unsigned w = 0; w < 1024; ++w) {
        for (std::uint64_t bits = f.bits[w]; bits != 0; bits &= bits - 1) {
            if (n == TEDDY_PAIRS) return false;
            pairs[n++] = static_cast<std::uint16_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
        }
    }
    auto weight = [](unsigned q) { return text_weight(q >> 8) * text_weight(q & 0xFF); };
    std::stable_sort(pairs, pairs + n, [&](std::uint16_t a, std::uint16_t b) { return weight(a) > weight(b); });
    Bucket buckets[8] = {};
    long costs[8] = {};
    for (int i = 0; i < n; ++i) {
        int best = 0;
        long rise = -1;
        Bucket best_bucket{};
        for (int k = 0; k < 8; ++k) {
            const Bucket b = buckets[k].with(pairs[i]);
            const long r = b.cost() - costs[k];
            if (rise < 0 || r < rise) rise = r, best = k, best_bucket = b;
        }
        buckets[best] = best_bucket;
        costs[best] += rise;
    }
    std::memset(f.teddy, 0, sizeof f.teddy);
    for (int k = 0; k < 8; ++k) {
        for (int t = 0; t < 4; ++t) {
            for (unsigned v = 0; v < 16; ++v) {
                if ((buckets[k].nibbles[t] >> v & 1) != 0) f.teddy[t][v] = static_cast<std::uint8_t>(f.teddy[t][v] | 1u << k);
            }
        }
    }
    return true;
}

void filter_plan(PairFilter& f) {
    f.search = search_scalar;
    int pairs = 0;
    for (const std::uint64_t w : f.bits) pairs += __builtin_popcountll(w);
    if (pairs > CONFIRM_PAIRS) f.factors = nullptr;
    const int first = count_of(f.firsts), second = count_of(f.seconds);
    if (first == 0) return;
    bytes_of(f.firsts, f.eq_first);
    bytes_of(f.seconds, f.eq_second);
#ifdef SIFTDLL_FILTER_AVX2
    if (cpu_has_avx2()) {
        const int a = side_of(first, f.eq_first), b = side_of(second, f.eq_second);
        const bool mixed = !all_high(f.firsts) && !all_high(f.seconds);
        f.search = a == SIDE_NIBBLES && b == SIDE_NIBBLES && mixed && plan_teddy(f) ? search_teddy : pick_avx2(a, b);
    }
#endif
}

}  // namespace sift::lazy
