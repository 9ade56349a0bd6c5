// sift: search Shift-JIS files for lines that match regular expressions.
//
// The command line follows grep's habits; the matching is the library's
// own. This file reads the options and the patterns, converts the patterns
// to code page 932 and compiles them into one set, and turns the operands
// into jobs for a pool of threads (search.h's Schedule): files, pieces of a
// large file, and with -r the folders of a tree, which the thread that takes
// one lists into more jobs, so that the walk goes on on every thread beside
// the search. Each job writes to its own slot of an ordered output, so that
// whatever the number of threads the output is that of one thread, byte for
// byte.
//
// Exit status, as grep's: 0 when a line was selected (for --which: a
// pattern matched), 1 when none was, 2 on an error, even when lines were
// also selected, except that -q exits 0 as soon as a line is selected.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <locale.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoding.h"
#include "pattern_set.h"
#include "search.h"

#ifndef SIFT_VERSION
#define SIFT_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_SELECTED = 0;
constexpr int EXIT_NONE = 1;
constexpr int EXIT_TROUBLE = 2;

// ThreadSanitizer follows descriptors by their numbers, one table for the
// process: threads with tables of their own, which open the same numbers
// for their own files, look to it like threads sharing one descriptor
// without a lock. Under it the threads keep the shared table.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#else
constexpr bool THREAD_SANITIZER = false;
#endif

const char HELP[] = R"(Usage: sift [OPTION]... PATTERNS [FILE]...
  or:  sift [OPTION]... -e PATTERN... [FILE]...
Search Shift-JIS (code page 932) FILEs, and UTF-8 ones, for lines that match
PATTERNS. PATTERNS may hold several patterns separated by newlines, and
any number of patterns is searched at once.
With no FILE, read standard input, or with -r the working directory; - is
standard input.

Pattern selection and interpretation:
  -e, --regexp=PATTERN      use PATTERN; may be given any number of times
  -f, --file=FILE           take patterns from FILE, one a line (- is stdin)
  -E, --extended-regexp     PATTERNS are extended regular expressions: what
                            they always are, so -E changes nothing
  -G, --basic-regexp        refused: basic regular expressions (where + ? |
                            ( ) need a backslash) are not supported
  -F, --fixed-strings       PATTERNS are plain strings
  -i, --ignore-case         fold the ASCII letters a to z (double-byte
                            characters are never folded)
  -w, --word-regexp         match only whole words: a match must be preceded
                            and followed by a non-word character or the line's
                            edge. Word characters are ASCII letters, digits
                            and _, half-width katakana, and double-byte kana,
                            kanji, letters and digits
  -x, --line-regexp         match only whole lines
      --crlf                a line that ends in CR LF ends before the CR, so
                            $ and -x work on such files; the CR is printed

Output control:
  -v, --invert-match        select lines that match none of the patterns
  -c, --count               print only the number of selected lines per file
  -l, --files-with-matches  print only the names of files with a selected line
  -L, --files-without-match print only the names of files without one
  -m, --max-count=NUM       stop after NUM selected lines per file
  -o, --only-matching       print only the matches of selected lines, each on
                            a line of its own
  -q, --quiet, --silent     print nothing; exit 0 at the first selected line
  -s, --no-messages         suppress messages about missing or unreadable files
      --which               print, per file, the patterns that match at least
                            one of its lines, as NUMBER:PATTERN (numbers count
                            from 1 in the order the patterns were given)
      --count-per-pattern   print, per file, how many lines each pattern
                            matches, as NUMBER:COUNT:PATTERN, for the
                            patterns that match any

Output line prefix control:
  -b, --byte-offset         print the byte offset in the file of each line
                            (with -o: of each match)
  -n, --line-number         prefix each line with its line number
  -H, --with-filename       prefix each line with its file name
  -h, --no-filename         never prefix file names (the default for one file)
      --label=LABEL         print LABEL as the name of standard input
  -Z, --null                print a NUL byte after each file name
      --color[=WHEN], --colour[=WHEN]
                            mark matches, file names, line numbers and
                            separators as grep does; WHEN is always, never or
                            auto (the default: only on a terminal)

Context control:
  -A, --after-context=NUM   print NUM lines after each selected line
  -B, --before-context=NUM  print NUM lines before each selected line
  -C, --context=NUM         print NUM lines before and after; groups that do
                            not touch are separated by a line "--"

