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
// and recorded. That is the whole definition, and plain_scan (compiled into
// the testing library only) follows it one character at a time. The rows
// (rows.cpp) and the skipping (accel.cpp) only make it fast without changing
// any answer, any state number or the moment the pool or the state table
// runs full; tests/exact runs every call both ways and compares everything
// observable.
//
// A step that runs out of room returns ROW_GAVE_UP with the code in the
// scratch's abort code, and the scan returns at once.
//
// PERF: once the transition cache is full, the rows scan 3.7 times as fast
// as stepping through the cache (238 against 65 MB/s over 2 MiB of 4000
// distinct double-byte characters, in one run of
// siftbench-micro --benchmark_filter='CacheFull(Scan|Stepping)/2097152').
#include <cstring>

#include "match/match.h"
#include "match/rows.h"

namespace sift {

namespace {

[[gnu::noinline]] RowEntry single_step(Scratch& sc, RowEntry off, std::uint8_t b, int f) {
    const auto s = static_cast<StateIndex>(off / ROW);
    if (!sc.cache_full) {
        StateIndex t = cache_lookup(sc, s, b);
        if (t == NO_STATE) {
            t = compute_transition(sc, s, b);
            if (t == NO_STATE) return ROW_GAVE_UP;
            cache_insert(sc, s, b, t);
        }
        learn_byte(sc, 0, s, b, t, OtherSetting::always);
        note_learnt(sc, 0, s);
        note_learnt(sc, 1, s);
        return t * ROW;
    }
    const StateIndex target = compute_transition(sc, s, b);
    if (target == NO_STATE) return ROW_GAVE_UP;
    learn_byte(sc, f, s, b, target, OtherSetting::if_not_letter);
    note_learnt(sc, f, s);
    if (!is_letter(b)) note_learnt(sc, 1 - f, s);
    return target * ROW;
}

// A state whose double-byte characters have come to dbyte_step this often,
// its bitmap not yet valid in every word, has it made valid (16 KiB
// written) so that the scanner answers its cached characters itself. A
// state of a large set that is compiled anew every few lines, as under W6
// (some 850 bytes a set), never comes near it: with 64, W6 read 26 against
// 46 MB/s line by line.
constexpr std::uint16_t VALIDATE_AFTER = 512;

[[gnu::noinline]] RowEntry dbyte_step(Scratch& sc, RowEntry off, CharCode c) {
    const auto s = static_cast<StateIndex>(off / ROW);
    RowEntry& memo = dbyte_memo(sc, s, sc.rows.dclass[c - DBYTE_FIRST]);
    if (!sc.cache_full) {
        if (sc.dbyte_known[s] != &sc.dbyte_bits[s * DBYTE_WORDS] && ++sc.dbyte_unknown_steps[s] >= VALIDATE_AFTER) {
            cache_validate_dbyte(sc, s);
        }
        const bool fresh = memo == ROW_UNKNOWN;
        // A cached double-byte transition is the computed one: codes of
        // two bytes are never folded.
        StateIndex t;
        if (cache_holds_dbyte(sc, s, c)) {
            t = fresh ? cache_lookup(sc, s, c) : static_cast<StateIndex>(memo / ROW);
        } else {
            t = fresh ? compute_transition(sc, s, c) : static_cast<StateIndex>(memo / ROW);
            if (t == NO_STATE) return ROW_GAVE_UP;
            cache_insert(sc, s, c, t);
        }
        if (fresh) {
            // The loop of s may now take in characters of this class.
            memo = t * ROW;
            note_learnt(sc, 0, s);
            note_learnt(sc, 1, s);
        }
        return memo;
    }
    if (memo != ROW_UNKNOWN) return memo;
    const StateIndex target = compute_transition(sc, s, c);
    if (target == NO_STATE) return ROW_GAVE_UP;
    memo = target * ROW;
    note_learnt(sc, 0, s);
    note_learnt(sc, 1, s);
    return memo;
}

}  // namespace

#ifdef SIFTDLL_TESTING
bool testing_only_plain_scan;

StateIndex next_state(Scratch& sc, StateIndex s, CharCode c) {
    StateIndex t = cache_lookup(sc, s, c);
    if (t == NO_STATE) {
        t = compute_transition(sc, s, c);
        if (t == NO_STATE || sc.cache_full) return t;
        cache_insert(sc, s, c, t);
        // The rows must know every cached byte: once the cache is full a
        // row miss is computed afresh, and a letter computed under the other
        // setting may differ from what was cached.
        if (c < ROW) {
            learn_byte(sc, 0, s, static_cast<std::uint8_t>(c), t, OtherSetting::always);
            note_learnt(sc, 0, s);
            note_learnt(sc, 1, s);
        }
    }
    return t;
}

namespace {

// The scan as defined, one cache lookup per character and nothing else: the
// reference that the rows and the skipping must agree with.
std::uint16_t plain_scan(Scratch& sc, const std::uint8_t* p) {
    std::uint16_t mask = 0;
    StateIndex s = 0;
    while (*p != 0) {
        CharCode c = *p;
        if (is_lead_byte(*p)) {
            if (p[1] == 0) break;
            c = static_cast<CharCode>(p[0] << 8 | p[1]);
            ++p;
        } else if (*p == 0x0A) {
            mask |= sc.states[s].accept;
            s = 0;
            ++p;
            continue;
        }
        s = next_state(sc, s, c);
        if (s == NO_STATE) return 0;
        ++p;
    }
    return static_cast<std::uint16_t>(mask | sc.states[s].accept);
}

}  // namespace
#endif

namespace {

// The loop of scan_text; by_row says that the double-byte memos have rows of
// ROW entries (dclass_stride), so that a state's memo of class k is at its
// row offset plus k.
// PERF: with the memo found at off + k rather than at off / ROW * stride + k
// (a shift, a multiplication and the sign fix of a division on the loop's
// chain for each double-byte character), the cache tested with one bit of
// cache_known_dbyte rather than the epoch, summary and bit of
// cache_holds_dbyte, and p kept in a register (SkipEnd), the cold scan of
// the first 256 KiB of the Japanese corpus under W7 reads 356 against 280
// MB/s (1.26 times), its first 1 MiB 618 against 557 and the whole corpus
// 913 against 764; W4's first 1 MiB 635 against 594: medians of seven
// alternating runs of old and new binaries of
// siftbench-micro --benchmark_filter='CorpusCold/W(4|7)/(262144|1048576|0)$'
// --benchmark_repetitions=3. The instructions of that 256 KiB scan, on a set
// compiled anew after one scan, fall from 7.97 to 6.11 million (callgrind).
// Invariants: p is at the first byte of a character; off is the row of the
// state reached from state 0 over the characters of the current line
// before p.
template <bool by_row>
std::uint16_t scan_loop(Scratch& sc, const std::uint8_t* start, int f) {
    const RowEntry* const rows = sc.rows.byte_rows[f];
    const RowEntry* const dbyte_rows = sc.rows.dbyte_rows;
    const std::uint16_t* const dclass = sc.rows.dclass;
    const int stride = sc.rows.dclass_stride;
    const DfaState* const states = sc.states;
    std::uint16_t mask = 0;
    RowEntry off = 0;
    const std::uint8_t* p = start;
    sc.accel.earned_to = start;
    for (;;) {
        // off is a row offset here, never a marker: indexing by it unsigned
        // spares the loop's chain a sign extension.
        const RowEntry t = rows[static_cast<std::uint32_t>(off) + *p];
        if (t >= 0) {
            off = t;
            ++p;
            continue;
        }
        if (t == ROW_LEAD) {
            if (p[1] == 0) break;
            const auto c = static_cast<CharCode>(p[0] << 8 | p[1]);
            const int k = dclass[c - DBYTE_FIRST];
            const auto at = static_cast<std::uint32_t>(off);
            const RowEntry d = dbyte_rows[by_row ? at + k : at / ROW * static_cast<std::uint32_t>(stride) + k];
            // A known class memo answers once the cache is full, and before
            // that when the cache holds the character already: dbyte_step
            // would record nothing and return the memo. The scanner's bitmap
            // tells either; a character it does not know goes to dbyte_step,
            // which asks the cache.
            off = d >= 0 && cache_known_dbyte(sc, static_cast<StateIndex>(at / ROW), c)
                      ? d
                      : dbyte_step(sc, off, c);
            if (off < 0) return 0;
            p += 2;
        } else if (t == ROW_NEWLINE) {
            mask |= states[off / ROW].accept;
            off = 0;
            ++p;
            // States wait to be analysed, or the cache has just filled up
            // and every state may now skip more. PERF: analysing at the
            // newline after the fill, not at the next call, reads one 24 MB
            // call of W4 at 1.35 times the speed (554 against 391 MB/s) and
            // the first 1 MiB of W7 at 1.2 times, in one alternating run of
            // siftbench-micro --benchmark_filter=CorpusCold.
            if (accel_pending(sc, f)) [[unlikely]] {
                earn_credit(sc, p);
                analyse_dirty(sc, f);
            }
        } else if (t == ROW_ACCEL) {
            const SkipEnd e = accel_run(sc, f, off, p);
            off = e.off;
            p = e.p;
        } else if (t == ROW_END) {
            break;
        } else {
            off = single_step(sc, off, *p, f);
            if (off < 0) return 0;
            ++p;
        }
    }
    earn_credit(sc, p);
    return static_cast<std::uint16_t>(mask | states[off / ROW].accept);
}

}  // namespace

std::uint16_t scan_text(Scratch& sc, const std::uint8_t* start) {
#ifdef SIFTDLL_TESTING
    if (testing_only_plain_scan) return plain_scan(sc, start);
#endif
    ensure_dclasses(sc);
    const int f = sc.fold ? 1 : 0;
    if (accel_pending(sc, f)) analyse_dirty(sc, f);
    return sc.rows.dclass_stride == ROW ? scan_loop<true>(sc, start, f) : scan_loop<false>(sc, start, f);
}

}  // namespace sift
