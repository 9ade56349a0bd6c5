// Acceleration: the analysis of which states may skip runs of bytes, and the
// skipping itself.
//
// In many states almost every character leads to the same state: back to
// itself in the state after ".*" waiting for a rare first letter or in the
// dead state of an anchored pattern that failed; or, since a kernel list is
// stored reversed, to a partner state that leads back in turn, as the two
// states of a matched line's ".*" tail do. For such a state (or pair) the
// bytes that break the loop (its escapes: the newline and the NUL always
// among them) are few, and the scanner skips to the next one sixteen bytes
// at a time; in a pair, the number of characters skipped tells which of the
// two it ends in. Failing a pair, the states reached that accept alike form
// a cluster, skipped over as one. A skipped byte is a loop step whose row
// entry is known, so it is a cached transition or the cache is full:
// skipping changes nothing that a step would have recorded. Double-byte
// characters are skipped where every class of codes of their lead byte keeps
// the loop, and a skip may start on such a lead byte too; then a candidate
// escape that turns out to be the second byte of a pair is passed over. While the cache has room, only a loop of one or two
// states skips them, and it enters each skipped character that the cache
// lacks as a step would (record_self_skip for a state alone, record_run for
// a pair); once the cache is full nothing is
// recorded and clusters skip them too. A state whose skips stay short is not
// accelerated again until it has met more bytes.
//
// What this leaves to the loop while the cache fills: a matched line's tail.
// Under W7 its five accepting states change every one to three characters (a
// letter or hiragana leads to one of them, any other character to a pair that
// alternates), and of the first 260 KB of the Japanese corpus, read before
// the cache is full, the loop steps about 206 KB one character at a time,
// against a tenth of the bytes once it is full. A skip would have to enter
// each pair the cache lacks under the state a step would be in, and a test of
// every member's bitmap does not spare that: only 2 of the 166 KB of those
// tails hold no character that some accepting state still lacks (counted in
// an instrumented build). PERF: a walk over the tails that finds character
// starts sixteen bytes at a time and takes either kind of step without a
// branch read the first 1 MiB under W7 at 0.85 to 0.89 times the loop's speed
// in three alternating runs of
// siftbench-micro --benchmark_filter='CorpusCold/W7/1048576$'; callgrind
// counts 18.3 against 13.3 million instructions and 100 against 93 thousand
// mispredicted branches for that scan. PERF: a walk that gives the accepting
// states lanes of sixteen-byte maps, one map per byte and per double-byte
// code (the lane of each member's cached target, or a sentinel), applies a
// block's maps with byte shuffles and hands a block that meets the sentinel
// back to the loop, is no faster either: it walked 215 of the first 256 KiB
// (670 blocks handed back), yet that scan took 1.07 times as long as the
// loop's in three runs of 300 cold calls of the two builds alternating in
// one process, and with the walk built in but never entered, 1.00 to 1.02
// times.
//
// Skipping needs SSSE3 for its nibble lookups; where the processor lacks it,
// or the scratch's VectorLevel is none, no state is analysed and the loop
// steps through every byte (tests/exact runs that path too).
//
// When the skipping goes stale. Accel of a state is derived from its rows,
// its partner's or cluster's rows (the escapes, and a cluster's settling
// bytes) and, once the cache is full, their double-byte memos. It is stale when the memos are cleared: build_dclasses
// drops it with forget_accel. It is merely out of date when rows gain entries
// or the cache fills: mark_dirty and analyse_dirty have it redone.
// rows_new_state gives a new state none, and the rows' reset empties the
// lists of states to analyse.
//
// PERF: over 1 MiB of ASCII lines, skipping reads 2.26 GB/s where stepping
// reads 0.39 GB/s for an anchored pattern that fails on every line, and
// 2.19 against 0.40 GB/s for W4, in one run of
// siftbench-micro --benchmark_filter='ScanAtVectorLevel'.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "match/match.h"
#include "match/rows.h"