File and directory selection:
  -a, --text                print the lines of binary files (files whose first
                            64 KiB hold a NUL byte) instead of "binary file
                            matches"
  -I                        skip binary files, as if nothing matched in them
  -r, --recursive           search the files under each directory; symbolic
                            links met inside a tree are not followed
  -R, --dereference-recursive
                            the same, following every symbolic link
      --include=GLOB        search only files that match GLOB
      --exclude=GLOB        skip files that match GLOB
      --exclude-dir=GLOB    skip directories that match GLOB
                            (a glob matches the own name of an entry met in a
                            tree, and a name given or any of its ends after
                            a "/"; it matches bytes, "?" one byte; of
                            --include and --exclude the last that matches
                            decides, and a file matching none is searched
                            unless the first of them is --include)
  -j, --threads=NUM         search with NUM threads (default: the processors
                            available); the output is the same for any NUM

Encoding:
      --encoding=ENC        the encoding of the terminal: patterns are
                            converted from ENC to CP932 and printed lines from
                            CP932 to ENC. ENC is "locale" (the default: the
                            codeset of LC_CTYPE, where the C/POSIX locale is
                            taken as UTF-8), "raw" (no conversion either way),
                            or any name iconv knows, such as UTF-8 or EUC-JP.
                            A Shift-JIS or CP932 terminal needs no conversion.
                            Bytes of a file that do not convert are printed
                            as \xHH.
      --file-encoding=ENC   the encoding of the files: sjis, utf-8, or auto
                            (the default): a file whose first 64 KiB are valid
                            UTF-8 holding a multibyte character, or that
                            starts with a byte order mark, is UTF-8. A UTF-8
                            file is converted to CP932 for matching and its
                            lines are printed as they are. A character CP932
                            cannot hold (and a byte that is not UTF-8) matches
                            no character written in a pattern, only . and
                            negated bracket expressions [^...]

Miscellaneous:
      --debug               report per file on stderr: bytes searched, texts
                            handed to the library, lines selected
      --read-size=BYTES     read and search files BYTES at a time (for
                            testing; by default pieces grow from 16 KiB to
                            4 MiB)
  -V, --version             print the version and exit
      --help                print this help and exit

The pattern language (the library's): . any character; [...] and [^...]
bracket expressions with ranges (a double-byte character is one character);
* + ? closures; | alternation; ( ) grouping; ^ and $ anchor the whole pattern
at the line start and end; a backslash makes the next character ordinary, and
\n \t \f \b \v stand for control characters. There is no {n,m}, no \d, no
back-reference. A pattern matches a line when it occurs anywhere in it.

How files are searched. Lines end at every newline byte 0x0A. A NUL byte is
an ordinary character. Regular files are searched in place, other input in
pieces; memory stays within a fixed amount per thread plus the longest line
that is printed, with its context.

Exit status is 0 if a line is selected, 1 if none is, and 2 if an error
occurred, unless -q was given and a line was selected.
)";

[[noreturn]] void usage_hint() {
    std::fprintf(stderr, "Usage: sift [OPTION]... PATTERNS [FILE]...\nTry 'sift --help' for more information.\n");
    std::exit(EXIT_TROUBLE);
}

[[noreturn]] void usage_error(const char* fmt, const char* arg = nullptr) {
    std::fprintf(stderr, "sift: ");
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    usage_hint();
}

// Appends the newline-separated patterns of `text`.
void add_patterns(std::vector<std::string>* out, const std::string& text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out->push_back(text.substr(start));
            return;
        }
        out->push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// Reads the patterns of -f FILE, one a line.
void add_pattern_file(std::vector<std::string>* out, const char* path) {
    std::FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "sift: %s: %s\n", path, std::strerror(errno));
        std::exit(EXIT_TROUBLE);
    }
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    if (std::ferror(f)) {
        std::fprintf(stderr, "sift: %s: %s\n", path, std::strerror(errno));
        std::exit(EXIT_TROUBLE);
    }
    if (f != stdin) std::fclose(f);
    if (text.empty()) return;  // an empty file holds no pattern
    if (text.back() == '\n') text.pop_back();
    add_patterns(out, text);
}

enum LongOnly {
    OPT_WHICH = 256, OPT_ENCODING, OPT_DEBUG, OPT_READ_SIZE, OPT_HELP, OPT_COLOR, OPT_LABEL, OPT_INCLUDE,
    OPT_EXCLUDE, OPT_EXCLUDE_DIR, OPT_CRLF, OPT_FILE_ENCODING, OPT_COUNT_PER_PATTERN
};

