// The C boundary of the set face (sift.h).
//
// A sift_set owns its compiled program and never changes; a sift_scratch
// owns the lazy DFA's store for one set. Each function checks its
// arguments, runs, and converts whatever escapes into a status: memory that
// runs out becomes SIFT_ENOMEM, nothing else can be thrown. A scratch is
// marked busy while a scan runs on it or a stream holds it, so that a
// callback that calls back into the same scratch is refused rather than
// corrupting the scan in progress.
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <vector>
#include <new>
#include <string>

#include "match/lazy.h"
#include "match/lazy_filter.h"
#include "match/lazy_prefilter.h"
#include "sift.h"

using sift::lazy::LazyProgram;
using sift::lazy::LazyScratch;
using sift::lazy::LineReport;
using sift::lazy::LineSink;
using sift::lazy::ScanMode;
using sift::lazy::ScanSetup;

struct sift_set {
    LazyProgram program;
    sift::lazy::Prefilter prefilter;
    // The literal search of each pattern alone, for a whole-text match once
    // few patterns are missing; empty when none serves.
    std::vector<sift::lazy::Prefilter> each_literal;
    // For sift_match: the bitmap is one word, and besides nothing is to be
    // searched for ahead of the automaton.
    bool one_word = false, plain_match = false;
    // With a prefilter: some literal holds none of the needed pairs, so the
    // need search may pass over lines that hold a literal.
    bool need_too = false;
};

struct sift_scratch {
    const sift_set* set;
    LazyScratch* lazy;
    bool busy = false;  // a scan runs on it, or a stream holds it
};

