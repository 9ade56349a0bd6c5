// Literal mode: a metacharacter-free pattern stored as plain bytes and
// searched with Boyer-Moore-Horspool.
//
// The literal is read as the compiler reads a pattern: a lead byte and the
// byte after it stay together and are never folded; a backslash escapes the
// character after it, the lower-case letters n, f, t, b and v standing for
// their control characters whatever the ignore-case setting; every other
// single byte is folded when ignore_case is set. So a pattern means the same
// here as in the automaton. Every table lives in a Literal (literal.h), which
// the engine owns; the search only reads it.
//
// The search visits windows from left to right, jumps by the skip entry of
// the byte under the window's last position, verifies a candidate right to
// left, and rejects an occurrence that begins on the second byte of a
// double-byte character. The ignore-case variant folds text bytes before any
// lookup; since a double-byte character of the literal may hold a byte in
// a-z that the text fold turns into A-Z, its search table also files such a
// byte under its folded value, so that no jump passes an occurrence.
//
// REEXEC's texts end at a NUL and are not measured first: where the
// processor allows, one pass over aligned blocks finds the text's end and
// the windows where two different bytes of the literal, at most fifteen
// apart and as rare as can be, stand, and verifies those from left to
// right. Every path gives the leftmost occurrence that begins on a
// character boundary, which is what the Horspool search gives.
//
// Two things keep every search linear in the text's length, whatever the
// literal and the text. The mid-character test of the candidates of one
// search goes through a TrailCursor, which walks back over a run of lead
// bytes only as far as the previous candidate. And the verification of
// candidates is charged the bytes it compares: once that passes a few bytes
// per byte of text passed, the text is one the filter cannot thin out
// (periodic, or made of the literal's own bytes) and the rest of it goes to
// a Knuth-Morris-Pratt search, which reads each byte once and so needs no
// text length. It compares the literal exactly with a text byte taken
// unfolded after an odd run of lead bytes and folded elsewhere, which at a
// character boundary is the ignore-case comparison (see search_linear).
#include "literal/literal.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "charset/charset.h"
#include "charset/pattern.h"