const struct option LONG_OPTIONS[] = {
    {"regexp", required_argument, nullptr, 'e'},
    {"file", required_argument, nullptr, 'f'},
    {"fixed-strings", no_argument, nullptr, 'F'},
    {"extended-regexp", no_argument, nullptr, 'E'},
    {"basic-regexp", no_argument, nullptr, 'G'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"word-regexp", no_argument, nullptr, 'w'},
    {"line-regexp", no_argument, nullptr, 'x'},
    {"invert-match", no_argument, nullptr, 'v'},
    {"count", no_argument, nullptr, 'c'},
    {"files-with-matches", no_argument, nullptr, 'l'},
    {"files-without-match", no_argument, nullptr, 'L'},
    {"max-count", required_argument, nullptr, 'm'},
    {"only-matching", no_argument, nullptr, 'o'},
    {"line-number", no_argument, nullptr, 'n'},
    {"byte-offset", no_argument, nullptr, 'b'},
    {"with-filename", no_argument, nullptr, 'H'},
    {"no-filename", no_argument, nullptr, 'h'},
    {"null", no_argument, nullptr, 'Z'},
    {"label", required_argument, nullptr, OPT_LABEL},
    {"quiet", no_argument, nullptr, 'q'},
    {"silent", no_argument, nullptr, 'q'},
    {"no-messages", no_argument, nullptr, 's'},
    {"text", no_argument, nullptr, 'a'},
    {"after-context", required_argument, nullptr, 'A'},
    {"before-context", required_argument, nullptr, 'B'},
    {"context", required_argument, nullptr, 'C'},
    {"recursive", no_argument, nullptr, 'r'},
    {"dereference-recursive", no_argument, nullptr, 'R'},
    {"include", required_argument, nullptr, OPT_INCLUDE},
    {"exclude", required_argument, nullptr, OPT_EXCLUDE},
    {"exclude-dir", required_argument, nullptr, OPT_EXCLUDE_DIR},
    {"threads", required_argument, nullptr, 'j'},
    {"color", optional_argument, nullptr, OPT_COLOR},
    {"colour", optional_argument, nullptr, OPT_COLOR},
    {"crlf", no_argument, nullptr, OPT_CRLF},
    {"file-encoding", required_argument, nullptr, OPT_FILE_ENCODING},
    {"version", no_argument, nullptr, 'V'},
    {"which", no_argument, nullptr, OPT_WHICH},
    {"count-per-pattern", no_argument, nullptr, OPT_COUNT_PER_PATTERN},
    {"encoding", required_argument, nullptr, OPT_ENCODING},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"read-size", required_argument, nullptr, OPT_READ_SIZE},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

std::uint64_t parse_number(const char* arg, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(arg, &end, 10);
    if (end == arg || *end != '\0' || arg[0] == '-' || errno == ERANGE) usage_error(what, arg);
    return v;
}

// --include, --exclude and --exclude-dir, as grep reads them.
struct Globs {
    struct Glob {
        std::string pattern;
        bool include;
    };
    std::vector<Glob> files;
    std::vector<std::string> dirs;

    // True when the glob matches `name` or any of its ends after a "/".
    // Names and globs are bytes, matched in the C locale's meaning: under a
    // UTF-8 locale the C library's fnmatch would convert both to wide
    // characters at every call, and a Shift-JIS name is not UTF-8 anyway.
    static bool matches(const std::string& glob, const std::string& name) {
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        const locale_t before = c_locale != nullptr ? ::uselocale(c_locale) : nullptr;
        bool found = ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
        for (std::size_t at = name.find('/'); !found && at != std::string::npos; at = name.find('/', at + 1)) {
            found = ::fnmatch(glob.c_str(), name.c_str() + at + 1, 0) == 0;
        }
        if (before != nullptr) ::uselocale(before);
        return found;
    }
    // The last glob that matches decides; with none, the first one's kind.
    bool skip_file(const std::string& name) const {
        for (std::size_t i = files.size(); i-- > 0;) {
            if (matches(files[i].pattern, name)) return !files[i].include;
        }
        return !files.empty() && files[0].include;
    }
    bool skip_dir(const std::string& name) const {
        for (const std::string& g : dirs) {
            if (matches(g, name)) return true;
        }
        return false;
    }
};

// Turns the operands into jobs, and lists the folders of -r and -R: a folder
// is a job of its own, listed by the thread that takes it, so that the walk
// of a tree goes on on every thread alongside the search.
struct Walker {
    const Globs& globs;
    sift::Schedule& schedule;
    const std::atomic<bool>& quit;  // -q has its answer: the walk may stop
    int recursive = 0;  // 0, 'r' or 'R'
    std::size_t threads = 1;
    bool split = false;  // large files may be searched in pieces
    bool no_messages = false;
    // A folder's entries are opened relative to it (sift::Folder) only on
    // one thread: with more, each thread has a table of descriptors of its
    // own (see main), in which another thread's folder is not open.
    bool hold_folders = true;
    std::atomic<bool> failed{false};  // a folder or an entry could not be read

