// Shared helpers of the white-box tests: a fixture that returns the library
// to its state at load before every test, the static engine's tables and
// operations under short names, and small readers of the tables.
#ifndef SIFTDLL_TESTS_UNIT_SUPPORT_H
#define SIFTDLL_TESTS_UNIT_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/engine.h"
#include "compile/abort.h"
#include "compile/compile.h"
#include "literal/literal.h"
#include "match/match.h"
#include "siftdll.h"

namespace sift_test {

// ---- The static engine, as the eight exported functions see it ----

inline sift::Engine& engine() { return sift::static_engine(); }
inline sift::Program& program() { return engine().program; }
inline sift::Scratch& scratch() { return engine().scratch; }

// The tables and counters under the names the tests read them by.
inline sift::LibraryFlags& lib = engine().lib;
inline const char*& last_message = engine().last_message;
inline sift::NfaNode* const& node_table = engine().program.nodes;
inline std::int16_t& node_count = engine().program.node_count;
inline sift::ClassEntry* const& class_table = engine().program.classes;
inline std::int16_t& class_count = engine().program.class_count;
inline std::int16_t& pattern_count = engine().program.pattern_count;
inline sift::NodeIndex& set_root = engine().program.set_root;
inline sift::DfaState* const& state_table = engine().scratch.states;
inline std::int16_t& state_count = engine().scratch.state_count;
inline sift::NodeIndex* const& list_pool = engine().scratch.list_pool;
inline std::int16_t& pool_pos = engine().scratch.pool_pos;
inline sift::CacheEntry* const& cache_entries = engine().scratch.cache_entries;
inline std::int16_t* const& cache_heads = engine().scratch.cache_heads;
inline std::int16_t& cache_used = engine().scratch.cache_used;
inline bool& cache_full = engine().scratch.cache_full;
inline std::int16_t& match_abort = engine().scratch.abort;

// The operations on the static engine, under the setting REIGNORECASE gave.
inline bool folding() { return lib.ignore_case != 0; }
inline void set_reset() { sift::set_reset(engine()); }
inline std::uint16_t set_add_pattern(const char* p) { return sift::set_add_pattern(engine(), p); }
inline void set_finish() { sift::set_finish(engine()); }
inline sift::CodeBuffer normalise_pattern(const char* p) { return sift::normalise_pattern(p, folding()); }
// Match steps read the fold setting from the scratch, as a scan sets it.
inline sift::StateIndex next_state(sift::StateIndex s, sift::CharCode c) {
    scratch().fold = folding();
    return sift::next_state(scratch(), s, c);
}
inline sift::StateIndex state_for_kernel(sift::NodeIndex* k) { return sift::state_for_kernel(scratch(), k); }
inline int node_matches(sift::CharCode c, sift::NodeIndex n) {
    scratch().fold = folding();
    return sift::node_matches(scratch(), c, n);
}
inline int class_contains(sift::CharCode c, sift::ClassIndex first) {
    return sift::class_contains(program(), c, first);
}
inline bool pool_append(sift::NodeIndex v) { return sift::pool_append(scratch(), v); }
inline sift::StateIndex cache_lookup(sift::StateIndex s, sift::CharCode c) {
    return sift::cache_lookup(scratch(), s, c);
}
inline sift::StateIndex cache_insert(sift::StateIndex s, sift::CharCode c, sift::StateIndex t) {
    return sift::cache_insert(scratch(), s, c, t);
}
inline void cache_clear() { sift::cache_clear(scratch()); }
inline sift::Literal& literal() { return *engine().literal; }
inline std::uint8_t (&re_literal)[sift::LITERAL_BUF_SIZE] = engine().literal->bytes;
inline std::int16_t& re_literal_len = engine().literal->len;
inline std::int16_t (&re_skip)[256] = engine().literal->skip;
inline void set_literal(const char* p) { sift::set_literal(literal(), p, folding()); }
inline std::ptrdiff_t find_literal(const std::uint8_t* text, std::size_t n) {
    return sift::find_literal(literal(), text, n, folding());
}
inline std::ptrdiff_t find_literal_in(const std::uint8_t* text) {
    return sift::find_literal_in(literal(), text, folding(), scratch().vectors);
}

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
    match_abort = 0;
    try {
        f();
    } catch (const sift::Abort& a) {
        return a.code;
    }
    return match_abort;
}

// The bytes of a string literal that may hold NUL-free Shift-JIS escapes.
inline std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The node list that starts at pool slot first, without its -1.
inline std::vector<int> pool_list(sift::SlotIndex first) {
    std::vector<int> out;
    for (int i = first; i < sift::LIST_POOL_SIZE && list_pool[i] != -1; ++i) out.push_back(list_pool[i]);
    return out;
}

inline std::vector<int> kernel_of(sift::StateIndex s) {
    return pool_list(state_table[s].kernel);
}

inline std::vector<int> closure_of(sift::StateIndex s) {
    return pool_list(state_table[s].closure);
}

// The literal buffer as a string of re_literal_len bytes.
inline std::string literal_string() {
    return std::string(reinterpret_cast<const char*>(literal().bytes), static_cast<std::size_t>(re_literal_len));
}

// Builds a one-pattern-per-entry set through the set operations and finishes
// it; returns the value of last_error after the last add.
inline int build_set(const std::vector<std::string>& patterns) {
    set_reset();
    for (const std::string& p : patterns) set_add_pattern(p.c_str());
    const int err = lib.last_error;
    set_finish();
    return err;
}

}  // namespace sift_test

#endif