namespace sift {

namespace {

// A state that leaves on more of the bytes it has met than this gains
// nothing from skipping: the escape test would stop it every few bytes. The
// nibble tables can hold any set, so this is a choice, not a limit: a third
// of the 256 byte values, above which a line rarely holds a long run.
constexpr int MAX_ESCAPE_BYTES = 80;
// A cluster holds at most this many states, so that its analysis walks a
// bounded number of rows.
constexpr int MAX_CLUSTER = 8;
// The double-byte part of an analysis walks closure lists once per class and
// state; above this many steps it is skipped and lead bytes stay escapes, so
// that one analysis never costs more than a few thousand scanned characters.
constexpr int MAX_CLOSURE_WORK = 50000;
// Skipping is judged after this many skips of one state...
constexpr std::uint32_t TRIAL_SKIPS = 256;
// ...and given up when they averaged fewer bytes than this: a skip's setup
// costs about as much as stepping this many bytes.
constexpr std::uint32_t MIN_BYTES_PER_SKIP = 6;
// A state whose skipping was given up is analysed again once it knows this
// many more bytes: a skip that was short while new bytes kept breaking it may
// be long once they are known.
constexpr int RETRY_AFTER_NEW_BYTES = 8;
// A state is first analysed once it has learnt this many transitions, and
// again each time it has doubled them. Most states of a large set are met on
// a few characters only before the tables run full and the host compiles
// the set anew; analysing them (a few thousand steps' worth each) cost more
// than all their scanning. A state where the scanner stays long enough for
// skipping to pay meets many distinct characters, and the doubling bounds
// the analyses of one state by about ten.
constexpr std::uint16_t FIRST_ANALYSIS = 16;
// An analysis costs about as much as scanning this many bytes (it walks a
// few rows of 256 entries and every double-byte class), and a set analyses
// only as much as the bytes it has scanned pay for. A large set that runs
// out of room every few lines, and is compiled anew, scans too little in
// each life to earn an analysis that would pay for itself; a set that
// lives long earns them all, a few kilobytes late.
constexpr std::int64_t ANALYSIS_COST = 4096;

// Puts s on the list of states to analyse under setting f before the next
// line, whatever it has learnt.
void mark_dirty(Scratch& sc, int f, StateIndex s) {
    AccelTables& t = sc.accel;
    if (!t.is_dirty[f][s]) {
        t.is_dirty[f][s] = true;
        t.dirty[f][t.dirty_count[f]++] = s;
    }
}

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

// The state that code c leads to from s by the DFA's own definition, when
// it exists already: the kernel is built and looked up, reversed as
// state_for_kernel would store it, and nothing is created.
StateIndex pure_target(Scratch& sc, StateIndex s, CharCode c) {
    StateIndex known;
    if (memo_find(sc, s, c, known)) return known;
    NodeIndex* const kernel = sc.work_kernel;
    int n = 0;
    const std::int16_t abort = sc.abort;
    for (const NodeIndex* k = &sc.list_pool[sc.states[s].closure]; *k != NO_NODE; ++k) {
        if (node_matches(sc, c, *k)) kernel[n++] = *k;
    }
    if (sc.abort != abort) {
        // A node of no consuming type: a step from s gives up there, but
        // the analysis is no step and leaves the code as it was.
        sc.abort = abort;
        return NO_STATE;
    }
    std::reverse(kernel, kernel + n);
    kernel[n] = NO_NODE;
    const StateIndex t = find_state(sc, kernel);
    if (t != NO_STATE) memo_note(sc, s, c, t);
    return t;
}

bool leads_to(Scratch& sc, StateIndex s, CharCode c, StateIndex t) { return pure_target(sc, s, c) == t; }

// The target of s on double-byte class k, memoised; NO_STATE when it is
// not known and would be a state not built yet.
StateIndex dbyte_target(Scratch& sc, StateIndex s, int k) {
    RowEntry& memo = dbyte_memo(sc, s, k);
    if (memo == ROW_UNKNOWN) {
        const StateIndex t = pure_target(sc, s, static_cast<CharCode>(sc.rows.dclass_first[k]));
        if (t == NO_STATE) return NO_STATE;
        memo = t * ROW;
    }
    return static_cast<StateIndex>(memo / ROW);
}

// Which lead bytes start only characters that keep a loop: lead_loops[L] is
// set when every class of codes L * 256 .. L * 256 + 255 passes
// keeps(class). Before the cache is full only a caller that enters the
// skipped characters into the cache (cold) may ask. Returns whether any lead
// does.
template <class Keeps>
bool find_lead_loops(Scratch& sc, bool* lead_loops, bool cold, Keeps keeps) {
    std::fill_n(lead_loops, ROW, false);
    if (!sc.cache_full && !cold) return false;
    int* const failing_before = sc.accel.failing_before;  // classes failing among the first k
    failing_before[0] = 0;
    for (int k = 0; k < sc.rows.dclass_count; ++k) failing_before[k + 1] = failing_before[k] + (keeps(k) ? 0 : 1);
    bool any = false;
    const std::uint16_t* const dclass = sc.rows.dclass;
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
void fill_loop_bytes(Scratch& sc, int f, StateIndex s, StateIndex t) {
    const RowEntry* row = &sc.rows.byte_rows[f][s * ROW];
    for (int b = 0; b < ROW; ++b) {
        if (row[b] != ROW_UNKNOWN || !leads_to(sc, s, static_cast<CharCode>(b), t)) continue;
        learn_byte(sc, f, s, static_cast<std::uint8_t>(b), t, OtherSetting::if_unknown);
    }
}

// Restores the plain targets of s's loop entries.
void clear_accel(Scratch& sc, int f, StateIndex s) {
    Accel& a = sc.accel.accel[f][s];
    if (a.on) restore_plain_row(sc, f, s);
    a.on = false;
}

void set_escape(Accel& a, int b) {
    std::uint8_t& n = a.nibbles[b >> 7][b & 15];
    n = static_cast<std::uint8_t>(n | 1u << ((b >> 4) & 7));
}

bool is_escape(const Accel& a, int b) { return (a.nibbles[b >> 7][b & 15] >> ((b >> 4) & 7) & 1) != 0; }

// Failing a loop of one or two states, the states that s reaches on the
// bytes met so far and that accept what s accepts form a cluster: however a
// skipped run moves among them, a line that ends inside it is answered
// alike. Sets s up to skip over the bytes that stay in its cluster.
void analyse_cluster(Scratch& sc, int f, StateIndex s) {
    Accel& a = sc.accel.accel[f][s];
    bool* const member = sc.accel.member;
    const int dclass_count = sc.rows.dclass_count;
    StateIndex c[MAX_CLUSTER];
    int n = 0;
    c[n++] = s;
    member[s] = true;
    const std::uint16_t accept = sc.states[s].accept;
    auto consider = [&](RowEntry e) {
        if (e < 0 || n == MAX_CLUSTER) return;
        const auto y = static_cast<StateIndex>(e / ROW);
        if (!member[y] && sc.states[y].accept == accept) member[y] = true, c[n++] = y;
    };
    for (int i = 0; i < n; ++i) {
        for (int b = 0; b < ROW; ++b) consider(plain_entry(sc, f, c[i], b));
        if (sc.cache_full) {
            for (int k = 0; k < dclass_count; ++k) consider(dbyte_memo(sc, c[i], k));
        }
    }
    if (sc.cache_full) {
        // Bytes not met yet in a member that keep the cluster are
        // remembered as a step would remember them.
        for (int i = 0; i < n; ++i) {
            const RowEntry* row = &sc.rows.byte_rows[f][c[i] * ROW];
            for (int b = 0; b < ROW; ++b) {
                if (row[b] != ROW_UNKNOWN) continue;
                const StateIndex y = pure_target(sc, c[i], static_cast<CharCode>(b));
                if (y == NO_STATE || !member[y]) continue;
                learn_byte(sc, f, c[i], static_cast<std::uint8_t>(b), y, OtherSetting::if_unknown);
            }
        }
    }
    bool lead_loops[ROW] = {};
    const int closure_work = n * dclass_count;
    const bool some_leads = closure_work <= MAX_CLOSURE_WORK && find_lead_loops(sc, lead_loops, false, [&](int k) {
        for (int i = 0; i < n; ++i) {
            const StateIndex y = dbyte_target(sc, c[i], k);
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
            const RowEntry e = plain_entry(sc, f, c[i], b);
            stays = e >= 0 && member[e / ROW];
            known = e >= 0;
        }
        if (stays) continue;
        set_escape(a, b);
        if (known) ++escapes;
    }
    // Whatever the loop of s and its partner was set to do, a cluster ends
    // its skips by its own rule (cluster_end), never by record_run's count
    // of the characters between two states.
    a.records = false;
    if (escapes <= MAX_ESCAPE_BYTES) {
        std::memset(a.settles, 0, sizeof a.settles);
        for (int b = 0; b < ROW; ++b) {
            if (is_escape(a, b) || is_lead_byte(static_cast<std::uint8_t>(b))) continue;
            const RowEntry e = plain_entry(sc, f, s, b);
            bool one = true;
            for (int i = 1; i < n && one; ++i) one = plain_entry(sc, f, c[i], b) == e;
            if (one) a.settles[b >> 3] = static_cast<std::uint8_t>(a.settles[b >> 3] | 1u << (b & 7));
        }
        save_plain_row(sc, f, s);
        a.on = a.cluster = true;
        a.leads = leads;
        a.line_end_only = line_end_only(a);
        const RowEntry* row = &sc.rows.byte_rows[f][s * ROW];
        for (int b = 0; b < ROW; ++b) {
            if (is_lead_byte(static_cast<std::uint8_t>(b)) ? lead_loops[b]
                                                           : row[b] >= 0 && member[row[b] / ROW] && !is_escape(a, b)) {
                mark_loop_step(sc, f, s, b);
            }
        }
    }
    for (int i = 0; i < n; ++i) member[c[i]] = false;
}

void analyse(Scratch& sc, int f, StateIndex s) {
    Accel& a = sc.accel.accel[f][s];
    if (!sc.vectors.ssse3) return;
    if (a.disabled) {
        if (known_bytes(sc, f, s) < a.known_at_disable + RETRY_AFTER_NEW_BYTES) return;
        a.disabled = false;
        a.triggers = a.skipped = 0;
    }
    clear_accel(sc, f, s);
    a.cluster = a.line_end_only = a.records = false;
    const RowEntry* row = &sc.rows.byte_rows[f][s * ROW];
    // The partner: the commonest target among the bytes met so far.
    int* const votes = sc.accel.votes;
    StateIndex voted[ROW];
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
            if (row[b] >= 0 && !(row[b] == to * ROW && plain_entry(sc, f, to, b) == s * ROW)) ++n;
        }
        return n;
    };
    if (t != s && breaks(s) <= breaks(t)) t = s;
    a.partner = t;
    a.same_accept = sc.states[s].accept == sc.states[t].accept;
    if (sc.cache_full) {
        fill_loop_bytes(sc, f, s, t);
        if (t != s) fill_loop_bytes(sc, f, t, s);
    }
    bool lead_loops[ROW] = {};
    int closure_len = 0;
    for (const NodeIndex* k = &sc.list_pool[sc.states[s].closure]; *k != NO_NODE; ++k) ++closure_len;
    a.leads = !(closure_len * sc.rows.dclass_count <= MAX_CLOSURE_WORK &&
                find_lead_loops(sc, lead_loops, true, [&](int k) {
                    return dbyte_target(sc, s, k) == t && dbyte_target(sc, t, k) == s;
                }));
    a.records = !a.leads && !sc.cache_full;
    int escapes = 0;
    std::memset(a.nibbles, 0, sizeof a.nibbles);
    for (int b = 0; b < ROW; ++b) {
        const bool loop = is_lead_byte(static_cast<std::uint8_t>(b))
                              ? lead_loops[b]
                              : row[b] == t * ROW && plain_entry(sc, f, t, b) == s * ROW;
        if (loop) continue;
        set_escape(a, b);
        if (row[b] >= 0) ++escapes;  // bytes not met yet are rare ones
    }
    if (escapes > MAX_ESCAPE_BYTES) {
        analyse_cluster(sc, f, s);
        return;
    }
    save_plain_row(sc, f, s);
    a.on = true;
    a.line_end_only = line_end_only(a);
    // A skip may start on a lead byte of the loop too, so that a line of
    // double-byte characters alone is skipped as well.
    for (int b = 0; b < ROW; ++b) {
        if (is_lead_byte(static_cast<std::uint8_t>(b)) ? lead_loops[b]
                                                       : row[b] == t * ROW && plain_entry(sc, f, t, b) == s * ROW) {
            mark_loop_step(sc, f, s, b);
        }
    }
}

void disable_accel(Scratch& sc, int f, StateIndex s) {
    clear_accel(sc, f, s);
    Accel& a = sc.accel.accel[f][s];
    a.disabled = true;
    a.known_at_disable = known_bytes(sc, f, s);
}

// The bits of the lead bytes among the sixteen bytes of x: 0x81-0x9F and
// 0xE0-0xFC, compared as signed bytes.
[[gnu::target("ssse3")]] unsigned lead_mask(__m128i x) {
    const __m128i low = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-128)), _mm_cmplt_epi8(x, _mm_set1_epi8(-96)));
    const __m128i high = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-33)), _mm_cmplt_epi8(x, _mm_set1_epi8(-3)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, high)));
}

