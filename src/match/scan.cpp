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
// - states that loop on most bytes skip runs of them (see Acceleration);
//   a skipped step is always a known row entry, so nothing a step would
//   record is lost.
//
// When the tables go stale. A transition never changes while the set
// lives: a pattern added after the finish, compiled or failed, only adds
// nodes and class entries that no state's closure reaches, and the fold
// setting picks its own rows. So the rows and memos of a state go stale only
// when its number is reused after a set reset, and fast_new_state gives it
// fresh ones. What is derived from the node and class tables, and from the
// memos in turn, goes stale when those tables grow: the double-byte classes
// are rebuilt at the next scan (ensure_dclasses), which clears every memo
// indexed by class and drops every state's skipping, set up from them
// (forget_accel). The skipping of a state is also redone when its rows gain
// entries and once when the cache fills (analyse_dirty). Every single-byte
// transition that enters the cache enters the rows too (record_cached, from
// the scanner's steps and from next_state), so a row miss is never a
// cached transition.
// The cache's own per-state bitmaps follow its epoch (cache.cpp).
//
// A step that runs out of room returns ROW_GAVE_UP with the code in
// match_abort, and the scan returns at once. tests/exact runs every call
// both through this scanner and through plain_scan, which follows the
// definition one character at a time, and compares everything observable.
//
// PERF: on the Japanese benchmark corpus the rows turn a full cache from a
// cliff (every step a closure walk) into the fastest case.
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

#include "api/state.h"
#include "match/fast.h"
#include "match/match.h"

namespace sift {

namespace {

// Row entries: a target state's row offset (state * 256), or a marker.
using RowEntry = std::int32_t;
constexpr RowEntry ROW_UNKNOWN = -1;
constexpr RowEntry ROW_LEAD = -2;
constexpr RowEntry ROW_NEWLINE = -3;
constexpr RowEntry ROW_END = -4;
constexpr RowEntry ROW_ACCEL = -5;  // a loop step of an accelerated state
constexpr RowEntry ROW_GAVE_UP = -6;  // returned by a step when the match gave up
constexpr int ROW = 256;

constexpr int DBYTE_CODES = (0xFC - 0x81 + 1) * 256;
// Classes are intervals between the boundaries that node values and class
// bounds set: at most two per NFA node and two per class entry, plus one.
constexpr int MAX_DCLASSES = 2 * (MAX_NODES + MAX_CLASS_ENTRIES) + 1;

// PERF: entries hold the target's row offset rather than its number, which
// takes a shift off the loop's dependency chain.
// Stale when the state's number is reused after a set reset: fast_new_state
// copies template_row over both; the ROW_ACCEL markers go with the state's
// skipping (clear_accel restores the plain entries).
RowEntry byte_rows[2][MAX_STATES * ROW];
// The same without the skipping markers: every entry its plain target.
RowEntry plain_rows[2][MAX_STATES * ROW];
RowEntry template_row[ROW];  // markers only; never stale
// The double-byte classes: stale when the node or class table grows or the
// set is reset; ensure_dclasses rebuilds them at the start of a scan.
std::uint16_t dclass[DBYTE_CODES];
int dclass_first[MAX_DCLASSES];  // a code of each class
// Indexed by class, so stale whenever the classes are rebuilt:
// build_dclasses clears the rows of every state, fast_new_state a new one's.
RowEntry dbyte_rows[MAX_STATES][MAX_DCLASSES];
int dclass_count;

// What the classes were built from; fast_reset moves set_epoch on, and
// ensure_dclasses compares all three with the tables.
std::uint32_t set_epoch = 1, dclass_epoch;
std::int16_t dclass_nodes = -1, dclass_entries = -1;

NodeIndex working_kernel[MAX_NODES];

bool is_letter(std::uint8_t b) { return b >= 0x61 && b <= 0x7A; }

void init_template() {
    for (int b = 0; b < ROW; ++b) {
        template_row[b] = is_lead_byte(static_cast<std::uint8_t>(b)) ? ROW_LEAD : ROW_UNKNOWN;
    }
    template_row[0x0A] = ROW_NEWLINE;
    template_row[0x00] = ROW_END;
}

void clear_dbyte_row(StateIndex s) { std::fill_n(dbyte_rows[s], dclass_count, ROW_UNKNOWN); }

void forget_accel(int f, StateIndex s);

// Splits the double-byte codes into intervals that no node value and no
// class bound separates. The memos of every state are cleared, and so is all
// skipping that was set up from them.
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
        dclass_first[k] = bounds[k];
    }
    dclass_count = nb - 1;
    for (StateIndex s = 0; s < state_count; ++s) {
        clear_dbyte_row(s);
        for (int f = 0; f < 2; ++f) forget_accel(f, s);
    }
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
    if (match_abort != 0) return NO_STATE;
    working_kernel[k] = NO_NODE;
    return state_for_kernel(working_kernel);
}