namespace sift {

namespace {

void choose_filter(Literal& L);

void build_borders(Literal& L) {
    const std::int32_t m = L.len;
    L.kmp_border[1] = 0;
    std::int32_t b = 0;
    for (std::int32_t q = 1; q < m; ++q) {
        while (b > 0 && L.bytes[q] != L.bytes[b]) b = L.kmp_border[b];
        if (L.bytes[q] == L.bytes[b]) ++b;
        L.kmp_border[q + 1] = static_cast<std::int16_t>(b);
    }
}

void build_search_tables(Literal& L) {
    const std::int32_t m = L.len;
    // Which bytes of the literal are halves of a double-byte character.
    for (std::int32_t k = 0; k < m;) {
        if (is_lead_byte(L.bytes[k]) && k + 1 < m) {
            L.pair_byte[k] = L.pair_byte[k + 1] = true;
            k += 2;
        } else {
            L.pair_byte[k] = false;
            k += 1;
        }
    }
    for (int b = 0; b < 256; ++b) {
        L.jump_exact[b] = L.shift_exact[b] = L.jump_fold[b] = L.shift_fold[b] = m;
    }
    for (std::int32_t k = 0; k < m; ++k) {
        const std::uint8_t b = L.bytes[k];
        // A text byte folds; a single-byte literal byte is already folded.
        const std::uint8_t key = L.pair_byte[k] ? fold_byte(b, true) : b;
        L.jump_exact[b] = m - 1 - k;
        L.jump_fold[key] = m - 1 - k;
        if (k < m - 1) {
            L.shift_exact[b] = m - 1 - k;
            L.shift_fold[key] = m - 1 - k;
        }
    }
    choose_filter(L);
    build_borders(L);
}

// True when the literal occurs at t + j: single-byte characters compared
// folded in the ignore-case variant, halves of double-byte ones exactly.
// Adds the number of bytes compared to cost.
template <bool Fold>
bool occurs_at(const Literal& L, const std::uint8_t* t, std::size_t j, std::size_t& cost) {
    const std::size_t m = static_cast<std::size_t>(L.len);
    for (std::size_t k = m; k-- > 0;) {
        const std::uint8_t tb = t[j + k];
        if ((Fold && !L.pair_byte[k] ? fold_byte(tb, true) : tb) != L.bytes[k]) {
            cost += m - k;
            return false;
        }
    }
    cost += m;
    return true;
}

// Boyer-Moore-Horspool over t[0, n): the skip loop jumps by the table entry
// of the byte under the window's last position until a byte that can end
// the literal, the window is verified, and the shift after it is the
// distance from that byte's rightmost earlier place in the literal to the
// end. No jump or shift passes an occurrence, so the first one accepted is
// the leftmost that starts on a character boundary.
template <bool Fold>
std::ptrdiff_t search_bmh(const Literal& L, const std::uint8_t* t, std::size_t n) {
    const std::size_t m = static_cast<std::size_t>(L.len);
    if (m == 0 || n < m) return -1;
    const std::int32_t* jump = Fold ? L.jump_fold : L.jump_exact;
    const std::int32_t* shift = Fold ? L.shift_fold : L.shift_exact;
    std::size_t e = m - 1;
    for (;;) {
        std::int32_t j;
        while ((j = jump[Fold ? fold_byte(t[e], true) : t[e]]) != 0) {
            e += static_cast<std::size_t>(j);
            if (e >= n) return -1;
        }
        const std::size_t start = e + 1 - m;
        std::size_t cost = 0;  // bounded: this path serves texts under VECTOR_MIN bytes
        if (occurs_at<Fold>(L, t, start, cost) && !is_trail_byte(t, start)) return static_cast<std::ptrdiff_t>(start);
        e += static_cast<std::size_t>(shift[Fold ? fold_byte(t[e], true) : t[e]]);
        if (e >= n) return -1;
    }
}

// A rough rarity rank: 0 for the commonest bytes of Shift-JIS text.
int byte_rarity(std::uint8_t b) {
    if (b == 0x81 || b == 0x82 || b == 0x83 || b == ' ' || b == '\n') return 0;
    if ((b >= 'a' && b <= 'z') || (b >= 0x88 && b <= 0x9F)) return 1;
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 0xE0 && b <= 0xEA)) return 2;
    return 3;
}

// The filter pair: two positions at most fifteen apart (so that the one-pass
// search can test both) holding different bytes, rarest together. Equal
// bytes would let a run of that byte pass the filter at every position (the
// literal 'a' * 255 + 'b' in a text of 'a'). A literal of one repeated byte
// has no such pair and is filtered on that byte alone.
void choose_filter(Literal& L) {
    const std::size_t m = static_cast<std::size_t>(L.len);
    L.filter_k1 = L.filter_k2 = m - 1;
    int best = -1;
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = a + 1; b < m && b - a < 16; ++b) {
            if (L.bytes[a] == L.bytes[b]) continue;
            const int r = byte_rarity(L.bytes[a]) + byte_rarity(L.bytes[b]);
            if (r > best) best = r, L.filter_k1 = b, L.filter_k2 = a;
        }
    }
}

// What one search spends on verifying candidates, and where it stands in
// the mid-character test. Verification may cost VERIFY_PER_BYTE compared
// bytes per byte of text passed, plus VERIFY_FREE; a candidate beyond that
// is not verified but handed to the linear search (FALL_BACK), which then
// settles every window from it on. Windows before it are settled already,
// so the answer is the same, and the work before it is linear too.
// PERF: siftbench-micro --benchmark_filter='LiteralAdversary/0/2/' (the
// text 82 81 82 81 ..., the literal 81 82 at every second byte): 256 KiB in
// 0.66 ms, 8 MiB in 22 ms, twice 4 MiB's 10.7 ms; walking back the whole run
// for every candidate took 10 s for 256 KiB. The texts of one letter run at
// 20 GB/s, over a hundred times glibc memmem on the same bytes
// ('a' * 255 + 'b' in 8 MiB of 'a': 0.35 ms against 41 ms, one run).
constexpr std::size_t VERIFY_PER_BYTE = 4;
constexpr std::size_t VERIFY_FREE = 1024;
constexpr std::ptrdiff_t NOT_HERE = -4, FALL_BACK = -3;

