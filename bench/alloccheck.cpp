// siftbench-alloc: shows that REEXEC allocates nothing. The program replaces
// malloc and its kin with counting wrappers around glibc's own allocator;
// the shared library's calls bind to them too. Counting is switched on only
// around REEXEC calls, never around a compile (which allocates its code
// buffer, as it is allowed to).
//
// Usage: siftbench-alloc [CORPUS_FILE...]   (a generated text when none is named)
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "siftdll.h"
#include "textgen.h"
#include "workloads.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void note() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) { note(); return __libc_malloc(n); }
void* calloc(size_t n, size_t m) { note(); return __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { note(); return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    note();
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;
}
void free(void* p) { __libc_free(p); }
}

namespace {

bool out_of_room() { return REERRNO() == RE_ELISTFULL || REERRNO() == RE_ESTATEFULL; }

// Counts of REEXEC calls and of the blocks they allocated, apart for calls
// that ended normally and calls that ran out of room (an abort).
struct Tally {
    long calls = 0, allocs = 0, aborted_calls = 0, aborted_allocs = 0;
};

void counted_exec(const char* text, Tally& t) {
    const long before = allocations.load();
    counting = true;
    const std::uint16_t m = REEXEC(text);
    counting = false;
    const long n = allocations.load() - before;
    if (m == 0 && out_of_room()) {
        ++t.aborted_calls;
        t.aborted_allocs += n;
    } else {
        ++t.calls;
        t.allocs += n;
    }
}

// Runs `w` over the whole text and line by line, recompiling and asking
// again for a line that ran out of room, as a host does.
Tally check(const bench::Workload& w, const bench::Corpus& c) {
    std::vector<const char*> v;
    for (const std::string& p : w.patterns) v.push_back(p.c_str());
    v.push_back(nullptr);
    auto compile = [&] { return v.size() == 2 ? RECOMP(v[0]) : RECOMPV(v.data()); };
    REIGNORECASE(w.ignore_case ? 1 : 0);
    compile();
    Tally t;
    counted_exec(c.text.c_str(), t);
    for (const bench::Line& l : c.lines) {
        const char* line = c.lines_z.c_str() + l.offset;
        const long aborted = t.aborted_calls;
        counted_exec(line, t);
        if (t.aborted_calls != aborted) {
            compile();
            counted_exec(line, t);
        }
    }
    REIGNORECASE(0);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<bench::Corpus> corpora;
    if (argc < 2) {
        bench::Corpus c;
        c.name = "generated";
        c.text = bench::make_text(4 << 20, 4000);
        // Split it as a loaded corpus is split.
        c.lines_z = c.text;
        size_t start = 0;
        for (size_t i = 0; i < c.text.size(); ++i) {
            const unsigned char b = static_cast<unsigned char>(c.text[i]);
            if ((b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc)) { ++i; continue; }
            if (b == '\n') { c.lines.push_back({start, i - start}); c.lines_z[i] = '\0'; start = i + 1; }
        }
        corpora.push_back(std::move(c));
    }
    for (int i = 1; i < argc; ++i) corpora.push_back(bench::load_corpus(argv[i]));

    // The counter itself must see allocations, or a zero proves nothing.
    counting = true;
    void* probe = std::malloc(64);
    counting = false;
    std::free(probe);
    if (allocations.load() != 1) {
        std::printf("siftbench-alloc: the counting allocator is not in effect\n");
        return 2;
    }
    allocations = 0;

    Tally all;
    for (const bench::Corpus& c : corpora) {
        for (const bench::Workload& w : bench::workloads()) {
            const Tally t = check(w, c);
            std::printf("REEXEC allocations  %-10s %s: %ld in %ld calls", c.name.c_str(), w.name, t.allocs, t.calls);
            if (t.aborted_calls) std::printf("; %ld in %ld calls that ran out of room", t.aborted_allocs, t.aborted_calls);
            std::printf("\n");
            all.calls += t.calls;
            all.allocs += t.allocs;
            all.aborted_calls += t.aborted_calls;
            all.aborted_allocs += t.aborted_allocs;
        }
    }
    std::printf("REEXEC allocated %ld blocks in %ld calls that ended normally", all.allocs, all.calls);
    if (all.aborted_calls) {
        std::printf(", and %ld blocks in %ld calls that ran out of room", all.aborted_allocs, all.aborted_calls);
    }
    std::printf("\n");
    return all.allocs == 0 && all.aborted_allocs == 0 ? 0 : 1;
}