    static sift::Job file_job(std::string path, std::string name, bool regular) {
        sift::Job j;
        j.regular = regular;
        j.path = std::move(path);
        j.name = std::move(name);
        return j;
    }
    static sift::Job folder_job(std::string path, bool strip) {
        sift::Job j;
        j.kind = sift::Job::FOLDER;
        j.strip = strip;
        j.path = std::move(path);
        return j;
    }
    // A message in its place among the files' output.
    sift::Job error_job(const std::string& path) {
        failed = true;
        sift::Job j;
        j.kind = sift::Job::MESSAGE;
        if (!no_messages) j.path = "sift: " + path + ": " + std::strerror(errno) + "\n";
        return j;
    }

    // An operand's jobs, in the order of its output.
    void operand(const std::string& path, const std::string& label, bool strip, const struct stat* st) {
        std::vector<sift::Job> jobs;
        if (path == "-") {
            jobs.push_back(file_job("-", label, false));
        } else if (st != nullptr && S_ISDIR(st->st_mode) && recursive != 0) {
            if (!globs.skip_dir(path)) jobs.push_back(folder_job(path, strip));
        } else if (st != nullptr && !S_ISDIR(st->st_mode) && globs.skip_file(path)) {
            return;
        } else {
            constexpr std::uint64_t SPLIT_FROM = 8u << 20;
            const bool regular = st != nullptr && S_ISREG(st->st_mode);
            if (split && threads > 1 && regular && static_cast<std::uint64_t>(st->st_size) >= SPLIT_FROM) {
                const auto size = static_cast<std::uint64_t>(st->st_size);
                const std::size_t pieces = static_cast<std::size_t>(
                    std::min<std::uint64_t>(threads * 2, std::max<std::uint64_t>(2, size / (2u << 20))));
                jobs = sift::split_jobs(path, {}, size, pieces);
            } else {
                // A file named on the command line is stat'ed again when
                // opened: it may be standard input's twin, a device, a FIFO.
                jobs.push_back(file_job(path, {}, false));
            }
        }
        schedule.append(&jobs);
    }

    // Lists the folder of `slot`; its entries, sorted as grep meets them,
    // follow it in the output. As grep's, the globs are matched against an
    // entry's own name. A file met in a tree is never split (the threads
    // have the other files).
    void list(const sift::Job& folder, std::size_t slot) {
        std::vector<sift::Job> jobs;
        std::vector<sift::Chunk> chunks;
        int fd = -1;
        if (quit.load(std::memory_order_relaxed)) {
            if (folder.parent != nullptr) folder.parent->release();
        } else {
            fd = folder.open(O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        }
        // The entries, read straight into a buffer on the stack: the C
        // library's directory stream would ask for the descriptor's flags
        // and kind and allocate a buffer of its own (whose first touch, while
        // other threads grow their heaps, waits for them) for every folder.
        // The entry types spare a stat per file.
        std::vector<std::pair<std::string, unsigned char>> entries;
        if (fd >= 0) {
            alignas(8) char buffer[32 * 1024];
            // An error while reading ends the listing, as it ends readdir's:
            // what was listed is searched.
            for (long n; (n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
                for (long at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
                    const char* name = e->d_name;
                    if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
                        entries.emplace_back(name, e->d_type);
                    }
                    at += e->d_reclen;
                }
            }
        }
        if (fd < 0) {
            if (!quit.load(std::memory_order_relaxed)) {
                sift::Job e = error_job(folder.path);
                if (!e.path.empty()) chunks.push_back(sift::Chunk{sift::Chunk::ERR, std::move(e.path)});
            }
            schedule.expand(slot, &jobs, &chunks);
            return;
        }
        // The folder stays open for its entries while few are open, on one thread.
        sift::Folder* held = nullptr;
        if (hold_folders && sift::Folder::open.fetch_add(1, std::memory_order_relaxed) < sift::Folder::MAX_OPEN) {
            held = new (std::nothrow) sift::Folder;
            if (held != nullptr) {
                held->fd = fd;
                held->users = 1;  // this listing's, given back below
            }
        }
        if (hold_folders && held == nullptr) sift::Folder::open.fetch_sub(1, std::memory_order_relaxed);
        if (held == nullptr) ::close(fd);
        std::sort(entries.begin(), entries.end());
        const std::string& dir = folder.path;
        std::string path = folder.strip ? std::string() : dir.back() == '/' ? dir : dir + "/";
        const std::size_t base = path.size();
        jobs.reserve(entries.size());
        const auto add = [&](sift::Job job) {
            job.leaf = static_cast<std::uint32_t>(base);
            if (held != nullptr) {
                held->users.fetch_add(1, std::memory_order_relaxed);
                job.parent = held;
            }
            jobs.push_back(std::move(job));
        };
        for (const auto& [n, type] : entries) {
            path.resize(base);
            path += n;
            if (type == DT_REG) {
                if (!globs.skip_file(n)) add(file_job(path, {}, true));
                continue;
            }
            if (type == DT_DIR) {
                if (!globs.skip_dir(n)) add(folder_job(path, false));
                continue;
            }
            if (type != DT_UNKNOWN && (type != DT_LNK || recursive != 'R')) continue;
            struct stat st;
            const int rc = recursive == 'R' ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
            if (rc != 0) {
                jobs.push_back(error_job(path));
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (!globs.skip_dir(n)) add(folder_job(path, false));
            } else if (S_ISREG(st.st_mode)) {
                if (!globs.skip_file(n)) add(file_job(path, {}, true));
            }
            // Symbolic links under -r, devices, FIFOs and sockets met in a tree are skipped.
        }
        if (held != nullptr) held->release();
        schedule.expand(slot, &jobs, &chunks);
    }
};

std::size_t processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Ends sift when memory runs out where no file's search can take the blame,
// as grep does: with its message and status 2, not an abort. It allocates
// nothing.
[[noreturn]] void memory_exhausted() {
    static const char text[] = "sift: memory exhausted\n";
    const ssize_t written = ::write(2, text, sizeof text - 1);
    (void)written;
    ::_exit(EXIT_TROUBLE);
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        memory_exhausted();
    }
}

