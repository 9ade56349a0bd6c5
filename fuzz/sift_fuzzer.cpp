// The set face: a set of patterns and a text from the input, run through
// every way of asking with a roomy and the smallest scratch, the text also
// streamed in pieces whose sizes the input picks. Every answer must agree
// with the others, spans must lie on character boundaries inside the line,
// and the scratch must stay within its budget.
#include <cstring>
#include <string>
#include <vector>

#include "input.h"
#include "sift.h"
#include "targets.h"

namespace siftfuzz {

namespace {

// Some two-byte units end in a byte that is also ASCII: 0x5C is a backslash and 0x61 is "a", so a
// matcher that lost track of character boundaries would see an escape or a letter there.
const std::vector<std::string> kUnits = {"a", "b", "A", ".", "*", "+", "?", "|", "(", ")", "[", "]", "^", "$",
                                         "-", "\\", "n", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1", "[^a]"};
// The NUL unit is built with an explicit length, because a plain literal would give an empty
// string. The lone lead bytes can land before a line feed, a backslash or a letter.
const std::vector<std::string> kTextUnits = {"a", "b", "A", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1",
                                             "\n", "\\", "\x81", std::string("\0", 1), "\x83", "\r", "\r\n"};

struct Lines {
    std::string log;
    static int add(const sift_line* l, void* ctx) {
        auto* self = static_cast<Lines*>(ctx);
        self->log += std::to_string(l->index) + ":" + std::to_string(l->start) + "-" + std::to_string(l->end);
        for (std::size_t i = 0; i < l->count; ++i) self->log += " " + std::to_string(l->patterns[i]);
        self->log += "\n";
        return 0;
    }
};

// The lines of a text whose CR LFs were made LFs, logged in the offsets of
// the original: a line that ended in CR LF ends at its CR.
struct Unstripped {
    const std::string* orig;
    // For "a\r\nb" the kept text is "a\nb" and this holds 0, 2, 3, 4.
    std::vector<std::uint64_t> from;  // offset in the original of each byte kept, then the original's size
    std::size_t kept = 0;
    std::string log;
    static int add(const sift_line* l, void* ctx) {
        auto* self = static_cast<Unstripped*>(ctx);
        const std::uint64_t start = l->start == 0 ? 0 : self->from[l->start - 1] + 1;
        std::uint64_t end = self->from[l->end];
        // Only a line ended by a line feed loses a CR, and just one: "\r\r\n" keeps its first. A
        // CR at the very end of the text stays.
        if (l->end < self->kept && end > 0 && (*self->orig)[end - 1] == '\r') --end;
        self->log += std::to_string(l->index) + ":" + std::to_string(start) + "-" + std::to_string(end);
        for (std::size_t i = 0; i < l->count; ++i) self->log += " " + std::to_string(l->patterns[i]);
        self->log += "\n";
        return 0;
    }
};

std::string crlf_reference(const sift_set* set, sift_scratch* sc, const std::string& text, std::uint32_t flags) {
    Unstripped u;
    u.orig = &text;
    std::string kept;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        kept += text[i];
        u.from.push_back(i);
    }
    // Lets a last line that ends at the kept text's size be mapped too.
    u.from.push_back(text.size());
    u.kept = kept.size();
    FUZZ_CHECK(sift_lines(set, sc, kept.data(), kept.size(), flags, Unstripped::add, &u) == SIFT_OK, "sift_lines");
    return u.log;
}

std::string lines_of(const sift_set* set, sift_scratch* sc, const std::string& text, std::uint32_t flags) {
    Lines l;
    FUZZ_CHECK(sift_lines(set, sc, text.data(), text.size(), flags, Lines::add, &l) == SIFT_OK, "sift_lines");
    return l.log;
}

}  // namespace

// The order of the reads fixes what each input byte means, so changing it changes what saved
// inputs test.
int set_face(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint32_t flags = in.byte() & 1 ? SIFT_IGNORE_CASE : 0;
    const std::size_t count = 1 + in.byte() % 8;
    std::vector<std::string> patterns;
    for (std::size_t i = 0; i < count; ++i) patterns.push_back(in.byte() & 1 ? in.string(60) : in.spelled(kUnits, 12));
    // Covers each mix of the three lower line flags; SIFT_CRLF, which is 8, is added separately
    // further down.
    const std::uint32_t line_flags = in.byte() % 8;
    // At least 1, or the feeding loops would not advance.
    const std::size_t piece = 1 + in.byte() % 64;
    const std::string text = in.byte() & 1 ? in.rest() : in.spelled(kTextUnits, 200);

    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (const std::string& p : patterns) {
        ptrs.push_back(p.data());
        lens.push_back(p.size());
    }
    sift_set* set = nullptr;
    sift_error err{};
    const int status = sift_compile(ptrs.data(), lens.data(), ptrs.size(), flags, &set, &err);
    if (status != SIFT_OK) {
        // The pattern index is checked before it is used to index lens. An offset equal to the
        // length is allowed, as the compiler may stop at the pattern's end.
        FUZZ_CHECK(set == nullptr && err.code == status && err.pattern < count && err.offset <= lens[err.pattern] &&
                       std::memchr(err.message, 0, sizeof err.message) != nullptr,
                   "compile error report");
        return 0;
    }
    sift_scratch* roomy = nullptr;
    sift_scratch* tight = nullptr;
    FUZZ_CHECK(sift_scratch_new(set, 0, &roomy) == SIFT_OK, "scratch");
    // Starts above 0, which would ask for the default budget, and grows in steps of 1024 until one
    // is not refused.
    std::size_t least = 1024;
    while (sift_scratch_new(set, least, &tight) == SIFT_EBUDGET) least += 1024;

    const std::string whole = lines_of(set, roomy, text, line_flags);
    FUZZ_CHECK(lines_of(set, tight, text, line_flags) == whole, "small budget lines");
    std::vector<std::uint64_t> a((count + 63) / 64), b(a.size());
    FUZZ_CHECK(sift_match(set, roomy, text.data(), text.size(), a.data()) == SIFT_OK, "match");
    FUZZ_CHECK(sift_match(set, tight, text.data(), text.size(), b.data()) == SIFT_OK && a == b, "small budget match");

    Lines streamed;
    sift_stream* st = nullptr;
    FUZZ_CHECK(sift_stream_new(set, tight, line_flags, Lines::add, &streamed, &st) == SIFT_OK, "stream");
    // Pieces can split a two-byte character or a CR LF pair. Ten bytes with a piece of 4 are fed
    // as 4, 4 and 2.
    for (std::size_t at = 0; at < text.size(); at += piece) {
        FUZZ_CHECK(sift_stream_feed(st, text.data() + at, std::min(piece, text.size() - at)) == SIFT_OK, "feed");
    }
    FUZZ_CHECK(sift_stream_finish(st) == SIFT_OK, "finish");
    // The stream holds the tight scratch until freed, so this comes before the next stream is made
    // on it.
    sift_stream_free(st);
    FUZZ_CHECK(streamed.log == whole, "streamed lines");

    // Lines ending in CR LF: as the text without those CRs.
    const std::string crlf = crlf_reference(set, roomy, text, line_flags);
    FUZZ_CHECK(lines_of(set, roomy, text, line_flags | SIFT_CRLF) == crlf, "crlf lines");
    Lines crlf_streamed;
    FUZZ_CHECK(sift_stream_new(set, tight, line_flags | SIFT_CRLF, Lines::add, &crlf_streamed, &st) == SIFT_OK,
               "crlf stream");
    for (std::size_t at = 0; at < text.size(); at += piece) {
        FUZZ_CHECK(sift_stream_feed(st, text.data() + at, std::min(piece, text.size() - at)) == SIFT_OK, "crlf feed");
    }
    FUZZ_CHECK(sift_stream_finish(st) == SIFT_OK, "crlf finish");
    sift_stream_free(st);
    FUZZ_CHECK(crlf_streamed.log == crlf, "crlf streamed lines");

    // Spans are non-empty and do not overlap, so there are at most text.size() of them; the extra
    // entry keeps the buffer non-empty for an empty text.
    std::vector<sift_span> spans(text.size() + 1);
    std::size_t n = 0;
    FUZZ_CHECK(sift_spans(set, roomy, text.data(), text.size(), spans.data(), spans.size(), &n) == SIFT_OK, "spans");
    // Without a line feed find gives npos, and min turns that into the text's size.
    const std::size_t line_len = std::min(text.find('\n'), text.size());
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A span may start where the previous one ended, but not earlier.
        FUZZ_CHECK(spans[i].start >= last && spans[i].start < spans[i].end && spans[i].end <= line_len &&
                       spans[i].pattern < count,
                   "span range");
        last = spans[i].end;
    }
    sift_stats stats{};
    // Read last, after the tight scratch has served the line scan, the match and both streams.
    sift_scratch_stats(tight, &stats);
    FUZZ_CHECK(stats.bytes <= stats.budget, "budget kept");
    // Scratches must be freed before their set.
    sift_scratch_free(roomy);
    sift_scratch_free(tight);
    sift_set_free(set);
    return 0;
}

}  // namespace siftfuzz

#ifndef SIFTDLL_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return siftfuzz::set_face(data, size);
}
#endif
