// The differential harness: runs a script of calls on the library (through
// siftdll.h) and on the reference model side by side and reports the first
// disagreement, with the script as a reproducer. Used by the differential
// test and by the differential fuzzer.
#ifndef SIFTDLL_TESTS_DIFF_HARNESS_H
#define SIFTDLL_TESTS_DIFF_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace difftest {

struct Op {
    enum Kind : std::uint8_t {
        kIgnoreCase,
        kRecomp,
        kRecompNull,
        kRecompv,
        kRecompvNull,
        kInit,
        kAdd,
        kEnd,
        kExec,
    } kind;
    std::int16_t flag = 0;
    std::string str;               // pattern or text
    std::vector<std::string> vec;  // RECOMPV entries
};

inline Op IgnoreCase(std::int16_t f) { return Op{Op::kIgnoreCase, f, {}, {}}; }
inline Op Recomp(std::string p) { return Op{Op::kRecomp, 0, std::move(p), {}}; }
inline Op RecompNull() { return Op{Op::kRecompNull, 0, {}, {}}; }
inline Op Recompv(std::vector<std::string> v) { return Op{Op::kRecompv, 0, {}, std::move(v)}; }
inline Op RecompvNull() { return Op{Op::kRecompvNull, 0, {}, {}}; }
inline Op Init() { return Op{Op::kInit, 0, {}, {}}; }
inline Op Add(std::string p) { return Op{Op::kAdd, 0, std::move(p), {}}; }
inline Op End() { return Op{Op::kEnd, 0, {}, {}}; }
inline Op Exec(std::string t) { return Op{Op::kExec, 0, std::move(t), {}}; }

// The script as C++ source, one call a line.
std::string describe(const std::vector<Op>& script);

struct Counts {
    long execs_compared = 0;   // REEXEC results checked against the model
    long execs_aborted = 0;    // REEXEC that ran out of room (6, 7): not checked
    long execs_unknown = 0;    // REEXEC whose answer the model leaves open
    long compiles_checked = 0;
    long limits_adopted = 0;   // compile codes 1 and 9 taken from the library
};

class Differ {
public:
    // Resets the library to its state at load and starts an empty script.
    Differ();
    // Runs op on both; returns "" or a description of the disagreement.
    std::string step(const Op& op);
    // Runs every op; returns "" or the first disagreement.
    std::string run(const std::vector<Op>& script);
    const Counts& counts() const { return counts_; }

private:
    std::string report(const std::string& what) const;

    model::Library model_;
    std::vector<Op> script_;
    Counts counts_;
};

// Runs script from a freshly loaded library; "" when library and model agree.
std::string run_script(const std::vector<Op>& script, Counts* counts = nullptr);

}  // namespace difftest

#endif