namespace {

constexpr std::uint32_t LINE_FLAGS = SIFT_INVERT | SIFT_PATTERNS | SIFT_TERMINATED | SIFT_CRLF;
constexpr std::uint32_t MATCH_FLAGS = SIFT_TERMINATED | SIFT_CRLF;

// Marks a scratch busy for the guard's life; ok() is false when it already was.
class BusyGuard {
public:
    explicit BusyGuard(sift_scratch* s) : flag_(s->busy), ok_(!flag_) {
        if (ok_) flag_ = true;
    }
    ~BusyGuard() {
        if (ok_) flag_ = false;
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    bool ok() const { return ok_; }

private:
    bool& flag_;
    bool ok_;
};

bool usable(const sift_set* set, const sift_scratch* scratch, int* status) {
    if (set == nullptr || scratch == nullptr) {
        *status = SIFT_EINVAL;
        return false;
    }
    if (scratch->set != set) {
        *status = SIFT_EWRONGSET;
        return false;
    }
    return true;
}

// The one pattern of a one-pattern set, which every matching line holds.
const std::uint32_t SOLE_PATTERN = 0;

// A sink of line reports that, for a one-pattern set asked for the patterns
// of each line, puts that pattern into each matching line's report itself.
// The scan then runs as if no patterns were asked for: it answers a line at
// its first accept, where collecting patterns would read on to the line's
// end. PERF: sift_lines with SIFT_PATTERNS over the Japanese corpus under
// W7 (one pattern, almost every line matches) from 213 to 1162 and from 207
// to 939 MB/s, in two alternating pairs of old and new builds of
// siftbench-micro --benchmark_filter='SetCorpusCold/W7'
// --benchmark_repetitions=3 (medians).
struct ReportSink : LineSink {
    bool sole = false;
    LineReport filled(const LineReport& r) const {
        LineReport q = r;
        if (sole && q.matched) {
            q.patterns = &SOLE_PATTERN;
            q.count = 1;
        }
        return q;
    }
};

ScanSetup line_setup(const sift_set* set, std::uint32_t flags, ReportSink* sink) {
    ScanSetup s;
    s.mode = ScanMode::LINES;
    s.invert = (flags & SIFT_INVERT) != 0;
    sink->sole = (flags & SIFT_PATTERNS) != 0 && !s.invert && set->program.patterns.size() == 1;
    s.patterns = (flags & SIFT_PATTERNS) != 0 && !sink->sole;
    s.terminated = (flags & SIFT_TERMINATED) != 0;
    s.crlf = (flags & SIFT_CRLF) != 0;
    s.sink = sink;
    return s;
}

sift_line to_line(const LineReport& r, const char* bytes) {
    return sift_line{r.index, r.start, r.end, r.patterns, r.count, bytes};
}

// Lines of a text held whole by the caller.
struct TextSink final : ReportSink {
    const char* text;
    sift_line_fn fn;
    void* ctx;
    bool line(const LineReport& report) override {
        const LineReport r = filled(report);
        const sift_line l = to_line(r, text + r.start);
        return fn(&l, ctx) != 0;
    }
};

// Lines into a batch's arrays; stops when the next line does not fit.
struct BatchSink final : ReportSink {
    sift_line_record* out;
    std::size_t cap;
    std::uint32_t* patterns;
    std::size_t pattern_cap;
    std::size_t count = 0, used = 0;
    bool refused = false;       // the last line reported did not fit
    std::uint64_t resume_at = 0, resume_line = 0;
    bool line(const LineReport& report) override {
        const LineReport r = filled(report);
        if (count == cap || used + r.count > pattern_cap) {
            refused = true;
            resume_at = r.start;
            resume_line = r.index;
            return true;
        }
        out[count++] = sift_line_record{r.index, r.start, r.end, used, r.count};
        if (r.count != 0) std::memcpy(patterns + used, r.patterns, r.count * sizeof(std::uint32_t));
        used += r.count;
        resume_at = r.next;
        resume_line = r.index + 1;
        return count == cap;
    }
};

// Texts up to this long are scanned whole once a literal is found in them;
// longer ones line by line, the lines that hold one.
constexpr std::size_t SHORT_TEXT = 256;
// Past this many lines scanned apart, the prefilter goes on only while the
// lines it finds lie at least DENSE_GAP bytes apart on average: closer, one
// scan of the rest costs less than a scan begun on each.
constexpr std::uint64_t DENSE_AFTER = 64;
constexpr std::uint64_t DENSE_GAP = 256;
// A line scan judges each run of DENSE_AFTER candidate lines on its own, and
// after a dense run scans this many bytes whole (to a line's end) before it
// filters again, twice as many after each dense run in a row: a sparse
// stretch (manual pages) does not hide a dense one after it (a dictionary),
// nor does a short dense one send the rest of the text to the automaton.
// PERF: sift_lines on the Japanese corpus (manual pages, then a dictionary)
// under W8, whose candidates are sparse in the pages and dense in the
// dictionary: 1299 -> 2781, 1165 -> 2501 and 1328 -> 2616 MB/s in three
// alternating runs of siftbench --corpus ja,en --mode lines --workload W6,W8
// --engine sift --runs 5, the others within their noise. Callgrind: ja W8
// 142 -> 78 million instructions for the scan; for one lines run of
// siftbench --no-check, ja W6 675 -> 630 million and en W6 537 -> 540, W1,
// W3, W4, W7 and W9 unchanged. Before, the verdict was over all the
// candidates since the text's start, and a dense one scanned the rest whole.
constexpr std::size_t DENSE_STRETCH = std::size_t{64} << 10;

// The start of the line of [from, ...) that holds p: past the last 0x0A
// before p, or from.
const std::uint8_t* line_start(const std::uint8_t* from, const std::uint8_t* p) {
    const void* before = p > from ? memrchr(from, 0x0A, static_cast<std::size_t>(p - from)) : nullptr;
    return before != nullptr ? static_cast<const std::uint8_t*>(before) + 1 : from;
}

// The line of [from, end) around p: its start, and its end past its 0x0A.
std::pair<const std::uint8_t*, const std::uint8_t*> line_around(const std::uint8_t* from, const std::uint8_t* p,
                                                                const std::uint8_t* end) {
    const void* after = std::memchr(p, 0x0A, static_cast<std::size_t>(end - p));
    return {line_start(from, p), after != nullptr ? static_cast<const std::uint8_t*>(after) + 1 : end};
}

bool presearch(const sift_set* set);
const std::uint8_t* find_pair(const sift_set* set, const std::uint8_t* p, const std::uint8_t* end,
                              bool confirmed = true);

// For a set with a prefilter: the first place, in the lines from p (a line's
// start) to end, of a literal in a line that, where every pattern has a need
// that a literal may lack (need_too), holds a needed pair too; or end. Both
// are needed by every match, so a line without either matches nothing. The
// two searches leapfrog: each starts at the line where the other found its
// candidate, and a line is a candidate when both land in it. Whichever is rarer in the text sets the
// pace: a Japanese need in an English text ends the search after one pass
// of the need's vector search, however common the literal. PERF: sift_lines
// on the ASCII corpus under `^[katakana]+ /.*/$` (W8), which before took
// every line holding the literal " /" to the automaton: 20205 -> 43381,
// 19822 -> 30441 and 13494 -> 29401 MB/s in three alternating runs of
// siftbench --corpus ja,en --mode lines --workload W1,W2,W3,W5,W8 --engine
// sift --runs 7, the other cells within their noise; callgrind counts 6.1
// against 0.8 million instructions for the scan.
const std::uint8_t* find_literal_line(const sift_set* set, const std::uint8_t* p, const std::uint8_t* end) {
    const sift::lazy::Prefilter& pf = set->prefilter;
    const bool need = set->need_too;
    for (;;) {
        if (need) {
            // The pair's hits unconfirmed by their factors: the literal
            // confirms its own.
            const std::uint8_t* const q = find_pair(set, p, end, false);
            if (q == end) return end;
            // find_pair gives a pair's first byte: back to its line's start.
            p = line_start(p, q);
        }
        const std::uint8_t* const hit = sift::lazy::prefilter_find(pf, p, end);
        if (hit == end || !need) return hit;
        const std::uint8_t* const start = line_start(p, hit);
        if (start == p) return hit;
        p = start;  // the literal's line: does it hold a needed pair?
    }
}

// sift_match for a set with a prefilter: only the lines that find_literal_line
// finds. PERF: on the ASCII corpus, `^[katakana]+ /.*/$` (W8, literal " /"
// on 7,740 lines, need none) 12457-16446 -> 25306-39594 MB/s, a Japanese
// word (W2) 20947-25518 -> 29997-37901 (three alternating runs; siftbench
// --corpus en --mode whole --engine sift --workload W2,W8 --runs 20)
void match_filtered(const sift_set* set, LazyScratch* lazy, const std::uint8_t* t, std::size_t len,
                    std::uint32_t flags, std::uint64_t* matched) {
    const sift::lazy::Prefilter& pf = set->prefilter;
    const std::uint8_t* const end = t + len;
    const bool crlf = (flags & SIFT_CRLF) != 0;
    if (len <= SHORT_TEXT) {
        if (sift::lazy::prefilter_find(pf, t, end) == end) return;
        sift::lazy::match_text(lazy, t, len, (flags & SIFT_TERMINATED) != 0, crlf, matched, 0);
        return;
    }
    // Each line is scanned apart (its 0x0A ends it: no empty line after it).
    const std::uint8_t* from = t;
    std::uint64_t lines = 0;
    for (;;) {
        const std::uint8_t* const hit = find_literal_line(set, from, end);
        if (hit == end) return;
        const auto [start, stop] = line_around(from, hit, end);
        if (sift::lazy::match_text(lazy, start, static_cast<std::size_t>(stop - start), true, crlf, matched,
                                   static_cast<std::size_t>(__builtin_popcountll(matched[0])))) {
            return;
        }
        from = stop;
        if (from == end) return;
        if (++lines >= DENSE_AFTER && static_cast<std::uint64_t>(from - t) < lines * DENSE_GAP) {
            sift::lazy::match_text(lazy, from, static_cast<std::size_t>(end - from), (flags & SIFT_TERMINATED) != 0,
                                   crlf, matched, static_cast<std::size_t>(__builtin_popcountll(matched[0])));
            return;
        }
    }
}

// Runs the line scan set up in lazy over [from, end) of t, t at offset
// origin, its lines counted from line; true when it stopped.
bool scan_part(LazyScratch* lazy, ScanSetup setup, const std::uint8_t* t, std::uint64_t origin,
               const std::uint8_t* from, const std::uint8_t* end, std::uint64_t line) {
    setup.first_offset = origin + static_cast<std::uint64_t>(from - t);
    setup.first_line = line;
    return sift::lazy::scan_lines(lazy, setup, from, static_cast<std::size_t>(end - from));
}

// The 0x0A bytes in [p, q).
std::uint64_t count_line_ends(const std::uint8_t* p, const std::uint8_t* q) {
    std::uint64_t n = 0;
#if defined(__SSE2__)
    // 16 bytes at a time, 8-bit counts summed before they can overflow.
    const __m128i nl = _mm_set1_epi8(0x0A);
    while (q - p >= 16) {
        __m128i acc = _mm_setzero_si128();
        for (int k = 0; k < 255 && q - p >= 16; ++k, p += 16) {
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl));
        }
        const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
        n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; p < q; ++p) n += *p == 0x0A;
    return n;
}