// ---- Acceleration ----
//
// In many states almost every character leads to the same state: back to
// itself in the state after ".*" waiting for a rare first letter or in the
// dead state of an anchored pattern that failed; or, since a kernel list is
// stored reversed, to a partner state that leads back in turn, as the two
// states of a matched line's ".*" tail do. For such a state (or pair) the
// bytes that break the loop (its escapes: the newline and the NUL always
// among them) are few, and the scanner skips to the next one sixteen bytes
// at a time; in a pair, the number of characters skipped tells which of the
// two it ends in. A skipped byte is a loop step whose row entry is known, so
// it is a cached transition or the cache is full: skipping changes nothing
// that a step would have recorded. Double-byte characters are skipped only
// once the cache is full and every class of codes keeps the loop; then a
// candidate escape that turns out to be the second byte of a pair is passed
// over. A state whose skips stay short is not accelerated again.
//
// PERF: on the benchmark's line scans of anchored and rare-letter patterns
// this reads several bytes per cycle where a step costs about seven cycles.

// The escape bytes as nibble tables: byte b is an escape when
// nibbles[b >> 7][b & 15] has bit (b >> 4) & 7.
struct Accel {
    std::uint8_t nibbles[2][16];
    StateIndex partner;  // where the loop steps go: the state itself, or its partner
    bool leads;          // every lead byte is an escape: no double-byte character is skipped
    bool same_accept;    // the partner accepts what the state accepts
    bool cluster;        // loop steps stay among states that all accept alike
    bool line_end_only;  // only the newline and the NUL break the loop
    bool on, disabled;
    std::uint32_t triggers, skipped;
    int known_at_disable;  // bytes with a known target when skipping was given up
};

int known_bytes(int f, StateIndex s) {
    int n = 0;
    for (int b = 0; b < ROW; ++b) n += plain_rows[f][s * ROW + b] >= 0;
    return n;
}

constexpr int MAX_ESCAPE_BYTES = 80;
const bool have_ssse3 = cpu_supports_ssse3();

// Derived from the state's rows, its partner's or cluster's rows and, once
// the cache is full, their double-byte memos. Stale when the memos are
// cleared: build_dclasses drops it with forget_accel. Merely out of date
// when rows gain entries or the cache fills: mark_dirty and analyse_dirty
// have it redone. fast_new_state gives a new state none.
Accel accel[2][MAX_STATES];
// The states to analyse before the next line, per setting; fast_reset
// empties the lists, fast_new_state resets a new state's flag.
StateIndex dirty[2][MAX_STATES];
bool is_dirty[2][MAX_STATES];
int dirty_count[2];
// States were marked dirty when the cache filled up; fast_reset clears it
// with the cache.
bool analysed_full;

// True when the escapes are the newline and the NUL alone, double-byte
// characters included in the loop.
bool line_end_only(const Accel& a) {
    for (int half = 0; half < 2; ++half) {
        for (int lo = 0; lo < 16; ++lo) {
            const int want = half == 0 && lo == 0 ? 1 : half == 0 && lo == 0x0A ? 1 : 0;
            if (a.nibbles[half][lo] != want) return false;
        }
    }
    return true;
}

