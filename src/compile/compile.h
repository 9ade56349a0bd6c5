// The pattern compiler: normalisation into 16-bit codes, the lexer with its
// class table, and the recursive-descent parser that builds NFA fragments in
// the node table of a Program. Every failure aborts (compile/abort.h);
// nothing here catches. The fold setting is a parameter of each compile: the
// compiler reads no library state.
#ifndef SIFTDLL_COMPILE_H
#define SIFTDLL_COMPILE_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "charset/charset.h"
#include "charset/pattern.h"
#include "table_limits.h"

namespace sift {

using NodeIndex = std::int16_t;
using ClassIndex = std::int16_t;
inline constexpr NodeIndex NO_NODE = -1;

// ---- Class table ----

inline constexpr std::int16_t CLASS_SINGLE = 1;
inline constexpr std::int16_t CLASS_RANGE = 45;  // the code of "-"
inline constexpr std::int16_t CLASS_END = -1;

struct ClassEntry {
    std::int16_t kind;  // CLASS_SINGLE, CLASS_RANGE or CLASS_END
    CharCode lo;        // the member, or the lower bound of a range
    CharCode hi;        // the upper bound of a range, else 0
};

// ---- Node table ----

inline constexpr std::int16_t NODE_EPS = -1;
inline constexpr std::int16_t NODE_CHAR = 1;
inline constexpr std::int16_t NODE_ANY = 46;
inline constexpr std::int16_t NODE_CLASS = 91;
inline constexpr std::int16_t NODE_NCLASS = 94;

struct NfaNode {
    NodeIndex tail;       // on a fragment's start node: its end node
    NodeIndex next;       // successor, or NO_NODE while open
    NodeIndex alt;        // second successor of an epsilon node, or NO_NODE
    std::int16_t type;    // NODE_*
    std::uint16_t value;  // code of a NODE_CHAR, class start of a class node, bit of an accept node
};

// ---- The program: what a compile produces ----

// The node and class tables of a set, with what the set operations keep
// about it. The tables are views of storage that the owner sized once (the
// static engine's arrays, or one block of a run-time engine); a compile
// writes them and a scan only reads them. plus_target is the parser's
// working mark per node, kept beside the table it marks so that a compile
// allocates nothing but its code buffer.
struct Program {
    NfaNode* nodes;
    ClassEntry* classes;
    bool* plus_target;
    std::int16_t node_capacity;
    std::int16_t class_capacity;  // slots; at most class_capacity - 1 are ever in use
    std::int16_t node_count;
    std::int16_t class_count;
    // Patterns added since the reset, failed ones included; the fragment
    // that joins those that compiled; whether the set was finished.
    std::int16_t pattern_count;
    NodeIndex set_root;  // a set added to before any reset has no root yet
    bool finished;
};

// A program over the given storage, empty as at load.
constexpr Program make_program(NfaNode* nodes, ClassEntry* classes, bool* plus_target, int node_capacity,
                               int class_capacity) {
    return Program{nodes,   classes, plus_target, static_cast<std::int16_t>(node_capacity),
                   static_cast<std::int16_t>(class_capacity), 0, 0, 0, NO_NODE, false};
}

// ---- Tokens and combine operations ----

inline constexpr std::int16_t TOK_END = 0;
inline constexpr std::int16_t TOK_CHAR = 1;
inline constexpr std::int16_t TOK_OPEN = 40;
inline constexpr std::int16_t TOK_CLOSE = 41;
inline constexpr std::int16_t TOK_STAR = 42;
inline constexpr std::int16_t TOK_PLUS = 43;
inline constexpr std::int16_t TOK_ANY = 46;
inline constexpr std::int16_t TOK_QUEST = 63;
inline constexpr std::int16_t TOK_CLASS = 91;
inline constexpr std::int16_t TOK_NCLASS = 94;
inline constexpr std::int16_t TOK_OR = 124;

inline constexpr std::int16_t OP_CAT = 2;
inline constexpr std::int16_t OP_UNION = 3;
inline constexpr std::int16_t OP_STAR = 42;
inline constexpr std::int16_t OP_PLUS = 43;
inline constexpr std::int16_t OP_QUEST = 63;
inline constexpr std::int16_t OP_ALT = 124;

// ---- Normalisation ----

struct FreeDeleter {
    void operator()(CharCode* p) const { std::free(p); }
};
using CodeBuffer = std::unique_ptr<CharCode[], FreeDeleter>;

// Builds the wrapped code buffer of pattern, folded when fold is set.
// Aborts with RE_ENOMEM.
CodeBuffer normalise_pattern(const char* pattern, bool fold);

#ifdef SIFTDLL_TESTING
// Makes normalise_pattern fail as if the code buffer could not be allocated.
extern bool testing_only_fail_alloc;
#endif

// ---- Bracket expressions ----

enum class BracketItem : std::uint8_t {
    single,   // at[0] is the member
    escaped,  // at[0] is the code after a backslash
    range,    // at[0] to at[2], with the "-" between them
};

// Walks the members of the bracket expression whose "[" was just read, p
// pointing after it, calling item(kind, at) for each in the order written;
// sets negated for a leading "^". Returns the position of the closing "]",
// or of the terminator when there is none. A "]" right after the opening (or
// after its "^") is a member; "-" makes a range unless "]" follows it.
template <class Code, class Item>
Code* walk_bracket(Code* p, bool& negated, Item item) {
    negated = false;
    if (*p == '^') {
        negated = true;
        ++p;
    }
    if (*p == ']') {
        item(BracketItem::single, p);
        ++p;
    }
    while (*p != ']' && *p != 0) {
        if (*p == '\\') {
            item(BracketItem::escaped, p + 1);
            p += 2;
        } else if (p[1] == '-' && p[2] != ']') {
            item(BracketItem::range, p);
            p += 3;
        } else {
            item(BracketItem::single, p);
            p += 1;
        }
    }
    return p;
}

// The bare form of a pattern, for the set face: the pattern in one group
// with neither ".*" loop around it, "^" and the end anchor taken off and
// reported. With loops set it is the wrapped form after all.
struct BareForm {
    bool loops = false;           // in: keep the ".*" loops (a pattern that closes the group)
    bool anchored_start = false;  // out: the pattern began with "^"
    bool anchored_end = false;    // out: the pattern ended with the end anchor
    const CharCode* codes = nullptr;   // out: the code buffer, for error offsets
    const CharCode* cursor = nullptr;  // out: just past the first code of the last token read
};

// The same, in the bare form when bare is given.
CodeBuffer normalise_pattern(const char* pattern, bool fold, BareForm* bare);

// ---- Lexer ----

// Reads a code buffer one token at a time, appending each bracket
// expression's run to the program's class table.
struct Lexer {
    Program& program;
    const CharCode* cursor;    // the next code to read
    std::uint16_t value = 0;   // the code of a TOK_CHAR, the class start of a class token
    // When set, where each token began, plus one: what an aborted compile
    // reports as the place it stopped (the set face's error offsets).
    const CharCode** progress = nullptr;

    std::int16_t next_token();
    std::int16_t parse_bracket();
};

// Appends one class entry; the only function that hands out a class slot.
void class_append(Program& program, std::int16_t kind, CharCode lo, CharCode hi);

// ---- Parser ----

// Hands out the next node; aborts with RE_ENODEFULL when the table is full.
NodeIndex node_new(Program& program, std::int16_t type, std::uint16_t value, NodeIndex next, NodeIndex alt,
                   NodeIndex tail);
NodeIndex node_leaf(Program& program, std::int16_t type, std::uint16_t value);
NodeIndex node_combine(Program& program, std::int16_t op, NodeIndex a, NodeIndex b);

// Compiles one pattern ending in an accept node that carries bit, folded when
// fold is set; returns the start of its fragment. Aborts with codes 1 to 5
// and RE_ENODEFULL.
NodeIndex compile_pattern(Program& program, const char* pattern, std::uint16_t bit, bool fold);

// The same, in the bare form when bare is given; bare->cursor then tells
// where the compile stopped when it aborts.
NodeIndex compile_pattern(Program& program, const char* pattern, std::uint16_t bit, bool fold, BareForm* bare);

// Empties the class and node tables.
void compile_reset(Program& program);

}  // namespace sift

#endif
