// Searching files: input in place or in pieces, selection, output in order.
//
// Input. A regular file is mapped and searched in place, piece by piece: a
// piece ends at a line end, its pages are given back once it is searched,
// and the first pieces are small (16 KiB, each twice the last up to 4 MiB)
// so that an answer found early (-l, -q) reads little. Anything else (a
// pipe, a terminal, a device, a file that cannot be mapped) is read in
// pieces of the same sizes; the lines of a piece are searched where they
// lie, and a line cut off by the end of a piece waits for the next read.
// A regular file whose lines are only counted is read too, in pieces of
// 128 KiB that stay in the cache for the search, after a first read of the
// 64 KiB that decide whether it is binary or UTF-8.
//
// Memory. Printing needs the lines it prints, and nothing else is held:
// when the output needs no line (-c, -l, -L, -q, --which,
// --count-per-pattern, or a binary file without -a), read input goes
// through the library's stream, which keeps a bounded amount whatever the
// lines, and a mapped file whose line outgrows 64 MiB is fed to the stream
// from the mapping. A file of NUL bytes, a 100 MB line or /dev/zero are
// thus searched in a fixed amount of memory per thread.
//
// Binary files. A file whose first 64 KiB hold a NUL byte is binary: its
// lines are searched as any others (a NUL is an ordinary character), but
// when lines would be printed one message says that it matches instead,
// unless -a; -I skips it as if nothing matched.
//
// UTF-8 files. A file whose first 64 KiB are valid UTF-8 holding a multibyte
// sequence, or that starts with a byte order mark, is converted piece by
// piece to code page 932 for matching (encoding.cpp), with a map from the
// converted offsets to the file's, so that lines, -o and -b print and count
// the file's own bytes. --crlf uses the same conversion to drop a carriage
// return before a line feed.
//
// Selection. The library reports the selected lines of a piece, in order.
// -w needs more than a line's verdict: each line the patterns match is
// searched for a match bounded by non-word characters (word_match), and
// with -v the lines between such lines are selected too. A stream, whose
// long lines are gone when they are reported, is matched instead against the
// whole-word forms of the patterns (PatternSet::words), which decide alone.
#include "search.h"

#include <fcntl.h>
#include <string.h>  // memrchr
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace sift {
namespace {

constexpr std::size_t FIRST_PIECE = 16 * 1024;
constexpr std::size_t MAX_PIECE = 4 * 1024 * 1024;
constexpr std::size_t SMALL_FILE = 256 * 1024;     // read at once rather than mapped
constexpr std::size_t COUNT_PIECE = 128 * 1024;    // a counted file's reads: they stay in the cache
constexpr std::size_t HEAD = 64 * 1024;              // what binary and UTF-8 detection look at
constexpr std::size_t LONG_LINE = 64 * 1024 * 1024;  // a mapped line longer than this is streamed
constexpr std::size_t FLUSH_AT = 64 * 1024;          // output kept before it goes to the ordered output
constexpr std::size_t KEEP_LIMIT = 16 * 1024 * 1024; // output a slot keeps before its writer waits

bool is_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The length of the code page 932 character at line[i] (n bytes in all).
std::size_t char_len(const char* line, std::size_t i, std::size_t n) {
    return is_lead(static_cast<unsigned char>(line[i])) && i + 1 < n ? 2 : 1;
}

// Word characters of -w: ASCII letters, digits and "_"; half-width katakana
// (and their sound marks); double-byte digits, Latin, Greek and Cyrillic
// letters, kana, the kana iteration and prolonged sound marks, and kanji.
bool is_word_char(const char* line, std::size_t i, std::size_t n) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (char_len(line, i, n) == 1) {
        return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
               (b >= 0xA6 && b <= 0xDF);
    }
    const unsigned c = b << 8 | static_cast<unsigned char>(line[i + 1]);
    return (c >= 0x8152 && c <= 0x8155) || (c >= 0x8157 && c <= 0x815B) ||  // ヽヾゝゞ 仝々〆〇ー
           (c >= 0x824F && c <= 0x8258) || (c >= 0x8260 && c <= 0x8279) || (c >= 0x8281 && c <= 0x829A) ||
           (c >= 0x829F && c <= 0x82F1) ||                                   // hiragana
           (c >= 0x8340 && c <= 0x8396) ||                                   // katakana
           (c >= 0x839F && c <= 0x83B6) || (c >= 0x83BF && c <= 0x83D6) ||   // Greek
           (c >= 0x8440 && c <= 0x8460) || (c >= 0x8470 && c <= 0x8491) ||   // Cyrillic
           (c >= 0x889F && c <= 0x9FFC) || (c >= 0xE040 && c <= 0xEAA4) ||   // kanji
           (c >= 0xED40 && c <= 0xEEEC) || (c >= 0xFA5C && c <= 0xFC4B);     // extension kanji
}

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

const char* find_nl(const char* p, const char* end) {
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

// The first line end in data[from, to), scanned in steps that give their pages
// back, so that a long run without one is not held; null when none.
const char* find_nl_dropping(const char* data, std::uint64_t from, std::uint64_t to) {
    constexpr std::uint64_t STEP = 16u << 20;
    for (std::uint64_t at = from; at < to;) {
        const std::uint64_t n = std::min(STEP, to - at);
        if (const char* nl = find_nl(data + at, data + at + n)) return nl;
        const std::uint64_t a = at / page_size() * page_size();
        const std::uint64_t b = (at + n) / page_size() * page_size();
        if (b > a) ::madvise(const_cast<char*>(data) + a, static_cast<std::size_t>(b - a), MADV_DONTNEED);
        at += n;
    }
    return nullptr;
}

// The holes of a sparse file read as NUL bytes. Returns whether the bytes of
// fd (`size` in all) from `pos` on are a hole, and in *end where that hole or
// run of data ends; without the means to tell, all is data.
bool hole_at(int fd, std::uint64_t pos, std::uint64_t size, std::uint64_t* end) {
    *end = size;
    const off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // ENXIO: a hole up to the end
    if (static_cast<std::uint64_t>(data) > pos) {
        *end = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(data));
        return true;
    }
    const off_t next = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
    if (next > data) *end = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(next));
    return false;
}

// What a hole is fed from: untouched, its pages are all the one page of zeros.
alignas(4096) const char ZEROS[1u << 20] = {};

void append_number(std::string* out, std::uint64_t v) {
    char buf[24];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    out->append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

}  // namespace

std::atomic<int> Folder::open{0};

