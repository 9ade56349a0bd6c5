// The set face's lazy DFA and its line scanner.
//
// A state is a sorted set of NFA nodes: the consuming nodes that take the
// next character and the accept nodes reached on the way, the closure rules
// being those of the exact face (a consuming node leads on through `next`
// and `alt`, epsilon nodes are walked, an epsilon node with no successor
// accepts). Every state also holds, without storing it, the implicit start:
// the closure of every unanchored pattern's start, injected at each
// character boundary. So a state's size follows the partial matches in
// progress, not the number of patterns. State 0 is a line's start: the
// closure of the anchored patterns' starts, plus the implicit start.
//
// Each state has a row with one entry per byte class of the program (bytes
// that every node takes alike share a class; the row's length, stride, is
// their count rounded up to 8): the target's row offset (state * stride)
// when known and not accepting, -(offset) - 256 for an accepting target (one
// whose patterns match here, whatever follows), or a marker: unknown, or the
// newline. So the common step is a class lookup and one load per byte, on
// rows a fraction of 256 entries long. A lead byte leads to a mid-state of
// (state, lead), whose row is indexed by the second byte's class (leads of
// one class lead to alike mid-states); its newline entry is the newline too, since 0x0A always
// ends a line: the lead byte then stands alone and is stepped on its own.
// A state none of whose nodes takes a code of that lead goes through the
// idle state's mid-state instead (idle_mid), whose row is then shared.
// Patterns with the end anchor accept only where a line ends: each state
// lists them apart, and they are read at the line's end.
//
// Everything lives in the scratch, and every byte of it is counted against
// the budget: rows, node sets, accept lists, the state records and the hash
// index. When a new state does not fit, the store is cleared and the scan
// goes on from the state it is in, rebuilt first. A clear is poor when the
// states built since the last one served fewer than BYTES_PER_STATE bytes of
// text each; after CLEARS_BEFORE_FALLBACK poor clears in a row the scan
// finishes its text by the NFA simulation: the same step on an explicit node
// set, nothing stored. No answer is ever lost for want of room.
//
// Scans are resumable: a stream feeds pieces, and a lead byte at a piece's
// end waits in its mid-state (or, in the simulation, as a pending lead).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "compile/compile.h"
#include "match/lazy.h"
#include "match/lazy_filter.h"
#include "match/lazy_prefilter.h"
#include "match/lazy_skip.h"
#include "match/lazy_skip_kernel.h"

namespace sift::lazy {

namespace {

using RowEntry = std::int32_t;
constexpr int BYTE_VALUES = 256;
constexpr RowEntry ROW_UNKNOWN = -1;
constexpr RowEntry ROW_NEWLINE = -2;
constexpr RowEntry ROW_CR = -3;  // a CR where a CR LF ends lines: looked at with the byte after it
constexpr RowEntry ROW_ACCEPTING = -256;  // entries at or below: an accepting target
constexpr std::uint32_t NO_PARENT = UINT32_MAX;
// Row offsets are 32-bit.
constexpr std::size_t MAX_LAZY_STATES = (std::size_t{1} << 23) - 1;
// A state must serve this many bytes on average to be worth building rather
// than stepping the node set directly (the figure at which RE2's DFA gives
// up); three poor clears in a row tell a text that defeats the cache from a
// passing burst of new states.
constexpr std::uint64_t BYTES_PER_STATE = 10;
constexpr int CLEARS_BEFORE_FALLBACK = 3;
// The idle state skip is judged every SKIP_WINDOW skips: below MIN_SKIP bytes
// a skip on average it stays off for the next SKIP_PAUSE bytes the scratch
// scans, whatever the calls they come in (a call per line is common).
// PERF: the 16-pattern set of the peer benchmark (W6), one sift_match per
// line, skips about 3 bytes a call: with the verdict kept across calls 1.5x
// (ja) and 1.3x (en) the speed of skipping on every call, side by side;
// the one-letter-class set (W7) skips 5-12 bytes and keeps its speed at 6
// (at 12 it lost a tenth):
//   siftbench --corpus-dir CORPUS --corpus ja,en --workload W6,W7 --mode line --engine sift --runs 5
constexpr std::uint32_t SKIP_WINDOW = 1024;
constexpr std::uint64_t MIN_SKIP = 6;
constexpr std::uint64_t SKIP_PAUSE = std::uint64_t{1} << 20;
// The loop skip: a state other than the idle one is analysed once it has
// learnt LOOP_LEARNT transitions, or LOOP_SELF that lead back to it (a loop
// over a few distinct characters), at most LOOP_ANALYSES states per store
// life; it is skipped through when at most
// LOOP_MAX_ESCAPES bytes leave it. At most LOOP_PLANS states of a store hold
// a plan. A plan is judged after LOOP_WINDOW skips: below MIN_SKIP bytes a
// skip on average it is dropped for the store's life.
constexpr std::uint32_t LOOP_LEARNT = 16;
constexpr std::uint32_t LOOP_SELF = 2;
constexpr std::uint32_t LOOP_ANALYSES = 64;
constexpr int LOOP_MAX_ESCAPES = 96;
constexpr std::size_t LOOP_PLANS = 16;
constexpr std::uint32_t LOOP_WINDOW = 256;
// The low bit of a row entry (offsets are multiples of 8) marks a target
// that holds a loop plan.
constexpr RowEntry LOOP_BIT = 1;
constexpr std::int32_t NOT_ANALYSED = -1, NO_LOOP = -2;
// The pair filter of a whole-text scan is judged every FILTER_WINDOW bytes
// it passes: when the lines it had the DFA run on were more than half of
// them, the DFA runs on everything for FILTER_PAUSE bytes (doubled at each
// such verdict), and the filter is tried again, narrowed, once a pattern
// more has matched.
constexpr std::uint64_t FILTER_WINDOW = std::uint64_t{64} << 10;
constexpr std::uint64_t FILTER_PAUSE = std::uint64_t{256} << 10;
// The filter is narrowed only when at least FILTER_NARROW bytes are left to
// search: on less, making it anew costs more than the lines it would pass
// (the wider filter still finds every line that may match).
constexpr std::size_t FILTER_NARROW = 4096;
// A one-pattern set's call steps at most QUICK_LEAD bytes before
// quick_match's setup (quick_lead).
constexpr std::size_t QUICK_LEAD = 16;
// The per-line step in halves (quick_halves): a text of at least HALF_MIN
// bytes is stepped as two halves side by side, the second at most HALF_MAX
// bytes long.
// The halves are judged every HALF_WINDOW uses: when the first half met
// an entry that is not plain before the middle in more than half of them
// (a set that matches in most lines, early), the second half's steps were
// lost, and the per-line step goes on in one chain for the next
// HALF_PAUSE bytes the scratch scans.
constexpr std::size_t HALF_MIN = 24;
constexpr std::size_t HALF_MAX = 128;
constexpr std::uint32_t HALF_WINDOW = 256;
constexpr std::uint64_t HALF_PAUSE = std::uint64_t{1} << 20;
// The line scan in two chains (lines_in_chains): a stretch of whole lines
// of at least CHAIN_MIN bytes is stepped as two chains side by side, the
// second begun at a line's start about CHAIN_SPAN bytes past the first;
// CHAIN_STRETCH bytes go by the resumable scan alone after a clear before
// the chains are tried again. A chain holds at most CHAIN_ACCEPTS accepting
// states of one line (more, and the line goes by the resumable scan).
constexpr std::size_t CHAIN_MIN = 4096;
constexpr std::size_t CHAIN_SPAN = std::size_t{16} << 10;
constexpr std::size_t CHAIN_STRETCH = std::size_t{64} << 10;
constexpr std::uint32_t CHAIN_ACCEPTS = 256;
// While only the idle state skip keeps the chains off, the resumable scan
// goes SKIP_STRETCH bytes at a time, so that the chains take over soon
// after the skip judges itself poor (W6 on ja: after some 10 KB).
constexpr std::size_t SKIP_STRETCH = std::size_t{8} << 10;
constexpr int CHAINS = 4;
// The chains are judged every CHAIN_WINDOW rounds of the loop that steps
// them side by side: when a round stepped fewer than CHAIN_MIN_RUN plain
// bytes a chain on average (a set that accepts every few bytes, or a line
// whose answer comes at its first bytes), the rounds cost more than the
// other chains save, and the resumable scan goes on alone for the next
// CHAIN_PAUSE bytes the scratch scans, doubled at each poor verdict in a
// row up to CHAIN_PAUSE_MAX. The averages of the peer benchmark's sets on
// both corpora, over windows of 4096 rounds: 7.5-20 bytes for the 16
// patterns of W6, 0.1-4.2 for the one-letter class of W7 and 0.7-2.2 for
// the 1,000 words of W9. A window of 1024 rounds leaves W6 its speed and
// spends less on the other two: sift -j1 -c on W9 (ja) 72.3 -> 70.2 ms
// median, one chain 68.1 (25 alternating runs).
constexpr std::uint32_t CHAIN_WINDOW = 1024;
constexpr std::uint64_t CHAIN_MIN_RUN = 5;
// Rounds that learnt a step are left out, and a window in which the chains
// learnt more than CHAIN_YOUNG steps has no verdict: a young store makes
// short rounds of any set (the first window of W6 on ja, 211 steps learnt,
// averaged 4.7 bytes a round, the later ones 6.5-9).
constexpr std::uint64_t CHAIN_YOUNG = CHAIN_WINDOW / 8;
constexpr std::uint64_t CHAIN_PAUSE = std::uint64_t{1} << 20;
constexpr std::uint64_t CHAIN_PAUSE_MAX = std::uint64_t{64} << 20;
#ifdef SIFTDLL_TESTING
SkipIsa isa_cap = SkipIsa::AVX2;
bool loop_skip_allowed = true;
#endif

struct LazyState {
    std::uint32_t set_first, set_len;        // in set_pool
    std::uint32_t acc_first, acc_now, acc_eol;  // in acc_pool: patterns accepting here, then at a line's end
    std::uint32_t parent;                    // a mid-state's state, or NO_PARENT
    std::uint32_t seen;                      // epoch at which acc_now was last taken
    std::uint32_t hash;
    std::uint32_t learnt;                    // transitions learnt from this state (a mid-state's counted at its parent)
    std::uint32_t self_learnt;               // those of them that lead back to it
    std::int32_t loop;                       // its loop plan, NOT_ANALYSED or NO_LOOP
    std::uint16_t lead;                      // a mid-state's lead byte
};

// A loop plan: the escapes of a state whose characters mostly step back to
// it, and how its skips have fared.
struct LoopPlan {
    SkipPlan plan;
    std::uint32_t state;
    std::uint32_t calls;
    std::uint64_t bytes;
};

// A line a chain other than the first found to report, kept until the
// lines before it are reported; index counts from the chain's first line.
struct ChainLine {
    std::uint64_t index, start, end;
    std::uint32_t first, count;  // its patterns, in chain_pats
    bool matched;
};

// One chain of the line scan in chains: where it stands, the line it is
// in, and its room in chain_lines and chain_pats (slot).
struct Chain {
    const std::uint8_t* p;      // the next byte to step
    const std::uint8_t* end;    // its stretch's end, just past a 0x0A
    const std::uint8_t* line;   // the start of the line it is in
    std::ptrdiff_t s;           // its state's row offset
    std::uint64_t index;        // the line's number (from the chain's first, but in the first chain)
    std::uint32_t epoch;        // the line's, for the accepting states' seen
    std::uint32_t accepts;      // accepting states entered on the line
    std::uint32_t slot;         // its room: the slot-th part of chain_lines and of chain_pats
    std::uint32_t kept, pats;   // lines and patterns kept
    bool matched;
    bool waiting;               // at its end, or its lines do not fit: steps no more until it is first
    std::uint32_t acc[CHAIN_ACCEPTS];
};

// Steps the M chains of act side by side while every entry met is plain;
// true when some entry is not, u then holding each chain's entry at its p.
template <bool CLASSES, int M>
bool step_together(Chain* const* act, std::uint32_t* u, const std::int32_t* r, const std::uint8_t* cls) {
    constexpr std::uint32_t NOT_PLAIN = 0x80000000u | LOOP_BIT;
    auto column = [&](std::uint8_t byte) {
        const std::int32_t* c = r + (CLASSES ? cls[byte] : byte);
        asm("" : "+r"(c));  // keeps the column's address out of the chain
        return reinterpret_cast<const std::uint32_t*>(c);
    };
    const std::uint8_t* p[M];
    std::ptrdiff_t s[M];
    std::size_t n = SIZE_MAX;
    for (int j = 0; j < M; ++j) {
        p[j] = act[j]->p;
        s[j] = act[j]->s;
        n = std::min(n, static_cast<std::size_t>(act[j]->end - p[j]));
    }
    std::size_t i = 0;
    for (; i < n; ++i) {
        std::uint32_t any = 0;
        for (int j = 0; j < M; ++j) {
            u[j] = column(p[j][i])[s[j]];
            any |= u[j];
        }
        if ((any & NOT_PLAIN) != 0) break;
        for (int j = 0; j < M; ++j) s[j] = u[j];
    }
    for (int j = 0; j < M; ++j) {
        act[j]->p = p[j] + i;
        act[j]->s = s[j];
    }
    return i < n;
}

std::uint32_t hash_set(const LazyIndex* s, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ s[i]) * 0xFF51AFD7ED558CCDull;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// A node's key in a state's key_pool: a code, or one of these two, which no
// code is (the compiler gives a character of those values KEY_TEST).
constexpr std::uint16_t STATE_KEY_TEST = 0xFFFF;
constexpr std::uint16_t STATE_KEY_NONE = 0xFFFE;
std::uint16_t state_key(std::uint32_t key) {
    return key == KEY_TEST ? STATE_KEY_TEST : key == KEY_NONE ? STATE_KEY_NONE : static_cast<std::uint16_t>(key);
}

// An array of the store, grown by realloc rather than by a vector's
// allocate, copy and free. The C library extends a block in place where it
// can, and a block of its own mapping (the large ones, where nothing else
// has been freed to the heap before) it grows by mremap: the kernel moves
// the pages, so growing neither copies the entries nor touches pages already
// in. The store's arrays grow by doubling, and as vectors each doubling
// copied them into fresh pages: on the sets with the most states page
// faults were the largest cost of a cold scan (the rows of the 1,000 words
// of W9 take 2 MB in the first megabyte of text). The capacity is what is
// allocated, so the budget counts it.
// PERF: sift --encoding=raw -c -j1 -f words-1000.sjis (make-corpus.sh's
// files) over the first MiB of ja.sjis: 1,487 -> 1,279 page faults of the
// whole process (/usr/bin/time's %R), wall time 0.94x (median of 40 pairs
// run in turn); with words-10000.sjis 4,350 -> 3,070 faults, 0.89x.
// siftbench-micro --benchmark_filter=SetCorpusCold/W9 (scratches made one
// after another in one process) shows no difference past the noise.
template <class T>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;
    GrowingArray() = default;
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;
    ~GrowingArray() { std::free(base_); }