// The escape test of an Accel's nibble tables on sixteen bytes at a time.
struct EscapeTest {
    __m128i low_table, high_table, bit_table, nibble;
    [[gnu::target("ssse3")]] explicit EscapeTest(const Accel& a)
        : low_table(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.nibbles[0]))),
          high_table(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.nibbles[1]))),
          bit_table(_mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128)),
          nibble(_mm_set1_epi8(15)) {}
    // The bits of the escapes among the bytes of x.
    [[gnu::target("ssse3")]] unsigned at(__m128i x) const {
        const __m128i lo_nib = _mm_and_si128(x, nibble);
        const __m128i upper = _mm_cmplt_epi8(x, _mm_setzero_si128());  // bytes 0x80-0xFF
        const __m128i lo = _mm_or_si128(_mm_and_si128(upper, _mm_shuffle_epi8(high_table, lo_nib)),
                                        _mm_andnot_si128(upper, _mm_shuffle_epi8(low_table, lo_nib)));
        const __m128i hi = _mm_shuffle_epi8(bit_table, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
        const __m128i miss = _mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128());
        return ~static_cast<unsigned>(_mm_movemask_epi8(miss)) & 0xFFFFu;
    }
};

// The bits of the NUL bytes of x.
[[gnu::target("ssse3")]] unsigned nul_bits(__m128i x) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
}

