// The fuzz targets. Each file defines LLVMFuzzerTestOneInput for
// libFuzzer, unless SIFTDLL_FUZZ_NO_MAIN is defined: then the targets are
// plain functions, which the ordinary test suite feeds the seed corpora and
// the former findings.
#ifndef SIFTDLL_FUZZ_TARGETS_H
#define SIFTDLL_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

namespace siftfuzz {

// A script of calls to the eight entry points in any order; checks the
// invariants after each call.
int call_sequence(const std::uint8_t* data, std::size_t size);
// One pattern, up to the 32747-byte limit and beyond, through one of the
// compile paths; checks the code against the reference model.
int compile_one(const std::uint8_t* data, std::size_t size);
// A script of compiles and texts run on the library and the reference model.
int differential(const std::uint8_t* data, std::size_t size);
// A set and a text through every way the set face answers, which must agree.
int set_face(const std::uint8_t* data, std::size_t size);

}  // namespace siftfuzz

#endif
