// The idle state skip's search by 16 bytes at a time (SSSE3: the nibble
// tables need its byte shuffle). Compiled for SSSE3; run only where the
// processor has it.
#include "match/lazy_skip.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "match/lazy_skip_kernel.h"

namespace sift::lazy {
namespace {

// Adapts the shared search template to 16-byte registers and returns its instantiations as
// function pointers, either one that dispatches on the plan at each call or one already resolved
// for a plan. Comparisons yield lanes of 0x00 or 0xFF, and the other operations rely on that form
// to select, count and locate bytes. Off x86 both entry points return null.
struct Ssse3 {
    using Reg = __m128i;
    static constexpr int WIDTH = 16;
    static Reg load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    // The 8 bytes at a, then the 8 at b.
    static Reg load_halves(const std::uint8_t* a, const std::uint8_t* b) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
    }
    static Reg set1(std::uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
    static Reg zero() { return _mm_setzero_si128(); }
    static Reg eq(Reg a, Reg b) { return _mm_cmpeq_epi8(a, b); }
    static Reg or_(Reg a, Reg b) { return _mm_or_si128(a, b); }
    static Reg and_(Reg a, Reg b) { return _mm_and_si128(a, b); }
    // A matching lane is 0xFF, that is -1, so subtracting it adds one to a count: 5 - 0xFF gives
    // 6.
    static Reg sub(Reg a, Reg b) { return _mm_sub_epi8(a, b); }
    static Reg negative(Reg x) { return _mm_cmplt_epi8(x, _mm_setzero_si128()); }
    // SSSE3 has no byte blend, so this selects bit by bit; m must be 0x00 or 0xFF in each lane, as
    // negative makes it.
    static Reg blend(Reg m, Reg a, Reg b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
    static Reg shuffle(Reg table, Reg idx) { return _mm_shuffle_epi8(table, idx); }
    // Shifts 16-bit units, so bits of the neighbouring byte enter from above; the caller's mask
    // with 15 drops them.
    static Reg srl4(Reg x) { return _mm_srli_epi16(x, 4); }
    static Reg nonzero(Reg x) { return _mm_xor_si128(_mm_cmpeq_epi8(x, _mm_setzero_si128()), _mm_set1_epi8(-1)); }
    static Reg table(const std::uint8_t (&t)[16]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)); }
    static Reg bit_table() { return _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128); }
    // Bit i stands for byte i, and bits 16 to 31 stay zero.
    static std::uint32_t mask(Reg x) { return static_cast<std::uint32_t>(_mm_movemask_epi8(x)); }
    static std::uint64_t sum(Reg counts) {
        const __m128i s = _mm_sad_epu8(counts, _mm_setzero_si128());
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
    }
};

}  // namespace

SkipFn skip_search_ssse3() { return &Matchers<Ssse3>::search; }
SkipFn skip_resolve_ssse3(const SkipPlan& plan) { return Matchers<Ssse3>::resolve(plan); }

}  // namespace sift::lazy

#else

namespace sift::lazy {
// On null, plan_literals falls back to the portable search.
SkipFn skip_search_ssse3() { return nullptr; }
SkipFn skip_resolve_ssse3(const SkipPlan&) { return nullptr; }
}  // namespace sift::lazy

#endif
