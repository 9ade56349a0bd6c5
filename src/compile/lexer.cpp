// The lexer: the code buffer read one token at a time, and the class table.
//
// Tokens are the metacharacters' own codes, and each bracket expression
// becomes a run of class-table entries in the order its members were
// written, ended by a CLASS_END entry; the run's first index identifies the
// expression, and negation is the token (and later the node type), not an
// entry. The class table belongs to the set: runs of every pattern stay
// until the next set reset, the runs of failed patterns included. At most
// class_capacity - 1 entries are ever in use.
//
// walk_bracket (compile.h) is the one reading of a bracket expression's
// members; normalisation's fold uses it too, so the two cannot drift apart.
#include "compile/abort.h"
#include "compile/compile.h"
#include "siftdll.h"

namespace sift {

void abort_with(std::int16_t code) { throw Abort{code}; }

void class_append(Program& program, std::int16_t kind, CharCode lo, CharCode hi) {
    if (program.class_count >= program.class_capacity - 1) abort_with(RE_ECLASSFULL);
    program.classes[program.class_count++] = ClassEntry{kind, lo, hi};
}

std::int16_t Lexer::parse_bracket() {
    value = static_cast<std::uint16_t>(program.class_count);
    bool negated = false;
    const CharCode* p = walk_bracket(cursor, negated, [&](BracketItem item, const CharCode* at) {
        switch (item) {
            case BracketItem::single: class_append(program, CLASS_SINGLE, at[0], 0); break;
            // Only backslash n is translated inside brackets. The code
            // buffer never ends in a backslash, so the escaped code exists.
            case BracketItem::escaped:
                class_append(program, CLASS_SINGLE, at[0] == 'n' ? CharCode{0x0A} : at[0], 0);
                break;
            case BracketItem::range: class_append(program, CLASS_RANGE, at[0], at[2]); break;
        }
    });
    if (*p != ']') abort_with(RE_ECLASSOPEN);
    cursor = p + 1;
    class_append(program, CLASS_END, 0, 0);
    return negated ? TOK_NCLASS : TOK_CLASS;
}

std::int16_t Lexer::next_token() {
    const CharCode c = *cursor++;
    if (progress != nullptr) *progress = cursor;
    switch (c) {
        case 0: case '(': case ')': case '*': case '+': case '.': case '?': case '|':
            return static_cast<std::int16_t>(c);
        case '[':
            return parse_bracket();
        case '\\': {
            const CharCode d = *cursor++;
            value = d < 256 && is_escape_letter(static_cast<std::uint8_t>(d)) ? escape_letter(static_cast<std::uint8_t>(d))
                                                                               : d;
            return TOK_CHAR;
        }
        default:
            value = c;
            return TOK_CHAR;
    }
}

}  // namespace sift