void mark_dirty(int f, StateIndex s) {
    if (!is_dirty[f][s]) {
        is_dirty[f][s] = true;
        dirty[f][dirty_count[f]++] = s;
    }
}

// The target that the row entry of s on byte b stands for.
RowEntry decoded(int f, StateIndex s, int b) { return plain_rows[f][s * ROW + b]; }

// The state that code c leads to from s by the DFA's own definition, when
// it exists already: the kernel is built and looked up, reversed as
// state_for_kernel would store it, and nothing is created.
StateIndex pure_target(StateIndex s, CharCode c) {
    static NodeIndex kernel[MAX_NODES];
    int n = 0;
    for (const NodeIndex* k = &list_pool[state_table[s].closure]; *k != NO_NODE; ++k) {
        if (node_matches(c, *k)) kernel[n++] = *k;
    }
    std::reverse(kernel, kernel + n);
    kernel[n] = NO_NODE;
    return find_state(kernel);
}

bool leads_to(StateIndex s, CharCode c, StateIndex t) { return pure_target(s, c) == t; }

// The target of s on double-byte class k, memoised; NO_STATE when it is
// not known and would be a state not built yet.
StateIndex dbyte_target(StateIndex s, int k) {
    RowEntry& memo = dbyte_rows[s][k];
    if (memo == ROW_UNKNOWN) {
        const StateIndex t = pure_target(s, static_cast<CharCode>(dclass_first[k]));
        if (t == NO_STATE) return NO_STATE;
        memo = t * ROW;
    }
    return static_cast<StateIndex>(memo / ROW);
}

// Which lead bytes start only characters that keep a loop: once the cache
// is full, lead_loops[L] is set when every class of codes L * 256 .. L *
// 256 + 255 passes keeps(class). Returns whether any lead does.
template <class Keeps>
bool find_lead_loops(bool* lead_loops, Keeps keeps) {
    std::fill_n(lead_loops, ROW, false);
    if (!cache_full) return false;
    static int failing_before[MAX_DCLASSES + 1];  // classes failing among the first k
    failing_before[0] = 0;
    for (int k = 0; k < dclass_count; ++k) failing_before[k + 1] = failing_before[k] + (keeps(k) ? 0 : 1);
    bool any = false;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (!is_lead_byte(static_cast<std::uint8_t>(lead))) continue;
        const int lo = dclass[(lead << 8) - DBYTE_FIRST], hi = dclass[(lead << 8 | 0xFF) - DBYTE_FIRST];
        lead_loops[lead] = failing_before[hi + 1] == failing_before[lo];
        any = any || lead_loops[lead];
    }
    return any;
}

// Once nothing is recorded any more, a byte not met yet in s may be
// skipped when it keeps the loop; it is remembered as a step would.
void fill_loop_bytes(int f, StateIndex s, StateIndex t) {
    RowEntry* row = &byte_rows[f][s * ROW];
    for (int b = 0; b < ROW; ++b) {
        if (row[b] != ROW_UNKNOWN || !leads_to(s, static_cast<CharCode>(b), t)) continue;
        row[b] = plain_rows[f][s * ROW + b] = t * ROW;
        RowEntry& other = byte_rows[1 - f][s * ROW + b];
        if (!is_letter(static_cast<std::uint8_t>(b)) && other == ROW_UNKNOWN) {
            other = plain_rows[1 - f][s * ROW + b] = t * ROW;
        }
    }
}

// Restores the plain targets of s's loop entries.
void clear_accel(int f, StateIndex s) {
    if (accel[f][s].on) {
        std::memcpy(&byte_rows[f][s * ROW], &plain_rows[f][s * ROW], ROW * sizeof(RowEntry));
    }
    accel[f][s].on = false;
}

// Drops the skipping of s, which was set up from memos that are gone, and
// has s analysed afresh before it is scanned again.
void forget_accel(int f, StateIndex s) {
    clear_accel(f, s);
    mark_dirty(f, s);
}

