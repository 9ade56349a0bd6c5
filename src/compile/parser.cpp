// The parser: recursive descent over the tokens of one pattern, building a
// Thompson NFA in the node table.
//
// Every construct yields a fragment named by its start node; the start's
// `tail` is the end node, whose `next` stays open until the fragment is
// continued. The combine operations wire fragments together, reusing an
// epsilon end node as a join and an epsilon start node as a split where that
// keeps the automaton the same, so the node numbering, on which the DFA's
// states and the points where its tables run full depend, follows from the
// pattern alone. After every leaf and every combine operation the entry
// node 0 leads to the fragment just built; the last one of a set is its root.
//
// Limits: node_new is the only function that hands out a node and aborts
// with RE_ENODEFULL when the table is full. Nesting is bounded too, so that
// no pattern runs off the stack: a group nested more than MAX_DEPTH deep
// (beyond the wrapper's own group; empty groups count) aborts with
// RE_ENODEFULL in parse_factor. Every other recursion makes a node before it
// goes one level deeper, so the node table bounds it: parse_sequence recurses
// once per factor, and parse_alternation once per alternative after a bar.
// A run of bars that open alternatives ("|||...") would recurse before making
// any node, so parse_alternation counts those levels in a loop instead and
// makes their nodes on the way out, in the order the recursion would.
#include "api/abort.h"
#include "compile/compile.h"
#include "siftdll.h"