// The second bytes of pairs among sixteen bytes whose lead bytes are the
// bits of leads, the first byte being one when in is 1: bit j is set when
// byte j is the second byte of a pair, and bit 16 when the byte after them
// is. A run of lead bytes that starts a character alternates lead and second
// byte and makes the byte after it a second byte when its length is odd; the
// runs that start at an odd bit are told apart from the others with one
// addition, which carries through each of them.
unsigned second_bytes(unsigned leads, unsigned in) {
    const unsigned l = leads & ~in;
    const unsigned starts = l & ~(l << 1);
    const unsigned even_runs = (l + (starts & 0xAAAAu)) & l;
    const unsigned odd_runs = l ^ even_runs;
    return ((even_runs << 1) & 0xAAAAu) | ((odd_runs << 1) & 0x15554u) | in;
}

// PERF: under W4, whose state after ".*" skips lead bytes and stops on the
// half-width katakana range that second bytes fall in, the cold scan of the
// first 1 MiB of the Japanese corpus takes 0.78 times as long as with a walk
// back over the lead bytes before each candidate (2.79 against 3.58 ms), and
// of the whole corpus 0.84 times (43.7 against 52.1 ms): medians of 300 and
// 16 cold calls of the two builds alternating in one process, on the path
// that siftbench-micro --benchmark_filter=CorpusCold/W4 measures.
//
// Returns the first escape at or after p that starts a character; p starts a
// character and is no escape. With pairs false, returns the first escape
// byte at or after p, which may be the second byte of a pair. Aligned loads never cross into a page past the
// text's NUL, which is always an escape; the bytes that share the NUL's
// sixteen are read but never used, which AddressSanitizer and
// ThreadSanitizer cannot tell apart from an overrun, so neither instruments
// this function.
[[gnu::target("ssse3"), gnu::no_sanitize_address, gnu::no_sanitize_thread]] const std::uint8_t* accel_skip(const std::uint8_t* p,
                                                                                  const Accel& a, bool pairs) {
    const std::uint8_t* const from = p;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto* chunk = reinterpret_cast<const std::uint8_t*>(addr & ~std::uintptr_t{15});
    unsigned valid = 0xFFFFu << (addr & 15);
    const EscapeTest escapes(a);
    const std::uint8_t* carried = nullptr;  // the chunk whose first byte carry describes
    unsigned carry = 0;
    for (;; chunk += 16, valid = 0xFFFFu) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(chunk));
        unsigned bits = escapes.at(x) & valid;
        // Nothing past the NUL, which is itself an escape: the bytes there
        // (read, never used) leave no trace in what is returned.
        const unsigned nul = nul_bits(x) & valid;
        if (nul != 0) bits &= ~(at_and_above_lowest(nul) << 1);
        if (bits == 0) continue;
        if (!pairs) return chunk + __builtin_ctz(bits);
        // Lead bytes were skipped: a candidate may be the second byte of a
        // pair. Whether the chunk's first byte is one comes from the chunk
        // before when that was examined too, else from a walk back over the
        // lead bytes before it.
        const unsigned in = chunk == carried ? carry : chunk > from && odd_leads_before(from, chunk) ? 1u : 0u;
        const unsigned live = nul != 0 ? valid & ~(at_and_above_lowest(nul) << 1) : valid;  // up to the first NUL
        const unsigned second = second_bytes(lead_mask(x) & live, in);
        carried = chunk + 16;
        carry = second >> 16;
        const unsigned keep = bits & ~second;
        const unsigned first_nul = nul & live;
        if ((first_nul & second) != 0) {
            // The NUL is a second byte: the scan stops at the lead before it.
            const std::uint8_t* const lone = chunk + __builtin_ctz(first_nul) - 1;
            return keep != 0 ? std::min(chunk + __builtin_ctz(keep), lone) : lone;
        }
        if (keep != 0) return chunk + __builtin_ctz(keep);
    }
}