void Folder::release() {
    if (users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ::close(fd);
    open.fetch_sub(1, std::memory_order_relaxed);
    delete this;
}

int Job::open(int flags) const {
    if (parent == nullptr) return ::open(path.c_str(), flags);
    const int fd = ::openat(parent->fd, path.c_str() + leaf, flags);
    const int saved = errno;
    parent->release();
    errno = saved;
    return fd;
}

// ---------------------------------------------------------------------------
// The jobs and their ordered output.

// Takes a lock trying for a while before sleeping on it: the locks are held
// for a few hundred nanoseconds at a time, and a thread put to sleep on a
// busy machine may wake a good part of a millisecond later.
Schedule::Lock::Lock(std::mutex& m) : lock(m, std::defer_lock) {
    for (int i = 0; i < 2000; ++i) {
        if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

Schedule::Schedule(std::function<void()> spawn, std::size_t helpers) : spawn_(std::move(spawn)), helpers_(helpers) {
    slots_.resize(2);
    slots_[START].next = END;
    scan_ = END;
    slots_[START].taken = slots_[START].done = true;
    slots_[END].taken = true;  // END is never finished: the head stops there
}

void Schedule::link_after(std::size_t at, std::vector<Job>* jobs) {
    if (jobs->empty()) return;
    const std::size_t first = slots_.size(), after = slots_[at].next;
    std::size_t folders = 0;
    for (Job& j : *jobs) {
        if (j.kind == Job::FOLDER) {
            // Subfolders go before the folders waiting, in order: the
            // listing goes depth first, as the output does.
            folders_.insert(folders_.begin() + static_cast<std::ptrdiff_t>(folders++), slots_.size());
        }
        Slot& s = slots_.emplace_back();
        s.job = std::move(j);
        s.next = slots_.size();
    }
    slots_.back().next = after;
    slots_[at].next = first;
    if (last_ == at) last_ = slots_.size() - 1;
    untaken_ += jobs->size();
    // The new jobs may come before the first untaken one: taking looks from the head again.
    scan_ = slots_[done_upto_].next;
    jobs->clear();
}

// A helper is started only when more jobs wait than threads take them: a
// single file runs on the calling thread alone. Each call starts two at
// most, and each helper calls it as it starts: the threads start one
// another in a tree, so that the first to start need not wait for the last
// before they search.
// PERF: 1.04x and 1.10x the whole-process speed of starting them all from
// one thread, medians of 30 rounds run in turn: sift --encoding=raw -c -e
// "$(bench/siftbench --print W2 native)" ja.sjis
//
// A thread that finds another starting threads does not wait for it: it
// leaves a request, which the starting thread meets before it lets go, and
// goes back to its jobs. Waiting would put it to sleep for as long as a
// thread takes to start, and a sleeping thread on a loaded machine may wake
// a good part of a millisecond after it is let in.
void Schedule::spawn_for_waiting() {
    if (all_started_.load(std::memory_order_relaxed)) return;
    spawn_wanted_.store(true);
    while (spawn_wanted_.load()) {
        std::unique_lock<std::mutex> spawning(spawn_mutex_, std::try_to_lock);
        if (!spawning.owns_lock()) return;
        spawn_wanted_.store(false);
        for (int k = 0; k < 2; ++k) {
            if (started_ >= helpers_) {
                all_started_ = true;
                break;
            }
            {
                Lock lock(take_mutex_);
                if (started_ + 1 >= untaken_) break;
            }
            ++started_;
            spawn_();
        }
        spawning.unlock();
        if (all_started_.load(std::memory_order_relaxed)) return;
    }
}

void Schedule::append(std::vector<Job>* jobs) {
    {
        Lock take(take_mutex_), out(out_mutex_);
        link_after(last_, jobs);
    }
    more_.notify_all();
}

void Schedule::close() {
    {
        Lock lock(take_mutex_);
        closed_ = true;
    }
    more_.notify_all();
    spawn_for_waiting();
}

void Schedule::expand(std::size_t slot, std::vector<Job>* jobs, std::vector<Chunk>* chunks) {
    {
        // The entries, the folder's end and the count of listings under one
        // hold of the locks. Until the last listing has added its entries,
        // the threads must not conclude that every job is taken.
        Lock take(take_mutex_), out(out_mutex_);
        link_after(slot, jobs);
        take_chunks(slot, chunks);
        slots_[slot].done = true;
        advance();
        --listing_;
    }
    more_.notify_all();
    spawn_for_waiting();
}

std::size_t Schedule::take(std::vector<Taken>* out) {
    out->clear();
    Lock lock(take_mutex_);
    more_.wait(lock.lock, [&] { return untaken_ > 0 || (closed_ && listing_ == 0); });
    if (untaken_ == 0) return 0;
    if (!folders_.empty()) {
        // A folder first, alone: its listing is quick and makes work for the
        // others, and a thread holding several would list them one by one
        // while the others wait. Taking it out of order is safe: a listing
        // never waits for the output.
        const std::size_t f = folders_.front();
        folders_.pop_front();
        slots_[f].taken = true;
        ++listing_;
        --untaken_;
        out->push_back(Taken{f, &slots_[f].job});
        return 1;
    }
    // Files, several at once when many wait, so that the threads meet here
    // less often; one at a time near the end, so that none idles.
    // PERF: up to 32 rather than 8: 1.05x the whole-process speed in each of
    // three sets of 20 rounds run in turn, on a quiet and a loaded machine:
    // sift --encoding=raw -rc -e "$(bench/siftbench --print W2 native)" tree
    const std::size_t n = std::clamp<std::size_t>(untaken_ / (4 * (helpers_ + 1)), 1, 32);
    std::size_t s = scan_;
    while (s != END && slots_[s].taken) s = slots_[s].next;
    while (s != END && out->size() < n && !slots_[s].taken) {
        slots_[s].taken = true;
        out->push_back(Taken{s, &slots_[s].job});
        s = slots_[s].next;
    }
    scan_ = s;
    untaken_ -= out->size();
    return out->size();
}

void Schedule::emit(Chunk& c) {
    switch (c.kind) {
        case Chunk::OUT:
            std::fwrite(c.data.data(), 1, c.data.size(), stdout);
            if (!c.data.empty()) any_out_ = true;
            break;
        case Chunk::ERR:
            std::fflush(stdout);
            std::fwrite(c.data.data(), 1, c.data.size(), stderr);
            break;
        case Chunk::SEPARATOR:
            if (any_out_) std::fwrite(c.data.data(), 1, c.data.size(), stdout);
            break;
    }
}

void Schedule::take_chunks(std::size_t slot, std::vector<Chunk>* chunks) {
    Slot& s = slots_[slot];
    const bool head = is_head(slot);
    for (Chunk& c : *chunks) {
        if (head) {
            emit(c);
        } else {
            s.bytes += c.data.size();
            s.pending.push_back(std::move(c));
        }
    }
    chunks->clear();
}

void Schedule::advance() {
    bool moved = false;
    for (std::size_t h; (h = slots_[done_upto_].next) != END && slots_[h].done;) {
        done_upto_ = h;
        moved = true;
        if (const std::size_t next = slots_[h].next; next != END) {
            for (Chunk& c : slots_[next].pending) emit(c);
            slots_[next].pending = std::vector<Chunk>();
            slots_[next].bytes = 0;
        }
    }
    if (moved) head_moved_.notify_all();
}

void Schedule::write(std::size_t slot, std::vector<Chunk>* chunks) {
    Lock lock(out_mutex_);
    Slot& s = slots_[slot];
    take_chunks(slot, chunks);
    if (!is_head(slot) && s.bytes > KEEP_LIMIT) {
        head_moved_.wait(lock.lock, [&] { return is_head(slot); });
        for (Chunk& c : s.pending) emit(c);
        s.pending.clear();
        s.bytes = 0;
    }
}

void Schedule::finish(std::size_t slot) {
    std::vector<Chunk> none;
    finish(slot, &none);
}

void Schedule::finish(std::size_t slot, std::vector<Chunk>* chunks) {
    Lock lock(out_mutex_);
    take_chunks(slot, chunks);
    slots_[slot].done = true;
    advance();
}

void Schedule::finish(std::vector<std::pair<std::size_t, std::vector<Chunk>>>* slots) {
    Lock lock(out_mutex_);
    for (auto& [slot, chunks] : *slots) {
        take_chunks(slot, &chunks);
        slots_[slot].done = true;
        advance();
    }
    slots->clear();
}

// ---------------------------------------------------------------------------
// Pieces of a large file on several threads.
//
// Piece k covers the lines that start in [k * size / n, (k + 1) * size / n):
// each piece finds its own bounds from the file, so no piece waits for
// another to start. Line numbers need the lines before a piece: every piece
// counts its own line ends first and publishes the count, and a piece that
// prints line numbers waits for the counts of the pieces before it. The
// answers that are per file (a count, a mask) are summed by the piece that
// finishes last, which writes them to the slot of the last piece, so they
// come out in order (a file's pieces have consecutive slots).
struct Split {
    std::size_t pieces = 0;
    std::uint64_t size = 0;
    std::mutex mutex;
    std::condition_variable counted;
    std::vector<std::int64_t> line_ends;  // per piece, -1 until counted
    std::size_t left = 0;                 // pieces not finished
    std::uint64_t selected = 0;
    std::vector<std::uint64_t> which;
    std::vector<std::uint64_t> counts;
    bool error = false;
    bool binary = false;
    std::uint64_t bytes = 0;
    // One mapping of the file for all its pieces, made by the first to
    // search and undone by the last to finish: a mapping undone while other
    // threads run stops each of them to forget its pages, and every piece's
    // own would do so once per piece.
    // PERF: 1.44x and 1.59x the whole-process speed of a mapping per piece
    // on a loaded machine, 1.03x to 1.08x on a quieter one, medians of 40
    // to 60 rounds run in turn: sift --encoding=raw -c -e
    // "$(bench/siftbench --print W2 native)" ja.sjis
    void* mapped = MAP_FAILED;
    std::size_t map_size = 0;
    bool map_tried = false;
    // The file's mapping (fd's, `size` bytes), MAP_FAILED when it could not
    // be mapped. *same: whether the first piece saw the file at this size;
    // a piece that finds it grown or shrunk since maps its own.
    void* map(int fd, std::uint64_t size, bool* same) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!map_tried) {
            map_tried = true;
            map_size = static_cast<std::size_t>(size);
            mapped = ::mmap(nullptr, map_size, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        *same = map_size == size;
        return *same ? mapped : MAP_FAILED;
    }
    void unmap() {
        if (mapped != MAP_FAILED) ::munmap(mapped, map_size);
        mapped = MAP_FAILED;
    }
    ~Split() { unmap(); }
};

bool splittable(const SearchOptions& opt) {
    switch (opt.output) {
        case Output::LINES:
            return opt.before == 0 && opt.after == 0 && opt.max_count == UINT64_MAX;
        case Output::COUNT:
            return opt.max_count == UINT64_MAX;
        case Output::COUNT_PER_PATTERN:
            return true;
        default:
            // --which, -l, -L and -q stop as soon as their answer is known,
            // which pieces searched side by side would not.
            return false;
    }
}

std::vector<Job> split_jobs(const std::string& path, const std::string& name, std::uint64_t size,
                            std::size_t pieces) {
    auto split = std::make_shared<Split>();
    split->pieces = pieces;
    split->size = size;
    split->line_ends.assign(pieces, -1);
    split->left = pieces;
    std::vector<Job> jobs;
    for (std::size_t k = 0; k < pieces; ++k) {
        Job& j = jobs.emplace_back();
        j.regular = true;
        j.path = path;
        j.name = name;
        j.split = split;
        j.piece = k;
    }
    return jobs;
}

// ---------------------------------------------------------------------------
// The search of one file.

struct Searcher::State {
    std::string_view name;  // the job's, which outlives the search
    const Job* job = nullptr;
    bool binary = false;
    bool utf8 = false;
    bool convert = false;      // utf8 or --crlf: matched text differs from the file's
    bool quiet_binary = false; // a binary file whose lines are not printed
    bool skip = false;         // -I on a binary file
    bool stop = false;
    bool draining = false;     // -m was reached: only trailing context is printed
    bool error = false;
    bool counted = false;  // -c prints a count despite the error
    std::uint64_t selected = 0;
    std::uint64_t selected_as_text = 0;  // lines printed before a late NUL made the input binary
    std::vector<std::uint64_t> which;   // --which: a bit per pattern
    std::vector<std::uint64_t> counts;  // --count-per-pattern
    // Context: the line after the last one printed.
    bool printed = false;
    std::uint64_t next_index = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t after_left = 0;
    std::uint64_t line_base = 0;  // lines before the text searched (a piece of a split file)
    std::uint64_t bytes = 0;
    std::uint64_t texts = 0;
};

// A run of complete lines as the file holds them (orig) and as they are
// matched (text: the same bytes, or their conversion with its map).
struct Searcher::Region {
    const char* hist;  // the earliest byte still at hand, a line start: before-context reaches back to it
    const char* orig;
    std::size_t len;
    std::uint64_t offset;  // of orig[0] in the file
    std::uint64_t line;    // index of orig's first line in the file
    bool terminated;       // orig ends with a line end
    const char* text;
    std::size_t text_len;
    const std::uint32_t* map;  // text offset -> orig offset, text_len + 1 entries; null: the same
    std::uint64_t hist_offset() const { return offset - static_cast<std::uint64_t>(orig - hist); }
    const char* at(std::uint64_t off) const { return hist + (off - hist_offset()); }
    std::uint64_t end_offset() const { return offset + len; }
    std::size_t orig_of(std::size_t t) const { return map == nullptr ? t : map[t]; }
};

Searcher::Searcher(Shared& shared) : sh_(shared), opt_(shared.opt) {
    // The spans of a line are wanted by -o, --color and -w alone; each
    // scratch made costs every thread's start.
    scratch_ok_ = sh_.set.make_scratches(&scratch_, opt_.only_matching || opt_.color || opt_.word);
    writer_ = sh_.encoding.new_writer();
    bits_.assign((sh_.set.size() + 63) / 64 + 1, 0);
}

Searcher::~Searcher() {
    Encoding::close_writer(writer_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void Searcher::flush_out(bool all) {
    if (!out_.empty() && (all || out_.size() >= FLUSH_AT)) {
        chunks_.push_back(Chunk{Chunk::OUT, std::move(out_)});
        out_.clear();
    }
    if (!chunks_.empty() && (all || chunks_.size() > 16 || !chunks_.back().data.empty())) {
        // A write may wait for the head, which may be a file this thread has
        // searched and not yet finished.
        finish_deferred();
        sh_.output.write(slot_, &chunks_);
    }
}

void Searcher::finish_deferred() {
    if (!deferred_.empty()) sh_.output.finish(&deferred_);
}

void Searcher::message(const std::string& text) {
    if (!out_.empty()) chunks_.push_back(Chunk{Chunk::OUT, std::move(out_)});
    out_.clear();
    chunks_.push_back(Chunk{Chunk::ERR, "sift: " + text + "\n"});
}

void Searcher::library_failed(int rc) {
    State& st = *st_;
    if (rc == SIFT_ENOMEM) {
        message(std::string(st.name) + ": out of memory");
    } else {
        message(std::string(st.name) + ": the library failed with error " + std::to_string(rc));
    }
    st.error = true;
    st.stop = true;
}

void Searcher::search(const Job& job, std::size_t slot) {
    slot_ = slot;
    // One state for every file of this thread: its arrays keep their room.
    if (st_ == nullptr) st_ = std::make_unique<State>();
    State& st = *st_;
    {
        std::vector<std::uint64_t> which = std::move(st.which), counts = std::move(st.counts);
        st = State();
        st.which = std::move(which);
        st.counts = std::move(counts);
    }
    st.name = job.shown();
    st.job = &job;
    st.which.assign((sh_.set.size() + 63) / 64, 0);
    if (opt_.output == Output::COUNT_PER_PATTERN) st.counts.assign(sh_.set.size(), 0);
    const bool is_stdin = job.path == "-";
    int fd = 0;
    if (!scratch_ok_) {
        if (job.parent != nullptr) job.parent->release();
        message(std::string(st.name) + ": out of memory");
        st.error = true;
    } else if (!is_stdin && (fd = open_job(job, O_RDONLY | O_CLOEXEC | O_NOCTTY)) < 0) {
        if (!opt_.no_messages) message(std::string(st.name) + ": " + std::strerror(errno));
        st.error = true;
    } else if (!sh_.quit.load(std::memory_order_relaxed)) {
        try {
            search_fd(fd, job);
        } catch (const std::bad_alloc&) {
            message(std::string(st.name) + ": out of memory: a line is too long to hold");
            st.error = true;
        }
        if (!is_stdin) ::close(fd);
    }
    if (st.error) sh_.had_error = true;
    aggregated_ = false;
    finish_file();
    if (job.split == nullptr) {
        // The file's last output and its end wait for the others of the
        // batch this thread took, to be finished under one lock: a tree of
        // small files on many threads otherwise meets there at every file.
        if (!out_.empty()) chunks_.push_back(Chunk{Chunk::OUT, std::move(out_)});
        out_.clear();
        deferred_.emplace_back(slot, std::move(chunks_));
        chunks_.clear();
    } else if (!aggregated_) {
        flush_out(true);
        if (job.piece + 1 < job.split->pieces) sh_.output.finish(slot);
    } else {
        // The file's answers go to the last piece's slot after this piece's
        // own is finished, and without a write that may wait: a writer that
        // keeps too much waits for its slot to be the head, which the last
        // slot is not while this piece's slot before it is unfinished.
        if (!out_.empty()) chunks_.push_back(Chunk{Chunk::OUT, std::move(out_)});
        out_.clear();
        finish_deferred();
        if (job.piece + 1 < job.split->pieces) sh_.output.finish(slot);
        sh_.output.finish(slot_, &chunks_);
    }
    st.job = nullptr;
}

// A file met in a listing of a search on several threads is opened relative
// to its folder, which the thread keeps open while its files follow each
// other: the kernel then looks up the file's own name alone, not every
// folder of its path again. (A search on one thread has the listing's own
// descriptor, Job::parent.) When the folder cannot be opened, the whole path is.
// PERF: the kernel's opens fall from 32% to 27.5% of the samples of
// perf record -e cpu-clock on sift --encoding=raw -rc -e
// "$(bench/siftbench --print W2 native)" tree (make-corpus.sh's tree).
int Searcher::open_job(const Job& job, int flags) {
    if (job.parent != nullptr || job.leaf == 0) return job.open(flags);
    const std::string_view dir(job.path.data(), job.leaf);
    if (dir_fd_ < 0 || dir != dir_) {
        if (dir_fd_ >= 0) ::close(dir_fd_);
        dir_.assign(dir);
        dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir_fd_ < 0) return job.open(flags);
    return ::openat(dir_fd_, job.path.c_str() + job.leaf, flags);
}

char* Searcher::small_buffer(std::size_t n) {
    if (small_size_ < n) {
        small_.reset();
        small_size_ = 0;
        small_.reset(new char[n]);
        small_size_ = n;
    }
    return small_.get();
}

void Searcher::search_fd(int fd, const Job& job) {
    State& st = *st_;
    if (job.regular && job.split == nullptr) {
        // A file its folder's listing calls regular is read at once into this
        // thread's buffer, with no stat: most files of a tree are small, and
        // a read that comes back short has met the end of a regular file. A
        // file that fills the buffer is searched as any other.
        char* buf = small_buffer(SMALL_FILE + 1);
        ssize_t r;
        do {
            r = ::read(fd, buf, small_size_);
        } while (r < 0 && errno == EINTR);
        if (r >= 0 && static_cast<std::size_t>(r) < small_size_) {
            if (r > 0) {
                mapped_ = false;
                search_mapped(buf, static_cast<std::size_t>(r), 0, static_cast<std::size_t>(r));
                mapped_ = true;
            }
            return;
        }
        if (r < 0 && errno != EISDIR) {
            if (!opt_.no_messages) message(std::string(st.name) + ": " + std::strerror(errno));
            st.error = true;
            return;
        }
        if (r > 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
            if (!opt_.no_messages) message(std::string(st.name) + ": " + std::strerror(errno));
            st.error = true;
            return;
        }
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        if (!opt_.no_messages) message(std::string(st.name) + ": " + std::strerror(errno));
        st.error = true;
        return;
    }
    if (S_ISDIR(sb.st_mode)) {
        if (!opt_.no_messages) message(std::string(st.name) + ": Is a directory");
        st.error = true;
        st.counted = true;  // as grep, -c still says 0
        return;
    }
    const off_t here = !S_ISREG(sb.st_mode) ? -1 : job.path == "-" ? ::lseek(fd, 0, SEEK_CUR) : 0;
    if (S_ISREG(sb.st_mode) && here == 0 && sb.st_size > 0 && sb.st_size <= static_cast<off_t>(SMALL_FILE) &&
        job.split == nullptr) {
        // A small file is read at once: mapping it costs more, and maps
        // taken by many threads wait for each other.
        const auto size = static_cast<std::size_t>(sb.st_size);
        char* buf = small_buffer(size + 1);
        std::size_t got = 0;
        while (got <= size) {
            const ssize_t r = ::read(fd, buf + got, size + 1 - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got == size) {
            mapped_ = false;
            search_mapped(buf, size, 0, size);
            mapped_ = true;
            return;
        }
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            if (!opt_.no_messages) message(std::string(st.name) + ": " + std::strerror(errno));
            st.error = true;
            return;
        }
    }
    if (S_ISREG(sb.st_mode) && here == 0 && sb.st_size > 0 && job.split == nullptr && opt_.read_size == 0 &&
        (opt_.output == Output::COUNT || opt_.output == Output::COUNT_PER_PATTERN)) {
        // A count reads the whole file and keeps no line: reads into a
        // buffer that the cache holds cost less than mapping the file's
        // pages and giving them back, and the search then finds the bytes
        // in the cache.
        // PERF: 1.04x (ja.sjis) and 1.07x (en.ascii) the whole-process
        // speed of the mapping on W2, 1.06x on W1, the same on W6, medians
        // of 16 to 30 rounds run in turn: sift -j1 --encoding=raw -c -e
        // "$(bench/siftbench --print W2 native)" ja.sjis
        search_read(fd, true);
        return;
    }
    if (S_ISREG(sb.st_mode) && here == 0 && sb.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(sb.st_size);
        // A piece searches the mapping its file's pieces share; where that
        // could not be made, the file is read as one that cannot be mapped.
        bool shared = false;
        void* m = job.split != nullptr ? job.split->map(fd, size, &shared) : MAP_FAILED;
        const bool own = !shared;
        if (own) m = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            const char* data = static_cast<const char*>(m);
            std::uint64_t begin = 0, end = size;
            // A binary file is searched whole by its first piece: its lines
            // may be of any length, and each piece would look far for its bounds.
            const bool binary = std::memchr(data, '\0', static_cast<std::size_t>(std::min<std::uint64_t>(size, HEAD)));
            if (job.split != nullptr && binary) {
                if (job.piece > 0) begin = end = 0;
            } else if (job.split != nullptr) {
                // This piece's lines: those that start in its share of the
                // file. A share without a line end holds no line start.
                const std::size_t pieces = job.split->pieces;
                const auto share = [&](std::size_t k) { return k >= pieces ? size : size / pieces * k; };
                const auto first_start = [&](std::size_t k) -> std::uint64_t {  // in share k, or size
                    if (k == 0) return 0;
                    const char* nl = find_nl_dropping(data, share(k) - 1, share(k + 1) - 1);
                    return nl == nullptr ? size : static_cast<std::uint64_t>(nl - data) + 1;
                };
                begin = first_start(job.piece);
                end = size;
                for (std::size_t k = job.piece + 1; begin < size && k < pieces; ++k) {
                    if (const std::uint64_t f = first_start(k); f < size) {
                        end = f;
                        break;
                    }
                }
            }
            map_fd_ = fd;
            if (end > begin || job.split == nullptr) search_mapped(data, size, begin, end);
            map_fd_ = -1;
            if (own) ::munmap(m, static_cast<std::size_t>(size));
            return;
        }
    }
    // A file that cannot be mapped is read whole by its first piece.
    if (job.split == nullptr || job.piece == 0) search_read(fd);
}

// Decides, from the first bytes of a file, whether it is binary and whether it
// is UTF-8.
void Searcher::detect(const char* head, std::size_t n, bool) {
    State& st = *st_;
    n = std::min(n, HEAD);
    st.binary = std::memchr(head, '\0', n) != nullptr;
    if (st.binary) {
        if (opt_.binary == BinaryFiles::WITHOUT_MATCH) st.skip = true;
        if (opt_.binary == BinaryFiles::BINARY && opt_.output == Output::LINES) st.quiet_binary = true;
    }
    switch (opt_.file_encoding) {
        case FileEncoding::SJIS: st.utf8 = false; break;
        case FileEncoding::UTF8: st.utf8 = true; break;
        case FileEncoding::AUTO: st.utf8 = looks_like_utf8(head, n); break;
    }
    // --crlf alone is the library's SIFT_CRLF; a UTF-8 file's conversion
    // drops the CR of CR LF itself.
    st.convert = st.utf8;
}

void Searcher::search_mapped(const char* data, std::uint64_t size, std::uint64_t begin, std::uint64_t end) {
    State& st = *st_;
    detect(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, HEAD)), true);
    if (st.skip) return;
    Split* split = st.job->split.get();
    if (split != nullptr) {
        // Line ends of this piece, then those before it when lines are
        // numbered. A piece that reaches the end of the file (the whole of a
        // binary file) has no piece after it to number, so it counts none:
        // counting would read every page of it.
        std::int64_t ends = 0;
        if (numbered() && end < size) {
            for (const char* p = data + begin; (p = find_nl(p, data + end)) != nullptr; ++p) ++ends;
        }
        std::unique_lock<std::mutex> lock(split->mutex);
        split->line_ends[st.job->piece] = ends;
        split->counted.notify_all();
        if (opt_.line_numbers) {
            split->counted.wait(lock, [&] {
                for (std::size_t k = 0; k < st.job->piece; ++k) {
                    if (split->line_ends[k] < 0) return false;
                }
                return true;
            });
            for (std::size_t k = 0; k < st.job->piece; ++k) st.line_base += static_cast<std::uint64_t>(split->line_ends[k]);
        }
    }
    const bool needs_lines = opt_.output == Output::LINES && !st.quiet_binary;
    std::size_t piece = opt_.read_size != 0 ? opt_.read_size : FIRST_PIECE;
    std::uint64_t pos = begin;
    std::uint64_t line = st.line_base;
    std::uint64_t released = begin - begin % page_size();
    while (pos < end && !st.stop && !sh_.quit.load(std::memory_order_relaxed)) {
        std::uint64_t cut = std::min<std::uint64_t>(end, pos + piece);
        bool terminated = false;
        if (cut < end) {
            // Without printing, a line longer than twice the piece goes to the stream.
            const std::uint64_t reach = needs_lines ? LONG_LINE : 2 * piece + FIRST_PIECE;
            const char* nl = find_nl(data + cut - 1, data + std::min<std::uint64_t>(end, pos + reach));
            if (nl == nullptr && !needs_lines && end - pos > reach) {
                // A line too long to hold: the stream takes it from here on.
                search_stream(nullptr, 0, -1, data, pos, end);
                return;
            }
            if (nl == nullptr) nl = find_nl(data + cut - 1, data + end);
            cut = nl == nullptr ? end : static_cast<std::uint64_t>(nl - data) + 1;
        }
        terminated = data[cut - 1] == '\n';
        const std::uint64_t lines_here = line;
        if (!region(data, data + pos, static_cast<std::size_t>(cut - pos), pos, lines_here, terminated)) break;
        if (numbered()) {
            // The next region's first line number.
            for (const char* p = data + pos; (p = find_nl(p, data + cut)) != nullptr; ++p) ++line;
        }
        pos = cut;
        if (opt_.read_size == 0 && piece < MAX_PIECE) piece *= 2;
        // Give back the pages searched, but for what before-context may reread.
        if (opt_.before == 0 && mapped_) {
            const std::uint64_t drop = pos - pos % page_size();
            if (drop > released + MAX_PIECE) {
                ::madvise(const_cast<char*>(data) + released, static_cast<std::size_t>(drop - released), MADV_DONTNEED);
                released = drop;
            }
        }
    }
    // Trailing context of -m past the last region is printed inside region().
}

// The buffer of search_read. Its bytes are not zeroed first, as a vector's
// would be: the reads fill them, and zeroing first wrote every page of it
// twice (and growing copied the first read into a second block).
// PERF: with room for the first two reads from the start, a counted file
// faults 231 -> 186 pages in all, and sift -j1 --encoding=raw -c -e
// "$(bench/siftbench --print W2 native)" ja.sjis 9.01 -> 8.85 ms of CPU,
// medians of 400 runs in turn.
namespace {
class ReadBuffer {
public:
    char* data() { return data_.get(); }
    const char& operator[](std::size_t i) const { return data_[i]; }
    // Room for n bytes, the first `used` kept.
    void reserve(std::size_t n, std::size_t used) {
        if (n <= size_) return;
        const std::size_t grown = std::max(n, size_ + size_ / 2);
        std::unique_ptr<char[]> more(new char[grown]);
        if (used > 0) std::memcpy(more.get(), data_.get(), used);
        data_ = std::move(more);
        size_ = grown;
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};
}  // namespace

// Reads a file that cannot be mapped, or (`regular`) a regular file whose
// lines are counted: its first read is the head that decides whether it is
// binary or UTF-8, as a mapped file's, its reads stay small enough for the
// cache, and a line too long to hold goes to the stream.
void Searcher::search_read(int fd, bool regular) {
    State& st = *st_;
    const std::size_t first = opt_.read_size != 0 ? opt_.read_size : regular ? HEAD : FIRST_PIECE;
    const std::size_t most = regular ? COUNT_PIECE : MAX_PIECE;
    // A counted file's reads, and a line cut off by one, fit from the start.
    ReadBuffer buf;
    buf.reserve(regular && opt_.read_size == 0 ? COUNT_PIECE + FIRST_PIECE : first, 0);
    std::size_t want = first;
    std::size_t begin = 0;  // first byte of the kept history
    std::size_t start = 0;  // first byte not yet searched
    std::size_t end = 0;
    std::uint64_t offset = 0;  // of buf[start] in the input
    std::uint64_t line = 0;
    bool detected = false;
    bool eof = false;
    while (!eof && !st.stop && !sh_.quit.load(std::memory_order_relaxed)) {
        buf.reserve(end + want, end);
        ssize_t r;
        do {
            r = ::read(fd, buf.data() + end, want);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            if (!opt_.no_messages) message(std::string(st.name) + ": " + std::strerror(errno));
            st.error = true;
            return;
        }
        eof = r == 0;
        const std::size_t fresh = end;
        end += static_cast<std::size_t>(r);
        if (!detected && (end >= HEAD || eof || opt_.read_size != 0 || end > 0)) {
            detected = true;
            detect(buf.data(), end, false);
            if (st.skip) return;
            if (!regular && (opt_.output != Output::LINES || st.quiet_binary)) {
                // Nothing printed needs a line: the stream holds a bounded amount.
                search_stream(buf.data(), end, eof ? -1 : fd, nullptr, 0, 0);
                return;
            }
        }
        // A read is decided on its first piece, which on a pipe may be
        // short; a NUL that arrives later within the first 64 KiB still
        // makes the input binary, as it makes a file of the same bytes
        // binary. The lines printed before it stay printed (as grep does);
        // the rest is searched for its answer alone, holding no line.
        if (detected && !st.binary && opt_.binary != BinaryFiles::TEXT && offset + (fresh - start) < HEAD) {
            const std::size_t look = std::min<std::size_t>(end - fresh, HEAD - (offset + (fresh - start)));
            if (std::memchr(buf.data() + fresh, '\0', look) != nullptr) {
                st.binary = true;
                if (opt_.binary == BinaryFiles::WITHOUT_MATCH) return;
                st.quiet_binary = true;
                st.selected_as_text = st.selected;
                search_stream(buf.data() + start, end - start, eof ? -1 : fd, nullptr, 0, 0);
                return;
            }
        }
        if (opt_.read_size == 0 && want < most) want *= 2;
        // The complete lines: up to the last line end, or all at the end.
        std::size_t cut;
        if (eof) {
            cut = end;
        } else {
            const void* nl = ::memrchr(buf.data() + fresh, '\n', end - fresh);
            if (nl == nullptr && regular && end - start > 2 * MAX_PIECE + FIRST_PIECE) {
                // A line longer than a mapped file's pieces hold: the stream takes it from here on.
                search_stream(buf.data() + start, end - start, fd, nullptr, 0, 0);
                return;
            }
            if (nl == nullptr) continue;
            cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        }
        if (cut > start) {
            const bool terminated = buf[cut - 1] == '\n';
            if (!region(buf.data() + begin, buf.data() + start, cut - start, offset, line, terminated)) break;
            if (numbered()) {
                for (const char* p = buf.data() + start; (p = find_nl(p, buf.data() + cut)) != nullptr; ++p) ++line;
            }
            offset += cut - start;
            start = cut;
        }
        // Keep the lines that before-context may print.
        std::size_t keep = start;
        for (std::uint64_t k = 0; k < opt_.before && keep > begin; ++k) {
            const void* nl = keep - 1 > begin ? ::memrchr(buf.data() + begin, '\n', keep - 1 - begin) : nullptr;
            keep = nl == nullptr ? begin : static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        }
        if (keep > 0) {
            std::memmove(buf.data(), buf.data() + keep, end - keep);
            start -= keep;
            end -= keep;
            begin = 0;
        }
    }
}

namespace {

// What a stream's line callback needs.
struct StreamCtx {
    Searcher* searcher;
    bool (*on)(Searcher*, const sift_line*, void*);
    void* extra;
};

}  // namespace

// Feeds the rest of a file to the library's stream: `head` (bytes already
// read), then reads of fd, or the mapping from map_pos to map_end. Only for
// outputs that need no line.
void Searcher::search_stream(const char* head, std::size_t head_len, int fd, const char* map, std::uint64_t map_pos,
                             std::uint64_t map_end) {
    State& st = *st_;
    // A line end at the end of the input ends its last line, as it does in
    // a text searched whole: no empty line follows it.
    std::uint32_t flags = (opt_.invert ? SIFT_INVERT : 0) | SIFT_TERMINATED;
    if (opt_.output == Output::WHICH || opt_.output == Output::COUNT_PER_PATTERN) flags |= SIFT_PATTERNS;
    if (opt_.crlf) flags |= SIFT_CRLF;
    struct Ctx {
        Searcher* s;
        State* st;
        std::uint64_t base;
    } ctx{this, &st, st.line_base};
    const sift_line_fn fn = [](const sift_line* l, void* p) -> int {
        Ctx& c = *static_cast<Ctx*>(p);
        Searcher& s = *c.s;
        State& st = *c.st;
        switch (s.opt_.output) {
            case Output::WHICH: {
                bool all = true;
                for (std::size_t i = 0; i < l->count; ++i) st.which[l->patterns[i] / 64] |= 1ull << (l->patterns[i] % 64);
                for (std::size_t k = 0; k < s.sh_.set.size(); ++k) all = all && (st.which[k / 64] >> (k % 64) & 1);
                return all ? 1 : 0;
            }
            case Output::COUNT_PER_PATTERN:
                for (std::size_t i = 0; i < l->count; ++i) ++st.counts[l->patterns[i]];
                return 0;
            default:
                break;
        }
        // A selected line of an output that prints none.
        Region none{};
        return s.selected_line(none, l->index, 0, 0) ? 1 : 0;
    };
    // -w: the set of whole-word forms decides a line by itself, the bytes of
    // a line too long to hold being gone by the time it is reported.
    const sift_set* set = sh_.set.main();
    sift_scratch* scratch = scratch_.main;
    if (opt_.word && !word_set(&set, &scratch)) {
        library_failed(SIFT_ENOMEM);
        return;
    }
    sift_stream* stream = nullptr;
    if (const int rc = sift_stream_new(set, scratch, flags, fn, &ctx, &stream); rc != SIFT_OK) {
        library_failed(rc);
        return;
    }
    const std::uint64_t bytes_before = st.bytes;
    std::string carry;  // converted input waits for a whole character
    const auto feed = [&](const char* p, std::size_t n, bool final) -> bool {
        st.bytes += n;
        sh_.bytes += n;
        ++st.texts;
        int rc;
        if (st.convert) {
            carry.append(p, n);
            conv_.clear();
            map_.clear();
            const std::size_t used = convert_for_matching(carry.data(), carry.size(), st.utf8, opt_.crlf, final, &conv_, &map_);
            carry.erase(0, used);
            rc = sift_stream_feed(stream, conv_.data(), conv_.size());
        } else {
            rc = sift_stream_feed(stream, p, n);
        }
        if (rc != SIFT_OK && rc != SIFT_STOPPED) library_failed(rc);
        return rc == SIFT_OK;
    };
    bool ok = true;
    if (head_len > 0) ok = feed(head, head_len, false);
    if (map != nullptr) {
        // The holes of a sparse file are fed from a buffer of zeros rather
        // than from the mapping, whose pages the kernel would otherwise fill
        // with zeros one by one.
        std::uint64_t released = map_pos - map_pos % page_size();
        std::uint64_t seg_end = map_pos;  // [pos, seg_end) is all data or all hole
        bool hole = false;
        for (std::uint64_t pos = map_pos; ok && pos < map_end && !sh_.quit.load(std::memory_order_relaxed);) {
            if (pos >= seg_end) {
                hole = false;
                seg_end = map_end;
                if (map_fd_ >= 0) hole = hole_at(map_fd_, pos, map_end, &seg_end);
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(hole ? sizeof ZEROS : MAX_PIECE, seg_end - pos));
            ok = feed(hole ? ZEROS : map + pos, n, false);
            pos += n;
            const std::uint64_t drop = pos - pos % page_size();
            if (!hole && drop > released) {
                ::madvise(const_cast<char*>(map) + released, static_cast<std::size_t>(drop - released), MADV_DONTNEED);
            }
            released = std::max(released, drop);
        }
    } else if (fd >= 0) {
        // A regular file that could not be mapped: its holes are passed over
        // as above, and the reads go on after them.
        struct stat sb;
        const off_t start = ::lseek(fd, 0, SEEK_CUR);
        const bool sparse = start >= 0 && ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
        const std::uint64_t size = sparse ? static_cast<std::uint64_t>(sb.st_size) : 0;
        std::uint64_t at = sparse ? static_cast<std::uint64_t>(start) : 0, seg_end = at;
        bool hole = false;
        std::vector<char> buf(MAX_PIECE);
        std::size_t want = opt_.read_size != 0 ? opt_.read_size : FIRST_PIECE;
        while (ok && !sh_.quit.load(std::memory_order_relaxed)) {
            if (sparse && at >= seg_end && at < size) {
                hole = hole_at(fd, at, size, &seg_end);
                if (!hole && ::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) hole = false;
            }
            if (sparse && hole && at < seg_end) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof ZEROS, seg_end - at));
                ok = feed(ZEROS, n, false);
                at += n;
                if (at < size) continue;
                break;
            }
            std::size_t ask = std::min(want, buf.size());
            if (sparse && seg_end > at) ask = static_cast<std::size_t>(std::min<std::uint64_t>(ask, seg_end - at));
            ssize_t r;
            do {
                r = ::read(fd, buf.data(), ask);
            } while (r < 0 && errno == EINTR);
            if (r < 0) {
                if (!opt_.no_messages) message(std::string(st.name) + ": " + std::strerror(errno));
                st.error = true;
                break;
            }
            if (r == 0) break;
            at += static_cast<std::uint64_t>(r);
            ok = feed(buf.data(), static_cast<std::size_t>(r), false);
            if (opt_.read_size == 0 && want < MAX_PIECE) want *= 2;
        }
    }
    if (ok && !carry.empty()) ok = feed("", 0, true);
    // An input of no bytes has no line, not one empty line.
    if (ok && st.bytes > bytes_before) {
        if (const int rc = sift_stream_finish(stream); rc != SIFT_OK && rc != SIFT_STOPPED) library_failed(rc);
    }
    sift_stream_free(stream);
}

