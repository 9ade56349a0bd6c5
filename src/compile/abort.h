// The abort: one exception type, thrown deep in the compiler and caught only
// at the compile abort point in src/api (the compile of one pattern). A match
// gives up through its scratch's abort code instead (match/match.h), since a
// match allocates nothing and a thrown exception is allocated. Nothing else
// is ever thrown.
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
