// Compile fuzzer: one pattern, up to the 32747-byte limit and beyond, given
// to one of the compile paths (RECOMP, READDPATTERN into a fresh set, a
// one-pattern vector, a vector of the pattern twice) with ignore-case on or
// off. The code the library reports is checked against the reference model,
// which knows every syntax error and every pattern that alone overfills a
// table; then a few texts made from the pattern are matched on both.
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "input.h"
#include "model.h"
#include "siftdll.h"
#include "targets.h"

namespace siftfuzz {

int compile_one(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t flags = in.byte();
    const auto ic = static_cast<std::int16_t>(flags & 1);
    std::string pattern;
    if (flags & 0x10) {
        // Long: the rest of the input repeated to a length around the limit.
        const std::size_t len = 32747u - 64u + (in.u16() % 128u);
        pattern = repeated(in.rest(), len);
    } else {
        pattern = in.rest();
        pattern.resize(std::strlen(pattern.c_str()));
    }

    using namespace difftest;
    std::vector<Op> script = {IgnoreCase(ic)};
    switch ((flags >> 1) & 3) {
        case 0: script.push_back(Recomp(pattern)); break;
        case 1:
            script.push_back(Init());
            script.push_back(Add(pattern));
            script.push_back(End());
            break;
        case 2: script.push_back(Recompv({pattern})); break;
        default: script.push_back(Recompv({pattern, pattern})); break;
    }
    const bool is_long = pattern.size() > 32747;
    if (!is_long) {
        script.push_back(IgnoreCase(static_cast<std::int16_t>((flags & 0x20) ? 1 - ic : ic)));
        script.push_back(Exec(""));
        script.push_back(Exec(pattern.substr(0, 512)));
        script.push_back(Exec("x" + pattern.substr(0, 64) + "\n" + pattern.substr(0, 64) + "y"));
    }

    Differ d;
    for (const Op& op : script) {
        const std::string r = d.step(op);
        if (!r.empty()) fail("disagreement", r.size() > 4000 ? r.substr(0, 4000) : r);
        const std::int16_t e = REERRNO();
        FUZZ_CHECK(e >= 0 && e <= RE_ETOOMANY && e != RE_ENODETYPE, "REERRNO " + std::to_string(e));
    }
    if (is_long) {
        FUZZ_CHECK(REERRNO() == RE_ENOMEM, "a pattern past 32747 bytes gave " + std::to_string(REERRNO()));
    }
    // Whatever happened, a fresh compile works.
    FUZZ_CHECK(RECOMP("(a|b)c") == 0 && REEXEC("xbc") == 1 && REERRNO() == 0, "probe after compile");
    return 0;
}

}  // namespace siftfuzz

#ifndef SIFTDLL_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return siftfuzz::compile_one(data, size);
}
#endif
