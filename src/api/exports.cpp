// The eight exported functions, and the operations they stand for on any
// engine.
//
// RECOMP routes a pattern either to literal mode (no metacharacter: the
// pattern is stored as a plain literal and REEXEC runs one search over the
// whole text) or to the automaton (a set of one pattern). RECOMPV and the
// three set functions always build a set for the automaton. Every exported
// function is noexcept and works on the static engine: the only exception
// the library ever throws is Abort, and it is caught at the compile abort
// point (set_add_pattern), never past this file's functions.
#include <cstring>

#include "api/engine.h"
#include "literal/literal.h"
#include "siftdll.h"
#include "table_limits.h"

namespace sift {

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
std::uint16_t literal_exec(Engine& e, const char* text) {
    if (text == nullptr) return 0;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text);
    return find_literal_in(*e.literal, t, e.lib.ignore_case != 0, e.scratch.vectors) >= 0 ? 1 : 0;
}

}  // namespace

const char* error_message(std::int16_t code) {
    return code >= 0 && code <= 5 ? MESSAGES[code] : nullptr;
}

std::int16_t engine_recomp(Engine& e, const char* pattern) {
    if (pattern == nullptr || pattern[0] == '\0') {
        // Keep the previous pattern, if RECOMP ever compiled one.
        if (e.lib.recomp_compiled) return 0;
        e.last_message = error_message(0);
        return 1;
    }
    if (has_metachar(pattern)) {
        set_reset(e);
        set_add_pattern(e, pattern);
        set_finish(e);
        if (e.lib.last_error != 0) {
            e.last_message = error_message(e.lib.last_error);
            return 1;
        }
        e.last_message = nullptr;
        e.lib.recomp_compiled = 1;
        return 0;
    }
    if (std::strlen(pattern) > MAX_PATTERN_BYTES) {
        // Refused like an automaton pattern of this size; the previous
        // pattern stays as it was.
        e.lib.last_error = RE_ENOMEM;
        e.last_message = error_message(RE_ENOMEM);
        return 1;
    }
    set_literal(*e.literal, pattern, e.lib.ignore_case != 0);
    e.last_message = nullptr;
    e.lib.recomp_compiled = 1;
    e.lib.literal_mode = 1;
    return 0;
}

std::int16_t engine_recompv(Engine& e, const char* const* patterns) {
    if (patterns == nullptr) {
        if (e.lib.recompv_compiled) return 0;
        e.last_message = error_message(0);
        return 1;
    }
    set_reset(e);
    bool failed = false;
    for (const char* const* p = patterns; *p != nullptr; ++p) {
        set_add_pattern(e, *p);
        if (e.lib.last_error != 0) {
            failed = true;
            break;
        }
    }
    set_finish(e);
    if (failed) {
        e.last_message = error_message(e.lib.last_error);
        return 1;
    }
    e.last_message = nullptr;
    e.lib.recompv_compiled = 1;
    return 0;
}

void engine_reinit(Engine& e) { set_reset(e); }

std::uint16_t engine_add(Engine& e, const char* pattern) { return set_add_pattern(e, pattern); }

void engine_end(Engine& e) { set_finish(e); }

std::uint16_t engine_exec(Engine& e, const char* text) {
    return e.lib.literal_mode ? literal_exec(e, text) : match_text(e, text);
}

}  // namespace sift

using namespace sift;

extern "C" {

SIFTDLL_API int16_t RECOMP(const char* pattern) noexcept { return engine_recomp(static_engine(), pattern); }

SIFTDLL_API int16_t RECOMPV(const char* const* patterns) noexcept {
    return engine_recompv(static_engine(), patterns);
}

SIFTDLL_API void REINITPATTERN(void) noexcept { engine_reinit(static_engine()); }

SIFTDLL_API uint16_t READDPATTERN(const char* pattern) noexcept { return engine_add(static_engine(), pattern); }

SIFTDLL_API void REENDPATTERN(void) noexcept { engine_end(static_engine()); }

SIFTDLL_API uint16_t REEXEC(const char* text) noexcept { return engine_exec(static_engine_instance, text); }

SIFTDLL_API void REIGNORECASE(int16_t flag) noexcept { engine_ignore_case(static_engine_instance, flag); }

SIFTDLL_API int16_t REERRNO(void) noexcept { return engine_errno(static_engine_instance); }

}  // extern "C"
