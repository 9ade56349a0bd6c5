// The pattern compiler: normalisation into 16-bit codes, the lexer with its
// class table, and the recursive-descent parser that builds NFA fragments in
// the node table. Every failure aborts (abort.h); nothing here catches.
#ifndef SIFTDLL_COMPILE_H
#define SIFTDLL_COMPILE_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "charset/charset.h"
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

extern ClassEntry class_table[MAX_CLASS_ENTRIES];
extern std::int16_t class_count;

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

extern NfaNode node_table[MAX_NODES];
extern std::int16_t node_count;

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

// The bare form of a pattern, for the set face: the pattern in one group
// with neither ".*" loop around it, "^" and the end anchor taken off and
// reported, and the fold given here instead of the library's setting. With
// loops set it is the wrapped form, only with the fold given here.
struct BareForm {
    bool fold = false;            // in: fold a-z
    bool loops = false;           // in: keep the ".*" loops after all (a pattern that closes the group)
    bool anchored_start = false;  // out: the pattern began with "^"
    bool anchored_end = false;    // out: the pattern ended with the end anchor
    const CharCode* codes = nullptr;  // out: the code buffer, for error offsets
};

// Builds the wrapped, folded code buffer of pattern (the bare form when bare
// is given) and points the token cursor at its first code. Aborts with
// RE_ENOMEM.
CodeBuffer normalise_pattern(const char* pattern, BareForm* bare = nullptr);

// ---- Lexer ----

extern const CharCode* token_cursor;
extern std::uint16_t token_value;

std::int16_t next_token();
std::int16_t parse_bracket();
void class_append(std::int16_t kind, CharCode lo, CharCode hi);

// ---- Parser ----

extern std::int16_t current_token;

NodeIndex node_new(std::int16_t type, std::uint16_t value, NodeIndex next, NodeIndex alt,
                   NodeIndex tail);
NodeIndex node_leaf(std::int16_t type, std::uint16_t value);
NodeIndex node_combine(std::int16_t op, NodeIndex a, NodeIndex b);

NodeIndex parse_alternation();
NodeIndex parse_sequence();
NodeIndex parse_factor();

// Compiles one pattern ending in an accept node that carries bit; returns
// the start of its fragment. Aborts with codes 1 to 5 and RE_ENODEFULL.
NodeIndex compile_pattern(const char* pattern, std::uint16_t bit, BareForm* bare = nullptr);

// Empties the class and node tables.
void compile_reset();

}  // namespace sift

#endif