struct SearchScratch {
    explicit SearchScratch(const std::uint8_t* t) : trail{t} {}
    TrailCursor trail;
    std::size_t spent = 0;
    std::size_t fall_back_at = 0;
};

// Settles the candidate window at j, given in increasing order: j when the
// literal begins there on a character boundary, NOT_HERE when not, or
// FALL_BACK when the verification budget is spent. Unmeasured compares from
// left to right, so that a text ending inside the window stops it at its NUL.
template <bool Fold, bool Unmeasured>
std::ptrdiff_t settle_candidate(const Literal& L, const std::uint8_t* t, std::size_t j, SearchScratch& s);

// Knuth-Morris-Pratt over t[from, n): the leftmost occurrence at or after
// from that begins on a character boundary, or -1. Each byte is read once,
// from left to right; after an occurrence that begins on a second byte the
// automaton goes on from the border of the whole literal, as it does to
// find every occurrence. So the work is at most 2 (n - from) steps of the
// automaton and one mid-character test per occurrence, which the cursor
// makes linear in all.
//
// In the ignore-case variant a text byte is taken unfolded when the run of
// lead bytes before it is odd (it ends a double-byte character, read from
// the previous boundary) and folded elsewhere, and compared exactly with
// the literal. At an occurrence j on a character boundary this is the
// ignore-case comparison: the literal and the text agree on which bytes are
// lead bytes (folding never makes or unmakes one), so inside the window the
// runs of lead bytes are the literal's, and before j the run is even (or the
// byte at j is no trail byte and no letter, which folding leaves); the
// parity thus marks exactly the second bytes of the literal's double-byte
// characters. Windows that begin on a second byte are rejected either way.
template <bool Fold>
std::ptrdiff_t search_linear(const Literal& L, const std::uint8_t* t, std::size_t from, std::size_t n, TrailCursor& trail) {
    const std::size_t m = static_cast<std::size_t>(L.len);
    bool odd = Fold && trail.odd_leads_before(from);
    std::size_t q = 0;  // the literal's first q bytes end at i
    for (std::size_t i = from; i < n; ++i) {
        const std::uint8_t c = t[i];
        const std::uint8_t key = Fold && !odd ? fold_byte(c, true) : c;
        if constexpr (Fold) odd = is_lead_byte(c) && !odd;
        while (q > 0 && L.bytes[q] != key) q = static_cast<std::size_t>(L.kmp_border[q]);
        if (L.bytes[q] == key) ++q;
        if (q == m) {
            const std::size_t j = i + 1 - m;
            if (!trail.is_trail(j)) return static_cast<std::ptrdiff_t>(j);
            q = static_cast<std::size_t>(L.kmp_border[m]);
        }
    }
    return -1;
}

inline __m128i fold16(__m128i x) {
    const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>('a' + 128)));
    const __m128i lower = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 26)));
    return _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}

// The same result as search_bmh for the windows starting in [lo, n - m],
// sixteen windows at a time: two bytes of the literal are compared in each,
// and only windows where both agree are verified.
// PERF: behind REEXEC on a processor without SSSE3, 5.1 GB/s over 2 MiB of
// mixed text that lacks the literal, in one run of
// siftbench-micro --benchmark_filter='LiteralSearchNoSsse3'.
template <bool Fold>
std::ptrdiff_t search_vector(const Literal& L, const std::uint8_t* t, std::size_t lo, std::size_t n, SearchScratch& s) {
    const std::size_t m = static_cast<std::size_t>(L.len);
    if (m == 0 || n < m || lo > n - m) return -1;
    const std::size_t last = n - m;  // the last window start
    const std::size_t k1 = L.filter_k1, k2 = L.filter_k2;
    const bool fold1 = Fold && !L.pair_byte[k1], fold2 = Fold && !L.pair_byte[k2];
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(L.bytes[k1]));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(L.bytes[k2]));
    std::size_t j = lo;
    for (; j + 15 <= last; j += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + j + k1));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + j + k2));
        if (fold1) a = fold16(a);
        if (fold2) b = fold16(b);
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
        while (bits != 0) {
            const std::size_t c = j + static_cast<std::size_t>(__builtin_ctz(bits));
            const std::ptrdiff_t r = settle_candidate<Fold, false>(L, t, c, s);
            if (r != NOT_HERE) return r;
            bits &= bits - 1;
        }
    }
    const std::uint8_t b1 = L.bytes[k1], b2 = L.bytes[k2];
    for (; j <= last; ++j) {
        if ((fold1 ? fold_byte(t[j + k1], true) : t[j + k1]) != b1) continue;
        if ((fold2 ? fold_byte(t[j + k2], true) : t[j + k2]) != b2) continue;
        const std::ptrdiff_t r = settle_candidate<Fold, false>(L, t, j, s);
        if (r != NOT_HERE) return r;
    }
    return -1;
}