// The first newline or NUL at or after p that starts a character, for a
// loop that nothing else breaks; the C library's own search finds them.
const std::uint8_t* skip_to_line_end(const std::uint8_t* p) {
    const std::uint8_t* const from = p;
    for (;;) {
        const auto* q = reinterpret_cast<const std::uint8_t*>(strchrnul(reinterpret_cast<const char*>(p), 0x0A));
        if (!odd_leads_before(from, q)) return q;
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

// The first byte of [p, q) at 0x80 or above, or q; reads nothing past q.
const std::uint8_t* first_high_byte(const std::uint8_t* p, const std::uint8_t* q) {
    for (; q - p >= 16; p += 16) {
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        if (m != 0) return p + __builtin_ctz(m);
    }
    while (p < q && *p < 0x80) ++p;
    return p;
}

// True when every word of the double-byte bitmap of s is valid.
bool dbyte_bits_valid(const Scratch& sc, StateIndex s) {
    if (sc.dbyte_bits_epoch[s] != sc.cache_epoch) return false;
    const std::uint64_t* const summary = &sc.dbyte_summary[s * DBYTE_SUMMARY_WORDS];
    for (int k = 0; k < DBYTE_WORDS / 64; ++k) {
        if (summary[k] != ~std::uint64_t{0}) return false;
    }
    constexpr std::uint64_t last = (std::uint64_t{1} << (DBYTE_WORDS % 64)) - 1;
    return DBYTE_WORDS % 64 == 0 || (summary[DBYTE_WORDS / 64] & last) == last;
}

// True when the double-byte bitmap cached holds the character at every bit
// of starts (at most eight, two bytes apart at least) in chunk. The eight
// tests run without a branch: a loop that ends after the chunk's count of
// characters mispredicts its exit once a chunk, and once the text's
// characters are known almost every chunk holds no new one.
// PERF: the cold scan of the first 1 MiB of the Japanese corpus under W4
// reads 450 against 393 MB/s (1.15 times) with the eight tests against the
// loop alone, the whole corpus 582 against 568 MB/s: medians of six
// alternating runs of old and new binaries of
// siftbench-micro --benchmark_filter='CorpusCold/W4/(1048576|0)$'.
bool all_cached(const std::uint64_t* cached, const std::uint8_t* chunk, unsigned starts) {
    std::uint64_t missing = 0;
    const unsigned first = starts & (0u - starts);
    for (int k = 0; k < 8; ++k) {
        // Past the last character the first one stands in, tested again.
        const int j = __builtin_ctz(starts != 0 ? starts : first);
        starts &= starts - 1;
        const unsigned i = static_cast<unsigned>(chunk[j] << 8 | chunk[j + 1]) - DBYTE_FIRST;
        missing |= ~(cached[i >> 6] >> (i & 63));
    }
    return (missing & 1) == 0;
}

// all_cached with one gather of AVX2 for each eight of the chunk's sixteen
// bytes: the code that starts at every byte is formed from the chunk and the
// chunk read one byte on, its bit fetched from the bitmap as 32-bit words,
// and the bits of the character starts are tested together. Only for a
// chunk that holds no NUL, so that the byte after it belongs to the text.
// PERF: under W4 the cold scan of the first 1 MiB of the Japanese corpus
// falls from 14.8 to 10.8 million instructions, the whole corpus from 267
// to 219 million (callgrind, on a set compiled anew after one scan); in
// five alternating runs of
// siftbench-micro --benchmark_filter='CorpusCold/W4/(1048576|0)$'
// --benchmark_repetitions=5 its medians took 0.89 to 0.98 times as long.
[[gnu::target("avx2"), gnu::no_sanitize_address, gnu::no_sanitize_thread]] inline bool all_cached_gather(const std::uint64_t* cached,
                                                                               const std::uint8_t* chunk,
                                                                               __m128i x, unsigned starts) {
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 1));
    const __m256i last = _mm256_set1_epi32(DBYTE_CODES - 1);
    const __m256i first = _mm256_set1_epi32(DBYTE_FIRST);
    const __m256i low_bits = _mm256_set1_epi32(31);
    unsigned missing = 0;
    for (int half = 0; half < 2; ++half) {
        const __m128i codes = half == 0 ? _mm_unpacklo_epi8(next, x) : _mm_unpackhi_epi8(next, x);
        // A byte that starts no double-byte character gives an index out of
        // range, clamped to the last code: its bit is fetched and ignored.
        const __m256i i = _mm256_min_epu32(_mm256_sub_epi32(_mm256_cvtepu16_epi32(codes), first), last);
        const __m256i words =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(cached), _mm256_srli_epi32(i, 5), 4);
        const __m256i bits = _mm256_srlv_epi32(words, _mm256_and_si256(i, low_bits));
        const __m256i lacks = _mm256_cmpeq_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(1)), _mm256_setzero_si256());
        missing |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lacks))) << (8 * half);
    }
    return (missing & starts) == 0;
}