    T* data() { return base_; }
    const T* data() const { return base_; }
    T* begin() { return base_; }
    T* end() { return base_ + size_; }
    const T* begin() const { return base_; }
    const T* end() const { return base_ + size_; }
    T& operator[](std::size_t i) { return base_[i]; }
    const T& operator[](std::size_t i) const { return base_[i]; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

    // Room for at least n entries; std::bad_alloc when memory ran out.
    void reserve(std::size_t n) {
        if (n <= cap_) return;
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = std::realloc(base_, n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        base_ = static_cast<T*>(p);
        cap_ = n;
    }
    void push_back(const T& v) {
        if (size_ == cap_) reserve(2 * size_ + 1);
        base_[size_++] = v;
    }
    void append(const T* first, const T* last) {
        const auto n = static_cast<std::size_t>(last - first);
        reserve(size_ + n);
        if (n != 0) std::memcpy(base_ + size_, first, n * sizeof(T));
        size_ += n;
    }
    void assign(std::size_t n, T fill) {
        size_ = 0;
        resize(n, fill);
    }
    void resize(std::size_t n, T fill) {
        reserve(n);
        if (n > size_) std::fill(base_ + size_, base_ + n, fill);
        size_ = n;
    }
    // n entries, the new ones as the allocation left them: for entries
    // always written before they are read.
    void resize_unfilled(std::size_t n) {
        reserve(n);
        size_ = n;
    }
    // Gives the memory back.
    void release() {
        std::free(base_);
        base_ = nullptr;
        size_ = cap_ = 0;
    }

private:
    T* base_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

template <class V>
std::size_t bytes_of(const V& v) {
    return v.capacity() * sizeof(typename V::value_type);
}

}  // namespace

// Aligned to a cache line, so that the scratches of two threads never share one.
class alignas(64) LazyScratch {
public:
    // probe: only the sizes, for minimum_budget (no skip plans made).
    LazyScratch(const LazyProgram& p, std::size_t budget, bool probe = false);

    const LazyProgram& prog;
    const std::size_t pattern_count;  // prog's, kept here for the per-call checks
    // The program's byte classes, copied here so that the step addresses
    // them from the scratch itself (one register less in the loop), and the
    // rows' length: a state's row offset is its number times stride.
    std::uint8_t cls[BYTE_VALUES];
    // Where the rows are by byte, a step learnt for a byte fills the
    // unknown entries of the bytes that the row's state steps alike (the
    // program's kin tables: a state's own row by one, a mid-state's by its
    // lead's). The first megabyte of the 16-pattern set (W6) learns 4,257
    // steps with no entry filled, 2,170 with the byte classes (67 of them)
    // for every row, and 1,049 with the kin tables, which also build 283
    // states instead of 312. PERF: the byte classes against none, W6, a
    // fresh scratch: first MB of ja 1.09x, whole corpus 1.05x, its line by
    // line calls unchanged (the old and the new library loaded side by side
    // in one process, 24 alternating calls of sift_lines with the patterns
    // of each line); first MB against whole 0.73-0.75 -> 0.77-0.79. The kin
    // tables against the byte classes: first MB 1.07-1.10x, whole corpus
    // 0.99-1.10x (three alternating runs of siftbench-micro
    // --corpus-dir=CORPUS --benchmark_filter=SetCorpusCold/W6
    // --benchmark_repetitions=5).
    void learn_kin(std::size_t row, std::uint8_t b, RowEntry e, unsigned table);
    const std::uint32_t stride;
    std::uint32_t stride_shift = 0, stride_inverse = 1;
    std::size_t budget;
    std::size_t fixed = 0;
    std::size_t reserved = 0;

    // The store.
    GrowingArray<LazyState> states;
    GrowingArray<LazyIndex> set_pool;
    // The keys of set_pool's nodes, index for index, in two bytes
    // (state_key): a state's step reads one for every node of its set.
    GrowingArray<std::uint16_t> key_pool;
    GrowingArray<std::uint32_t> acc_pool;
    GrowingArray<RowEntry> rows;
    GrowingArray<std::uint32_t> index;  // open addressing: state + 1, 0 for empty

    // Working buffers, sized when the scratch is made.
    std::vector<std::uint32_t> stamp;
    std::uint32_t gen = 0;
    std::vector<LazyIndex> stack, tmp, nfa_cur, nfa_next, span_cur, merge_buf;
    std::vector<std::uint32_t> pat_stamp;
    std::uint32_t pat_gen = 0;
    std::vector<std::uint32_t> line_pats, acc_tmp;

    std::uint64_t clears = 0, built = 0, fallbacks = 0;

    // The idle state skip. The idle state holds no node: only the implicit
    // start. A character leaves it only when it starts an unanchored pattern,
    // or ends the line; every other character steps back to it. escape[b]
    // is set for the bytes that can begin such a character (a double-byte
    // character by its lead byte), and the newline; the scan looks for them
    // with a vector search. Off when an empty match makes every state accept,
    // or nothing can be skipped. The search pays off only when the escapes
    // are rare in the text: it turns itself off for a while when its skips
    // have been short.
    //
    // Where the idle state is also the line's start and no line needs a
    // report for matching nothing, the search goes on across line ends
    // (counting them): then the newline is no escape, and where every
    // escape is one of at most three bytes and the byte after it one of at
    // most three too, the search looks for such pairs.
    bool idle_skip = false;
    bool escape[BYTE_VALUES] = {};
    bool first[BYTE_VALUES] = {}, second[BYTE_VALUES] = {};  // escape without the newline; the bytes that may follow one
    bool pairs = false;                      // the pair search serves
    SkipPlan within_line, across_lines;      // the searches for escape, and for first (or pairs)
    SkipIsa isa = SkipIsa::PORTABLE;
    SkipFn search = nullptr;
    RowEntry idle_row = -1;             // the idle state's row offset, -1 while it is not built
    std::uint32_t skip_calls = 0;
    std::uint64_t skip_bytes = 0;
    std::uint64_t skip_quiet = 0;  // while off: the bytes still to scan before it is tried again
    bool skip_on = true;

    // The loop skip: the same search for the escapes of other states whose
    // characters mostly step back to them (".*" inside a pattern, a class
    // loop, the tail after an accept). A state is analysed by stepping its
    // node set on every byte, and on one code per lead byte where every
    // node and start takes all of that lead's codes alike; the plan holds
    // for the state's life in the store, and goes stale with it at a clear
    // (clear_store drops every plan). Entries that lead into a planned
    // state carry LOOP_BIT, so the common step pays no extra load.
    std::vector<LoopPlan> loops;  // capacity LOOP_PLANS, reserved when the scratch is made
    std::uint32_t analyses = 0;   // states analysed since the store was cleared
    bool loop_skip = true;

    // Where a CR LF ends a line (the CR outside it), every row's CR entry is
    // ROW_CR: the CR is stepped by slow_step, unless a LF follows. The rows
    // are built for one way or the other; a scan that wants the other clears
    // the store first.
    bool crlf_rows = false;
    bool pending_cr = false;  // a CR ended the last piece fed, not stepped yet
    bool prev_cr = false;     // the last piece fed ended in a CR
    const std::uint8_t* piece = nullptr;

    // The whole-text scan's filter: the needs of the patterns not matched
    // yet. It goes stale when a pattern matches; whole_text builds it anew.
    PairFilter filter;

    // The literals of the patterns still missing in a whole text, searched
    // side by side in place of the filter once at most MAX_LEAP patterns
    // are missing and each has a required literal: the filter of their
    // needs hits on pairs as common as "er", a literal's search stops only
    // where the whole literal stands. leap_at[k] is where the literal of
    // pattern leap_pattern[k] stands next at or past the scan (the text's
    // end: nowhere), nullptr until searched; once the scan has passed it,
    // it is searched again from where the scan stands. An entry is dropped
    // when its pattern has matched. Set up by leap_begin for one text.
    // PERF: the 16-pattern set on the Japanese corpus (W6; its last pattern,
    // "\(vs\)", first matches 12.6 MB in, the three before it within 1.7 MB)
    // 12493-14301 -> 20460-27079 MB/s, pcre2-jit 21006-25041 beside (three
    // alternating runs; siftbench --corpus ja --mode whole --workload W6
    // --engine sift,pcre2-jit --runs 10)
    static constexpr std::size_t MAX_LEAP = 4;
    std::uint32_t leap_pattern[MAX_LEAP];
    const std::uint8_t* leap_at[MAX_LEAP];
    std::size_t leap_count = 0;

    // Accepting entries retired for the rest of a whole text: once a
    // state's patterns are taken, entering it again only costs the step the
    // accept's branch and a load of its record (the common words of a big
    // set accept every few bytes). whole_text turns such an entry plain
    // where it is taken again, and makes it accepting again at its end; a
    // clear drops the list with the rows. Off (retiring false) anywhere
    // else, and once the list is full. PERF: the 1,000 most frequent words
    // on the ASCII corpus (W9) 163-179 -> 300-359 MB/s (three alternating
    // runs; siftbench --corpus en --mode whole --engine sift --workload W9 --runs 20)
    static constexpr std::size_t MAX_RETIRED = 1024;
    std::uint32_t retired[MAX_RETIRED];
    std::size_t retired_count = 0;
    bool retiring = false;
    void retire(std::uint32_t entry) {
        retired[retired_count++] = entry;
        rows[entry] = ROW_ACCEPTING - rows[entry];
        if (retired_count == MAX_RETIRED) retiring = false;
    }
    void restore_retired() {
        for (std::size_t i = 0; i < retired_count; ++i) {
            RowEntry& e = rows[retired[i]];
            if (e >= 0) e = ROW_ACCEPTING - e;
        }
        retired_count = 0;
        retiring = false;
    }

    // The scan in progress.
    ScanSetup setup;
    RowEntry cur = 0;
    bool nfa = false;
    int pending_lead = -1;
    bool skipping = false, line_matched = false, stopped = false;
    std::uint64_t passed_to_end = 0;  // dfa_steps: the bytes it passed over to a matched line's end, unstepped
    std::uint64_t line_index = 0, line_start = 0, pos = 0, at = 0, matched_count = 0;
    std::uint32_t epoch = 0;
    std::uint64_t clear_pos = 0, built_at_clear = 0;
    int poor_clears = 0;

    // The state whose row begins at off (its low bits, LOOP_BIT, aside): an
    // exact division by stride, as a shift and a multiply by the inverse of
    // its odd part.
    std::uint32_t state_of(RowEntry off) const {
        return (static_cast<std::uint32_t>(off) >> stride_shift) * stride_inverse;
    }
    // The same in the step loops, where rows of 256 entries divide by a constant.
    template <bool CLASSES>
    std::uint32_t row_state(RowEntry off) const {
        return CLASSES ? state_of(off) : static_cast<std::uint32_t>(off) / BYTE_VALUES;
    }
    std::size_t store_bytes() const {
        return bytes_of(states) + bytes_of(set_pool) + bytes_of(key_pool) + bytes_of(acc_pool) + bytes_of(rows) +
               bytes_of(index);
    }
    template <class V>
    bool grow(V& v, std::size_t need);

    void step_into(const LazyIndex* from, std::size_t n, CharCode code, bool implicit_start,
                   std::vector<LazyIndex>& out, const std::uint16_t* keys = nullptr);
    void accepts_of(const LazyIndex* set, std::size_t n, bool implicit_start);
    std::uint32_t find(const std::vector<LazyIndex>& set) const;
    std::uint32_t add(const LazyIndex* set, std::size_t len);
    std::uint32_t add_mid(std::uint32_t parent, std::uint8_t lead);
    std::uint32_t idle_mid(std::uint32_t id, std::uint8_t lead);
    bool rehash(std::size_t slots);
    void clear_store();
    bool clear_and_judge();
    void enter_fallback(const std::vector<LazyIndex>& set, int lead);
    void new_epoch();

    int slow_step(std::uint8_t b, bool may_clear = true);
    RowEntry learn(RowEntry from, std::uint8_t b);
    std::uint32_t idle_target(const LazyState& from, CharCode code, std::uint8_t b, int lead) const;
    bool take(const std::uint32_t* pats, std::size_t n);
    bool take_state(std::uint32_t id);
    bool take_nfa();
    void begin_line();
    void end_line(std::uint64_t end, bool last, unsigned ending = 1);
    void end_line_at(const std::uint8_t* nl, std::uint64_t at_nl);
    void step_cr();
    const std::uint8_t* dfa_run(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t base);
    template <bool CLASSES>
    const std::uint8_t* dfa_steps(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t base);
    RowEntry skip_idle();
    void skip_passed(std::uint64_t n);
    void build_escapes();
    const std::uint8_t* idle_skip_from(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t* lines);
    void count_skip(std::uint64_t n);
    void lines_passed(const std::uint8_t* from, const std::uint8_t* to, std::uint64_t n, std::uint64_t at_to);
    void use_isa(SkipIsa want);
    void analyse_loop(std::uint32_t id);
    bool lead_uniform(const LazyIndex* set, std::size_t n, unsigned lead) const;
    void mark_entries(RowEntry target, bool on);
    const std::uint8_t* loop_skip_from(RowEntry s, const std::uint8_t* p, const std::uint8_t* end);
    const std::uint8_t* skip_from(const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end,
                                  std::uint64_t* lines);
    const std::uint8_t* nfa_run(const std::uint8_t* p, const std::uint8_t* end);
    const PairFilter* build_filter();
    bool leap_begin(const Prefilter* each);
    const std::uint8_t* leap_find(const Prefilter* each, const std::uint8_t* p, const std::uint8_t* end);
    void feed_lines(const std::uint8_t* text, const std::uint8_t* from, const std::uint8_t* to);
    void whole_text(const std::uint8_t* text, std::size_t len, const Prefilter* each);
    [[gnu::always_inline]] bool quick_take(std::uint32_t first, std::uint32_t n, std::uint64_t* matched);
    template <bool CLASSES>
    bool quick_match(const std::uint8_t* text, std::size_t len, bool terminated, std::uint64_t* matched);
    template <bool CLASSES>
    int quick_lead(const std::uint8_t* text, std::size_t len, std::uint64_t* matched);
    template <bool CLASSES>
    bool quick_halves(const std::uint8_t*& p, const std::uint8_t* end, std::ptrdiff_t& s, std::uint64_t* matched);
    bool judge_halves(bool lost);
    // quick_halves: the second half's state at each of its positions, and
    // the verdict on its uses.
    std::uint32_t half_states[HALF_MAX + 1];
    std::uint32_t half_uses = 0, half_lost = 0;
    std::uint64_t half_quiet = 0;  // while off: the bytes still to scan before the halves are tried again
    void resume_whole(const std::uint8_t* text, std::size_t len, std::size_t at, std::size_t line_at,
                      bool terminated, std::uint64_t* matched);

    // The line scan in chains (lines_in_chains): the setup it was called
    // with, and the lines and their patterns that the chains but the first
    // keep until the lines before them are reported, an equal part of each
    // for each chain. Their size (chain_cap lines) is set when the scratch
    // is made, from its budget, and counted in its fixed bytes then; they
    // are allocated when chains first run (chains_ready), so that a scratch
    // whose scans skip (a rare literal) never writes their 224 KB, and not
    // filled, so that a scratch writes only the entries its chains keep.
    // A chain whose lines do not fit waits.
    // PERF: sift -j1 --encoding=raw -c -e "$(bench/siftbench --print W2
    // native)" /dev/null, one scratch: 153 -> 94 page faults, 1.76 -> 1.41
    // ms of CPU (grep in ja_JP.SJIS 1.79); on ja.sjis 8.55 -> 8.31 ms, and
    // with a thread per core 13.5 -> 11.8 ms; medians of 400 runs in turn.
    ScanSetup chain_setup;
    std::size_t chain_cap = 0;
    GrowingArray<ChainLine> chain_lines;
    GrowingArray<std::uint32_t> chain_pats;
    bool chains_ready();
    std::uint32_t chain_rounds = 0;
    std::uint64_t chain_run = 0;    // the plain bytes a chain stepped in those rounds, summed
    std::uint64_t learnt_steps = 0;  // steps the chains learnt in place
    std::uint64_t learnt_at_window = 0;  // learnt_steps when the window began
    std::uint64_t chain_quiet = 0;  // while off: the bytes still to scan before the chains are tried again
    std::uint64_t chain_pause = CHAIN_PAUSE;  // the next poor verdict's
    enum class ChainEnd : std::uint8_t { DONE, STOPPED, HANDOVER };
    bool lines_in_chains(const ScanSetup& st, const std::uint8_t* data, std::size_t len);
    template <bool CLASSES>
    ChainEnd chained(const std::uint8_t* data, const std::uint8_t*& at, const std::uint8_t* to, std::uint64_t& line);
    bool scan_range(const std::uint8_t* data, const std::uint8_t* from, const std::uint8_t* to, std::uint64_t line,
                    LineSink* sink, bool terminated);
    bool chain_keep(Chain& c, const LineReport& r);
    bool chain_flush(Chain& c, std::uint64_t base);
};

namespace {

bool class_has(const LazyProgram& p, std::uint32_t first, CharCode c) {
    for (const LazyClassEntry* e = &p.classes[first]; e->kind != CLASS_END; ++e) {
        if (e->kind == CLASS_SINGLE ? e->lo == c : (e->lo <= c && c <= e->hi)) return true;
    }
    return false;
}

bool node_takes(const LazyProgram& p, const LazyNode& n, CharCode c) {
    switch (n.type) {
        case NODE_CHAR: return c == n.value;
        case NODE_ANY: return true;
        case NODE_CLASS: return class_has(p, n.value, c);
        case NODE_NCLASS: return !class_has(p, n.value, c);
        default: return false;
    }
}

void plan_search(SkipPlan& plan, const bool (&mark)[BYTE_VALUES], const bool* follow);

bool is_accept(const LazyNode& n) {
    return n.type == NODE_EPS && n.next == NO_LAZY_NODE && n.alt == NO_LAZY_NODE;
}

std::size_t state_cost(std::size_t stride, std::size_t set_len, std::size_t acc_len) {
    return stride * sizeof(RowEntry) + (set_len + acc_len) * 4 + set_len * 2 + sizeof(LazyState) + 8;
}



}  // namespace

LazyScratch::LazyScratch(const LazyProgram& p, std::size_t b, bool probe)
    : prog(p), pattern_count(p.patterns.size()), stride(p.row_stride), budget(b) {
    std::copy(p.byte_class.begin(), p.byte_class.end(), cls);
    std::uint32_t odd = stride;
    while ((odd & 1) == 0) {
        odd >>= 1;
        ++stride_shift;
    }
    for (int i = 0; i < 5; ++i) stride_inverse *= 2 - odd * stride_inverse;  // Newton's step, mod 2^32
    const std::size_t n = p.nodes.size();
    stamp.assign(n, 0);
    stack.reserve(2 * n + 2);
    for (auto* v : {&tmp, &nfa_cur, &nfa_next, &span_cur, &merge_buf}) v->reserve(n + 1);
    pat_stamp.assign(p.patterns.size(), 0);
    line_pats.reserve(p.patterns.size());
    acc_tmp.reserve(2 * p.patterns.size() + 1);
    if (!probe) build_escapes();
    loops.reserve(LOOP_PLANS);
#ifdef SIFTDLL_TESTING
    loop_skip = loop_skip_allowed;
    use_isa(std::min(best_skip_isa(), isa_cap));
#else
    use_isa(best_skip_isa());
#endif
    // The lines the chains but the first hold: with a 32 MB budget, each
    // holds every line of a stretch of CHAIN_SPAN bytes (lines of 16 bytes
    // or more), with four patterns a line.
    chain_cap = CHAINS * std::clamp<std::size_t>(b >> 15, 4, 1024);
    fixed = sizeof(*this) + bytes_of(stamp) + bytes_of(stack) + 5 * bytes_of(tmp) + bytes_of(pat_stamp) +
            bytes_of(line_pats) + bytes_of(acc_tmp) + bytes_of(loops) + chain_cap * sizeof(ChainLine) +
            4 * chain_cap * sizeof(std::uint32_t);
}

// The chains' lines, allocated at their first use; false when memory ran
// out, and the resumable scan does their work.
bool LazyScratch::chains_ready() {
    if (!chain_lines.empty()) return true;
    try {
        chain_lines.resize_unfilled(chain_cap);
        chain_pats.resize_unfilled(4 * chain_cap);
        return true;
    } catch (const std::bad_alloc&) {
        chain_lines.release();
        chain_pats.release();
        return false;
    }
}

template <class V>
bool LazyScratch::grow(V& v, std::size_t need) {
    using T = typename V::value_type;
    if (need <= v.capacity()) return true;
    const std::size_t limit = budget > fixed + reserved ? budget - fixed - reserved : 0;
    const std::size_t others = store_bytes() - bytes_of(v);
    if (others > limit) return false;
    const std::size_t room = (limit - others) / sizeof(T);
    if (need > room) return false;
    // Doubling, or near the budget half of the room left, so that growing
    // stays a few reallocations either way.
    v.reserve(std::max(need, std::min(2 * v.capacity(), v.capacity() + (room - v.capacity()) / 2)));
    return true;
}

void LazyScratch::new_epoch() {
    if (++epoch == 0) {
        for (LazyState& s : states) s.seen = 0;
        epoch = 1;
    }
}

// The closure of the successors of the nodes of from (and of the implicit
// start) that take code, sorted. keys: the nodes' keys, index for index, or
// nullptr for the program's.
void LazyScratch::step_into(const LazyIndex* from, std::size_t n, CharCode code, bool implicit_start,
                            std::vector<LazyIndex>& out, const std::uint16_t* keys) {
    if (++gen == 0) {
        std::fill(stamp.begin(), stamp.end(), 0);
        gen = 1;
    }
    out.clear();
    const CharCode c = fold_code(code, prog.fold);
    const LazyNode* nodes = prog.nodes.data();
    auto walk = [&](LazyIndex v) {
        if (v == NO_LAZY_NODE) return;
        stack.push_back(v);
        while (!stack.empty()) {
            const LazyIndex x = stack.back();
            stack.pop_back();
            if (stamp[x] == gen) continue;
            stamp[x] = gen;
            const LazyNode& m = nodes[x];
            if (m.type != NODE_EPS || (m.next == NO_LAZY_NODE && m.alt == NO_LAZY_NODE)) {
                out.push_back(x);
                continue;
            }
            if (m.alt != NO_LAZY_NODE) stack.push_back(m.alt);
            if (m.next != NO_LAZY_NODE) stack.push_back(m.next);
        }
    };
    auto follow = [&](LazyIndex x) {
        walk(nodes[x].next);
        walk(nodes[x].alt);
    };
    // The keys tell most nodes apart without reading them: a large set's
    // nodes lie all over the node table, and its step on a code takes few.
    // A node with a single successor puts it in without reading the node
    // or walking. PERF: sift -j1 -c -F -f words-10000.sjis ja.sjis, share
    // of step_into and its walks (perf record -e cpu-clock -g): nodes read
    // one by one 17% -> keys 15% -> single successors 9%; with the store's
    // keys in two bytes, 266 -> 237 ms median (15 alternating runs, -j8
    // 350 -> 264 ms).
    const std::uint64_t* key = prog.node_key.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (keys != nullptr && keys[i] != c) {
            if (keys[i] == STATE_KEY_TEST && node_takes(prog, nodes[from[i]], c)) follow(from[i]);
            continue;
        }
        const std::uint64_t e = key[from[i]];
        const auto k = static_cast<std::uint32_t>(e);
        if (k == c) {
            const auto single = static_cast<LazyIndex>(e >> 32);
            if (single == NO_LAZY_NODE) {
                follow(from[i]);
            } else if (stamp[single] != gen) {
                stamp[single] = gen;
                out.push_back(single);
            }
        } else if (k == KEY_TEST && node_takes(prog, nodes[from[i]], c)) {
            follow(from[i]);
        }
    }
    // The two parts are sorted apart and merged: the implicit start's part,
    // often long, comes out in order already as a rule. Its single-code
    // nodes' part is the program's list for the code where it has one,
    // merged in last (the walks above may have met some of its nodes).
    const std::size_t mid = out.size();
    const LazyIndex* step = nullptr;
    const LazyIndex* step_end = nullptr;
    if (implicit_start) {
        const auto& codes = prog.start_codes;
        if (!codes.empty()) {
            const auto it = std::lower_bound(codes.begin(), codes.end(), c);
            if (it != codes.end() && *it == c) {
                const auto k = static_cast<std::size_t>(it - codes.begin());
                step = prog.start_step.data() + prog.start_step_first[k];
                step_end = prog.start_step.data() + prog.start_step_first[k + 1];
            }
        } else {
            const auto& by = prog.start_by_code;
            auto it = std::lower_bound(by.begin(), by.end(), std::pair<CharCode, LazyIndex>{c, 0});
            for (; it != by.end() && it->first == c; ++it) follow(it->second);
        }
        for (const LazyIndex x : prog.start_other) {
            if (node_takes(prog, nodes[x], c)) follow(x);
        }
    }
    const auto cut = out.begin() + static_cast<std::ptrdiff_t>(mid);
    std::sort(out.begin(), cut);
    if (!std::is_sorted(cut, out.end())) std::sort(cut, out.end());
    if (mid != 0 && cut != out.end() && *(cut - 1) > *cut) {
        merge_buf.resize(out.size());
        std::merge(out.begin(), cut, cut, out.end(), merge_buf.begin());
        out.swap(merge_buf);
    }
    if (step != step_end) {
        // Both sides are sorted without repeats, so is their union, and it
        // fits the buffers' capacity of one more than the nodes.
        if (out.empty()) {
            out.assign(step, step_end);
            return;
        }
        merge_buf.clear();
        std::set_union(out.begin(), out.end(), step, step_end, std::back_inserter(merge_buf));
        out.swap(merge_buf);
    }
}

// acc_tmp: the patterns that accept in set, those accepting anywhere first,
// then those accepting only at a line's end, each part ascending.
void LazyScratch::accepts_of(const LazyIndex* set, std::size_t n, bool implicit_start) {
    acc_tmp.clear();
    // A set holds consuming nodes and accepts, the only epsilon nodes in it.
    const std::uint64_t* key = prog.node_key.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<std::uint32_t>(key[set[i]]) == KEY_NONE && is_accept(prog.nodes[set[i]])) {
            acc_tmp.push_back(prog.nodes[set[i]].value);
        }
    }
    if (implicit_start) acc_tmp.insert(acc_tmp.end(), prog.start_accepts.begin(), prog.start_accepts.end());
    std::sort(acc_tmp.begin(), acc_tmp.end());
    acc_tmp.erase(std::unique(acc_tmp.begin(), acc_tmp.end()), acc_tmp.end());
    // In place and without a buffer (stable_partition may allocate one).
    const auto cut = std::partition(acc_tmp.begin(), acc_tmp.end(),
                                    [&](std::uint32_t p) { return !prog.patterns[p].anchored_end; });
    std::sort(acc_tmp.begin(), cut);
    std::sort(cut, acc_tmp.end());
}

