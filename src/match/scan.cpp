// The line scanner: the automaton path of REEXEC.
//
// The text is read once, forward. A lead byte and whatever byte follows it
// (a newline or the terminating NUL included) are one character; a lead
// byte right before the NUL is dropped. At each newline that is a character
// of its own, the accept mask of the state reached joins the result and the
// automaton restarts in state 0; the last line, empty or not, is added the
// same way at the end.
//
// Every step follows the transition cache first: what it holds is what the
// step answers, also for a letter cached under another ignore-case setting.
// A transition it lacks is computed from the current state's closure list
// and recorded. That is the whole definition; the tables below only make it
// fast without changing any answer, any state number or the moment the pool
// or the state table runs full:
//
// - byte_rows[f][s][b] is the target of state s on the single byte b under
//   fold setting f, or a marker for a byte the loop must treat specially
//   (lead byte, newline, NUL, not yet known). While the cache has room every
//   computed transition is inserted, and its row entry is set for both
//   settings, since a cached target serves both; so a known entry is always
//   a cached one and the loop needs no cache lookup. Once the cache is full
//   it never changes again, and a transition computed then is a pure
//   function of (state, byte, setting): it is memoised under the setting in
//   force, and under both when the byte is no letter a-z.
// - double-byte codes are never folded, so the target of s on code c
//   depends only on which NFA nodes accept c; dclass maps each code to a
//   class of codes that every node of the set treats alike, and
//   dbyte_rows[s][class] memoises the target. Before the cache is full the
//   cache is still consulted and filled first for these codes.
//
// PERF: on the Japanese benchmark corpus the rows turn a full cache from a
// cliff (every step a closure walk) into the fastest case.
#include <algorithm>
#include <cstring>

#include "api/state.h"
#include "match/fast.h"
#include "match/match.h"