// A line scan may pass over the lines without a candidate: a required
// literal, or else a byte pair that some pattern needs.
// Every pattern of the set needs some byte pair (the program then has its
// need filter), so the pre-searches can pass over lines; when one needs
// none, every line may matter.
bool presearch(const sift_set* set) { return !set->program.need_filter.empty(); }

bool line_filter(const sift_set* set) { return set->prefilter.on() || presearch(set); }

// True when every literal of the prefilter holds a needed pair, in each case
// of its letters compared in either: then a line with a literal holds a
// need, and the need search would pass over no line the literal's does not
// (a pure literal, whose needs are pairs of its own bytes).
bool literals_hold_needs(const sift_set* set) {
    const sift::lazy::PairFilter& f = set->program.need_filter.front();
    auto cases = [](std::uint8_t b, bool folded) {
        const std::uint8_t lower = b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b;
        const std::uint8_t upper = b >= 'a' && b <= 'z' ? static_cast<std::uint8_t>(b - 32) : b;
        return folded ? std::pair{lower, upper} : std::pair{b, b};
    };
    for (const sift::lazy::Prefilter::Literal& l : set->prefilter.literals) {
        bool holds = false;
        for (std::size_t i = 0; i + 1 < l.bytes.size() && !holds; ++i) {
            const auto [a0, a1] = cases(l.bytes[i], l.folded[i] != 0);
            const auto [b0, b1] = cases(l.bytes[i + 1], l.folded[i + 1] != 0);
            holds = sift::lazy::filter_has(f, a0, b0) && sift::lazy::filter_has(f, a0, b1) &&
                    sift::lazy::filter_has(f, a1, b0) && sift::lazy::filter_has(f, a1, b1);
        }
        if (!holds) return false;
    }
    return true;
}