std::uint32_t LazyScratch::find(const std::vector<LazyIndex>& set) const {
    if (index.empty()) return NO_PARENT;
    const std::uint32_t h = hash_set(set.data(), set.size());
    const std::size_t mask = index.size() - 1;
    for (std::size_t i = h & mask; index[i] != 0; i = (i + 1) & mask) {
        const LazyState& s = states[index[i] - 1];
        if (s.hash == h && s.set_len == set.size() &&
            std::equal(set.begin(), set.end(), set_pool.begin() + s.set_first)) {
            return index[i] - 1;
        }
    }
    return NO_PARENT;
}

bool LazyScratch::rehash(std::size_t slots) {
    if (!grow(index, slots)) return false;
    index.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::uint32_t id = 0; id < states.size(); ++id) {
        if (states[id].parent != NO_PARENT) continue;
        std::size_t i = states[id].hash & mask;
        while (index[i] != 0) i = (i + 1) & mask;
        index[i] = id + 1;
    }
    return true;
}

// Adds the state of set; NO_PARENT when it does not fit.
std::uint32_t LazyScratch::add(const LazyIndex* set, std::size_t len) {
    if (states.size() >= MAX_LAZY_STATES) return NO_PARENT;
    accepts_of(set, len, true);
    const std::size_t n = states.size() + 1;
    if (index.size() < 2 * n) {
        std::size_t slots = index.empty() ? 64 : index.size();
        while (slots < 2 * n) slots *= 2;
        if (!rehash(slots)) return NO_PARENT;
    }
    if (!grow(states, n) || !grow(rows, n * stride) || !grow(set_pool, set_pool.size() + len) ||
        !grow(key_pool, key_pool.size() + len) || !grow(acc_pool, acc_pool.size() + acc_tmp.size())) {
        return NO_PARENT;
    }
    LazyState s{};
    s.set_first = static_cast<std::uint32_t>(set_pool.size());
    s.set_len = static_cast<std::uint32_t>(len);
    s.acc_first = static_cast<std::uint32_t>(acc_pool.size());
    std::uint32_t now = 0;
    while (now < acc_tmp.size() && !prog.patterns[acc_tmp[now]].anchored_end) ++now;
    s.acc_now = now;
    s.acc_eol = static_cast<std::uint32_t>(acc_tmp.size()) - now;
    s.parent = NO_PARENT;
    s.loop = NOT_ANALYSED;
    s.hash = hash_set(set, len);
    set_pool.append(set, set + len);
    for (std::size_t i = 0; i < len; ++i) {
        key_pool.push_back(state_key(static_cast<std::uint32_t>(prog.node_key[set[i]])));
    }
    acc_pool.append(acc_tmp.data(), acc_tmp.data() + acc_tmp.size());
    const auto id = static_cast<std::uint32_t>(states.size());
    states.push_back(s);
    rows.resize(n * stride, ROW_UNKNOWN);
    rows[id * stride + cls[0x0A]] = ROW_NEWLINE;
    if (crlf_rows) rows[id * stride + cls[0x0D]] = ROW_CR;
    if (len == 0) idle_row = static_cast<RowEntry>(id * stride);
    const std::size_t mask = index.size() - 1;
    std::size_t i = s.hash & mask;
    while (index[i] != 0) i = (i + 1) & mask;
    index[i] = id + 1;
    ++built;
    return id;
}

std::uint32_t LazyScratch::add_mid(std::uint32_t parent, std::uint8_t lead) {
    const std::size_t n = states.size() + 1;
    if (n >= MAX_LAZY_STATES || !grow(states, n) || !grow(rows, n * stride)) return NO_PARENT;
    LazyState s{};
    s.parent = parent;
    s.loop = NO_LOOP;
    s.lead = lead;
    const auto id = static_cast<std::uint32_t>(states.size());
    states.push_back(s);
    rows.resize(n * stride, ROW_UNKNOWN);
    rows[id * stride + cls[0x0A]] = ROW_NEWLINE;
    if (crlf_rows) rows[id * stride + cls[0x0D]] = ROW_CR;
    rows[parent * stride + cls[lead]] = static_cast<RowEntry>(id * stride);
    learn_kin(parent * stride, lead, static_cast<RowEntry>(id * stride), 0);
    ++built;
    if (++states[parent].learnt == LOOP_LEARNT) analyse_loop(parent);
    return id;
}

// The idle state's mid-state of lead, entered in state id's row, where
// none of id's nodes takes a code that lead begins, nor lead alone: then
// every step through lead from id is the implicit start's alone, as from
// the idle state (idle_target), and the lone lead before a 0x0A too, so
// the idle state's mid-state and the steps it has learnt serve id as they
// are. NO_PARENT where it does not, or does not fit.
// PERF: W6, one sift_lines over the first MiB of ja.sjis with a fresh
// scratch: 283 -> 215 states built, 371 -> 252 steps learnt from
// mid-states (1,049 -> 923 in all), 17.18 -> 16.78 million instructions,
// 16.06 with the store warm (valgrind --tool=callgrind).
std::uint32_t LazyScratch::idle_mid(std::uint32_t id, std::uint8_t lead) {
    if (idle_row < 0 || static_cast<RowEntry>(id * stride) == idle_row) return NO_PARENT;
    const LazyState& st = states[id];
    const std::uint16_t* k = key_pool.data() + st.set_first;
    for (std::size_t i = 0; i < st.set_len; ++i) {
        if (k[i] == STATE_KEY_TEST || k[i] == lead || (k[i] >> 8) == lead) return NO_PARENT;
    }
    const RowEntry m = rows[static_cast<std::size_t>(idle_row) + cls[lead]];
    std::uint32_t mid = NO_PARENT;
    if (m == ROW_UNKNOWN) {
        mid = add_mid(state_of(idle_row), lead);
        if (mid == NO_PARENT) return NO_PARENT;
    } else {
        if (m < 0 || states[state_of(m)].parent == NO_PARENT) return NO_PARENT;
        mid = state_of(m);
    }
    const auto e = static_cast<RowEntry>(mid * stride);
    rows[id * stride + cls[lead]] = e;
    learn_kin(id * stride, lead, e, 0);
    if (++states[id].learnt == LOOP_LEARNT) analyse_loop(id);
    return mid;
}

void LazyScratch::clear_store() {
    retired_count = 0;
    states.clear();
    set_pool.clear();
    key_pool.clear();
    acc_pool.clear();
    rows.clear();
    loops.clear();
    analyses = 0;
    std::fill(index.begin(), index.end(), 0);
    idle_row = -1;
    add(prog.line_start.data(), prog.line_start.size());  // fits: the capacities stay, and state 0 was in them before
}

// Clears the store; false when the clears have become too poor to go on.
bool LazyScratch::clear_and_judge() {
    ++clears;
    const std::uint64_t served = at - clear_pos;
    const std::uint64_t made = built - built_at_clear;
    poor_clears = served < BYTES_PER_STATE * made ? poor_clears + 1 : 0;
    clear_pos = at;
    clear_store();
    built_at_clear = built;
    return poor_clears < CLEARS_BEFORE_FALLBACK;
}

void LazyScratch::enter_fallback(const std::vector<LazyIndex>& set, int lead) {
    nfa = true;
    ++fallbacks;
    nfa_cur.assign(set.begin(), set.end());
    pending_lead = lead;
}

