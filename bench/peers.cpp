// siftbench: the library against the peer engines, in one process, on the
// same bytes.
//
// For every corpus, workload and mode the engines run the same patterns over
// the same text:
//   whole    one call over the whole corpus; the answer is the set of the
//            patterns that match at least one line;
//   line     one call per line, as a grep-like host calls it; the answer is
//            the set of every line;
//   lines    the same answer, found the engine's own fastest way over the
//            whole text (a scan that maps match offsets to lines);
//   threads  lines mode on --threads N threads over N disjoint parts of the
//            corpus, one compiled set shared, a scratch per thread, against
//            one thread over the whole corpus. A part is --stripes blocks of
//            lines spread over the corpus (1: one contiguous range).
// The sets are rows of bits of any width (W9 has 1,000 patterns). Each
// measurement is the median of --runs timed runs after the compile.
//
// The reference answer is the library's own per-line answer, or where the
// library cannot take the set, an exact literal search. Every engine's
// answer is compared with it; where a byte engine differs, the pattern is run
// once more in PCRE2 behind a prefix that steps through the line one whole
// Shift-JIS character at a time. When that synchronised search agrees with
// the library, the byte engine matched inside a double-byte character (it
// started a match on a second byte): counted as "mid-character". Any other
// difference is counted as "other" and is a fault of someone's to look at.
//
// The library's tables have fixed sizes; on a 16-pattern set over real text
// REEXEC may return 0 with REERRNO 6 or 7. Whole mode reports that as "ran out
// of room"; line mode recompiles the set and asks again for that line, as a
// host does, and counts the recoveries.
#ifdef SIFTBENCH_HAVE_HYPERSCAN
#include <hs/hs.h>
#endif
#include <oniguruma.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "sift.h"
#include "siftdll.h"
#include "workloads.h"

namespace {

using bench::Corpus;
using bench::Workload;
using Word = std::uint64_t;

// ---------------------------------------------------------------- answers

// Rows of pattern bits: bit k of a row is set when pattern k matched. Whole
// mode fills one row; line, lines and threads modes one row per line. A row
// is `words` 64-bit words, one for every workload of up to 64 patterns.
struct Answers {
    size_t words = 1;
    std::vector<Word> bits;
    void reset(size_t patterns, size_t rows) {
        words = std::max<size_t>(1, (patterns + 63) / 64);
        bits.assign(words * rows, 0);
    }
    void clear() { std::fill(bits.begin(), bits.end(), Word{0}); }
    Word* row(size_t i) { return bits.data() + i * words; }
    const Word* row(size_t i) const { return bits.data() + i * words; }
};

inline void set_bit(Word* row, size_t k) { row[k >> 6] |= Word{1} << (k & 63); }
inline bool test_bit(const Word* row, size_t k) { return (row[k >> 6] >> (k & 63)) & 1; }

// The line that holds byte `offset` of the text.
size_t line_of(const Corpus& c, size_t offset) {
    auto it = std::partition_point(c.lines.begin(), c.lines.end(),
                                   [&](const bench::Line& l) { return l.offset <= offset; });
    return static_cast<size_t>(it - c.lines.begin()) - 1;
}
size_t line_end(const Corpus& c, size_t line) { return c.lines[line].offset + c.lines[line].length; }

// An engine's verdict on one run.
struct Outcome {
    bool out_of_room = false;  // the library ran out of room (whole mode)
    long recoveries = 0;     // line mode: lines asked again after a recompile
    long line_failures = 0;  // line mode: lines that ran out of room even on a fresh set
};

// Lines mode over a part of the corpus, with its own scratch: the per-thread
// half of an engine. Sets, in the rows of lines [first, last) (cleared by the
// caller), the bit of every pattern that matches the line.
class Scanner {
  public:
    virtual ~Scanner() = default;
    virtual void scan_lines(const Corpus& c, size_t first, size_t last, Answers& out) = 0;
};

// An engine runs one workload at a time: compile() then any of the modes.
// Adding an engine is one class: compile, whole, line; an engine with a faster
// way to find the matching lines of a whole text than one call per line gives
// compile() a Scanner in main_, and one that can share its compiled set
// between threads hands out more of them from scanner().
class Engine {
  public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    // A matcher competes for "fastest"; a physical limit (memchr, memmem) does not.
    virtual bool is_matcher() const { return true; }
    // Prepares `w`; returns an empty string or the reason it cannot run it.
    virtual std::string compile(const Workload& w) = 0;
    // Called once before the timed runs on `c`.
    virtual void prepare(const Corpus&) {}
    // Whole mode: the bits of the patterns that match somewhere in `c`, into
    // `row` (cleared by the caller).
    virtual Outcome whole(const Corpus& c, Word* row) = 0;
    // Line mode: one call per line.
    virtual Outcome line(const Corpus& c, Answers& out) = 0;
    // Lines mode: the matching lines of the whole corpus, the engine's own way.
    virtual Outcome lines(const Corpus& c, Answers& out) {
        if (!main_) return line(c, out);  // no faster way than one call per line
        main_->scan_lines(c, 0, c.lines.size(), out);
        return {};
    }
    // A scanner for one more thread on the compiled set, or nullptr when the
    // engine cannot share a compiled set between threads.
    virtual std::unique_ptr<Scanner> scanner() { return nullptr; }

