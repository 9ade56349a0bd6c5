// The library state shared by the exported functions, and the set operations
// that the entry points drive. One instance for the whole loaded module.
#ifndef SIFTDLL_STATE_H
#define SIFTDLL_STATE_H

#include <cstdint>

namespace sift {

struct LibraryState {
    std::int16_t ignore_case;       // 0: exact; any other value: fold a-z
    std::int16_t last_error;        // code of the last abort, 0 for none
    std::int16_t literal_mode;      // nonzero: REEXEC searches re_literal only
    std::int16_t recomp_compiled;   // RECOMP has succeeded since load
    std::int16_t recompv_compiled;  // RECOMPV has succeeded since load
};

extern LibraryState lib;

// The message of a compile result code 0 to 5; nullptr for other codes.
const char* error_message(std::int16_t code);
// The message the last compile through RECOMP or RECOMPV yielded (nullptr
// for success or a code without a message). It never leaves the library.
extern const char* last_message;

// Set operations (the work of REINITPATTERN, READDPATTERN, REENDPATTERN).
void set_reset();
std::uint16_t set_add_pattern(const char* pattern);
void set_finish();

// Set state: patterns added since the reset, failed ones included; the
// fragment that joins those that compiled; whether the set was finished.
extern std::int16_t pattern_count;
extern std::int16_t set_root;
extern bool set_finished;

// REEXEC in automaton mode: the match abort point around the scanner.
std::uint16_t match_text(const char* text);

#ifdef SIFTDLL_TESTING
// Returns every table and flag to its state at load, as a fresh library.
void testing_only_reset_library();
#endif

}  // namespace sift

#endif