// The step from cur on byte b when its entry is unknown. Returns 0 to go on
// in cur, 1 when cur now accepts, 2 when the scan went over to the NFA
// simulation (b consumed). Without may_clear, a target that does not fit
// leaves the store and cur as they were, and 3 is returned.
int LazyScratch::slow_step(std::uint8_t b, bool may_clear) {
    const std::uint32_t id = state_of(cur);
    const LazyState s = states[id];
    if (s.parent == NO_PARENT && is_lead_byte(b)) {
        std::uint32_t m = idle_mid(id, b);
        if (m == NO_PARENT) m = add_mid(id, b);
        if (m == NO_PARENT) {
            if (!may_clear) return 3;
            tmp.assign(set_pool.begin() + s.set_first, set_pool.begin() + s.set_first + s.set_len);
            std::uint32_t again = NO_PARENT;
            if (clear_and_judge()) {
                again = find(tmp);
                if (again == NO_PARENT) again = add(tmp.data(), tmp.size());
                if (again != NO_PARENT) m = add_mid(again, b);
            }
            if (m == NO_PARENT) {
                enter_fallback(tmp, b);
                return 2;
            }
        }
        cur = static_cast<RowEntry>(m * stride);
        return 0;
    }
    const LazyState& from = s.parent == NO_PARENT ? s : states[s.parent];
    const CharCode code = s.parent == NO_PARENT ? CharCode{b} : static_cast<CharCode>(s.lead << 8 | b);
    bool cleared = false;
    std::uint32_t t = idle_target(from, code, b, s.parent == NO_PARENT ? -1 : int{s.lead});
    if (t == NO_PARENT) {
        step_into(set_pool.data() + from.set_first, from.set_len, code, true, tmp, key_pool.data() + from.set_first);
        t = find(tmp);
        if (t == NO_PARENT) t = add(tmp.data(), tmp.size());
        if (t == NO_PARENT) {
            if (!may_clear) return 3;
            cleared = true;
            if (clear_and_judge()) t = add(tmp.data(), tmp.size());
            if (t == NO_PARENT) {
                enter_fallback(tmp, -1);
                return 2;
            }
        }
    }
    const bool accepting = states[t].acc_now != 0;
    if (!cleared && !(b == 0x0D && crlf_rows)) {
        const RowEntry to = static_cast<RowEntry>(t * stride) | (states[t].loop >= 0 ? LOOP_BIT : 0);
        rows[static_cast<std::size_t>(cur) + cls[b]] = accepting ? ROW_ACCEPTING - to : to;
        learn_kin(static_cast<std::size_t>(cur), b, accepting ? ROW_ACCEPTING - to : to,
                  s.parent == NO_PARENT ? 0 : prog.trail_kin[s.lead]);
        const std::uint32_t learner = s.parent == NO_PARENT ? id : s.parent;
        LazyState& ls = states[learner];
        if (++ls.learnt == LOOP_LEARNT || (t == learner && ++ls.self_learnt == LOOP_SELF)) analyse_loop(learner);
    }
    cur = static_cast<RowEntry>(t * stride);
    return accepting ? 1 : 0;
}

// The entry of row from for byte b, unknown until now, learnt where the
// store has room for its target without a clear; ROW_UNKNOWN, and nothing
// changed, when it has not. The line scan in chains learns with it: the
// chains' row offsets outlive anything but a clear.
RowEntry LazyScratch::learn(RowEntry from, std::uint8_t b) {
    const RowEntry keep = cur;
    cur = from;
    const int k = slow_step(b, false);
    cur = keep;
    if (k == 3) return ROW_UNKNOWN;
    ++learnt_steps;
    return rows[static_cast<std::size_t>(from) + cls[b]];
}

// Fills the unknown entries of row for the bytes that prog.kin[table]
// holds alike with b, whose entry e was just learnt.
void LazyScratch::learn_kin(std::size_t row, std::uint8_t b, RowEntry e, unsigned table) {
    if (prog.kin.empty()) return;
    const KinTable& k = prog.kin[table];
    RowEntry* const r = rows.data() + row;
    // Run by run, and without a branch, so that the compiler steps a run
    // in vectors: most are of a fresh row. PERF: W6, the first MiB of
    // ja.sjis over fresh scratches, slow_step's own share 3.4% -> 2.2%
    // (perf record -e cpu-clock).
    for (unsigned i = k.first[b]; i < k.end[b]; ++i) {
        for (unsigned x = k.runs[i].lo; x <= k.runs[i].hi; ++x) r[x] = r[x] == ROW_UNKNOWN ? e : r[x];
    }
}

// The state the step from from on code (byte b, after lead when one) enters
// when none of from's own nodes takes code: then only the implicit start
// steps, as from the idle state, and the idle state's entry (or its
// mid-state's for lead) names the target where it is known. NO_PARENT when
// some node may take code or the idle state has not learnt the step. Most
// steps a large set of words learns leave a word for the start's part
// alone, and they skip the set's building, hashing and search.
// PERF: sift -j1 -c -F -f words-10000.sjis ja.sjis: step_into 8.9% -> 4.2%
// and find 4.9% -> 2.4% of the process (perf record -e cpu-clock), 202 ->
// 197 ms median (21 alternating runs on a loaded machine).
std::uint32_t LazyScratch::idle_target(const LazyState& from, CharCode code, std::uint8_t b, int lead) const {
    if (idle_row < 0) return NO_PARENT;
    const CharCode c = fold_code(code, prog.fold);
    const std::uint16_t* k = key_pool.data() + from.set_first;
    for (std::size_t i = 0; i < from.set_len; ++i) {
        if (k[i] == c || k[i] == STATE_KEY_TEST) return NO_PARENT;
    }
    RowEntry row = idle_row;
    if (lead >= 0) {
        const RowEntry m = rows.data()[static_cast<std::size_t>(idle_row) + cls[lead]];
        if (m < 0 || states[state_of(m)].parent == NO_PARENT) return NO_PARENT;
        row = m;
    }
    const RowEntry e = rows.data()[static_cast<std::size_t>(row) + cls[b]];
    if (e < 0 && e > ROW_ACCEPTING) return NO_PARENT;  // unknown, a newline or a CR
    return state_of((e >= 0 ? e : ROW_ACCEPTING - e) & ~LOOP_BIT);
}

// Takes the patterns that match the current line here. Returns true when the
// scan of the line's bytes should pause: the line's answer is known, or the
// whole scan stopped.
bool LazyScratch::take(const std::uint32_t* pats, std::size_t n) {
    if (n == 0) return false;
    if (setup.mode == ScanMode::WHOLE_TEXT) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t& w = setup.matched[pats[i] / 64];
            const std::uint64_t bit = std::uint64_t{1} << (pats[i] % 64);
            if ((w & bit) == 0) {
                w |= bit;
                ++matched_count;
            }
        }
        if (matched_count == prog.patterns.size()) stopped = true;
        return stopped;
    }
    line_matched = true;
    if (!setup.patterns || setup.invert) {
        skipping = true;
        return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (pat_stamp[pats[i]] != pat_gen) {
            pat_stamp[pats[i]] = pat_gen;
            line_pats.push_back(pats[i]);
        }
    }
    return false;
}

bool LazyScratch::take_state(std::uint32_t id) {
    LazyState& s = states[id];
    if (s.seen == epoch) return false;
    s.seen = epoch;
    return take(acc_pool.data() + s.acc_first, s.acc_now);
}

bool LazyScratch::take_nfa() {
    accepts_of(nfa_cur.data(), nfa_cur.size(), true);
    std::size_t now = 0;
    while (now < acc_tmp.size() && !prog.patterns[acc_tmp[now]].anchored_end) ++now;
    return take(acc_tmp.data(), now);
}

void LazyScratch::begin_line() {
    cur = 0;
    pending_lead = -1;
    skipping = false;
    line_matched = false;
    line_pats.clear();
    if (++pat_gen == 0) {
        std::fill(pat_stamp.begin(), pat_stamp.end(), 0);
        pat_gen = 1;
    }
    if (setup.mode == ScanMode::LINES) new_epoch();
    if (nfa) {
        nfa_cur.assign(prog.line_start.begin(), prog.line_start.end());
        take_nfa();
    } else {
        take_state(0);
    }
}

// Ends the current line at the newline nl (offset at_nl), before a CR that
// precedes it where a CR LF ends lines.
void LazyScratch::end_line_at(const std::uint8_t* nl, std::uint64_t at_nl) {
    const bool cr = setup.crlf && (nl > piece ? nl[-1] == 0x0D : prev_cr) && at_nl > line_start;
    if (cr) end_line(at_nl - 1, false, 2);
    else end_line(at_nl, false);
}

// Steps the CR held back at the end of the last piece: no LF followed it.
void LazyScratch::step_cr() {
    pending_cr = false;
    if (skipping || stopped) return;
    if (nfa) {
        CharCode c = 0x0D;
        if (pending_lead >= 0) {
            c = static_cast<CharCode>(pending_lead << 8 | 0x0D);
            pending_lead = -1;
        }
        step_into(nfa_cur.data(), nfa_cur.size(), c, true, nfa_next);
        nfa_cur.swap(nfa_next);
        take_nfa();
        return;
    }
    const int k = slow_step(0x0D);
    if (k == 2) {
        if (pending_lead < 0) take_nfa();
    } else if (k == 1) {
        take_state(state_of(cur));
    }
}

// Ends the current line at byte offset end; last: the text ends there;
// ending: the bytes that end it (the next line starts past them).
void LazyScratch::end_line(std::uint64_t end, bool last, unsigned ending) {
    if (!skipping && !stopped) {
        // What accepts at the line's end: a lone lead byte is stepped first.
        if (nfa) {
            if (pending_lead >= 0) {
                step_into(nfa_cur.data(), nfa_cur.size(), static_cast<CharCode>(pending_lead), true, nfa_next);
                nfa_cur.swap(nfa_next);
            }
            accepts_of(nfa_cur.data(), nfa_cur.size(), true);
            take(acc_tmp.data(), acc_tmp.size());
        } else {
            const LazyState& s = states[state_of(cur)];
            if (s.parent != NO_PARENT) {
                const LazyState& from = states[s.parent];
                step_into(set_pool.data() + from.set_first, from.set_len, s.lead, true, tmp,
                          key_pool.data() + from.set_first);
                accepts_of(tmp.data(), tmp.size(), true);
                take(acc_tmp.data(), acc_tmp.size());
            } else {
                take(acc_pool.data() + s.acc_first + s.acc_now, s.acc_eol);
            }
        }
    }
    if (stopped) return;
    if (setup.mode == ScanMode::LINES && line_matched != setup.invert) {
        if (line_pats.size() > 1) std::sort(line_pats.begin(), line_pats.end());
        const bool with = setup.patterns && !setup.invert;
        const LineReport r{line_index, line_start, end, end + ending, with ? line_pats.data() : nullptr,
                           with ? line_pats.size() : 0, line_matched};
        if (setup.sink->line(r)) {
            stopped = true;
            return;
        }
    }
    if (last) return;
    ++line_index;
    line_start = end + ending;
    begin_line();
}

// The escapes of the idle state: the bytes that begin a character some
// unanchored pattern starts with, and the newline.
void LazyScratch::build_escapes() {
    idle_skip = false;
    if (!prog.start_accepts.empty()) return;
    auto mark_range = [&](unsigned lo, unsigned hi) {
        for (unsigned c = lo; c <= hi && c < BYTE_VALUES; ++c) escape[c] = true;
        for (unsigned lead = std::max(lo, unsigned{BYTE_VALUES}) >> 8; lead <= (hi >> 8) && lead < BYTE_VALUES; ++lead) {
            if (hi >= BYTE_VALUES) escape[lead] = true;
        }
    };
    auto mark_node = [&](LazyIndex x) {
        const LazyNode& n = prog.nodes[x];
        switch (n.type) {
            case NODE_CHAR: mark_range(n.value, n.value); return true;
            case NODE_CLASS:
                for (const LazyClassEntry* e = &prog.classes[n.value]; e->kind != CLASS_END; ++e) {
                    mark_range(e->lo, e->kind == CLASS_SINGLE ? e->lo : e->hi);
                }
                return true;
            default: return false;  // "." or a negated class: any character may start a match
        }
    };
    for (const auto& [code, x] : prog.start_by_code) {
        if (!mark_node(x)) return;
    }
    for (const LazyIndex x : prog.start_other) {
        if (!mark_node(x)) return;
    }
    // The bytes that may follow an escape in a match: the second byte of a
    // double-byte start, or the first byte of what follows a single-byte one.
    pairs = true;
    auto mark_second = [&](unsigned lo, unsigned hi) {
        for (unsigned c = lo; c <= hi && c < BYTE_VALUES; ++c) second[c] = true;
        if (hi >= BYTE_VALUES) {
            if (lo == hi) second[hi & 0xFF] = true;
            else pairs = false;
        }
    };
    auto mark_next = [&](LazyIndex y) {
        const LazyNode& m = prog.nodes[y];
        if (m.type == NODE_CHAR) {
            const unsigned c = m.value;
            second[c < BYTE_VALUES ? c : c >> 8] = true;
        } else if (m.type == NODE_CLASS) {
            for (const LazyClassEntry* e = &prog.classes[m.value]; e->kind != CLASS_END; ++e) {
                const unsigned lo = e->lo, hi = e->kind == CLASS_SINGLE ? e->lo : e->hi;
                for (unsigned c = lo; c <= hi && c < BYTE_VALUES; ++c) second[c] = true;
                for (unsigned lead = std::max(lo, unsigned{BYTE_VALUES}) >> 8; hi >= BYTE_VALUES && lead <= (hi >> 8); ++lead) {
                    second[lead] = true;
                }
            }
        } else {
            pairs = false;  // "." or a negated class next, or the pattern may end here
        }
    };
    // The walks from the start nodes meet few nodes each: the marks are
    // cleared by the list of those met, not over the whole table (a set of
    // many words has many start nodes and many nodes).
    std::vector<LazyIndex> work, met;
    std::vector<bool> seen(prog.nodes.size());
    auto follow_next = [&](LazyIndex x) {
        const LazyNode& n = prog.nodes[x];
        bool single = n.type != NODE_CHAR || n.value < BYTE_VALUES;
        if (n.type == NODE_CHAR && n.value >= BYTE_VALUES) mark_second(n.value, n.value);
        if (n.type == NODE_CLASS) {
            single = false;
            for (const LazyClassEntry* e = &prog.classes[n.value]; e->kind != CLASS_END; ++e) {
                const unsigned lo = e->lo, hi = e->kind == CLASS_SINGLE ? e->lo : e->hi;
                if (lo < BYTE_VALUES) single = true;
                if (hi >= BYTE_VALUES) mark_second(std::max(lo, unsigned{BYTE_VALUES}), hi);
            }
        }
        if (!single) return;
        for (const LazyIndex y : met) seen[y] = false;
        met.clear();
        work.assign({n.next, n.alt});
        while (!work.empty() && pairs) {
            const LazyIndex y = work.back();
            work.pop_back();
            if (y == NO_LAZY_NODE || seen[y]) continue;
            seen[y] = true;
            met.push_back(y);
            const LazyNode& m = prog.nodes[y];
            if (m.type == NODE_EPS && !is_accept(m)) {
                work.push_back(m.next);
                work.push_back(m.alt);
            } else {
                mark_next(y);
            }
        }
    };
    for (const auto& [code, x] : prog.start_by_code) {
        if (pairs) follow_next(x);
    }
    for (const LazyIndex x : prog.start_other) {
        if (pairs) follow_next(x);
    }
    std::copy(std::begin(escape), std::end(escape), std::begin(first));
    escape[0x0A] = true;
    if (prog.fold) {
        for (unsigned b = 'a'; b <= 'z'; ++b) {
            escape[b] = escape[b - 0x20] = escape[b] || escape[b - 0x20];
            first[b] = first[b - 0x20] = first[b] || first[b - 0x20];
            second[b] = second[b - 0x20] = second[b] || second[b - 0x20];
        }
    }
    plan_search(within_line, escape, nullptr);
    plan_search(across_lines, first, nullptr);
    int second_count = 0;
    for (unsigned b = 0; b < BYTE_VALUES; ++b) second_count += second[b] ? 1 : 0;
    pairs = pairs && across_lines.kind == SkipPlan::BYTES && second_count >= 1 && second_count <= 3;
    if (pairs) plan_search(across_lines, first, second);
    idle_skip = std::count(std::begin(escape), std::end(escape), true) < BYTE_VALUES;
}

namespace {

// A search for the bytes of mark, followed by one of follow when given (then
// both have at most three bytes).
void plan_search(SkipPlan& plan, const bool (&mark)[BYTE_VALUES], const bool* follow) {
    plan = SkipPlan{};
    int n = 0, m = 0;
    for (unsigned b = 0; b < BYTE_VALUES; ++b) {
        plan.mark[b] = mark[b];
        if (mark[b]) {
            if (n < 3) plan.bytes[n] = static_cast<std::uint8_t>(b);
            ++n;
            plan.nibbles[b >> 7][b & 15] = static_cast<std::uint8_t>(plan.nibbles[b >> 7][b & 15] | 1u << ((b >> 4) & 7));
        }
        if (follow != nullptr) {
            plan.second_mark[b] = follow[b];
            if (follow[b]) {
                if (m < 3) plan.seconds[m] = static_cast<std::uint8_t>(b);
                ++m;
            }
        }
    }
    for (int i = n; i < 3; ++i) plan.bytes[i] = plan.bytes[0];
    for (int i = m; i < 3; ++i) plan.seconds[i] = plan.seconds[0];
    plan.count = static_cast<std::uint8_t>(std::min(n, 3));
    plan.second_count = static_cast<std::uint8_t>(std::min(m, 3));
    plan.kind = follow != nullptr ? SkipPlan::PAIRS : n >= 1 && n <= 3 ? SkipPlan::BYTES : SkipPlan::NIBBLES;
}

}  // namespace

