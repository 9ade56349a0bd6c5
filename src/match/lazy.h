// The set face's automaton: a program of any number of patterns compiled by
// the pattern compiler into one node table with 32-bit indices, and the lazy
// DFA over it whose states and transitions live in a scratch with a memory
// budget. The program never changes once built; a scratch belongs to one
// program and one thread at a time.
#ifndef SIFTDLL_MATCH_LAZY_H
#define SIFTDLL_MATCH_LAZY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "charset/charset.h"
#include "match/lazy_filter.h"

namespace sift::lazy {

using LazyIndex = std::uint32_t;
inline constexpr LazyIndex NO_LAZY_NODE = UINT32_MAX;

// Node kinds are the compiler's NODE_* codes; an epsilon node with no
// successor accepts, and its value is the pattern's index.
struct LazyNode {
    LazyIndex next;
    LazyIndex alt;
    std::uint32_t value;  // code of a NODE_CHAR, first class entry of a class node, pattern of an accept
    std::int16_t type;
};

struct LazyClassEntry {
    std::int16_t kind;  // CLASS_SINGLE, CLASS_RANGE or CLASS_END
    CharCode lo;
    CharCode hi;
};

struct LazyPattern {
    LazyIndex start;
    bool anchored_start;  // "^": starts only at a line's start
    bool anchored_end;    // end anchor: accepts only at a line's end
    // The pairs of adjacent bytes of which every match holds one, in the
    // program's need_pairs; none (count 0) when no such short list exists.
    std::uint32_t need_first = 0, need_count = 0;
};

// Every byte its own class: the classes of a program not compiled (yet).
constexpr std::array<std::uint8_t, 256> identity_classes() {
    std::array<std::uint8_t, 256> a{};
    for (unsigned b = 0; b < 256; ++b) a[b] = static_cast<std::uint8_t>(b);
    return a;
}

// A partition of the byte values, class by class, each class as runs of
// consecutive bytes: byte b's class is runs[first[b]] up to runs[end[b]],
// b in one of them.
struct KinRun {
    std::uint8_t lo, hi;  // inclusive
};
struct KinTable {
    std::array<KinRun, 256> runs;
    std::array<std::uint16_t, 256> first, end;
};

// A node's key (LazyProgram::node_key): the code a NODE_CHAR takes, or one
// of these for the other nodes.
inline constexpr std::uint32_t KEY_TEST = 0x10000;  // a class or "."; node_takes tells
inline constexpr std::uint32_t KEY_NONE = 0x20000;  // takes no code (an epsilon node)

struct LazyProgram {
    std::vector<LazyNode> nodes;
    // Each node's key in the low half, and in the high half the one node
    // of the closure of its successors where there is exactly one (a word's
    // next character), else NO_LAZY_NODE. The step of a state over its nodes
    // reads these (a state's own copy, in a row) and the nodes themselves
    // only for the nodes that take the code and have no single successor.
    std::vector<std::uint64_t> node_key;
    std::vector<LazyClassEntry> classes;
    std::vector<LazyPattern> patterns;
    bool fold = false;
    // The closure of the anchored patterns' starts, sorted: with the implicit
    // start below, the state at every line's start.
    std::vector<LazyIndex> line_start;
    // The implicit start, part of every state: the closure of the unanchored
    // patterns' starts, its single-code nodes sorted by code, its other
    // consuming nodes, and the patterns whose accept it holds.
    std::vector<LazyIndex> start_nodes;
    std::vector<std::pair<CharCode, LazyIndex>> start_by_code;
    std::vector<LazyIndex> start_other;
    std::vector<std::uint32_t> start_accepts;
    // The implicit start's step on each code of start_by_code, made once:
    // start_codes holds those codes ascending, and the closure of the
    // successors of the start nodes that take start_codes[i] is
    // start_step[start_step_first[i]] up to start_step_first[i + 1], sorted.
    // A state's step on a code then walks only the state's own nodes and
    // start_other, and merges this list in. Empty when the lists would
    // hold more than a few times the nodes (see build_starts).
    std::vector<CharCode> start_codes;
    std::vector<std::uint32_t> start_step_first;
    std::vector<LazyIndex> start_step;
    // Byte pairs, first byte high: the patterns' needs (see LazyPattern).
    std::vector<std::uint16_t> need_pairs;
    // The factors of the needed pairs, by pair: the bytes from a pair on
    // in every match of the node it stands for (PairFactor). Read by the
    // need filter and the scratches' narrowed filters; as fixed as the
    // nodes, and held apart so that the filters' pointer outlives a move.
    std::unique_ptr<FactorTable> need_factors;
    // The filter of every pattern's needs, made once for the program: a
    // whole-text scan begins with it. Empty when some pattern has no need.
    std::vector<PairFilter> need_filter;
    // The byte classes: two bytes share one when every node, as a character
    // of its own, as a lead byte and as a second byte, takes them alike, and
    // they play the same part in the scan (0x0A, 0x0D and the lead bytes
    // have classes of their own). A row of the DFA has an entry per class,
    // row_stride of them (the class count rounded up to a multiple of 8);
    // a small set keeps every byte its own class, and rows of 256.
    std::array<std::uint8_t, 256> byte_class = identity_classes();
    // Where the rows are by byte, a step learnt for one byte is learnt for
    // every byte that the row's state steps alike (LazyScratch::learn_kin):
    // kin[0] for a state's own row, whose bytes are characters and lead
    // bytes, and kin[trail_kin[lead]] for a mid-state's row, whose bytes
    // are second bytes after lead. Each is coarser than the byte classes,
    // which serve every role at once: after a lead that no pattern names,
    // every second byte but 0x0A and 0x0D steps alike. Empty where the rows
    // are by class. Made with the program, and as fixed as its nodes.
    std::vector<KinTable> kin;
    std::array<std::uint8_t, 256> trail_kin{};
    std::uint32_t class_count = 256;
    std::uint32_t row_stride = 256;
};

struct CompileFailure {
    int code = 0;
    std::uint32_t pattern = 0;
    std::uint64_t offset = 0;
    const char* message = "";
};

// Compiles the patterns into program; 0, or a compile code with failure
// filled in. Throws std::bad_alloc only.
int compile_program(const char* const* patterns, const std::size_t* lengths, std::size_t count,
                    bool fold, LazyProgram& program, CompileFailure& failure);

// What a scan reports, and what it is asked.
enum class ScanMode : std::uint8_t { WHOLE_TEXT, LINES };

struct LineReport {
    std::uint64_t index, start, end;
    std::uint64_t next;  // where the next line starts: past the 0x0A, or the CR LF
    const std::uint32_t* patterns;
    std::size_t count;
    bool matched;
};

// Receives each line the scan reports; returns true to stop.
struct LineSink {
    virtual bool line(const LineReport& r) = 0;
    virtual ~LineSink() = default;
};

struct ScratchStats {
    std::uint64_t clears, states, states_built, bytes, budget, nfa_fallbacks;
};

class LazyScratch;
struct Prefilter;

// A resumable scan of one text, fed in pieces.
struct ScanSetup {
    ScanMode mode = ScanMode::LINES;
    bool invert = false;
    bool patterns = false;    // every matching pattern of a line, not only whether one matches
    bool terminated = false;  // a final 0x0A ends the last line
    bool crlf = false;        // a CR LF ends a line, the CR outside it
    std::uint64_t first_line = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t* matched = nullptr;  // WHOLE_TEXT: the pattern bitmap
    LineSink* sink = nullptr;
};

// The scratch: states, rows and the working buffers of one thread.
LazyScratch* scratch_new(const LazyProgram& program, std::size_t budget);  // nullptr when the budget is too small
void scratch_free(LazyScratch* s);
const LazyProgram* scratch_program(const LazyScratch* s);
ScratchStats scratch_stats(const LazyScratch* s);
std::size_t scratch_budget(const LazyScratch* s);
// Reserves part of the budget for a stream's line buffer (0 to give it back).
void scratch_reserve(LazyScratch* s, std::size_t bytes);

// Begins a scan; feed returns true once the scan stopped (a sink asked, or
// every pattern matched); finish ends the last line.
void scan_begin(LazyScratch* s, const ScanSetup& setup);
// The same with the setup written in place: a call on a short text then
// copies nothing (a copy of a setup just written field by field waits for
// those stores to land).
ScanSetup& scan_setup(LazyScratch* s);
void scan_begin(LazyScratch* s);
bool scan_feed(LazyScratch* s, const std::uint8_t* data, std::size_t len);
bool scan_finish(LazyScratch* s);
// A WHOLE_TEXT scan just begun, of a text given whole: as scan_feed then
// scan_finish, but only the lines that may match are run through the DFA.
// each: the search of each pattern's literal alone (build_pattern_prefilters),
// or nullptr.
void scan_whole(LazyScratch* s, const std::uint8_t* text, std::size_t len, const Prefilter* each);
// A whole-text scan of text in one call, the pattern bitmap into matched,
// of which already bits are set; true when every pattern has matched.
bool match_text(LazyScratch* s, const std::uint8_t* text, std::size_t len, bool terminated, bool crlf,
                std::uint64_t* matched, std::size_t already);
// The same for a text of no bits set, with nothing searched for ahead of
// the automaton (any line may match): a one-pattern set is often answered
// in the first bytes of a line, before the setup of the per-call step.
void match_line(LazyScratch* s, const std::uint8_t* text, std::size_t len, bool terminated, bool crlf,
                std::uint64_t* matched);
// A LINES scan of [data, data + len), begun at a line's start (setup's
// first_offset and first_line): as scan_begin, scan_feed and scan_finish,
// the whole lines stepped in two chains where that serves. True when it stopped.
bool scan_lines(LazyScratch* s, const ScanSetup& setup, const std::uint8_t* data, std::size_t len);
// The absolute offset where the scan stopped (just past the stopping line's end).
std::uint64_t scan_position(const LazyScratch* s);

// The offset at which the line being scanned began, and its number.
std::uint64_t scan_line_start(const LazyScratch* s);
std::uint64_t scan_line_index(const LazyScratch* s);

// The leftmost-longest non-empty spans of one line, each given to emit (with
// its number) with the lowest pattern matching exactly it; returns their count.
using SpanEmit = void (*)(void* ctx, std::size_t n, std::uint64_t start, std::uint64_t end,
                          std::uint32_t pattern);
std::size_t line_spans(LazyScratch* s, const std::uint8_t* line, std::size_t len, SpanEmit emit, void* ctx);

// The smallest budget a scratch for program accepts.
std::size_t minimum_budget(const LazyProgram& program);
inline constexpr std::size_t DEFAULT_BUDGET = std::size_t{32} << 20;

}  // namespace sift::lazy

#endif
