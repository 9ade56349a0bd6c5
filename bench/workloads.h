// The benchmark workloads and the translation of their patterns into the
// dialects of the peer engines.
//
// Every workload is a set of patterns in the library's own language: the
// metacharacters . ( | * + ? [ ^ $, backslash escapes, bracket expressions
// with ranges and negation, no counted repetition, and Shift-JIS throughout:
// a lead byte (0x81-0x9F, 0xE0-0xFC) and the byte after it are one character
// in the pattern, in a bracket expression and in the text.
//
// The byte engines (RE2 in Latin-1, Hyperscan, PCRE2 without UTF) see bytes,
// so the translation makes every "." and every bracket expression consume one
// whole Shift-JIS character: a class becomes an alternation of a byte class
// of the single-byte members and, per group of lead bytes, the lead bytes
// followed by the trail bytes that complete a member. What the translation
// cannot give a byte engine is the knowledge of where characters begin: an
// unanchored search may still start on the second byte of a pair. Those
// answers differ from ours, and the harness counts them apart.
//
// Oniguruma reads Shift-JIS itself; its translation only rewrites what its
// Ruby syntax reads differently ("{", "}", escapes) and spells out the
// ASCII case folding.
#ifndef SIFTDLL_BENCH_WORKLOADS_H
#define SIFTDLL_BENCH_WORKLOADS_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Workload {
    const char* name;         // "W1" ... "W8"
    const char* what;         // one line for the report
    bool ignore_case;         // compiled and matched under REIGNORECASE(1)
    std::vector<std::string> patterns;  // Shift-JIS bytes
};

// The eight workloads, in order.
const std::vector<Workload>& workloads();
const Workload* find_workload(const std::string& name);

// W9, made from the corpus rather than written here: the words of
// DIR/words-1000.sjis (the 1,000 most frequent words of the Japanese corpus,
// written by make-words.pl) as one set of literal patterns. Throws when the
// file is missing or empty.
Workload word_set_workload(const std::string& corpus_dir);

// The pattern that matches `bytes` literally: the single-byte
// metacharacters escaped, double-byte characters as they are.
std::string literal_pattern(const std::string& bytes);

// When `pattern` is a plain literal (no unescaped metacharacter, no anchor,
// no escape that stands for a control character), stores its bytes in `out`
// and returns true.
bool literal_of(const std::string& pattern, std::string& out);

// The dialects a pattern is translated into.
enum class Dialect {
    BYTES,   // PCRE-style syntax over bytes with \xHH escapes: RE2 Latin-1, Hyperscan, PCRE2
    ONIG,    // Oniguruma's Ruby syntax over Shift-JIS characters
};

// Translates one pattern of the library's language into `dialect`. Anchors
// "^" and "$" become line anchors (the caller turns on the engine's
// multi-line mode); "." and classes never match a newline.
std::string translate(const std::string& pattern, bool ignore_case, Dialect dialect);

// The BYTES translation of `pattern` with a prefix that walks the line one
// whole Shift-JIS character at a time from its start, so that a match can
// begin only where a character begins. Used to tell whether a byte engine's
// disagreement with the library comes from a match inside a double-byte
// character. Needs PCRE2 (lazy quantifier, multi-line "^").
std::string translate_synced(const std::string& pattern, bool ignore_case);

// A printable form of a Shift-JIS pattern: printable ASCII as it is, every
// other byte as \xHH.
std::string printable(const std::string& bytes);

}  // namespace bench

#endif