// Uses the search built for isa, or the next slower one this build has.
void LazyScratch::use_isa(SkipIsa want) {
    isa = want;
    search = skip_search(isa);
    while (search == nullptr) {
        isa = static_cast<SkipIsa>(static_cast<int>(isa) - 1);
        search = skip_search(isa);
    }
}

// From p, a character's start in the idle state: the first character start
// at an escape, the first newline, or end (end - 1 when a lead byte there
// waits for its second byte). The characters passed over all step back to
// the idle state. A byte found is a character's start unless an odd run of
// lead bytes ends just before it (a byte that is no lead byte always ends a
// character); the run is counted back only to the last known start. Across
// line ends, *lines counts the 0x0A bytes passed.
// Every SKIP_WINDOW calls the skips are judged: short ones cost more than
// they save (a call costs as much as stepping a dozen bytes), and the skip
// goes off for SKIP_PAUSE bytes (skip_idle, skip_passed).
const std::uint8_t* LazyScratch::idle_skip_from(const std::uint8_t* p, const std::uint8_t* end,
                                                std::uint64_t* lines) {
    const std::uint8_t* q = skip_from(lines != nullptr ? across_lines : within_line, p, end, lines);
    count_skip(static_cast<std::uint64_t>(q - p));
    return q;
}

// Counts a skip of n bytes towards the verdict; a skip that a caller saw
// would end where it begins, and so did not make, counts as one of none.
void LazyScratch::count_skip(std::uint64_t n) {
    skip_bytes += n;
    if (++skip_calls == SKIP_WINDOW) {
        if (skip_bytes < SKIP_WINDOW * MIN_SKIP) {
            skip_on = false;
            skip_quiet = SKIP_PAUSE;
        }
        skip_calls = 0;
        skip_bytes = 0;
    }
}

// The idle state's row offset when a scan should skip from it, else -1; a
// skip off for long enough is tried again.
RowEntry LazyScratch::skip_idle() {
    if (!idle_skip) return -1;
    if (!skip_on) {
        if (skip_quiet != 0) return -1;
        skip_on = true;
    }
    return idle_row;
}

// n bytes were scanned: while the skip is off, they count towards its retry.
void LazyScratch::skip_passed(std::uint64_t n) {
    if (!skip_on) skip_quiet = skip_quiet > n ? skip_quiet - n : 0;
}

// The same for any plan whose escapes hold the newline or lines is given.
const std::uint8_t* LazyScratch::skip_from(const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end,
                                           std::uint64_t* lines) {
    const std::uint8_t* known = p;
    auto starts = [&](const std::uint8_t* q) {
        std::size_t leads = 0;
        for (const std::uint8_t* r = q; r > known && is_lead_byte(r[-1]); --r) ++leads;
        return (leads & 1) == 0;
    };
    for (;;) {
        const std::uint8_t* q = search(plan, p, end, lines);
        if (q == end) return starts(end) ? end : end - 1;
        if (*q == 0x0A || starts(q)) return q;
        known = p = q + 1;  // q was the second byte of a pair
    }
}

// From p, a character's start in state s (which holds a loop plan): the
// first character start that may leave s, the first newline, or end (end - 1
// when a lead byte there waits). A plan whose skips have been short is
// dropped: its entries lose LOOP_BIT.
const std::uint8_t* LazyScratch::loop_skip_from(RowEntry s, const std::uint8_t* p, const std::uint8_t* end) {
    const std::int32_t k = states[state_of(s)].loop;
    if (k < 0 || p >= end) return p;
    LoopPlan& lp = loops[static_cast<std::size_t>(k)];
    const std::uint8_t* q = skip_from(lp.plan, p, end, nullptr);
    lp.bytes += static_cast<std::uint64_t>(q - p);
    if (++lp.calls == LOOP_WINDOW) {
        if (lp.bytes < LOOP_WINDOW * MIN_SKIP) {
            states[lp.state].loop = NO_LOOP;
            mark_entries(s, false);
        }
        lp.calls = 0;
        lp.bytes = 0;
    }
    return q;
}

// Sets (on) or clears LOOP_BIT on every entry that leads into target.
void LazyScratch::mark_entries(RowEntry target, bool on) {
    const RowEntry plain = target, flagged = target | LOOP_BIT;
    const RowEntry from = on ? plain : flagged, to = on ? flagged : plain;
    for (RowEntry& e : rows) {
        if (e == from) e = to;
        else if (e == ROW_ACCEPTING - from) e = ROW_ACCEPTING - to;
    }
}

// True when every node of set, and every start, takes all the double-byte
// codes of lead alike (none or all of them).
bool LazyScratch::lead_uniform(const LazyIndex* set, std::size_t n, unsigned lead) const {
    const unsigned lo = lead << 8, hi = lo | 0xFF;
    auto inside = [&](unsigned c) { return lo <= c && c <= hi; };
    auto uniform = [&](LazyIndex x) {
        const LazyNode& m = prog.nodes[x];
        switch (m.type) {
            case NODE_CHAR: return !inside(m.value);
            case NODE_CLASS:
            case NODE_NCLASS:
                for (const LazyClassEntry* e = &prog.classes[m.value]; e->kind != CLASS_END; ++e) {
                    if (e->kind == CLASS_SINGLE ? inside(e->lo)
                                                : (e->lo > lo && e->lo <= hi) || (e->hi >= lo && e->hi < hi)) {
                        return false;
                    }
                }
                return true;
            default: return true;
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!uniform(set[i])) return false;
    }
    const auto& by = prog.start_by_code;
    const auto it = std::lower_bound(by.begin(), by.end(), std::pair<CharCode, LazyIndex>{static_cast<CharCode>(lo), 0});
    if (it != by.end() && it->first <= hi) return false;
    for (const LazyIndex x : prog.start_other) {
        if (!uniform(x)) return false;
    }
    return true;
}

// Decides whether state id gets a loop plan: the bytes and lead bytes whose
// characters leave it are its escapes, with the newline; few enough, and it
// gets one.
void LazyScratch::analyse_loop(std::uint32_t id) {
    LazyState& st = states[id];
    if (st.loop != NOT_ANALYSED) return;
    st.loop = NO_LOOP;
    const RowEntry off = static_cast<RowEntry>(id * stride);
    if (!loop_skip || off == idle_row || loops.size() == LOOP_PLANS || analyses == LOOP_ANALYSES) return;
    ++analyses;
    // The node set, apart: the steps below use the working buffers.
    nfa_cur.assign(set_pool.begin() + st.set_first, set_pool.begin() + st.set_first + st.set_len);
    auto stays = [&](CharCode c) {
        step_into(nfa_cur.data(), nfa_cur.size(), c, true, nfa_next);
        return nfa_next == nfa_cur;
    };
    bool esc[BYTE_VALUES] = {};
    int escapes = 1;
    esc[0x0A] = true;
    // Bytes of one class (a state's own kin class where the rows are by
    // byte, else a byte class) stay or leave alike, as characters and as
    // lead bytes: each class is stepped once, at its first byte.
    // PERF: W6, one sift_lines over the first MiB of ja.sjis with a fresh
    // scratch: its 27 analyses 717,000 -> 131,000 instructions of some 18
    // million (valgrind --tool=callgrind).
    std::int8_t verdict[BYTE_VALUES];
    std::fill(verdict, verdict + BYTE_VALUES, std::int8_t{-1});
    for (unsigned b = 0; b < BYTE_VALUES && escapes <= LOOP_MAX_ESCAPES; ++b) {
        if (b == 0x0A) continue;
        const unsigned k = prog.kin.empty() ? cls[b] : prog.kin[0].first[b];
        if (verdict[k] < 0) {
            // A lead byte stays when it stays alone (before a newline) and
            // with every second byte.
            const bool ok = stays(b) && (!is_lead_byte(static_cast<std::uint8_t>(b)) ||
                                         (lead_uniform(nfa_cur.data(), nfa_cur.size(), b) &&
                                          stays(static_cast<CharCode>(b << 8 | 0x40))));
            verdict[k] = ok ? 1 : 0;
        }
        if (verdict[k] == 0) {
            esc[b] = true;
            ++escapes;
        }
    }
    if (escapes > LOOP_MAX_ESCAPES) return;
    LoopPlan lp{};
    plan_search(lp.plan, esc, nullptr);
    lp.state = id;
    st.loop = static_cast<std::int32_t>(loops.size());
    loops.push_back(lp);
    mark_entries(off, true);
}

// The idle state skip went across n line ends up to to, at offset at_to:
// the lines it passed matched nothing and need no report.
void LazyScratch::lines_passed(const std::uint8_t* from, const std::uint8_t* to, std::uint64_t n,
                               std::uint64_t at_to) {
    if (n == 0) return;
    const void* last = memrchr(from, 0x0A, static_cast<std::size_t>(to - from));
    line_index += n;
    line_start = at_to - static_cast<std::uint64_t>(to - (static_cast<const std::uint8_t*>(last) + 1));
    pending_lead = -1;
    if (setup.mode == ScanMode::LINES) new_epoch();
}

// Steps the DFA from p (see dfa_steps), counting what it passed for the skip's retry.
const std::uint8_t* LazyScratch::dfa_run(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t base) {
    passed_to_end = 0;
    const std::uint8_t* q = stride == BYTE_VALUES ? dfa_steps<false>(p, end, base) : dfa_steps<true>(p, end, base);
    skip_passed(static_cast<std::uint64_t>(q - p) - passed_to_end);
    return q;
}

// CLASSES: the rows are indexed by byte class; else by byte (every byte its
// own class), which spares the step the class lookup.
template <bool CLASSES>
const std::uint8_t* LazyScratch::dfa_steps(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t base) {
    const std::uint8_t* const first = p;
    const RowEntry* r = rows.data();
    RowEntry s = cur;
    RowEntry idle = skip_idle();
    // Lines reported without their patterns (or inverted) have their answer
    // at the first accept, whatever state it enters: the state's record is
    // not read (with 10,000 words in the store, a cache miss per line).
    // PERF: sift -j1 -c -F -f words-10000.sjis ja.sjis 178 -> 176 and
    // 246 -> 239 ms median (11 and 15 alternating runs on a loaded machine;
    // SIFT_OLD=OLD_SIFT PROC_RUNS=11 bench/procs.sh BUILD CORPUS)
    const bool answered_at_accept = setup.mode == ScanMode::LINES && (!setup.patterns || setup.invert);
    while (p < end) {
        if (s == idle) {
            // Across line ends only from a line that has matched nothing yet,
            // when the idle state is also the line's start.
            const bool across = idle == 0 && !line_matched && !setup.invert;
            std::uint64_t lines = 0;
            const std::uint8_t* q = idle_skip_from(p, end, across ? &lines : nullptr);
            if (across) lines_passed(p, q, lines, base + static_cast<std::uint64_t>(q - first));
            if (!skip_on) idle = -1;
            p = q;
            if (p == end) break;
        }
        const auto e = static_cast<std::uint32_t>(s + (CLASSES ? cls[*p] : *p));
        const RowEntry t = r[e];
        if ((static_cast<std::uint32_t>(t) & (0x80000000u | LOOP_BIT)) == 0) {
            s = t;
            ++p;
            continue;
        }
        if (t >= 0) {
            // Into a state with a loop plan: through the characters that
            // step back to it.
            s = t - LOOP_BIT;
            p = loop_skip_from(s, p + 1, end);
            r = rows.data();  // a plan dropped rewrites entries, never moves them
            continue;
        }
        if (t <= ROW_ACCEPTING) {
            s = ROW_ACCEPTING - t;
            ++p;
            const bool loop = (s & LOOP_BIT) != 0;
            s &= ~LOOP_BIT;
            cur = s;
            if (answered_at_accept) {
                line_matched = true;
                skipping = true;
                // The line ends here when its 0x0A is in this piece, and the
                // next one is stepped without a return to scan_feed: a set
                // that matches most lines early spends a good part of each on
                // the way out of the step loop and back in.
                // PERF: the one-letter class (W7), which 82% of the lines of
                // ja hold and 71% of en:
                // sift -j1 --encoding=raw -c -e "$(bench/siftbench --print W7
                // native)" 0.92x (ja) and 0.88-0.90x (en) the whole-process
                // time, W9 (-F -f words-1000.sjis) 0.96x and 0.91x, medians of
                // 40 pairs run in turn; siftbench --corpus ja,en --workload W7
                // --mode lines --engine sift: ja 744-782 -> 810-851 MB/s, en
                // 796-839 -> 920-974 (three alternating runs).
                const void* nl = std::memchr(p, 0x0A, static_cast<std::size_t>(end - p));
                if (nl == nullptr) return p;
                const auto* q = static_cast<const std::uint8_t*>(nl);
                passed_to_end += static_cast<std::uint64_t>(q - p) + 1;  // and the 0x0A, ended here
                end_line_at(q, base + static_cast<std::uint64_t>(q - first));
                p = q + 1;
                // A stop, a line answered at its start, or the NFA
                // simulation: scan_feed takes it from here.
                if (stopped || skipping || nfa) return p;
                r = rows.data();
                s = cur;
                idle = skip_idle();
                continue;
            }
            const std::uint32_t id = row_state<CLASSES>(s);
            if (states[id].seen != epoch) {
                if (take_state(id)) return p;
            } else if (retiring) {
                retire(e);
            }
            if (loop) p = loop_skip_from(s, p, end);
            continue;
        }
        cur = s;
        if (t == ROW_NEWLINE) {
            end_line_at(p, base + static_cast<std::uint64_t>(p - first));
            return p + 1;
        }
        at = base + static_cast<std::uint64_t>(p - first);
        if (t == ROW_CR) {
            if (p + 1 == end) {
                pending_cr = true;  // the next piece tells
                return end;
            }
            if (p[1] == 0x0A) {
                end_line(at, false, 2);
                return p + 2;
            }
        }
        const int k = slow_step(*p);
        ++p;
        if (k == 2) {
            if (pending_lead < 0) take_nfa();
            return p;
        }
        r = rows.data();
        s = cur;
        idle = skip_on ? skip_idle() : -1;
        if (k == 1 && take_state(row_state<CLASSES>(s))) return p;
    }
    cur = s;
    return p;
}

const std::uint8_t* LazyScratch::nfa_run(const std::uint8_t* p, const std::uint8_t* end) {
    while (p < end) {
        const std::uint8_t b = *p;
        if (b == 0x0A) return p;  // the caller ends the line
        if (b == 0x0D && setup.crlf) {
            if (p + 1 == end) {
                pending_cr = true;
                return end;
            }
            if (p[1] == 0x0A) return p;  // the caller ends the line before the CR
        }
        ++p;
        CharCode c = b;
        if (pending_lead >= 0) {
            c = static_cast<CharCode>(pending_lead << 8 | b);
            pending_lead = -1;
        } else if (is_lead_byte(b)) {
            pending_lead = b;
            continue;
        }
        step_into(nfa_cur.data(), nfa_cur.size(), c, true, nfa_next);
        nfa_cur.swap(nfa_next);
        if (take_nfa()) return p;
    }
    return p;
}

SkipFn skip_search(SkipIsa isa) {
    switch (isa) {
        case SkipIsa::PORTABLE: return [](const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end,
                                          std::uint64_t* lines) {
            return lines != nullptr ? skip_scalar<true>(plan, p, end, lines) : skip_scalar<false>(plan, p, end, lines);
        };
        case SkipIsa::SSSE3: return skip_search_ssse3();
        case SkipIsa::AVX2: return skip_search_avx2();
    }
    return nullptr;
}

#ifdef SIFTDLL_TESTING
void testing_cap_skip_isa(SkipIsa isa) { isa_cap = isa; }
void testing_loop_skip(bool on) { loop_skip_allowed = on; }
#endif

SkipIsa best_skip_isa() {
#if defined(__x86_64__) || defined(__i386__)
    static const SkipIsa best = cpu_has_avx2()    ? SkipIsa::AVX2
                                : cpu_has_ssse3() ? SkipIsa::SSSE3
                                                  : SkipIsa::PORTABLE;
    return best;
#else
    return SkipIsa::PORTABLE;
#endif
}

LazyScratch* scratch_new(const LazyProgram& program, std::size_t budget) {
    auto* s = new LazyScratch(program, budget);
    if (budget < minimum_budget(program)) {
        delete s;
        return nullptr;
    }
    s->clear_store();
    return s;
}