namespace sift {

namespace {

constexpr std::int16_t ROW_UNKNOWN = -1;
constexpr std::int16_t ROW_LEAD = -2;
constexpr std::int16_t ROW_NEWLINE = -3;
constexpr std::int16_t ROW_END = -4;

constexpr int DBYTE_FIRST = 0x8100;
constexpr int DBYTE_CODES = (0xFC - 0x81 + 1) * 256;
// Classes are intervals between the boundaries that node values and class
// bounds set: at most two per NFA node and two per class entry, plus one.
constexpr int MAX_DCLASSES = 2 * (MAX_NODES + MAX_CLASS_ENTRIES) + 1;

std::int16_t byte_rows[2][MAX_STATES][256];
std::int16_t template_row[256];
std::uint16_t dclass[DBYTE_CODES];
std::int16_t dbyte_rows[MAX_STATES][MAX_DCLASSES];
int dclass_count;

// What the classes were built from; rebuilt when the set grew.
std::uint32_t set_epoch = 1, dclass_epoch;
std::int16_t dclass_nodes = -1, dclass_entries = -1;

NodeIndex working_kernel[MAX_NODES];

bool is_letter(std::uint8_t b) { return b >= 0x61 && b <= 0x7A; }

void init_template() {
    for (int b = 0; b < 256; ++b) {
        template_row[b] = is_lead_byte(static_cast<std::uint8_t>(b)) ? ROW_LEAD : ROW_UNKNOWN;
    }
    template_row[0x0A] = ROW_NEWLINE;
    template_row[0x00] = ROW_END;
}

void clear_dbyte_row(StateIndex s) {
    std::fill_n(dbyte_rows[s], dclass_count, ROW_UNKNOWN);
}

// Splits the double-byte codes into intervals that no node value and no
// class bound separates.
void build_dclasses() {
    static int bounds[2 * (MAX_NODES + MAX_CLASS_ENTRIES) + 2];
    int nb = 0;
    auto add = [&](int lo, int hi) {  // the codes lo..hi, clamped
        lo = std::max(lo, DBYTE_FIRST);
        hi = std::min(hi, DBYTE_FIRST + DBYTE_CODES - 1);
        if (lo > hi) return;
        bounds[nb++] = lo;
        bounds[nb++] = hi + 1;
    };
    for (int i = 0; i < node_count; ++i) {
        if (node_table[i].type == NODE_CHAR) add(node_table[i].value, node_table[i].value);
    }
    for (int i = 0; i < class_count; ++i) {
        const ClassEntry& e = class_table[i];
        if (e.kind == CLASS_SINGLE) add(e.lo, e.lo);
        if (e.kind == CLASS_RANGE) add(e.lo, e.hi);
    }
    bounds[nb++] = DBYTE_FIRST;
    bounds[nb++] = DBYTE_FIRST + DBYTE_CODES;
    std::sort(bounds, bounds + nb);
    nb = static_cast<int>(std::unique(bounds, bounds + nb) - bounds);
    for (int k = 0; k + 1 < nb; ++k) {
        std::fill(dclass + (bounds[k] - DBYTE_FIRST), dclass + (bounds[k + 1] - DBYTE_FIRST),
                  static_cast<std::uint16_t>(k));
    }
    dclass_count = nb - 1;
    for (StateIndex s = 0; s < state_count; ++s) clear_dbyte_row(s);
    dclass_epoch = set_epoch;
    dclass_nodes = node_count;
    dclass_entries = class_count;
}

// The transition of s on c as the DFA defines it: the closure's nodes that
// accept c, in closure order, are the kernel of the target.
StateIndex compute_transition(StateIndex s, CharCode c) {
    int k = 0;
    for (const NodeIndex* n = &list_pool[state_table[s].closure]; *n != NO_NODE; ++n) {
        if (node_matches(c, *n)) working_kernel[k++] = *n;
    }
    working_kernel[k] = NO_NODE;
    return state_for_kernel(working_kernel);
}

[[gnu::noinline]] StateIndex single_step(StateIndex s, std::uint8_t b, int f) {
    if (!cache_full) {
        StateIndex t = cache_lookup(s, b);
        if (t == NO_STATE) t = cache_insert(s, b, compute_transition(s, b));
        byte_rows[0][s][b] = byte_rows[1][s][b] = t;
        return t;
    }
    const StateIndex t = compute_transition(s, b);
    byte_rows[f][s][b] = t;
    if (!is_letter(b)) byte_rows[1 - f][s][b] = t;
    return t;
}

StateIndex dbyte_step(StateIndex s, CharCode c) {
    std::int16_t& memo = dbyte_rows[s][dclass[c - DBYTE_FIRST]];
    if (!cache_full) [[unlikely]] {
        StateIndex t = cache_lookup(s, c);
        if (t == NO_STATE) {
            t = memo != ROW_UNKNOWN ? memo : compute_transition(s, c);
            cache_insert(s, c, t);
        }
        dbyte_rows[s][dclass[c - DBYTE_FIRST]] = t;
        return t;
    }
    if (memo != ROW_UNKNOWN) return memo;
    const StateIndex t = compute_transition(s, c);
    dbyte_rows[s][dclass[c - DBYTE_FIRST]] = t;
    return t;
}

void ensure_dclasses() {
    if (dclass_epoch != set_epoch || dclass_nodes != node_count || dclass_entries != class_count) {
        build_dclasses();
    }
}

}  // namespace

void fast_reset() {
    ++set_epoch;
    if (template_row[0] != ROW_END) init_template();
}

void fast_new_state(StateIndex n) {
    if (template_row[0] != ROW_END) init_template();
    std::memcpy(byte_rows[0][n], template_row, sizeof template_row);
    std::memcpy(byte_rows[1][n], template_row, sizeof template_row);
    if (dclass_epoch == set_epoch) clear_dbyte_row(n);
}

StateIndex next_state(StateIndex s, CharCode c) {
    StateIndex t = cache_lookup(s, c);
    if (t == NO_STATE) t = cache_insert(s, c, compute_transition(s, c));
    return t;
}

// Invariants: p is at the first byte of a character; s is the state reached
// from state 0 over the characters of the current line before p.
std::uint16_t scan_text(const std::uint8_t* text, const std::uint8_t* start) {
    (void)text;
    ensure_dclasses();
    const int f = lib.ignore_case != 0 ? 1 : 0;
    std::int16_t(*rows)[256] = byte_rows[f];
    const DfaState* states = state_table;
    std::uint16_t mask = 0;
    StateIndex s = 0;
    const std::uint8_t* p = start;
    for (;;) {
        const std::int16_t t = rows[s][*p];
        if (t >= 0) {
            s = t;
            ++p;
            continue;
        }
        if (t == ROW_LEAD) {
            if (p[1] == 0) break;
            s = dbyte_step(s, static_cast<CharCode>(p[0] << 8 | p[1]));
            p += 2;
        } else if (t == ROW_NEWLINE) {
            mask |= states[s].accept;
            s = 0;
            ++p;
        } else if (t == ROW_END) {
            break;
        } else {
            s = single_step(s, *p, f);
            ++p;
        }
    }
    return static_cast<std::uint16_t>(mask | states[s].accept);
}

}  // namespace sift