// The first needed pair in the lines from p (a line's start) to end, or
// end. A pair that begins with 0x0A is a pattern's need at a line's start
// (the first bytes it may begin with): its candidate is the line after the
// 0x0A, and the line at p is one when it begins with such a byte. A hit
// stands where it holds one of its pair's factors, or, with confirmed
// false, wherever the pair does: for find_literal_line, whose literal search
// confirms its own hits, so that a pair search stopping only at a pair's
// whole factor would do the literal's work at the pace of the pair search.
// PERF: W1 on the English corpus, one sift_match: 1.05 -> 1.20 million
// instructions with the factors (callgrind, siftbench --corpus en,ja --mode
// whole --workload W1 --engine sift --runs 3).
[[gnu::always_inline]] inline const std::uint8_t* find_pair(const sift_set* set, const std::uint8_t* p,
                                                            const std::uint8_t* end, bool confirmed) {
    const sift::lazy::PairFilter& f = set->program.need_filter.front();
    const bool at_start =
        confirmed ? sift::lazy::filter_line_start(f, p, end) : p < end && sift::lazy::filter_has(f, 0x0A, *p);
    if (at_start) return p;
    const std::uint8_t* q = confirmed ? sift::lazy::filter_search(f, p, end) : f.search(f, p, end);
    return q != end && *q == 0x0A ? q + 1 : q;
}

// The first candidate in the lines from p (a line's start) to end, or end.
const std::uint8_t* find_candidate(const sift_set* set, const std::uint8_t* p, const std::uint8_t* end) {
    if (set->prefilter.on()) return find_literal_line(set, p, end);
    return find_pair(set, p, end);
}

// The same, adding to *lines the 0x0A bytes in [p, the result); when none
// is found, only if all is set (past the text's last candidate the count
// is not wanted).
const std::uint8_t* find_candidate_counting(const sift_set* set, const std::uint8_t* p, const std::uint8_t* end,
                                            std::uint64_t* lines, bool all) {
    if (set->prefilter.on() && !set->need_too) {
        return sift::lazy::prefilter_find_counting(set->prefilter, p, end, lines);
    }
    const std::uint8_t* q = find_candidate(set, p, end);
    if (q != end || all) *lines += count_line_ends(p, q);
    return q;
}

// Reports as matching nothing the lines of t (at offset origin) that begin
// in [from, to), numbered from *line on; to is a line's start or, when
// last, the text's end (an empty last line may then follow a final 0x0A).
bool pass_lines(const ScanSetup& setup, const std::uint8_t* t, std::uint64_t origin, const std::uint8_t* from,
                const std::uint8_t* to, bool last, std::uint64_t* line) {
    const std::uint8_t* p = from;
    while (p < to) {
        const void* nl = std::memchr(p, 0x0A, static_cast<std::size_t>(to - p));
        const std::uint8_t* stop = nl != nullptr ? static_cast<const std::uint8_t*>(nl) : to;
        const std::uint64_t at = origin + static_cast<std::uint64_t>(p - t);
        std::uint64_t e = origin + static_cast<std::uint64_t>(stop - t);
        const std::uint64_t next = e + 1;  // past the 0x0A, as the scan reports it
        if (nl != nullptr && setup.crlf && stop > p && stop[-1] == 0x0D) --e;
        const LineReport r{*line, at, e, next, nullptr, 0, false};
        if (setup.sink->line(r)) return true;
        ++*line;
        if (nl == nullptr) return false;  // the text's last line
        p = stop + 1;
    }
    // The empty line after a final 0x0A, unless SIFT_TERMINATED drops it.
    const std::uint64_t at = origin + static_cast<std::uint64_t>(p - t);
    if (!last || (setup.terminated && at > 0)) return false;
    const LineReport r{*line, at, at, at + 1, nullptr, 0, false};
    return setup.sink->line(r);
}

// The line scan of [from, end) of t (t at offset origin, from at a line's
// start numbered *line) for a set with a line filter: only the lines that
// hold a candidate go through the automaton; with SIFT_INVERT the others
// are reported as they are passed. last: end is the text's end; else a
// 0x0A ends the part. True when the scan stopped; else *line is the number
// of the line at end.
bool lines_filtered(const sift_set* set, LazyScratch* lazy, const ScanSetup& setup, const std::uint8_t* t,
                    std::uint64_t origin, const std::uint8_t* from, const std::uint8_t* end, bool last,
                    std::uint64_t* line) {
    const std::uint8_t* begin = from;  // where the current run of candidate lines began
    std::uint64_t parts = 0;
    std::size_t stretch = DENSE_STRETCH;
    ScanSetup part = setup;
    part.terminated = true;  // each part but the last ends at a 0x0A, which leaves no empty line
    for (;;) {
        const std::uint8_t* hit;
        if (setup.invert) {
            hit = find_candidate(set, from, end);
            const std::uint8_t* start = hit != end ? line_start(from, hit) : hit;
            if (pass_lines(setup, t, origin, from, start, last && hit == end, line)) return true;
        } else {
            hit = find_candidate_counting(set, from, end, line, !last);
        }
        if (hit == end) return false;
        const auto [start, stop] = line_around(from, hit, end);
        if (scan_part(lazy, part, t, origin, start, stop, *line)) return true;
        ++*line;
        from = stop;
        if (stop[-1] != 0x0A) return false;  // the text's last line, unterminated
        if (from == end && (!last || !setup.invert)) return false;
        if (++parts < DENSE_AFTER) continue;
        if (static_cast<std::uint64_t>(from - begin) >= parts * DENSE_GAP) {
            stretch = DENSE_STRETCH;
        } else {
            // The candidates are close together: one scan of the next
            // stretch, or of the rest.
            const void* nl = static_cast<std::size_t>(end - from) > stretch
                                 ? std::memchr(from + stretch, 0x0A, static_cast<std::size_t>(end - from) - stretch)
                                 : nullptr;
            if (nl == nullptr) {
                if (scan_part(lazy, last ? setup : part, t, origin, from, end, *line)) return true;
                *line = sift::lazy::scan_line_index(lazy);
                return false;
            }
            const auto* const to = static_cast<const std::uint8_t*>(nl) + 1;
            if (scan_part(lazy, part, t, origin, from, to, *line)) return true;
            *line = sift::lazy::scan_line_index(lazy);
            from = to;
            stretch *= 2;
            if (from == end && (!last || !setup.invert)) return false;
        }
        begin = from;
        parts = 0;
    }
}

}  // namespace

