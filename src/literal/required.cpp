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

#include "charset/charset.h"
#include "literal/literal.h"

namespace sift {

namespace {

bool is_metachar(std::uint8_t b) {
    return b != 0 && std::strchr(".(|*+?[^$", b) != nullptr;
}

}  // namespace

void extract_required_literal(const char* pattern, bool fold) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pattern);
    // m counts every byte read into the literal, kept or not; fit is the end
    // of the last whole character that fits under the cut; last_start is
    // where the last character began.
    std::size_t m = 0, fit = 0, last_start = 0;
    auto append = [&](std::uint8_t a, std::size_t count, std::uint8_t b) {
        last_start = m;
        if (m + count <= MAX_REQUIRED_LITERAL) {
            re_literal[m] = a;
            if (count == 2) re_literal[m + 1] = b;
            fit = m + count;
        }
        m += count;
    };
    while (*p != 0) {
        const std::uint8_t b = *p;
        if (is_metachar(b)) {
            if (std::strchr(reinterpret_cast<const char*>(p), '|') != nullptr) {
                fit = 0;
            } else if (b == '*' || b == '+' || b == '?') {
                m = last_start;  // the operator applies to the last character
                if (fit > m) fit = m;
            }
            break;
        }
        if (b == ')') {
            fit = 0;
            break;
        }
        if (b == '\\') {
            const std::uint8_t d = p[1];
            if (d == 0) break;  // incomplete final character
            if (is_lead_byte(d)) {
                if (p[2] == 0) break;
                append(d, 2, p[2]);
                p += 3;
            } else {
                append(is_escape_letter(d) ? escape_letter(d) : fold_byte(d, fold), 1, 0);
                p += 2;
            }
        } else if (is_lead_byte(b)) {
            if (p[1] == 0) break;
            append(b, 2, p[1]);
            p += 2;
        } else {
            append(fold_byte(b, fold), 1, 0);
            p += 1;
        }
    }
    re_literal_len = static_cast<std::int16_t>(fit);
    if (fit == 0) return;
    re_literal[fit] = 0;
    build_skip_table();
}

}  // namespace sift