// The recording skip of s over one line from p, p starting a character:
// returns the first escape at or after p that starts a character, having
// entered every double-byte character before it that the bitmap cached of s
// lacks as (s, c) -> s.
template <bool gather>
[[gnu::target("ssse3"), gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::always_inline]] inline const std::uint8_t* record_line(
    Scratch& sc, const std::uint8_t* p, const EscapeTest& escapes, const std::uint64_t* cached, StateIndex s) {
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto* chunk = reinterpret_cast<const std::uint8_t*>(addr & ~std::uintptr_t{15});
    unsigned valid = 0xFFFFu << (addr & 15);
    unsigned carry = 0;
    for (;; chunk += 16, valid = 0xFFFFu) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(chunk));
        // The bytes up to the first NUL: nothing past it is read into what
        // is decided (memcheck sees those bytes as undefined).
        const unsigned nul = nul_bits(x) & valid;
        const unsigned live = nul != 0 ? valid & ~(at_and_above_lowest(nul) << 1) : valid;
        unsigned bits = escapes.at(x) & live;
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(x)) & live;
        if ((bits | high | carry) == 0) continue;  // single bytes of the loop only
        const unsigned leads = high != 0 ? lead_mask(x) & live : 0;
        const unsigned second = second_bytes(leads, carry);
        carry = second >> 16;
        bits &= ~second;
        const unsigned first_nul = nul & live;
        // Where the skip ends in this chunk, as an index (-1: the lead byte
        // before a NUL that ends the chunk before), or 16 when it goes on.
        int end = bits != 0 ? __builtin_ctz(bits) : 16;
        if ((first_nul & second) != 0) end = std::min(end, __builtin_ctz(first_nul) - 1);
        unsigned starts = leads & ~second & (end >= 16 ? 0xFFFFu : (1u << std::max(end, 0)) - 1);
        // A lead byte before a NUL inside the chunk ends the skip before it
        // (end above); one at the chunk's last byte may face the NUL of the
        // next chunk, and is no character then.
        if ((starts >> 15 & 1) != 0 && chunk[16] == 0) starts &= 0x7FFFu;
        if (starts != 0) {
            bool known;
            if constexpr (gather) {
                known = nul == 0 ? all_cached_gather(cached, chunk, x, starts) : all_cached(cached, chunk, starts);
            } else {
                known = all_cached(cached, chunk, starts);
            }
            if (known) starts = 0;
        }
        while (starts != 0) {
            const int j = __builtin_ctz(starts);
            starts &= starts - 1;
            if (chunk[j + 1] == 0) break;  // a lead byte before the NUL is no character
            const auto c = static_cast<CharCode>(chunk[j] << 8 | chunk[j + 1]);
            const unsigned i = c - DBYTE_FIRST;
            if ((cached[i >> 6] >> (i & 63) & 1) == 0) cache_insert(sc, s, c, s);
        }
        if (end < 16) return chunk + end;
    }
}

// The first character of a line at p, when the step from state 0 takes it
// to s by what the scanner knows (a single byte's row entry, a double-byte
// class memo): the step is taken as the scanner takes it, its transition
// entered into the cache where the cache lacks it, and the character's end
// is returned. Empty lines before it are passed when state 0 accepts
// nothing: the scanner only restarts in state 0 at each of them. Otherwise
// nullptr, and the scanner takes the step itself: an empty line that
// answers, the NUL, a lead byte before it, a target not known yet or
// another one.
const std::uint8_t* enter_line(Scratch& sc, const std::uint8_t* p, StateIndex s, int f) {
    if (sc.states[0].accept == 0) {
        while (*p == 0x0A) ++p;
    }
    if (!is_lead_byte(*p)) return plain_entry(sc, f, 0, *p) == s * ROW ? p + 1 : nullptr;
    if (p[1] == 0) return nullptr;
    const auto c = static_cast<CharCode>(p[0] << 8 | p[1]);
    if (dbyte_memo(sc, 0, sc.rows.dclass[c - DBYTE_FIRST]) != s * ROW) return nullptr;
    if (!cache_holds_dbyte(sc, 0, c)) cache_insert(sc, 0, c, s);
    return p + 2;
}

