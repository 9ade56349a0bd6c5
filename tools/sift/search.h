// Searching files: input in place or in pieces, selection, output in order.
#ifndef SIFT_SEARCH_H
#define SIFT_SEARCH_H

#include <sift.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoding.h"
#include "pattern_set.h"

namespace sift {

enum class Output {
    LINES,              // print the selected lines (the default)
    COUNT,              // -c
    FILES_WITH,         // -l
    FILES_WITHOUT,      // -L
    WHICH,              // --which
    COUNT_PER_PATTERN,  // --count-per-pattern
    QUIET,              // -q
};

enum class FileEncoding { AUTO, SJIS, UTF8 };
enum class BinaryFiles { BINARY, TEXT, WITHOUT_MATCH };  // the default, -a, -I

struct SearchOptions {
    Output output = Output::LINES;
    bool invert = false;          // -v
    bool line_numbers = false;    // -n
    bool with_filename = false;   // -H, or more than one file
    bool byte_offset = false;     // -b
    bool only_matching = false;   // -o
    bool null_after_name = false; // -Z
    bool color = false;           // --color, when it applies
    bool word = false;            // -w (and not -x)
    bool crlf = false;            // --crlf
    bool no_messages = false;     // -s
    bool debug = false;           // --debug
    BinaryFiles binary = BinaryFiles::BINARY;
    FileEncoding file_encoding = FileEncoding::AUTO;
    std::uint64_t max_count = UINT64_MAX;  // -m
    std::uint64_t before = 0;              // -B
    std::uint64_t after = 0;               // -A
    std::size_t read_size = 0;             // --read-size; 0 lets pieces grow from 16 KiB to 4 MiB
};

// What goes to standard output and standard error, per slot, written in the
// order of the slots whatever order they are filled in.
struct Chunk {
    enum Kind { OUT, ERR, SEPARATOR } kind;  // SEPARATOR: written only when output came before
    std::string data;
};

class OrderedOutput {
public:
    explicit OrderedOutput(std::size_t slots = 0);
    // Adds `n` slots after the last one (a tree's files as the walk meets
    // them); the slots already handed out stay where they are.
    void add(std::size_t n);
    // Adds the chunks of `slot` (and empties the vector). The head slot is
    // written at once; another one is kept, and a writer that keeps too
    // much waits until its slot is the head.
    void write(std::size_t slot, std::vector<Chunk>* chunks);
    // Marks `slot` complete: the slots after it may be written.
    void finish(std::size_t slot);
    // Adds the last chunks of `slot` and marks it complete, under one lock.
    void finish(std::size_t slot, std::vector<Chunk>* chunks);

private:
    struct Slot {
        std::vector<Chunk> pending;
        std::size_t bytes = 0;
        bool done = false;
    };
    void emit(Chunk& c);
    // Writes the chunks of `slot` if it is the head, else keeps them; the
    // caller holds the lock.
    void take(std::size_t slot, std::vector<Chunk>* chunks);

    std::mutex mutex_;
    std::condition_variable head_moved_;
    std::deque<Slot> slots_;
    std::size_t head_ = 0;
    bool any_out_ = false;
};

// One unit of work: a file, or one piece of a large regular file.
struct Split;
struct Job {
    std::string path;            // as opened ("-" is standard input)
    std::string name;            // as printed
    std::shared_ptr<Split> split;  // null for a whole file
    std::size_t piece = 0;       // its index among the pieces of split
    std::string error;           // with no path: a message for this place in the output
};

// What every thread shares.
struct Shared {
    const PatternSet& set;
    const Encoding& encoding;
    const SearchOptions& opt;
    const std::vector<std::string>& pattern_texts;  // as given, for --which
    OrderedOutput& output;
    std::atomic<bool> quit{false};          // -q saw a selected line
    std::atomic<bool> any_selected{false};
    std::atomic<bool> had_error{false};
    std::atomic<std::uint64_t> bytes{0};    // handed to the library, for --debug
};

// Splits `size` bytes of a file into `pieces` jobs, `first_slot` on.
std::vector<Job> split_jobs(const std::string& path, const std::string& name, std::uint64_t size,
                            std::size_t pieces, std::size_t first_slot);

// True when a file of this kind may be searched in pieces on several threads.
bool splittable(const SearchOptions& opt);

class Searcher {
public:
    explicit Searcher(Shared& shared);
    ~Searcher();
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

    // Searches a job; its output goes to `slot`.
    void search(const Job& job, std::size_t slot);

    struct Region;
    struct State;

private:
    void search_fd(int fd, const Job& job);
    void search_mapped(const char* data, std::uint64_t size, std::uint64_t begin, std::uint64_t end);
    void search_read(int fd);
    void search_stream(const char* head, std::size_t head_len, int fd, const char* map, std::uint64_t map_pos,
                       std::uint64_t map_end);
    void detect(const char* head, std::size_t n, bool whole_file);
    bool region(const char* hist, const char* orig, std::size_t len, std::uint64_t offset, std::uint64_t line,
                bool terminated);
    bool region_lines(const Region& r);
    bool selected_line(const Region& r, std::uint64_t rel, std::size_t ts, std::size_t te);
    bool word_match(const char* line, std::size_t n, std::size_t from, std::size_t* ms, std::size_t* me);
    void line_spans(const char* line, std::size_t n, std::vector<std::pair<std::size_t, std::size_t>>* out);
    void print_context_to(const Region& r, std::uint64_t index, std::uint64_t offset);
    void print_after(const Region& r, std::uint64_t until_index);
    void print_line(const Region& r, std::uint64_t index, std::uint64_t offset, const char* bytes,
                    std::size_t len, char sep, const char* text, std::size_t text_len, const std::uint32_t* map);
    void prefix(std::uint64_t index, std::uint64_t offset, char sep);
    void content(std::string_view bytes);
    void finish_file();
    // True when printed lines need their numbers: for -n, and for context.
    bool numbered() const {
        return opt_.output == Output::LINES && (opt_.line_numbers || opt_.before > 0 || opt_.after > 0);
    }
    void message(const std::string& text);
    void flush_out(bool all);

    Shared& sh_;
    const SearchOptions& opt_;
    Scratches scratch_;
    bool scratch_ok_ = false;
    iconv_t writer_ = nullptr;
    std::unique_ptr<State> st_;
    std::vector<Chunk> chunks_;
    std::string out_;
    std::size_t slot_ = 0;
    bool aggregated_ = false;
    std::uint64_t region_offset_ = 0;
    bool mapped_ = true;             // the bytes searched are a mapping, whose pages may be given back
    std::vector<char> small_;        // a small file, read whole  // file offset of the region being searched  // this thread wrote a split file's answers
    std::vector<sift_span> spans_;
    std::vector<std::pair<std::size_t, std::size_t>> matches_;
    std::string conv_;
    std::vector<std::uint32_t> map_;
    std::vector<std::uint64_t> bits_;
};

}  // namespace sift

#endif  // SIFT_SEARCH_H