namespace {

int run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // The C library gives each new thread a heap of its own, and each heap
    // reserves 64 MiB of address space. Under a limit on the address space
    // (ulimit -v) the reserved heaps of a thread per core left too little
    // for the buffers of a long line, so there they are capped at four.
    // Without a limit the heaps stay one per thread: fewer of them made the
    // tree 0.6-0.9x as fast, the threads waiting for each other's heap.
    // The tunings below trade address space for speed, so they are made only
    // where there is no such limit.
    [[maybe_unused]] const bool address_space_limited = [] {
        struct rlimit as;
        return ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    }();
#ifdef M_ARENA_MAX
    if (address_space_limited) mallopt(M_ARENA_MAX, 4);
#endif
#ifdef M_TOP_PAD
    // Each heap grows by 8 MiB at a time rather than 128 KiB: every growth
    // changes the protection of the process's memory, which stops the page
    // faults of every other thread until it is done, and a thread stopped
    // so while it holds the schedule's lock keeps all the others waiting.
    // The pages are only reserved: those never touched cost nothing.
    // PERF: 1.11x the whole-process speed of the default pad, median of 30
    // rounds run in turn (1.15x and 1.16x in 40 more, loaded machine), on
    // make-corpus.sh's tree: sift --encoding=raw -rc -e "$(bench/siftbench
    // --print W2 native)" tree (and W3)
    if (!address_space_limited) mallopt(M_TOP_PAD, 8 << 20);
#endif

    std::vector<std::string> patterns;  // as given, in the terminal's encoding
    bool have_patterns = false;
    sift::PatternOptions popt;
    bool count = false, files_with = false, files_without = false, which = false, quiet = false, per_pattern = false;
    int with_filename = -1;  // -1: when more than one file is named, or a tree is searched
    int color = 0;           // 0 never, 1 always, -1 auto
    std::string encoding_name = "locale";
    std::string label = "(standard input)";
    std::size_t threads = 0;
    int recursive = 0;
    Globs globs;
    sift::SearchOptions opt;
    bool context_given = false;

