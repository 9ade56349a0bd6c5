// siftbench: the library against the peer engines, in one process, on the
// same bytes.
//
// For every corpus, workload and mode the engines run the same patterns over
// the same text:
//   whole  one call over the whole corpus; the answer is the mask of the
//          patterns that match at least one line;
//   line   one call per line, as a grep-like host calls it; the answer is the
//          mask of every line.
// Each measurement is the median of --runs timed runs after the compile.
//
// The reference answer is the library's own per-line answer. Every engine's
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.h"
#include "siftdll.h"
#include "workloads.h"

namespace {

using bench::Corpus;
using bench::Workload;
using Mask = std::uint16_t;

// An engine's verdict on one run.
struct Outcome {
    Mask mask = 0;           // whole mode
    bool out_of_room = false;  // the library ran out of room (whole mode)
    long recoveries = 0;     // line mode: lines asked again after a recompile
    long line_failures = 0;  // line mode: lines that ran out of room even on a fresh set
};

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
    virtual Outcome whole(const Corpus& c) = 0;
    virtual Outcome lines(const Corpus& c, std::vector<Mask>& out) = 0;
};

Mask full_mask(size_t n) { return static_cast<Mask>((1u << n) - 1); }

// An engine that answers one byte range at a time: the whole corpus in whole
// mode, each line in line mode. Derived::match(p, n) gives the mask; the call
// is resolved at compile time, so line mode costs the peers no virtual call.
template <class Derived>
class RangeEngine : public Engine {
  public:
    Outcome whole(const Corpus& c) override {
        Outcome o;
        o.mask = self().match(c.text.data(), c.text.size());
        return o;
    }
    Outcome lines(const Corpus& c, std::vector<Mask>& out) override {
        const char* base = c.text.data();
        for (size_t i = 0; i < c.lines.size(); ++i) out[i] = self().match(base + c.lines[i].offset, c.lines[i].length);
        return {};
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// ---------------------------------------------------------------- the library

class Ours : public Engine {
  public:
    const char* name() const override { return "ours"; }
    std::string compile(const Workload& w) override {
        patterns_.clear();
        for (const std::string& p : w.patterns) patterns_.push_back(p.c_str());
        patterns_.push_back(nullptr);
        REIGNORECASE(w.ignore_case ? 1 : 0);
        if (!recompile()) return "compile failed with code " + std::to_string(REERRNO());
        return "";
    }
    Outcome whole(const Corpus& c) override {
        Outcome o;
        o.mask = REEXEC(c.text.c_str());
        if (o.mask == 0 && (REERRNO() == RE_ELISTFULL || REERRNO() == RE_ESTATEFULL)) o.out_of_room = true;
        return o;
    }
    Outcome lines(const Corpus& c, std::vector<Mask>& out) override {
        Outcome o;
        failed_.clear();
        const char* base = c.lines_z.c_str();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const char* line = base + c.lines[i].offset;
            Mask m = REEXEC(line);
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
            out[i] = m;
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

// ---------------------------------------------------------------- RE2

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
        n_ = w.patterns.size();
        if (n_ == 1) {
            one_ = std::make_unique<RE2>("(?m)" + bench::translate(w.patterns[0], w.ignore_case, bench::Dialect::BYTES), opt);
            if (!one_->ok()) return one_->error();
            return "";
        }
        set_ = std::make_unique<RE2::Set>(opt, RE2::UNANCHORED);
        for (const std::string& p : w.patterns) {
            std::string err;
            if (set_->Add("(?m)" + bench::translate(p, w.ignore_case, bench::Dialect::BYTES), &err) < 0) return err;
        }
        if (!set_->Compile()) return "RE2::Set::Compile failed";
        return "";
    }
  private:
    friend class RangeEngine<Re2Engine>;
    Mask match(const char* p, size_t n) {
        if (one_) return one_->Match(re2::StringPiece(p, n), 0, n, RE2::UNANCHORED, nullptr, 0) ? 1 : 0;
        hits_.clear();
        RE2::Set::ErrorInfo info;
        if (!set_->Match(re2::StringPiece(p, n), &hits_, &info) && info.kind != RE2::Set::kNoError) {
            std::fprintf(stderr, "re2: RE2::Set::Match failed (kind %d)\n", static_cast<int>(info.kind));
        }
        Mask m = 0;
        for (int k : hits_) m |= static_cast<Mask>(1u << k);
        return m;
    }
    std::unique_ptr<RE2> one_;
    std::unique_ptr<RE2::Set> set_;
    std::vector<int> hits_;
    size_t n_ = 0;
};

// ---------------------------------------------------------------- Hyperscan

#ifdef SIFTBENCH_HAVE_HYPERSCAN

class HyperscanEngine : public RangeEngine<HyperscanEngine> {
  public:
    ~HyperscanEngine() override { release(); }
    const char* name() const override { return "hyperscan"; }
    std::string compile(const Workload& w) override {
        release();
        std::vector<std::string> exprs;
        for (const std::string& p : w.patterns) exprs.push_back(bench::translate(p, w.ignore_case, bench::Dialect::BYTES));
        std::vector<const char*> ptrs;
        std::vector<unsigned> flags, ids;
        for (size_t k = 0; k < exprs.size(); ++k) {
            ptrs.push_back(exprs[k].c_str());
            flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_MULTILINE);
            ids.push_back(static_cast<unsigned>(k));
        }
        hs_compile_error_t* err = nullptr;
        if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK,
                             nullptr, &db_, &err) != HS_SUCCESS) {
            std::string msg = err->message;
            hs_free_compile_error(err);
            return msg;
        }
        if (hs_alloc_scratch(db_, &scratch_) != HS_SUCCESS) return "hs_alloc_scratch failed";
        full_ = full_mask(exprs.size());
        return "";
    }
  private:
    friend class RangeEngine<HyperscanEngine>;
    Mask match(const char* p, size_t n) { return scan(p, n); }
    struct Hits { Mask mask; Mask full; };
    static int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
        Hits* h = static_cast<Hits*>(ctx);
        h->mask |= static_cast<Mask>(1u << id);
        return h->mask == h->full ? 1 : 0;  // stop once every pattern has matched
    }
    Mask scan(const char* p, size_t n) {
        Hits h{0, full_};
        hs_scan(db_, p, static_cast<unsigned>(n), 0, scratch_, on_match, &h);
        return h.mask;
    }
    void release() {
        if (scratch_) hs_free_scratch(scratch_);
        if (db_) hs_free_database(db_);
        scratch_ = nullptr;
        db_ = nullptr;
    }
    hs_database_t* db_ = nullptr;
    hs_scratch_t* scratch_ = nullptr;
    Mask full_ = 0;
};

