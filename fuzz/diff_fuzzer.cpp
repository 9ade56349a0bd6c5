// Differential fuzzer: the input is a script of compiles (RECOMP, vectors,
// sets built step by step, with ignore-case changes in between) and texts,
// run on the library and on the reference model; any disagreement is a
// finding. Patterns and texts are raw bytes or spelled in the alphabet of
// the differential test. REEXEC calls that run out of room (codes 6 and 7)
// are not compared; the model leaves them open, and the calls after them are
// compared again.
#include <string>
#include <vector>

#include "harness.h"
#include "input.h"
#include "targets.h"

namespace siftfuzz {
namespace {

std::string pattern_of(Input& in) {
    return (in.byte() & 3) ? in.spelled(pattern_units(), 16) : in.string(64);
}

std::string text_of(Input& in) {
    const std::uint8_t how = in.byte() & 3;
    if (how == 0) return in.string(200);
    if (how != 3) return in.spelled(text_units(), 64);
    // Runs of one unit each, where the scanner skips ahead.
    std::string s;
    for (int runs = 1 + in.byte() % 8; runs > 0 && !in.empty(); --runs) {
        const std::string& u = text_units()[in.byte() % text_units().size()];
        for (int k = 1 + in.byte(); k > 0; --k) s += u;
    }
    return s;
}

}  // namespace

int differential(const std::uint8_t* data, std::size_t size) {
    using namespace difftest;
    Input in(data, size);
    std::vector<Op> script;
    std::int16_t ic = 0;
    for (int step = 0; step < 40 && !in.empty(); ++step) {
        switch (in.byte() % 14) {
            case 0:
                ic = static_cast<std::int16_t>(in.byte() % 3);
                script.push_back(IgnoreCase(ic));
                break;
            case 1: script.push_back(Recomp(pattern_of(in))); break;
            case 2: {
                std::vector<std::string> v(in.byte() % 5);
                for (std::string& p : v) p = pattern_of(in);
                script.push_back(Recompv(v));
                break;
            }
            case 3: {
                script.push_back(Init());
                const int n = 1 + in.byte() % 4;
                for (int k = 0; k < n; ++k) script.push_back(Add(pattern_of(in)));
                script.push_back(End());
                break;
            }
            case 4: script.push_back(Add(pattern_of(in))); break;
            case 5: script.push_back(RecompNull()); break;
            case 12: script.push_back(Init()); break;
            case 13: script.push_back(End()); break;
            default: script.push_back(Exec(text_of(in))); break;
        }
    }
    const std::string r = run_script(script);
    if (!r.empty()) fail("disagreement", r);
    return 0;
}

}  // namespace siftfuzz

#ifndef SIFTDLL_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return siftfuzz::differential(data, size);
}
#endif