  protected:
    std::unique_ptr<Scanner> main_;
};

// An engine that answers one byte range at a time: the whole corpus in whole
// mode, each line in line mode. Derived::match(p, n, row) sets the bits; the
// call is resolved at compile time, so line mode costs the peers no virtual call.
template <class Derived>
class RangeEngine : public Engine {
  public:
    Outcome whole(const Corpus& c, Word* row) override {
        self().match(c.text.data(), c.text.size(), row);
        return {};
    }
    Outcome line(const Corpus& c, Answers& out) override {
        const char* base = c.text.data();
        for (size_t i = 0; i < c.lines.size(); ++i) self().match(base + c.lines[i].offset, c.lines[i].length, out.row(i));
        return {};
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// Lines mode for an engine that finds the first match of one pattern from an
// offset: per pattern, one pass over the part, skipping to the next line after
// each hit. Find(k, from, end, &at) searches c.text in [from, end) with the
// text before `from` as context and gives the match's start.
template <class Find>
void scan_by_pattern(const Corpus& c, size_t first, size_t last, size_t patterns, Answers& out, Find&& find) {
    if (first >= last) return;
    const size_t begin = c.lines[first].offset, end = line_end(c, last - 1);
    for (size_t k = 0; k < patterns; ++k) {
        size_t pos = begin, at = 0;
        while (pos <= end && find(k, pos, end, &at)) {
            const size_t l = line_of(c, at);
            set_bit(out.row(l), k);
            pos = line_end(c, l) + 1;
        }
    }
}

// ---------------------------------------------------------------- the library

class Ours : public Engine {
  public:
    const char* name() const override { return "ours"; }
    std::string compile(const Workload& w) override {
        if (w.patterns.size() > 16) return "more than 16 patterns";
        patterns_.clear();
        for (const std::string& p : w.patterns) patterns_.push_back(p.c_str());
        patterns_.push_back(nullptr);
        REIGNORECASE(w.ignore_case ? 1 : 0);
        if (!recompile()) return "compile failed with code " + std::to_string(REERRNO());
        return "";
    }
    Outcome whole(const Corpus& c, Word* row) override {
        Outcome o;
        row[0] = REEXEC(c.text.c_str());
        if (row[0] == 0 && out_of_room()) o.out_of_room = true;
        return o;
    }
    Outcome line(const Corpus& c, Answers& out) override {
        Outcome o;
        failed_.clear();
        const char* base = c.lines_z.c_str();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const char* line = base + c.lines[i].offset;
            std::uint16_t m = REEXEC(line);
            if (m == 0 && out_of_room()) {
                // A host's recovery: a fresh set empties the automaton.
                recompile();
                ++o.recoveries;
                m = REEXEC(line);
                if (m == 0 && out_of_room()) {
                    ++o.line_failures;
                    failed_.push_back(i);
                }
            }
            out.row(i)[0] = m;
        }
        return o;
    }

    // The lines of the last line-mode run that ran out of room even on a
    // fresh set: the library has no answer for them.
    const std::vector<size_t>& failed_lines() const { return failed_; }

  private:
    std::vector<size_t> failed_;
    static bool out_of_room() { return REERRNO() == RE_ELISTFULL || REERRNO() == RE_ESTATEFULL; }
    bool recompile() {
        return (patterns_.size() == 2 ? RECOMP(patterns_[0]) : RECOMPV(patterns_.data())) == 0;
    }
    std::vector<const char*> patterns_;
};

// The set face (sift.h): any number of patterns, one compiled set shared by
// every thread, a scratch each. Whole mode is one sift_match; line mode one
// sift_match per line; lines mode one sift_lines over the part, with the
// patterns of each line when the set has more than one.
class SiftEngine : public Engine {
  public:
    ~SiftEngine() override { release(); }
    const char* name() const override { return "sift"; }
    std::string compile(const Workload& w) override {
        release();
        std::vector<const char*> ptrs;
        std::vector<size_t> lens;
        for (const std::string& p : w.patterns) {
            ptrs.push_back(p.data());
            lens.push_back(p.size());
        }
        sift_error err;
        if (sift_compile(ptrs.data(), lens.data(), ptrs.size(), w.ignore_case ? SIFT_IGNORE_CASE : 0, &set_, &err) !=
            SIFT_OK) {
            return std::string("sift_compile: ") + err.message;
        }
        n_ = w.patterns.size();
        main_ = scanner();
        return main_ ? "" : "sift_scratch_new failed";
    }
    Outcome whole(const Corpus& c, Word* row) override {
        sift_match(set_, scratch(), c.text.data(), c.text.size(), row);
        return {};
    }
    Outcome line(const Corpus& c, Answers& out) override {
        const char* base = c.text.data();
        sift_scratch* s = scratch();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            sift_match(set_, s, base + c.lines[i].offset, c.lines[i].length, out.row(i));
        }
        return {};
    }
    std::unique_ptr<Scanner> scanner() override {
        sift_scratch* s = nullptr;
        if (sift_scratch_new(set_, 0, &s) != SIFT_OK) return nullptr;
        return std::make_unique<Lines>(set_, s, n_ > 1);
    }

  private:
    class Lines : public Scanner {
      public:
        Lines(const sift_set* set, sift_scratch* s, bool patterns) : set_(set), s_(s), patterns_(patterns) {}
        ~Lines() override { sift_scratch_free(s_); }
        void scan_lines(const Corpus& c, size_t first, size_t last, Answers& out) override {
            if (first >= last) return;
            const size_t begin = c.lines[first].offset, end = line_end(c, last - 1);
            Ctx ctx{&out, first};
            sift_lines(set_, s_, c.text.data() + begin, end - begin, patterns_ ? SIFT_PATTERNS : 0, on_line, &ctx);
        }
        sift_scratch* scratch() const { return s_; }

      private:
        struct Ctx { Answers* out; size_t first; };
        static int on_line(const sift_line* l, void* p) {
            const Ctx* ctx = static_cast<const Ctx*>(p);
            Word* row = ctx->out->row(ctx->first + l->index);
            if (l->count == 0) row[0] |= 1;
            for (size_t k = 0; k < l->count; ++k) set_bit(row, l->patterns[k]);
            return 0;
        }
        const sift_set* set_;
        sift_scratch* s_;
        bool patterns_;
    };
    sift_scratch* scratch() const { return static_cast<Lines*>(main_.get())->scratch(); }
    void release() {
        main_.reset();
        sift_set_free(set_);
        set_ = nullptr;
    }
    sift_set* set_ = nullptr;
    size_t n_ = 0;
};

// The reference where the library cannot take the set (more than 16
// patterns) and every pattern is a literal: an exact search that tries the
// literals only where a Shift-JIS character begins, indexed by their first
// two bytes.
class ExactLiterals {
  public:
    bool build(const Workload& w) {
        if (w.ignore_case) return false;
        words_.clear();
        for (auto& v : by_prefix_) v.clear();
        for (const std::string& p : w.patterns) {
            std::string lit;
            if (!bench::literal_of(p, lit) || lit.size() < 2) return false;
            by_prefix_[key(lit.data())].push_back(words_.size());
            words_.push_back(lit);
        }
        return true;
    }
    void line(const char* p, size_t n, Word* row) const {
        for (size_t i = 0; i + 1 < n; i += is_lead(p[i]) ? 2 : 1) {
            for (size_t k : by_prefix_[key(p + i)]) {
                const std::string& w = words_[k];
                if (w.size() <= n - i && std::memcmp(p + i, w.data(), w.size()) == 0) set_bit(row, k);
            }
        }
    }

  private:
    static bool is_lead(char c) {
        const unsigned b = static_cast<unsigned char>(c);
        return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc);
    }
    static unsigned key(const char* p) { return static_cast<unsigned char>(p[0]) * 256u + static_cast<unsigned char>(p[1]); }
    std::vector<std::string> words_;
    std::array<std::vector<size_t>, 65536> by_prefix_;
};

// ---------------------------------------------------------------- RE2

// RE2 in Latin-1. One pattern: an RE2, and lines mode searches the whole
// text with it, skipping to the next line after each hit. A set: an
// RE2::Set, which tells which patterns match a text but not where, so lines
// mode asks it line by line (finding the next line with a match of any
// pattern through one RE2 of their alternation and then asking the set about
// that line was slower: 42 against 72 MB/s on W9, 199 against 294 on W6).
// Both are thread-safe: the threads share them.
class Re2Engine : public RangeEngine<Re2Engine> {
  public:
    const char* name() const override { return "re2"; }
    std::string compile(const Workload& w) override {
        RE2::Options opt;
        opt.set_encoding(RE2::Options::EncodingLatin1);
        opt.set_max_mem(int64_t{1} << 30);
        opt.set_log_errors(false);
        one_.reset();
        set_.reset();
        main_.reset();
        if (w.patterns.size() == 1) {
            one_ = std::make_unique<RE2>("(?m)" + bench::translate(w.patterns[0], w.ignore_case, bench::Dialect::BYTES), opt);
            if (!one_->ok()) return one_->error();
        } else {
            set_ = std::make_unique<RE2::Set>(opt, RE2::UNANCHORED);
            for (const std::string& p : w.patterns) {
                std::string err;
                if (set_->Add("(?m)" + bench::translate(p, w.ignore_case, bench::Dialect::BYTES), &err) < 0) return err;
            }
            if (!set_->Compile()) return "RE2::Set::Compile failed";
        }
        main_ = scanner();
        return "";
    }
    std::unique_ptr<Scanner> scanner() override { return std::make_unique<Lines>(*this); }

