// Searching files: reading in pieces, line ends, recovery and output.
//
// A file is read in pieces (16 KiB at first, each read twice the last, up to
// 1 MiB), and standard input is searched as it arrives. Only complete lines
// are handed to the library; the partial line at the end of a piece waits for
// the next read, except for what lies before its last NUL byte, which is
// matched at once (see NUL bytes below). Memory thus stays bounded by the
// largest read plus the longest run of bytes holding neither a line end nor a
// NUL, whatever the size of the file: a file of NUL bytes, or /dev/zero, is
// searched in a few MiB. Only printing lines with -a holds lines whole, NULs
// included, since such a line is printed as a whole.
//
// Line ends are the library's own. Its scanner pairs a lead byte (0x81 to
// 0x9F, 0xE0 to 0xFC) with whatever byte follows it, so a 0x0A right after a
// lead byte at a character start is the second half of a character, not a
// line end. Where characters start is told by a run of lead-class bytes: the
// byte before such a run always ends a character (it is a single byte or a
// second byte), and inside the run every other byte is a lead, so a 0x0A
// ends a line exactly when the run in front of it, counted back to a known
// character start, has even length. This lets memchr find line ends.
//
// Two ways of matching, as the library offers them:
//   line mode   (printing lines, -c, and -l/-L/-q with -v): each line is its
//               own text, one REEXEC per line;
//   whole mode  (-l, -L, -q, --which): all complete lines of a piece form one
//               text (its last newline replaced by the terminating NUL), and
//               the masks of the pieces are ORed. The file's answer is the
//               same as for one text of the whole file, since pieces are cut
//               only at the scanner's line ends. Reading stops as soon as the
//               mask is complete: any bit for -l, -L and -q, every pattern's
//               bit for --which.
//
// NUL bytes. The library's texts end at NUL, so a text holding NUL bytes is
// handed over as several texts, one after each NUL, and nothing after a NUL
// goes unsearched. The NUL thus ends a line for matching, as it does for
// grep's binary files. A file that holds a NUL is reported as binary when
// its lines would be printed. Since a NUL ends a text, the part of a line up
// to a NUL is matched as soon as the NUL has been read, its mask kept for the
// line, and its bytes dropped: a line of NUL bytes never accumulates. Between
// the NULs of a run every text is empty, and one empty text is matched for
// the whole run, so a run costs a scan for its end, not a call per byte.
//
// Recovery. The library's automaton has fixed tables (512 states, 2048
// list-pool slots); a REEXEC that needs more returns 0 with REERRNO 6 or 7,
// which is not "no match". The set is then compiled afresh, which empties
// the automaton, and the text is matched again. A text that still runs out
// of room on a fresh set is cut in two at the line end nearest its middle
// and the halves matched in turn, down to a single line; only a single line
// that fails on a fresh set is an error, reported with its file and line
// number. Every recompile is counted and shown with --debug.
//
// Once a whole-file text has run out of room even on a fresh set, the texts
// after it are cut to single lines and allowed to grow by an eighth (plus 8
// bytes) with every text that fits. A 16-pattern set fills the 2048 list-pool
// slots after a few dozen states; on 13.6 MB of Japanese manual pages and
// dictionary with the benchmark's 16-pattern set W6, halving after a failure
// and growing by half cost 54241 recompiles, this policy 32705, and feeding
// single lines forever 23623 (the count of line mode), but the last would
// never return to large texts for a set that ran out of room only once.
#include "search.h"

#include <fcntl.h>
#include <string.h>  // memrchr
#include <sys/stat.h>
#include <unistd.h>

