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
#include <cstring>
#include <vector>
#include <new>
#include <string>

#include "match/lazy.h"
#include "sift.h"

using sift::lazy::LazyProgram;
using sift::lazy::LazyScratch;
using sift::lazy::LineReport;
using sift::lazy::LineSink;
using sift::lazy::ScanMode;
using sift::lazy::ScanSetup;

struct sift_set {
    LazyProgram program;
};

struct sift_scratch {
    const sift_set* set;
    LazyScratch* lazy;
};

namespace {

constexpr std::uint32_t LINE_FLAGS = SIFT_INVERT | SIFT_PATTERNS | SIFT_TERMINATED | SIFT_CRLF;
constexpr std::uint32_t MATCH_FLAGS = SIFT_TERMINATED | SIFT_CRLF;

// Marks a scratch busy for the guard's life; ok() is false when it already was.
class BusyGuard {
public:
    explicit BusyGuard(sift_scratch* s) : flag_(sift::lazy::scratch_busy(s->lazy)), ok_(!flag_) {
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

ScanSetup line_setup(std::uint32_t flags, LineSink* sink) {
    ScanSetup s;
    s.mode = ScanMode::LINES;
    s.invert = (flags & SIFT_INVERT) != 0;
    s.patterns = (flags & SIFT_PATTERNS) != 0;
    s.terminated = (flags & SIFT_TERMINATED) != 0;
    s.crlf = (flags & SIFT_CRLF) != 0;
    s.sink = sink;
    return s;
}

sift_line to_line(const LineReport& r, const char* bytes) {
    return sift_line{r.index, r.start, r.end, r.patterns, r.count, bytes};
}

// Lines of a text held whole by the caller.
struct TextSink final : LineSink {
    const char* text;
    sift_line_fn fn;
    void* ctx;
    bool line(const LineReport& r) override {
        const sift_line l = to_line(r, text + r.start);
        return fn(&l, ctx) != 0;
    }
};

// Lines into a batch's arrays; stops when the next line does not fit.
struct BatchSink final : LineSink {
    sift_line_record* out;
    std::size_t cap;
    std::uint32_t* patterns;
    std::size_t pattern_cap;
    std::size_t count = 0, used = 0;
    bool refused = false;       // the last line reported did not fit
    std::uint64_t resume_at = 0, resume_line = 0;
    bool line(const LineReport& r) override {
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

}  // namespace

struct sift_stream {
    sift_scratch* scratch;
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

    struct Sink final : LineSink {
        sift_stream* s;
        bool line(const LineReport& r) override { return s->report(r); }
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
    const BusyGuard busy(scratch);
    if (!busy.ok()) return SIFT_EINVAL;
    try {
        const std::size_t words = (set->program.patterns.size() + 63) / 64;
        for (std::size_t i = 0; i < words; ++i) matched[i] = 0;  // mostly one word: no call
        ScanSetup& setup = sift::lazy::scan_setup(scratch->lazy);
        setup = ScanSetup{};
        setup.mode = ScanMode::WHOLE_TEXT;
        setup.terminated = (flags & SIFT_TERMINATED) != 0;
        setup.crlf = (flags & SIFT_CRLF) != 0;
        setup.matched = matched;
        sift::lazy::scan_begin(scratch->lazy);
        if (!sift::lazy::scan_feed(scratch->lazy, reinterpret_cast<const std::uint8_t*>(text), len)) {
            sift::lazy::scan_finish(scratch->lazy);
        }
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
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
        sift::lazy::scan_setup(scratch->lazy) = line_setup(flags, &sink);
        sift::lazy::scan_begin(scratch->lazy);
        bool stopped = sift::lazy::scan_feed(scratch->lazy, reinterpret_cast<const std::uint8_t*>(text), len);
        if (!stopped) stopped = sift::lazy::scan_finish(scratch->lazy);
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
        ScanSetup setup = line_setup(flags, &sink);
        setup.first_offset = cursor->position;
        setup.first_line = cursor->line;
        sift::lazy::scan_begin(scratch->lazy, setup);
        const auto* t = reinterpret_cast<const std::uint8_t*>(text);
        const auto at = static_cast<std::size_t>(cursor->position);
        bool stopped = sift::lazy::scan_feed(scratch->lazy, t + at, len - at);
        if (!stopped) stopped = sift::lazy::scan_finish(scratch->lazy);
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
    bool& busy = sift::lazy::scratch_busy(scratch->lazy);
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
        sift::lazy::scan_begin(scratch->lazy, line_setup(flags, &s->sink));
        busy = true;
        *out = s;
        return SIFT_OK;
    } catch (...) {
        return SIFT_ENOMEM;
    }
}

int sift_stream_feed(sift_stream* stream, const char* data, size_t len) noexcept {
    if (stream == nullptr || (data == nullptr && len > 0) || stream->failed) return SIFT_EINVAL;
    if (stream->finished) return SIFT_EINVAL;
    try {
        LazyScratch* lazy = stream->scratch->lazy;
        stream->piece = data;
        stream->piece_at = sift::lazy::scan_position(lazy);
        const bool stopped = sift::lazy::scan_feed(lazy, reinterpret_cast<const std::uint8_t*>(data), len);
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
    LazyScratch* lazy = stream->scratch->lazy;
    delete stream;
    try {
        sift::lazy::scratch_reserve(lazy, 0);
    } catch (...) {
        // The store stays empty; its next state is built when needed.
    }
    sift::lazy::scratch_busy(lazy) = false;
}

}  // extern "C"
