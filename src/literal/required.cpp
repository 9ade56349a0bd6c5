// The required-literal prefilter.
//
// When a set holds one pattern and that pattern begins with ordinary
// characters, every match begins with them. Those characters become the
// literal of the literal buffer, and REEXEC starts the scanner at their first
// occurrence instead of at the start of the text. The reading stops at the
// first metacharacter of the pattern; a "|" anywhere after it (a plain byte
// search) means there is no literal at all, and a "*", "+" or "?" takes back
// the character it applies to. An unescaped ")" also means no literal: past
// it the pattern has left its wrapper group, and what follows can make the
// leading characters optional ('ab)*(c' matches a line holding only 'c').
//
// The literal is cut at MAX_REQUIRED_LITERAL bytes: every prefix of a
// required literal is one too.
#include <cstring>

#include "charset/pattern.h"
#include "literal/literal.h"

namespace sift {

void extract_required_literal(Literal& L, const char* pattern, bool fold) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    // m counts every byte read into the literal, kept or not; fit is the end
    // of the last whole character that fits under the cut; last_start is
    // where the last character began.
    std::size_t m = 0, fit = 0, last_start = 0;
    while (*p != 0) {
        const PatternChar c = read_pattern_char(p);
        if (is_bare_metachar(c)) {
            const std::uint8_t b = c.bytes[0];
            if (std::strchr(reinterpret_cast<const char*>(p), '|') != nullptr) {
                fit = 0;
            } else if (b == '*' || b == '+' || b == '?') {
                m = last_start;  // the operator applies to the last character
                if (fit > m) fit = m;
            }
            break;
        }
        if (c.kind == PCHAR_BYTE && !c.escaped && c.bytes[0] == ')') {
            fit = 0;
            break;
        }
        if (c.kind == PCHAR_CUT) break;  // incomplete final character
        const std::size_t count = c.kind == PCHAR_PAIR ? 2 : 1;
        last_start = m;
        if (m + count <= MAX_REQUIRED_LITERAL) fit = m + put_literal_char(L, m, c, fold);
        m += count;
        p += c.length;
    }
    finish_literal(L, fit);
}

}  // namespace sift