#include <siftdll.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace sift {
namespace {

constexpr std::size_t FIRST_READ = 16 * 1024;
constexpr std::size_t MAX_READ = 1024 * 1024;

bool is_lead(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// The first byte of [p, end) that is not NUL, or end. Reads 32 bytes a step,
// so that a run of NULs is passed at about the speed of memchr.
char* skip_nuls(char* p, char* end) {
    while (end - p >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
        p += 32;
    }
    while (p < end && *p == '\0') ++p;
    return p;
}

// The last NUL of [p, p + n), or nullptr.
char* last_nul(char* p, std::size_t n) {
    return n == 0 ? nullptr : static_cast<char*>(::memrchr(p, '\0', n));
}

// A file read in pieces. The bytes not yet consumed stay at the front of the
// buffer, followed by at least one spare byte for a terminating NUL.
//
// Holes. A hole of a sparse regular file reads as NUL bytes, and a run of two
// NULs gives the same texts as a run of any greater length (the text before,
// one empty text, the text after). So when `skip_holes` is set and a read
// ended in a NUL, the rest of the run is looked up with SEEK_DATA, and a hole
// found there is passed over and stands in the buffer as one more NUL: a
// sparse gigabyte of NULs costs a few system calls, not a gigabyte of reads.
class Input {
public:
    Input(int fd, std::size_t fixed_read, bool skip_holes)
        : fd_(fd), next_(fixed_read != 0 ? fixed_read : FIRST_READ), fixed_(fixed_read != 0) {
        buf_.resize(next_ + 1);
        struct stat st;
        if (skip_holes && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            pos_ = ::lseek(fd, 0, SEEK_CUR);
            skip_holes_ = pos_ >= 0;
        }
    }

    char* data() { return buf_.data() + begin_; }
    std::size_t size() const { return end_ - begin_; }
    void discard(std::size_t n) { begin_ += n; }
    // The bytes of the file that the last read_more covered: those it added
    // to the buffer, or for a hole the hole's length instead of its NUL.
    std::uint64_t covered() const { return covered_; }

    // Reads once after the kept bytes. Returns the number of bytes added, 0
    // at the end of the input, -1 on an error (errno tells which).
    ssize_t read_more() {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() < end_ + next_ + 2) buf_.resize(end_ + next_ + 2);
        covered_ = 0;
        std::size_t added = 0;
        if (skip_holes_ && ended_in_nul_) {
            ended_in_nul_ = false;
            const off_t hole_end = find_hole_end();
            if (hole_end > pos_ && ::lseek(fd_, hole_end, SEEK_SET) == hole_end) {
                covered_ = static_cast<std::uint64_t>(hole_end - pos_);
                pos_ = hole_end;
                buf_[end_++] = '\0';
                added = 1;
            } else if (hole_end > pos_) {
                skip_holes_ = false;  // the offset is no longer known
            }
        }
        ssize_t r;
        do {
            r = ::read(fd_, buf_.data() + end_, next_);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return r;
        if (r > 0) {
            end_ += static_cast<std::size_t>(r);
            pos_ += r;
            covered_ += static_cast<std::uint64_t>(r);
            ended_in_nul_ = buf_[end_ - 1] == '\0';
            if (!fixed_ && next_ < MAX_READ) next_ *= 2;
        }
        return static_cast<ssize_t>(added) + r;
    }

private:
    // Where the run of NULs that may start at pos_ ends: the next data, the
    // end of the file after a final hole, or pos_ when there is no hole.
    off_t find_hole_end() {
        const off_t data = ::lseek(fd_, pos_, SEEK_DATA);
        if (data >= 0) return data;
        struct stat st;
        if (errno == ENXIO && ::fstat(fd_, &st) == 0 && st.st_size > pos_) return st.st_size;
        if (errno != ENXIO) skip_holes_ = false;  // no SEEK_DATA here
        return pos_;
    }

    int fd_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t next_;
    bool fixed_;
    bool skip_holes_ = false;
    bool ended_in_nul_ = false;
    off_t pos_ = 0;  // the file offset, when skip_holes_
    std::uint64_t covered_ = 0;
};

}  // namespace

std::size_t find_line_end(const char* d, std::size_t start, std::size_t from, std::size_t n) {
    std::size_t i = from;
    while (i < n) {
        const void* hit = std::memchr(d + i, '\n', n - i);
        if (hit == nullptr) return n;
        const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
        std::size_t run = 0;
        while (q - run > start && is_lead(d[q - run - 1])) ++run;
        if (run % 2 == 0) return q;
        i = q + 1;
    }
    return n;
}

Searcher::Searcher(PatternSet& set, const Encoding& encoding, const SearchOptions& options,
                   const std::vector<std::string>& pattern_texts)
    : set_(set), encoding_(encoding), opt_(options), pattern_texts_(pattern_texts) {}

bool Searcher::whole_file_mode() const {
    switch (opt_.output) {
        case Output::FILES_WITH:
        case Output::FILES_WITHOUT:
        case Output::QUIET:
            return !opt_.invert;
        case Output::WHICH:
            return true;
        default:
            return false;
    }
}

// True when reading more of the file cannot change its answer.
bool Searcher::complete(std::uint16_t mask) const {
    if (!whole_file_mode()) return mask != 0;
    if (opt_.output == Output::WHICH) return mask == set_.all_bits();
    return mask != 0;
}

void Searcher::search(const std::string& operand) {
    const bool is_stdin = operand == "-";
    name_ = is_stdin ? "(standard input)" : operand;
    const int fd = is_stdin ? 0 : ::open(operand.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!opt_.no_messages) std::fprintf(stderr, "sift: %s: %s\n", name_.c_str(), std::strerror(errno));
        had_error_ = true;
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!opt_.no_messages) std::fprintf(stderr, "sift: %s: Is a directory\n", name_.c_str());
        had_error_ = true;
    } else {
        // A line without line ends or NULs is held whole; one larger than
        // the memory there is ends this file's search, not the program.
        try {
            search_fd(fd);
        } catch (const std::bad_alloc&) {
            std::fflush(stdout);
            std::fprintf(stderr, "sift: %s: out of memory: a line is too long to hold\n", name_.c_str());
            had_error_ = true;
        }
    }
    if (!is_stdin) ::close(fd);
}

