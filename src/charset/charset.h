// Shift-JIS (code page 932) byte classes and the ASCII upper-case fold.
//
// A lead byte (0x81-0x9F, 0xE0-0xFC) and whatever byte follows it form one
// character everywhere in the library; every other byte, half-width katakana
// included, is a character of its own. The trail class (0x40-0x7E,
// 0x80-0xFC) serves only the mid-character test of the literal search: it
// contains every lead byte, so only the parity of a run of lead bytes tells
// where characters begin.
#ifndef SIFTDLL_CHARSET_H
#define SIFTDLL_CHARSET_H

#include <cstddef>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && __has_include(<sys/platform/x86.h>)
// The header of glibc 2.33 to 2.37 spells its answers _Bool, which is C:
// g++ takes it as an extension, clang++ does not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
// glibc 2.33 spelt it CPU_FEATURE_USABLE: there the compiler's reading serves.
#ifdef CPU_FEATURE_ACTIVE
#define SIFTDLL_LIBC_CPU_FEATURES 1
#endif
#endif

namespace sift {

// A single byte 0-255, or lead * 256 + the byte after it (always >= 0x8100).
using CharCode = std::uint16_t;

inline constexpr bool is_lead_byte(std::uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

inline constexpr bool is_trail_class(std::uint8_t b) {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

// The letters a-z become A-Z when folding; no other byte changes.
inline constexpr std::uint8_t fold_byte(std::uint8_t b, bool fold) {
    return (fold && b >= 0x61 && b <= 0x7A) ? static_cast<std::uint8_t>(b - 0x20) : b;
}

// Folds a character code; double-byte codes are never folded.
inline constexpr CharCode fold_code(CharCode c, bool fold) {
    return (fold && c >= 0x61 && c <= 0x7A) ? static_cast<CharCode>(c - 0x20) : c;
}

// The byte that an escaped single-byte letter stands for: n, f, t, b and v
// (lower case only) are control characters; every other byte is itself.
inline constexpr std::uint8_t escape_letter(std::uint8_t b) {
    switch (b) {
        case 'n': return 0x0A;
        case 'f': return 0x0C;
        case 't': return 0x09;
        case 'b': return 0x08;
        case 'v': return 0x0B;
        default: return b;
    }
}

inline constexpr bool is_escape_letter(std::uint8_t b) {
    return b == 'n' || b == 'f' || b == 't' || b == 'b' || b == 'v';
}

// The bits of x at and above its lowest set bit. Built from shifts and ors
// only, so that memcheck, which reads bits past a text's NUL as undefined,
// still sees the result as defined wherever the NUL's bit decides it.
inline constexpr std::uint32_t at_and_above_lowest(std::uint32_t x) {
    x |= x << 1;
    x |= x << 2;
    x |= x << 4;
    x |= x << 8;
    x |= x << 16;
    return x;
}

// The number of lead bytes in the run that ends just before end, walking
// back no further than from: the one walk back over lead bytes in the
// library. Where from starts a character (or begins the text), an odd count
// makes end the second byte of a double-byte character, since a lead byte
// takes whatever byte follows it.
inline std::size_t lead_run_before(const std::uint8_t* from, const std::uint8_t* end) {
    std::size_t leads = 0;
    for (const std::uint8_t* r = end; r > from && is_lead_byte(r[-1]); --r) ++leads;
    return leads;
}

inline bool odd_leads_before(const std::uint8_t* from, const std::uint8_t* end) {
    return (lead_run_before(from, end) & 1) != 0;
}

// Which vector instructions a search may use: the processor's best (the
// value at load), or fewer, for a processor without them and for the tests
// that run those paths where the processor has them.
enum class VectorLevel : std::uint8_t { best = 0, no_avx2 = 1, none = 2 };

// Whether the processor has SSSE3 or AVX2 (and the system keeps the AVX
// registers), read once on first use. A function-local static rather than a
// namespace-scope one: it is read when a search first asks, never by a static
// initializer that could run after a host has called in.
// Where the C library publishes the features its loader has read already
// (glibc 2.33 on), they are taken from there: the compiler's own reading runs
// at the start of every process that links it, a dozen CPUID instructions,
// each a trap to the hypervisor in a virtual machine.
// PERF: a process that links it starts 0.09 ms later (1.03 -> 0.94 ms of
// CPU, medians of 2,000 runs in turn on a virtual EPYC, one CPUID there
// 7 us): a program of one __builtin_cpu_supports against one without.
#ifdef SIFTDLL_LIBC_CPU_FEATURES
inline bool cpu_has_ssse3() {
    static const bool has = CPU_FEATURE_ACTIVE(SSSE3);
    return has;
}
inline bool cpu_has_avx2() {
    static const bool has = CPU_FEATURE_ACTIVE(AVX2);
    return has;
}
#elif defined(__x86_64__) || defined(__i386__)
inline bool cpu_has_ssse3() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}
inline bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#else
inline bool cpu_has_ssse3() { return false; }
inline bool cpu_has_avx2() { return false; }
#endif

// The vector instructions a search may use, resolved once from a level and
// the processor so that a search tests a flag, not the processor.
struct VectorUse {
    bool ssse3;
    bool avx2;
};
inline VectorUse vector_use(VectorLevel level) {
    return VectorUse{level != VectorLevel::none && cpu_has_ssse3(), level == VectorLevel::best && cpu_has_avx2()};
}

}  // namespace sift

#endif
