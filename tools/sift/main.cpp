// sift: search Shift-JIS files for lines that match regular expressions.
//
// The command line follows grep's habits; the matching is the library's
// own. This file reads the options and the patterns, converts the patterns
// to code page 932, compiles them, and hands each file to the Searcher
// (search.cpp), which reads, matches, recovers and prints.
//
// Exit status, as grep's: 0 when a line was selected (for --which: a
// pattern matched), 1 when none was, 2 on an error, even when lines were
// also selected, except that -q exits 0 as soon as a line is selected.
#include <getopt.h>
#include <unistd.h>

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

const char HELP[] = R"(Usage: sift [OPTION]... PATTERNS [FILE]...
  or:  sift [OPTION]... -e PATTERN... [FILE]...
Search Shift-JIS (code page 932) FILEs for lines that match PATTERNS.
PATTERNS may hold several patterns separated by newlines; at most 16 patterns
are searched at once, each with its own bit in the library's answer.
With no FILE, or when FILE is -, read standard input.

Pattern selection and interpretation:
  -e, --regexp=PATTERN      use PATTERN; may be given several times
  -f, --file=FILE           take patterns from FILE, one a line (- is stdin)
  -E, --extended-regexp     PATTERNS are extended regular expressions: what
                            they always are, so -E changes nothing
  -G, --basic-regexp        refused: basic regular expressions (where + ? |
                            ( ) need a backslash) are not supported
  -F, --fixed-strings       PATTERNS are plain strings: every metacharacter,
                            ')' and backslash is escaped before compiling
  -i, --ignore-case         fold the ASCII letters a to z (double-byte
                            characters are never folded)

Output control:
  -v, --invert-match        select lines that match none of the patterns
  -c, --count               print only the number of selected lines per file
  -l, --files-with-matches  print only the names of files with a selected line
  -L, --files-without-match print only the names of files without one
      --which               print, per file, the patterns that match at least
                            one of its lines, as NUMBER:PATTERN (numbers count
                            from 1 in the order the patterns were given)
  -n, --line-number         prefix each line with its line number
  -H, --with-filename       prefix each line with its file name
  -h, --no-filename         never prefix file names (the default for one file)
  -q, --quiet, --silent     print nothing; exit 0 at the first selected line
  -s, --no-messages         suppress messages about missing or unreadable files
  -a, --text                print the lines of binary files (files holding a
                            NUL byte) instead of "binary file matches"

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

Miscellaneous:
      --debug               report per file on stderr: bytes read, texts
                            handed to the library, recoveries and the mask
      --read-size=BYTES     read files BYTES at a time (for testing; by
                            default reads grow from 16 KiB to 1 MiB)
  -V, --version             print the version and exit
      --help                print this help and exit