    // getopt reports a faulty option itself, under the name in argv[0].
    static char program_name[] = "sift";
    argv[0] = program_name;
    for (int c; (c = getopt_long(argc, argv, "e:f:FEGiwxvclLm:onbHhZqsaIA:B:C:rRj:V", LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case 'e':
                add_patterns(&patterns, optarg);
                have_patterns = true;
                break;
            case 'f':
                add_pattern_file(&patterns, optarg);
                have_patterns = true;
                break;
            case 'F': popt.fixed = true; break;
            case 'E': break;  // every pattern is extended already
            case 'G':
                usage_error("-G: basic regular expressions are not supported; every pattern is an extended "
                            "regular expression, as with -E");
            case 'i': popt.ignore_case = true; break;
            case 'w': popt.word_regexp = true; break;
            case 'x': popt.line_regexp = true; break;
            case 'v': opt.invert = true; break;
            case 'c': count = true; break;
            case 'l': files_with = true; break;
            case 'L': files_without = true; break;
            case 'm': opt.max_count = parse_number(optarg, "invalid max count '%s'"); break;
            case 'o': opt.only_matching = true; break;
            case 'n': opt.line_numbers = true; break;
            case 'b': opt.byte_offset = true; break;
            case 'H': with_filename = 1; break;
            case 'h': with_filename = 0; break;
            case 'Z': opt.null_after_name = true; break;
            case OPT_LABEL: label = optarg; break;
            case 'q': quiet = true; break;
            case 's': opt.no_messages = true; break;
            case 'a': opt.binary = sift::BinaryFiles::TEXT; break;
            case 'I': opt.binary = sift::BinaryFiles::WITHOUT_MATCH; break;
            case 'A': opt.after = parse_number(optarg, "invalid context length '%s'"); context_given = true; break;
            case 'B': opt.before = parse_number(optarg, "invalid context length '%s'"); context_given = true; break;
            case 'C':
                opt.before = opt.after = parse_number(optarg, "invalid context length '%s'");
                context_given = true;
                break;
            case 'r': recursive = 'r'; break;
            case 'R': recursive = 'R'; break;
            case OPT_INCLUDE: globs.files.push_back({optarg, true}); break;
            case OPT_EXCLUDE: globs.files.push_back({optarg, false}); break;
            case OPT_EXCLUDE_DIR: globs.dirs.push_back(optarg); break;
            case 'j': {
                const std::uint64_t n = parse_number(optarg, "invalid number of threads '%s'");
                if (n == 0 || n > 1024) usage_error("invalid number of threads '%s' (1 to 1024)", optarg);
                threads = static_cast<std::size_t>(n);
                break;
            }
            case OPT_COLOR:
                if (optarg == nullptr || std::strcmp(optarg, "auto") == 0 || std::strcmp(optarg, "tty") == 0 ||
                    std::strcmp(optarg, "if-tty") == 0) {
                    color = -1;
                } else if (std::strcmp(optarg, "always") == 0 || std::strcmp(optarg, "yes") == 0 ||
                           std::strcmp(optarg, "force") == 0) {
                    color = 1;
                } else if (std::strcmp(optarg, "never") == 0 || std::strcmp(optarg, "no") == 0 ||
                           std::strcmp(optarg, "none") == 0) {
                    color = 0;
                } else {
                    usage_error("invalid argument '%s' for --color (always, never or auto)", optarg);
                }
                break;
            case OPT_CRLF: opt.crlf = true; break;
            case OPT_FILE_ENCODING:
                if (std::strcmp(optarg, "auto") == 0) {
                    opt.file_encoding = sift::FileEncoding::AUTO;
                } else if (std::strcmp(optarg, "sjis") == 0 || std::strcmp(optarg, "cp932") == 0) {
                    opt.file_encoding = sift::FileEncoding::SJIS;
                } else if (std::strcmp(optarg, "utf-8") == 0 || std::strcmp(optarg, "utf8") == 0) {
                    opt.file_encoding = sift::FileEncoding::UTF8;
                } else {
                    usage_error("invalid argument '%s' for --file-encoding (sjis, utf-8 or auto)", optarg);
                }
                break;
            case OPT_WHICH: which = true; break;
            case OPT_COUNT_PER_PATTERN: per_pattern = true; break;
            case OPT_ENCODING: encoding_name = optarg; break;
            case OPT_DEBUG: opt.debug = true; break;
            case OPT_READ_SIZE: {
                char* end = nullptr;
                const unsigned long long v = std::strtoull(optarg, &end, 10);
                if (end == optarg || *end != '\0' || v == 0 || v > (1ull << 30))
                    usage_error("invalid read size '%s' (1 to 1073741824 bytes)", optarg);
                opt.read_size = static_cast<std::size_t>(v);
                break;
            }
            case 'V':
                std::printf("sift %s\n", SIFT_VERSION);
                return EXIT_SELECTED;
            case OPT_HELP:
                std::fputs(HELP, stdout);
                return EXIT_SELECTED;
            default:
                usage_hint();  // after getopt's own message
        }
    }
    if (!have_patterns) {
        if (optind >= argc) usage_error("no pattern given");
        add_patterns(&patterns, argv[optind++]);
    }
    std::vector<std::string> operands(argv + optind, argv + argc);
    const bool no_operand = operands.empty();
    if (no_operand) operands.push_back(recursive != 0 ? "." : "-");

    if (files_with && files_without) usage_error("-l and -L cannot be combined");
    if ((which || per_pattern) && (count || files_with || files_without))
        usage_error("--which and --count-per-pattern cannot be combined with -c, -l or -L");
    if (which && per_pattern) usage_error("--which and --count-per-pattern cannot be combined");
    if ((which || per_pattern) && opt.invert) usage_error("--which cannot be combined with -v");
    if ((which || per_pattern) && popt.word_regexp && !popt.line_regexp)
        usage_error("--which and --count-per-pattern cannot be combined with -w");
    if (quiet) {
        opt.output = sift::Output::QUIET;
    } else if (files_with) {
        opt.output = sift::Output::FILES_WITH;
    } else if (files_without) {
        opt.output = sift::Output::FILES_WITHOUT;
    } else if (which) {
        opt.output = sift::Output::WHICH;
    } else if (per_pattern) {
        opt.output = sift::Output::COUNT_PER_PATTERN;
    } else if (count) {
        opt.output = sift::Output::COUNT;
    }
    opt.word = popt.word_regexp && !popt.line_regexp;
    if (opt.only_matching) opt.before = opt.after = 0;  // -o prints no context lines
    (void)context_given;
    if (color < 0) {
        const char* term = std::getenv("TERM");
        color = ::isatty(1) && term != nullptr && std::strcmp(term, "dumb") != 0 ? 1 : 0;
    }
    opt.color = color == 1;
    if (!::isatty(1)) {
        // Output to a file or a pipe goes out in writes of 64 KiB rather than
        // of the file's block: a thread writes while the others wait for the
        // ordered output, and a tree's counts are many short lines.
        static char out_buffer[64 * 1024];
        std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    }
    if (threads == 0) threads = processors();
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    // With several threads, blocks up to 32 MiB (the most the C library
    // takes here) come from the thread's heap rather than each from a
    // mapping of its own, and freed room stays in the heap: the library's
    // automaton tables grow by doubling, and each mapping undone as a table
    // moves stops every other running thread to forget its pages. On one
    // thread nobody else is stopped, and the mappings stay.
    // PERF: 1.10x and 1.11x the whole-process speed of a mapping per block,
    // medians of 10 and 15 rounds run in turn: sift --encoding=raw -c -F -f
    // words-10000.sjis ja.sjis (make-corpus.sh's files); with -j1 on
    // words-1000.sjis, 0.91x and 0.97x, hence one thread keeps the mappings
    if (threads > 1 && !address_space_limited) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    }
#endif

