// Searching files: input in place or in pieces, selection, output in order.
#ifndef SIFT_SEARCH_H
#define SIFT_SEARCH_H

#include <sift.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

// A listed folder kept open while its entries wait for a thread, so that
// they are opened relative to it: the kernel then looks up one name, not
// every folder of the path again. Each entry that names it as its parent
// holds one use; the last to give its use back closes it. Only a search on
// one thread holds folders: threads that each have their own descriptors
// could not share it.
struct Folder {
    int fd = -1;
    std::atomic<std::size_t> users{0};
    // The folders open at once are bounded (a tree's folders are listed
    // before its files are searched): past the bound, entries are opened by
    // their whole paths.
    static constexpr int MAX_OPEN = 256;
    static std::atomic<int> open;
    void release();
};

// One unit of work: a file, one piece of a large regular file, a folder to
// list, or a message for its place in the output.
struct Split;
struct Job {
    enum Kind : unsigned char { FILE, FOLDER, MESSAGE };
    Kind kind = FILE;
    bool regular = false;        // FILE: known to be a regular file (a folder's listing said so)
    bool strip = false;          // FOLDER: names under it leave its own name out
    std::string path;            // as opened ("-" is standard input); MESSAGE: the message
    std::string name;            // as printed; empty: the path
    std::shared_ptr<Split> split;  // null for a whole file
    std::size_t piece = 0;       // its index among the pieces of split
    Folder* parent = nullptr;    // FILE, FOLDER: the open folder that holds it, or null
    std::uint32_t leaf = 0;      // where its own name starts in path, when a listing made it
    // Opens path (relative to the parent when there is one) and gives the
    // parent its use back; -1 and errno as open's.
    int open(int flags) const;
    const std::string& shown() const { return name.empty() ? path : name; }
};

// The jobs and their output. A job has a slot; the slots form one list in
// the order a single thread prints them, and a folder's listing puts the
// slots of its entries right after its own, so that the output of a tree
// listed on many threads is that of one. The head slot (the first not
// finished) is written at once, the others are kept until they are the head.
// Threads list the folders first, then take the first files not taken in that
// order, so the head's job is always taken or about to be: a writer that
// waits for its slot to become the head (it keeps too much) waits for
// threads that are not waiting.
class Schedule {
public:
    // `spawn` starts one more thread running the take loop; at most
    // `helpers` are started, and only while jobs wait for them.
    Schedule(std::function<void()> spawn, std::size_t helpers);

    // Adds jobs after every slot (the operands, as main meets them).
    void append(std::vector<Job>* jobs);
    // Adds the entries of the folder of `slot` right after it and finishes
    // the slot (with what `chunks` holds, a message when it could not be read).
    void expand(std::size_t slot, std::vector<Job>* jobs, std::vector<Chunk>* chunks);
    // No more operands.
    void close();
    // Called by a helper as it starts: starts more, while jobs wait for them.
    void started() { spawn_for_waiting(); }

    // Up to a few jobs in output order with their slots; none once every job
    // is taken and no listing can add more. A job stays in place until its
    // slot is finished.
    struct Taken {
        std::size_t slot;
        const Job* job;
    };
    std::size_t take(std::vector<Taken>* out);

    // Adds the chunks of `slot` (and empties the vector); a writer that
    // keeps too much waits until its slot is the head.
    void write(std::size_t slot, std::vector<Chunk>* chunks);
    // Adds the last chunks of `slot` and marks it complete.
    void finish(std::size_t slot, std::vector<Chunk>* chunks);
    void finish(std::size_t slot);
    // Finishes several slots, each with its last chunks, under one lock.
    void finish(std::vector<std::pair<std::size_t, std::vector<Chunk>>>* slots);

private:
    static constexpr std::size_t START = 0, END = 1;  // the list's two ends, never written
    struct Slot {
        Job job;
        std::vector<Chunk> pending;
        std::size_t bytes = 0;
        std::size_t next = END;
        bool taken = false;
        bool done = false;
    };
    // Links new slots for `jobs` after slot `at`; the caller holds both locks.
    void link_after(std::size_t at, std::vector<Job>* jobs);
    void spawn_for_waiting();
    void emit(Chunk& c);
    // Writes the chunks of `slot` if it is the head, else keeps them; the
    // caller holds out_mutex_.
    void take_chunks(std::size_t slot, std::vector<Chunk>* chunks);
    // Moves the head past finished slots, writing what the new head kept.
    void advance();
    bool is_head(std::size_t slot) const { return slots_[done_upto_].next == slot; }

    struct Lock {
        explicit Lock(std::mutex& m);
        std::unique_lock<std::mutex> lock;
    };

    std::function<void()> spawn_;
    std::size_t helpers_;
    std::size_t started_ = 0;  // under spawn_mutex_
    std::mutex spawn_mutex_;
    std::atomic<bool> all_started_{false};
    std::atomic<bool> spawn_wanted_{false};  // a caller found spawn_mutex_ held and left