void scratch_free(LazyScratch* s) { delete s; }
const LazyProgram* scratch_program(const LazyScratch* s) { return &s->prog; }
std::size_t scratch_budget(const LazyScratch* s) { return s->budget; }

ScratchStats scratch_stats(const LazyScratch* s) {
    return ScratchStats{s->clears, s->states.size(), s->built, s->fixed + s->store_bytes(), s->budget,
                        s->fallbacks};
}

void scratch_reserve(LazyScratch* s, std::size_t bytes) {
    // The store gives its room back first, so that the two stay within the
    // budget together.
    s->reserved = 0;
    s->states.release();
    s->set_pool.release();
    s->key_pool.release();
    s->acc_pool.release();
    s->rows.release();
    s->index.release();
    s->reserved = bytes;
    s->clear_store();
}

std::size_t minimum_budget(const LazyProgram& program) {
    const LazyScratch probe(program, 0, true);
    return probe.fixed + 4 * state_cost(program.row_stride, program.line_start.size(), program.patterns.size()) + 4096 +
           64 * sizeof(std::uint32_t);
}

ScanSetup& scan_setup(LazyScratch* s) { return s->setup; }

void scan_begin(LazyScratch* s, const ScanSetup& setup) {
    s->setup = setup;
    scan_begin(s);
}

void scan_begin(LazyScratch* s) {
    const ScanSetup& setup = s->setup;
    if (setup.crlf != s->crlf_rows) {
        s->crlf_rows = setup.crlf;
        s->clear_store();
    }
    if (s->states.empty()) s->clear_store();
    s->pending_cr = s->prev_cr = false;
    s->nfa = s->states.empty();  // only when the store could not be rebuilt
    s->stopped = false;
    s->matched_count = 0;
    s->pos = s->line_start = s->clear_pos = s->at = setup.first_offset;
    s->built_at_clear = s->built;
    s->poor_clears = 0;
    s->line_index = setup.first_line;
    if (setup.mode == ScanMode::WHOLE_TEXT) {
        s->new_epoch();
        if (s->prog.patterns.empty()) s->stopped = true;
    }
    if (!s->stopped) s->begin_line();
}

bool scan_feed(LazyScratch* s, const std::uint8_t* data, std::size_t len) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + len;
    const std::uint64_t base = s->pos;
    s->piece = data;
    if (s->pending_cr && p < end && !s->stopped) {
        if (*p == 0x0A) {
            s->pending_cr = false;
            s->end_line(base - 1, false, 2);
            ++p;
        } else {
            s->at = base - 1;
            s->step_cr();
        }
    }
    while (p < end && !s->stopped) {
        if (s->skipping) {
            // The line's answer is known: on to its end.
            const void* nl = std::memchr(p, 0x0A, static_cast<std::size_t>(end - p));
            if (nl == nullptr) break;
            p = static_cast<const std::uint8_t*>(nl);
        } else if (s->nfa) {
            p = s->nfa_run(p, end);
            if (p == end) break;
            if (s->setup.crlf && *p == 0x0D && p + 1 < end && p[1] == 0x0A && !s->stopped) {
                s->end_line(base + static_cast<std::uint64_t>(p - data), false, 2);
                p += 2;
                continue;
            }
            if (*p != 0x0A) continue;
        } else {
            p = s->dfa_run(p, end, base + static_cast<std::uint64_t>(p - data));
            continue;
        }
        if (s->stopped) break;
        s->end_line_at(p, base + static_cast<std::uint64_t>(p - data));
        ++p;
    }
    if (len > 0) s->prev_cr = data[len - 1] == 0x0D;
    s->pos = base + len;
    return s->stopped;
}

bool scan_finish(LazyScratch* s) {
    if (s->stopped) return true;
    if (s->pending_cr) {
        s->at = s->pos - 1;
        s->step_cr();
        if (s->stopped) return true;
    }
    // With SIFT_TERMINATED a 0x0A that ends the text leaves no empty line.
    if (s->setup.terminated && s->line_start == s->pos && s->pos > 0) return false;
    s->end_line(s->pos, true);
    return s->stopped;
}

// The whole-text match without the resumable scan's setup: one call per
// line is the common use, and on a line of a few dozen bytes the setup of a
// resumable scan costs as much as the scan. quick_match steps the rows as
// dfa_run does while every entry it meets is known and plain: a state to
// build, or a line that ends in a mid-state, hands the rest of the text to
// the resumable scan from where it stands (resume_whole). matched_count
// counts the bits of matched set already.
inline bool LazyScratch::quick_take(std::uint32_t first, std::uint32_t n, std::uint64_t* matched) {
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t k = acc_pool[first + i];
        std::uint64_t& w = matched[k / 64];
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        if ((w & bit) == 0) {
            w |= bit;
            ++matched_count;
        }
    }
    return matched_count == prog.patterns.size();
}

// The plain steps from p in state s, in two halves at once. One state
// leads to the next by a load, which leaves most of the core idle: a second
// chain of loads, begun halfway in the idle state, runs beside the first.
// The idle state is what the scan holds where no partial match is in
// progress, and every state holds the idle state's partial matches: so the
// first half's state, carried on past the middle, holds at each position
// at least the second half's; where the two are the same state, the rest
// of the second half is the first's too, and the scan goes on from where
// the second half stopped. Where they never meet, the first half has
// stepped through the second itself, and nothing is lost but the second
// chain's loads. An accept met by either half is a match of the line (the
// second half's partial matches are all real ones), taken where it is met;
// either half stops at an entry that needs more than that (a state to
// build, a line's end): such an entry ends the steps in halves where it
// stands, and the caller's step meets it next. A text longer than
// 2 * HALF_MAX goes in pieces of that length, each in halves.
//
// The second half must begin where a character begins, or it would read
// the text out of step. A byte that is no lead byte always ends a
// character, and after it the lead bytes pair up: the middle moves one on
// when an odd run of lead bytes ends just before it, the run counted back
// to a character start known (p, or the byte after it when s is a
// mid-state, p then being a second byte).
// PERF: 16 patterns (W6), one call per line, with the single-load step of
// quick_match: ja 363-465 -> 525-692 MB/s, Hyperscan 421-720 beside (the
// median ratio to it 0.65 -> 1.17); en 391-524 -> 535-742, Hyperscan
// 431-717 (0.81 -> 1.03); five alternating runs, pinned to one core
// (siftbench --corpus ja,en --mode line --workload W6 --engine
// sift,hyperscan --runs 7)
template <bool CLASSES>
bool LazyScratch::quick_halves(const std::uint8_t*& at, const std::uint8_t* end, std::ptrdiff_t& state,
                               std::uint64_t* matched) {
    constexpr std::uint32_t NOT_PLAIN = 0x80000000u | LOOP_BIT;
    const RowEntry* const r = rows.data();
    auto column = [&](std::uint8_t b) {
        const RowEntry* c = r + (CLASSES ? cls[b] : b);
        asm("" : "+r"(c));  // keeps the column's address out of the chain
        return reinterpret_cast<const std::uint32_t*>(c);
    };
    // An entry that is not plain, made the target's row offset: a loop
    // plan is passed over (its skip is only a shortcut), an accepting
    // target's patterns are taken, as quick_match takes them. False for an
    // entry that stops the halves; all is set when every pattern matched.
    bool all = false;
    auto enter = [&](std::uint32_t& u) {
        if ((u & 0x80000000u) == 0) {
            u &= ~static_cast<std::uint32_t>(LOOP_BIT);
            return true;
        }
        const auto t = static_cast<RowEntry>(u);
        if (t > ROW_ACCEPTING) return false;
        u = static_cast<std::uint32_t>(ROW_ACCEPTING - t) & ~static_cast<std::uint32_t>(LOOP_BIT);
        LazyState& st = states[row_state<CLASSES>(static_cast<RowEntry>(u))];
        if (st.seen != epoch) {
            st.seen = epoch;
            all = quick_take(st.acc_first, st.acc_now, matched);
        }
        return true;
    };
    std::uint32_t* const hist = half_states;
    const std::uint8_t* p = at;
    std::ptrdiff_t s1 = state;
    while (static_cast<std::size_t>(end - p) >= HALF_MIN) {
        const std::size_t n = std::min(static_cast<std::size_t>(end - p), 2 * HALF_MAX);
        const std::uint8_t* const known = p + (states[row_state<CLASSES>(static_cast<RowEntry>(s1))].parent != NO_PARENT);
        const std::uint8_t* mid = p + n / 2;
        std::size_t leads = 0;
        for (const std::uint8_t* q = mid; q > known && is_lead_byte(q[-1]); --q) ++leads;
        mid += leads & 1;  // mid was a second byte
        const std::uint8_t* const stop = p + n;
        const auto both = static_cast<std::size_t>(std::min(mid - p, stop - mid));
        std::ptrdiff_t s2 = idle_row;
        hist[0] = static_cast<std::uint32_t>(s2);
        std::size_t k = 0;
        for (; k < both; ++k) {
            std::uint32_t u1 = column(p[k])[s1];
            std::uint32_t u2 = column(mid[k])[s2];
            if (((u1 | u2) & NOT_PLAIN) != 0) {
                if (!enter(u1) || all) break;
                const bool go = enter(u2);
                if (all) return judge_halves(false);
                if (!go) break;
            }
            s1 = u1;
            s2 = u2;
            hist[k + 1] = u2;
        }
        // The first half goes on alone, through the middle to where the
        // second stopped, unless it meets the second's state on the way.
        const std::uint8_t* q = p + k;
        const std::uint8_t* const front = mid + k;
        while (q < front) {
            if (q >= mid && static_cast<std::uint32_t>(s1) == hist[q - mid]) {
                q = front;
                s1 = hist[k];
                break;
            }
            std::uint32_t u = column(*q)[s1];
            if ((u & NOT_PLAIN) != 0) {
                const bool go = enter(u);
                if (all) return judge_halves(q < mid);
                if (!go) break;
            }
            s1 = u;
            ++q;
        }
        judge_halves(q < mid);
        const bool whole = q == stop;  // neither half stopped
        p = q;
        if (!whole) break;
    }
    at = p;
    state = s1;
    return false;
}

// Counts a use of the halves, lost when the first half stopped before the
// middle; every HALF_WINDOW uses, the verdict. Returns true, for the
// caller's return.
bool LazyScratch::judge_halves(bool lost) {
    half_lost += lost;
    if (++half_uses == HALF_WINDOW) {
        if (2 * half_lost > HALF_WINDOW) half_quiet = HALF_PAUSE;
        half_uses = half_lost = 0;
    }
    return true;
}

template <bool CLASSES>
bool LazyScratch::quick_match(const std::uint8_t* text, std::size_t len, bool terminated, std::uint64_t* matched) {
    new_epoch();
    const RowEntry* const r = rows.data();  // nothing below builds a state or moves the rows
    const RowEntry idle = skip_idle();
    if (idle < 0) skip_passed(len);
    const bool halves = idle < 0 && idle_row >= 0 && half_quiet == 0;
    if (half_quiet != 0) half_quiet = half_quiet > len ? half_quiet - len : 0;
    const std::uint8_t* p = text;
    const std::uint8_t* const end = text + len;
    // The patterns of state s that accept where it is entered, once per call.
    auto accept = [&](RowEntry s) {
        LazyState& st = states[row_state<CLASSES>(static_cast<RowEntry>(s))];
        if (st.seen == epoch) return false;
        st.seen = epoch;
        return quick_take(st.acc_first, st.acc_now, matched);
    };
    std::ptrdiff_t s = 0;  // a row offset, as wide as a pointer for the step's addressing
    if (accept(0)) return true;
    while (p < end) {
        if (s == idle) {
            // A single-byte character that leaves the idle state needs no
            // search to find it: its entry tells, one load against a vector
            // search's setup (a text whose first byte answers is a whole
            // call's cost). The search decides at a lead byte, whose entry
            // is a mid-state whatever the character, and at an entry not
            // built (the bytes that the search passes over never are).
            // PERF: the letter class (W7), whose first line answers, one
            // call on the whole text: ja 70-80 -> 60-70 ns a call, en 80 ->
            // 50-70, the ratio to the fastest peer ja 0.86-0.99 -> 0.93-1.00,
            // en 0.62-0.75 -> 0.93-1.00 (three alternating runs; siftbench
            // --mode whole --corpus ja,en --workload W7 --engine
            // sift,hyperscan,re2,pcre2-jit --runs 40); a loop of such calls
            // 32-36 -> 22-25 ns.
            const RowEntry first = r[(CLASSES ? cls[*p] : *p) + idle];
            if (first != idle && first != ROW_UNKNOWN && !is_lead_byte(*p)) {
                count_skip(0);
            } else {
                // The line's start is the idle state too: on across line
                // ends, which hold no answer there (the idle state accepts
                // nothing).
                std::uint64_t lines = 0;
                p = idle_skip_from(p, end, idle == 0 ? &lines : nullptr);
                if (p == end) break;
            }
        } else if (halves && static_cast<std::size_t>(end - p) >= HALF_MIN) {
            if (quick_halves<CLASSES>(p, end, s, matched)) return true;
            if (p == end) break;
        }
        // The plain steps: the byte's column is found apart from the state,
        // so that the chain from one state to the next is one load (the
        // address a register plus the state scaled), not an add, a sign
        // extension and a load.
        // PERF: 16 patterns (W6), one call per line: ja 380-493 -> 493-623,
        // en 459-511 -> 670-691 MB/s, three alternating runs (siftbench
        // --corpus ja,en --mode line --workload W6 --engine sift,hyperscan)
        // Entries are read unsigned: a plain one (not negative) then widens
        // by the load itself.
        std::uint32_t u;
        for (;;) {
            const RowEntry* column = r + (CLASSES ? cls[*p] : *p);
            asm("" : "+r"(column));  // keeps the column's address out of the chain
            u = reinterpret_cast<const std::uint32_t*>(column)[s];
            if ((u & (0x80000000u | LOOP_BIT)) != 0) break;
            s = u;
            if (++p == end || s == idle) break;
        }
        if ((u & (0x80000000u | LOOP_BIT)) == 0) continue;
        const auto t = static_cast<RowEntry>(u);
        if (t >= 0) {
            s = t - LOOP_BIT;
            p = loop_skip_from(static_cast<RowEntry>(s), p + 1, end);  // a plan dropped rewrites entries in place
            continue;
        }
        if (t <= ROW_ACCEPTING) {
            s = ROW_ACCEPTING - t;
            ++p;
            const bool loop = (s & LOOP_BIT) != 0;
            s &= ~LOOP_BIT;
            if (accept(static_cast<RowEntry>(s))) return true;
            if (loop) p = loop_skip_from(static_cast<RowEntry>(s), p, end);
            continue;
        }
        const LazyState& st = states[row_state<CLASSES>(static_cast<RowEntry>(s))];
        if (t != ROW_NEWLINE || st.parent != NO_PARENT) break;
        if (quick_take(st.acc_first + st.acc_now, st.acc_eol, matched)) return true;
        s = 0;
        ++p;
        if (accept(0)) return true;
    }
    const LazyState& st = states[row_state<CLASSES>(static_cast<RowEntry>(s))];
    if (p < end || st.parent != NO_PARENT) {
        const auto at = static_cast<std::size_t>(p - text);
        const void* nl = at != 0 ? memrchr(text, 0x0A, at) : nullptr;
        const std::size_t line_at = nl != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - text) + 1 : 0;
        cur = static_cast<RowEntry>(s);
        resume_whole(text, len, at, line_at, terminated, matched);
        return matched_count == prog.patterns.size();
    }
    // The last line ends with the text; with SIFT_TERMINATED a final 0x0A
    // leaves no empty line after it.
    if (terminated && len > 0 && end[-1] == 0x0A) return false;
    return quick_take(st.acc_first + st.acc_now, st.acc_eol, matched);
}

// Goes on with the resumable scan at offset at of text, in state cur, on the
// line that began at line_at.
void LazyScratch::resume_whole(const std::uint8_t* text, std::size_t len, std::size_t at_offset,
                               std::size_t line_at, bool terminated, std::uint64_t* matched) {
    setup = ScanSetup{};
    setup.mode = ScanMode::WHOLE_TEXT;
    setup.terminated = terminated;
    setup.matched = matched;
    pending_cr = prev_cr = false;
    nfa = false;
    stopped = false;
    pos = clear_pos = at = at_offset;
    line_start = line_at;
    built_at_clear = built;
    poor_clears = 0;
    line_index = 0;
    pending_lead = -1;
    skipping = false;
    line_matched = false;
    if (!scan_feed(this, text + at_offset, len - at_offset)) scan_finish(this);
}