void Searcher::search_fd(int fd) {
    // Printed lines (with -a) are kept whole, NULs and all; otherwise the
    // part of a line before a NUL is matched and dropped as soon as the NUL
    // is read, and a hole may stand for its NULs.
    const bool keep_lines = opt_.output == Output::LINES && opt_.text;
    Input in(fd, opt_.read_size, !keep_lines);
    binary_ = false;
    file_error_ = false;
    file_texts_ = 0;
    file_recoveries_ = 0;
    file_bytes_ = 0;
    file_selected_ = false;
    file_count_ = 0;
    part_mask_ = 0;
    part_failed_ = false;
    after_nul_ = false;
    const bool whole = whole_file_mode();
    std::uint16_t mask = 0;
    std::uint64_t line_no = 1;
    std::size_t search_from = 0;  // bytes of in.data() already searched for a line end
    bool read_error = false;

    for (;;) {
        const ssize_t r = in.read_more();
        if (r < 0) {
            if (!opt_.no_messages) std::fprintf(stderr, "sift: %s: %s\n", name_.c_str(), std::strerror(errno));
            had_error_ = read_error = true;
            break;
        }
        const bool eof = r == 0;
        char* d = in.data();
        const std::size_t n = in.size();
        if (!eof) {
            file_bytes_ += in.covered();
            total_bytes_ += in.covered();
            if (!binary_ && std::memchr(d + n - static_cast<std::size_t>(r), '\0', static_cast<std::size_t>(r)))
                binary_ = true;
        }

        // d[0] is always a character start: a line start, or the byte after
        // a NUL that ended the part of a line matched before. Lines (and such
        // parts) are consumed from the front. The kept bytes, d[0, search_from),
        // hold no NUL unless lines are kept whole.
        std::size_t line_start = 0;
        bool stop = false;
        if (whole) {
            std::size_t last_end = n;
            std::uint64_t lines = 0;
            for (std::size_t from = search_from;;) {
                const std::size_t q = find_line_end(d, line_start, from, n);
                if (q == n) break;
                last_end = q;
                ++lines;
                line_start = from = q + 1;
            }
            // The text goes on to the last NUL when one follows the last line end.
            const std::size_t scan = std::max(line_start, search_from);
            char* z = last_nul(d + scan, n - scan);
            const std::size_t cut = z != nullptr ? static_cast<std::size_t>(z - d) : last_end;
            if (cut < n) {
                region_line_ = line_no;
                if (z == nullptr) d[cut] = '\0';
                mask |= match_region(d, d + cut);
                if (z == nullptr) d[cut] = '\n';
                line_no += lines;
                line_start = cut + 1;
                after_nul_ = z != nullptr;
                stop = complete(mask);
            }
        } else {
            for (std::size_t from = search_from;;) {
                const std::size_t q = find_line_end(d, line_start, from, n);
                if (q == n) break;
                d[q] = '\0';
                const bool go_on = on_line(d + line_start, d + q, line_no++);
                d[q] = '\n';
                line_start = from = q + 1;
                if (!go_on) {
                    stop = true;
                    break;
                }
            }
            if (!stop && !keep_lines) {
                const std::size_t scan = std::max(line_start, search_from);
                if (char* z = last_nul(d + scan, n - scan)) {
                    match_part(d + line_start, z, line_no);
                    line_start = static_cast<std::size_t>(z - d) + 1;
                }
            }
        }
        if (stop) break;
        in.discard(line_start);
        search_from = n - line_start;
        if (eof) {
            // The last line has no newline; the spare byte takes its NUL. After
            // a final NUL the text behind it is empty, but a text all the same.
            const std::size_t rest = in.size();
            if (rest > 0 || after_nul_) {
                d = in.data();
                d[rest] = '\0';
                if (whole) {
                    region_line_ = line_no;
                    mask |= match_region(d, d + rest);
                } else {
                    on_line(d, d + rest, line_no);
                }
            }
            break;
        }
    }

    if (whole) {
        if (!read_error) finish_whole_file(mask);
    } else if (!read_error || file_selected_) {
        switch (opt_.output) {
            case Output::COUNT:
                if (opt_.with_filename) std::printf("%s:", name_.c_str());
                std::printf("%" PRIu64 "\n", file_count_);
                break;
            case Output::FILES_WITH:
                if (file_selected_) std::printf("%s\n", name_.c_str());
                break;
            case Output::FILES_WITHOUT:
                if (!file_selected_ && !file_error_) std::printf("%s\n", name_.c_str());
                break;
            default:
                break;
        }
    }
    if (opt_.debug) {
        std::fflush(stdout);
        std::fprintf(stderr, "sift: debug: %s: %" PRIu64 " bytes read, %" PRIu64 " texts, %" PRIu64 " recoveries",
                     name_.c_str(), file_bytes_, file_texts_, file_recoveries_);
        if (whole) {
            std::fprintf(stderr, ", mask 0x%04x\n", static_cast<unsigned>(mask));
        } else {
            std::fprintf(stderr, ", %" PRIu64 " lines selected\n", file_count_);
        }
    }
}