#endif  // SIFTBENCH_HAVE_HYPERSCAN

// ---------------------------------------------------------------- PCRE2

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
        md_ = pcre2_match_data_create_from_pattern(re_, nullptr);
        stack_ = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
        mc_ = pcre2_match_context_create(nullptr);
        pcre2_jit_stack_assign(mc_, nullptr, stack_);
        pcre2_set_match_limit(mc_, 1u << 30);
    }
    ~Pcre2Pattern() {
        pcre2_match_context_free(mc_);
        pcre2_jit_stack_free(stack_);
        pcre2_match_data_free(md_);
        pcre2_code_free(re_);
    }
    Pcre2Pattern(const Pcre2Pattern&) = delete;
    Pcre2Pattern& operator=(const Pcre2Pattern&) = delete;
    const std::string& error() const { return error_; }
    bool match(const char* p, size_t n) {
        const auto s = reinterpret_cast<PCRE2_SPTR>(p);
        int rc = jit_ ? pcre2_jit_match(re_, s, n, 0, 0, md_, mc_) : pcre2_match(re_, s, n, 0, 0, md_, mc_);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) std::fprintf(stderr, "pcre2: match error %d\n", rc);
        return rc >= 0;
    }

  private:
    pcre2_code* re_ = nullptr;
    pcre2_match_data* md_ = nullptr;
    pcre2_jit_stack* stack_ = nullptr;
    pcre2_match_context* mc_ = nullptr;
    bool jit_ = false;
    std::string error_;
};

// PCRE2 with JIT, one pattern at a time (it has no sets). With `synced`, the
// patterns are the exact Shift-JIS translations that step one character at a
// time from the line start: slower, but no match starts on a second byte.
class Pcre2Engine : public RangeEngine<Pcre2Engine> {
  public:
    explicit Pcre2Engine(bool synced) : synced_(synced) {}
    const char* name() const override { return synced_ ? "pcre2-sjis" : "pcre2-jit"; }
    std::string compile(const Workload& w) override {
        res_.clear();
        for (const std::string& p : w.patterns) {
            std::string expr = synced_ ? bench::translate_synced(p, w.ignore_case)
                                       : bench::translate(p, w.ignore_case, bench::Dialect::BYTES);
            res_.push_back(std::make_unique<Pcre2Pattern>(expr, true));
            if (!res_.back()->error().empty()) return res_.back()->error();
        }
        return "";
    }
  private:
    friend class RangeEngine<Pcre2Engine>;
    Mask match(const char* p, size_t n) {
        Mask m = 0;
        for (size_t k = 0; k < res_.size(); ++k) {
            if (res_[k]->match(p, n)) m |= static_cast<Mask>(1u << k);
        }
        return m;
    }
    bool synced_;
    std::vector<std::unique_ptr<Pcre2Pattern>> res_;
};