constexpr std::size_t VECTOR_MIN = 64;  // below this Horspool wins

template <bool Fold>
std::ptrdiff_t search(const Literal& L, const std::uint8_t* t, std::size_t n) {
    if (n < VECTOR_MIN) return search_bmh<Fold>(L, t, n);
    SearchScratch s(t);
    const std::ptrdiff_t r = search_vector<Fold>(L, t, 0, n, s);
    return r == FALL_BACK ? search_linear<Fold>(L, t, s.fall_back_at, n, s.trail) : r;
}

// Goes on with the linear search from where the filtered one gave up, in a
// NUL-terminated text whose first known bytes hold no NUL.
template <bool Fold>
std::ptrdiff_t fall_back_unmeasured(const Literal& L, const std::uint8_t* t, std::size_t known, SearchScratch& s) {
    const std::size_t n = known + std::strlen(reinterpret_cast<const char*>(t + known));
    return search_linear<Fold>(L, t, s.fall_back_at, n, s.trail);
}

// Searches a NUL-terminated text without measuring it first: the text is
// taken in blocks, each measured while it is still in cache, and windows
// that straddle a block end are searched with the next block.
template <bool Fold>
std::ptrdiff_t search_text(const Literal& L, const std::uint8_t* t) {
    constexpr std::size_t BLOCK = 1 << 15;
    const std::size_t m = static_cast<std::size_t>(L.len);
    std::size_t n = strnlen(reinterpret_cast<const char*>(t), BLOCK);
    if (n < BLOCK) return search<Fold>(L, t, n);
    SearchScratch s(t);
    std::size_t lo = 0;
    for (;;) {
        // t[0, n) is known to hold no NUL; windows starting in [lo, n - m]
        // are searched now.
        std::ptrdiff_t r = search_vector<Fold>(L, t, lo, n, s);
        if (r == FALL_BACK) return fall_back_unmeasured<Fold>(L, t, n, s);
        if (r >= 0) return r;
        const std::size_t more = strnlen(reinterpret_cast<const char*>(t + n), BLOCK);
        if (n >= m) lo = std::max(lo, n - m + 1);
        n += more;
        if (more < BLOCK) {
            r = search_vector<Fold>(L, t, lo, n, s);
            return r == FALL_BACK ? search_linear<Fold>(L, t, s.fall_back_at, n, s.trail) : r;
        }
    }
}

// True when the literal occurs at t + j, read from left to right so that a
// text ending early stops the comparison at its NUL, which the literal never
// holds: the window needs no known text length.
template <bool Fold>
bool occurs_at_unmeasured(const Literal& L, const std::uint8_t* t, std::size_t j, std::size_t& cost) {
    const std::size_t m = static_cast<std::size_t>(L.len);
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint8_t tb = t[j + k];
        if ((Fold && !L.pair_byte[k] ? fold_byte(tb, true) : tb) != L.bytes[k]) {
            cost += k + 1;
            return false;
        }
    }
    cost += m;
    return true;
}