    sift::Encoding encoding;
    if (std::string error; !encoding.open(encoding_name, &error)) {
        std::fprintf(stderr, "sift: --encoding=%s: %s\n", encoding_name.c_str(), error.c_str());
        return EXIT_TROUBLE;
    }

    std::vector<std::string> cp932_patterns;
    cp932_patterns.reserve(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::string cp932;
        if (std::string why; !encoding.to_cp932(patterns[i], &cp932, &why)) {
            std::fprintf(stderr, "sift: pattern %zu '%s' cannot be converted from %s to CP932: %s\n", i + 1,
                         patterns[i].c_str(), encoding.name().c_str(), why.c_str());
            return EXIT_TROUBLE;
        }
        if (cp932.find('\0') != std::string::npos) {
            std::fprintf(stderr, "sift: pattern %zu holds a NUL byte, which the pattern language cannot spell\n", i + 1);
            return EXIT_TROUBLE;
        }
        cp932_patterns.push_back(std::move(cp932));
    }

    sift::PatternSet set;
    std::size_t failed = 0;
    if (std::string why; !set.compile(cp932_patterns, popt, &failed, &why)) {
        if (failed < patterns.size()) {
            std::fprintf(stderr, "sift: pattern %zu '%s': %s\n", failed + 1, patterns[failed].c_str(), why.c_str());
        } else {
            std::fprintf(stderr, "sift: %s\n", why.c_str());
        }
        return EXIT_TROUBLE;
    }

    // The operands' kinds decide whether names are printed, before any output.
    std::vector<struct stat> stats(operands.size());
    std::vector<bool> known(operands.size());
    bool saw_dir = false;  // an operand is a directory searched as a tree
    for (std::size_t i = 0; i < operands.size(); ++i) {
        known[i] = operands[i] != "-" && ::stat(operands[i].c_str(), &stats[i]) == 0;
        if (known[i] && S_ISDIR(stats[i].st_mode) && recursive != 0) saw_dir = true;
    }
    opt.with_filename = with_filename < 0 ? operands.size() > 1 || saw_dir : with_filename == 1;
    if (opt.max_count == 0) return EXIT_NONE;