// ---------------------------------------------------------------- Oniguruma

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
        return "";
    }
  private:
    friend class RangeEngine<OnigEngine>;
    Mask match(const char* p, size_t n) {
        const auto s = reinterpret_cast<const OnigUChar*>(p);
        Mask m = 0;
        for (size_t k = 0; k < res_.size(); ++k) {
            if (onig_search(res_[k], s, s + n, s, s + n, nullptr, ONIG_OPTION_NONE) >= 0) m |= static_cast<Mask>(1u << k);
        }
        return m;
    }
    void release() {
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
    Outcome whole(const Corpus& c) override {
        Outcome o;
        o.mask = std::memchr(c.text.data(), absent(c), c.text.size()) ? 1 : 0;
        return o;
    }
    Outcome lines(const Corpus& c, std::vector<Mask>& out) override {
        const int b = absent(c);
        const char* base = c.text.data();
        for (size_t i = 0; i < c.lines.size(); ++i) out[i] = std::memchr(base + c.lines[i].offset, b, c.lines[i].length) ? 1 : 0;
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

// memmem of the W1 word: what a plain substring search costs.
class MemmemEngine : public RangeEngine<MemmemEngine> {
  public:
    const char* name() const override { return "memmem"; }
    bool is_matcher() const override { return false; }
    std::string compile(const Workload&) override { return ""; }
  private:
    friend class RangeEngine<MemmemEngine>;
    Mask match(const char* p, size_t n) { return memmem(p, n, word_.data(), word_.size()) ? 1 : 0; }
    std::string word_ = bench::find_workload("W1")->patterns[0];
};

// ---------------------------------------------------------------- the run

struct Options {
    std::string corpus_dir = "corpus";
    std::set<std::string> corpora, workloads, modes, engines;
    int runs = 5;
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
    std::string answer;
    long differing = -1;       // lines (line mode) or pattern bits (whole mode) that differ; -1: not checked
    long midchar = 0, other = 0;
    long out_of_room_runs = 0, recoveries = 0, line_failures = 0;
};

std::string mask_hex(Mask m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", m);
    return buf;
}

// Per-pattern counts of matching lines, "a/b/c" for a set.
std::string line_answer(const std::vector<Mask>& masks, size_t patterns) {
    std::vector<long> counts(patterns);
    for (Mask m : masks) {
        for (size_t k = 0; k < patterns; ++k) counts[k] += (m >> k) & 1;
    }
    std::string out;
    for (size_t k = 0; k < patterns; ++k) out += (k ? "/" : "") + std::to_string(counts[k]);
    return out;
}

// Tells, for each differing pattern bit, whether the exact (synchronised)
// search agrees with the reference: then the byte engine matched inside a
// double-byte character.
class MidCharJudge {
  public:
    MidCharJudge(const Workload& w) {
        for (const std::string& p : w.patterns) {
            synced_.push_back(std::make_unique<Pcre2Pattern>(bench::translate_synced(p, w.ignore_case), true));
        }
    }
    // True when every bit of `diff` is explained by a mid-character match.
    bool explained(const char* p, size_t n, Mask ref, Mask diff) {
        for (size_t k = 0; k < synced_.size(); ++k) {
            if (!((diff >> k) & 1)) continue;
            const bool exact = synced_[k]->match(p, n);
            if (exact != static_cast<bool>((ref >> k) & 1)) return false;
        }
        return true;
    }

  private:
    std::vector<std::unique_ptr<Pcre2Pattern>> synced_;
};

int main_impl(int argc, char** argv) {
    Options opt;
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
        else if (a == "--csv") opt.csv = value();
        else if (a == "--no-check") opt.check = false;
        else if (a == "--print") {
            // Prints one workload's patterns, one a line, for the whole-process
            // script: "native" as the library reads them, "bytes" translated.
            const Workload* w = bench::find_workload(value());
            const std::string dialect = value();
            if (!w) return 2;
            for (const std::string& p : w->patterns) {
                std::printf("%s\n", dialect == "native" ? p.c_str()
                                     : bench::translate(p, w->ignore_case, bench::Dialect::BYTES).c_str());
            }
            return 0;
        }
        else if (a == "--list") {
            for (const Workload& w : bench::workloads()) {
                std::printf("%s  %s%s\n", w.name, w.what, w.ignore_case ? " [ignore-case]" : "");
                for (const std::string& p : w.patterns) {
                    std::printf("    ours  %s\n    bytes %s\n", bench::printable(p).c_str(),
                                bench::translate(p, w.ignore_case, bench::Dialect::BYTES).c_str());
                }
            }
            return 0;
        } else {
            std::printf(
                "usage: siftbench [--corpus-dir DIR] [--corpus ja,en] [--workload W1,W3] [--mode whole,line]\n"
                "                 [--engine ours,re2,hyperscan,pcre2-jit,pcre2-sjis,onig,memchr,memmem]\n"
                "                 [--runs N] [--csv FILE] [--no-check] [--list] [--print W native|bytes]\n");
            return a == "--help" ? 0 : 2;
        }
    }

    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(std::make_unique<Ours>());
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

    std::vector<Result> results;
    const char* corpus_files[][2] = {{"ja", "ja.sjis"}, {"en", "en.ascii"}};
    for (auto& cf : corpus_files) {
        if (!wanted(opt.corpora, cf[0])) continue;
        const Corpus corpus = bench::load_corpus(opt.corpus_dir + "/" + cf[1]);
        const double mb = static_cast<double>(corpus.text.size()) / 1e6;
        std::fprintf(stderr, "siftbench: %s, %zu bytes, %zu lines\n", corpus.name.c_str(), corpus.text.size(),
                     corpus.lines.size());
        for (const Workload& w : bench::workloads()) {
            if (!wanted(opt.workloads, w.name)) continue;
            // The reference: the library's per-line answer, with recovery.
            std::vector<Mask> ref(corpus.lines.size());
            std::vector<bool> unknown(corpus.lines.size());
            Mask ref_whole = 0;
            if (opt.check) {
                reference.compile(w);
                reference.lines(corpus, ref);
                for (size_t i : reference.failed_lines()) unknown[i] = true;
                for (Mask m : ref) ref_whole |= m;
                if (!reference.failed_lines().empty()) {
                    std::fprintf(stderr, "  %s %s: %zu lines have no reference answer (out of room on a fresh set)\n",
                                 cf[0], w.name, reference.failed_lines().size());
                }
            }
            MidCharJudge judge(w);
            for (const char* mode : {"whole", "line"}) {
                if (!wanted(opt.modes, mode)) continue;
                const bool line_mode = std::strcmp(mode, "line") == 0;
                for (auto& e : engines) {
                    if (!wanted(opt.engines, e->name())) continue;
                    Result r;
                    r.corpus = cf[0];
                    r.mode = mode;
                    r.workload = w.name;
                    r.engine = e->name();
                    r.matcher = e->is_matcher();
                    std::fprintf(stderr, "  %s %s %-5s %-10s", cf[0], w.name, mode, e->name());
                    r.skipped = e->compile(w);
                    if (!r.skipped.empty()) {
                        std::fprintf(stderr, " skipped: %s\n", r.skipped.c_str());
                        results.push_back(r);
                        continue;
                    }
                    std::vector<Mask> masks(corpus.lines.size());
                    e->prepare(corpus);
                    std::vector<double> secs;
                    Outcome last;
                    for (int run = 0; run < opt.runs; ++run) {
                        const auto t0 = std::chrono::steady_clock::now();
                        Outcome o = line_mode ? e->lines(corpus, masks) : e->whole(corpus);
                        secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                        r.out_of_room_runs += o.out_of_room;
                        r.recoveries += o.recoveries;
                        r.line_failures += o.line_failures;
                        last = o;
                    }
                    r.seconds = median(secs);
                    r.mbps = mb / r.seconds;
                    if (line_mode) {
                        r.answer = line_answer(masks, w.patterns.size());
                    } else {
                        r.answer = r.out_of_room_runs == opt.runs ? "ran out of room" : mask_hex(last.mask);
                    }
                    if (opt.check && r.matcher) {
                        r.differing = 0;
                        if (line_mode) {
                            for (size_t i = 0; i < masks.size(); ++i) {
                                if (masks[i] == ref[i] || unknown[i]) continue;
                                ++r.differing;
                                const auto& l = corpus.lines[i];
                                if (judge.explained(corpus.text.data() + l.offset, l.length, ref[i], masks[i] ^ ref[i])) {
                                    ++r.midchar;
                                } else {
                                    ++r.other;
                                }
                            }
                        } else if (!last.out_of_room && reference.failed_lines().empty()) {
                            const Mask diff = last.mask ^ ref_whole;
                            for (size_t k = 0; k < w.patterns.size(); ++k) {
                                if (!((diff >> k) & 1)) continue;
                                ++r.differing;
                                if (judge.explained(corpus.text.data(), corpus.text.size(), ref_whole,
                                                    static_cast<Mask>(1u << k))) {
                                    ++r.midchar;
                                } else {
                                    ++r.other;
                                }
                            }
                        }
                    }
                    std::fprintf(stderr, " %9.1f MB/s  %s\n", r.mbps, r.answer.c_str());
                    results.push_back(r);
                }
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
        for (const char* mode : {"whole", "line"}) {
            std::vector<const Result*> block;
            for (const Result& r : results) {
                if (r.corpus == cf[0] && r.mode == mode) block.push_back(&r);
            }
            if (block.empty()) continue;
            std::printf("\n== %s corpus, %s mode: MB/s (median of %d) and ratio to the fastest matcher\n", cf[0], mode,
                        opt.runs);
            std::printf("%-4s", "");
            for (const std::string& n : names) std::printf(" %16s", n.c_str());
            std::printf("\n");
            for (const Workload& w : bench::workloads()) {
                double fastest = 0;
                for (const Result* r : block) {
                    if (r->workload == w.name && r->matcher && r->skipped.empty() && r->answer != "ran out of room") {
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
                    else if (!cell->matcher || fastest == 0) std::snprintf(buf, sizeof buf, " %9.0f       ", cell->mbps);
                    else std::snprintf(buf, sizeof buf, " %9.0f (%4.2f)", cell->mbps, cell->mbps / fastest);
                    any = any || cell;
                    row += buf;
                }
                if (any) std::printf("%s\n", row.c_str());
            }
            std::printf("-- answers (%s); for each peer: '=' agrees with ours, else differing %s: m mid-character, o other\n",
                        std::strcmp(mode, "line") == 0 ? "matching lines per pattern" : "mask of matching patterns",
                        std::strcmp(mode, "line") == 0 ? "lines" : "pattern bits");
            for (const Workload& w : bench::workloads()) {
                std::string row;
                for (const Result* r : block) {
                    if (r->workload != w.name || !r->matcher) continue;
                    if (r->engine == "ours") {
                        row = std::string(w.name) + "  ours " + r->answer;
                        if (r->out_of_room_runs) row += " [ran out of room in " + std::to_string(r->out_of_room_runs) + " runs]";
                        if (r->recoveries) row += " [" + std::to_string(r->recoveries / opt.runs) + " recoveries a run]";
                        if (r->line_failures) {
                            row += " [" + std::to_string(r->line_failures / opt.runs) +
                                   " lines ran out of room even on a fresh set: left out of every comparison]";
                        }
                        if (r->differing > 0) row += " [differs from its own line mode: " + std::to_string(r->differing) + "]";
                        row += ";";
                        continue;
                    }
                    row += "  " + r->engine + " ";
                    if (!r->skipped.empty()) row += "n/a";
                    else if (r->differing == 0) row += "=";
                    else if (r->differing < 0) row += r->answer;
                    else row += r->answer + " (" + std::to_string(r->midchar) + "m " + std::to_string(r->other) + "o)";
                }
                if (!row.empty()) std::printf("%s\n", row.c_str());
            }
        }
    }

    if (!opt.csv.empty()) {
        std::ofstream csv(opt.csv);
        csv << "corpus,mode,workload,engine,mb_per_s,seconds,runs,answer,differing,midchar,other,"
               "out_of_room_runs,recoveries_per_run,line_failures_per_run,skipped\n";
        for (const Result& r : results) {
            csv << r.corpus << ',' << r.mode << ',' << r.workload << ',' << r.engine << ',' << r.mbps << ','
                << r.seconds << ',' << opt.runs << ",\"" << r.answer << "\"," << r.differing << ',' << r.midchar
                << ',' << r.other << ',' << r.out_of_room_runs << ',' << r.recoveries / opt.runs << ','
                << r.line_failures / opt.runs << ",\"" << r.skipped << "\"\n";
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