  private:
    friend class RangeEngine<Re2Engine>;
    void match(const char* p, size_t n, Word* row) {
        if (!set_) {
            if (one_->Match(re2::StringPiece(p, n), 0, n, RE2::UNANCHORED, nullptr, 0)) row[0] = 1;
            return;
        }
        set_match(p, n, hits_, row);
    }
    void set_match(const char* p, size_t n, std::vector<int>& hits, Word* row) const {
        RE2::Set::ErrorInfo info;
        if (!set_->Match(re2::StringPiece(p, n), &hits, &info) && info.kind != RE2::Set::kNoError) {
            std::fprintf(stderr, "re2: RE2::Set::Match failed (kind %d)\n", static_cast<int>(info.kind));
        }
        for (int k : hits) set_bit(row, static_cast<size_t>(k));
    }

    class Lines : public Scanner {
      public:
        explicit Lines(const Re2Engine& e) : e_(e) {}
        void scan_lines(const Corpus& c, size_t first, size_t last, Answers& out) override {
            if (first >= last) return;
            if (e_.set_) {
                for (size_t i = first; i < last; ++i) {
                    e_.set_match(c.text.data() + c.lines[i].offset, c.lines[i].length, hits_, out.row(i));
                }
                return;
            }
            const re2::StringPiece text(c.text.data(), line_end(c, last - 1));
            size_t pos = c.lines[first].offset;
            re2::StringPiece m;
            while (pos <= text.size() && e_.one_->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
                const size_t l = line_of(c, static_cast<size_t>(m.data() - c.text.data()));
                out.row(l)[0] = 1;
                pos = line_end(c, l) + 1;
            }
        }

      private:
        const Re2Engine& e_;
        std::vector<int> hits_;
    };

    std::unique_ptr<RE2> one_;  // a workload of one pattern
    std::unique_ptr<RE2::Set> set_;
    std::vector<int> hits_;     // whole and line modes: RE2::Set::Match clears and fills it
};

// ---------------------------------------------------------------- Hyperscan

#ifdef SIFTBENCH_HAVE_HYPERSCAN

// Hyperscan in block mode. Whole and line modes use a database that reports
// each pattern once per scan and stop when every pattern has matched; lines
// mode scans the whole part once with a second database that reports every
// match, and maps each match's end to its line. The threads share both
// databases, each with a scratch of its own.
class HyperscanEngine : public RangeEngine<HyperscanEngine> {
  public:
    ~HyperscanEngine() override { release(); }
    const char* name() const override { return "hyperscan"; }
    std::string compile(const Workload& w) override {
        release();
        std::vector<std::string> exprs;
        for (const std::string& p : w.patterns) exprs.push_back(bench::translate(p, w.ignore_case, bench::Dialect::BYTES));
        n_ = exprs.size();
        std::string err = build(exprs, HS_FLAG_SINGLEMATCH, &db_once_);
        if (err.empty()) err = build(exprs, 0, &db_all_);
        if (!err.empty()) return err;
        if (hs_alloc_scratch(db_once_, &scratch_) != HS_SUCCESS || hs_alloc_scratch(db_all_, &scratch_) != HS_SUCCESS) {
            return "hs_alloc_scratch failed";
        }
        main_ = scanner();
        return main_ ? "" : "hs_clone_scratch failed";
    }
    std::unique_ptr<Scanner> scanner() override {
        hs_scratch_t* s = nullptr;
        if (hs_clone_scratch(scratch_, &s) != HS_SUCCESS) return nullptr;
        return std::make_unique<Lines>(db_all_, s, n_ == 1);
    }

  private:
    friend class RangeEngine<HyperscanEngine>;
    static std::string build(const std::vector<std::string>& exprs, unsigned extra, hs_database_t** db) {
        std::vector<const char*> ptrs;
        std::vector<unsigned> flags, ids;
        for (size_t k = 0; k < exprs.size(); ++k) {
            ptrs.push_back(exprs[k].c_str());
            flags.push_back(extra | HS_FLAG_MULTILINE);
            ids.push_back(static_cast<unsigned>(k));
        }
        hs_compile_error_t* err = nullptr;
        if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK,
                             nullptr, db, &err) != HS_SUCCESS) {
            std::string msg = err->message;
            hs_free_compile_error(err);
            return msg;
        }
        return "";
    }
    struct Hits { Word* row; size_t found, all; };
    static int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
        Hits* h = static_cast<Hits*>(ctx);
        if (test_bit(h->row, id)) return 0;
        set_bit(h->row, id);
        return ++h->found == h->all ? 1 : 0;  // stop once every pattern has matched
    }
    void match(const char* p, size_t n, Word* row) {
        Hits h{row, 0, n_};
        hs_scan(db_once_, p, static_cast<unsigned>(n), 0, scratch_, on_match, &h);
    }

    class Lines : public Scanner {
      public:
        Lines(const hs_database_t* db, hs_scratch_t* s, bool single) : db_(db), scratch_(s), single_(single) {}
        ~Lines() override { hs_free_scratch(scratch_); }
        // One scan of the part. With one pattern, the fourth match on a line
        // already known stops the scan, which goes on from the next line.
        // PERF: lines mode, MB/s on the ja corpus by the repeats that stop
        // (1 / 4 / never): W3 3462 / 10784 / 10574, W7 532 / 313 / 74, W8
        // 1335 / 1220 / 1266; restarting after every first hit cost W8 1217 ->
        // 235. (siftbench --corpus ja --workload W3,W7,W8 --mode lines
        // --engine hyperscan, the limit changed by hand.) A set never stops:
        // the line's other patterns may still match later in it.
        void scan_lines(const Corpus& c, size_t first, size_t last, Answers& out) override {
            if (first >= last) return;
            const size_t end = line_end(c, last - 1);
            size_t begin = c.lines[first].offset;
            for (;;) {
                Cursor cur{&c, &out, begin, first, line_end(c, first), single_, false, 0};
                hs_scan(db_, c.text.data() + begin, static_cast<unsigned>(end - begin), 0, scratch_, on_line_match, &cur);
                if (!cur.stopped || cur.line + 1 >= last) return;
                first = cur.line + 1;
                begin = c.lines[first].offset;
            }
        }

      private:
        // The line of the last match: matches come in the order of their
        // ends, so most ends fall in the same line as the one before.
        struct Cursor { const Corpus* c; Answers* out; size_t base, line, end; bool single, stopped; int repeats; };
        static constexpr int MAX_REPEATS = 4;  // see the PERF note above
        static int on_line_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
            Cursor* k = static_cast<Cursor*>(ctx);
            const size_t at = k->base + static_cast<size_t>(to) - (to > 0 ? 1 : 0);  // the match's last byte
            if (at > k->end || at < k->c->lines[k->line].offset) {
                k->line = line_of(*k->c, at);
                k->end = line_end(*k->c, k->line);
                k->repeats = 0;
            }
            Word* row = k->out->row(k->line);
            if (k->single && test_bit(row, id) && ++k->repeats >= MAX_REPEATS) {
                k->stopped = true;
                return 1;
            }
            set_bit(row, id);
            return 0;
        }
        const hs_database_t* db_;
        hs_scratch_t* scratch_;
        bool single_;
    };

    void release() {
        main_.reset();
        if (scratch_) hs_free_scratch(scratch_);
        if (db_once_) hs_free_database(db_once_);
        if (db_all_) hs_free_database(db_all_);
        scratch_ = nullptr;
        db_once_ = db_all_ = nullptr;
    }
    hs_database_t* db_once_ = nullptr;  // HS_FLAG_SINGLEMATCH: whole and line modes
    hs_database_t* db_all_ = nullptr;   // every match: lines mode
    hs_scratch_t* scratch_ = nullptr;
    size_t n_ = 0;
};

