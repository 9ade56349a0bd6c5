// The scanner's rows and the acceleration: internal to src/match. The rows
// (rows.cpp) memoise transitions that the transition cache and the DFA
// already define, laid out for the inner loop; the acceleration (accel.cpp)
// is derived from the rows and lets the loop skip runs of bytes; the loop
// itself (scan.cpp) reads both.
#ifndef SIFTDLL_ROWS_H
#define SIFTDLL_ROWS_H

#include "match/match.h"

namespace sift {

// Row entries below 0 are markers for a byte the loop must treat specially.
inline constexpr RowEntry ROW_UNKNOWN = -1;  // no target known yet
inline constexpr RowEntry ROW_LEAD = -2;     // a lead byte: the character has two bytes
inline constexpr RowEntry ROW_NEWLINE = -3;  // the line ends
inline constexpr RowEntry ROW_END = -4;      // the text's NUL
inline constexpr RowEntry ROW_ACCEL = -5;    // a loop step of an accelerated state
inline constexpr RowEntry ROW_GAVE_UP = -6;  // returned by a step when the match gave up

inline bool is_letter(std::uint8_t b) { return b >= 0x61 && b <= 0x7A; }

// ---- Rows (rows.cpp) ----

// Gives the new state n empty rows, and its skipping a fresh start.
void rows_new_state(Scratch& s, StateIndex n);
// Splits the double-byte codes into the classes of the current tables,
// clearing every memo and the skipping set up from them.
void build_dclasses(Scratch& s);
// Rebuilds the double-byte classes when the node or class table has grown
// or the set was reset since they were built.
inline void ensure_dclasses(Scratch& s) {
    const ScanRows& r = s.rows;
    if (r.dclass_epoch != r.set_epoch || r.dclass_nodes != s.program->node_count ||
        r.dclass_entries != s.program->class_count) [[unlikely]] {
        build_dclasses(s);
    }
}

// How a single-byte target learnt under one setting enters the other's row.
enum class OtherSetting : std::uint8_t {
    always,         // a cached transition, which serves both settings
    if_not_letter,  // a computed one: the same under both unless the byte is a letter
    if_unknown,     // a computed one, and only where the other row knows nothing yet
};
// The one writer of plain row entries: records that s goes to t on byte b
// under setting f, and under the other setting as other says.
void learn_byte(Scratch& s, int f, StateIndex from, std::uint8_t b, StateIndex t, OtherSetting other);
// The memo of s on double-byte class k; its one writer.
inline RowEntry& dbyte_memo(Scratch& s, StateIndex from, int k) {
    return s.rows.dbyte_rows[from * s.rows.dclass_stride + k];
}
// Marks byte b of s under setting f as a loop step of its skipping.
inline void mark_loop_step(Scratch& s, int f, StateIndex from, int b) { s.rows.byte_rows[f][from * ROW + b] = ROW_ACCEL; }
// Puts back the plain entries of s under setting f, without loop steps.
void restore_plain_row(Scratch& s, int f, StateIndex from);
// The row of s under setting f without loop steps: its plain row while it
// skips, else its row itself, which then holds no loop step.
inline const RowEntry* plain_row(const Scratch& s, int f, StateIndex from) {
    return (s.accel.accel[f][from].on ? s.rows.plain_rows[f] : s.rows.byte_rows[f]) + from * ROW;
}
// The target that the row entry of s on byte b stands for, skipping aside.
inline RowEntry plain_entry(const Scratch& s, int f, StateIndex from, int b) { return plain_row(s, f, from)[b]; }
// Keeps a copy of the row of s under setting f, which holds no loop step
// yet, as its plain row: called as its skipping is switched on.
void save_plain_row(Scratch& s, int f, StateIndex from);
// Single-byte entries of s under setting f with a known target.
int known_bytes(const Scratch& s, int f, StateIndex from);

// ---- Acceleration (accel.cpp) ----

// Counts a transition that s has learnt under setting f; once it has learnt
// enough since its last analysis, it is analysed before the next line.
void note_learnt(Scratch& s, int f, StateIndex from);
// Drops the skipping of s, set up from memos that are gone, and has s
// analysed afresh before it is scanned again.
void forget_accel(Scratch& s, int f, StateIndex from);
// Gives the new state n no skipping, to be analysed before its first line.
void accel_new_state(Scratch& s, StateIndex n);
// Forgets the analysis lists (part of the rows' reset).
void accel_reset(Scratch& s);
// True when states wait to be analysed under setting f.
inline bool accel_pending(const Scratch& s, int f) {
    return s.accel.dirty_count[f] != 0 || (s.cache_full && !s.accel.analysed_full);
}
// Analyses the states marked dirty under setting f, as far as the bytes
// scanned since the set was reset pay for.
void analyse_dirty(Scratch& s, int f);
// Adds the bytes scanned up to p to what analyses may spend.
inline void earn_credit(Scratch& s, const std::uint8_t* p) {
    s.accel.credit += p - s.accel.earned_to;
    s.accel.earned_to = p;
}
// Where a skip ends: the row offset of the state reached, and the escape.
struct SkipEnd {
    RowEntry off;
    const std::uint8_t* p;
};
// Skips from p over the loop steps of the accelerated state at row offset
// off under setting f. The end comes back as a value, not through a pointer
// to the scanner's p, which would keep p in memory throughout its loop.
SkipEnd accel_run(Scratch& s, int f, RowEntry off, const std::uint8_t* p);

}  // namespace sift

#endif