    // Two locks, so that taking jobs and writing output do not wait for each
    // other: the list's links change under both, taking under take_mutex_,
    // the slots' output and the head under out_mutex_.
    std::mutex take_mutex_;
    std::mutex out_mutex_;
    std::condition_variable more_;        // a job to take, or the end (take_mutex_)
    std::condition_variable head_moved_;  // (out_mutex_)
    std::deque<Slot> slots_;              // a deque: slots stay in place as it grows
    std::size_t done_upto_ = START;       // every slot up to this one in the list is finished
    std::size_t last_ = START;            // the slot before END
    std::size_t scan_ = END;              // no job between the head and this one is untaken
    std::deque<std::size_t> folders_;     // the folders not taken, the next to list first
    std::size_t untaken_ = 0;
    std::size_t listing_ = 0;             // folders taken and not yet expanded
    bool closed_ = false;
    bool any_out_ = false;
};

// What every thread shares.
struct Shared {
    const PatternSet& set;
    const Encoding& encoding;
    const SearchOptions& opt;
    const std::vector<std::string>& pattern_texts;  // as given, for --which
    Schedule& output;
    std::atomic<bool> quit{false};          // -q saw a selected line
    std::atomic<bool> any_selected{false};
    std::atomic<bool> had_error{false};
    std::atomic<std::uint64_t> bytes{0};    // handed to the library, for --debug
};

// Splits `size` bytes of a file into `pieces` jobs, to be appended together
// (the slots of a file's pieces follow each other).
std::vector<Job> split_jobs(const std::string& path, const std::string& name, std::uint64_t size,
                            std::size_t pieces);

// True when a file of this kind may be searched in pieces on several threads.
bool splittable(const SearchOptions& opt);

class Searcher {
public:
    explicit Searcher(Shared& shared);
    ~Searcher();
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

    // Searches a job; its output goes to `slot`. The slot of a whole file
    // is finished by finish_deferred(), which the caller calls once it has
    // searched the jobs it took.
    void search(const Job& job, std::size_t slot);
    void finish_deferred();
    // False when its scratches could not be made: every file it searched
    // would fail for want of memory.
    bool ready() const { return scratch_ok_; }

    struct Region;
    struct State;

private:
    int open_job(const Job& job, int flags);
    void search_fd(int fd, const Job& job);
    void search_mapped(const char* data, std::uint64_t size, std::uint64_t begin, std::uint64_t end);
    void search_read(int fd, bool regular = false);
    void search_stream(const char* head, std::size_t head_len, int fd, const char* map, std::uint64_t map_pos,
                       std::uint64_t map_end);
    void detect(const char* head, std::size_t n, bool whole_file);
    bool region(const char* hist, const char* orig, std::size_t len, std::uint64_t offset, std::uint64_t line,
                bool terminated);
    bool region_lines(const Region& r);
    bool selected_line(const Region& r, std::uint64_t rel, std::size_t ts, std::size_t te);
    bool word_match(const char* line, std::size_t n, std::size_t from, std::size_t* ms, std::size_t* me);
    bool word_set(const sift_set** set, sift_scratch** scratch);
    void line_spans(const char* line, std::size_t n, std::vector<std::pair<std::size_t, std::size_t>>* out);
    void print_context_to(const Region& r, std::uint64_t index, std::uint64_t offset);
    void print_after(const Region& r, std::uint64_t until_index);
    void print_context_line(std::uint64_t index, std::uint64_t offset, const char* p, std::size_t len, bool ended);
    void print_line(std::uint64_t index, std::uint64_t offset, const char* bytes, std::size_t len, char sep,
                    const char* text, std::size_t text_len, const std::uint32_t* map);
    void prefix(std::uint64_t index, std::uint64_t offset, char sep);
    void content(std::string_view bytes);
    void finish_file();
    // True when printed lines need their numbers: for -n, and for context.
    bool numbered() const {
        return opt_.output == Output::LINES && (opt_.line_numbers || opt_.before > 0 || opt_.after > 0);
    }
    void message(const std::string& text);
    // Reports a library call's failure on this file and stops its search.
    void library_failed(int rc);
    void flush_out(bool all);

    Shared& sh_;
    const SearchOptions& opt_;
    Scratches scratch_;
    bool scratch_ok_ = false;
    iconv_t writer_ = nullptr;
    std::unique_ptr<State> st_;
    std::vector<Chunk> chunks_;
    std::vector<std::pair<std::size_t, std::vector<Chunk>>> deferred_;  // files searched, not yet finished
    std::string out_;
    std::size_t slot_ = 0;
    bool aggregated_ = false;
    std::uint64_t region_offset_ = 0;
    int map_fd_ = -1;                // the file mapped, to find its holes
    // The folder of this thread's last file met in a listing, open, and its
    // path as the listing spelt it (up to the file's own name).
    int dir_fd_ = -1;
    std::string dir_;
    bool mapped_ = true;             // the bytes searched are a mapping, whose pages may be given back
    // A small file, read whole: one buffer for all of this thread's, left
    // uninitialised, so that only the pages a read fills are ever touched.
    std::unique_ptr<char[]> small_;
    std::size_t small_size_ = 0;
    char* small_buffer(std::size_t n);
    std::vector<sift_span> spans_;
    std::vector<std::pair<std::size_t, std::size_t>> matches_;
    std::string conv_;
    std::string line_conv_;                 // a context line converted for its marks
    std::vector<std::uint32_t> line_map_;
    std::vector<std::uint32_t> map_;
    std::vector<std::uint64_t> bits_;
};

}  // namespace sift

#endif  // SIFT_SEARCH_H
