// The abort: one exception type, thrown deep in the compiler or the matcher
// and caught only at the two abort points in src/api (the compile of one
// pattern and REEXEC in automaton mode). Nothing else is ever thrown.
#ifndef SIFTDLL_ABORT_H
#define SIFTDLL_ABORT_H

#include <cstdint>

namespace sift {

struct Abort {
    std::int16_t code;  // one of the RE_E... codes of siftdll.h
};

// Abandons the operation in progress and delivers code to its abort point.
[[noreturn]] void abort_with(std::int16_t code);

}  // namespace sift

#endif
