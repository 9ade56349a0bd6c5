// The host's view of the library: one compiled set of up to 16 patterns.
//
// A single non-empty pattern is compiled with RECOMP, so that a pattern
// without metacharacters gets the library's literal mode (one
// Boyer-Moore-Horspool search per text, no automaton, no table to run out
// of). Two or more patterns, or the empty pattern (which RECOMP takes as
// "keep the previous one"), are built step by step with REINITPATTERN,
// READDPATTERN and REENDPATTERN; unlike RECOMPV this tells which pattern
// failed, since REERRNO is read after each add.
//
// One single pattern is still compiled as a set: a literal holding the
// escape backslash "n". Literal mode searches the whole text, newlines
// included, so such a literal would match across the lines of a whole-file
// text while the automaton, fed one line at a time, never sees a newline.
// As a set it matches in neither mode, and every mode gives the same answer.
#include "pattern_set.h"

#include <siftdll.h>

#include <utility>

namespace sift {
namespace {

bool is_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

bool is_metachar(unsigned char b) {
    switch (b) {
        case '.': case '(': case '|': case '*': case '+': case '?': case '[': case '^': case '$':
            return true;
        default:
            return false;
    }
}

// True when the pattern holds a backslash "n" escape, read character by character.
bool has_newline_escape(const std::string& p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b == '\\') {
            if (i + 1 < p.size() && p[i + 1] == 'n') return true;
            if (i + 1 < p.size() && is_lead(static_cast<unsigned char>(p[i + 1]))) ++i;
            ++i;
        } else if (is_lead(b)) {
            ++i;
        }
    }
    return false;
}

// The closure operator ("*", "+" or "?") that stands where an atom or a
// group must begin (at the start, behind "(" or "|"), or 0 when there is
// none. The pattern is read as the compiler tokenises it: a double-byte
// character, an escape and a bracket expression are one token each, and "^"
// is an anchor only as the first byte.
char stray_closure(const std::string& p) {
    // The length of the character at i, and of the token that a backslash at i begins.
    const auto char_len = [&p](std::size_t i) -> std::size_t {
        return i + 1 < p.size() && is_lead(static_cast<unsigned char>(p[i])) ? 2 : 1;
    };
    const auto escape_len = [&](std::size_t i) -> std::size_t {
        return i + 1 < p.size() ? 1 + char_len(i + 1) : 1;
    };
    bool atom_must_begin = true;
    std::size_t i = !p.empty() && p[0] == '^' ? 1 : 0;
    while (i < p.size()) {
        const char b = p[i];
        if (b == '*' || b == '+' || b == '?') {
            if (atom_must_begin) return b;
            ++i;
            continue;
        }
        atom_must_begin = b == '(' || b == '|';
        if (b == '\\') {
            i += escape_len(i);
        } else if (b == '[') {
            ++i;
            if (i < p.size() && p[i] == '^') ++i;
            if (i < p.size() && p[i] == ']') ++i;  // a member, not the end
            while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? escape_len(i) : char_len(i);
            ++i;
        } else {
            i += char_len(i);
        }
    }
    return 0;
}

}  // namespace

std::string compile_error_text(int code, const std::string& pattern) {
    switch (code) {
        case RE_ECLASSFULL:
            return "bracket expressions too large: the set needs more than 511 class entries";
        case RE_ECLASSOPEN:
            return "unclosed bracket expression: '[' without its ']'";
        case RE_ENOMEM:
            return "pattern too long (more than 32747 bytes) or out of memory";
        case RE_EPAREN:
            return "unbalanced parenthesis: '(' without its ')'";
        case RE_ESYNTAX:
            // The parser fails so in two ways: a closure with nothing to
            // repeat, or tokens left over behind a ")" that closed no "(".
            if (const char op = stray_closure(pattern); op != 0)
                return std::string("syntax error: '") + op + "' has nothing before it to repeat";
            return "syntax error: a ')' closes no '('";
        case RE_ENODEFULL:
            return "pattern too complex: the set needs more than 512 automaton nodes, or groups nest more than 512 deep";
        case RE_ETOOMANY:
            return "too many patterns: at most 16 can be searched at once";
        default:
            return "the library refused the pattern";
    }
}

bool ExecResult::out_of_room() const { return mask == 0 && (code == RE_ELISTFULL || code == RE_ESTATEFULL); }

PatternSet::PatternSet(std::vector<std::string> patterns, bool ignore_case)
    : patterns_(std::move(patterns)), ignore_case_(ignore_case) {
    single_ = patterns_.size() == 1 && !patterns_[0].empty() && !has_newline_escape(patterns_[0]);
}

std::uint16_t PatternSet::all_bits() const {
    return static_cast<std::uint16_t>((1u << patterns_.size()) - 1);
}

std::optional<CompileError> PatternSet::compile() {
    REIGNORECASE(ignore_case_ ? 1 : 0);
    if (patterns_.empty()) return std::nullopt;
    if (single_) {
        if (RECOMP(patterns_[0].c_str()) != 0) return CompileError{0, REERRNO()};
        return std::nullopt;
    }
    std::optional<CompileError> failed;
    REINITPATTERN();
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        READDPATTERN(patterns_[i].c_str());
        if (const int code = REERRNO(); code != 0) {
            failed = CompileError{i, code};
            break;
        }
    }
    REENDPATTERN();
    return failed;
}

ExecResult PatternSet::exec(const char* text) const {
    ExecResult r;
    if (patterns_.empty()) return r;
    r.mask = REEXEC(text);
    // Literal mode leaves REERRNO as it was; it can only be 0 here, since a
    // failed compile ends the program and literal mode never aborts.
    if (r.mask == 0) r.code = REERRNO();
    return r;
}

std::string escape_pattern(const std::string& p) {
    std::string out;
    out.reserve(p.size() * 2);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (is_lead(b) && i + 1 < p.size()) {
            out += p[i];
            out += p[++i];
            continue;
        }
        if (is_metachar(b) || b == ')' || b == '\\') out += '\\';
        out += p[i];
    }
    return out;
}

}  // namespace sift