    // Helpers do not end once the jobs are done: a thread that ends gives
    // its stack back to the system, which stops every other running thread
    // of the process to forget those pages, one ending thread after another.
    // Each waits instead, once it has counted itself done, for the process
    // to end, which main brings about once all have.
    // PERF: 1.06x and 1.11x the whole-process speed of threads that end and
    // are joined, on W2 on ja.sjis, 1.19x and 1.06x on make-corpus.sh's
    // tree, medians of 15 to 40 rounds run in turn: sift --encoding=raw -c
    // (-rc) -e "$(bench/siftbench --print W2 native)" ja.sjis (tree)
    std::size_t spawned = 0, done = 0;  // under workers_mutex
    std::condition_variable all_done;
    std::mutex workers_mutex;
    std::vector<std::unique_ptr<sift::Searcher>> searchers;
    Walker* walker_ptr = nullptr;
    sift::Shared* shared_ptr = nullptr;
    const auto work = [&](bool helper) {
        // With several threads, each opens and closes its files in a table
        // of descriptors of its own: a table shared by threads is locked by
        // every open and close, and the descriptors used by several threads
        // count their uses in memory all of them write. Should the table
        // stay shared, the search is the same: nothing a thread opens is
        // used by another.
        // PERF: 1.09x the whole-process time of a shared table, median of 60
        // rounds run in turn, on the 10,000 files of make-corpus.sh's tree:
        // sift --encoding=raw -rc fdatasync tree
        if (helper) walker_ptr->schedule.started();
        if (threads > 1 && !THREAD_SANITIZER) ::unshare(CLONE_FILES);
        // A helper that cannot have its searcher leaves the work to the
        // others, as one that could not be started; main's thread always
        // searches, reporting the memory it lacks on each file.
        std::unique_ptr<sift::Searcher> kept;
        try {
            kept = std::make_unique<sift::Searcher>(*shared_ptr);
        } catch (const std::bad_alloc&) {
            if (!helper) memory_exhausted();
        }
        Walker& walker = *walker_ptr;
        sift::Schedule& schedule = walker.schedule;
        std::vector<sift::Schedule::Taken> taken;
        while (kept != nullptr && (kept->ready() || !helper) && schedule.take(&taken) > 0) {
            sift::Searcher& searcher = *kept;
            for (const auto& [slot, job] : taken) {
                switch (job->kind) {
                    case sift::Job::FILE:
                        searcher.search(*job, slot);
                        break;
                    case sift::Job::FOLDER:
                        walker.list(*job, slot);
                        break;
                    case sift::Job::MESSAGE: {
                        std::vector<sift::Chunk> chunks;
                        if (!job->path.empty()) chunks.push_back(sift::Chunk{sift::Chunk::ERR, job->path});
                        schedule.finish(slot, &chunks);
                        break;
                    }
                }
            }
            searcher.finish_deferred();
        }
        // The searchers are freed once every thread is done: freeing gives
        // memory back to the system, which while other threads run must
        // stop them all to forget its pages, one freeing thread at a time.
        {
            std::lock_guard<std::mutex> lock(workers_mutex);
            try {
                if (kept != nullptr) searchers.push_back(std::move(kept));
            } catch (const std::bad_alloc&) {
                // Not kept: freed here, as it would have been.
            }
            ++done;
            // Under the lock: once it is released main may return.
            if (helper) all_done.notify_all();
        }
        if (!helper) return;
        for (;;) ::pause();
    };
    // Fewer threads than asked for (no memory for a stack) still do the work.
    // Memory that runs out while a file is searched ends the search of that
    // file; anywhere else (a message, the output's order) it ends sift, with
    // grep's message, rather than an abort.
    const auto guarded = [&](bool helper) {
        try {
            work(helper);
        } catch (const std::bad_alloc&) {
            memory_exhausted();
        }
    };
    const auto spawn = [&] {
        std::lock_guard<std::mutex> lock(workers_mutex);
        try {
            std::thread(guarded, true).detach();
            ++spawned;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    };
    sift::Schedule schedule(spawn, threads - 1);
    sift::Shared shared{set, encoding, opt, patterns, schedule};
    shared_ptr = &shared;
    Walker walker{globs, schedule, shared.quit};
    walker_ptr = &walker;
    walker.recursive = recursive;
    walker.threads = threads;
    walker.split = sift::splittable(opt);
    walker.no_messages = opt.no_messages;
    walker.hold_folders = threads == 1;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        walker.operand(operands[i], label, no_operand, known[i] ? &stats[i] : nullptr);
    }
    schedule.close();
    guarded(false);
    // Every job is done: no thread starts another now.
    {
        std::unique_lock<std::mutex> lock(workers_mutex);
        all_done.wait(lock, [&] { return done == spawned + 1; });
    }
    // The searchers' memory goes with the process: freed here, each of
    // their blocks given back would stop the CPUs the waiting helpers last
    // ran on. They stay reachable, to tell them from a leak.
    static std::vector<std::unique_ptr<sift::Searcher>>* const left = new std::vector<std::unique_ptr<sift::Searcher>>();
    left->swap(searchers);
    const bool walk_failed = walker.failed;
    if (opt.debug) {
        std::fflush(stdout);
        std::fprintf(stderr, "sift: debug: total: %llu bytes read\n",
                     static_cast<unsigned long long>(shared.bytes.load()));
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "sift: write error: %s\n", std::strerror(errno));
        return EXIT_TROUBLE;
    }
    if (quiet && shared.any_selected) return EXIT_SELECTED;
    if (shared.had_error || walk_failed) return EXIT_TROUBLE;
    return shared.any_selected ? EXIT_SELECTED : EXIT_NONE;
}

}  // namespace
