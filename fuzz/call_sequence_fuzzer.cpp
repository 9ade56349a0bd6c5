// Call-sequence fuzzer: the input is a script of calls to the eight entry
// points in any order, with patterns, vectors (NULL, empty, up to 20
// entries), texts and ignore-case flags taken from it. After every call the
// host-visible invariants are checked:
//   - results in range: 0 or 1 from the compile functions, the next bit (or
//     0 past the sixteenth pattern) from READDPATTERN, a mask within the bits
//     of the patterns that compiled from REEXEC (0 or 1 in literal mode);
//   - REERRNO one of the codes 0 to 10, and the code that the call may leave
//     (a compile code after a failed compile, 0, 6 or 7 after REEXEC in
//     automaton mode, unchanged after the calls that arm no abort point);
//   - REEXEC twice on the same text gives the same answer unless it aborted;
//   - after a failed compile the library is usable: a probe compiles a known
//     pattern and matches it;
// and AddressSanitizer and UndefinedBehaviorSanitizer watch every table.
#include <cstring>
#include <string>
#include <vector>

#include "api/engine.h"
#include "input.h"
#include "model.h"
#include "siftdll.h"
#include "targets.h"

namespace siftfuzz {
namespace {

// What a host can know of the library's state from the calls it made.
struct Host {
    bool literal_mode = false;
    bool mode_known = true;      // false after a refused over-long RECOMP
    bool finished = false;       // a set was finished since the last reset
    int count = 0;               // patterns added since the reset; -1 unknown
    std::uint16_t allowed = 0;   // bits that REEXEC may report
    bool recomp_ok = false;
    int recompv_ok = 0;          // 0 no, 1 yes, -1 unknown
    std::int16_t err = 0;        // REERRNO as the host last read it

