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
// The parser's own state (the current token, the depth of open groups) lives
// in a Parser on the stack of compile_pattern; everything it builds goes into
// the Program it is given.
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
#include "compile/abort.h"
#include "compile/compile.h"
#include "siftdll.h"

namespace sift {

namespace {

constexpr std::uint16_t NO_VALUE = 0xFFFF;  // the value -1 of epsilon nodes
constexpr int WRAPPER_GROUPS = 1;  // normalisation wraps every pattern in one group

bool is_atom_start(std::int16_t t) {
    return t == TOK_OPEN || t == TOK_CHAR || t == TOK_ANY || t == TOK_CLASS || t == TOK_NCLASS;
}

// True when start node x may become the split of an alternation joined at j.
// Nodes to which the split of an OP_PLUS loops back are entered from inside
// their own fragment, so they can never serve as one.
bool can_serve_as_split(const Program& g, NodeIndex x, NodeIndex j) {
    const NfaNode& n = g.nodes[x];
    return n.type == NODE_EPS && n.alt == NO_NODE && x != j && !g.plus_target[x];
}

NodeIndex exit_node(Program& g) { return node_new(g, NODE_EPS, NO_VALUE, NO_NODE, NO_NODE, NO_NODE); }

struct Parser {
    Program& program;
    Lexer lexer;
    std::int16_t token = TOK_END;  // the current token
    int group_depth = 0;           // groups open in parse_factor

    void read_token() { token = lexer.next_token(); }
    NodeIndex empty_leaf() { return node_leaf(program, NODE_EPS, NO_VALUE); }
    NodeIndex parse_alternation();
    NodeIndex parse_sequence();
    NodeIndex parse_factor();
};

}  // namespace

void compile_reset(Program& program) {
    program.class_count = 0;
    program.node_count = 0;
}

NodeIndex node_new(Program& g, std::int16_t type, std::uint16_t value, NodeIndex next, NodeIndex alt,
                   NodeIndex tail) {
    if (g.node_count >= g.node_capacity) abort_with(RE_ENODEFULL);
    const NodeIndex i = g.node_count++;
    g.nodes[i] = NfaNode{tail, next, alt, type, value};
    g.plus_target[i] = false;
    return i;
}

NodeIndex node_leaf(Program& g, std::int16_t type, std::uint16_t value) {
    if (g.node_count == 0) node_new(g, NODE_EPS, NO_VALUE, NO_NODE, NO_NODE, NO_NODE);
    const NodeIndex leaf = node_new(g, type, value, NO_NODE, NO_NODE, g.node_count);
    g.nodes[0].next = leaf;
    return leaf;
}

NodeIndex node_combine(Program& g, std::int16_t op, NodeIndex a, NodeIndex b) {
    NfaNode* t = g.nodes;
    const NodeIndex ea = t[a].tail;
    NodeIndex r = a;
    switch (op) {
        case OP_CAT:
            t[ea].next = b;
            t[a].tail = t[b].tail;
            break;
        case OP_UNION:
            r = node_new(g, NODE_EPS, NO_VALUE, a, b, NO_NODE);
            break;
        case OP_STAR: {
            const NodeIndex x = exit_node(g);
            r = node_new(g, NODE_EPS, NO_VALUE, a, x, x);
            t[ea].next = r;
            break;
        }
        case OP_PLUS: {
            const NodeIndex x = exit_node(g);
            const NodeIndex s = node_new(g, NODE_EPS, NO_VALUE, a, x, NO_NODE);
            t[ea].next = s;
            t[a].tail = x;
            g.plus_target[a] = true;
            break;
        }
        case OP_QUEST: {
            NodeIndex x = ea;
            if (t[ea].type != NODE_EPS) {
                x = exit_node(g);
                t[ea].next = x;
            }
            r = node_new(g, NODE_EPS, NO_VALUE, a, x, x);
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
                    j = exit_node(g);
                    t[eb].next = j;
                }
                t[ea].next = j;
            }
            if (can_serve_as_split(g, a, j)) {
                t[a].alt = b;
                t[a].tail = j;
            } else if (can_serve_as_split(g, b, j)) {
                t[b].alt = a;
                t[b].tail = j;
                r = b;
            } else {
                r = node_new(g, NODE_EPS, NO_VALUE, a, b, j);
            }
            break;
        }
        default:
            break;
    }
    t[0].next = r;
    return r;
}

NodeIndex Parser::parse_alternation() {
    // Each leading bar not followed by ")" opens one more level whose empty
    // alternative is made after the levels inside it; a ")" right after a bar
    // is that level's empty alternative.
    int open_levels = 0;
    NodeIndex r;
    for (;;) {
        if (token != TOK_OR) {
            r = parse_sequence();
            break;
        }
        read_token();
        if (token == TOK_CLOSE) {
            r = empty_leaf();
            break;
        }
        ++open_levels;
    }
    while (token == TOK_OR) {
        read_token();
        const NodeIndex b = token == TOK_CLOSE ? empty_leaf() : parse_alternation();
        r = node_combine(program, OP_ALT, r, b);
    }
    // The innermost level's loop took every bar, so the outer levels' loops
    // would find none: only their empty alternatives are left to join.
    for (; open_levels > 0; --open_levels) {
        const NodeIndex e = empty_leaf();
        r = node_combine(program, OP_ALT, e, r);
    }
    return r;
}

NodeIndex Parser::parse_sequence() {
    NodeIndex r = parse_factor();
    while (is_atom_start(token)) {
        const NodeIndex rest = parse_sequence();
        r = node_combine(program, OP_CAT, r, rest);
    }
    return r;
}

NodeIndex Parser::parse_factor() {
    NodeIndex r;
    switch (token) {
        case TOK_OPEN:
            if (++group_depth > MAX_DEPTH + WRAPPER_GROUPS) abort_with(RE_ENODEFULL);
            read_token();
            if (token == TOK_CLOSE) {
                r = empty_leaf();
            } else {
                r = parse_alternation();
                if (token != TOK_CLOSE) abort_with(RE_EPAREN);
            }
            --group_depth;
            break;
        case TOK_CHAR: case TOK_ANY: case TOK_CLASS: case TOK_NCLASS:
            r = node_leaf(program, token, lexer.value);
            break;
        default:
            abort_with(RE_ESYNTAX);
    }
    read_token();
    while (token == TOK_STAR || token == TOK_PLUS || token == TOK_QUEST) {
        r = node_combine(program, token, r, 0);
        read_token();
    }
    return r;
}

NodeIndex compile_pattern(Program& program, const char* pattern, std::uint16_t bit, bool fold) {
    return compile_pattern(program, pattern, bit, fold, nullptr);
}

NodeIndex compile_pattern(Program& program, const char* pattern, std::uint16_t bit, bool fold, BareForm* bare) {
    const CodeBuffer buffer = normalise_pattern(pattern, fold, bare);
    Parser parser{program, Lexer{program, buffer.get()}};
    if (bare != nullptr) parser.lexer.progress = &bare->cursor;
    parser.read_token();
    const NodeIndex acc = node_leaf(program, NODE_EPS, bit);
    NodeIndex f = parser.parse_alternation();
    f = node_combine(program, OP_CAT, f, acc);
    if (parser.token != TOK_END) abort_with(RE_ESYNTAX);
    return f;
}

}  // namespace sift