// A whole-text scan by the resumable scan, begun and fed in one call.
[[gnu::noinline]] static bool match_resumable(LazyScratch* s, const std::uint8_t* text, std::size_t len, bool terminated,
                                              bool crlf, std::uint64_t* matched, std::size_t already) {
    ScanSetup& setup = s->setup;
    setup = ScanSetup{};
    setup.mode = ScanMode::WHOLE_TEXT;
    setup.terminated = terminated;
    setup.crlf = crlf;
    setup.matched = matched;
    scan_begin(s);
    s->matched_count += already;
    if (!scan_feed(s, text, len)) scan_finish(s);
    return s->matched_count == s->prog.patterns.size();
}

// The answer of a one-pattern set from its first steps, when they give it:
// a line whose match ends in its first QUICK_LEAD bytes (the class of
// letters, W7, ends most lines' match at their first letter, behind a few
// blanks at most), or a short line stepped to its end. Plain steps from the
// line-start state (the rows of state 0 are there as long as the store is:
// a clear builds it first), without quick_match's setup or its skips'
// verdicts; 1 or 0 for a match or none, -1 for an entry that needs more
// than a plain step, or no answer yet after QUICK_LEAD bytes: the caller
// then begins again at the text's start in quick_match. The line-start
// state accepts nothing where this is asked (match_line).
// PERF: with the empty-text answer and sift_match_flags' tail calls, the
// letter class (W7), one call per line: en 1613-1644 -> 3122-3169 MB/s,
// pcre2-jit 2073-2140 beside (ratio 0.77 -> 1.49); ja 894-1036 ->
// 1178-1662; two alternating runs (siftbench --corpus en,ja --mode line
// --workload W7 --engine sift,re2,hyperscan,pcre2-jit --runs 3)
template <bool CLASSES>
int LazyScratch::quick_lead(const std::uint8_t* text, std::size_t len, std::uint64_t* matched) {
    constexpr std::uint32_t NOT_PLAIN = 0x80000000u | LOOP_BIT;
    const RowEntry* const r = rows.data();
    const std::uint8_t* p = text;
    const std::uint8_t* const stop = text + std::min(len, QUICK_LEAD);
    std::ptrdiff_t s = 0;
    std::uint32_t u;
    do {
        const RowEntry* column = r + (CLASSES ? cls[*p] : *p);
        asm("" : "+r"(column));  // keeps the column's address out of the chain
        u = reinterpret_cast<const std::uint32_t*>(column)[s];
        if ((u & NOT_PLAIN) != 0) {
            if (static_cast<RowEntry>(u) > ROW_ACCEPTING) return -1;
            matched[0] |= 1;
            matched_count = 1;
            return 1;
        }
        s = u;
    } while (++p != stop);
    if (p != text + len) return -1;
    // The text's end, which no 0x0A ends (its entry is not plain): a
    // pattern with the end anchor may accept here, unless a lead byte waits.
    const LazyState& st = states[row_state<CLASSES>(static_cast<RowEntry>(s))];
    if (st.parent != NO_PARENT) return -1;
    return quick_take(st.acc_first + st.acc_now, st.acc_eol, matched) ? 1 : 0;
}

// An empty text needs no step, and on a call per line it is common
// enough to be told apart before quick_match's setup: it is one empty
// line, the line-start state's patterns, where it is entered and at the
// line's end.
bool match_text(LazyScratch* s, const std::uint8_t* text, std::size_t len, bool terminated, bool crlf,
                std::uint64_t* matched, std::size_t already) {
    if (crlf || s->crlf_rows || s->states.empty() || s->pattern_count == 0) {
        return match_resumable(s, text, len, terminated, crlf, matched, already);
    }
    s->matched_count = already;
    if (len == 0) {
        const LazyState& start = s->states[0];
        return s->quick_take(start.acc_first, start.acc_now + start.acc_eol, matched);
    }
    return s->stride == BYTE_VALUES ? s->quick_match<false>(text, len, terminated, matched)
                                    : s->quick_match<true>(text, len, terminated, matched);
}

void match_line(LazyScratch* s, const std::uint8_t* text, std::size_t len, bool terminated, bool crlf,
                std::uint64_t* matched) {
    if (len != 0 && s->pattern_count == 1 && !crlf && !s->crlf_rows && !s->states.empty() &&
        s->states[0].acc_now == 0) {
        s->matched_count = 0;
        const int lead = s->stride == BYTE_VALUES ? s->quick_lead<false>(text, len, matched)
                                                  : s->quick_lead<true>(text, len, matched);
        if (lead >= 0) return;
    }
    match_text(s, text, len, terminated, crlf, matched, 0);
}

// The line scan in chains. Every line starts in the line-start state, so
// lines are independent: a stretch cut at a line's end can be stepped by a
// chain of its own. One state leads to the next by a load (the step's whole
// cost on a warm store), which leaves most of the core idle: up to CHAINS
// chains, each begun at a line's start about CHAIN_SPAN bytes past the one
// before, run side by side in one loop. The first chain reports its lines
// as it ends them; the others keep theirs (chain_lines) until the first
// has reached the next one's start: then the next one's lines are
// reported, it goes on as the first chain, and a new last chain begins
// CHAIN_SPAN bytes past the old last one. A sink that stops the scan stops
// it at the right line: the lines that later chains kept are never reported.
//
// A chain steps plain entries, accepting ones (its state noted for the
// line's patterns, or, when only the line's answer is wanted, the rest of
// the line passed over to its 0x0A) and a line's end, and learns an unknown
// entry in place (learn) while its target fits without a clear: the other
// chains' row offsets stay good as the rows grow. Anything else (a target
// that needs a clear, a lone lead byte before the 0x0A, more accepting
// states in a line than it holds) sends the chain's line to the resumable
// scan, which may clear the store. A clear on the way leaves the other
// chains' states stale: then the chains hand over, each stretch's rest to
// the resumable scan in order, and CHAIN_STRETCH bytes more go by the
// resumable scan alone, so that a budget too small for the set sees what
// it saw before, clears and the NFA simulation included. The chains run
// only while the idle state skip is off (it judges its own use, and is
// given the bytes the chains pass), and never where a CR LF ends lines.
// PERF: see lines_in_chains.
namespace {

// The lines of one chain, kept by the resumable scan.
struct ChainSink final : LineSink {
    LazyScratch* s;
    Chain* c;
    bool full = false;
    ChainSink(LazyScratch* x, Chain* y) : s(x), c(y) {}
    bool line(const LineReport& r) override;
};

}  // namespace

// Keeps a line of chain c; false when it does not fit.
bool LazyScratch::chain_keep(Chain& c, const LineReport& r) {
    const std::size_t room = chain_lines.size() / CHAINS, pat_room = chain_pats.size() / CHAINS;
    if (c.kept == room || c.pats + r.count > pat_room) return false;
    const std::size_t first = c.slot * pat_room + c.pats;
    chain_lines[c.slot * room + c.kept++] = ChainLine{r.index, r.start, r.end, static_cast<std::uint32_t>(first),
                                                      static_cast<std::uint32_t>(r.count), r.matched};
    if (r.count != 0) std::copy(r.patterns, r.patterns + r.count, chain_pats.begin() + static_cast<std::ptrdiff_t>(first));
    c.pats += static_cast<std::uint32_t>(r.count);
    return true;
}

bool ChainSink::line(const LineReport& r) {
    if (!s->chain_keep(*c, r)) full = true;
    return false;
}

// Reports the lines chain c kept, numbered on from base; true when the
// sink stopped the scan.
bool LazyScratch::chain_flush(Chain& c, std::uint64_t base) {
    const bool with = chain_setup.patterns && !chain_setup.invert;
    const ChainLine* k = chain_lines.data() + c.slot * (chain_lines.size() / CHAINS);
    for (std::uint32_t i = 0; i < c.kept; ++i, ++k) {
        const LineReport r{base + k->index, k->start, k->end, k->end + 1, with ? chain_pats.data() + k->first : nullptr,
                           with ? k->count : 0, k->matched};
        if (chain_setup.sink->line(r)) return true;
    }
    c.kept = c.pats = 0;
    return false;
}

// The resumable line scan of [from, to) of data (data at offset
// chain_setup.first_offset), its first line numbered line, into sink; true
// when it stopped. terminated as the setup's: a stretch that ends just past
// a 0x0A sets it, and leaves no empty line after it.
bool LazyScratch::scan_range(const std::uint8_t* data, const std::uint8_t* from, const std::uint8_t* to,
                             std::uint64_t line, LineSink* sink, bool terminated) {
    setup = chain_setup;
    setup.terminated = terminated;
    setup.first_offset = chain_setup.first_offset + static_cast<std::uint64_t>(from - data);
    setup.first_line = line;
    setup.sink = sink;
    scan_begin(this);
    bool stop = scan_feed(this, from, static_cast<std::size_t>(to - from));
    if (!stop) stop = scan_finish(this);
    return stop;
}

// The whole lines [at, to) in chains, at a line's start numbered line.
// DONE: every line reported; STOPPED: the sink stopped the scan; HANDOVER:
// the lines before at (moved on) are reported, line is at's number, and
// the rest is for the resumable scan.
template <bool CLASSES>
LazyScratch::ChainEnd LazyScratch::chained(const std::uint8_t* data, const std::uint8_t*& at,
                                           const std::uint8_t* to, std::uint64_t& line) {
    constexpr std::uint32_t NOT_PLAIN = 0x80000000u | LOOP_BIT;
    enum Step { GO, SLOW, WAIT, STOP, HAND };
    const std::uint64_t origin = chain_setup.first_offset;
    const bool with = chain_setup.patterns && !chain_setup.invert;
    const bool invert = chain_setup.invert;
    LineSink* const sink = chain_setup.sink;
    const std::uint64_t clears_before = clears;
    const std::size_t pat_room = chain_pats.size() / CHAINS;
    auto offset = [&](const std::uint8_t* q) { return origin + static_cast<std::uint64_t>(q - data); };
    // The start of the first line that begins CHAIN_SPAN bytes past q or
    // later, or to (which follows a 0x0A).
    auto ahead = [&](const std::uint8_t* q) {
        if (static_cast<std::size_t>(to - q) <= CHAIN_SPAN) return to;
        const void* nl = std::memchr(q + CHAIN_SPAN, 0x0A, static_cast<std::size_t>(to - q) - CHAIN_SPAN);
        return static_cast<const std::uint8_t*>(nl) + 1;
    };
    auto start_line = [&](Chain& c, const std::uint8_t* q) {
        c.p = c.line = q;
        c.s = 0;
        c.matched = false;
        c.accepts = 0;
        if (with) {
            new_epoch();
            c.epoch = epoch;
        }
    };
    // The patterns of c's line, ascending, from out on (room for them
    // known): those of its accepting states, and those accepting at its end
    // in eol. Returns their count.
    auto gather = [&](const Chain& c, std::uint32_t eol, std::uint32_t* out) {
        if (++pat_gen == 0) {
            std::fill(pat_stamp.begin(), pat_stamp.end(), 0);
            pat_gen = 1;
        }
        std::uint32_t* o = out;
        auto add = [&](std::uint32_t first, std::uint32_t n) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t k = acc_pool[first + i];
                if (pat_stamp[k] != pat_gen) {
                    pat_stamp[k] = pat_gen;
                    *o++ = k;
                }
            }
        };
        for (std::uint32_t i = 0; i < c.accepts; ++i) add(states[c.acc[i]].acc_first, states[c.acc[i]].acc_now);
        if (eol != NO_PARENT) add(states[eol].acc_first + states[eol].acc_now, states[eol].acc_eol);
        std::sort(out, o);
        return static_cast<std::size_t>(o - out);
    };
    // c stands at its line's 0x0A: the line ends, reported or kept.
    auto end_of_line = [&](Chain& c, bool first) {
        const std::uint32_t id = row_state<CLASSES>(static_cast<RowEntry>(c.s));
        std::uint32_t eol = NO_PARENT;
        if (!c.matched || with) {
            const LazyState& st = states[id];
            if (st.parent != NO_PARENT) return SLOW;  // a lone lead byte before the 0x0A
            if (st.acc_eol != 0) {
                c.matched = true;
                eol = id;
            }
        }
        if (c.matched != invert) {
            const std::uint64_t start = offset(c.line), end = offset(c.p);
            if (first) {
                line_pats.resize(prog.patterns.size());  // within its capacity
                const std::size_t n = with ? gather(c, eol, line_pats.data()) : 0;
                const LineReport rep{c.index, start, end, end + 1, with ? line_pats.data() : nullptr, n, c.matched};
                if (sink->line(rep)) return STOP;
            } else {
                std::size_t room = 0;
                if (with) {
                    for (std::uint32_t i = 0; i < c.accepts; ++i) room += states[c.acc[i]].acc_now;
                    if (eol != NO_PARENT) room += states[eol].acc_eol;
                }
                if (c.kept == chain_lines.size() / CHAINS || c.pats + room > pat_room) {
                    c.waiting = true;  // at the 0x0A, to end the line again as the first chain
                    return WAIT;
                }
                const std::size_t first_pat = c.slot * pat_room + c.pats;
                const std::size_t n = with ? gather(c, eol, chain_pats.data() + first_pat) : 0;
                chain_lines[c.slot * (chain_lines.size() / CHAINS) + c.kept++] =
                    ChainLine{c.index, start, end, static_cast<std::uint32_t>(first_pat), static_cast<std::uint32_t>(n),
                              c.matched};
                c.pats += static_cast<std::uint32_t>(n);
            }
        }
        ++c.index;
        start_line(c, c.p + 1);
        return GO;
    };
    // The entry u, not plain, that c met at c.p.
    auto event = [&](Chain& c, std::uint32_t u, bool first) {
        if (u == static_cast<std::uint32_t>(ROW_UNKNOWN)) {
            // A step to learn, done in place while the store has room.
            const RowEntry e = learn(static_cast<RowEntry>(c.s), *c.p);
            if (e == ROW_UNKNOWN) return SLOW;
            u = static_cast<std::uint32_t>(e);
            if ((u & NOT_PLAIN) == 0) {
                c.s = u;
                ++c.p;
                return GO;
            }
        }
        if ((u & 0x80000000u) == 0) {
            // Into a state with a loop plan: its skip is only a shortcut.
            c.s = u & ~static_cast<std::uint32_t>(LOOP_BIT);
            ++c.p;
            return GO;
        }
        const auto t = static_cast<RowEntry>(u);
        if (t <= ROW_ACCEPTING) {
            c.s = static_cast<std::uint32_t>(ROW_ACCEPTING - t) & ~static_cast<std::uint32_t>(LOOP_BIT);
            ++c.p;
            c.matched = true;
            if (!with) {
                // The line's answer is known: on to its 0x0A (a 0x0A's entry
                // is the newline in every state, so c.p is before it).
                c.p = static_cast<const std::uint8_t*>(std::memchr(c.p, 0x0A, static_cast<std::size_t>(c.end - c.p)));
                return end_of_line(c, first);
            }
            const std::uint32_t id = row_state<CLASSES>(static_cast<RowEntry>(c.s));
            LazyState& st = states[id];
            if (st.seen != c.epoch) {
                if (c.accepts == CHAIN_ACCEPTS) return SLOW;
                st.seen = c.epoch;
                c.acc[c.accepts++] = id;
            }
            return GO;
        }
        if (t == ROW_NEWLINE) return end_of_line(c, first);
        return SLOW;
    };
    // c's line by the resumable scan.
    auto slow = [&](Chain& c, bool first) {
        const auto* next = static_cast<const std::uint8_t*>(std::memchr(c.p, 0x0A, static_cast<std::size_t>(c.end - c.p))) + 1;
        if (first) {
            if (scan_range(data, c.line, next, c.index, sink, true)) return STOP;
        } else {
            ChainSink keep(this, &c);
            scan_range(data, c.line, next, c.index, &keep, true);
            if (keep.full) {
                start_line(c, c.line);
                c.waiting = true;
                return clears != clears_before ? HAND : WAIT;
            }
        }
        ++c.index;
        start_line(c, next);
        return clears != clears_before ? HAND : GO;
    };
    // The chains in text order; live of them.
    Chain c[CHAINS]{};
    int live = 0;
    auto open = [&](const std::uint8_t* q, std::uint32_t slot) {
        Chain& x = c[live++];
        x.end = to;
        x.index = 0;
        x.slot = slot;
        x.kept = x.pats = 0;
        x.waiting = false;
        start_line(x, q);
    };
    open(at, 0);
    c[0].index = line;
    while (live < CHAINS && c[live - 1].end == to) {
        const std::uint8_t* q = ahead(c[live - 1].line);
        if (q == to) break;
        c[live - 1].end = q;
        open(q, static_cast<std::uint32_t>(live));
    }
    // The bytes the chains stepped, for the idle skip's retry (as dfa_run
    // counts them: not those passed over once a line's answer is known).
    std::uint64_t stepped = 0;
    // Each chain's kept lines and the rest of its stretch by the resumable
    // scan, in order; the last chain's line start is where the resumable
    // scan goes on.
    auto hand_over = [&] {
        std::uint64_t n = 0;
        for (int j = 0; j < live; ++j) {
            if (j != 0 && chain_flush(c[j], n)) return ChainEnd::STOPPED;
            const std::uint64_t number = (j != 0 ? n : 0) + c[j].index;
            const std::uint8_t* const stop = j + 1 < live ? c[j].end : c[j].line;
            n = number;
            if (c[j].line < stop) {
                if (scan_range(data, c[j].line, stop, number, sink, true)) return ChainEnd::STOPPED;
                n = scan_line_index(this);
            }
            at = stop;
        }
        line = n;
        skip_passed(stepped);
        return ChainEnd::HANDOVER;
    };
    for (;;) {
        if (c[0].p == c[0].end) {
            // The first chain's lines are all reported: the next one's
            // follow, and it goes on as the first.
            if (live == 1) {
                skip_passed(stepped);
                at = to;
                line = c[0].index;
                return ChainEnd::DONE;
            }
            if (chain_flush(c[1], c[0].index)) return ChainEnd::STOPPED;
            skip_passed(stepped);
            stepped = 0;
            c[1].index += c[0].index;
            const std::uint32_t slot = c[0].slot;
            for (int j = 0; j + 1 < live; ++j) c[j] = c[j + 1];
            --live;
            c[0].waiting = false;
            if (idle_skip && !skip_on && skip_quiet == 0) return hand_over();  // the idle state skip is due for another try
            Chain& last = c[live - 1];
            const std::uint8_t* q = ahead(last.p);
            if (q != to) {
                last.end = q;
                open(q, slot);
            }
            continue;
        }
        Chain* act[CHAINS] = {};
        int m = 0;
        for (int j = 0; j < live; ++j) {
            if (!c[j].waiting) act[m++] = &c[j];
        }
        if (chain_rounds == CHAIN_WINDOW) {
            const bool young = learnt_steps - learnt_at_window > CHAIN_YOUNG;
            const bool poor = !young && chain_run < CHAIN_WINDOW * CHAIN_MIN_RUN;
            chain_rounds = 0;
            chain_run = 0;
            learnt_at_window = learnt_steps;
            if (!poor) {
                if (!young) chain_pause = CHAIN_PAUSE;
            } else {
                chain_quiet = chain_pause;
                chain_pause = std::min(2 * chain_pause, CHAIN_PAUSE_MAX);
                return hand_over();
            }
        }
        std::uint32_t u[CHAINS];
        const RowEntry* const r = rows.data();
        const std::uint8_t* const before = act[0]->p;
        bool met = false;
        switch (m) {
            case 1: met = step_together<CLASSES, 1>(act, u, r, cls); break;
            case 2: met = step_together<CLASSES, 2>(act, u, r, cls); break;
            case 3: met = step_together<CLASSES, 3>(act, u, r, cls); break;
            default: met = step_together<CLASSES, CHAINS>(act, u, r, cls); break;
        }
        const auto run = static_cast<std::uint64_t>(act[0]->p - before);
        stepped += static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(act[0]->p - before) + (met ? 1 : 0);
        if (!met) {
            ++chain_rounds;
            chain_run += run;
            for (int j = 1; j < m; ++j) {
                if (act[j]->p == act[j]->end) act[j]->waiting = true;
            }
            continue;
        }
        // A round that learnt a step tells of a young store, not of the
        // set: it is left out of the verdict.
        const std::uint64_t learnt_before = learnt_steps;
        for (int j = 0; j < m; ++j) {
            Chain& x = *act[j];
            if ((u[j] & NOT_PLAIN) == 0) {
                x.s = u[j];
                ++x.p;
                continue;
            }
            const bool first = &x == &c[0];
            Step k = event(x, u[j], first);
            if (k == SLOW) k = slow(x, first);
            if (k == STOP) return ChainEnd::STOPPED;
            if (k == HAND) return hand_over();
        }
        if (learnt_steps == learnt_before) {
            ++chain_rounds;
            chain_run += run;
        }
    }
}