#endif  // SIFTBENCH_HAVE_HYPERSCAN

// ---------------------------------------------------------------- PCRE2

// What one thread needs to run compiled PCRE2 patterns: match data for the
// match's start only, and a JIT stack. The compiled patterns are shared.
class Pcre2Scratch {
  public:
    Pcre2Scratch() {
        md_ = pcre2_match_data_create(1, nullptr);
        stack_ = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
        mc_ = pcre2_match_context_create(nullptr);
        pcre2_jit_stack_assign(mc_, nullptr, stack_);
        pcre2_set_match_limit(mc_, 1u << 30);
    }
    ~Pcre2Scratch() {
        pcre2_match_context_free(mc_);
        pcre2_jit_stack_free(stack_);
        pcre2_match_data_free(md_);
    }
    Pcre2Scratch(const Pcre2Scratch&) = delete;
    Pcre2Scratch& operator=(const Pcre2Scratch&) = delete;
    // The one scratch of the main thread.
    static Pcre2Scratch& main() {
        static Pcre2Scratch s;
        return s;
    }
    pcre2_match_data* md_ = nullptr;
    pcre2_jit_stack* stack_ = nullptr;
    pcre2_match_context* mc_ = nullptr;
};

// One compiled PCRE2 pattern over bytes, multi-line.
class Pcre2Pattern {
  public:
    Pcre2Pattern(const std::string& expr, bool jit) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.c_str()), expr.size(), PCRE2_MULTILINE, &code, &offset,
                            nullptr);
        if (!re_) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(code, buf, sizeof buf);
            error_ = reinterpret_cast<char*>(buf);
            return;
        }
        if (jit && pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE) != 0) error_ = "JIT compile failed";
        jit_ = jit;
    }
    ~Pcre2Pattern() { pcre2_code_free(re_); }
    Pcre2Pattern(const Pcre2Pattern&) = delete;
    Pcre2Pattern& operator=(const Pcre2Pattern&) = delete;
    const std::string& error() const { return error_; }
    bool match(const char* p, size_t n, Pcre2Scratch& s = Pcre2Scratch::main()) const { return find(p, n, 0, s) >= 0; }
    // The start of the first match in p[from, n), or -1; p[0, from) is context.
    long find(const char* p, size_t n, size_t from, Pcre2Scratch& s) const {
        const auto t = reinterpret_cast<PCRE2_SPTR>(p);
        int rc = jit_ ? pcre2_jit_match(re_, t, n, from, 0, s.md_, s.mc_) : pcre2_match(re_, t, n, from, 0, s.md_, s.mc_);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) std::fprintf(stderr, "pcre2: match error %d\n", rc);
        return rc >= 0 ? static_cast<long>(pcre2_get_ovector_pointer(s.md_)[0]) : -1;
    }

  private:
    pcre2_code* re_ = nullptr;
    bool jit_ = false;
    std::string error_;
};

// PCRE2 with JIT, one pattern at a time (it has no sets). With `synced`, the
// patterns are the exact Shift-JIS translations that step one character at a
// time from the line start: slower, but no match starts on a second byte.
// Lines mode: one pass over the text per pattern. Compiled patterns are
// shareable; each thread has its own scratch.
class Pcre2Engine : public RangeEngine<Pcre2Engine> {
  public:
    explicit Pcre2Engine(bool synced) : synced_(synced) {}
    const char* name() const override { return synced_ ? "pcre2-sjis" : "pcre2-jit"; }
    std::string compile(const Workload& w) override {
        main_.reset();
        res_.clear();
        for (const std::string& p : w.patterns) {
            std::string expr = synced_ ? bench::translate_synced(p, w.ignore_case)
                                       : bench::translate(p, w.ignore_case, bench::Dialect::BYTES);
            res_.push_back(std::make_unique<Pcre2Pattern>(expr, true));
            if (!res_.back()->error().empty()) return res_.back()->error();
        }
        main_ = scanner();
        return "";
    }
    std::unique_ptr<Scanner> scanner() override { return std::make_unique<Lines>(res_); }

  private:
    friend class RangeEngine<Pcre2Engine>;
    void match(const char* p, size_t n, Word* row) const {
        for (size_t k = 0; k < res_.size(); ++k) {
            if (res_[k]->match(p, n)) set_bit(row, k);
        }
    }
    class Lines : public Scanner {
      public:
        explicit Lines(const std::vector<std::unique_ptr<Pcre2Pattern>>& res) : res_(res) {}
        void scan_lines(const Corpus& c, size_t first, size_t last, Answers& out) override {
            scan_by_pattern(c, first, last, res_.size(), out, [&](size_t k, size_t from, size_t end, size_t* at) {
                const long m = res_[k]->find(c.text.data(), end, from, scratch_);
                if (m < 0) return false;
                *at = static_cast<size_t>(m);
                return true;
            });
        }

      private:
        const std::vector<std::unique_ptr<Pcre2Pattern>>& res_;
        Pcre2Scratch scratch_;
    };
    bool synced_;
    std::vector<std::unique_ptr<Pcre2Pattern>> res_;
};

// ---------------------------------------------------------------- Oniguruma

// Oniguruma reads Shift-JIS itself. Lines mode: one pass over the text per
// pattern, each search starting at a line start (a character boundary). Not
// offered to the threads: a compiled regex_t is not documented as shareable.
class OnigEngine : public RangeEngine<OnigEngine> {
  public:
    OnigEngine() {
        OnigEncoding encs[] = {ONIG_ENCODING_SJIS};
        onig_initialize(encs, 1);
    }
    ~OnigEngine() override { release(); }
    const char* name() const override { return "onig"; }
    std::string compile(const Workload& w) override {
        release();
        for (const std::string& p : w.patterns) {
            std::string expr = bench::translate(p, w.ignore_case, bench::Dialect::ONIG);
            regex_t* re = nullptr;
            OnigErrorInfo info;
            const auto s = reinterpret_cast<const OnigUChar*>(expr.data());
            int rc = onig_new(&re, s, s + expr.size(), ONIG_OPTION_NONE, ONIG_ENCODING_SJIS, ONIG_SYNTAX_RUBY, &info);
            if (rc != ONIG_NORMAL) {
                OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
                onig_error_code_to_str(buf, rc, &info);
                return reinterpret_cast<char*>(buf);
            }
            res_.push_back(re);
        }
        main_ = std::make_unique<Lines>(res_);
        return "";
    }

  private:
    friend class RangeEngine<OnigEngine>;
    void match(const char* p, size_t n, Word* row) const {
        const auto s = reinterpret_cast<const OnigUChar*>(p);
        for (size_t k = 0; k < res_.size(); ++k) {
            if (onig_search(res_[k], s, s + n, s, s + n, nullptr, ONIG_OPTION_NONE) >= 0) set_bit(row, k);
        }
    }
    class Lines : public Scanner {
      public:
        explicit Lines(const std::vector<regex_t*>& res) : res_(res) {}
        void scan_lines(const Corpus& c, size_t first, size_t last, Answers& out) override {
            const auto s = reinterpret_cast<const OnigUChar*>(c.text.data());
            scan_by_pattern(c, first, last, res_.size(), out, [&](size_t k, size_t from, size_t end, size_t* at) {
                const auto m = onig_search(res_[k], s, s + end, s + from, s + end, nullptr, ONIG_OPTION_NONE);
                if (m < 0) return false;
                *at = static_cast<size_t>(m);
                return true;
            });
        }