constexpr int MAX_CLUSTER = 8;

// Failing a loop of one or two states, the states that s reaches on the
// bytes met so far and that accept what s accepts form a cluster: however a
// skipped run moves among them, a line that ends inside it is answered
// alike. Sets s up to skip over the bytes that stay in its cluster.
void analyse_cluster(int f, StateIndex s) {
    Accel& a = accel[f][s];
    static bool member[MAX_STATES];
    StateIndex c[MAX_CLUSTER];
    int n = 0;
    c[n++] = s;
    member[s] = true;
    const std::uint16_t accept = state_table[s].accept;
    auto consider = [&](RowEntry e) {
        if (e < 0 || n == MAX_CLUSTER) return;
        const auto y = static_cast<StateIndex>(e / ROW);
        if (!member[y] && state_table[y].accept == accept) member[y] = true, c[n++] = y;
    };
    for (int i = 0; i < n; ++i) {
        for (int b = 0; b < ROW; ++b) consider(plain_rows[f][c[i] * ROW + b]);
        if (cache_full) {
            for (int k = 0; k < dclass_count; ++k) consider(dbyte_rows[c[i]][k]);
        }
    }
    if (cache_full) {
        // Bytes not met yet in a member that keep the cluster are
        // remembered as a step would remember them.
        for (int i = 0; i < n; ++i) {
            RowEntry* row = &byte_rows[f][c[i] * ROW];
            for (int b = 0; b < ROW; ++b) {
                if (row[b] != ROW_UNKNOWN) continue;
                const StateIndex y = pure_target(c[i], static_cast<CharCode>(b));
                if (y == NO_STATE || !member[y]) continue;
                row[b] = plain_rows[f][c[i] * ROW + b] = y * ROW;
                RowEntry& other = byte_rows[1 - f][c[i] * ROW + b];
                if (!is_letter(static_cast<std::uint8_t>(b)) && other == ROW_UNKNOWN) {
                    other = plain_rows[1 - f][c[i] * ROW + b] = y * ROW;
                }
            }
        }
    }
    bool lead_loops[ROW] = {};
    const int closure_work = n * dclass_count;
    const bool some_leads = closure_work <= 50000 && find_lead_loops(lead_loops, [&](int k) {
        for (int i = 0; i < n; ++i) {
            const StateIndex y = dbyte_target(c[i], k);
            if (y == NO_STATE || !member[y]) return false;
        }
        return true;
    });
    const bool leads = !some_leads;
    int escapes = 0;
    std::memset(a.nibbles, 0, sizeof a.nibbles);
    for (int b = 0; b < ROW; ++b) {
        const bool lead = is_lead_byte(static_cast<std::uint8_t>(b));
        bool stays = !lead || lead_loops[b];
        bool known = !lead;  // lead bytes are escapes only until the cache fills
        for (int i = 0; i < n && stays && !lead; ++i) {
            const RowEntry e = plain_rows[f][c[i] * ROW + b];
            stays = e >= 0 && member[e / ROW];
            known = e >= 0;
        }
        if (stays) continue;
        std::uint8_t& m = a.nibbles[b >> 7][b & 15];
        m = static_cast<std::uint8_t>(m | 1u << ((b >> 4) & 7));
        if (known) ++escapes;
    }
    if (escapes <= MAX_ESCAPE_BYTES) {
        a.on = a.cluster = true;
        a.leads = leads;
        a.line_end_only = line_end_only(a);
        RowEntry* row = &byte_rows[f][s * ROW];
        for (int b = 0; b < ROW; ++b) {
            if (row[b] >= 0 && member[row[b] / ROW] && !(a.nibbles[b >> 7][b & 15] >> ((b >> 4) & 7) & 1)) {
                row[b] = ROW_ACCEL;
            }
        }
    }
    for (int i = 0; i < n; ++i) member[c[i]] = false;
}