// Searches one region; returns false when the rest of the file need not be.
bool Searcher::region(const char* hist, const char* orig, std::size_t len, std::uint64_t offset, std::uint64_t line,
                      bool terminated) {
    State& st = *st_;
    Region r{hist, orig, len, offset, line, terminated, orig, len, nullptr};
    region_offset_ = offset;
    if (st.convert && !st.draining) {
        conv_.clear();
        map_.clear();
        convert_for_matching(orig, len, st.utf8, opt_.crlf, true, &conv_, &map_);
        map_.push_back(static_cast<std::uint32_t>(len));
        r.text = conv_.data();
        r.text_len = conv_.size();
        r.map = map_.data();
    }
    st.bytes += len;
    sh_.bytes += len;
    ++st.texts;
    if (!st.draining) region_lines(r);
    if (opt_.output == Output::LINES && !st.quiet_binary) print_after(r, UINT64_MAX);
    if (st.draining && st.after_left == 0) st.stop = true;
    flush_out(false);
    return !st.stop;
}

namespace {

struct LinesCtx {
    Searcher* s;
    const Searcher::Region* r;
    bool (*selected)(Searcher*, const Searcher::Region&, std::uint64_t, std::size_t, std::size_t);
};

}  // namespace

// -w: the set of whole-word forms and this thread's scratch for it, in *set
// and *scratch (left as they are when the forms did not compile). False when
// the scratch could not be made.
bool Searcher::word_set(const sift_set** set, sift_scratch** scratch) {
    const sift_set* words = sh_.set.words();
    if (words == nullptr) return true;
    if (scratch_.words == nullptr && sift_scratch_new(words, 0, &scratch_.words) != SIFT_OK) return false;
    *set = words;
    *scratch = scratch_.words;
    return true;
}