The pattern language (the library's): . any character; [...] and [^...]
bracket expressions with ranges (a double-byte character is one character);
* + ? closures; | alternation; ( ) grouping; ^ and $ anchor at the line start
and end; a backslash makes the next character ordinary, and \n \t \f \b \v
stand for control characters. There is no {n,m}, no \d, no back-reference.
A pattern matches a line when it occurs anywhere in it.

How files are searched. Lines end at a newline byte 0x0A, except one that is
the second byte of a double-byte character (right after a lead byte 0x81-0x9F
or 0xE0-0xFC). Printing lines and -c hand each line to the library on its
own; -l, -L, -q and --which hand it whole pieces of the file and stop reading
as soon as the answer is known. The library's texts end at NUL, so a NUL byte
ends a line for matching (what follows it is searched as well), and a file
holding one is a binary file. Memory stays within 1 MiB plus the longest run
of bytes without a line end or NUL: a run of NULs is never held (except by -a
when lines are printed). When the library's automaton runs out of room
(512 states, 2048 list-pool slots), sift compiles the patterns afresh and
matches again on smaller pieces; a single line that still does not fit is
reported as an error with its file and line number.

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

enum LongOnly { OPT_WHICH = 256, OPT_ENCODING, OPT_DEBUG, OPT_READ_SIZE, OPT_HELP };

const struct option LONG_OPTIONS[] = {
    {"regexp", required_argument, nullptr, 'e'},
    {"file", required_argument, nullptr, 'f'},
    {"fixed-strings", no_argument, nullptr, 'F'},
    {"extended-regexp", no_argument, nullptr, 'E'},
    {"basic-regexp", no_argument, nullptr, 'G'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"invert-match", no_argument, nullptr, 'v'},
    {"count", no_argument, nullptr, 'c'},
    {"files-with-matches", no_argument, nullptr, 'l'},
    {"files-without-match", no_argument, nullptr, 'L'},
    {"line-number", no_argument, nullptr, 'n'},
    {"with-filename", no_argument, nullptr, 'H'},
    {"no-filename", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"silent", no_argument, nullptr, 'q'},
    {"no-messages", no_argument, nullptr, 's'},
    {"text", no_argument, nullptr, 'a'},
    {"version", no_argument, nullptr, 'V'},
    {"which", no_argument, nullptr, OPT_WHICH},
    {"encoding", required_argument, nullptr, OPT_ENCODING},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"read-size", required_argument, nullptr, OPT_READ_SIZE},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");

    std::vector<std::string> patterns;  // as given, in the terminal's encoding
    bool have_patterns = false;
    bool fixed = false;
    bool ignore_case = false;
    bool count = false, files_with = false, files_without = false, which = false, quiet = false;
    int with_filename = -1;  // -1: when more than one file is named
    std::string encoding_name = "locale";
    sift::SearchOptions opt;

    // getopt reports a faulty option itself, under the name in argv[0].
    static char program_name[] = "sift";
    argv[0] = program_name;
    for (int c; (c = getopt_long(argc, argv, "e:f:FEGivclLnHhqsaV", LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case 'e':
                add_patterns(&patterns, optarg);
                have_patterns = true;
                break;
            case 'f':
                add_pattern_file(&patterns, optarg);
                have_patterns = true;
                break;
            case 'F': fixed = true; break;
            case 'E': break;  // every pattern is extended already
            case 'G':
                usage_error("-G: basic regular expressions are not supported; every pattern is an extended "
                            "regular expression, as with -E");
            case 'i': ignore_case = true; break;
            case 'v': opt.invert = true; break;
            case 'c': count = true; break;
            case 'l': files_with = true; break;
            case 'L': files_without = true; break;
            case 'n': opt.line_numbers = true; break;
            case 'H': with_filename = 1; break;
            case 'h': with_filename = 0; break;
            case 'q': quiet = true; break;
            case 's': opt.no_messages = true; break;
            case 'a': opt.text = true; break;
            case OPT_WHICH: which = true; break;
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
    std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty()) files.push_back("-");

    if (files_with && files_without) usage_error("-l and -L cannot be combined");
    if (which && (count || files_with || files_without)) usage_error("--which cannot be combined with -c, -l or -L");
    if (which && opt.invert) usage_error("--which cannot be combined with -v");
    if (quiet) {
        opt.output = sift::Output::QUIET;
    } else if (files_with) {
        opt.output = sift::Output::FILES_WITH;
    } else if (files_without) {
        opt.output = sift::Output::FILES_WITHOUT;
    } else if (which) {
        opt.output = sift::Output::WHICH;
    } else if (count) {
        opt.output = sift::Output::COUNT;
    }
    opt.with_filename = with_filename < 0 ? files.size() > 1 : with_filename == 1;

    if (patterns.size() > sift::MAX_PATTERNS) {
        std::fprintf(stderr, "sift: too many patterns: %zu given, but at most %zu can be searched at once\n",
                     patterns.size(), sift::MAX_PATTERNS);
        return EXIT_TROUBLE;
    }

    sift::Encoding encoding;
    if (std::string error; !encoding.open(encoding_name, &error)) {
        std::fprintf(stderr, "sift: --encoding=%s: %s\n", encoding_name.c_str(), error.c_str());
        return EXIT_TROUBLE;
    }

    std::vector<std::string> compiled;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::string cp932;
        if (std::string why; !encoding.to_cp932(patterns[i], &cp932, &why)) {
            std::fprintf(stderr, "sift: pattern %zu '%s' cannot be converted from %s to CP932: %s\n", i + 1,
                         patterns[i].c_str(), encoding.name().c_str(), why.c_str());
            return EXIT_TROUBLE;
        }
        if (cp932.find('\0') != std::string::npos) {
            std::fprintf(stderr, "sift: pattern %zu holds a NUL byte, which the library cannot take\n", i + 1);
            return EXIT_TROUBLE;
        }
        compiled.push_back(fixed ? sift::escape_pattern(cp932) : cp932);
    }

    sift::PatternSet set(std::move(compiled), ignore_case);
    if (const auto failed = set.compile()) {
        std::fprintf(stderr, "sift: pattern %zu '%s': %s\n", failed->index + 1, patterns[failed->index].c_str(),
                     sift::compile_error_text(failed->code, set.pattern(failed->index)).c_str());
        return EXIT_TROUBLE;
    }

    sift::Searcher searcher(set, encoding, opt, patterns);
    for (const std::string& file : files) {
        searcher.search(file);
        if (searcher.done()) break;
    }
    if (opt.debug) {
        std::fflush(stdout);
        std::fprintf(stderr, "sift: debug: total: %llu bytes read, %llu recoveries\n",
                     static_cast<unsigned long long>(searcher.bytes_read()),
                     static_cast<unsigned long long>(searcher.recoveries()));
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "sift: write error: %s\n", std::strerror(errno));
        return EXIT_TROUBLE;
    }
    if (searcher.done()) return EXIT_SELECTED;
    if (searcher.had_error()) return EXIT_TROUBLE;
    return searcher.any_selected() ? EXIT_SELECTED : EXIT_NONE;
}