void analyse(int f, StateIndex s) {
    Accel& a = accel[f][s];
    if (!have_ssse3) return;
    if (a.disabled) {
        // Skips were short while the state was still meeting new bytes;
        // once it knows more of them, they may be long.
        if (known_bytes(f, s) < a.known_at_disable + 8) return;
        a.disabled = false;
        a.triggers = a.skipped = 0;
    }
    clear_accel(f, s);
    a.cluster = a.line_end_only = false;
    RowEntry* row = &byte_rows[f][s * ROW];
    // The partner: the commonest target among the bytes met so far.
    static int votes[MAX_STATES];
    static StateIndex voted[ROW];
    int nvoted = 0;
    StateIndex t = s;
    int best = 0;
    for (int b = 0; b < ROW; ++b) {
        const RowEntry e = row[b];
        if (e < 0) continue;
        const auto x = static_cast<StateIndex>(e / ROW);
        if (votes[x]++ == 0) voted[nvoted++] = x;
        if (votes[x] > best || (votes[x] == best && x == s)) best = votes[x], t = x;
    }
    for (int i = 0; i < nvoted; ++i) votes[voted[i]] = 0;
    // A loop back to s itself may break on fewer of the bytes met so far
    // than the loop through the commonest target.
    auto breaks = [&](StateIndex to) {
        int n = 0;
        for (int b = 0; b < ROW; ++b) {
            if (row[b] >= 0 && !(row[b] == to * ROW && decoded(f, to, b) == s * ROW)) ++n;
        }
        return n;
    };
    if (t != s && breaks(s) <= breaks(t)) t = s;
    a.partner = t;
    a.same_accept = state_table[s].accept == state_table[t].accept;
    if (cache_full) {
        fill_loop_bytes(f, s, t);
        if (t != s) fill_loop_bytes(f, t, s);
    }
    bool lead_loops[ROW] = {};
    int closure_len = 0;
    for (const NodeIndex* k = &list_pool[state_table[s].closure]; *k != NO_NODE; ++k) ++closure_len;
    a.leads = !(closure_len * dclass_count <= 50000 && find_lead_loops(lead_loops, [&](int k) {
        return dbyte_target(s, k) == t && dbyte_target(t, k) == s;
    }));
    int escapes = 0;
    std::memset(a.nibbles, 0, sizeof a.nibbles);
    for (int b = 0; b < ROW; ++b) {
        const bool loop = is_lead_byte(static_cast<std::uint8_t>(b))
                              ? lead_loops[b]
                              : row[b] == t * ROW && decoded(f, t, b) == s * ROW;
        if (loop) continue;
        std::uint8_t& n = a.nibbles[b >> 7][b & 15];
        n = static_cast<std::uint8_t>(n | 1u << ((b >> 4) & 7));
        if (row[b] >= 0) ++escapes;  // bytes not met yet are rare ones
    }
    // A state that leaves on many of the bytes it has met gains nothing
    // from skipping.
    if (escapes > MAX_ESCAPE_BYTES) {
        analyse_cluster(f, s);
        return;
    }
    a.on = true;
    a.line_end_only = line_end_only(a);
    for (int b = 0; b < ROW; ++b) {
        if (!is_lead_byte(static_cast<std::uint8_t>(b)) && row[b] == t * ROW && decoded(f, t, b) == s * ROW) {
            row[b] = ROW_ACCEL;
        }
    }
}

void analyse_dirty(int f) {
    if (cache_full && !analysed_full) {
        // Double-byte characters may now be skipped too: every state gets
        // another chance.
        analysed_full = true;
        for (StateIndex s = 0; s < state_count; ++s) {
            for (int g = 0; g < 2; ++g) {
                accel[g][s].disabled = false;
                accel[g][s].triggers = accel[g][s].skipped = 0;
                mark_dirty(g, s);
            }
        }
    }
    for (int i = 0; i < dirty_count[f]; ++i) {
        is_dirty[f][dirty[f][i]] = false;
        analyse(f, dirty[f][i]);
    }
    dirty_count[f] = 0;
}