// A LINES scan from a line's start: the whole lines of a long enough text
// in chains (chained), stretches of them by the resumable scan where the
// chains hand over, and the text's last line, unterminated or empty, by
// the resumable scan as ever.
// PERF: 16 patterns (W6), one sift_lines over the corpus with the patterns
// of each line: ja 437-462 -> 768-776 MB/s (Hyperscan 1172-1248 beside),
// en 451-467 -> 779-798 (Hyperscan 2330-2373), two alternating runs, four
// chains against one (siftbench --corpus ja,en --mode lines --workload W6
// --engine sift,hyperscan --runs 3); two chains gave 715-723 and 700-741.
// The count of the tool, one thread: ja 69.8 -> 44.5 ms, en 83.9 -> 57.5
// (ripgrep -j1 65.1 and 58.0 beside; means of 25 alternating runs of
// sift -j1 --encoding=raw -c and bench/procs.sh's rg command for W6).
bool LazyScratch::lines_in_chains(const ScanSetup& st, const std::uint8_t* data, std::size_t len) {
    chain_setup = st;
    const std::uint8_t* const end = data + len;
    const std::uint8_t* p = data;
    std::uint64_t line = st.first_line;
    const void* last = !st.crlf && len >= CHAIN_MIN ? memrchr(data, 0x0A, len) : nullptr;
    const std::uint8_t* const whole = last != nullptr ? static_cast<const std::uint8_t*>(last) + 1 : data;
    bool alone = false;  // the chains handed over: a stretch by the resumable scan first
    while (static_cast<std::size_t>(whole - p) >= CHAIN_MIN) {
        if (crlf_rows) {
            crlf_rows = false;
            clear_store();
        }
        const bool skip_wanted = idle_skip && (skip_on || skip_quiet == 0);
        if (!alone && chain_quiet == 0 && !skip_wanted && !states.empty() && states[0].acc_now == 0 && chains_ready()) {
            const ChainEnd e = stride == BYTE_VALUES ? chained<false>(data, p, whole, line) : chained<true>(data, p, whole, line);
            if (e == ChainEnd::STOPPED) return true;
            alone = e == ChainEnd::HANDOVER;
            continue;
        }
        // While the idle skip alone keeps the chains off, a shorter stretch:
        // the skip may judge itself poor soon, and the chains take over.
        const std::size_t stretch = !alone && chain_quiet == 0 && skip_wanted ? SKIP_STRETCH : CHAIN_STRETCH;
        const std::uint8_t* q = whole;
        if (static_cast<std::size_t>(whole - p) > stretch) {
            q = static_cast<const std::uint8_t*>(std::memchr(p + stretch, 0x0A, static_cast<std::size_t>(whole - p) - stretch)) + 1;
        }
        if (scan_range(data, p, q, line, st.sink, true)) return true;
        line = scan_line_index(this);
        const auto n = static_cast<std::uint64_t>(q - p);
        chain_quiet = chain_quiet > n ? chain_quiet - n : 0;
        p = q;
        alone = false;
    }
    return scan_range(data, p, end, line, st.sink, st.terminated);
}

bool scan_lines(LazyScratch* s, const ScanSetup& setup, const std::uint8_t* data, std::size_t len) {
    return s->lines_in_chains(setup, data, len);
}

std::uint64_t scan_position(const LazyScratch* s) { return s->pos; }

// The filter of the needs of the patterns not matched yet; nullptr when one
// of them has none (then every line may matter). Before any pattern has
// matched it is the program's, made once.
const PairFilter* LazyScratch::build_filter() {
    if (matched_count == 0) return prog.need_filter.empty() ? nullptr : prog.need_filter.data();
    filter_clear(filter);
    filter.factors = prog.need_factors.get();
    for (std::size_t i = 0; i < prog.patterns.size(); ++i) {
        if ((setup.matched[i / 64] >> (i % 64) & 1) != 0) continue;
        const LazyPattern& pat = prog.patterns[i];
        if (pat.need_count == 0) return nullptr;
        for (std::uint32_t k = 0; k < pat.need_count; ++k) {
            const std::uint16_t q = prog.need_pairs[pat.need_first + k];
            filter_add(filter, static_cast<std::uint8_t>(q >> 8), static_cast<std::uint8_t>(q & 0xFF));
        }
    }
    filter_plan(filter);
    return &filter;
}

// Sets up the literal leapfrog for the patterns not matched yet; false when
// more than MAX_LEAP are missing or one of them has no literal (each[i] off).
bool LazyScratch::leap_begin(const Prefilter* each) {
    leap_count = 0;
    if (each == nullptr || prog.patterns.size() - matched_count > MAX_LEAP) return false;
    for (std::uint32_t i = 0; i < prog.patterns.size(); ++i) {
        if ((setup.matched[i / 64] >> (i % 64) & 1) != 0) continue;
        if (!each[i].on()) {
            leap_count = 0;
            return false;
        }
        leap_pattern[leap_count] = i;
        leap_at[leap_count] = nullptr;
        ++leap_count;
    }
    return leap_count != 0;
}

// The first place in [p, end) where the literal of a pattern still missing
// begins, or end.
const std::uint8_t* LazyScratch::leap_find(const Prefilter* each, const std::uint8_t* p, const std::uint8_t* end) {
    const std::uint8_t* first = end;
    for (std::size_t k = 0; k < leap_count;) {
        const std::uint32_t i = leap_pattern[k];
        if ((setup.matched[i / 64] >> (i % 64) & 1) != 0) {
            --leap_count;
            leap_pattern[k] = leap_pattern[leap_count];
            leap_at[k] = leap_at[leap_count];
            continue;
        }
        if (leap_at[k] == nullptr || leap_at[k] < p) leap_at[k] = prefilter_find(each[i], p, end);
        first = std::min(first, leap_at[k]);
        ++k;
    }
    return first;
}

// Scans the whole lines [from, to) of text, from starts at a line's start
// in the line-start state; the text before from, not scanned, held no match.
void LazyScratch::feed_lines(const std::uint8_t* text, const std::uint8_t* from, const std::uint8_t* to) {
    const auto at_from = static_cast<std::uint64_t>(from - text);
    if (at_from != pos) {
        pos = line_start = at = at_from;
        prev_cr = false;
    }
    scan_feed(this, from, static_cast<std::size_t>(to - from));
}

// A whole text, begun at a line's start: where every pattern not matched yet
// has a need, only the lines that hold one of the needed pairs are scanned,
// each whole (a match never crosses a line's end, so the lines between
// cannot match); the filter narrows as patterns match, and gives way to
// the literal leapfrog once a few patterns are missing. A line the DFA
// scans answers for every pattern, so the lines a search picks change
// nothing but the time. Where the lines found are most of the text, the
// DFA alone runs on.
void LazyScratch::whole_text(const std::uint8_t* text, std::size_t len, const Prefilter* each) {
    // The entries retired on the way are accepting again however the scan
    // ends (an allocation that fails throws through here).
    struct Retiring {
        LazyScratch& s;
        explicit Retiring(LazyScratch& x) : s(x) { s.retiring = s.setup.mode == ScanMode::WHOLE_TEXT; }
        ~Retiring() { s.restore_retired(); }
        Retiring(const Retiring&) = delete;
        Retiring& operator=(const Retiring&) = delete;
    } const retiring_guard(*this);
    const std::uint8_t* p = text;
    const std::uint8_t* const end = text + len;
    const PairFilter* f = nullptr;
    bool on = false, leaping = false;
    auto refilter = [&] {
        leaping = leap_begin(each);
        f = leaping ? nullptr : build_filter();
        on = leaping || f != nullptr;
    };
    refilter();
    std::uint64_t built_for = matched_count, passed = 0, scanned = 0, pause = FILTER_PAUSE;
    while (p < end && !stopped) {
        if (!on) {
            // The DFA alone, up to a line's end some way on.
            const std::uint8_t* to = end;
            if (static_cast<std::uint64_t>(end - p) > pause) {
                const void* nl = std::memchr(p + pause, 0x0A, static_cast<std::size_t>(end - p) - pause);
                if (nl != nullptr) to = static_cast<const std::uint8_t*>(nl) + 1;
            }
            feed_lines(text, p, to);
            p = to;
            if (matched_count != built_for && !stopped) {
                refilter();
                built_for = matched_count;
                passed = scanned = 0;
            }
            continue;
        }
        // A pair that begins with a newline needs the line after it; p
        // stands at a line's start, the text's start counting as one. A
        // literal holds no 0x0A.
        const std::uint8_t* q;
        if (leaping) {
            q = leap_find(each, p, end);
        } else {
            const bool line_start_pair = (p == text || p[-1] == 0x0A) && filter_line_start(*f, p, end);
            q = line_start_pair ? p : filter_search(*f, p, end);
        }
        if (q == end) {
            p = end;
            break;
        }
        if (*q == 0x0A) ++q;
        const void* before = memrchr(p, 0x0A, static_cast<std::size_t>(q - p));
        const std::uint8_t* from = before != nullptr ? static_cast<const std::uint8_t*>(before) + 1 : p;
        const void* nl = std::memchr(q, 0x0A, static_cast<std::size_t>(end - q));
        const std::uint8_t* to = nl != nullptr ? static_cast<const std::uint8_t*>(nl) + 1 : end;
        feed_lines(text, from, to);
        passed += static_cast<std::uint64_t>(to - p);
        scanned += static_cast<std::uint64_t>(to - from);
        p = to;
        if (matched_count != built_for) {
            // The leapfrog drops the patterns matched as it goes.
            if (!stopped && !leaping && static_cast<std::size_t>(end - p) >= FILTER_NARROW) {
                refilter();
                built_for = matched_count;
            }
            passed = scanned = 0;
        } else if (passed >= FILTER_WINDOW) {
            if (2 * scanned > passed) {
                on = false;
                pause *= 2;
            }
            passed = scanned = 0;
        }
    }
    if (stopped) return;
    if (pos != len) {
        // The lines skipped at the end matched nothing; the scan stands at
        // the last one's start, in the line-start state, and ends there.
        const void* last = memrchr(text + pos, 0x0A, len - pos);
        if (last != nullptr) line_start = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(last) - text) + 1;
        pos = at = len;
        prev_cr = false;
    }
    scan_finish(this);
}

void scan_whole(LazyScratch* s, const std::uint8_t* text, std::size_t len, const Prefilter* each) {
    if (s->stopped) return;
    s->whole_text(text, len, each);
}

std::uint64_t scan_line_start(const LazyScratch* s) { return s->line_start; }
std::uint64_t scan_line_index(const LazyScratch* s) { return s->line_index; }

std::size_t line_spans(LazyScratch* s, const std::uint8_t* line, std::size_t len, SpanEmit emit, void* ctx) {
    if (const void* nl = std::memchr(line, 0x0A, len)) len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - line);
    const LazyProgram& prog = s->prog;
    auto char_len = [&](std::size_t i) { return is_lead_byte(line[i]) && i + 1 < len ? 2u : 1u; };
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < len) {
        // An anchored run of every pattern from i; the longest end wins, and
        // at that end the lowest pattern.
        std::vector<LazyIndex>& cur = s->span_cur;
        cur.assign(prog.start_nodes.begin(), prog.start_nodes.end());
        if (i == 0) {
            cur.insert(cur.end(), prog.line_start.begin(), prog.line_start.end());
            std::sort(cur.begin(), cur.end());
        }
        std::size_t best_end = i;
        std::uint32_t best_pattern = 0;
        std::size_t j = i;
        for (;;) {
            bool live = false;
            for (const LazyIndex x : cur) live = live || !is_accept(prog.nodes[x]);
            if (!live || j >= len) break;
            const std::size_t k = char_len(j);
            const CharCode c = k == 2 ? static_cast<CharCode>(line[j] << 8 | line[j + 1]) : CharCode{line[j]};
            j += k;
            s->step_into(cur.data(), cur.size(), c, false, s->nfa_next);
            cur.swap(s->nfa_next);
            std::uint32_t lowest = UINT32_MAX;
            for (const LazyIndex x : cur) {
                const LazyNode& n = prog.nodes[x];
                if (is_accept(n) && (!prog.patterns[n.value].anchored_end || j == len)) lowest = std::min(lowest, n.value);
            }
            if (lowest != UINT32_MAX) {
                best_end = j;
                best_pattern = lowest;
            }
        }
        if (best_end > i) {
            emit(ctx, count++, i, best_end, best_pattern);
            i = best_end;
        } else {
            i += char_len(i);
        }
    }
    return count;
}

}  // namespace sift::lazy
