// The eight exported functions and the library state they share.
//
// RECOMP routes a pattern either to literal mode (no metacharacter: the
// pattern is stored as a plain literal and REEXEC runs one Boyer-Moore-
// Horspool search over the whole text) or to the automaton (a set of one
// pattern). RECOMPV and the three set functions always build a set for the
// automaton. Every exported function is noexcept: the only exception the
// library ever throws is Abort, and it is caught at the two abort points
// (set_add_pattern and match_text), never past this file's functions.
#include <cstring>

#include "api/state.h"
#include "literal/literal.h"
#include "table_limits.h"
#include "siftdll.h"

namespace sift {

LibraryState lib;
const char* last_message;

namespace {

// Indexed by compile result code 0 to 5; the spelling is the library's own.
constexpr const char* MESSAGES[] = {
    "No previous regular expression",
    "Character class buffer overflow",
    "Character class parenthes not balanced",
    "Out of Memory",
    "Parenthes not balanced",
    "Syntax error in regular expression",
};

// Searches the literal over the whole text, line feeds included. A null
// text holds nothing to find.
std::uint16_t literal_exec(const char* text) {
    if (text == nullptr) return 0;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text);
    return find_literal_in(t) >= 0 ? 1 : 0;
}

}  // namespace

const char* error_message(std::int16_t code) {
    return code >= 0 && code <= 5 ? MESSAGES[code] : nullptr;
}

}  // namespace sift

using namespace sift;

extern "C" {

SIFTDLL_API int16_t RECOMP(const char* pattern) noexcept {
    if (pattern == nullptr || pattern[0] == '\0') {
        // Keep the previous pattern, if RECOMP ever compiled one.
        if (lib.recomp_compiled) return 0;
        last_message = error_message(0);
        return 1;
    }
    if (has_metachar(pattern)) {
        set_reset();
        set_add_pattern(pattern);
        set_finish();
        if (lib.last_error != 0) {
            last_message = error_message(lib.last_error);
            return 1;
        }
        last_message = nullptr;
        lib.recomp_compiled = 1;
        return 0;
    }
    if (std::strlen(pattern) > MAX_PATTERN_BYTES) {
        // Refused like an automaton pattern of this size; the previous
        // pattern stays as it was.
        lib.last_error = RE_ENOMEM;
        last_message = error_message(RE_ENOMEM);
        return 1;
    }
    set_literal(pattern);
    last_message = nullptr;
    lib.recomp_compiled = 1;
    lib.literal_mode = 1;
    return 0;
}

SIFTDLL_API int16_t RECOMPV(const char* const* patterns) noexcept {
    if (patterns == nullptr) {
        if (lib.recompv_compiled) return 0;
        last_message = error_message(0);
        return 1;
    }
    set_reset();
    bool failed = false;
    for (const char* const* p = patterns; *p != nullptr; ++p) {
        set_add_pattern(*p);
        if (lib.last_error != 0) {
            failed = true;
            break;
        }
    }
    set_finish();
    if (failed) {
        last_message = error_message(lib.last_error);
        return 1;
    }
    last_message = nullptr;
    lib.recompv_compiled = 1;
    return 0;
}

SIFTDLL_API void REINITPATTERN(void) noexcept { set_reset(); }

SIFTDLL_API uint16_t READDPATTERN(const char* pattern) noexcept { return set_add_pattern(pattern); }

SIFTDLL_API void REENDPATTERN(void) noexcept { set_finish(); }

SIFTDLL_API uint16_t REEXEC(const char* text) noexcept {
    return lib.literal_mode ? literal_exec(text) : match_text(text);
}

SIFTDLL_API void REIGNORECASE(int16_t flag) noexcept { lib.ignore_case = flag; }

SIFTDLL_API int16_t REERRNO(void) noexcept { return lib.last_error; }

}  // extern "C"