bool Searcher::region_lines(const Region& r) {
    State& st = *st_;
    if (r.text_len == 0 && r.terminated) return true;
    const std::uint32_t term = (r.terminated ? SIFT_TERMINATED : 0) | (opt_.crlf ? SIFT_CRLF : 0);
    if (opt_.output == Output::WHICH) {
        std::fill(bits_.begin(), bits_.end(), 0);
        if (const int rc = sift_match_flags(sh_.set.main(), scratch_.main, r.text, r.text_len, term, bits_.data());
            rc != SIFT_OK) {
            library_failed(rc);
            return false;
        }
        bool all = true;
        for (std::size_t w = 0; w < st.which.size(); ++w) st.which[w] |= bits_[w];
        for (std::size_t k = 0; k < sh_.set.size(); ++k) all = all && (st.which[k / 64] >> (k % 64) & 1);
        if (all) st.stop = true;
        return !st.stop;
    }
    if (opt_.output == Output::COUNT_PER_PATTERN) {
        const sift_line_fn fn = [](const sift_line* l, void* p) -> int {
            auto& counts = *static_cast<std::vector<std::uint64_t>*>(p);
            for (std::size_t i = 0; i < l->count; ++i) ++counts[l->patterns[i]];
            return 0;
        };
        if (const int rc = sift_lines(sh_.set.main(), scratch_.main, r.text, r.text_len, term | SIFT_PATTERNS, fn, &st.counts);
            rc != SIFT_OK) {
            library_failed(rc);
            return false;
        }
        return true;
    }
    // -w: a line the patterns match is looked at again for a whole word
    // (word_match), which finds the non-empty ones. When a pattern can match
    // the empty string (a*, ^, x?), an empty match between non-word
    // characters is a whole word too, and the whole-word forms decide the
    // lines instead, as they do for a stream: the same bytes get the same
    // answer from a file and from a pipe. They are not taken for every -w
    // search: a set of the four forms of a word is scanned slower than the
    // word alone, and a line with the word is rare.
    // PERF: the forms 9x the whole-process time of word_match on a rare
    // word, sift -j1 -wc fdatasync ja.sjis, median of 11 pairs run in turn.
    const sift_set* set = sh_.set.main();
    sift_scratch* scratch = scratch_.main;
    if (opt_.word && sh_.set.matches_empty() && !word_set(&set, &scratch)) {
        library_failed(SIFT_ENOMEM);
        return false;
    }
    const bool by_set = !opt_.word || set != sh_.set.main();
    if (opt_.output == Output::COUNT && by_set && opt_.max_count == UINT64_MAX) {
        // A count needs nothing of a line but that it is there.
        // PERF: 0.88x the whole-process time of the selection callback, W9
        // (-F -f words-1000.sjis) -j1 -c on ja.sjis, median of 15 pairs run
        // in turn: sift -j1 --encoding=raw -c -F -f words-1000.sjis ja.sjis
        const sift_line_fn count = [](const sift_line*, void* p) -> int {
            ++*static_cast<std::uint64_t*>(p);
            return 0;
        };
        const std::uint64_t before = st.selected;
        const int rc = sift_lines(set, scratch, r.text, r.text_len, term | (opt_.invert ? SIFT_INVERT : 0), count,
                                  &st.selected);
        if (rc != SIFT_OK) {
            library_failed(rc);
            return false;
        }
        if (st.selected > before) sh_.any_selected.store(true, std::memory_order_relaxed);
        return true;
    }
    struct Ctx {
        Searcher* s;
        const Region* r;
        std::uint64_t gap_rel = 0;  // -v -w: the first line not yet decided
        std::size_t gap_pos = 0;
    } ctx{this, &r};
    // -v -w: the lines from the gap up to (not including) line `until`.
    const auto gap = [](Ctx& c, std::uint64_t until) -> bool {
        const Region& r = *c.r;
        while (c.gap_rel < until && c.gap_pos < r.text_len) {
            const char* p = r.text + c.gap_pos;
            const char* nl = find_nl(p, r.text + r.text_len);
            const std::size_t e = nl == nullptr ? r.text_len : static_cast<std::size_t>(nl - r.text);
            if (c.s->selected_line(r, c.gap_rel, c.gap_pos, e)) return true;
            ++c.gap_rel;
            c.gap_pos = e + 1;
        }
        return false;
    };
    sift_line_fn fn;
    std::uint32_t flags = term;
    if (by_set) {
        if (opt_.invert) flags |= SIFT_INVERT;
        fn = [](const sift_line* l, void* p) -> int {
            Ctx& c = *static_cast<Ctx*>(p);
            return c.s->selected_line(*c.r, l->index, static_cast<std::size_t>(l->start),
                                      static_cast<std::size_t>(l->end)) ? 1 : 0;
        };
    } else if (!opt_.invert) {
        fn = [](const sift_line* l, void* p) -> int {
            Ctx& c = *static_cast<Ctx*>(p);
            const auto s = static_cast<std::size_t>(l->start), e = static_cast<std::size_t>(l->end);
            std::size_t ms, me;
            if (!c.s->word_match(c.r->text + s, e - s, 0, &ms, &me)) return 0;
            return c.s->selected_line(*c.r, l->index, s, e) ? 1 : 0;
        };
    } else {
        fn = [](const sift_line* l, void* p) -> int {
            Ctx& c = *static_cast<Ctx*>(p);
            const auto s = static_cast<std::size_t>(l->start), e = static_cast<std::size_t>(l->end);
            // The lines before this one match no pattern: selected.
            while (c.gap_rel < l->index) {
                const char* nl = find_nl(c.r->text + c.gap_pos, c.r->text + c.r->text_len);
                const std::size_t ge = nl == nullptr ? c.r->text_len : static_cast<std::size_t>(nl - c.r->text);
                if (c.s->selected_line(*c.r, c.gap_rel, c.gap_pos, ge)) return 1;
                ++c.gap_rel;
                c.gap_pos = ge + 1;
            }
            c.gap_rel = l->index + 1;
            c.gap_pos = e + 1;
            std::size_t ms, me;
            if (c.s->word_match(c.r->text + s, e - s, 0, &ms, &me)) return 0;
            return c.s->selected_line(*c.r, l->index, s, e) ? 1 : 0;
        };
    }
    const int rc = sift_lines(set, scratch, r.text, r.text_len, flags, fn, &ctx);
    if (rc != SIFT_OK && rc != SIFT_STOPPED) {
        library_failed(rc);
        return false;
    }
    if (rc == SIFT_OK && !by_set && opt_.invert) gap(ctx, UINT64_MAX);
    return !st.stop;
}

