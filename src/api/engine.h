// The engine: one Program (what a compile produces), one Scratch (what a
// scan writes), the literal buffer, the fold setting and the flags of the
// exported functions. The eight exported functions work on one static
// engine, whose storage is static and zero at load; an engine made at run
// time (OwnedEngine) allocates all its storage once, sized by a Capacity, and
// may be used from any thread, by one thread at a time. Two engines share
// nothing mutable.
#ifndef SIFTDLL_ENGINE_H
#define SIFTDLL_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "compile/compile.h"
#include "literal/literal.h"
#include "match/match.h"
#include "table_limits.h"

namespace sift {

struct LibraryFlags {
    std::int16_t ignore_case;       // 0: exact; any other value: fold a-z
    std::int16_t last_error;        // code of the last abort, 0 for none
    std::int16_t literal_mode;      // nonzero: REEXEC searches the literal only
    std::int16_t recomp_compiled;   // RECOMP has succeeded since load
    std::int16_t recompv_compiled;  // RECOMPV has succeeded since load
};

struct Engine {
    Program program;
    Scratch scratch;
    Literal* literal;
    LibraryFlags lib;
    // The message the last compile through RECOMP or RECOMPV yielded (nullptr
    // for success or a code without a message). It never leaves the library.
    const char* last_message;
};

// An engine of capacity c with every scalar as at load and no storage yet.
constexpr Engine make_engine(Engine& self, const Capacity& c) {
    Engine e{};
    e.program = make_program(nullptr, nullptr, nullptr, c.nodes, c.class_entries);
    e.scratch = make_scratch(&self.program, c);
    return e;
}

// Calls table(pointer, count) for every table of an engine of capacity c:
// the one list of its storage, used to measure and to place it.
template <class Table>
constexpr void for_each_engine_table(Engine& e, const Capacity& c, Table&& table) {
    table(e.program.nodes, c.nodes);
    table(e.program.classes, c.class_entries);
    table(e.program.plus_target, c.nodes);
    table(e.literal, 1);
    for_each_scratch_table(e.scratch, c, table);
}

// Bytes of storage an engine of capacity c needs, every table aligned.
constexpr std::size_t engine_bytes(const Capacity& c) {
    Engine e{};
    std::size_t n = 0;
    for_each_engine_table(e, c, [&n]<class T>(T*&, int count) {
        n = (n + alignof(T) - 1) / alignof(T) * alignof(T) + sizeof(T) * static_cast<std::size_t>(count);
    });
    return n;
}

// Points every table of e into block, which holds engine_bytes(c) zero bytes
// aligned for any table.
void place_tables(Engine& e, const Capacity& c, std::byte* block);

// The engine of the eight exported functions. Its scalars are constant-
// initialised; its tables are placed in its static block by the first call
// that can reach them (static_engine). REEXEC, REERRNO and REIGNORECASE use
// static_engine_instance directly: REEXEC reads a table only in literal mode
// or on a finished set, which only calls through static_engine can make.
extern Engine static_engine_instance;
void bind_static_engine();
inline Engine& static_engine() {
    if (static_engine_instance.program.nodes == nullptr) [[unlikely]] bind_static_engine();
    return static_engine_instance;
}

// An engine made at run time: one allocation, made here, sized by its
// capacity; nothing is allocated later. Throws std::length_error for a
// capacity whose sizes do not fit the index types, std::bad_alloc when the
// storage cannot be had.
class OwnedEngine {
public:
    explicit OwnedEngine(const Capacity& c = Capacity{});
    OwnedEngine(const OwnedEngine&) = delete;
    OwnedEngine& operator=(const OwnedEngine&) = delete;
    Engine& get() { return engine_; }

private:
    std::unique_ptr<std::max_align_t[]> block_;
    Engine engine_;
};

// ---- The eight operations, on any engine ----

std::int16_t engine_recomp(Engine& e, const char* pattern);
std::int16_t engine_recompv(Engine& e, const char* const* patterns);
void engine_reinit(Engine& e);                                   // REINITPATTERN
std::uint16_t engine_add(Engine& e, const char* pattern);        // READDPATTERN
void engine_end(Engine& e);                                      // REENDPATTERN
std::uint16_t engine_exec(Engine& e, const char* text);          // REEXEC
inline void engine_ignore_case(Engine& e, std::int16_t flag) { e.lib.ignore_case = flag; }
inline std::int16_t engine_errno(const Engine& e) { return e.lib.last_error; }

// The message of a compile result code 0 to 5; nullptr for other codes.
const char* error_message(std::int16_t code);

// Set operations (the work of REINITPATTERN, READDPATTERN, REENDPATTERN)
// and the match abort point around the scanner.
void set_reset(Engine& e);
std::uint16_t set_add_pattern(Engine& e, const char* pattern);
void set_finish(Engine& e);
std::uint16_t match_text(Engine& e, const char* text);

#ifdef SIFTDLL_TESTING
// Returns every table and flag of the static engine to its state at load.
void testing_only_reset_library();
#endif

}  // namespace sift

#endif