namespace sift {

NfaNode node_table[MAX_NODES];
std::int16_t node_count;
std::int16_t current_token;

namespace {

constexpr std::uint16_t NO_VALUE = 0xFFFF;  // the value -1 of epsilon nodes

// Nodes to which the split of an OP_PLUS loops back: entered from inside
// their own fragment, so they can never serve as an alternation's split.
bool plus_target[MAX_NODES];

int group_depth;  // groups open in parse_factor
constexpr int WRAPPER_GROUPS = 1;  // normalisation wraps every pattern in one group

void read_token() { current_token = next_token(); }

NodeIndex empty_leaf() { return node_leaf(NODE_EPS, NO_VALUE); }

bool is_atom_start(std::int16_t t) {
    return t == TOK_OPEN || t == TOK_CHAR || t == TOK_ANY || t == TOK_CLASS || t == TOK_NCLASS;
}

// True when start node x may become the split of an alternation joined at j.
bool can_serve_as_split(NodeIndex x, NodeIndex j) {
    const NfaNode& n = node_table[x];
    return n.type == NODE_EPS && n.alt == NO_NODE && x != j && !plus_target[x];
}

NodeIndex exit_node() { return node_new(NODE_EPS, NO_VALUE, NO_NODE, NO_NODE, NO_NODE); }

}  // namespace

void compile_reset() {
    class_count = 0;
    node_count = 0;
}

NodeIndex node_new(std::int16_t type, std::uint16_t value, NodeIndex next, NodeIndex alt,
                   NodeIndex tail) {
    if (node_count >= MAX_NODES) abort_with(RE_ENODEFULL);
    const NodeIndex i = node_count++;
    node_table[i] = NfaNode{tail, next, alt, type, value};
    plus_target[i] = false;
    return i;
}

NodeIndex node_leaf(std::int16_t type, std::uint16_t value) {
    if (node_count == 0) node_new(NODE_EPS, NO_VALUE, NO_NODE, NO_NODE, NO_NODE);
    const NodeIndex leaf = node_new(type, value, NO_NODE, NO_NODE, node_count);
    node_table[0].next = leaf;
    return leaf;
}

NodeIndex node_combine(std::int16_t op, NodeIndex a, NodeIndex b) {
    NfaNode* t = node_table;
    const NodeIndex ea = t[a].tail;
    NodeIndex r = a;
    switch (op) {
        case OP_CAT:
            t[ea].next = b;
            t[a].tail = t[b].tail;
            break;
        case OP_UNION:
            r = node_new(NODE_EPS, NO_VALUE, a, b, NO_NODE);
            break;
        case OP_STAR: {
            const NodeIndex x = exit_node();
            r = node_new(NODE_EPS, NO_VALUE, a, x, x);
            t[ea].next = r;
            break;
        }
        case OP_PLUS: {
            const NodeIndex x = exit_node();
            const NodeIndex s = node_new(NODE_EPS, NO_VALUE, a, x, NO_NODE);
            t[ea].next = s;
            t[a].tail = x;
            plus_target[a] = true;
            break;
        }
        case OP_QUEST: {
            NodeIndex x = ea;
            if (t[ea].type != NODE_EPS) {
                x = exit_node();
                t[ea].next = x;
            }
            r = node_new(NODE_EPS, NO_VALUE, a, x, x);
            break;
        }
        case OP_ALT: {
            const NodeIndex eb = t[b].tail;
            NodeIndex j;
            if (t[ea].type == NODE_EPS) {
                j = ea;
                t[eb].next = j;
            } else {
                if (t[eb].type == NODE_EPS) {
                    j = eb;
                } else {
                    j = exit_node();
                    t[eb].next = j;
                }
                t[ea].next = j;
            }
            if (can_serve_as_split(a, j)) {
                t[a].alt = b;
                t[a].tail = j;
            } else if (can_serve_as_split(b, j)) {
                t[b].alt = a;
                t[b].tail = j;
                r = b;
            } else {
                r = node_new(NODE_EPS, NO_VALUE, a, b, j);
            }
            break;
        }
        default:
            break;
    }
    t[0].next = r;
    return r;
}

NodeIndex parse_alternation() {
    // Each leading bar not followed by ")" opens one more level whose empty
    // alternative is made after the levels inside it; a ")" right after a bar
    // is that level's empty alternative.
    int open_levels = 0;
    NodeIndex r;
    for (;;) {
        if (current_token != TOK_OR) {
            r = parse_sequence();
            break;
        }
        read_token();
        if (current_token == TOK_CLOSE) {
            r = empty_leaf();
            break;
        }
        ++open_levels;
    }
    while (current_token == TOK_OR) {
        read_token();
        const NodeIndex b = current_token == TOK_CLOSE ? empty_leaf() : parse_alternation();
        r = node_combine(OP_ALT, r, b);
    }
    // The innermost level's loop took every bar, so the outer levels' loops
    // would find none: only their empty alternatives are left to join.
    for (; open_levels > 0; --open_levels) {
        const NodeIndex e = empty_leaf();
        r = node_combine(OP_ALT, e, r);
    }
    return r;
}

NodeIndex parse_sequence() {
    NodeIndex r = parse_factor();
    while (is_atom_start(current_token)) {
        const NodeIndex rest = parse_sequence();
        r = node_combine(OP_CAT, r, rest);
    }
    return r;
}

NodeIndex parse_factor() {
    NodeIndex r;
    switch (current_token) {
        case TOK_OPEN:
            if (++group_depth > MAX_DEPTH + WRAPPER_GROUPS) abort_with(RE_ENODEFULL);
            read_token();
            if (current_token == TOK_CLOSE) {
                r = empty_leaf();
            } else {
                r = parse_alternation();
                if (current_token != TOK_CLOSE) abort_with(RE_EPAREN);
            }
            --group_depth;
            break;
        case TOK_CHAR: case TOK_ANY: case TOK_CLASS: case TOK_NCLASS:
            r = node_leaf(current_token, token_value);
            break;
        default:
            abort_with(RE_ESYNTAX);
    }
    read_token();
    while (current_token == TOK_STAR || current_token == TOK_PLUS || current_token == TOK_QUEST) {
        r = node_combine(current_token, r, 0);
        read_token();
    }
    return r;
}

NodeIndex compile_pattern(const char* pattern, std::uint16_t bit, BareForm* bare) {
    group_depth = 0;
    const CodeBuffer buffer = normalise_pattern(pattern, bare);
    read_token();
    const NodeIndex acc = node_leaf(NODE_EPS, bit);
    NodeIndex f = parse_alternation();
    f = node_combine(OP_CAT, f, acc);
    if (current_token != TOK_END) abort_with(RE_ESYNTAX);
    return f;
}

}  // namespace sift