// Handles a selected line (index `rel` within the region, [ts, te) in its
// matched text). Returns true when the rest of the file need not be searched.
bool Searcher::selected_line(const Region& r, std::uint64_t rel, std::size_t ts, std::size_t te) {
    State& st = *st_;
    ++st.selected;
    sh_.any_selected.store(true, std::memory_order_relaxed);
    switch (opt_.output) {
        case Output::QUIET:
            sh_.quit = true;
            return st.stop = true;
        case Output::FILES_WITH:
        case Output::FILES_WITHOUT:
            return st.stop = true;
        case Output::COUNT:
            return st.stop = st.selected >= opt_.max_count;
        case Output::LINES:
            break;
        default:
            return false;
    }
    if (st.quiet_binary) return st.stop = true;
    const std::uint64_t index = r.line + rel;
    // The line starts right after the previous line end, whatever the
    // conversion dropped there (a byte order mark).
    const std::size_t os = ts == 0 || r.map == nullptr ? ts : r.map[ts - 1] + 1, oe = r.orig_of(te);
    // With --crlf the line printed keeps its carriage return.
    std::size_t print_end = oe;
    if (opt_.crlf && print_end < r.len && r.orig[print_end] == '\r' && print_end + 1 <= r.len) {
        const char* nl = find_nl(r.orig + print_end, r.orig + r.len);
        print_end = nl == nullptr ? r.len : static_cast<std::size_t>(nl - r.orig);
    }
    print_context_to(r, index, r.offset + os);
    print_line(index, r.offset + os, r.orig + os, print_end - os, ':', r.text + ts, te - ts,
               r.map == nullptr ? nullptr : r.map + ts);
    st.printed = true;
    st.next_index = index + 1;
    st.next_offset = r.offset + print_end + 1;
    st.after_left = opt_.after;
    if (st.selected >= opt_.max_count) {
        st.stop = true;
        if (st.after_left > 0) st.draining = true;
        return true;
    }
    return false;
}

