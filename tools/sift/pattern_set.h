// The host's view of the library: one compiled set of up to 16 patterns.
#ifndef SIFT_PATTERN_SET_H
#define SIFT_PATTERN_SET_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sift {

inline constexpr std::size_t MAX_PATTERNS = 16;  // one bit each in the library's 16-bit mask

struct CompileError {
    std::size_t index;  // of the pattern that failed, from 0
    int code;           // REERRNO
};

// Plain words for a compile error code of REERRNO, for `pattern`, the code
// page 932 text that failed with it.
std::string compile_error_text(int code, const std::string& pattern);

// Result of one REEXEC.
struct ExecResult {
    std::uint16_t mask = 0;
    int code = 0;  // 0, or RE_ELISTFULL, RE_ESTATEFULL, RE_ENODETYPE
    bool out_of_room() const;
};

// The patterns (code page 932, after -F escaping) and the library set made
// of them. The library has one static state and sift compiles one set, so
// this object is its only user.
class PatternSet {
public:
    PatternSet(std::vector<std::string> patterns, bool ignore_case);

    // Compiles the set. Called once at the start and again to empty the
    // automaton after it ran out of room.
    std::optional<CompileError> compile();

    // Matches one NUL-terminated text (one REEXEC call).
    ExecResult exec(const char* text) const;

    std::size_t size() const { return patterns_.size(); }
    // Pattern `i` as compiled: code page 932, escaped for -F.
    const std::string& pattern(std::size_t i) const { return patterns_[i]; }
    // The mask that holds every pattern's bit.
    std::uint16_t all_bits() const;

private:
    std::vector<std::string> patterns_;
    bool ignore_case_;
    bool single_;  // compiled with RECOMP (literal mode possible), not as a set
};

// Escapes every metacharacter, ")" and backslash of a code page 932 pattern
// so that the library reads it as plain characters (-F). The second byte of
// a double-byte character is never escaped.
std::string escape_pattern(const std::string& pattern);

}  // namespace sift

#endif  // SIFT_PATTERN_SET_H
