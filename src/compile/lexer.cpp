// The lexer: the code buffer read one token at a time, and the class table.
//
// Tokens are the metacharacters' own codes, and each bracket expression
// becomes a run of class-table entries in the order its members were
// written, ended by a CLASS_END entry; the run's first index identifies the
// expression, and negation is the token (and later the node type), not an
// entry. The class table belongs to the set: runs of every pattern stay
// until the next set reset, the runs of failed patterns included. At most
// MAX_CLASS_ENTRIES - 1 entries are ever in use.
#include "api/abort.h"
#include "compile/compile.h"
#include "siftdll.h"

namespace sift {

ClassEntry class_table[MAX_CLASS_ENTRIES];
std::int16_t class_count;
const CharCode* token_cursor;
std::uint16_t token_value;

void class_append(std::int16_t kind, CharCode lo, CharCode hi) {
    if (class_count >= MAX_CLASS_ENTRIES - 1) abort_with(RE_ECLASSFULL);
    class_table[class_count++] = ClassEntry{kind, lo, hi};
}

std::int16_t parse_bracket() {
    token_value = static_cast<std::uint16_t>(class_count);
    const CharCode* p = token_cursor;
    bool negated = false;
    if (*p == '^') {
        negated = true;
        ++p;
    }
    if (*p == ']') {
        class_append(CLASS_SINGLE, ']', 0);
        ++p;
    }
    while (*p != ']' && *p != 0) {
        if (*p == '\\') {
            // Only backslash n is translated inside brackets. The code
            // buffer never ends in a backslash, so p[1] exists.
            class_append(CLASS_SINGLE, p[1] == 'n' ? CharCode{0x0A} : p[1], 0);
            p += 2;
        } else if (p[1] == '-' && p[2] != ']') {
            class_append(CLASS_RANGE, p[0], p[2]);
            p += 3;
        } else {
            class_append(CLASS_SINGLE, p[0], 0);
            p += 1;
        }
    }
    if (*p != ']') abort_with(RE_ECLASSOPEN);
    token_cursor = p + 1;
    class_append(CLASS_END, 0, 0);
    return negated ? TOK_NCLASS : TOK_CLASS;
}

std::int16_t next_token() {
    const CharCode c = *token_cursor++;
    switch (c) {
        case 0: case '(': case ')': case '*': case '+': case '.': case '?': case '|':
            return static_cast<std::int16_t>(c);
        case '[':
            return parse_bracket();
        case '\\': {
            const CharCode d = *token_cursor++;
            token_value = d < 256 && is_escape_letter(static_cast<std::uint8_t>(d))
                              ? escape_letter(static_cast<std::uint8_t>(d))
                              : d;
            return TOK_CHAR;
        }
        default:
            token_value = c;
            return TOK_CHAR;
    }
}

}  // namespace sift