      private:
        const std::vector<regex_t*>& res_;
    };
    void release() {
        main_.reset();
        for (regex_t* re : res_) onig_free(re);
        res_.clear();
    }
    std::vector<regex_t*> res_;
};

// ---------------------------------------------------------------- physical limits

// memchr of a byte that the corpus does not hold: the bandwidth bound.
class MemchrEngine : public Engine {
  public:
    const char* name() const override { return "memchr"; }
    bool is_matcher() const override { return false; }
    std::string compile(const Workload&) override { return ""; }
    void prepare(const Corpus& c) override { absent(c); }
    Outcome whole(const Corpus& c, Word* row) override {
        if (std::memchr(c.text.data(), absent(c), c.text.size())) row[0] = 1;
        return {};
    }
    Outcome line(const Corpus& c, Answers& out) override {
        const int b = absent(c);
        const char* base = c.text.data();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            if (std::memchr(base + c.lines[i].offset, b, c.lines[i].length)) out.row(i)[0] = 1;
        }
        return {};
    }
    Outcome lines(const Corpus& c, Answers& out) override {
        if (const void* hit = std::memchr(c.text.data(), absent(c), c.text.size())) {
            out.row(line_of(c, static_cast<size_t>(static_cast<const char*>(hit) - c.text.data())))[0] = 1;
        }
        return {};
    }

  private:
    int absent(const Corpus& c) {
        if (corpus_ != &c) {
            std::vector<size_t> count(256);
            for (unsigned char b : c.text) ++count[b];
            byte_ = static_cast<int>(std::find(count.begin() + 1, count.end(), 0) - count.begin());
            corpus_ = &c;
        }
        return byte_;
    }
    const Corpus* corpus_ = nullptr;
    int byte_ = 0;
};

// memmem of the W1 word: what a plain substring search costs. In lines mode
// and on threads, one pass skipping to the next line after each hit.
class MemmemEngine : public RangeEngine<MemmemEngine> {
  public:
    const char* name() const override { return "memmem"; }
    bool is_matcher() const override { return false; }
    std::string compile(const Workload&) override {
        main_ = scanner();
        return "";
    }
    std::unique_ptr<Scanner> scanner() override { return std::make_unique<Lines>(word_); }

  private:
    friend class RangeEngine<MemmemEngine>;
    void match(const char* p, size_t n, Word* row) const {
        if (memmem(p, n, word_.data(), word_.size())) row[0] = 1;
    }
    class Lines : public Scanner {
      public:
        explicit Lines(const std::string& word) : word_(word) {}
        void scan_lines(const Corpus& c, size_t first, size_t last, Answers& out) override {
            const char* t = c.text.data();
            scan_by_pattern(c, first, last, 1, out, [&](size_t, size_t from, size_t end, size_t* at) {
                const void* hit = memmem(t + from, end - from, word_.data(), word_.size());
                if (!hit) return false;
                *at = static_cast<size_t>(static_cast<const char*>(hit) - t);
                return true;
            });
        }

      private:
        const std::string& word_;
    };
    std::string word_ = bench::find_workload("W1")->patterns[0];
};

// ---------------------------------------------------------------- the run

struct Options {
    std::string corpus_dir = "corpus";
    std::set<std::string> corpora, workloads, modes, engines;
    int runs = 5;
    double max_seconds = 30;  // no further runs of a cell once its runs took this long
    int threads = 8;
    size_t stripes = 32;  // threads mode: blocks per thread's part (1: contiguous parts)
    std::string csv;
    bool check = true;
};

bool wanted(const std::set<std::string>& filter, const std::string& v) { return filter.empty() || filter.count(v); }

std::set<std::string> split_list(const std::string& s) {
    std::set<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.insert(item);
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One cell of the result table.
struct Result {
    std::string corpus, mode, workload, engine;
    bool matcher = true;
    std::string skipped;       // why it did not run
    double mbps = 0, seconds = 0;
    int runs = 0;
    double mbps_one = 0;       // threads mode: one thread over the whole corpus
    double balance_bound = 0;  // threads mode: the speed-up the slowest part allows
    std::string answer;
    long differing = -1;       // lines (line modes) or pattern bits (whole mode) that differ; -1: not checked
    long midchar = 0, other = 0;
    long out_of_room_runs = 0, recoveries = 0, line_failures = 0;
};

// The answer of whole mode: the mask for up to 16 patterns, else a count.
std::string whole_answer(const Word* row, size_t patterns) {
    if (patterns <= 16) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(row[0] & 0xffff));
        return buf;
    }
    size_t n = 0;
    for (size_t k = 0; k < patterns; ++k) n += test_bit(row, k);
    return std::to_string(n) + " of " + std::to_string(patterns) + " patterns";
}

// Per-pattern counts of matching lines, "a/b/c" for a set of up to 16
// patterns; for a larger set the matching lines and the (line, pattern) pairs.
std::string line_answer(const Answers& a, size_t lines, size_t patterns) {
    std::vector<long> counts(patterns);
    long any = 0, pairs = 0;
    for (size_t i = 0; i < lines; ++i) {
        const Word* row = a.row(i);
        bool hit = false;
        for (size_t w = 0; w < a.words; ++w) {
            hit = hit || row[w];
            pairs += std::popcount(row[w]);
        }
        any += hit;
        if (patterns <= 16) {
            for (size_t k = 0; k < patterns; ++k) counts[k] += test_bit(row, k);
        }
    }
    if (patterns > 16) return std::to_string(any) + " lines, " + std::to_string(pairs) + " line-pattern pairs";
    std::string out;
    for (size_t k = 0; k < patterns; ++k) {
        if (k) out += '/';
        out += std::to_string(counts[k]);
    }
    return out;
}

// Tells, for each differing pattern bit, whether the exact (synchronised)
// search agrees with the reference: then the byte engine matched inside a
// double-byte character.
class MidCharJudge {
  public:
    explicit MidCharJudge(const Workload& w) {
        for (const std::string& p : w.patterns) {
            synced_.push_back(std::make_unique<Pcre2Pattern>(bench::translate_synced(p, w.ignore_case), true));
        }
    }
    // True when every bit of `diff` is explained by a mid-character match.
    bool explained(const char* p, size_t n, const Word* ref, const Word* diff) const {
        for (size_t k = 0; k < synced_.size(); ++k) {
            if (!test_bit(diff, k)) continue;
            if (synced_[k]->match(p, n) != test_bit(ref, k)) return false;
        }
        return true;
    }

  private:
    std::vector<std::unique_ptr<Pcre2Pattern>> synced_;
};

// The reference of one workload on one corpus: per line, the bits of the
// patterns that match, from the library where it takes the set, else from the
// exact literal search. `known` is false when neither applies.
struct Reference {
    bool known = false;
    std::string from;
    Answers lines;
    std::vector<bool> unknown;  // lines the library has no answer for
    std::vector<Word> whole;
    bool whole_known = false;
};

