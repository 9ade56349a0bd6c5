// The idle state skip's search by 32 bytes at a time. Compiled for AVX2; run
// only where the processor has it.
#include "match/lazy_skip.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "match/lazy_skip_kernel.h"

namespace sift::lazy {
namespace {

// Supplies the 32-byte vector operations over which the shared search template is instantiated,
// and hands the resulting searches out as plain function pointers. The template loads text, marks
// matching bytes as 0xFF lanes, turns those into a bit mask to locate the first hit, and gathers
// line-end counts in byte lanes until they are summed. On a target other than x86 both entry
// points return null instead.
struct Avx2 {
    using Reg = __m256i;
    static constexpr int WIDTH = 32;
    static Reg load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // The 16 bytes at a, then the 16 at b.
    static Reg load_halves(const std::uint8_t* a, const std::uint8_t* b) {
        // Reads exactly 16 bytes at each place, so a text shorter than a vector is covered without
        // passing its end: for 20 bytes and no lookahead, b is a + 4.
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
    }
    static Reg set1(std::uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
    static Reg zero() { return _mm256_setzero_si256(); }
    static Reg eq(Reg a, Reg b) { return _mm256_cmpeq_epi8(a, b); }
    static Reg or_(Reg a, Reg b) { return _mm256_or_si256(a, b); }
    static Reg and_(Reg a, Reg b) { return _mm256_and_si256(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm256_sub_epi8(a, b); }
    static Reg negative(Reg x) { return _mm256_cmpgt_epi8(_mm256_setzero_si256(), x); }
    // The intrinsic takes its second operand where the mask is set, hence b before a.
    static Reg blend(Reg m, Reg a, Reg b) { return _mm256_blendv_epi8(b, a, m); }
    static Reg shuffle(Reg table, Reg idx) { return _mm256_shuffle_epi8(table, idx); }
    static Reg srl4(Reg x) { return _mm256_srli_epi16(x, 4); }
    static Reg nonzero(Reg x) {
        return _mm256_xor_si256(_mm256_cmpeq_epi8(x, _mm256_setzero_si256()), _mm256_set1_epi8(-1));
    }
    // The shuffle looks up within each 16-byte half: the table in both.
    static Reg table(const std::uint8_t (&t)[16]) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
    }
    static Reg bit_table() {
        // The eight bits repeat, so high nibbles 1 and 9 both give 2, as the nibble tables' bit
        // (high nibble & 7) requires.
        return _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64,
                                -128, 1, 2, 4, 8, 16, 32, 64, -128);
    }
    static std::uint32_t mask(Reg x) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(x)); }
    static std::uint64_t sum(Reg counts) {
        // Gives four 64-bit partial sums of unsigned bytes. A lane holds at most 255, so the
        // caller has to sum before one wraps.
        const __m256i s = _mm256_sad_epu8(counts, _mm256_setzero_si256());
        const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(t)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)));
    }
};

}  // namespace

SkipFn skip_search_avx2() { return &Matchers<Avx2>::search; }
SkipFn skip_resolve_avx2(const SkipPlan& plan) { return Matchers<Avx2>::resolve(plan); }

}  // namespace sift::lazy

#else

namespace sift::lazy {
SkipFn skip_search_avx2() { return nullptr; }
SkipFn skip_resolve_avx2(const SkipPlan&) { return nullptr; }
}  // namespace sift::lazy

#endif