// Prints the context before line `index` (which starts at file offset
// `offset`): what is left of the previous line's after-context, the group
// separator, and the before-context.
void Searcher::print_context_to(const Region& r, std::uint64_t index, std::uint64_t offset) {
    State& st = *st_;
    if (opt_.before == 0 && opt_.after == 0) return;
    if (st.printed) print_after(r, index);
    // Before-context: back from the line, to the last line printed at most.
    std::uint64_t lo = index >= opt_.before ? index - opt_.before : 0;
    if (st.printed) lo = std::max(lo, st.next_index);
    std::vector<std::uint64_t> starts;  // offsets of the lines lo..index-1, last first
    std::uint64_t at = offset;
    const std::uint64_t floor = r.hist_offset();
    for (std::uint64_t k = index; k > lo && at > floor; --k) {
        const char* p = r.at(at) - 1;  // the line end of line k - 1
        const void* nl = p > r.hist ? ::memrchr(r.hist, '\n', static_cast<std::size_t>(p - r.hist)) : nullptr;
        at = nl == nullptr ? floor : r.offset + static_cast<std::uint64_t>(static_cast<const char*>(nl) + 1 - r.orig);
        starts.push_back(at);
    }
    const std::uint64_t first = index - starts.size();
    if (st.printed && first > st.next_index) {
        out_ += opt_.color ? "\33[36m\33[K--\33[m\33[K\n" : "--\n";
    } else if (!st.printed) {
        if (!out_.empty()) chunks_.push_back(Chunk{Chunk::OUT, std::move(out_)});
        out_.clear();
        chunks_.push_back(Chunk{Chunk::SEPARATOR, opt_.color ? "\33[36m\33[K--\33[m\33[K\n" : "--\n"});
    }
    for (std::size_t i = starts.size(); i-- > 0;) {
        const std::uint64_t s = starts[i];
        const std::uint64_t e = i > 0 ? starts[i - 1] - 1 : offset - 1;
        const std::uint64_t k = index - 1 - i;
        print_context_line(k, s, r.at(s), static_cast<std::size_t>(e - s), true);
    }
}

