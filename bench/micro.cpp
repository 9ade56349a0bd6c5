// Microbenchmarks of the library's pieces (Google Benchmark): compiling one
// pattern and the 16-pattern set, the literal search, and the automaton's
// scan warm (every transition cached), cold (states being built) and with
// the transition cache full (thousands of distinct double-byte characters).
//
// Compile and match are measured apart; texts are generated deterministically
// (bench/textgen.h). For before/after comparisons of a change, instruction
// counts under callgrind are steadier than these wall-clock figures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/engine.h"
#include "corpus.h"
#include "sift.h"
#include "siftdll.h"
#include "textgen.h"
#include "workloads.h"

namespace {

std::vector<const char*> vector_of(const bench::Workload& w) {
    std::vector<const char*> v;
    for (const std::string& p : w.patterns) v.push_back(p.c_str());
    v.push_back(nullptr);
    return v;
}

void compile_or_fail(benchmark::State& state, const char* pattern) {
    REIGNORECASE(0);
    if (RECOMP(pattern) != 0) state.SkipWithError("RECOMP failed");
}

// One pattern through the whole compiler: normalisation, lexer, parser, start state.
void BM_CompileOne(benchmark::State& state) {
    sift::testing_only_reset_library();
    REIGNORECASE(0);
    const std::string& p = bench::find_workload("W3")->patterns[0];
    for (auto _ : state) benchmark::DoNotOptimize(RECOMP(p.c_str()));
}
BENCHMARK(BM_CompileOne);

// The 16-pattern set of W6.
void BM_CompileSet16(benchmark::State& state) {
    sift::testing_only_reset_library();
    REIGNORECASE(0);
    const auto v = vector_of(*bench::find_workload("W6"));
    for (auto _ : state) benchmark::DoNotOptimize(RECOMPV(v.data()));
}
BENCHMARK(BM_CompileSet16);

// Literal mode over a text in which the literal does not occur.
void BM_LiteralSearch(benchmark::State& state) {
    sift::testing_only_reset_library();
    const std::string text = bench::make_text(static_cast<size_t>(state.range(0)), 300);
    compile_or_fail(state, "fdatasync");
    for (auto _ : state) benchmark::DoNotOptimize(REEXEC(text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LiteralSearch)->Range(64, 16 << 20);

// The same on a processor without SSSE3: the blockwise search of measured
// blocks that the one-pass search replaces.
void BM_LiteralSearchNoSsse3(benchmark::State& state) {
    sift::testing_only_reset_library();
    sift::set_vector_level(sift::static_engine().scratch, sift::VectorLevel::none);
    const std::string text = bench::make_text(static_cast<size_t>(state.range(0)), 300);
    compile_or_fail(state, "fdatasync");
    for (auto _ : state) benchmark::DoNotOptimize(REEXEC(text.c_str()));
    sift::set_vector_level(sift::static_engine().scratch, sift::VectorLevel::best);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LiteralSearchNoSsse3)->Arg(2 << 20);

// Texts built against the literal search: the literal's bytes everywhere,
// yet the literal never found. Shapes (the first argument):
//   0  text 82 81 82 81 ..., literal 81 82 81 82 ... of the given length:
//      it stands at every second byte, always inside a double-byte character;
//   1  text of 'a', literal 'a' ... 'a' 'b';
//   2  text of 'a', literal ' ' 'a' ... 'a';
//   3  shape 1 with folding on, the literal compiled upper case;
//   4  shape 0 through the prefilter (the literal and a '.').
// Arguments: shape, literal length, text length.
struct Adversary {
    std::string text, literal, pattern;
    bool fold = false;
};

Adversary make_adversary(int shape, size_t m, size_t n) {
    Adversary a;
    const bool lead_run = shape == 0 || shape == 4;
    if (lead_run) {
        for (size_t i = 0; i < n; ++i) a.text += (i % 2 == 0) ? '\x82' : '\x81';
        for (size_t k = 0; k < m; ++k) a.literal += (k % 2 == 0) ? '\x81' : '\x82';
    } else {
        a.text.assign(n, 'a');
        a.literal.assign(m, shape == 3 ? 'A' : 'a');
        if (shape == 2) a.literal[0] = ' ';
        else a.literal[m - 1] = shape == 3 ? 'B' : 'b';
    }
    a.fold = shape == 3;
    a.pattern = shape == 4 ? a.literal + "." : a.literal;
    return a;
}

void BM_LiteralAdversary(benchmark::State& state) {
    sift::testing_only_reset_library();
    const Adversary a = make_adversary(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)),
                                       static_cast<size_t>(state.range(2)));
    REIGNORECASE(a.fold ? 1 : 0);
    if (RECOMP(a.pattern.c_str()) != 0) state.SkipWithError("RECOMP failed");
    if (REEXEC(a.text.c_str()) != 0) state.SkipWithError("the literal was found");
    for (auto _ : state) benchmark::DoNotOptimize(REEXEC(a.text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.text.size()));
}

// glibc's memmem on the same bytes; where the literal's bytes are absent (shapes
// 1 to 3) it reads the whole text too.
void BM_MemmemAdversary(benchmark::State& state) {
    const Adversary a = make_adversary(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)),
                                       static_cast<size_t>(state.range(2)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(memmem(a.text.data(), a.text.size(), a.literal.data(), a.literal.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.text.size()));
}

void adversary_args(benchmark::internal::Benchmark* b) {
    for (int shape : {0, 1, 2, 3, 4}) {
        for (int64_t m : {1, 2, 16, 100, 255, 256, 257, 1000, 32747}) {
            // The prefilter keeps 255 bytes, and whole characters only.
            if (shape == 4 && (m > 255 || m % 2 != 0)) continue;
            for (int64_t n : {int64_t{1} << 17, int64_t{1} << 18, int64_t{1} << 22, int64_t{1} << 23}) {
                if (m <= n) b->Args({shape, m, n});
            }
        }
    }
}
BENCHMARK(BM_LiteralAdversary)->Apply(adversary_args);
BENCHMARK(BM_MemmemAdversary)->Apply(adversary_args);

// The automaton over a text whose transitions are all cached (after one run).
void BM_WarmScan(benchmark::State& state) {
    sift::testing_only_reset_library();
    const std::string text = bench::make_text(static_cast<size_t>(state.range(0)), 300);
    compile_or_fail(state, bench::find_workload("W4")->patterns[0].c_str());
    REEXEC(text.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(REEXEC(text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WarmScan)->Range(64, 16 << 20);

// The first scan after a compile: every state and transition is built anew.
void BM_ColdScan(benchmark::State& state) {
    sift::testing_only_reset_library();
    const std::string text = bench::make_text(static_cast<size_t>(state.range(0)), 300);
    const char* pattern = bench::find_workload("W4")->patterns[0].c_str();
    for (auto _ : state) {
        state.PauseTiming();
        compile_or_fail(state, pattern);
        state.ResumeTiming();
        benchmark::DoNotOptimize(REEXEC(text.c_str()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ColdScan)->Range(1 << 10, 1 << 20);

// A warm scan over a text of 4000 distinct double-byte characters: more
// transitions than the cache's 3072 entries, so misses never stop.
void BM_CacheFullScan(benchmark::State& state) {
    sift::testing_only_reset_library();
    const std::string text = bench::make_text(static_cast<size_t>(state.range(0)), 4000);
    compile_or_fail(state, bench::find_workload("W4")->patterns[0].c_str());
    REEXEC(text.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(REEXEC(text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CacheFullScan)->Range(1 << 10, 16 << 20);

// The same, stepping through the transition cache one character at a time
// as the scan is defined: what the scanner's rows save once the cache is full.
void BM_CacheFullStepping(benchmark::State& state) {
    sift::testing_only_reset_library();
    const std::string text = bench::make_text(static_cast<size_t>(state.range(0)), 4000);
    compile_or_fail(state, bench::find_workload("W4")->patterns[0].c_str());
    sift::testing_only_plain_scan = true;
    REEXEC(text.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(REEXEC(text.c_str()));
    sift::testing_only_plain_scan = false;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CacheFullStepping)->Arg(2 << 20);

// Warm scans of ASCII lines under an anchored pattern that fails on every
// line (its dead state skips to the line end) and under W4 (the state after
// ".*" skips to the next digit), with the scanner's skipping (vector level
// 0) and without it (level 2, as on a processor without SSSE3).
void BM_ScanAtVectorLevel(benchmark::State& state) {
    sift::testing_only_reset_library();
    sift::set_vector_level(sift::static_engine().scratch, static_cast<sift::VectorLevel>(state.range(1)));
    std::string text;
    while (text.size() < (1 << 20)) text += "the kernel of a file opened twice and closed, errno and the RFC\n";
    compile_or_fail(state, state.range(0) == 0 ? "^[0-9]+ " : bench::find_workload("W4")->patterns[0].c_str());
    REEXEC(text.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(REEXEC(text.c_str()));
    sift::set_vector_level(sift::static_engine().scratch, sift::VectorLevel::best);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanAtVectorLevel)->ArgsProduct({{0, 1}, {0, 2}});

// The same two texts under the 16-pattern set, line by line as a host calls
// it, recompiling when the tables run out of room.
void set_scan(benchmark::State& state, int distinct) {
    sift::testing_only_reset_library();
    REIGNORECASE(0);
    const std::string text = bench::make_text(1 << 20, distinct);
    std::string lines = text;
    std::vector<const char*> starts{lines.data()};
    for (char& ch : lines) {
        if (ch == '\n') { ch = '\0'; starts.push_back(&ch + 1); }
    }
    const auto v = vector_of(*bench::find_workload("W6"));
    RECOMPV(v.data());
    int64_t recoveries = 0;
    for (auto _ : state) {
        for (const char* line : starts) {
            if (REEXEC(line) == 0 && (REERRNO() == RE_ELISTFULL || REERRNO() == RE_ESTATEFULL)) {
                RECOMPV(v.data());
                ++recoveries;
                benchmark::DoNotOptimize(REEXEC(line));
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["recoveries"] = benchmark::Counter(static_cast<double>(recoveries), benchmark::Counter::kAvgIterations);
}
void BM_SetLines(benchmark::State& state) { set_scan(state, 300); }
void BM_SetLinesCacheFull(benchmark::State& state) { set_scan(state, 4000); }
BENCHMARK(BM_SetLines);
BENCHMARK(BM_SetLinesCacheFull);

// ---- The benchmark corpora, cold and warm ----
//
// These read the corpora of make-corpus.sh from the directory given by
// --corpus-dir=DIR (or SIFTBENCH_CORPUS_DIR) and are skipped without it.
// Each scan is one REEXEC over the text (whole mode).

std::string corpus_dir;

const std::string* corpus_text(const char* name) {
    static std::unique_ptr<bench::Corpus> corpora[2];
    const int i = std::strcmp(name, "ja") == 0 ? 0 : 1;
    if (!corpora[i] && !corpus_dir.empty()) {
        try {
            corpora[i] = std::make_unique<bench::Corpus>(
                bench::load_corpus(corpus_dir + (i == 0 ? "/ja.sjis" : "/en.ascii")));
        } catch (...) {
            return nullptr;
        }
    }
    return corpora[i] ? &corpora[i]->text : nullptr;
}

// The first `limit` bytes of a corpus, cut after a newline (0: all of it).
std::string corpus_head(const std::string& text, size_t limit) {
    if (limit == 0 || limit >= text.size()) return text;
    const size_t nl = text.rfind('\n', limit);
    return text.substr(0, nl == std::string::npos ? limit : nl + 1);
}

// A freshly compiled workload over the first range(1) bytes (0: all) of the
// Japanese corpus: how fast a set starts, before its cache is full, against
// the whole corpus, most of which it reads with the cache full. W7 also
// reads the first 256 and 512 KiB: its cache fills about 250 KiB in, so the
// first of them is almost all cold scanning and the differences show what
// the rest costs.
void BM_CorpusCold(benchmark::State& state, const char* workload) {
    const std::string* text = corpus_text("ja");
    if (text == nullptr) {
        state.SkipWithError("no corpus: pass --corpus-dir=DIR");
        return;
    }
    const std::string head = corpus_head(*text, static_cast<size_t>(state.range(0)));
    const char* pattern = bench::find_workload(workload)->patterns[0].c_str();
    sift::testing_only_reset_library();
    for (auto _ : state) {
        state.PauseTiming();
        compile_or_fail(state, pattern);
        state.ResumeTiming();
        benchmark::DoNotOptimize(REEXEC(head.c_str()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}
// A set workload by name: W9 and the 10,000 words of words-10000.sjis
// ("words-10000", the set of sift -f) come from the corpus directory.
bench::Workload word_set(const std::string& name) {
    if (name == "W9") return bench::word_set_workload(corpus_dir);
    if (name == "words-10000") {
        const std::string path = corpus_dir + "/words-10000.sjis";
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path);
        bench::Workload w{"words-10000", "the 10,000 most frequent words of the Japanese corpus", false, {}};
        for (std::string word; std::getline(in, word);) {
            if (!word.empty()) w.patterns.push_back(bench::literal_pattern(word));
        }
        return w;
    }
    return *bench::find_workload(name);
}

// The set face cold: a fresh scratch on a set compiled once finds the
// matching lines (with the patterns of each) of the first range(1) bytes (0:
// all) of the Japanese corpus; the first megabyte builds most of the states
// the corpus needs.
void BM_SetCorpusCold(benchmark::State& state, const char* workload) {
    const std::string* text = corpus_text("ja");
    if (text == nullptr) {
        state.SkipWithError("no corpus: pass --corpus-dir=DIR");
        return;
    }
    const std::string head = corpus_head(*text, static_cast<size_t>(state.range(0)));
    bench::Workload w;
    try {
        w = word_set(workload);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const std::string& p : w.patterns) {
        ptrs.push_back(p.data());
        lens.push_back(p.size());
    }
    sift_set* set = nullptr;
    sift_error err{};
    if (sift_compile(ptrs.data(), lens.data(), ptrs.size(), w.ignore_case ? SIFT_IGNORE_CASE : 0, &set, &err) != SIFT_OK) {
        state.SkipWithError(err.message);
        return;
    }
    const sift_line_fn count = [](const sift_line*, void* n) -> int {
        ++*static_cast<int64_t*>(n);
        return 0;
    };
    int64_t lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sift_scratch* scratch = nullptr;
        if (sift_scratch_new(set, 0, &scratch) != SIFT_OK) {
            state.SkipWithError("sift_scratch_new failed");
            break;
        }
        state.ResumeTiming();
        sift_lines(set, scratch, head.data(), head.size(), SIFT_PATTERNS, count, &lines);
        state.PauseTiming();
        sift_scratch_free(scratch);
        state.ResumeTiming();
    }
    sift_set_free(set);
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}
BENCHMARK_CAPTURE(BM_SetCorpusCold, W4, "W4")->Arg(1 << 20)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SetCorpusCold, W6, "W6")->Arg(1 << 20)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SetCorpusCold, W7, "W7")->Arg(1 << 20)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SetCorpusCold, W9, "W9")->Arg(1 << 20)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SetCorpusCold, words_10000, "words-10000")
    ->Arg(1 << 20)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_CorpusCold, W4, "W4")->Arg(1 << 20)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CorpusCold, W7, "W7")
    ->Arg(1 << 18)
    ->Arg(1 << 19)
    ->Arg(1 << 20)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The range(0)th pass of W4 over the ASCII corpus after one compile: a
// later pass must not be slower than the first.
void BM_CorpusPass(benchmark::State& state) {
    const std::string* text = corpus_text("en");
    if (text == nullptr) {
        state.SkipWithError("no corpus: pass --corpus-dir=DIR");
        return;
    }
    const char* pattern = bench::find_workload("W4")->patterns[0].c_str();
    sift::testing_only_reset_library();
    for (auto _ : state) {
        state.PauseTiming();
        compile_or_fail(state, pattern);
        for (int64_t i = 1; i < state.range(0); ++i) REEXEC(text->c_str());
        state.ResumeTiming();
        benchmark::DoNotOptimize(REEXEC(text->c_str()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}
BENCHMARK(BM_CorpusPass)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (const char* dir = std::getenv("SIFTBENCH_CORPUS_DIR")) corpus_dir = dir;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--corpus-dir=", 13) == 0) {
            corpus_dir = argv[i] + 13;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