template <bool Fold, bool Unmeasured>
std::ptrdiff_t settle_candidate(const Literal& L, const std::uint8_t* t, std::size_t j, SearchScratch& s) {
    if (s.spent > VERIFY_PER_BYTE * j + VERIFY_FREE) {
        s.fall_back_at = j;
        return FALL_BACK;
    }
    const bool occurs = Unmeasured ? occurs_at_unmeasured<Fold>(L, t, j, s.spent) : occurs_at<Fold>(L, t, j, s.spent);
    return occurs && !s.trail.is_trail(j) ? static_cast<std::ptrdiff_t>(j) : NOT_HERE;
}

// The bytes D places before those of x: the end of prev, then x.
template <int D>
[[gnu::target("ssse3")]] inline __m128i back_bytes(__m128i x, __m128i prev) {
    if constexpr (D == 0) {
        return x;
    } else {
        return _mm_alignr_epi8(x, prev, 16 - D);
    }
}

// One pass over a NUL-terminated text that finds its end and the literal
// together: sixteen aligned bytes at a time, the filter byte that ends the
// pair compared where it stands and the other one D places back, through
// the previous block, so no load passes the block that holds the NUL.
// Aligned loads never cross into a page past the text; the bytes that share
// a block with its ends are read but never used, which AddressSanitizer
// and ThreadSanitizer cannot tell apart from an overrun, so neither
// instruments this function.
// PERF: measuring the text first cost a second pass over it; the one pass
// reads 2 MiB of mixed text that lacks the literal at 22 GB/s, against
// 5.1 GB/s for the measured blocks of search_text, in one run of
// siftbench-micro --benchmark_filter='LiteralSearch(NoSsse3)?/2097152'.
// Settles the windows of one block that both filter bytes agree with
// (bits), before the first NUL (nul), both masks without the bytes in front
// of the text: the position of the first occurrence, -1 when the text ended
// in this block, -2 to go on with the next block, or FALL_BACK.
constexpr std::ptrdiff_t GO_ON = -2;

template <bool Fold>
std::ptrdiff_t settle_block(const Literal& L, const std::uint8_t* t, std::size_t k1, std::uintptr_t block, std::uint32_t bits,
                            std::uint32_t nul, SearchScratch& s) {
    const auto start = reinterpret_cast<std::uintptr_t>(t);
    // Only the bytes before the NUL. Told apart with shifts and ors alone,
    // so that the bytes past it (read, never used) leave no trace in what is
    // returned, also for memcheck.
    const std::uint32_t after = at_and_above_lowest(nul);
    const bool ended = (after >> 31) != 0;
    bits &= ~after;
    while (bits != 0) {
        const std::uintptr_t at = block + static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        if (at < start + k1) continue;  // the window would begin before the text
        const std::size_t j = at - k1 - start;
        const std::ptrdiff_t r = settle_candidate<Fold, true>(L, t, j, s);
        if (r != NOT_HERE) return r;
    }
    return ended ? -1 : GO_ON;
}

template <bool Fold, int D>
[[gnu::target("ssse3"), gnu::no_sanitize_address, gnu::no_sanitize_thread]] std::ptrdiff_t search_one_pass(const Literal& L, const std::uint8_t* t,
                                                                                  std::size_t k1, std::size_t k2) {
    const bool fold1 = Fold && !L.pair_byte[k1], fold2 = Fold && !L.pair_byte[k2];
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(L.bytes[k1]));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(L.bytes[k2]));
    const __m128i zero = _mm_setzero_si128();
    const auto start = reinterpret_cast<std::uintptr_t>(t);
    const auto* block = reinterpret_cast<const std::uint8_t*>(start & ~std::uintptr_t{15});
    __m128i prev = zero;
    SearchScratch s(t);
    // The bytes of the first block in front of the text are no part of it.
    std::uint32_t valid = 0xFFFFu << (start & 15);
    for (;; block += 16, valid = 0xFFFFu) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        __m128i hit = _mm_cmpeq_epi8(fold1 ? fold16(x) : x, v1);
        if constexpr (D > 0) {
            const __m128i back = back_bytes<D>(x, prev);
            hit = _mm_and_si128(hit, _mm_cmpeq_epi8(fold2 ? fold16(back) : back, v2));
        }
        const __m128i nul_bytes = _mm_cmpeq_epi8(x, zero);
        prev = x;
        if ((static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(hit, nul_bytes))) & valid) == 0) continue;
        const std::ptrdiff_t r = settle_block<Fold>(
            L, t, k1, reinterpret_cast<std::uintptr_t>(block),
            static_cast<std::uint32_t>(_mm_movemask_epi8(hit)) & valid,
            static_cast<std::uint32_t>(_mm_movemask_epi8(nul_bytes)) & valid, s);
        if (r == FALL_BACK) return fall_back_unmeasured<Fold>(L, t, s.fall_back_at, s);
        if (r != GO_ON) return r;
    }
}