struct sift_stream {
    sift_scratch* scratch;
    ScanSetup setup;
    sift_line_fn fn;
    void* ctx;
    bool finished = false;
    bool failed = false;
    // The current line's bytes before the piece being fed, while they fit.
    std::string held;
    bool overflow = false;
    std::size_t limit;
    const char* piece = nullptr;
    std::uint64_t piece_at = 0, held_from = 0;

    struct Sink final : ReportSink {
        sift_stream* s;
        bool line(const LineReport& r) override { return s->report(filled(r)); }
    } sink;

    bool report(const LineReport& r) {
        const char* bytes = nullptr;
        if (r.start >= piece_at) {
            bytes = piece + (r.start - piece_at);
        } else if (!overflow && held_from == r.start) {
            // A line that ends before a CR LF may end before this piece:
            // its CR, held already, ends the piece before.
            const std::size_t more = r.end > piece_at ? static_cast<std::size_t>(r.end - piece_at) : 0;
            if (held.size() + more <= limit) {
                held.append(piece, more);
                bytes = held.data();
            }
        }
        const sift_line l = to_line(r, bytes);
        return fn(&l, ctx) != 0;
    }

    // Keeps the unfinished line's bytes of the piece just fed.
    void keep_tail(std::uint64_t line_start, std::uint64_t end) {
        if (line_start >= piece_at) {
            held.clear();
            overflow = false;
            held_from = line_start;
        }
        const std::uint64_t from = line_start >= piece_at ? line_start : piece_at;
        const std::size_t n = static_cast<std::size_t>(end - from);
        if (overflow || held.size() + n > limit) {
            overflow = true;
            held.clear();
            return;
        }
        held.append(piece + (from - piece_at), n);
    }
};

