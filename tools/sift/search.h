// Searching files: reading in pieces, line ends, recovery and output.
#ifndef SIFT_SEARCH_H
#define SIFT_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoding.h"
#include "pattern_set.h"

namespace sift {

enum class Output {
    LINES,          // print the selected lines (the default)
    COUNT,          // -c
    FILES_WITH,     // -l
    FILES_WITHOUT,  // -L
    WHICH,          // --which
    QUIET,          // -q
};

struct SearchOptions {
    Output output = Output::LINES;
    bool invert = false;          // -v
    bool line_numbers = false;    // -n
    bool with_filename = false;   // -H, or more than one file
    bool text = false;            // -a: print lines of binary files too
    bool no_messages = false;     // -s
    bool debug = false;           // --debug
    std::size_t read_size = 0;    // --read-size; 0 lets reads grow from 16 KiB to 1 MiB
};

// Searches files one after the other with one compiled set.
class Searcher {
public:
    Searcher(PatternSet& set, const Encoding& encoding, const SearchOptions& options,
             const std::vector<std::string>& pattern_texts);

    // Searches one file operand; "-" is standard input.
    void search(const std::string& operand);

    bool any_selected() const { return any_selected_; }
    bool had_error() const { return had_error_; }
    // True once -q has seen a selected line: nothing more needs searching.
    bool done() const { return quit_; }
    std::uint64_t recoveries() const { return recoveries_; }
    std::uint64_t bytes_read() const { return total_bytes_; }

private:
    bool whole_file_mode() const;
    void search_fd(int fd);
    bool complete(std::uint16_t mask) const;
    bool on_line(char* begin, char* end, std::uint64_t line_no);
    void match_part(char* begin, char* end, std::uint64_t line_no);
    void finish_whole_file(std::uint16_t mask);
    std::uint16_t match_region(char* begin, char* end);
    std::uint16_t match_pieces(char* begin, char* end);
    std::uint16_t match_text(char* begin, char* end, bool fresh);
    std::uint16_t grow_budget(std::uint16_t mask);
    void recompile();
    std::uint64_t line_of(const char* p) const;
    void report_line_error(const char* p, int code);
    void print_prefix(std::uint64_t line_no);

    PatternSet& set_;
    const Encoding& encoding_;
    const SearchOptions& opt_;
    const std::vector<std::string>& pattern_texts_;

    std::string name_;             // of the file being searched, as printed
    bool binary_ = false;          // a NUL byte was read from this file
    bool file_error_ = false;      // a line of this file could not be matched
    bool file_selected_ = false;   // line mode: a line of this file was selected
    std::uint64_t file_count_ = 0; // line mode: selected lines of this file
    std::uint64_t line_errors_ = 0;
    // The line being read, in line mode: the mask of its parts up to a NUL
    // matched so far, and whether one of them could not be matched.
    std::uint16_t part_mask_ = 0;
    bool part_failed_ = false;
    // The kept bytes start right after a NUL that ended a matched part: a
    // text starts there, even if the file ends at once.
    bool after_nul_ = false;
    // The size whole-file texts are cut to, at the next line end: unlimited
    // until a text runs out of room on a fresh set, then single lines that
    // grow with every text that fits.
    static constexpr std::size_t NO_BUDGET = SIZE_MAX;
    std::size_t budget_ = NO_BUDGET;
    const char* region_begin_ = nullptr;  // the text being matched and its first line's number
    std::uint64_t region_line_ = 0;
    std::uint64_t file_texts_ = 0;
    std::uint64_t file_recoveries_ = 0;
    std::uint64_t file_bytes_ = 0;

    bool any_selected_ = false;
    bool had_error_ = false;
    bool quit_ = false;
    std::uint64_t recoveries_ = 0;
    std::uint64_t total_bytes_ = 0;
};

// Returns the offset of the first line end in d[from, n), or n when there is
// none. A line end is a 0x0A at a character start; `start` <= `from` must be
// a character start (a line start), since characters are told from there.
std::size_t find_line_end(const char* d, std::size_t start, std::size_t from, std::size_t n);

}  // namespace sift

#endif  // SIFT_SEARCH_H