// Prints a context line: `len` bytes at file offset `offset`, followed by a
// line end when `ended`. Under -v its matches are marked, as grep marks them:
// they are searched in the line as matched, which for a converted file is
// converted anew (the conversion of its region may be gone), and without the
// CR of a CR LF under --crlf.
void Searcher::print_context_line(std::uint64_t index, std::uint64_t offset, const char* p, std::size_t len,
                                  bool ended) {
    if (!opt_.color || !opt_.invert) {
        print_line(index, offset, p, len, '-', nullptr, 0, nullptr);
        return;
    }
    if (!st_->convert) {
        const bool cr = opt_.crlf && ended && len > 0 && p[len - 1] == '\r';
        print_line(index, offset, p, len, '-', p, cr ? len - 1 : len, nullptr);
        return;
    }
    line_conv_.clear();
    line_map_.clear();
    convert_for_matching(p, ended ? len + 1 : len, st_->utf8, opt_.crlf, true, &line_conv_, &line_map_);
    if (ended && !line_conv_.empty()) {
        line_conv_.pop_back();  // the line end
        line_map_.pop_back();
    }
    line_map_.push_back(static_cast<std::uint32_t>(len));
    const std::uint64_t region = region_offset_;
    region_offset_ = offset;  // the map counts from the line
    print_line(index, offset, p, len, '-', line_conv_.data(), line_conv_.size(), line_map_.data());
    region_offset_ = region;
}

// Prints after-context lines of this region, up to line `until`.
void Searcher::print_after(const Region& r, std::uint64_t until) {
    State& st = *st_;
    while (st.after_left > 0 && st.next_index < until && st.next_offset < r.end_offset() &&
           st.next_offset >= r.hist_offset()) {
        const char* p = r.at(st.next_offset);
        const char* end = r.orig + r.len;
        const char* nl = find_nl(p, end);
        const char* e = nl == nullptr ? end : nl;
        print_context_line(st.next_index, st.next_offset, p, static_cast<std::size_t>(e - p), nl != nullptr);
        ++st.next_index;
        st.next_offset += static_cast<std::uint64_t>(e - p) + 1;
        --st.after_left;
    }
}

namespace {

const char* const SGR_MATCH = "\33[01;31m\33[K";
const char* const SGR_END = "\33[m\33[K";

}  // namespace

void Searcher::prefix(std::uint64_t index, std::uint64_t offset, char sep) {
    const auto separator = [&] {
        if (opt_.color) {
            out_ += "\33[36m\33[K";
            out_ += sep;
            out_ += SGR_END;
        } else {
            out_ += sep;
        }
    };
    if (opt_.with_filename) {
        if (opt_.color) out_ += "\33[35m\33[K";
        out_ += st_->name;
        if (opt_.color) out_ += SGR_END;
        if (opt_.null_after_name) {
            out_ += '\0';
        } else {
            separator();
        }
    }
    if (opt_.line_numbers) {
        if (opt_.color) out_ += "\33[32m\33[K";
        append_number(&out_, index + 1);
        if (opt_.color) out_ += SGR_END;
        separator();
    }
    if (opt_.byte_offset) {
        if (opt_.color) out_ += "\33[32m\33[K";
        append_number(&out_, offset);
        if (opt_.color) out_ += SGR_END;
        separator();
    }
}

void Searcher::content(std::string_view bytes) {
    if (st_->utf8) {
        out_.append(bytes);  // a UTF-8 file is printed as it is
    } else {
        sh_.encoding.append_text(&out_, bytes, writer_);
    }
}