namespace {

// sift_match_flags past its checks splits three ways, each part a function
// of its own so that the registers and stack one needs cost the others
// nothing (a call per line costs a few dozen nanoseconds, and saving six
// registers and setting up a frame are a tenth of that): a set with
// nothing to search for ahead of the automaton (match_plain); a line
// without a set's required literal, told by one search; and all else
// (match_searched).

// A set of at most 64 patterns with nothing to search for ahead of the
// automaton: the whole text through it, the per-call step first.
[[gnu::noinline]] int match_plain(LazyScratch* lazy, const std::uint8_t* t, std::size_t len, std::uint32_t flags,
                                  std::uint64_t* matched) noexcept {
    try {
        sift::lazy::match_line(lazy, t, len, (flags & SIFT_TERMINATED) != 0, (flags & SIFT_CRLF) != 0, matched);
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

// The pre-searches: a required literal, a needed pair, or both. The
// bitmap of a one-word set comes cleared (sift_match_flags).
[[gnu::noinline]] int match_searched(const sift_set* set, LazyScratch* lazy, const std::uint8_t* t, std::size_t len,
                                     std::uint32_t flags, std::uint64_t* matched) noexcept {
    try {
        if (!set->one_word) std::fill(matched, matched + (set->program.patterns.size() + 63) / 64, std::uint64_t{0});
        if (set->prefilter.on()) {
            // A required literal: the lines that hold it, or nothing.
            match_filtered(set, lazy, t, len, flags, matched);
        } else if (len <= SHORT_TEXT || !presearch(set)) {
            // A line, or a set the pre-search cannot serve: the setup of the
            // pre-search would cost more than it saves. A line without any
            // pair that some pattern needs matches nothing, and one vector
            // search tells. PERF: one call per line of the ASCII corpus for
            // `[0-9]+[counters]` (W4), which needs double-byte pairs: 748-930
            // -> 1305-1315 MB/s; W6 on it 313-441 -> 458-461 (two alternating
            // runs; siftbench --corpus en --mode line --workload W4,W6)
            if (presearch(set) && find_pair(set, t, t + len) == t + len) return SIFT_OK;
            sift::lazy::match_text(lazy, t, len, (flags & SIFT_TERMINATED) != 0, (flags & SIFT_CRLF) != 0, matched,
                                   0);
        } else {
            // A long text: only the lines holding a pair that some pattern
            // not matched yet needs go through the automaton.
            ScanSetup& setup = sift::lazy::scan_setup(lazy);
            setup = ScanSetup{};
            setup.mode = ScanMode::WHOLE_TEXT;
            setup.terminated = (flags & SIFT_TERMINATED) != 0;
            setup.crlf = (flags & SIFT_CRLF) != 0;
            setup.matched = matched;
            sift::lazy::scan_begin(lazy);
            sift::lazy::scan_whole(lazy, t, len, set->each_literal.empty() ? nullptr : set->each_literal.data());
        }
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

// A line for a set with a required literal: nothing without it (as
// match_filtered has it for a short text).
[[gnu::noinline]] int match_literal_line(const sift_set* set, LazyScratch* lazy, const std::uint8_t* t,
                                         std::size_t len, std::uint32_t flags, std::uint64_t* matched) noexcept {
    if (sift::lazy::prefilter_find(set->prefilter, t, t + len) == t + len) return SIFT_OK;
    try {
        sift::lazy::match_text(lazy, t, len, (flags & SIFT_TERMINATED) != 0, (flags & SIFT_CRLF) != 0, matched, 0);
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

}  // namespace

extern "C" {

int sift_compile(const char* const* patterns, const size_t* lengths, size_t count, uint32_t flags,
                 sift_set** out, sift_error* err) noexcept {
    if (err != nullptr) *err = sift_error{};
    auto fail = [err](int code, std::size_t index, std::uint64_t offset, const char* message) {
        if (err != nullptr) {
            err->code = code;
            err->pattern = static_cast<std::uint32_t>(index);
            err->offset = offset;
            std::strncpy(err->message, message, sizeof err->message - 1);
        }
        return code;
    };
    if (out == nullptr || (patterns == nullptr && count > 0) || (flags & ~SIFT_IGNORE_CASE) != 0 ||
        count > UINT32_MAX) {
        return fail(SIFT_EINVAL, 0, 0, "invalid argument");
    }
    *out = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (patterns[i] == nullptr) return fail(SIFT_EINVAL, i, 0, "a NULL pattern");
    }
    try {
        std::vector<std::size_t> lens(count);
        for (std::size_t i = 0; i < count; ++i) lens[i] = lengths != nullptr ? lengths[i] : std::strlen(patterns[i]);
        auto* set = new sift_set;
        sift::lazy::CompileFailure failure;
        const int code = sift::lazy::compile_program(patterns, lens.data(), count,
                                                     (flags & SIFT_IGNORE_CASE) != 0, set->program, failure);
        if (code != 0) {
            delete set;
            return fail(code, failure.pattern, failure.offset, failure.message);
        }
        sift::lazy::build_prefilter(set->program, set->prefilter);
        sift::lazy::build_pattern_prefilters(set->program, set->prefilter, set->each_literal);
        set->need_too = set->prefilter.on() && presearch(set) && !literals_hold_needs(set);
        set->one_word = count >= 1 && count <= 64;
        set->plain_match = set->one_word && !line_filter(set);
        *out = set;
        return SIFT_OK;
    } catch (...) {
        return fail(SIFT_ENOMEM, 0, 0, "out of memory");
    }
}

void sift_set_free(sift_set* set) noexcept { delete set; }

size_t sift_set_count(const sift_set* set) noexcept { return set != nullptr ? set->program.patterns.size() : 0; }

int sift_scratch_new(const sift_set* set, size_t budget_bytes, sift_scratch** out) noexcept {
    if (set == nullptr || out == nullptr) return SIFT_EINVAL;
    *out = nullptr;
    try {
        const std::size_t least = sift::lazy::minimum_budget(set->program);
        const std::size_t budget = budget_bytes != 0 ? budget_bytes : least + sift::lazy::DEFAULT_BUDGET;
        LazyScratch* lazy = sift::lazy::scratch_new(set->program, budget);
        if (lazy == nullptr) return SIFT_EBUDGET;
        *out = new sift_scratch{set, lazy};
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

void sift_scratch_free(sift_scratch* scratch) noexcept {
    if (scratch == nullptr) return;
    sift::lazy::scratch_free(scratch->lazy);
    delete scratch;
}

int sift_scratch_stats(const sift_scratch* scratch, sift_stats* out) noexcept {
    if (scratch == nullptr || out == nullptr) return SIFT_EINVAL;
    const auto s = sift::lazy::scratch_stats(scratch->lazy);
    *out = sift_stats{s.clears, s.states, s.states_built, s.bytes, s.budget, s.nfa_fallbacks};
    return SIFT_OK;
}

int sift_match(const sift_set* set, sift_scratch* scratch, const char* text, size_t len,
               uint64_t* matched) noexcept {
    return sift_match_flags(set, scratch, text, len, 0, matched);
}

int sift_match_flags(const sift_set* set, sift_scratch* scratch, const char* text, size_t len, uint32_t flags,
                     uint64_t* matched) noexcept {
    int status = SIFT_OK;
    if (!usable(set, scratch, &status)) return status;
    if (matched == nullptr || (text == nullptr && len > 0) || (flags & ~MATCH_FLAGS) != 0) return SIFT_EINVAL;
    // Nothing this call runs can call back into the scratch, so it is only
    // refused when busy, never marked: a stream that holds it, or a scan
    // whose callback made this call, still keeps it.
    if (scratch->busy) return SIFT_EINVAL;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text);
    if (set->one_word) {
        matched[0] = 0;
        if (set->plain_match) return match_plain(scratch->lazy, t, len, flags, matched);
        if (len <= SHORT_TEXT && set->prefilter.on()) return match_literal_line(set, scratch->lazy, t, len, flags, matched);
    }
    return match_searched(set, scratch->lazy, t, len, flags, matched);
}

int sift_lines(const sift_set* set, sift_scratch* scratch, const char* text, size_t len, uint32_t flags,
               sift_line_fn fn, void* ctx) noexcept {
    int status = SIFT_OK;
    if (!usable(set, scratch, &status)) return status;
    if (fn == nullptr || (text == nullptr && len > 0) || (flags & ~LINE_FLAGS) != 0) return SIFT_EINVAL;
    const BusyGuard busy(scratch);
    if (!busy.ok()) return SIFT_EINVAL;
    try {
        TextSink sink;
        sink.text = text;
        sink.fn = fn;
        sink.ctx = ctx;
        const auto* t = reinterpret_cast<const std::uint8_t*>(text);
        const ScanSetup setup = line_setup(set, flags, &sink);
        std::uint64_t line = 0;
        const bool stopped = line_filter(set) ? lines_filtered(set, scratch->lazy, setup, t, 0, t, t + len, true, &line)
                                              : scan_part(scratch->lazy, setup, t, 0, t, t + len, 0);
        return stopped ? SIFT_STOPPED : SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

int sift_lines_batch(const sift_set* set, sift_scratch* scratch, const char* text, size_t len, uint32_t flags,
                     sift_cursor* cursor, sift_line_record* out, size_t cap, uint32_t* patterns,
                     size_t pattern_cap, size_t* count) noexcept {
    int status = SIFT_OK;
    if (!usable(set, scratch, &status)) return status;
    if (cursor == nullptr || count == nullptr || (out == nullptr && cap > 0) || cap == 0 ||
        (patterns == nullptr && pattern_cap > 0) || (text == nullptr && len > 0) || (flags & ~LINE_FLAGS) != 0 ||
        cursor->position > len) {
        return SIFT_EINVAL;
    }
    *count = 0;
    if (cursor->done != 0) return SIFT_OK;
    const BusyGuard busy(scratch);
    if (!busy.ok()) return SIFT_EINVAL;
    try {
        BatchSink sink;
        sink.out = out;
        sink.cap = cap;
        sink.patterns = patterns;
        sink.pattern_cap = pattern_cap;
        const ScanSetup setup = line_setup(set, flags, &sink);
        const auto* t = reinterpret_cast<const std::uint8_t*>(text);
        const auto at = static_cast<std::size_t>(cursor->position);
        std::uint64_t line = cursor->line;
        const bool stopped = line_filter(set)
                                 ? lines_filtered(set, scratch->lazy, setup, t, 0, t + at, t + len, true, &line)
                                 : scan_part(scratch->lazy, setup, t, 0, t + at, t + len, line);
        *count = sink.count;
        if (!stopped) {
            cursor->position = len;
            cursor->done = 1;
            return SIFT_OK;
        }
        if (sink.refused && sink.count == 0) return SIFT_EINVAL;  // one line's patterns exceed pattern_cap
        if (sink.resume_at > len) {
            cursor->position = len;
            cursor->done = 1;
        } else {
            cursor->position = sink.resume_at;
            cursor->line = sink.resume_line;
        }
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

int sift_spans(const sift_set* set, sift_scratch* scratch, const char* line, size_t len, sift_span* out,
               size_t cap, size_t* count) noexcept {
    return sift_spans_flags(set, scratch, line, len, 0, out, cap, count);
}

int sift_spans_flags(const sift_set* set, sift_scratch* scratch, const char* line, size_t len, uint32_t flags,
                     sift_span* out, size_t cap, size_t* count) noexcept {
    int status = SIFT_OK;
    if (!usable(set, scratch, &status)) return status;
    if (count == nullptr || (out == nullptr && cap > 0) || (line == nullptr && len > 0) ||
        (flags & ~std::uint32_t{SIFT_CRLF}) != 0) {
        return SIFT_EINVAL;
    }
    if (const void* nl = len != 0 ? std::memchr(line, 0x0A, len) : nullptr) {
        // The line ends at its first 0x0A, and before a CR just before it.
        len = static_cast<std::size_t>(static_cast<const char*>(nl) - line);
        if ((flags & SIFT_CRLF) != 0 && len > 0 && line[len - 1] == 0x0D) --len;
    }
    const BusyGuard busy(scratch);
    if (!busy.ok()) return SIFT_EINVAL;
    struct Out {
        sift_span* spans;
        std::size_t cap;
    } o{out, cap};
    auto emit = [](void* ctx, std::size_t n, std::uint64_t start, std::uint64_t end, std::uint32_t pattern) {
        auto* w = static_cast<Out*>(ctx);
        if (n < w->cap) w->spans[n] = sift_span{start, end, pattern};
    };
    try {
        *count = len == 0 ? 0
                          : sift::lazy::line_spans(scratch->lazy, reinterpret_cast<const std::uint8_t*>(line), len,
                                                   emit, &o);
    } catch (...) {
        return SIFT_ENOMEM;
    }
    return SIFT_OK;
}

int sift_stream_new(const sift_set* set, sift_scratch* scratch, uint32_t flags, sift_line_fn fn, void* ctx,
                    sift_stream** out) noexcept {
    int status = SIFT_OK;
    if (!usable(set, scratch, &status)) return status;
    if (fn == nullptr || out == nullptr || (flags & ~LINE_FLAGS) != 0) return SIFT_EINVAL;
    *out = nullptr;
    bool& busy = scratch->busy;
    if (busy) return SIFT_EINVAL;
    try {
        auto* s = new sift_stream;
        s->scratch = scratch;
        s->fn = fn;
        s->ctx = ctx;
        const std::size_t budget = sift::lazy::scratch_budget(scratch->lazy);
        s->limit = std::min(budget / 4, budget - sift::lazy::minimum_budget(set->program));
        s->sink.s = s;
        sift::lazy::scratch_reserve(scratch->lazy, s->limit);
        s->setup = line_setup(set, flags, &s->sink);
        sift::lazy::scan_begin(scratch->lazy, s->setup);
        busy = true;
        *out = s;
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

namespace {

// A piece this long, with no line filter, has its whole lines scanned apart
// (a shorter one goes to the scan as it is).
constexpr std::size_t LONG_PIECE = 16384;

// Feeds a piece to the stream's scan. With a line filter, the whole lines
// after the piece's first 0x0A and up to its last are passed over unless
// they hold a candidate; the line the piece begins in (which may have begun
// in the piece before) and the one it ends in (a literal may go on in the
// next piece) are scanned as they come.
// Without a line filter, the whole lines between go through scan_lines,
// which steps long stretches of them in chains side by side.
bool feed_piece(sift_stream* stream, const std::uint8_t* data, std::size_t len) {
    LazyScratch* lazy = stream->scratch->lazy;
    const sift_set* set = stream->scratch->set;
    const bool filter = line_filter(set);
    const void* first = filter || len >= LONG_PIECE ? std::memchr(data, 0x0A, len) : nullptr;
    const void* last = first != nullptr ? memrchr(data, 0x0A, len) : nullptr;
    if (first == last) return sift::lazy::scan_feed(lazy, data, len);
    const auto* head = static_cast<const std::uint8_t*>(first) + 1;
    const auto* tail = static_cast<const std::uint8_t*>(last) + 1;
    if (sift::lazy::scan_feed(lazy, data, static_cast<std::size_t>(head - data))) return true;
    std::uint64_t line = sift::lazy::scan_line_index(lazy);
    if (filter) {
        if (lines_filtered(set, lazy, stream->setup, data, stream->piece_at, head, tail, false, &line)) return true;
    } else {
        ScanSetup whole = stream->setup;
        whole.terminated = true;  // the lines end at tail's 0x0A: no empty line after it
        if (scan_part(lazy, whole, data, stream->piece_at, head, tail, line)) return true;
        line = sift::lazy::scan_line_index(lazy);
    }
    ScanSetup rest = stream->setup;
    rest.first_offset = stream->piece_at + static_cast<std::uint64_t>(tail - data);
    rest.first_line = line;
    sift::lazy::scan_begin(lazy, rest);
    return sift::lazy::scan_feed(lazy, tail, static_cast<std::size_t>(data + len - tail));
}

}  // namespace

int sift_stream_feed(sift_stream* stream, const char* data, size_t len) noexcept {
    if (stream == nullptr || (data == nullptr && len > 0) || stream->failed) return SIFT_EINVAL;
    if (stream->finished) return SIFT_EINVAL;
    try {
        LazyScratch* lazy = stream->scratch->lazy;
        stream->piece = data;
        stream->piece_at = sift::lazy::scan_position(lazy);
        const bool stopped = feed_piece(stream, reinterpret_cast<const std::uint8_t*>(data), len);
        if (stopped) {
            stream->finished = true;
            return SIFT_STOPPED;
        }
        stream->keep_tail(sift::lazy::scan_line_start(lazy), stream->piece_at + len);
        return SIFT_OK;
    } catch (...) {
        stream->failed = true;
        return SIFT_ENOMEM;
    }
}

int sift_stream_finish(sift_stream* stream) noexcept {
    if (stream == nullptr || stream->failed) return SIFT_EINVAL;
    if (stream->finished) return SIFT_EINVAL;
    stream->finished = true;
    try {
        stream->piece = "";
        stream->piece_at = sift::lazy::scan_position(stream->scratch->lazy);
        return sift::lazy::scan_finish(stream->scratch->lazy) ? SIFT_STOPPED : SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

void sift_stream_free(sift_stream* stream) noexcept {
    if (stream == nullptr) return;
    sift_scratch* scratch = stream->scratch;
    LazyScratch* lazy = scratch->lazy;
    delete stream;
    try {
        sift::lazy::scratch_reserve(lazy, 0);
    } catch (...) {
        // The store stays empty; its next state is built when needed.
    }
    scratch->busy = false;
}

}  // extern "C"