Reference make_reference(Ours& ours, const Workload& w, const Corpus& c, const std::string& lib_skip) {
    Reference r;
    r.lines.reset(w.patterns.size(), c.lines.size());
    r.unknown.assign(c.lines.size(), false);
    ExactLiterals* exact = nullptr;
    static ExactLiterals literals;  // 1.5 MB of index: made once
    if (lib_skip.empty()) {
        ours.compile(w);
        ours.line(c, r.lines);
        for (size_t i : ours.failed_lines()) r.unknown[i] = true;
        if (!ours.failed_lines().empty()) {
            std::fprintf(stderr, "  %s %s: %zu lines have no reference answer (out of room on a fresh set)\n",
                         c.name.c_str(), w.name, ours.failed_lines().size());
        }
        r.from = "ours";
    } else if (literals.build(w)) {
        exact = &literals;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            exact->line(c.text.data() + c.lines[i].offset, c.lines[i].length, r.lines.row(i));
        }
        r.from = "exact literal search";
    } else {
        return r;
    }
    r.known = true;
    r.whole.assign(r.lines.words, 0);
    for (size_t i = 0; i < c.lines.size(); ++i) {
        for (size_t k = 0; k < r.lines.words; ++k) r.whole[k] |= r.lines.row(i)[k];
    }
    r.whole_known = r.from != "ours" || ours.failed_lines().empty();
    return r;
}

// Compares rows of line answers with the reference.
void check_lines(const Reference& ref, const Answers& got, const Corpus& c, const MidCharJudge& judge, Result& r) {
    r.differing = 0;
    std::vector<Word> diff(got.words);
    for (size_t i = 0; i < c.lines.size(); ++i) {
        if (ref.unknown[i]) continue;
        bool differs = false;
        for (size_t k = 0; k < got.words; ++k) {
            diff[k] = got.row(i)[k] ^ ref.lines.row(i)[k];
            differs = differs || diff[k];
        }
        if (!differs) continue;
        ++r.differing;
        const auto& l = c.lines[i];
        if (judge.explained(c.text.data() + l.offset, l.length, ref.lines.row(i), diff.data())) {
            ++r.midchar;
        } else {
            ++r.other;
        }
    }
}

// The parts of the corpus for `n` threads, cut at line ends into `n * stripes`
// blocks of about equal byte counts; thread t takes blocks t, t + n, t + 2n,
// ... Each block is a range of lines [first, last). With one stripe the parts
// are contiguous; with more, each part samples the whole corpus, so that
// corpora made of texts of different kinds (the Japanese one is manual pages,
// then a dictionary) give the threads equal work and not only equal bytes.
using Part = std::vector<std::pair<size_t, size_t>>;
std::vector<Part> thread_parts(const Corpus& c, size_t n, size_t stripes) {
    const size_t blocks = n * stripes;
    std::vector<size_t> cut{0};
    for (size_t k = 1; k < blocks; ++k) {
        const size_t want = c.text.size() * k / blocks;
        auto it = std::partition_point(c.lines.begin(), c.lines.end(),
                                       [&](const bench::Line& l) { return l.offset < want; });
        cut.push_back(std::max(cut.back(), static_cast<size_t>(it - c.lines.begin())));
    }
    cut.push_back(c.lines.size());
    std::vector<Part> parts(n);
    for (size_t k = 0; k < blocks; ++k) parts[k % n].emplace_back(cut[k], cut[k + 1]);
    return parts;
}

// Threads made once per cell and released together for each timed run, so
// that a run measures the scans and not the making of threads (tens of
// microseconds each, as long as a whole part of the corpus takes on the
// fast workloads). The workers wait between the runs of a cell, yielding,
// and leave with it.
class ThreadPool {
public:
    ThreadPool(size_t n, std::function<void(size_t)> work) : work_(std::move(work)) {
        for (size_t t = 0; t < n; ++t) threads_.emplace_back([this, t] { serve(t); });
    }
    ~ThreadPool() {
        stop_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        for (std::thread& th : threads_) th.join();
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs work(t) on every thread t and returns when all have finished.
    void run() {
        done_.store(0, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        while (done_.load(std::memory_order_acquire) != threads_.size()) std::this_thread::yield();
    }

private:
    void serve(size_t t) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t g;
            while ((g = generation_.load(std::memory_order_acquire)) == seen) std::this_thread::yield();
            seen = g;
            if (stop_.load(std::memory_order_acquire)) return;
            work_(t);
            done_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    std::function<void(size_t)> work_;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<size_t> done_{0};
    std::atomic<bool> stop_{false};
};

// Runs `once` until `runs` runs or `max_seconds` in all; the median. `got`
// is cleared before each run, outside the time.
template <class F, class Clear>
double timed(int runs, double max_seconds, int& done, F&& once, Clear&& clear) {
    std::vector<double> secs;
    double total = 0;
    for (int run = 0; run < runs && (run == 0 || total < max_seconds); ++run) {
        clear();
        const auto t0 = std::chrono::steady_clock::now();
        once();
        secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        total += secs.back();
    }
    done = static_cast<int>(secs.size());
    return median(secs);
}
template <class F>
double timed(int runs, double max_seconds, int& done, Answers& got, F&& once) {
    return timed(runs, max_seconds, done, once, [&] { got.clear(); });
}

int main_impl(int argc, char** argv) {
    Options opt;
    std::string print_workload, print_dialect;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) { std::fprintf(stderr, "siftbench: %s needs a value\n", a.c_str()); std::exit(2); }
            return argv[++i];
        };
        if (a == "--corpus-dir") opt.corpus_dir = value();
        else if (a == "--corpus") opt.corpora = split_list(value());
        else if (a == "--workload") opt.workloads = split_list(value());
        else if (a == "--mode") opt.modes = split_list(value());
        else if (a == "--engine") opt.engines = split_list(value());
        else if (a == "--runs") opt.runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--max-seconds") opt.max_seconds = std::atof(value().c_str());
        else if (a == "--threads") opt.threads = std::max(1, std::atoi(value().c_str()));
        else if (a == "--stripes") opt.stripes = static_cast<size_t>(std::max(1, std::atoi(value().c_str())));
        else if (a == "--csv") opt.csv = value();
        else if (a == "--no-check") opt.check = false;
        else if (a == "--print") {
            // Prints one workload's patterns, one a line, for the whole-process
            // script: "native" as the library reads them, "bytes" translated.
            print_workload = value();
            print_dialect = value();
        }
        else if (a == "--list") list = true;
        else {
            std::printf(
                "usage: siftbench [--corpus-dir DIR] [--corpus ja,en] [--workload W1,W9] [--mode whole,line,lines,threads]\n"
                "                 [--engine ours,sift,re2,hyperscan,pcre2-jit,pcre2-sjis,onig,memchr,memmem]\n"
                "                 [--runs N] [--max-seconds S] [--threads N] [--stripes N] [--csv FILE]\n"
                "                 [--no-check] [--list] [--print W native|bytes]\n");
            return a == "--help" ? 0 : 2;
        }
    }

    // W1-W8 are written in workloads.cpp; W9 comes from the corpus directory.
    std::vector<Workload> all = bench::workloads();
    try {
        all.push_back(bench::word_set_workload(opt.corpus_dir));
    } catch (const std::exception& e) {
        if (opt.workloads.count("W9") || print_workload == "W9") throw;
        if (print_workload.empty() && !list) std::fprintf(stderr, "siftbench: no W9: %s\n", e.what());
    }
    if (!print_workload.empty()) {
        for (const Workload& w : all) {
            if (print_workload != w.name) continue;
            for (const std::string& p : w.patterns) {
                std::printf("%s\n", print_dialect == "native" ? p.c_str()
                                    : bench::translate(p, w.ignore_case, bench::Dialect::BYTES).c_str());
            }
            return 0;
        }
        return 2;
    }
    if (list) {
        for (const Workload& w : all) {
            std::printf("%s  %s%s\n", w.name, w.what, w.ignore_case ? " [ignore-case]" : "");
            for (size_t k = 0; k < w.patterns.size() && k < 16; ++k) {
                const std::string& p = w.patterns[k];
                std::printf("    ours  %s\n    bytes %s\n", bench::printable(p).c_str(),
                            bench::translate(p, w.ignore_case, bench::Dialect::BYTES).c_str());
            }
            if (w.patterns.size() > 16) std::printf("    ... %zu patterns in all\n", w.patterns.size());
        }
        return 0;
    }

    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(std::make_unique<Ours>());
    engines.push_back(std::make_unique<SiftEngine>());
    engines.push_back(std::make_unique<Re2Engine>());