// The skip of a state that loops on itself while the cache has room: returns
// the first escape at or after p that starts a character, as accel_skip
// does, and enters every double-byte character before it as (s, c) -> s
// where the cache lacks it, in text order, as steps would. The characters
// are the chunk's lead bytes that are no second bytes, found with the
// escapes sixteen bytes at a time; the bitmap of s is made valid in every
// word first, so that each character costs one bit test.
//
// When s accepts nothing, a newline that ends the skip changes no line's
// answer, and the skip goes on past it as long as the next line's first
// character leads from state 0 back to s (enter_line): the scanner would
// only restart in state 0, take that step and skip again. Once the cache is
// full it stops at the newline, where the scanner analyses the states anew.
// PERF: under W4 the cold scan of the first 1 MiB of the Japanese corpus
// takes 0.89 times as long as with a stop at every newline (1.98 against
// 2.22 ms), and of the whole corpus 0.92 times (32.4 against 35.1 ms):
// medians of 300 and 20 cold calls of the two builds alternating in one
// process; siftbench-micro --benchmark_filter=CorpusCold/W4 read 1.08 to
// 1.15 times as fast in three alternating runs.
// PERF: under W4, where the state after ".*" records, the cold scan of the
// first 1 MiB of the Japanese corpus takes 0.90 times as long as with a skip
// and then a walk over the run (2.13 against 2.42 ms), and of the whole
// corpus 0.91 times (39.0 against 42.9 ms): medians of 300 and 20 cold
// calls of the two builds alternating in one process. The path is the one
// siftbench-micro --benchmark_filter=CorpusCold/W4 measures, whose runs
// differ by more than this on a shared machine.
// With gather, a chunk's characters are tested against the bitmap with the
// gathers of all_cached_gather (AVX2).
template <bool gather>
[[gnu::target("ssse3"), gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::always_inline]] inline const std::uint8_t* record_self_skip(
    Scratch& sc, const std::uint8_t* p, const Accel& a, StateIndex s, int f) {
    const std::uint64_t* const cached = &sc.dbyte_bits[s * DBYTE_WORDS];
    // The scanner reads these bits once they are valid in every word, and
    // stays with them until the cache fills up or is cleared.
    if (sc.dbyte_known[s] != cached && !dbyte_bits_valid(sc, s)) cache_validate_dbyte(sc, s);
    const EscapeTest escapes(a);
    const bool passes_lines = sc.states[s].accept == 0;
    for (;;) {
        const std::uint8_t* const q = record_line<gather>(sc, p, escapes, cached, s);
        if (!passes_lines || *q != 0x0A || sc.cache_full) return q;
        const std::uint8_t* const next = enter_line(sc, q + 1, s, f);
        if (next == nullptr) return q;
        p = next;
    }
}

[[gnu::target("ssse3"), gnu::no_sanitize_address, gnu::no_sanitize_thread]] const std::uint8_t* record_self_skip_ssse3(Scratch& sc,
                                                                                              const std::uint8_t* p,
                                                                                              const Accel& a,
                                                                                              StateIndex s, int f) {
    return record_self_skip<false>(sc, p, a, s, f);
}

[[gnu::target("avx2"), gnu::no_sanitize_address, gnu::no_sanitize_thread]] const std::uint8_t* record_self_skip_avx2(Scratch& sc,
                                                                                             const std::uint8_t* p,
                                                                                             const Accel& a,
                                                                                             StateIndex s, int f) {
    return record_self_skip<true>(sc, p, a, s, f);
}

// The state of a loop of s (and its partner) after the characters of
// [p, q), entering each double-byte character's transition into the cache
// where it is missing, in the order and under the state in which a step
// would: the skipped characters are then exactly what stepping would have
// recorded (single bytes of the loop are cached already, their row entries
// being known).
[[gnu::noinline]] RowEntry record_run(Scratch& sc, const std::uint8_t* p, const std::uint8_t* q, StateIndex s,
                                      StateIndex partner) {
    StateIndex at = s, other = partner;
    while (p < q) {
        // Bytes below 0x80 are single-byte characters: one step each.
        const std::uint8_t* h = first_high_byte(p, q);
        if ((h - p) & 1) std::swap(at, other);
        for (p = h; p < q && *p >= 0x80; std::swap(at, other)) {
            if (is_lead_byte(*p)) {
                const auto c = static_cast<CharCode>(p[0] << 8 | p[1]);
                if (!cache_holds_dbyte(sc, at, c)) cache_insert(sc, at, c, other);
                p += 2;
            } else {
                ++p;
            }
        }
    }
    return at * ROW;
}

