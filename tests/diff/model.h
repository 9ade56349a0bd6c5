// A slow reference model of the pattern language and of the eight entry
// points, written for the differential tests and the differential fuzzer.
//
// It shares no code with the library. Patterns are parsed by the same
// grammar (a one-token look-ahead recursive descent over the wrapped pattern,
// so compile errors are found at the same token), but the parse yields a
// syntax tree, and lines are matched by a Thompson simulation of an automaton
// built from that tree: a set of states advanced one character at a time. The
// library's DFA, its node layout and its tables are not modelled; wherever an
// answer depends on them (a full class or node table, a full list pool or
// state table, transitions cached under another ignore-case setting), the
// model says that it does not know, and the harness adopts the library's
// answer for the table limits and checks the rest.
#ifndef SIFTDLL_TESTS_DIFF_MODEL_H
#define SIFTDLL_TESTS_DIFF_MODEL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

using Code = std::uint16_t;

inline constexpr std::size_t kMaxPatternBytes = 32747;
inline constexpr std::size_t kMaxRequiredLiteral = 255;
inline constexpr int kMaxPatterns = 16;
inline constexpr int kMaxGroupDepth = 512;
inline constexpr std::size_t kMaxNodes = 512;
inline constexpr std::size_t kMaxClassEntries = 511;

bool is_lead(std::uint8_t b);
bool is_trail(std::uint8_t b);

// One compiled pattern: a Thompson automaton over character codes.
struct Inst {
    enum Op : std::uint8_t { kChar, kAny, kClass, kNClass, kSplit, kMatch } op;
    Code code;  // kChar: the (compile-folded) code
    int cls;    // kClass, kNClass: index into Program::classes
    int x;      // successor (first successor of a split)
    int y;      // second successor of a split
};

struct Program {
    std::vector<Inst> insts;
    std::vector<std::vector<std::pair<Code, Code>>> classes;  // inclusive ranges
    int start = 0;
};

// The outcome of compiling one pattern: code 0 and a program, or the error
// code the library must report. For the table limits (1, 9) the model gives
// a code only where the pattern alone overfills the table; the library may
// then report either of the two.
struct Compiled {
    std::int16_t code = 0;
    Program program;
    // Groups nest close to the depth limit, where the model's count of
    // levels may differ from the library's by the wrapper's group.
    bool near_depth_limit = false;
};

Compiled compile(const std::string& pattern, bool fold);

// True when the whole line (a sequence of codes) matches the program, the
// text's letters folded when fold is set.
bool matches_line(const Program& program, const std::vector<Code>& line, bool fold);

// A literal as bytes; exact[k] is set for the bytes of double-byte characters,
// which are compared unfolded.
struct Literal {
    std::string bytes;
    std::vector<bool> exact;
};

bool has_metachar(const std::string& pattern);
Literal literal_reading(const std::string& pattern, bool fold);
// The required literal of a set's first pattern; nullopt when there is none.
std::optional<Literal> required_literal(const std::string& pattern, bool fold);
// Leftmost position of literal in text that is not a second byte by the
// lead-byte parity rule, or -1.
std::ptrdiff_t find_literal(const Literal& literal, const std::string& text, bool fold);
bool is_second_byte(const std::string& text, std::size_t j);
// The lines of text read from byte start on, each a sequence of codes.
std::vector<std::vector<Code>> lines_from(const std::string& text, std::size_t start);
// True when some lead byte of text is followed by a byte outside the trail
// class (the one kind of text on which the prefilter is observable).
bool has_unpaired_lead(const std::string& text);

// The observable behaviour of the library's eight entry points.
class Library {
public:
    std::int16_t recomp(const char* pattern);
    std::int16_t recompv(const char* const* patterns);
    void reinit();
    std::uint16_t readd(const char* pattern);
    void reend();
    std::uint16_t reexec(const char* text);
    void reignorecase(std::int16_t flag) { ignore_case_ = flag; }
    std::int16_t reerrno() const { return err_; }

    // Whether the result of the last call, and REERRNO now, are predicted.
    bool result_known() const { return result_known_; }
    bool errno_known() const { return errno_known_; }
    // Whether the last call armed the compile abort point (so that a table
    // limit reported by the library may be adopted).
    bool last_call_compiled() const { return last_call_compiled_; }
    // Whether the last compile's outcome is one the library may decide
    // otherwise (groups nested right at the depth limit).
    bool last_compile_uncertain() const { return last_compile_uncertain_; }

    // The library reported a table limit (RE_ECLASSFULL or RE_ENODEFULL) for
    // the last compile call, which the model cannot decide: take it over.
    void adopt_compile_limit(std::int16_t code);
    // Whether REEXEC now runs the automaton (the only path that can abort).
    bool scans_automaton() const { return !mode_unknown_ && !literal_mode_; }
    // REEXEC aborted with RE_ELISTFULL or RE_ESTATEFULL; stands for the call.
    void adopt_exec_abort(std::int16_t code);
    // The result of RECOMPV on a vector without entries, which is open.
    void adopt_empty_vector_result(std::int16_t result);
    // The library decided a compile the model is unsure of: stop predicting
    // this set.
    void adopt_unknown_compile();

private:
    struct Pattern {
        std::uint16_t bit;
        Program program;
    };
    enum class LastCall { kOther, kRecomp, kRecompv, kReadd };

    void set_reset();
    std::uint16_t set_add(const char* pattern);

    std::int16_t ignore_case_ = 0;
    std::int16_t err_ = 0;
    bool errno_known_ = true;
    bool literal_mode_ = false;
    bool recomp_ok_ = false;
    std::optional<bool> recompv_ok_ = false;  // nullopt: unknown
    bool mode_unknown_ = false;               // after a refused over-long RECOMP

    // The literal buffer, shared by literal mode and the prefilter.
    Literal literal_;
    bool literal_long_ = false;  // a required literal the library cuts short

    // The pattern set.
    int count_ = 0;  // patterns added since the reset; -1 when unknown
    std::vector<Pattern> patterns_;
    bool finished_ = false;
    bool set_unknown_ = false;
    std::optional<bool> exec_fold_;  // the fold under which this set was matched

    bool result_known_ = true;
    bool last_call_compiled_ = false;
    LastCall last_call_ = LastCall::kOther;
    bool last_add_joined_ = false;
    bool last_compile_uncertain_ = false;
};

// Escapes bytes as a C string literal body, for reproducers.
std::string c_escape(const std::string& bytes);

}  // namespace model

#endif