void Searcher::print_line(std::uint64_t index, std::uint64_t offset, const char* bytes,
                          std::size_t len, char sep, const char* text, std::size_t text_len,
                          const std::uint32_t* map) {
    const bool selected = sep == ':';
    const bool matching = selected != opt_.invert;
    // Offsets of the matched text to offsets of the line's bytes.
    const std::uint64_t line_start = static_cast<std::uint64_t>(offset);
    const auto orig = [&](std::size_t t) -> std::size_t {
        // A match that ends where the library ends a CR LF line (--crlf)
        // takes the CR with it, as the printed line does.
        if (map == nullptr) return t == text_len ? len : t;
        const std::uint64_t at = region_offset_ + map[t];
        return at <= line_start ? 0 : std::min<std::size_t>(len, static_cast<std::size_t>(at - line_start));
    };
    if (opt_.only_matching) {
        if (!selected || !matching || text == nullptr) return;
        line_spans(text, text_len, &matches_);
        for (const auto& [a, b] : matches_) {
            const std::size_t oa = orig(a), ob = orig(b);
            prefix(index, offset + oa, sep);
            if (opt_.color) out_ += SGR_MATCH;
            content(std::string_view(bytes + oa, ob - oa));
            if (opt_.color) out_ += SGR_END;
            out_ += '\n';
        }
        return;
    }
    prefix(index, offset, sep);
    if (opt_.color && matching && text != nullptr) {
        line_spans(text, text_len, &matches_);
        std::size_t at = 0;
        for (const auto& [a, b] : matches_) {
            const std::size_t oa = orig(a), ob = orig(b);
            content(std::string_view(bytes + at, oa - at));
            out_ += SGR_MATCH;
            content(std::string_view(bytes + oa, ob - oa));
            out_ += SGR_END;
            at = ob;
        }
        content(std::string_view(bytes + at, len - at));
    } else {
        content(std::string_view(bytes, len));
    }
    out_ += '\n';
}

// The matches of a line as -o prints them and --color marks them: the
// library's leftmost-longest non-overlapping spans, or with -w the whole-word
// matches one after the other.
void Searcher::line_spans(const char* line, std::size_t n, std::vector<std::pair<std::size_t, std::size_t>>* out) {
    out->clear();
    if (opt_.word) {
        for (std::size_t from = 0, s, e; from <= n && word_match(line, n, from, &s, &e);) {
            if (e > s) out->emplace_back(s, e);
            from = e > s ? e : e + 1;
        }
        return;
    }
    std::size_t count = 0;
    if (spans_.size() < 64) spans_.resize(64);
    for (;;) {
        const int rc = sift_spans(sh_.set.main(), scratch_.main_spans, line, n, spans_.data(), spans_.size(), &count);
        if (rc != SIFT_OK) {
            library_failed(rc);
            return;
        }
        if (count <= spans_.size()) break;
        spans_.resize(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        out->emplace_back(static_cast<std::size_t>(spans_[i].start), static_cast<std::size_t>(spans_[i].end));
    }
}

// Finds the first whole-word match of the line (n bytes) that starts at or
// after `from`, as grep does: the leftmost-longest match from a start; when
// it is not bounded by non-word characters, shorter matches at the same
// start, longest first; then the same from the next character on. Returns
// false when there is none.
bool Searcher::word_match(const char* line, std::size_t n, std::size_t from, std::size_t* ms, std::size_t* me) {
    // Where characters start, so that starts and ends fall on them.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < n; i += char_len(line, i, n)) starts.push_back(i);
    starts.push_back(n);
    const auto word_before = [&](std::size_t s) {
        if (s == 0) return false;
        const std::size_t k = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), s) - starts.begin());
        return is_word_char(line, starts[k - 1], n);
    };
    const auto word_at = [&](std::size_t e) { return e < n && is_word_char(line, e, n); };
    const auto bounded = [&](std::size_t s, std::size_t e) { return !word_before(s) && !word_at(e); };
    const auto exact = [&](std::size_t s, std::size_t e) {
        const sift_set* set = s == 0 ? sh_.set.exact_first() : sh_.set.exact_free();
        sift_scratch* scratch = s == 0 ? scratch_.exact_first : scratch_.exact_free;
        if (set == nullptr) return false;
        std::fill(bits_.begin(), bits_.end(), 0);
        if (const int rc = sift_match(set, scratch, line + s, e - s, bits_.data()); rc != SIFT_OK) {
            library_failed(rc);
            return false;
        }
        for (std::uint64_t w : bits_) {
            if (w != 0) return true;
        }
        return false;
    };
    sift_span span{};
    std::size_t pos = from;
    while (pos <= n) {
        // The first match at or after pos; from a later position only the
        // patterns not anchored at the line start may match.
        const sift_set* set = pos == 0 ? sh_.set.main() : sh_.set.tail();
        sift_scratch* scratch = pos == 0 ? scratch_.main_spans : scratch_.tail;
        if (set == nullptr) return false;
        std::size_t count = 0;
        if (const int rc = sift_spans(set, scratch, line + pos, n - pos, &span, 1, &count); rc != SIFT_OK) {
            library_failed(rc);
            return false;
        }
        if (count == 0) return false;  // no non-empty match: an empty one bounded by non-words is still one (grep -w '')
        const std::size_t s = pos + static_cast<std::size_t>(span.start);
        const std::size_t e = pos + static_cast<std::size_t>(span.end);
        if (bounded(s, e)) {
            *ms = s;
            *me = e;
            return true;
        }
        if (!word_before(s)) {
            const std::size_t k = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), e) - starts.begin());
            for (std::size_t j = k; j-- > 0 && starts[j] > s;) {
                const std::size_t e2 = starts[j];
                if (!word_at(e2) && exact(s, e2)) {
                    *ms = s;
                    *me = e2;
                    return true;
                }
            }
        }
        pos = s + char_len(line, s, n);
    }
    return false;
}

void Searcher::finish_file() {
    State& st = *st_;
    Split* split = st.job->split.get();
    if (split != nullptr) {
        // A piece: add its answers to the file's; the last piece to finish writes them.
        // Its lines go to its slot first: the last piece's slot is finished by
        // whichever piece finishes last, which may be another thread as soon
        // as this one has counted itself, and what reaches a finished slot
        // is never printed.
        flush_out(true);
        std::unique_lock<std::mutex> lock(split->mutex);
        if (split->line_ends[st.job->piece] < 0) {
            split->line_ends[st.job->piece] = 0;
            split->counted.notify_all();
        }
        split->selected += st.selected;
        split->error = split->error || st.error;
        split->binary = split->binary || st.quiet_binary;
        split->bytes += st.bytes;
        if (split->which.empty()) split->which.assign(st.which.size(), 0);
        for (std::size_t w = 0; w < st.which.size(); ++w) split->which[w] |= st.which[w];
        if (split->counts.empty()) split->counts.assign(st.counts.size(), 0);
        for (std::size_t k = 0; k < st.counts.size(); ++k) split->counts[k] += st.counts[k];
        if (--split->left > 0) return;
        split->unmap();
        st.selected = split->selected;
        st.error = split->error;
        st.quiet_binary = split->binary;
        st.which = split->which;
        st.counts = split->counts;
        st.bytes = split->bytes;
        lock.unlock();
        slot_ = slot_ - st.job->piece + split->pieces - 1;
        aggregated_ = true;
    }
    const auto name = [&](char after) {
        if (opt_.color) out_ += "\33[35m\33[K";
        out_ += st.name;
        if (opt_.color) out_ += SGR_END;
        if (opt_.null_after_name) {
            out_ += '\0';
        } else if (after == ':' && opt_.color) {
            out_ += "\33[36m\33[K:\33[m\33[K";
        } else {
            out_ += after;
        }
    };
    const bool selected = st.selected > 0;
    switch (opt_.output) {
        case Output::COUNT:
            if (st.error && !selected && !st.counted) break;
            if (opt_.with_filename) name(':');
            append_number(&out_, st.selected);
            out_ += '\n';
            break;
        case Output::FILES_WITH:
            if (selected) {
                name('\n');
            }
            break;
        case Output::FILES_WITHOUT:
            if (!selected && !st.error) name('\n');
            break;
        case Output::WHICH:
            for (std::size_t k = 0; k < sh_.set.size(); ++k) {
                if ((st.which[k / 64] >> (k % 64) & 1) == 0) continue;
                sh_.any_selected.store(true, std::memory_order_relaxed);
                if (opt_.with_filename) name(':');
                append_number(&out_, k + 1);
                out_ += ':';
                out_ += sh_.pattern_texts[k];
                out_ += '\n';
            }
            break;
        case Output::COUNT_PER_PATTERN:
            for (std::size_t k = 0; k < sh_.set.size(); ++k) {
                if (st.counts[k] == 0) continue;
                sh_.any_selected.store(true, std::memory_order_relaxed);
                if (opt_.with_filename) name(':');
                append_number(&out_, k + 1);
                out_ += ':';
                append_number(&out_, st.counts[k]);
                out_ += ':';
                out_ += sh_.pattern_texts[k];
                out_ += '\n';
            }
            break;
        case Output::LINES:
            if (st.quiet_binary && st.selected > st.selected_as_text) message(std::string(st.name) + ": binary file matches");
            break;
        default:
            break;
    }
    if (opt_.debug) {
        char buf[160];
        std::snprintf(buf, sizeof buf, ": %" PRIu64 " bytes read, %" PRIu64 " texts, %" PRIu64 " lines selected%s",
                      st.bytes, st.texts, st.selected, st.utf8 ? ", UTF-8" : "");
        message("debug: " + std::string(st.name) + buf);
    }
}

}  // namespace sift
