// Shared helpers of the white-box tests: a fixture that returns the library
// to its state at load before every test, and small readers of the tables.
#ifndef SIFTDLL_TESTS_UNIT_SUPPORT_H
#define SIFTDLL_TESTS_UNIT_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/abort.h"
#include "api/state.h"
#include "compile/compile.h"
#include "literal/literal.h"
#include "match/match.h"
#include "siftdll.h"

namespace sift_test {

// Every white-box test starts from a freshly loaded library with folding off.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        sift::testing_only_reset_library();
        REIGNORECASE(0);
    }
};

// Runs f and returns the code with which it aborted: the Abort a compile
// step throws, or the match_abort a match step leaves; 0 when it went on.
inline int abort_code(const std::function<void()>& f) {
    sift::match_abort = 0;
    try {
        f();
    } catch (const sift::Abort& a) {
        return a.code;
    }
    return sift::match_abort;
}

// The bytes of a string literal that may hold NUL-free Shift-JIS escapes.
inline std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The node list that starts at pool slot first, without its -1.
inline std::vector<int> pool_list(sift::SlotIndex first) {
    std::vector<int> out;
    for (int i = first; i < sift::LIST_POOL_SIZE && sift::list_pool[i] != -1; ++i)
        out.push_back(sift::list_pool[i]);
    return out;
}

inline std::vector<int> kernel_of(sift::StateIndex s) {
    return pool_list(sift::state_table[s].kernel);
}

inline std::vector<int> closure_of(sift::StateIndex s) {
    return pool_list(sift::state_table[s].closure);
}

// The literal buffer as a string of re_literal_len bytes.
inline std::string literal_string() {
    return std::string(reinterpret_cast<const char*>(sift::re_literal),
                       static_cast<std::size_t>(sift::re_literal_len));
}

// Builds a one-pattern-per-entry set through the set operations and finishes
// it; returns the value of last_error after the last add.
inline int build_set(const std::vector<std::string>& patterns) {
    sift::set_reset();
    for (const std::string& p : patterns) sift::set_add_pattern(p.c_str());
    const int err = sift::lib.last_error;
    sift::set_finish();
    return err;
}

}  // namespace sift_test

#endif