// The same thirty-two bytes at a time, where the processor has AVX2.
[[gnu::target("avx2")]] inline __m256i fold32(__m256i x) {
    const __m256i shifted = _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>('a' + 128)));
    const __m256i lower = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + 26)), shifted);
    return _mm256_sub_epi8(x, _mm256_and_si256(lower, _mm256_set1_epi8(0x20)));
}

template <bool Fold, int D>
[[gnu::target("avx2"), gnu::no_sanitize_address, gnu::no_sanitize_thread]] std::ptrdiff_t search_one_pass_avx2(const Literal& L, const std::uint8_t* t,
                                                                                      std::size_t k1, std::size_t k2) {
    const bool fold1 = Fold && !L.pair_byte[k1], fold2 = Fold && !L.pair_byte[k2];
    const __m256i v1 = _mm256_set1_epi8(static_cast<char>(L.bytes[k1]));
    const __m256i v2 = _mm256_set1_epi8(static_cast<char>(L.bytes[k2]));
    const __m256i zero = _mm256_setzero_si256();
    const auto start = reinterpret_cast<std::uintptr_t>(t);
    const auto* block = reinterpret_cast<const std::uint8_t*>(start & ~std::uintptr_t{31});
    __m256i prev = zero;
    SearchScratch s(t);
    // The bytes of the first block in front of the text are no part of it.
    std::uint32_t valid = ~std::uint32_t{0} << (start & 31);
    for (;; block += 32, valid = ~std::uint32_t{0}) {
        const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(block));
        __m256i hit = _mm256_cmpeq_epi8(fold1 ? fold32(x) : x, v1);
        if constexpr (D > 0) {
            // Lane by lane: the low lane's bytes back come from prev's high lane.
            const __m256i joined = _mm256_permute2x128_si256(x, prev, 0x03);
            const __m256i back = _mm256_alignr_epi8(x, joined, 16 - D);
            hit = _mm256_and_si256(hit, _mm256_cmpeq_epi8(fold2 ? fold32(back) : back, v2));
        }
        const __m256i nul_bytes = _mm256_cmpeq_epi8(x, zero);
        prev = x;
        if ((static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(hit, nul_bytes))) & valid) == 0) continue;
        const std::ptrdiff_t r = settle_block<Fold>(
            L, t, k1, reinterpret_cast<std::uintptr_t>(block),
            static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)) & valid,
            static_cast<std::uint32_t>(_mm256_movemask_epi8(nul_bytes)) & valid, s);
        if (r == FALL_BACK) return fall_back_unmeasured<Fold>(L, t, s.fall_back_at, s);
        if (r != GO_ON) return r;
    }
}

}  // namespace

#ifdef SIFTDLL_TESTING
bool testing_only_linear_search;
#endif

