// The host's view of the library: the compiled sets of one run.
#ifndef SIFT_PATTERN_SET_H
#define SIFT_PATTERN_SET_H

#include <sift.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace sift {

struct PatternOptions {
    bool fixed = false;        // -F: every pattern is a plain string
    bool ignore_case = false;  // -i
    bool line_regexp = false;  // -x: a pattern must match a whole line
    bool word_regexp = false;  // -w: a match must be a whole word
};

// The scratches of one thread, one per set, and a second one for the main
// set: a scratch serves one call at a time, and the matches of a line are
// looked for while the library reports the lines.
struct Scratches {
    sift_scratch* main = nullptr;
    sift_scratch* main_spans = nullptr;
    sift_scratch* tail = nullptr;
    sift_scratch* exact_first = nullptr;
    sift_scratch* exact_free = nullptr;
    sift_scratch* words = nullptr;  // made at its first use
    Scratches() = default;
    Scratches(const Scratches&) = delete;
    Scratches& operator=(const Scratches&) = delete;
    ~Scratches();
};

// The patterns (code page 932, after -F escaping and -x wrapping) and the
// sets made of them:
//   main         every pattern; decides which lines are selected
// and, for -w, which retries a match that is not a whole word:
//   tail         the patterns not anchored at the line start, searched from
//                a later position of the line
//   exact_first  every pattern not anchored at the line end, wrapped to
//                match exactly a given range that starts the line
//   exact_free   the patterns anchored at neither end, wrapped to match
//                exactly a range inside the line
// A set of no patterns is left null: it matches nothing.
class PatternSet {
public:
    PatternSet() = default;
    PatternSet(const PatternSet&) = delete;
    PatternSet& operator=(const PatternSet&) = delete;
    ~PatternSet();

    // Compiles `patterns`; on failure tells which pattern failed and why.
    bool compile(const std::vector<std::string>& patterns, const PatternOptions& options, std::size_t* failed,
                 std::string* why);

    // Makes the scratches a thread needs (the one for a line's spans when
    // `spans`); false when memory ran out.
    bool make_scratches(Scratches* s, bool spans) const;

    std::size_t size() const { return count_; }
    const sift_set* main() const { return main_; }
    const sift_set* tail() const { return tail_; }
    const sift_set* exact_first() const { return exact_first_; }
    const sift_set* exact_free() const { return exact_free_; }
    // -w: every pattern wrapped to match only whole words, so that a line's
    // verdict needs no second look at its bytes (a stream's line may be
    // gone). Compiled at its first use, by any thread; null if it failed.
    const sift_set* words() const;
    // -w: whether a pattern matches the empty string somewhere (a*, ^, x?).
    // Without word boundaries in the language, one that does so matches an
    // empty line.
    bool matches_empty() const { return matches_empty_; }

private:
    std::size_t count_ = 0;
    std::uint32_t flags_ = 0;
    bool matches_empty_ = false;
    std::vector<std::string> word_patterns_;
    mutable std::once_flag words_once_;
    mutable sift_set* words_ = nullptr;
    sift_set* main_ = nullptr;
    sift_set* tail_ = nullptr;
    sift_set* exact_first_ = nullptr;
    sift_set* exact_free_ = nullptr;
};

// Escapes every metacharacter, ")" and backslash of a code page 932 pattern
// so that the library reads it as plain characters (-F). The second byte of
// a double-byte character is never escaped.
std::string escape_pattern(const std::string& pattern);

}  // namespace sift

#endif  // SIFT_PATTERN_SET_H