void disable_accel(int f, StateIndex s) {
    clear_accel(f, s);
    accel[f][s].disabled = true;
    accel[f][s].known_at_disable = known_bytes(f, s);
}

// Returns the first escape at or after p that starts a character; p starts a
// character and is no escape. Aligned loads never cross into a page past the
// text's NUL, which is always an escape; the bytes that share the NUL's
// sixteen are read but never used, which AddressSanitizer cannot tell apart
// from an overrun, so it does not instrument this function.
[[gnu::target("ssse3"), gnu::no_sanitize_address]] const std::uint8_t* accel_skip(const std::uint8_t* p, const Accel& a) {
    const std::uint8_t* const from = p;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto* chunk = reinterpret_cast<const std::uint8_t*>(addr & ~std::uintptr_t{15});
    unsigned valid = 0xFFFFu << (addr & 15);
    const __m128i low_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.nibbles[0]));
    const __m128i high_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.nibbles[1]));
    const __m128i bit_table = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i nibble = _mm_set1_epi8(15);
    for (;; chunk += 16, valid = 0xFFFFu) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(chunk));
        const __m128i lo_nib = _mm_and_si128(x, nibble);
        const __m128i upper = _mm_cmplt_epi8(x, _mm_setzero_si128());  // bytes 0x80-0xFF
        const __m128i lo = _mm_or_si128(_mm_and_si128(upper, _mm_shuffle_epi8(high_table, lo_nib)),
                                        _mm_andnot_si128(upper, _mm_shuffle_epi8(low_table, lo_nib)));
        const __m128i hi = _mm_shuffle_epi8(bit_table, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
        const __m128i miss = _mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128());
        unsigned bits = ~static_cast<unsigned>(_mm_movemask_epi8(miss)) & valid & 0xFFFFu;
        // Nothing past the NUL, which is itself an escape: the bytes there
        // (read, never used) leave no trace in what is returned.
        const auto nul = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128()))) & valid;
        if (nul != 0) bits &= ~(at_and_above_lowest(nul) << 1);
        while (bits != 0) {
            const std::uint8_t* q = chunk + __builtin_ctz(bits);
            bits &= bits - 1;
            if (!a.leads) {
                // Lead bytes were skipped: q may be the second byte of a pair.
                std::size_t leads = 0;
                for (const std::uint8_t* r = q; r > from && is_lead_byte(r[-1]); --r) ++leads;
                if (leads & 1) {
                    if (*q == 0) return q - 1;  // a lead byte before the NUL
                    continue;
                }
            }
            return q;
        }
    }
}

// The first newline or NUL at or after p that starts a character, for a
// loop that nothing else breaks; the C library's own search finds them.
const std::uint8_t* skip_to_line_end(const std::uint8_t* p) {
    const std::uint8_t* const from = p;
    for (;;) {
        const auto* q = reinterpret_cast<const std::uint8_t*>(strchrnul(reinterpret_cast<const char*>(p), 0x0A));
        std::size_t leads = 0;
        for (const std::uint8_t* r = q; r > from && is_lead_byte(r[-1]); --r) ++leads;
        if ((leads & 1) == 0) return q;
        if (*q == 0) return q - 1;  // a lead byte before the NUL
        p = q + 1;                  // the newline is the second byte of a pair
    }
}

// The state of a pair after the characters of [p, q): the partner after an
// odd number. Not counted when the loop ends the line in either state alike.
[[gnu::noinline]] RowEntry pair_end(const std::uint8_t* p, const std::uint8_t* q, StateIndex s, const Accel& a) {
    if (a.same_accept && (*q == 0x0A || *q == 0 || (is_lead_byte(*q) && q[1] == 0))) return s * ROW;
    std::size_t chars = 0;
    while (p < q) {
        p += is_lead_byte(*p) ? 2 : 1;
        ++chars;
    }
    return (chars & 1 ? a.partner : s) * ROW;
}