namespace {

template <bool Fold, int... D>
std::ptrdiff_t search_one_pass_by_distance(const Literal& L, const std::uint8_t* t, std::size_t k1, std::size_t k2,
                                           bool avx2, std::integer_sequence<int, D...>) {
    using Search = std::ptrdiff_t (*)(const Literal&, const std::uint8_t*, std::size_t, std::size_t);
    static constexpr Search searches[] = {&search_one_pass<Fold, D>...};
    static constexpr Search searches_avx2[] = {&search_one_pass_avx2<Fold, D>...};
    return (avx2 ? searches_avx2 : searches)[k1 - k2](L, t, k1, k2);
}

// The filter bytes in the order the one-pass search wants them: the later
// one first, the earlier one at most fifteen places back (or none).
template <bool Fold>
std::ptrdiff_t search_one_pass(const Literal& L, const std::uint8_t* t, bool avx2) {
    std::size_t k1 = L.filter_k1, k2 = L.filter_k2;
    if (k2 > k1) std::swap(k1, k2);
    if (k1 - k2 >= 16) k2 = k1;
    return search_one_pass_by_distance<Fold>(L, t, k1, k2, avx2, std::make_integer_sequence<int, 16>{});
}

}  // namespace

bool has_metachar(const char* pattern) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    while (*p != 0) {
        const PatternChar c = read_pattern_char(p);
        if (is_bare_metachar(c)) return true;
        if (c.kind == PCHAR_CUT) return false;
        p += c.length;
    }
    return false;
}

std::size_t put_literal_char(Literal& L, std::size_t at, const PatternChar& c, bool fold) {
    std::uint8_t* out = L.bytes + at;
    switch (c.kind) {
        case PCHAR_PAIR:
            out[0] = c.bytes[0];
            out[1] = c.bytes[1];
            return 2;
        case PCHAR_BYTE:
            out[0] = literal_byte(c, fold);
            return 1;
        default: {
            // An incomplete final character, as it is written: a backslash,
            // a lead byte, or both.
            std::size_t n = 0;
            if (c.escaped) out[n++] = '\\';
            if (c.bytes[0] != 0) out[n++] = c.bytes[0];
            return n;
        }
    }
}

void finish_literal(Literal& L, std::size_t len) {
    L.len = static_cast<std::int16_t>(len);
    if (len == 0) return;
    L.bytes[len] = 0;
    const std::int16_t m = L.len;
    for (auto& s : L.skip) s = m;
    for (std::int16_t k = 0; k < m; ++k) L.skip[L.bytes[k]] = static_cast<std::int16_t>(m - 1 - k);
    build_search_tables(L);
}

void set_literal(Literal& L, const char* pattern, bool fold) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    std::size_t m = 0;
    // The caller refuses patterns over MAX_PATTERN_BYTES, and the literal is
    // never longer than its pattern.
    while (*p != 0) {
        const PatternChar c = read_pattern_char(p);
        m += put_literal_char(L, m, c, fold);
        p += c.length;
    }
    finish_literal(L, m);
}

#ifdef SIFTDLL_TESTING
std::ptrdiff_t find_literal(const Literal& L, const std::uint8_t* text, std::size_t n, bool fold) {
    if (testing_only_linear_search) {
        TrailCursor trail{text};
        return fold ? search_linear<true>(L, text, 0, n, trail) : search_linear<false>(L, text, 0, n, trail);
    }
    return fold ? search<true>(L, text, n) : search<false>(L, text, n);
}
#endif

std::ptrdiff_t find_literal_in(const Literal& L, const std::uint8_t* text, bool fold, VectorUse vectors) {
#ifdef SIFTDLL_TESTING
    if (testing_only_linear_search) return find_literal(L, text, std::strlen(reinterpret_cast<const char*>(text)), fold);
#endif
    // Long literals take this path too: a window is verified without
    // knowing the text's length, and so may read up to the NUL, but that
    // verification is budgeted like any other.
    // PERF: so they are filtered at the rate of the shorter ones: in one run
    // of siftbench-micro --benchmark_filter='Adversary/3/(255|1000)/8388608'
    // (folded, 8 MiB) 13.1 GB/s for 1000 bytes, 14.0 GB/s for 255.
    if (vectors.ssse3 && L.len > 0) {
        return fold ? search_one_pass<true>(L, text, vectors.avx2) : search_one_pass<false>(L, text, vectors.avx2);
    }
    return fold ? search_text<true>(L, text) : search_text<false>(L, text);
}

bool is_trail_byte(const std::uint8_t* text, std::size_t j) {
    return is_trail_class(text[j]) && odd_leads_before(text, text + j);
}

}  // namespace sift