// The state after the characters of [p, q), which all stay in the cluster
// of the state off: any member when the line ends at q, since they accept
// alike; otherwise the steps are taken again from the plain rows, where
// every one of them is known. They are taken from the last character that
// settles the cluster (a.settles) on: the state after it is its target from
// any member, and the bytes before it need no walk. A byte settles only as
// a character of its own: at p, or after a byte that is no lead byte (when
// lead bytes are skipped too, one right after a lead byte is its second).
// PERF: over the ASCII corpus under W4, where the start state's cluster
// stops at bytes its rarer members have not met, the second pass reads 1.66
// times as fast as with a walk over the whole run (812 against 488 MB/s),
// the first 1.27 times, in one alternating run of
// siftbench-micro --benchmark_filter=CorpusPass.
[[gnu::noinline]] RowEntry cluster_end(const Scratch& sc, const std::uint8_t* p, const std::uint8_t* q, RowEntry off,
                                       int f, const Accel& a) {
    if (*q == 0x0A || *q == 0 || (is_lead_byte(*q) && q[1] == 0)) return off;
    for (const std::uint8_t* r = q; r > p;) {
        --r;
        if ((a.settles[*r >> 3] >> (*r & 7) & 1) == 0 || (r > p && !a.leads && is_lead_byte(r[-1]))) continue;
        off = plain_row(sc, f, static_cast<StateIndex>(off / ROW))[*r];
        p = r + 1;
        break;
    }
    const RowEntry* dbyte = sc.rows.dbyte_rows;
    const int stride = sc.rows.dclass_stride;
    while (p < q) {
        if (is_lead_byte(*p)) {
            off = dbyte[off / ROW * stride + sc.rows.dclass[(p[0] << 8 | p[1]) - DBYTE_FIRST]];
            p += 2;
        } else {
            off = plain_row(sc, f, static_cast<StateIndex>(off / ROW))[*p];
            ++p;
        }
    }
    return off;
}

}  // namespace

void note_learnt(Scratch& sc, int f, StateIndex s) {
    Accel& a = sc.accel.accel[f][s];
    if (a.learnt < UINT16_MAX) ++a.learnt;
    if (a.learnt >= a.due) mark_dirty(sc, f, s);
}

void forget_accel(Scratch& sc, int f, StateIndex s) {
    clear_accel(sc, f, s);
    mark_dirty(sc, f, s);
}

void accel_new_state(Scratch& sc, StateIndex n) {
    for (int f = 0; f < 2; ++f) {
        Accel& a = sc.accel.accel[f][n];
        a = Accel{};
        a.due = FIRST_ANALYSIS;
        sc.accel.is_dirty[f][n] = false;
    }
}

void accel_reset(Scratch& sc) {
    sc.accel.dirty_count[0] = sc.accel.dirty_count[1] = 0;
    sc.accel.analysed_full = false;
    sc.accel.credit = 0;
}

void analyse_dirty(Scratch& sc, int f) {
    AccelTables& t = sc.accel;
    if (sc.cache_full && !t.analysed_full) {
        // Double-byte characters may now be skipped too: every state that
        // has shown that it is worth analysing gets another chance.
        t.analysed_full = true;
        for (StateIndex s = 0; s < sc.state_count; ++s) {
            for (int g = 0; g < 2; ++g) {
                Accel& a = t.accel[g][s];
                a.disabled = false;
                a.triggers = a.skipped = 0;
                a.due = std::min(a.due, FIRST_ANALYSIS);
                if (a.learnt >= a.due) mark_dirty(sc, g, s);
            }
        }
    }
    int i = 0;
    for (; i < t.dirty_count[f] && t.credit >= ANALYSIS_COST; ++i) {
        const StateIndex s = t.dirty[f][i];
        t.is_dirty[f][s] = false;
        Accel& a = t.accel[f][s];
        a.due = static_cast<std::uint16_t>(std::min(2 * a.learnt + 1, int{UINT16_MAX}));
        if (sc.vectors.ssse3) t.credit -= ANALYSIS_COST;
        analyse(sc, f, s);
    }
    // The states not paid for yet wait, in their order.
    std::copy(t.dirty[f] + i, t.dirty[f] + t.dirty_count[f], t.dirty[f]);
    t.dirty_count[f] -= i;
}

SkipEnd accel_run(Scratch& sc, int f, RowEntry off, const std::uint8_t* p) {
    const auto s = static_cast<StateIndex>(off / ROW);
    Accel& a = sc.accel.accel[f][s];
    const std::uint8_t* q;
    if (a.records && a.partner == s && !a.line_end_only) {
        q = sc.vectors.avx2 ? record_self_skip_avx2(sc, p, a, s, f) : record_self_skip_ssse3(sc, p, a, s, f);
    } else if (q = a.line_end_only ? skip_to_line_end(p) : accel_skip(p, a, !a.leads); a.records) {
        off = record_run(sc, p, q, s, a.partner);
    } else if (a.cluster) {
        off = cluster_end(sc, p, q, off, f, a);
    } else if (a.partner != s) {
        off = pair_end(p, q, s, a);
    }
    // An escape that the rows now know to keep the loop: the analysis is
    // out of date, and a state skipped in is worth analysing again.
    if (!a.cluster && !is_lead_byte(*q) && plain_entry(sc, f, s, *q) == a.partner * ROW &&
        plain_entry(sc, f, a.partner, *q) == s * ROW) {
        mark_dirty(sc, f, s);
    }
    a.skipped += static_cast<std::uint32_t>(q - p);
    if (++a.triggers == TRIAL_SKIPS && a.skipped < TRIAL_SKIPS * MIN_BYTES_PER_SKIP) disable_accel(sc, f, s);
    // A lead byte right before the NUL is dropped. Since a lead byte may be
    // a loop step, the scan goes on at the NUL, not at the lead byte, where
    // the next skip would stop at once.
    return SkipEnd{off, is_lead_byte(*q) && q[1] == 0 ? q + 1 : q};
}

}  // namespace sift