void Searcher::finish_whole_file(std::uint16_t mask) {
    const bool selected = mask != 0;
    if (selected) any_selected_ = true;
    switch (opt_.output) {
        case Output::QUIET:
            if (selected) quit_ = true;
            break;
        case Output::FILES_WITH:
            if (selected) std::printf("%s\n", name_.c_str());
            break;
        case Output::FILES_WITHOUT:
            if (!selected && !file_error_) std::printf("%s\n", name_.c_str());
            break;
        case Output::WHICH:
            for (std::size_t k = 0; k < set_.size(); ++k) {
                if ((mask & (1u << k)) == 0) continue;
                if (opt_.with_filename) std::printf("%s:", name_.c_str());
                std::printf("%zu:", k + 1);
                std::fwrite(pattern_texts_[k].data(), 1, pattern_texts_[k].size(), stdout);
                std::putchar('\n');
            }
            break;
        default:
            break;
    }
}

// Line mode: matches the part [begin, end) of line `line_no`, *end == NUL,
// that ends at a NUL before the line's end, and keeps its answer for the line.
void Searcher::match_part(char* begin, char* end, std::uint64_t line_no) {
    after_nul_ = true;
    if (complete(part_mask_)) return;  // the line's answer is known
    region_begin_ = begin;
    region_line_ = line_no;
    const std::uint64_t errors_before = line_errors_;
    part_mask_ |= match_region(begin, end);
    if (line_errors_ != errors_before) part_failed_ = true;
}

// Handles one line of line mode, [begin, end) with *end == NUL: the line, or
// its rest after the parts matched by match_part. Returns false when the rest
// of the file need not be read.
bool Searcher::on_line(char* begin, char* end, std::uint64_t line_no) {
    std::uint16_t mask = part_mask_;
    bool failed = part_failed_;
    part_mask_ = 0;
    part_failed_ = false;
    after_nul_ = false;
    if (!complete(mask)) {
        region_begin_ = begin;
        region_line_ = line_no;
        const std::uint64_t errors_before = line_errors_;
        mask |= match_region(begin, end);
        if (line_errors_ != errors_before) failed = true;
    }
    if (failed) return true;  // neither selected nor rejected
    const bool selected = (mask != 0) != opt_.invert;
    if (!selected) return true;
    any_selected_ = true;
    file_selected_ = true;
    ++file_count_;
    switch (opt_.output) {
        case Output::QUIET:
            quit_ = true;
            return false;
        case Output::FILES_WITH:
        case Output::FILES_WITHOUT:
            return false;
        case Output::LINES:
            if (binary_ && !opt_.text) {
                std::fflush(stdout);
                std::fprintf(stderr, "sift: %s: binary file matches\n", name_.c_str());
                return false;
            }
            print_prefix(line_no);
            encoding_.write_text(stdout, std::string_view(begin, static_cast<std::size_t>(end - begin)));
            std::putchar('\n');
            return true;
        default:
            return true;
    }
}

