// The scanner's rows: a memo of the transitions that the transition cache
// and the DFA already define, laid out for the inner loop (scan.cpp).
//
// - byte_rows[f][s * ROW + b] is the target of state s on the single byte b
//   under fold setting f, or a marker for a byte the loop must treat
//   specially (lead byte, newline, NUL, not yet known, a loop step of the
//   state's skipping). plain_rows holds the same without the skipping
//   markers, for a state that skips under f only: it is saved as the
//   skipping is switched on and put back as it is dropped, and until then
//   the row itself holds no marker (plain_row picks the one to read), so
//   that a new state has one row per setting to write, not two. While the cache has room every computed transition is inserted,
//   and its row entry is set for both settings, since a cached target serves
//   both; so a known entry is always a cached one and the loop needs no cache
//   lookup. Once the cache is full it never changes again, and a transition
//   computed then is a pure function of (state, byte, setting): it is
//   memoised under the setting in force, and under both when the byte is no
//   letter a-z. learn_byte is the one function that writes these targets.
// - double-byte codes are never folded, so the target of s on code c
//   depends only on which NFA nodes accept c; dclass maps each code to a
//   class of codes that every node of the set treats alike, and
//   dbyte_rows[s][class] memoises the target. Before the cache is full the
//   cache is still consulted and filled first for these codes.
//
// Entries hold the target's row offset rather than its number, which takes
// a shift off the loop's dependency chain.
//
// When the tables go stale. A transition never changes while the set
// lives: a pattern added after the finish, compiled or failed, only adds
// nodes and class entries that no state's closure reaches, and the fold
// setting picks its own rows. So the rows and memos of a state go stale only
// when its number is reused after a set reset, and rows_new_state gives it
// fresh ones. What is derived from the node and class tables, and from the
// memos in turn, goes stale when those tables grow: the double-byte classes
// are rebuilt at the next scan (ensure_dclasses), which clears every memo
// indexed by class and drops every state's skipping, set up from them
// (forget_accel). Every single-byte transition that enters the cache enters
// the rows too (learn_byte with OtherSetting::always, from the scanner's
// steps and from the reference scan's next_state), so a row miss is never a
// cached transition. The cache's own per-state bitmaps follow its epoch
// (cache.cpp); the skipping's own rules are in accel.cpp.
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "match/match.h"
#include "match/rows.h"

namespace sift {

namespace {

// The row of a state that has met no byte yet: markers only; never stale.
constexpr std::array<RowEntry, ROW> TEMPLATE_ROW = [] {
    std::array<RowEntry, ROW> row{};
    for (int b = 0; b < ROW; ++b) row[b] = is_lead_byte(static_cast<std::uint8_t>(b)) ? ROW_LEAD : ROW_UNKNOWN;
    row[0x0A] = ROW_NEWLINE;
    row[0x00] = ROW_END;
    return row;
}();

// Copies a row of 256 entries with plain vector moves, eight at a time: a
// string move, which the compiler makes of memcpy or of a simple loop for a
// kilobyte, takes several times as long to start, and a large set that is
// compiled anew every few lines gives each new state two rows. The empty
// asm keeps the loop from being turned into that move.
void copy_row(RowEntry* to, const RowEntry* from) {
    for (int i = 0; i < ROW; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 4), b);
        asm("" ::: "memory");
    }
}

void clear_dbyte_row(Scratch& s, StateIndex n) {
    std::fill_n(&s.rows.dbyte_rows[n * s.rows.dclass_stride], s.rows.dclass_count, ROW_UNKNOWN);
}

}  // namespace