    void reset_set() {
        literal_mode = false;
        mode_known = true;
        finished = false;
        count = 0;
        allowed = 0;
    }
};

bool compile_code(std::int16_t e) { return (e >= 1 && e <= 5) || e == RE_ENODEFULL; }

std::string show(const char* what, long got, long err) {
    return std::string(what) + " returned " + std::to_string(got) + ", REERRNO " + std::to_string(err);
}

std::int16_t read_errno(Host& h) {
    const std::int16_t e = REERRNO();
    FUZZ_CHECK(e >= 0 && e <= RE_ETOOMANY, "REERRNO " + std::to_string(e));
    FUZZ_CHECK(REERRNO() == e, "REERRNO changed on reading it");
    FUZZ_CHECK(e != RE_ENODETYPE, "REERRNO 8: a node of no consuming kind was matched");
    h.err = e;
    return e;
}

void add(Host& h, const char* pattern) {
    const std::uint16_t bit = READDPATTERN(pattern);
    const std::int16_t e = read_errno(h);
    if (h.count >= 0 && h.count < 16) {
        FUZZ_CHECK(bit == (1u << h.count), show("READDPATTERN", bit, e));
        FUZZ_CHECK(e == 0 || compile_code(e), show("READDPATTERN", bit, e));
        if (std::strlen(pattern) > 32747) FUZZ_CHECK(e == RE_ENOMEM, show("READDPATTERN (long)", bit, e));
        if (e == 0) h.allowed |= bit;
        ++h.count;
    } else if (h.count >= 16) {
        FUZZ_CHECK(bit == 0 && e == RE_ETOOMANY, show("READDPATTERN (17th)", bit, e));
    } else {
        FUZZ_CHECK(bit == 0 || (bit & (bit - 1)) == 0, show("READDPATTERN", bit, e));
        h.allowed |= bit;
    }
}

void recomp(Host& h, const char* pattern) {
    const std::int16_t before = h.err;
    const std::int16_t r = RECOMP(pattern);
    const std::int16_t e = read_errno(h);
    FUZZ_CHECK(r == 0 || r == 1, show("RECOMP", r, e));
    if (pattern == nullptr || pattern[0] == '\0') {
        FUZZ_CHECK(r == (h.recomp_ok ? 0 : 1) && e == before, show("RECOMP(NULL or empty)", r, e));
        return;
    }
    const std::size_t len = std::strlen(pattern);
    if (len > 32747) {
        FUZZ_CHECK(r == 1 && e == RE_ENOMEM, show("RECOMP (long)", r, e));
        // Whether the refusal began a new set is the library's choice.
        h.mode_known = false;
        h.count = -1;
        return;
    }
    if (!model::has_metachar(pattern)) {
        FUZZ_CHECK(r == 0 && e == before, show("RECOMP (literal)", r, e));
        h.literal_mode = true;
        h.mode_known = true;
        h.recomp_ok = true;
        return;
    }
    h.reset_set();
    h.finished = true;
    h.count = 1;
    if (r == 0) {
        FUZZ_CHECK(e == 0, show("RECOMP", r, e));
        h.allowed = 1;
        h.recomp_ok = true;
    } else {
        FUZZ_CHECK(compile_code(e), show("RECOMP", r, e));
    }
}

void recompv(Host& h, const std::vector<std::string>* v) {
    const std::int16_t before = h.err;
    std::vector<const char*> ptrs;
    if (v != nullptr) {
        for (const std::string& s : *v) ptrs.push_back(s.c_str());
        ptrs.push_back(nullptr);
    }
    const std::int16_t r = RECOMPV(v != nullptr ? ptrs.data() : nullptr);
    const std::int16_t e = read_errno(h);
    FUZZ_CHECK(r == 0 || r == 1, show("RECOMPV", r, e));
    if (v == nullptr) {
        if (h.recompv_ok >= 0) FUZZ_CHECK(r == (h.recompv_ok ? 0 : 1), show("RECOMPV(NULL)", r, e));
        FUZZ_CHECK(e == before, show("RECOMPV(NULL)", r, e));
        return;
    }
    h.reset_set();
    h.finished = true;
    if (v->empty()) {
        FUZZ_CHECK(e == before, show("RECOMPV(empty vector)", r, e));
        if (r == 0 && h.recompv_ok != 1) h.recompv_ok = -1;
        return;
    }
    if (r == 0) {
        FUZZ_CHECK(e == 0 && v->size() <= 16, show("RECOMPV", r, e));
        h.count = static_cast<int>(v->size());
        h.allowed = static_cast<std::uint16_t>((1u << v->size()) - 1);
        h.recompv_ok = 1;
    } else {
        FUZZ_CHECK(compile_code(e) || e == RE_ETOOMANY, show("RECOMPV", r, e));
        if (e == RE_ETOOMANY) FUZZ_CHECK(v->size() > 16, show("RECOMPV", r, e));
        h.count = -1;
        const std::size_t n = v->size() < 16 ? v->size() : 16;
        h.allowed = static_cast<std::uint16_t>((1u << n) - 1);
    }
}

void exec(Host& h, const std::string& text) {
    const std::int16_t before = h.err;
    const std::uint16_t m1 = REEXEC(text.c_str());
    const std::int16_t e1 = read_errno(h);
    const std::uint16_t m2 = REEXEC(text.c_str());
    const std::int16_t e2 = read_errno(h);
    if (!h.mode_known) return;
    if (h.literal_mode) {
        FUZZ_CHECK(m1 <= 1 && e1 == before && e2 == before, show("REEXEC (literal)", m1, e1));
        FUZZ_CHECK(m1 == m2, show("REEXEC (literal) twice", m2, e2));
        return;
    }
    for (const auto& [m, e] : {std::pair{m1, e1}, std::pair{m2, e2}}) {
        FUZZ_CHECK(e == 0 || e == RE_ELISTFULL || e == RE_ESTATEFULL, show("REEXEC", m, e));
        if (e != 0) FUZZ_CHECK(m == 0, show("REEXEC (aborted)", m, e));
        FUZZ_CHECK((m & ~h.allowed) == 0,
                   show("REEXEC", m, e) + ", allowed mask " + std::to_string(h.allowed));
        if (!h.finished) FUZZ_CHECK(m == 0 && e == 0, show("REEXEC (no finished set)", m, e));
    }
    if (e1 == 0 && e2 == 0) FUZZ_CHECK(m1 == m2, show("REEXEC twice", m1, e1) + " then " + std::to_string(m2));
}

// Compiles known patterns and matches them: the library must be usable
// whatever came before.
void probe(Host& h) {
    FUZZ_CHECK(RECOMP("x(y|z)") == 0 && REERRNO() == 0, "probe compile");
    FUZZ_CHECK(REEXEC("a\naxzb") == 1 && REERRNO() == 0, "probe match");
    FUZZ_CHECK(REEXEC("xx") == 0 && REERRNO() == 0, "probe mismatch");
    const char* const v[] = {"^q", "r+s", nullptr};
    FUZZ_CHECK(RECOMPV(v) == 0 && REERRNO() == 0, "probe vector");
    FUZZ_CHECK(REEXEC("q\nxrrs") == 3 && REERRNO() == 0, "probe vector match");
    FUZZ_CHECK(RECOMP("plain") == 0, "probe literal");
    FUZZ_CHECK(REEXEC("a plain b") == 1 && REEXEC("plan") == 0, "probe literal match");
    h.reset_set();
    h.literal_mode = true;
    h.finished = true;
    h.count = 2;
    h.allowed = 3;
    h.recomp_ok = true;
    h.recompv_ok = 1;
    h.err = 0;
}

std::vector<std::string> vector_of(Input& in) {
    std::vector<std::string> v(in.byte() % 21);
    for (std::string& s : v) s = (in.byte() & 1) ? in.spelled(pattern_units(), 12) : in.string(40);
    return v;
}

}  // namespace

int call_sequence(const std::uint8_t* data, std::size_t size) {
    sift::testing_only_reset_library();
    Input in(data, size);
    Host h;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        switch (in.byte() % 16) {
            case 0: REIGNORECASE(static_cast<std::int16_t>(in.u16())); break;
            case 1: recomp(h, in.string().c_str()); break;
            case 2: recomp(h, in.spelled(pattern_units()).c_str()); break;
            case 3: recomp(h, (in.byte() & 1) ? nullptr : ""); break;
            case 4: {
                std::vector<std::string> v = vector_of(in);
                recompv(h, &v);
                break;
            }
            case 5: recompv(h, nullptr); break;
            case 6:
                REINITPATTERN();
                h.reset_set();
                break;
            case 7: add(h, ((in.byte() & 1) ? in.spelled(pattern_units()) : in.string()).c_str()); break;
            case 8:
                REENDPATTERN();
                h.finished = true;
                break;
            case 9: exec(h, in.string(1024)); break;
            case 10: exec(h, in.spelled(text_units(), 255)); break;
            case 11: {
                // A long text from a repeated chunk, to run the tables out.
                // Kept to a few kilobytes: the literal search may take time
                // in proportion to the square of the text length (with a
                // long literal, seconds for 32 KB under the sanitizers),
                // which is known and not what this fuzzer looks for.
                const std::size_t len = 1024u + in.u16() % 4096u;
                exec(h, repeated(in.spelled(text_units(), 24), len));
                break;
            }
            case 12: {
                // A pattern near the length limit.
                const std::size_t len = 32747u - 8u + (in.byte() % 16u);
                const std::string p = repeated(in.spelled(pattern_units(), 8), len);
                if (in.byte() & 1) recomp(h, p.c_str());
                else add(h, p.c_str());
                break;
            }
            case 13: read_errno(h); break;
            case 14: probe(h); break;
            default: exec(h, in.spelled(text_units(), 16)); break;
        }
        read_errno(h);
    }
    probe(h);
    return 0;
}

}  // namespace siftfuzz

#ifndef SIFTDLL_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return siftfuzz::call_sequence(data, size);
}
#endif