void Searcher::print_prefix(std::uint64_t line_no) {
    if (opt_.with_filename) std::printf("%s:", name_.c_str());
    if (opt_.line_numbers) std::printf("%" PRIu64 ":", line_no);
}

// Matches [begin, end), *end == NUL, which may hold NUL bytes: each run up to
// a NUL is a text of its own.
std::uint16_t Searcher::match_region(char* begin, char* end) {
    region_begin_ = begin;
    std::uint16_t mask = 0;
    for (char* p = begin;;) {
        char* z = static_cast<char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
        if (z == nullptr) z = end;
        mask |= match_pieces(p, z);
        if (complete(mask) || z == end) return mask;
        // Behind a run of NULs every text but the last is empty; one empty
        // text answers for them all.
        char* q = skip_nuls(z + 1, end);
        if (q > z + 1) {
            mask |= match_pieces(z + 1, z + 1);
            if (complete(mask) || q == end) return mask;
        }
        p = q;
    }
}

// Matches [begin, end), *end == NUL, as texts of about `budget_` bytes at
// most, cut at line ends.
std::uint16_t Searcher::match_pieces(char* begin, char* end) {
    std::uint16_t mask = 0;
    for (char* p = begin;;) {
        const std::size_t len = static_cast<std::size_t>(end - p);
        const std::size_t cut = len > budget_ ? find_line_end(p, 0, budget_, len) : len;
        if (cut == len) return mask | match_text(p, end, false);
        p[cut] = '\0';
        mask |= match_text(p, p + cut, false);
        p[cut] = '\n';
        if (complete(mask)) return mask;
        p += cut + 1;
    }
}

// Matches the text [begin, end), *end == NUL, recovering when the library
// runs out of room. `fresh` says the set was compiled just before.
std::uint16_t Searcher::match_text(char* begin, char* end, bool fresh) {
    ++file_texts_;
    const std::size_t len = static_cast<std::size_t>(end - begin);
    ExecResult r = set_.exec(begin);
    if (r.code == 0) return grow_budget(r.mask);
    if (r.out_of_room() && !fresh) {
        recompile();
        ++file_texts_;
        r = set_.exec(begin);
        if (r.code == 0) return grow_budget(r.mask);
    }
    if (r.out_of_room()) budget_ = 0;
    const std::size_t first = r.out_of_room() ? find_line_end(begin, 0, 0, len) : len;
    if (first == len) {
        report_line_error(begin, r.code);
        recompile();
        return 0;
    }
    // Too much for a fresh set: cut at the line end nearest the middle.
    std::size_t cut = first;
    for (std::size_t from = first + 1; cut < len / 2;) {
        const std::size_t q = find_line_end(begin, from, from, len);
        if (q == len) break;
        cut = q;
        from = q + 1;
    }
    begin[cut] = '\0';
    recompile();
    std::uint16_t mask = match_text(begin, begin + cut, true);
    begin[cut] = '\n';
    if (complete(mask)) return mask;
    return mask | match_text(begin + cut + 1, end, false);
}

// After a text that fitted, lets the next ones be a little larger.
std::uint16_t Searcher::grow_budget(std::uint16_t mask) {
    if (budget_ < NO_BUDGET / 2) budget_ += budget_ / 8 + 8;
    return mask;
}

void Searcher::recompile() {
    ++recoveries_;
    ++file_recoveries_;
    set_.compile();
}

// The number of the line that holds p, a position in the current region.
std::uint64_t Searcher::line_of(const char* p) const {
    const std::size_t n = static_cast<std::size_t>(p - region_begin_);
    std::uint64_t line = region_line_;
    for (std::size_t from = 0;;) {
        const std::size_t q = find_line_end(region_begin_, from, from, n);
        if (q == n) return line;
        ++line;
        from = q + 1;
    }
}

void Searcher::report_line_error(const char* p, int code) {
    file_error_ = true;
    had_error_ = true;
    ++line_errors_;
    std::fflush(stdout);
    const std::uint64_t line = line_of(p);
    if (code == RE_ELISTFULL || code == RE_ESTATEFULL) {
        std::fprintf(stderr,
                     "sift: %s:%" PRIu64 ": line not searched: matching it needs more %s than the library has, "
                     "even on a freshly compiled set\n",
                     name_.c_str(), line,
                     code == RE_ELISTFULL ? "automaton list-pool slots (2048)" : "automaton states (512)");
    } else {
        std::fprintf(stderr, "sift: %s:%" PRIu64 ": line not searched: the library failed with error %d\n",
                     name_.c_str(), line, code);
    }
}

}  // namespace sift