// Splits the double-byte codes into intervals that no node value and no
// class bound separates. The memos of every state are cleared, and so is all
// skipping that was set up from them.
void build_dclasses(Scratch& s) {
    ScanRows& r = s.rows;
    const Program& g = *s.program;
    int* const bounds = r.dclass_bounds;
    int nb = 0;
    auto add = [&](int lo, int hi) {  // the codes lo..hi, clamped
        lo = std::max(lo, DBYTE_FIRST);
        hi = std::min(hi, DBYTE_FIRST + DBYTE_CODES - 1);
        if (lo > hi) return;
        bounds[nb++] = lo;
        bounds[nb++] = hi + 1;
    };
    for (int i = 0; i < g.node_count; ++i) {
        if (g.nodes[i].type == NODE_CHAR) add(g.nodes[i].value, g.nodes[i].value);
    }
    for (int i = 0; i < g.class_count; ++i) {
        const ClassEntry& e = g.classes[i];
        if (e.kind == CLASS_SINGLE) add(e.lo, e.lo);
        if (e.kind == CLASS_RANGE) add(e.lo, e.hi);
    }
    bounds[nb++] = DBYTE_FIRST;
    bounds[nb++] = DBYTE_FIRST + DBYTE_CODES;
    std::sort(bounds, bounds + nb);
    nb = static_cast<int>(std::unique(bounds, bounds + nb) - bounds);
    // The classes are a function of the bounds alone: a set compiled anew
    // from the same patterns, as a host does when the tables run full, finds
    // its classes built already.
    if (nb != r.dclass_built_count || !std::equal(bounds, bounds + nb, r.dclass_built_from)) {
        for (int k = 0; k + 1 < nb; ++k) {
            std::fill(r.dclass + (bounds[k] - DBYTE_FIRST), r.dclass + (bounds[k + 1] - DBYTE_FIRST),
                      static_cast<std::uint16_t>(k));
            r.dclass_first[k] = bounds[k];
        }
        std::copy(bounds, bounds + nb, r.dclass_built_from);
        r.dclass_built_count = nb;
    }
    r.dclass_count = nb - 1;
    r.dclass_stride = r.dclass_count <= ROW && ROW <= r.dclass_capacity ? ROW : r.dclass_capacity;
    for (StateIndex n = 0; n < s.state_count; ++n) {
        clear_dbyte_row(s, n);
        for (int f = 0; f < 2; ++f) forget_accel(s, f, n);
    }
    r.dclass_epoch = r.set_epoch;
    r.dclass_nodes = g.node_count;
    r.dclass_entries = g.class_count;
}

void rows_reset(Scratch& s) {
    ++s.rows.set_epoch;
    accel_reset(s);
}

void rows_new_state(Scratch& s, StateIndex n) {
    for (int f = 0; f < 2; ++f) copy_row(&s.rows.byte_rows[f][n * ROW], TEMPLATE_ROW.data());
    if (s.rows.dclass_epoch == s.rows.set_epoch) clear_dbyte_row(s, n);
    accel_new_state(s, n);
    cache_new_state(s, n);
}

void learn_byte(Scratch& s, int f, StateIndex from, std::uint8_t b, StateIndex t, OtherSetting other) {
    const int at = from * ROW + b;
    const RowEntry e = t * ROW;
    s.rows.byte_rows[f][at] = e;
    if (s.accel.accel[f][from].on) s.rows.plain_rows[f][at] = e;
    RowEntry& o = s.rows.byte_rows[1 - f][at];
    const bool both = other == OtherSetting::always ||
                      (other == OtherSetting::if_not_letter && !is_letter(b)) ||
                      (other == OtherSetting::if_unknown && !is_letter(b) && o == ROW_UNKNOWN);
    if (!both) return;
    o = e;
    if (s.accel.accel[1 - f][from].on) s.rows.plain_rows[1 - f][at] = e;
}

void restore_plain_row(Scratch& s, int f, StateIndex from) {
    copy_row(&s.rows.byte_rows[f][from * ROW], &s.rows.plain_rows[f][from * ROW]);
}

void save_plain_row(Scratch& s, int f, StateIndex from) {
    copy_row(&s.rows.plain_rows[f][from * ROW], &s.rows.byte_rows[f][from * ROW]);
}

int known_bytes(const Scratch& s, int f, StateIndex from) {
    int n = 0;
    for (int b = 0; b < ROW; ++b) n += plain_entry(s, f, from, b) >= 0;
    return n;
}

}  // namespace sift