// The state after the characters of [p, q), which all stay in the cluster
// of the state off: any member when the line ends at q, since they accept
// alike; otherwise the steps are taken again from the plain rows, where
// every one of them is known.
[[gnu::noinline]] RowEntry cluster_end(const std::uint8_t* p, const std::uint8_t* q, RowEntry off, int f) {
    if (*q == 0x0A || *q == 0 || (is_lead_byte(*q) && q[1] == 0)) return off;
    const RowEntry* plain = plain_rows[f];
    while (p < q) {
        if (is_lead_byte(*p)) {
            off = dbyte_rows[off / ROW][dclass[(p[0] << 8 | p[1]) - DBYTE_FIRST]];
            p += 2;
        } else {
            off = plain[off + *p];
            ++p;
        }
    }
    return off;
}

// Enters the cached transition of s on byte b into the rows of both
// settings, since a cached target serves both.
void record_cached(StateIndex s, std::uint8_t b, StateIndex t) {
    const int at = s * ROW + b;
    byte_rows[0][at] = byte_rows[1][at] = t * ROW;
    plain_rows[0][at] = plain_rows[1][at] = t * ROW;
    mark_dirty(0, s);
    mark_dirty(1, s);
}

[[gnu::noinline]] RowEntry single_step(RowEntry off, std::uint8_t b, int f) {
    const auto s = static_cast<StateIndex>(off / ROW);
    if (!cache_full) {
        StateIndex t = cache_lookup(s, b);
        if (t == NO_STATE) {
            t = compute_transition(s, b);
            if (t == NO_STATE) return ROW_GAVE_UP;
            cache_insert(s, b, t);
        }
        record_cached(s, b, t);
        return t * ROW;
    }
    const StateIndex target = compute_transition(s, b);
    if (target == NO_STATE) return ROW_GAVE_UP;
    const RowEntry t = target * ROW;
    byte_rows[f][off + b] = plain_rows[f][off + b] = t;
    mark_dirty(f, s);
    if (!is_letter(b)) {
        byte_rows[1 - f][off + b] = plain_rows[1 - f][off + b] = t;
        mark_dirty(1 - f, s);
    }
    return t;
}

[[gnu::noinline]] RowEntry dbyte_step(RowEntry off, CharCode c) {
    const auto s = static_cast<StateIndex>(off / ROW);
    RowEntry& memo = dbyte_rows[s][dclass[c - DBYTE_FIRST]];
    if (!cache_full) {
        // A cached double-byte transition is the computed one: codes of
        // two bytes are never folded.
        if (cache_holds_dbyte(s, c)) {
            if (memo == ROW_UNKNOWN) memo = cache_lookup(s, c) * ROW;
            return memo;
        }
        const StateIndex t = memo != ROW_UNKNOWN ? static_cast<StateIndex>(memo / ROW) : compute_transition(s, c);
        if (t == NO_STATE) return ROW_GAVE_UP;
        cache_insert(s, c, t);
        dbyte_rows[s][dclass[c - DBYTE_FIRST]] = t * ROW;
        return t * ROW;
    }
    if (memo != ROW_UNKNOWN) return memo;
    const StateIndex target = compute_transition(s, c);
    if (target == NO_STATE) return ROW_GAVE_UP;
    const RowEntry t = target * ROW;
    dbyte_rows[s][dclass[c - DBYTE_FIRST]] = t;
    mark_dirty(0, s);
    mark_dirty(1, s);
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
    dirty_count[0] = dirty_count[1] = 0;
    analysed_full = false;
    if (template_row[0] != ROW_END) init_template();
}

void fast_new_state(StateIndex n) {
    if (template_row[0] != ROW_END) init_template();
    for (int f = 0; f < 2; ++f) {
        std::memcpy(&byte_rows[f][n * ROW], template_row, sizeof template_row);
        std::memcpy(&plain_rows[f][n * ROW], template_row, sizeof template_row);
    }
    if (dclass_epoch == set_epoch) clear_dbyte_row(n);
    for (int f = 0; f < 2; ++f) {
        accel[f][n] = Accel{};
        is_dirty[f][n] = false;
        mark_dirty(f, n);
    }
}