#ifdef SIFTBENCH_HAVE_HYPERSCAN
    engines.push_back(std::make_unique<HyperscanEngine>());
#endif
    engines.push_back(std::make_unique<Pcre2Engine>(false));
    engines.push_back(std::make_unique<Pcre2Engine>(true));
    engines.push_back(std::make_unique<OnigEngine>());
    engines.push_back(std::make_unique<MemchrEngine>());
    engines.push_back(std::make_unique<MemmemEngine>());
    Ours reference;
    const char* const modes[] = {"whole", "line", "lines", "threads"};

    std::vector<Result> results;
    std::map<std::string, std::string> reference_answers;  // "ja W9 line": where the reference is not ours
    const char* corpus_files[][2] = {{"ja", "ja.sjis"}, {"en", "en.ascii"}};
    for (auto& cf : corpus_files) {
        if (!wanted(opt.corpora, cf[0])) continue;
        const Corpus corpus = bench::load_corpus(opt.corpus_dir + "/" + cf[1]);
        const double mb = static_cast<double>(corpus.text.size()) / 1e6;
        std::fprintf(stderr, "siftbench: %s, %zu bytes, %zu lines\n", corpus.name.c_str(), corpus.text.size(),
                     corpus.lines.size());
        for (const Workload& w : all) {
            if (!wanted(opt.workloads, w.name)) continue;
            const size_t np = w.patterns.size();
            Reference ref;
            if (opt.check) {
                ref = make_reference(reference, w, corpus, np > 16 ? "more than 16 patterns" : "");
                if (!ref.known) std::fprintf(stderr, "  %s %s: no reference answer\n", cf[0], w.name);
            }
            MidCharJudge judge(w);
            for (const char* mode : modes) {
                if (!wanted(opt.modes, mode)) continue;
                const std::string m = mode;
                for (auto& e : engines) {
                    if (!wanted(opt.engines, e->name())) continue;
                    Result r;
                    r.corpus = cf[0];
                    r.mode = mode;
                    r.workload = w.name;
                    r.engine = e->name();
                    r.matcher = e->is_matcher();
                    std::fprintf(stderr, "  %s %s %-7s %-10s", cf[0], w.name, mode, e->name());
                    r.skipped = e->compile(w);
                    std::vector<std::unique_ptr<Scanner>> scanners;
                    if (r.skipped.empty() && m == "threads") {
                        for (int t = 0; t < opt.threads && r.skipped.empty(); ++t) {
                            scanners.push_back(e->scanner());
                            if (!scanners.back()) r.skipped = "does not share a compiled set between threads";
                        }
                    }
                    if (!r.skipped.empty()) {
                        std::fprintf(stderr, " skipped: %s\n", r.skipped.c_str());
                        results.push_back(r);
                        continue;
                    }
                    Answers got;
                    got.reset(m == "whole" ? np : np, m == "whole" ? 1 : corpus.lines.size());
                    e->prepare(corpus);
                    Outcome last;
                    auto run_once = [&] {
                        Outcome o;
                        if (m == "whole") o = e->whole(corpus, got.row(0));
                        else if (m == "line") o = e->line(corpus, got);
                        else o = e->lines(corpus, got);
                        r.out_of_room_runs += o.out_of_room;
                        r.recoveries += o.recoveries;
                        r.line_failures += o.line_failures;
                        last = o;
                    };
                    if (m != "threads") {
                        r.seconds = timed(opt.runs, opt.max_seconds, r.runs, got, run_once);
                    } else {
                        // One thread over the whole corpus, then N threads on
                        // N parts, each with its own scanner.
                        int runs_one = 0;
                        const double one = timed(opt.runs, opt.max_seconds, runs_one, got, [&] {
                            scanners[0]->scan_lines(corpus, 0, corpus.lines.size(), got);
                        });
                        r.mbps_one = mb / one;
                        const std::vector<Part> parts = thread_parts(corpus, scanners.size(), opt.stripes);
                        auto scan_part = [&](Scanner& sc, const Part& part) {
                            for (const auto& [first, last] : part) sc.scan_lines(corpus, first, last, got);
                        };
                        // Each part alone on one thread: the parts hold equal
                        // bytes, not equal work, and N threads can go no
                        // faster than their slowest part allows.
                        double parts_sum = 0, parts_max = 0;
                        for (size_t t = 0; t < parts.size(); ++t) {
                            int part_runs = 0;
                            const double s = timed(opt.runs, opt.max_seconds, part_runs, got, [&] {
                                scan_part(*scanners[0], parts[t]);
                            });
                            parts_sum += s;
                            parts_max = std::max(parts_max, s);
                        }
                        r.balance_bound = parts_max > 0 ? parts_sum / parts_max : 0;
                        // Each thread clears the rows of its own part before a
                        // run, outside the time, as a host whose threads own
                        // their answers would: rows cleared by the main thread
                        // would make every thread's first writes fetch their
                        // cache lines from the main thread's core.
                        bool clearing = false;
                        ThreadPool pool(scanners.size(), [&](size_t t) {
                            if (clearing) {
                                for (const auto& [first, last] : parts[t]) {
                                    std::fill(got.row(first), got.row(last), Word{0});
                                }
                            } else {
                                scan_part(*scanners[t], parts[t]);
                            }
                        });
                        r.seconds = timed(opt.runs, opt.max_seconds, r.runs, [&] { pool.run(); }, [&] {
                            clearing = true;
                            pool.run();
                            clearing = false;
                        });
                    }
                    r.mbps = mb / r.seconds;
                    if (m == "whole") {
                        r.answer = r.out_of_room_runs == r.runs ? "ran out of room" : whole_answer(got.row(0), np);
                    } else {
                        r.answer = line_answer(got, corpus.lines.size(), np);
                    }
                    if (opt.check && r.matcher && ref.known) {
                        if (m != "whole") {
                            check_lines(ref, got, corpus, judge, r);
                        } else if (!last.out_of_room && ref.whole_known) {
                            r.differing = 0;
                            std::vector<Word> one_bit(got.words);
                            for (size_t k = 0; k < np; ++k) {
                                if (test_bit(got.row(0), k) == test_bit(ref.whole.data(), k)) continue;
                                ++r.differing;
                                std::fill(one_bit.begin(), one_bit.end(), Word{0});
                                set_bit(one_bit.data(), k);
                                if (judge.explained(corpus.text.data(), corpus.text.size(), ref.whole.data(),
                                                    one_bit.data())) {
                                    ++r.midchar;
                                } else {
                                    ++r.other;
                                }
                            }
                        }
                    }
                    if (m == "threads") {
                        std::fprintf(stderr, " %9.1f MB/s on %zu threads, %9.1f on one (x%.2f; parts allow x%.2f)  %s\n",
                                     r.mbps, scanners.size(), r.mbps_one, r.mbps / r.mbps_one, r.balance_bound,
                                     r.answer.c_str());
                    } else {
                        std::fprintf(stderr, " %9.1f MB/s  %s\n", r.mbps, r.answer.c_str());
                    }
                    results.push_back(r);
                }
            }
            if (ref.known && ref.from != "ours") {
                // The answer of a set this large is a count; the reference's is printed once.
                const std::string key = std::string(cf[0]) + " " + w.name + " ";
                reference_answers[key + "line"] = line_answer(ref.lines, corpus.lines.size(), np) + ", from the " + ref.from;
                reference_answers[key + "whole"] = whole_answer(ref.whole.data(), np);
            }
        }
    }
    REIGNORECASE(0);

    // ------------------------------------------------------------ the report
    std::vector<std::string> names;
    for (auto& e : engines) {
        if (wanted(opt.engines, e->name())) names.push_back(e->name());
    }
    for (auto& cf : corpus_files) {
        for (const char* mode : modes) {
            const bool threads = std::strcmp(mode, "threads") == 0;
            std::vector<const Result*> block;
            for (const Result& r : results) {
                if (r.corpus == cf[0] && r.mode == mode) block.push_back(&r);
            }
            if (block.empty()) continue;
            if (threads) {
                std::printf("\n== %s corpus, lines mode on %d threads over %d parts: MB/s (median of up to %d) and "
                            "speed-up over one thread\n", cf[0], opt.threads, opt.threads, opt.runs);
            } else {
                std::printf("\n== %s corpus, %s mode: MB/s (median of up to %d) and ratio to the fastest matcher\n",
                            cf[0], mode, opt.runs);
            }
            std::printf("%-4s", "");
            for (const std::string& n : names) std::printf(" %16s", n.c_str());
            std::printf("\n");
            for (const Workload& w : all) {
                // The sets beyond the library's 16 patterns are the targets of
                // exact engines: there a peer whose answer differs (a byte
                // engine matching inside a double-byte character) is no
                // competitor. W1-W8 keep their ratio to the fastest matcher.
                const bool exact_only = w.patterns.size() > 16;
                double fastest = 0;
                for (const Result* r : block) {
                    if (r->workload == w.name && r->matcher && r->skipped.empty() && r->answer != "ran out of room" &&
                        (!exact_only || r->differing == 0)) {
                        fastest = std::max(fastest, r->mbps);
                    }
                }
                bool any = false;
                std::string row = w.name;
                row.resize(4, ' ');
                for (const std::string& n : names) {
                    const Result* cell = nullptr;
                    for (const Result* r : block) {
                        if (r->workload == w.name && r->engine == n) cell = r;
                    }
                    char buf[64];
                    if (!cell) std::snprintf(buf, sizeof buf, " %16s", "");
                    else if (!cell->skipped.empty()) std::snprintf(buf, sizeof buf, " %16s", "n/a");
                    else if (cell->answer == "ran out of room") std::snprintf(buf, sizeof buf, " %16s", "out of room");
                    else if (threads) {
                        std::snprintf(buf, sizeof buf, cell->mbps < 10 ? " %9.1f (x%4.2f)" : " %9.0f (x%4.2f)", cell->mbps,
                                      cell->mbps / cell->mbps_one);
                    }
                    else if (!cell->matcher || fastest == 0 || (exact_only && cell->differing > 0)) {
                        std::snprintf(buf, sizeof buf, cell->mbps < 10 ? " %9.1f      %s" : " %9.0f      %s", cell->mbps,
                                      cell->differing > 0 ? "*" : " ");
                    }
                    else std::snprintf(buf, sizeof buf, cell->mbps < 10 ? " %9.1f (%4.2f)%s" : " %9.0f (%4.2f)%s",
                                       cell->mbps, cell->mbps / fastest, cell->differing > 0 ? "*" : "");
                    any = any || cell;
                    row += buf;
                }
                if (any) std::printf("%s\n", row.c_str());
            }
            std::printf("(*: the answer differs from the reference; on W9 such an engine gets no ratio, the others one to the fastest that agrees)\n");
            const bool per_line = std::strcmp(mode, "whole") != 0;
            std::printf("-- answers (%s); for each peer: '=' agrees with the reference, else differing %s: m mid-character, "
                        "o other\n", per_line ? "matching lines per pattern" : "mask of matching patterns",
                        per_line ? "lines" : "pattern bits");
            for (const Workload& w : all) {
                std::string row, ours_part;
                bool any = false;
                for (const Result* r : block) {
                    if (r->workload != w.name || !r->matcher) continue;
                    any = true;
                    if (r->engine == "ours" && r->skipped.empty()) {
                        ours_part = "  ours " + r->answer;
                        if (r->out_of_room_runs) ours_part += " [ran out of room in " + std::to_string(r->out_of_room_runs) + " runs]";
                        if (r->recoveries) ours_part += " [" + std::to_string(r->recoveries / r->runs) + " recoveries a run]";
                        if (r->line_failures) {
                            ours_part += " [" + std::to_string(r->line_failures / r->runs) +
                                         " lines ran out of room even on a fresh set: left out of every comparison]";
                        }
                        if (r->differing > 0) ours_part += " [differs from its own line mode: " + std::to_string(r->differing) + "]";
                        ours_part += ";";
                        continue;
                    }
                    row += "  " + r->engine + " ";
                    if (!r->skipped.empty()) row += "n/a";
                    else if (r->differing == 0) row += "=";
                    else if (r->differing < 0) row += r->answer;
                    else row += r->answer + " (" + std::to_string(r->midchar) + "m " + std::to_string(r->other) + "o)";
                }
                if (!any) continue;
                std::string head = w.name;
                const auto known = reference_answers.find(std::string(cf[0]) + " " + w.name + " " + (per_line ? "line" : "whole"));
                if (known != reference_answers.end()) head += " [reference: " + known->second + "]";
                std::printf("%s%s%s\n", head.c_str(), ours_part.c_str(), row.c_str());
            }
        }
    }

    if (!opt.csv.empty()) {
        std::ofstream csv(opt.csv);
        csv << "corpus,mode,workload,engine,mb_per_s,seconds,runs,answer,differing,midchar,other,"
               "out_of_room_runs,recoveries_per_run,line_failures_per_run,skipped,threads,mb_per_s_one_thread\n";
        for (const Result& r : results) {
            const int runs = std::max(1, r.runs);
            csv << r.corpus << ',' << r.mode << ',' << r.workload << ',' << r.engine << ',' << r.mbps << ','
                << r.seconds << ',' << r.runs << ",\"" << r.answer << "\"," << r.differing << ',' << r.midchar
                << ',' << r.other << ',' << r.out_of_room_runs << ',' << r.recoveries / runs << ','
                << r.line_failures / runs << ",\"" << r.skipped << "\","
                << (r.mode == "threads" ? opt.threads : 1) << ',' << (r.mode == "threads" ? r.mbps_one : r.mbps)
                << "\n";
        }
        std::fprintf(stderr, "siftbench: wrote %s\n", opt.csv.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return main_impl(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "siftbench: %s\n", e.what());
        return 2;
    }
}