StateIndex next_state(StateIndex s, CharCode c) {
    StateIndex t = cache_lookup(s, c);
    if (t == NO_STATE) {
        t = compute_transition(s, c);
        if (t == NO_STATE || cache_full) return t;
        cache_insert(s, c, t);
        // The rows must know every cached byte: once the cache is full a
        // row miss is computed afresh, and a letter computed under the other
        // setting may differ from what was cached.
        if (c < ROW) record_cached(s, static_cast<std::uint8_t>(c), t);
    }
    return t;
}

#ifdef SIFTDLL_TESTING
bool testing_only_plain_scan;

int testing_only_accel(int f, StateIndex s) {
    const Accel& a = accel[f][s];
    return (a.on ? 1 : 0) | (a.leads ? 2 : 0) | (a.disabled ? 4 : 0) | (a.partner != s ? 8 : 0) | (a.cluster ? 16 : 0);
}

// The scan as defined, one cache lookup per character and nothing else: the
// reference that the tables above must agree with.
std::uint16_t plain_scan(const std::uint8_t* p) {
    std::uint16_t mask = 0;
    StateIndex s = 0;
    while (*p != 0) {
        CharCode c = *p;
        if (is_lead_byte(*p)) {
            if (p[1] == 0) break;
            c = static_cast<CharCode>(p[0] << 8 | p[1]);
            ++p;
        } else if (*p == 0x0A) {
            mask |= state_table[s].accept;
            s = 0;
            ++p;
            continue;
        }
        s = next_state(s, c);
        if (s == NO_STATE) return 0;
        ++p;
    }
    return static_cast<std::uint16_t>(mask | state_table[s].accept);
}
#endif

// Invariants: p is at the first byte of a character; off is the row of the
// state reached from state 0 over the characters of the current line
// before p.
std::uint16_t scan_text(const std::uint8_t* text, const std::uint8_t* start) {
    (void)text;
#ifdef SIFTDLL_TESTING
    if (testing_only_plain_scan) return plain_scan(start);
#endif
    ensure_dclasses();
    const int f = lib.ignore_case != 0 ? 1 : 0;
    if (dirty_count[f] != 0 || (cache_full && !analysed_full)) analyse_dirty(f);
    const RowEntry* rows = byte_rows[f];
    const DfaState* states = state_table;
    std::uint16_t mask = 0;
    RowEntry off = 0;
    const std::uint8_t* p = start;
    for (;;) {
        const RowEntry t = rows[off + *p];
        if (t >= 0) {
            off = t;
            ++p;
            continue;
        }
        if (t == ROW_LEAD) {
            if (p[1] == 0) break;
            const auto c = static_cast<CharCode>(p[0] << 8 | p[1]);
            const RowEntry d = dbyte_rows[off / ROW][dclass[c - DBYTE_FIRST]];
            off = cache_full && d >= 0 ? d : dbyte_step(off, c);
            if (off < 0) return 0;
            p += 2;
        } else if (t == ROW_NEWLINE) {
            mask |= states[off / ROW].accept;
            off = 0;
            ++p;
            if (dirty_count[f] != 0) [[unlikely]] analyse_dirty(f);
        } else if (t == ROW_ACCEL) {
            const auto s = static_cast<StateIndex>(off / ROW);
            Accel& a = accel[f][s];
            const std::uint8_t* q = a.line_end_only ? skip_to_line_end(p) : accel_skip(p, a);
            if (a.cluster) {
                off = cluster_end(p, q, off, f);
            } else if (a.partner != s) {
                off = pair_end(p, q, s, a);
            }
            a.skipped += static_cast<std::uint32_t>(q - p);
            if (++a.triggers == 256 && a.skipped < 256 * 6) disable_accel(f, s);
            p = q;
        } else if (t == ROW_END) {
            break;
        } else {
            off = single_step(off, *p, f);
            if (off < 0) return 0;
            ++p;
        }
    }
    return static_cast<std::uint16_t>(mask | states[off / ROW].accept);
}

}  // namespace sift
