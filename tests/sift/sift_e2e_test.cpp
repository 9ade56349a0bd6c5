// End-to-end tests of the sift binary.
//
// Each test runs the binary as a user would: arguments, files in a private
// temporary directory, standard input, a locale in LC_ALL. Texts are written
// as Shift-JIS escapes; patterns a user types on a UTF-8 terminal are UTF-8.
// Where a peer can check the answers (grep in a ja_JP.SJIS locale for the
// syntax both share), it does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    long peak_kib = 0;  // the largest resident set of the process and its children
};

// An address-space limit breaks the sanitizers, which reserve terabytes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The test's private directory, removed when the program ends.
const std::string& work_dir() {
    static const std::string dir = [] {
        std::string tmpl = (fs::path(::testing::TempDir()) / "sift-e2e-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        // The handler runs after this string is destroyed, so it keeps a copy.
        static char copy[4096];
        std::snprintf(copy, sizeof copy, "%s", tmpl.c_str());
        std::atexit([] { std::error_code ec; fs::remove_all(copy, ec); });
        return tmpl;
    }();
    return dir;
}

std::string P(const std::string& name) { return work_dir() + "/" + name; }

std::string make_file(const std::string& name, std::string_view data) {
    write_file(P(name), data);
    return P(name);
}

std::string sample(const std::string& name) { return std::string(SIFT_EXAMPLES) + "/" + name; }

// Runs `program` with `args`, `input` on standard input and LC_ALL=`locale`,
// within `address_space` bytes when that is not 0 (and the build is not
// sanitized).
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                const std::string& locale, rlim_t address_space = 0) {
    static int serial = 0;
    const std::string base = P("run" + std::to_string(serial++));
    write_file(base + ".in", input);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open((base + ".in").c_str(), O_RDONLY);
        const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("LC_ALL", locale.c_str(), 1);
        if (address_space != 0 && !SANITIZED) {
            const struct rlimit limit = {address_space, address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    Outcome r;
    int wstatus = 0;
    struct rusage usage {};
    ::wait4(pid, &wstatus, 0, &usage);
    r.peak_kib = usage.ru_maxrss;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(base + ".out");
    r.err = read_file(base + ".err");
    return r;
}

// Runs `program` with standard input opened on the file `path`.
Outcome run_program_from(const std::string& program, const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" < \"$SIFT_STDIN\"", program};
    sh.insert(sh.end(), args.begin(), args.end());
    ::setenv("SIFT_STDIN", path.c_str(), 1);
    Outcome r = run_program("sh", sh, "", "C.UTF-8");
    ::unsetenv("SIFT_STDIN");
    return r;
}

Outcome sift(const std::vector<std::string>& args, const std::string& input = "",
         const std::string& locale = "C.UTF-8") {
    return run_program(SIFT_BINARY, args, input, locale);
}

std::string iconv_text(const char* from, const char* to, std::string_view text) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* o = out.data();
    size_t o_left = out.size();
    const size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    ::iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "<iconv failed>";
    out.resize(out.size() - o_left);
    return out;
}

std::string utf8(std::string_view sjis) { return iconv_text("CP932", "UTF-8", sjis); }

// The number after `key` in sift's --debug report, or -1.
long long debug_number(const std::string& err, const std::string& key) {
    const size_t at = err.find(key);
    if (at == std::string::npos) return -1;
    size_t start = err.rfind(' ', at - 2);
    start = start == std::string::npos ? 0 : start + 1;
    return std::atoll(err.c_str() + start);
}

bool have_sjis_locale() {
    locale_t loc = ::newlocale(LC_ALL_MASK, "ja_JP.SJIS", nullptr);
    if (loc == nullptr) return false;
    ::freelocale(loc);
    return true;
}

// A deterministic generator, so that every run sees the same texts.
struct Lcg {
    std::uint64_t s;
    std::uint32_t next(std::uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((s >> 33) % n);
    }
};

struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    int status;
    std::string err_has;  // a part of stderr, or "" for an empty stderr
};

void check_cases(const std::vector<Case>& cases, const std::string& locale = "C.UTF-8") {
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) {
            name += '\'';
            name.append(a, 0, 60);
            name += "' ";
        }
        SCOPED_TRACE(name);
        const Outcome r = sift(c.args, c.input, locale);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
    }
}

TEST(SiftOptions, GrepHabits) {
    const std::string a = make_file("a.txt", "apple\nbanana\ncherry\n");
    const std::string b = make_file("b.txt", "date\napple pie\n");
    const std::string c = make_file("c.txt", "fig\n");
    const std::string d = make_file("d.txt", "abc\na.c\nf(x)\na\\b\n");
    const std::string e = make_file("e.txt", "a-x\nx\n");
    const std::string nonl = make_file("nonl.txt", "x\napple");
    const std::string pats = make_file("pats.txt", "cherry\nbanana\n");
    const std::string empty = make_file("empty.txt", "");
    const std::string missing = P("missing.txt");
    const std::string dir = work_dir();
    check_cases({
        // Selection and the exit status.
        {{"apple", a}, "", "apple\n", 0, ""},
        {{"zzz", a}, "", "", 1, ""},
        {{"-v", "a", a}, "", "cherry\n", 0, ""},
        {{"-v", "", a}, "", "", 1, ""},
        {{"-c", "", a}, "", "3\n", 0, ""},
        {{"-i", "APPLE", a}, "", "apple\n", 0, ""},
        {{"-n", "an", a}, "", "2:banana\n", 0, ""},
        {{"apple", nonl}, "", "apple\n", 0, ""},
        // Several patterns: -e, -f, newlines inside one argument.
        {{"-e", "apple", "-e", "cherry", a}, "", "apple\ncherry\n", 0, ""},
        {{"-e", "apple\ncherry", a}, "", "apple\ncherry\n", 0, ""},
        {{"-f", pats, a}, "", "banana\ncherry\n", 0, ""},
        {{"-f", empty, a}, "", "", 1, ""},
        {{"-v", "-f", empty, c}, "", "fig\n", 0, ""},
        // -F takes every pattern literally, in literal mode and in a set.
        {{"a.c", d}, "", "abc\na.c\n", 0, ""},
        {{"-F", "a.c", d}, "", "a.c\n", 0, ""},
        {{"-F", "-e", "a.c", "-e", "f(x)", d}, "", "a.c\nf(x)\n", 0, ""},
        {{"-F", "a\\b", d}, "", "a\\b\n", 0, ""},
        {{"-F", "-e", "(", "-e", "zz", d}, "", "f(x)\n", 0, ""},
        // Counts, file names and file lists.
        {{"-c", "a", a, b}, "", a + ":2\n" + b + ":2\n", 0, ""},
        {{"-c", "-v", "a", a}, "", "1\n", 0, ""},
        {{"-H", "apple", a}, "", a + ":apple\n", 0, ""},
        {{"-h", "apple", a, b}, "", "apple\napple pie\n", 0, ""},
        {{"-Hn", "pie", b}, "", b + ":2:apple pie\n", 0, ""},
        {{"-l", "apple", a, b, c}, "", a + "\n" + b + "\n", 0, ""},
        {{"-l", "-v", "apple", b, c}, "", b + "\n" + c + "\n", 0, ""},
        {{"-L", "apple", a, c}, "", c + "\n", 0, ""},
        {{"-L", "zzz", a}, "", a + "\n", 1, ""},
        {{"-q", "apple", a}, "", "", 0, ""},
        {{"-q", "zzz", a}, "", "", 1, ""},
        // "--" ends the options; "-" and no file read standard input.
        {{"--", "-x", e}, "", "a-x\n", 0, ""},
        {{"apple"}, "x\napple tart\n", "apple tart\n", 0, ""},
        {{"apple", "-", a}, "apple tart\n", "(standard input):apple tart\n" + a + ":apple\n", 0, ""},
        // File errors: named, the other files still searched, exit status 2.
        {{"apple", missing, a}, "", a + ":apple\n", 2, missing + ": No such file or directory"},
        {{"-s", "apple", missing}, "", "", 2, ""},
        {{"-q", "apple", missing, a}, "", "", 0, "No such file"},
        {{"apple", dir}, "", "", 2, dir + ": Is a directory"},
        // Usage errors.
        {{}, "", "", 2, "no pattern given"},
        {{"--bogus", "x", a}, "", "", 2, "Usage:"},
        {{"--which", "-v", "x", a}, "", "", 2, "--which cannot be combined with -v"},
        {{"-l", "-L", "x", a}, "", "", 2, "cannot be combined"},
        // Every pattern is extended: -E changes nothing, -G is refused.
        {{"-E", "-c", "ap+le|cherry", a}, "", "2\n", 0, ""},
        {{"--extended-regexp", "(ban)+ana", a}, "", "banana\n", 0, ""},
        {{"-G", "apple", a}, "", "", 2, "sift: -G: basic regular expressions are not supported"},
        {{"--basic-regexp", "apple", a}, "", "", 2, "basic regular expressions are not supported"},
    });
}

// Standard input, read in pieces through the library's stream, has the lines
// of the same bytes in a file: a final line end adds no empty line, and no
// input has no line at all.
TEST(SiftLines, StreamedInputHasTheLinesOfAText) {
    const std::string empty = make_file("empty-streamed.txt", "");
    check_cases({
        {{"-c", "-v", "b"}, "a\nc", "2\n", 0, ""},
        {{"-c", "^$"}, "\n", "1\n", 0, ""},
        {{"-c", "^$"}, "a\n\n", "1\n", 0, ""},
        // Former bugs.
        {{"-c", "-v", "b"}, "a\n", "1\n", 0, ""},  // counted 2: an empty line after the last
        {{"--read-size=1", "-c", "-v", "b"}, "a\nb\n", "1\n", 0, ""},
        {{"--crlf", "-c", "-v", "b"}, "a\r\n", "1\n", 0, ""},
        {{"-L", "-v", "a"}, "a\n", "(standard input)\n", 1, ""},
        {{"--count-per-pattern", "-e", "^$", "-e", "a"}, "a\n", "2:1:a\n", 0, ""},
        {{"-c", "-v", "b"}, "", "0\n", 1, ""},  // counted 1: no input as one empty line
        {{"-c", "-v", "b", empty}, "", "0\n", 1, ""},
        {{"--count-per-pattern", "-e", "^$"}, "", "", 1, ""},
    });
}

// A faulty option is reported once, by getopt, under the name "sift", and
// followed by the usage lines.
TEST(SiftOptions, FaultyOptionsAreReportedOnce) {
    const std::string usage = "Usage: sift [OPTION]... PATTERNS [FILE]...\nTry 'sift --help' for more information.\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-e"}, "sift: option requires an argument -- 'e'\n"},
        {{"--regexp"}, "sift: option '--regexp' requires an argument\n"},
        {{"--count=3", "a"}, "sift: option '--count' doesn't allow an argument\n"},
        // Former bugs.
        {{"-X", "a"}, "sift: invalid option -- 'X'\n"},  // also "sift: invalid option", and the full path
        {{"--bogus", "a"}, "sift: unrecognized option '--bogus'\n"},
        {{"-P", "a"}, "sift: invalid option -- 'P'\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args[0]);
        const Outcome r = sift(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, message + usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(SiftOptions, VersionAndHelp) {
    const Outcome v = sift({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("sift ", 0), 0u) << v.out;
    const Outcome h = sift({"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char* word : {"Usage:", "--which", "--encoding", "-F", "-E, --extended-regexp", "-G, --basic-regexp",
                             "any number of patterns", "Exit status", "--color", "--crlf", "--file-encoding", "--count-per-pattern",
                             "-j, --threads", "--exclude-dir", "-w, --word-regexp", "-Z, --null", "--label"}) {
        SCOPED_TRACE(word);
        EXPECT_NE(h.out.find(word), std::string::npos);
    }
}

TEST(SiftEncoding, PatternsAndLinesAreConvertedBothWays) {
    const std::string prose = sample("prose.txt");
    const std::string products = sample("products.txt");
    // Line 11 of the prose sample as a UTF-8 terminal shows it.
    std::istringstream lines(read_file(prose));
    std::string line;
    for (int i = 0; i < 11; ++i) std::getline(lines, line);
    const std::string line11 = utf8(line) + "\n";
    ASSERT_EQ(line11.rfind("\xe3\x82\xbd\xe3\x83\x95\xe3\x82\xa1", 0), 0u);  // "ソファ"
    const Outcome r = sift({"-n", "ソファ", prose});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "11:" + line11);
    // The C locale is taken as UTF-8, as most terminals are.
    EXPECT_EQ(sift({"-n", "ソファ", prose}, "", "C").out, r.out);
    // Half-width katakana convert to and fro.
    const Outcome k = sift({"ｶｯﾌﾟ", products});
    EXPECT_EQ(k.out, utf8("D-4001\t\xcf\xb8\xde\xb6\xaf\xcc\xdf \x94\x92 350ml\t980\x89\x7e\n"
                          "D-4002\t\xbf\xb0\xbb\xb0\x95\x74\xb6\xaf\xcc\xdf \x90\xc2\t1,200\x89\x7e\n"));
    // Raw passes Shift-JIS bytes through both ways.
    const Outcome raw = sift({"--encoding=raw", "\x83\x5c\x83\x74\x83\x40", prose});
    EXPECT_EQ(utf8(raw.out), r.out.substr(3));
    // Any encoding iconv knows, here EUC-JP.
    const Outcome euc = sift({"--encoding=EUC-JP", iconv_text("UTF-8", "EUC-JP", "ソファ"), prose});
    EXPECT_EQ(iconv_text("EUC-JP", "UTF-8", euc.out), r.out.substr(3));
    // A Shift-JIS locale needs no conversion.
    if (have_sjis_locale()) {
        EXPECT_EQ(sift({"\x83\x5c\x83\x74\x83\x40", prose}, "", "ja_JP.SJIS").out, raw.out);
    }
}

TEST(SiftEncoding, ConversionErrorsAndUnconvertibleBytes) {
    const std::string f = make_file("bytes.txt", "x\x80y\xa0z\xff w\x82\x20v\xfd\n\x82\xa0ok\n");
    check_cases({
        // Every byte that does not convert is shown, none is dropped.
        {{"y", f}, "", "x\\x80y\\xA0z\\xFF w\\x82 v\\xFD\n", 0, ""},
        {{"--encoding=raw", "y", f}, "", "x\x80y\xa0z\xff w\x82\x20v\xfd\n", 0, ""},
        {{"ok", f}, "", "\xe3\x81\x82ok\n", 0, ""},
        // A pattern that does not convert names itself and the reason.
        {{"-e", "ok", "-e", "caf\xc3\xa9", f}, "", "", 2, "pattern 2 'caf\xc3\xa9' cannot be converted from UTF-8 to CP932: character '\xc3\xa9' (U+00E9) has no code in CP932"},
        {{"a\xffz", f}, "", "", 2, "pattern 1 'a\xffz' cannot be converted from UTF-8 to CP932: byte 0xFF is not valid UTF-8"},
        {{"a\xe3\x81", f}, "", "", 2, "incomplete UTF-8 sequence"},
        {{"--encoding=NO-SUCH-CODE", "x", f}, "", "", 2, "--encoding=NO-SUCH-CODE: cannot convert"},
    });
}

TEST(SiftWhich, PrintsThePatternsThatMatchEachFile) {
    const std::string prose = sample("prose.txt");
    const std::string log = sample("server.log");
    const std::string products = sample("products.txt");
    check_cases({
        {{"--which", "-e", "ユーザー", "-e", "[0-9]+ 件", "-e", "ｶｯﾌﾟ", "-e", "ソファ", "-e", "zzz", prose, log, products},
         "",
         prose + ":4:ソファ\n" + log + ":1:ユーザー\n" + log + ":2:[0-9]+ 件\n" + products + ":3:ｶｯﾌﾟ\n",
         0,
         ""},
        {{"--which", "-e", "町", "-e", "^$", "-e", "ERROR", prose}, "", "1:町\n2:^$\n", 0, ""},
        {{"--which", "-i", "-e", "error", "-e", "^2024.*(warn|info) ", log}, "", "1:error\n2:^2024.*(warn|info) \n", 0, ""},
        {{"--which", "-F", "-e", "#10234", "-e", "(timeout", "-e", "a.b", log}, "", "1:#10234\n2:(timeout\n", 0, ""},
        {{"--which", "zzz", prose}, "", "", 1, ""},
        {{"--which", "-H", "町", prose}, "", prose + ":1:町\n", 0, ""},
    });
}

TEST(SiftErrors, CompileErrorsNameThePatternAndTheFault) {
    const std::string f = make_file("plain.txt", "abc\n");
    std::string deep(600, '(');
    deep += "a" + std::string(600, ')');
    std::string wide = "[";  // 600 distinct double-byte members: more class entries than a set holds
    for (int i = 0; i < 600; ++i) {
        wide += static_cast<char>(0x88 + i / 150);
        wide += static_cast<char>(0x40 + i % 150 + (i % 150 >= 0x3f ? 1 : 0));
    }
    wide += "]";
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back("-e");
        seventeen.push_back("p" + std::to_string(i));
    }
    seventeen.push_back(f);
    check_cases({
        {{"(ab", f}, "", "", 2, "pattern 1 '(ab': unbalanced parenthesis"},
        {{"-e", "x", "-e", "[abc", f}, "", "", 2, "pattern 2 '[abc': unclosed bracket expression"},
        {{"-F", "a)", f}, "", "", 1, ""},
        {{"-e", "a", "-e", "*a", f}, "", "", 2, "pattern 2 '*a': syntax error: '*' has nothing before it to repeat"},
        {{"a|(\\*|[*]|?)", f}, "", "", 2, "syntax error: '?' has nothing before it to repeat"},
        {{"--encoding=raw", "\x83*(+", f}, "", "", 2, "syntax error: '+' has nothing before it to repeat"},
        // Former bugs.
        {{"*a", f}, "", "", 2, "pattern 1 '*a': syntax error: '*' has nothing before it to repeat"},  // cited ')'
        // A ")" that closes no group is an ordinary character, as grep -E reads it.
        {{"a)*", f}, "", "abc\n", 0, ""},
        {{"-e", "x", "-e", "a)", f}, "", "", 1, ""},
        {{"-c", "-e", "a)", "-e", "a)b", "-e", "a.)", "-e", "(a)|c)", f}, "", "1\n", 0, ""},
        {{"a)", "-"}, "xa)y\n(a)\nab\n", "xa)y\n(a)\n", 0, ""},
        {{"-x", "a)", "-"}, "xa)y\na)\n", "a)\n", 0, ""},
        {{"-ow", "\\(a\\)|a))", "-"}, "(a) a))\n", "(a)\na))\n", 0, ""},
        {{"--encoding=raw", "-o", "\x83\x5c)", "-"}, "\x83\x5c)\n", "\x83\x5c)\n", 0, ""},  // a trail byte ")" is no ")"
        {{deep, f}, "", "", 2, "pattern too complex"},
        {{"a.*" + std::string(40000, 'b'), f}, "", "", 2, "pattern too long"},
        {{"--encoding=raw", wide, f}, "", "", 2, "more than 511 class entries"},
        {seventeen, "", "", 1, ""},  // any number of patterns
        // Sixteen are fine, and -F makes the faulty ones plain.
        {{"-F", "-e", "(ab", "-e", "[abc", "-e", "a)", "-e", "*a", f}, "", "", 1, ""},
    });
    std::vector<std::string> sixteen(seventeen.begin() + 2, seventeen.end());
    EXPECT_EQ(sift(sixteen).status, 1);
}

TEST(SiftBinary, NulBytesAreSearchedPastAndReported) {
    const std::string n = make_file("nul.bin", std::string("abc\0def\nxyz\n", 12));
    check_cases({
        {{"def", n}, "", "", 0, n + ": binary file matches"},
        {{"zzz", n}, "", "", 1, ""},
        {{"-c", "def", n}, "", "1\n", 0, ""},
        // A NUL is an ordinary character: "." matches it, and it ends no line.
        {{"-c", "^def", n}, "", "0\n", 1, ""},
        {{"-c", "c.d", n}, "", "1\n", 0, ""},
        {{"-c", "^abc.def$", n}, "", "1\n", 0, ""},
        {{"-c", "c[^x]d", n}, "", "1\n", 0, ""},
        {{"-I", "-c", "def", n}, "", "0\n", 1, ""},
        {{"-I", "def", n}, "", "", 1, ""},
        {{"-I", "-L", "def", n}, "", n + "\n", 1, ""},
        {{"-a", "-o", "c.d", n}, "", std::string("c\0d\n", 4), 0, ""},
        {{"-n", "xyz", n}, "", "", 0, "binary file matches"},
        {{"-a", "def", n}, "", std::string("abc\0def\n", 8), 0, ""},
        {{"-l", "def", n}, "", n + "\n", 0, ""},
        {{"--which", "-e", "abc", "-e", "def", "-e", "xyz", "-e", "q", n}, "", "1:abc\n2:def\n3:xyz\n", 0, ""},
    });
}

// Writes `parts` to `path`; a part that is a number of bytes, not text, is
// left as a hole of that many NULs (a sparse file where the file system
// allows), or written out as NULs when `dense`.
struct Part {
    std::string text;
    std::size_t nuls = 0;
};
std::string make_nul_file(const std::string& name, const std::vector<Part>& parts, bool dense) {
    const std::string path = P(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    const std::string zeros(1 << 16, '\0');
    off_t size = 0;
    for (const Part& p : parts) {
        if (!dense && p.nuls != 0) {
            size += static_cast<off_t>(p.nuls);
            EXPECT_EQ(::lseek(fd, size, SEEK_SET), size);
            continue;
        }
        std::string_view data = p.text;
        for (std::size_t left = p.nuls; left > 0 || !data.empty();) {
            if (data.empty()) {
                data = std::string_view(zeros).substr(0, std::min(left, zeros.size()));
                left -= data.size();
            }
            const ssize_t w = ::write(fd, data.data(), data.size());
            EXPECT_GT(w, 0);
            if (w <= 0) break;
            data.remove_prefix(static_cast<std::size_t>(w));
            size += w;
        }
    }
    EXPECT_EQ(::ftruncate(fd, size), 0);  // a final hole
    ::close(fd);
    return path;
}

// A run of NUL bytes is matched as it is read and never held: sift stays in
// a few MiB on runs of NULs from a pipe (every byte read), on a sparse file
// of 1 GiB (holes passed over), and on the endless /dev/zero. The peak memory
// is checked; an address-space limit that a held gigabyte cannot fit ends a
// run that holds the NULs early.
TEST(SiftMemory, RunsOfNulBytesAreNotHeld) {
    constexpr std::size_t PIPE_RUN = 64u << 20;
    constexpr std::size_t FILE_RUN = 512u << 20;
    constexpr rlim_t LIMIT = 512u << 20;
    // ThreadSanitizer's shadow of the pages searched counts in the peak.
    constexpr long PEAK_KIB = (SANITIZED ? 96 : 64) * 1024;
    const std::string sparse = make_nul_file("sparse.bin", {{"one\n"}, {"", FILE_RUN}, {"two a\n"}, {"", FILE_RUN}}, false);
    // The same lines through a pipe, with shorter runs.
    const std::string run = " head -c " + std::to_string(PIPE_RUN) + " /dev/zero;";
    const std::string pipe = "{ printf 'one\\n';" + run + " printf 'two a\\n';" + run + " } | \"$0\" \"$@\"";
    struct MemoryCase {
        std::vector<std::string> args;
        std::string out;  // "NAME" stands for the file's name
        int status;
        std::string err_has;
    };
    const MemoryCase cases[] = {
        {{"-c", "a"}, "1\n", 0, ""},
        {{"-c", "-v", "a"}, "2\n", 0, ""},
        {{"-c", "^two"}, "0\n", 1, ""},   // a NUL is an ordinary character: "two" follows NULs
        {{"-c", "two a$"}, "1\n", 0, ""},
        {{"-c", "^$"}, "0\n", 1, ""},     // no line is empty
        {{"-c", "zz"}, "0\n", 1, ""},
        {{"--which", "-e", "zz", "-e", "a", "-e", "^$", "-e", "^one$"}, "2:a\n4:^one$\n", 0, ""},
        {{"-L", "zz"}, "NAME\n", 1, ""},
        {{"-n", "two"}, "", 0, "binary file matches"},
    };
    for (const MemoryCase& c : cases) {
        for (const bool from_pipe : {false, true}) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + (from_pipe ? " pipe" : " sparse file"));
            std::vector<std::string> args = {"-c", pipe, SIFT_BINARY};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (!from_pipe) args.push_back(sparse);
            const Outcome r = run_program("sh", args, "", "C.UTF-8", LIMIT);
            std::string out = c.out;
            if (const std::size_t at = out.find("NAME"); at != std::string::npos)
                out.replace(at, 4, from_pipe ? "(standard input)" : sparse);
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(r.status, c.status);
            if (c.err_has.empty()) {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
            }
            EXPECT_LT(r.peak_kib, PEAK_KIB);
        }
    }
    // /dev/zero never ends: counting on it for a second must not grow.
    const Outcome z = run_program("timeout", {"1", SIFT_BINARY, "-c", "a", "/dev/zero"}, "", "C.UTF-8", LIMIT);
    EXPECT_EQ(z.status, 124) << z.err;  // stopped by timeout, not by the limit
    EXPECT_LT(z.peak_kib, PEAK_KIB);
}

// Memory that runs out (an address-space limit too small for every thread's
// stack and buffers) gives the right answer or status 2 with a message on
// stderr: never an abort, and never "no match" for an answer that was lost.
TEST(SiftMemory, RunningOutIsReported) {
    if (SANITIZED) GTEST_SKIP() << "an address-space limit breaks the sanitizers";
    const std::string sparse = make_nul_file("sparse-oom.bin", {{"one\n"}, {"", 64u << 20}, {"two a\n"}}, false);
    for (const rlim_t limit : {rlim_t{40u << 20}, rlim_t{64u << 20}, rlim_t{96u << 20}, rlim_t{160u << 20}}) {
        for (const char* j : {"-j1", "-j16"}) {
            for (const std::vector<std::string>& args :
                 std::vector<std::vector<std::string>>{{"-n", "two"}, {"-c", "a"}, {"--which", "-e", "a", "-e", "zz"}}) {
                SCOPED_TRACE(std::to_string(limit >> 20) + " MiB " + j + " " + args[0]);
                std::vector<std::string> a = {j};
                a.insert(a.end(), args.begin(), args.end());
                a.push_back(sparse);
                const Outcome r = run_program(SIFT_BINARY, a, "", "C.UTF-8", limit);
                if (r.status == 2) {
                    EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
                    continue;
                }
                EXPECT_EQ(r.status, 0) << r.err;
                if (args[0] == "-n") {
                    EXPECT_EQ(r.err, "sift: " + sparse + ": binary file matches\n");
                } else {
                    EXPECT_EQ(r.out, args[0] == "-c" ? "1\n" : "1:a\n");
                }
            }
        }
    }
}

// A pipe is decided on its first read, which may be short: a NUL that comes
// in a later read within the first 64 KiB makes it binary all the same, so
// its lines are not printed (the 64 MiB line of NULs above was printed, and
// held whole, when the writer was slow to follow its first line).
TEST(SiftBinary, ANulInALaterReadOfAPipe) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"-n", "two"}, "", 0, "sift: (standard input): binary file matches\n"},
        {{"-n", "one"}, "1:one\n", 0, ""},  // printed before the NUL came
        {{"-c", "two"}, "1\n", 0, ""},
        {{"-I", "two"}, "", 1, ""},
        {{"-a", "-n", "two"}, std::string("2:x\0y two a\n", 12), 0, ""},
    };
    const std::string pipe = "{ printf 'one\\n'; sleep 0.3; printf 'x\\000y two a\\n'; } | \"$0\" \"$@\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"-c", pipe, SIFT_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run_program("sh", args, "", "C.UTF-8");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// A line larger than the memory there is is counted all the same: what the
// output does not print is never held.
TEST(SiftMemory, ALineLargerThanMemoryIsCountedInBoundedMemory) {
    if (SANITIZED) GTEST_SKIP() << "an address-space limit breaks the sanitizers";
    const std::string other = make_file("small.txt", "a\n");
    for (const char* pattern : {"a", "x$", "^x+$"}) {
        SCOPED_TRACE(pattern);
        const std::string script = "{ head -c 268435456 /dev/zero | tr '\\000' x; echo; } | \"$0\" -c \"$2\" - \"$1\"";
        const Outcome r = run_program("sh", {"-c", script, SIFT_BINARY, other, pattern}, "", "C.UTF-8", 128u << 20);
        const bool a = std::string(pattern) == "a";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("(standard input):") + (a ? "0" : "1") + "\n" + other + ":" + (a ? "1" : "0") + "\n");
    }
}

// -w and -v -w decide a line whose bytes the stream no longer holds (longer
// than a quarter of the scratch budget) by the whole-word forms of the
// patterns, as they decide a short one.
TEST(SiftMemory, WholeWordsOnALineTooLongToHold) {
    const std::string line(16u << 20, 'x');
    const std::string input = "a x b\n" + line + "\n" + line + " y\nxx\n";
    struct WordCase {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const WordCase cases[] = {
        {{"-c", "-w", "x+"}, "4\n", 0},
        {{"-c", "-w", "y"}, "1\n", 0},
        {{"-c", "-w", "^x+ y$"}, "1\n", 0},
        // Former bugs: a long line counted as a match without -w, and -v -w
        // fell back to -v with a warning.
        {{"-c", "-w", "x"}, "1\n", 0},
        {{"-c", "-v", "-w", "x"}, "3\n", 0},
        {{"-c", "-v", "-w", "y"}, "3\n", 0},
        {{"-c", "-v", "-w", "x+"}, "0\n", 1},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const Outcome r = sift(c.args, input);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
    }
}

// A hole of a sparse file gives the answers of the NULs it reads as.
TEST(SiftBinary, HolesAnswerAsWrittenNuls) {
    const std::vector<Part> parts = {
        {"a\nb"}, {"", 1 << 20}, {"\x82\xa0" "b\nx"}, {"", 70000}, {"\n\x83\x5c"}, {"", 8192}, {"c\x82"}, {"", 3 << 20}};
    const std::string dense = make_nul_file("dense.bin", parts, true);
    const std::string sparse = make_nul_file("holes.bin", parts, false);
    const std::vector<std::vector<std::string>> modes = {
        {"-c", "b"}, {"-c", "-v", "^x"}, {"-c", "^$"}, {"-c", "^\x82\xa0" "b$"}, {"-n", "-a", "x"},
        {"--which", "-e", "^c", "-e", "^$", "-e", "b$", "-e", "zz"}, {"-L", "zz"}, {"-n", "c"},
    };
    for (const auto& mode : modes) {
        for (const char* size : {"--read-size=4096", "--read-size=1048576"}) {
            SCOPED_TRACE(mode[0] + " " + mode[mode.size() - 1] + " " + size);
            std::vector<std::string> args = {"--encoding=raw", "-H", size};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back(dense);
            const Outcome want = sift(args);
            args.back() = sparse;
            const Outcome got = sift(args);
            std::string out = want.out, err = want.err;
            for (std::string* s : {&out, &err}) {
                for (std::size_t at; (at = s->find(dense)) != std::string::npos;) s->replace(at, dense.size(), sparse);
            }
            EXPECT_EQ(got.out, out);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.err, err);
            // Standard input a byte into the file is read, not mapped: the
            // holes are passed over in the reads too.
            if (mode[0] == "-n") continue;  // lines printed are never streamed
            args.pop_back();
            args.erase(args.begin() + 1);  // no -H: the name is "(standard input)"
            const std::string skip_one = "dd bs=1 count=1 status=none >/dev/null; exec \"$0\" \"$@\"";
            std::vector<std::string> sh = {"-c", skip_one, SIFT_BINARY};
            sh.insert(sh.end(), args.begin(), args.end());
            const Outcome read_dense = run_program_from("sh", sh, dense);
            const Outcome read_sparse = run_program_from("sh", sh, sparse);
            EXPECT_EQ(read_sparse.out, read_dense.out);
            EXPECT_EQ(read_sparse.status, read_dense.status);
            EXPECT_EQ(read_sparse.err, read_dense.err);
        }
    }
}

// Every 0x0A ends a line, also right after a lead byte (as grep has it): the
// lead byte is then a character of its own.
TEST(SiftLines, ANewlineAfterALeadByteEndsTheLine) {
    const std::string pair = make_file("pair.txt", "a\x82\nb\nc\n");     // lines "a\x82", "b" and "c"
    const std::string two = make_file("two.txt", "\x82\x82\nX\n");      // one character, then a line end
    const std::string lone = make_file("lone.txt", "a\x82");            // a lead byte at the end
    const std::string nul = make_file("leadnul.txt", std::string("\x82\0\nX\n", 5));
    check_cases({
        {{"-c", "", pair}, "", "3\n", 0, ""},
        {{"--encoding=raw", "-n", "b", pair}, "", "2:b\n", 0, ""},
        {{"-c", "^b", pair}, "", "1\n", 0, ""},
        {{"-c", "a.$", pair}, "", "1\n", 0, ""},
        {{"--which", "-e", "^b", "-e", "^c", "-e", "a", pair}, "", "1:^b\n2:^c\n3:a\n", 0, ""},
        {{"-c", "^X", two}, "", "1\n", 0, ""},
        {{"-c", "", two}, "", "2\n", 0, ""},
        {{"-c", "a", lone}, "", "1\n", 0, ""},
        {{"-c", "", nul}, "", "2\n", 0, ""},
        {{"-c", "^X", nul}, "", "1\n", 0, ""},
    });
}

// A text of lines made of pieces that stress the line ends: double-byte
// characters whose second byte is 0x5C or a letter, lead bytes before a
// newline, runs of lead-class bytes, half-width katakana, NULs.
std::string stress_text(std::uint64_t seed, int pieces) {
    static const char* const parts[] = {"a", "b", "\x82\xa0", "\x83\x5c", "\x83\x61", "\x82\n", "\x81\x81",
                                        "\n", "\n", "\xb6", "\x95\x5c", "x", "\x81\x81\x81"};
    Lcg g{seed};
    std::string t;
    for (int i = 0; i < pieces; ++i) t += parts[g.next(std::size(parts))];
    return t;
}

TEST(SiftPieces, SmallReadsGiveTheSameAnswersAsOneText) {
    std::vector<std::string> files = {sample("prose.txt"), sample("server.log"), sample("products.txt")};
    files.push_back(make_file("stress1.txt", stress_text(1, 3000)));
    files.push_back(make_file("stress2.txt", stress_text(2, 3000) + std::string(1, '\0') + stress_text(3, 500)));
    // Runs of NULs of every length up to 40, after lead bytes and line ends too.
    std::string nuls = stress_text(4, 2000);
    Lcg g{5};
    for (std::size_t at = 0; at < nuls.size(); at += 1 + g.next(60)) nuls.insert(at, 1 + g.next(40), '\0');
    files.push_back(make_file("stress3.txt", nuls + std::string(3, '\0')));
    const std::vector<std::vector<std::string>> modes = {
        {"-n", "-a", "-e", "\x82\xa0", "-e", "a$", "-e", "^b"},
        {"-c", "-e", "\x83\x5c.", "-e", "^\x82\xa0"},
        {"-c", "-v", "x"},
        {"--which", "-e", "\x83\x5c\x83\x5c", "-e", "ab", "-e", "^\x81\x81", "-e", "a\\\\", "-e", "zz", "-e", "\x82\xa0$"},
        {"--which", "-e", "\x92\xac", "-e", "\x83\x86\x81\x5b\x83\x55\x81\x5b", "-e", "^$", "-e", "[0-9]+\x89\x7e$"},
        {"-l", "\x82\xa0" "b"},
        {"-L", "\x83\x61\x83\x61"},
    };
    for (const auto& mode : modes) {
        for (const std::string& file : files) {
            std::vector<std::string> args = {"--encoding=raw", "-H"};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back(file);
            const Outcome whole = sift(args);
            SCOPED_TRACE(mode[0] + " " + mode[mode.size() - 1] + " " + file);
            for (const char* size : {"1", "2", "3", "5", "64", "1000"}) {
                SCOPED_TRACE(size);
                std::vector<std::string> small = args;
                small.insert(small.begin(), std::string("--read-size=") + size);
                const Outcome r = sift(small);
                EXPECT_EQ(r.out, whole.out);
                EXPECT_EQ(r.status, whole.status);
                EXPECT_EQ(r.err, whole.err);
            }
        }
    }
    // The pieces really were several texts.
    const Outcome r = sift({"--which", "--debug", "--read-size=64", "--encoding=raw", "zz", files[3]});
    EXPECT_GT(debug_number(r.err, "texts"), 10) << r.err;
}

// A regular file whose lines are counted is read in pieces rather than
// mapped: its answers are those of the mapping (which --read-size keeps),
// for a NUL past the first read, a line longer than the pieces hold, a
// UTF-8 file and CR LF lines.
TEST(SiftPieces, CountedFilesAnswerAsMapped) {
    const std::string text = stress_text(6, 200000);
    const std::string files[] = {
        make_file("counted.txt", text),
        make_file("late-nul.txt", text.substr(0, 30000) + std::string(1, '\0') + text),
        make_file("long-line.txt", text + std::string(9u << 20, 'a') + "b\n" + text + "ab"),
        make_file("counted-utf8.txt", iconv_text("CP932", "UTF-8", "\x82\xa0" "b\n") + std::string(70000, 'x') + "\n" + text),
        make_file("counted-crlf.txt", std::string(300000, 'a') + "\r\nab\r\n" + text),
    };
    const std::vector<std::vector<std::string>> modes = {
        {"-c", "-e", "\x83\x5c.", "-e", "^\x82\xa0"},
        {"-c", "-v", "a"},
        {"-c", "-w", "a+b"},
        {"-c", "-I", "b"},
        {"-c", "--crlf", "b$"},
        {"--count-per-pattern", "-e", "ab", "-e", "^b", "-e", "a"},
    };
    for (const auto& mode : modes) {
        for (const std::string& file : files) {
            std::vector<std::string> args = {"--encoding=raw", "-j1"};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back(file);
            SCOPED_TRACE(mode[0] + " " + mode[1] + " " + file);
            const Outcome read = sift(args);
            args.insert(args.begin(), "--read-size=4194304");
            const Outcome mapped = sift(args);
            EXPECT_EQ(read.out, mapped.out);
            EXPECT_EQ(read.status, mapped.status);
            EXPECT_EQ(read.err, mapped.err);
        }
    }
}

TEST(SiftEarlyExit, WholeFileAnswersStopReadingWhenComplete) {
    std::string big = "first needle \x82\xa0 here\n";
    while (big.size() < (8u << 20)) big += "filler line without the word, \x83\x5c\x83\x5c\x83\x5c 0123456789\n";
    big += "last line: haystack\n";
    const std::string f = make_file("big.txt", big);
    struct EarlyCase {
        std::vector<std::string> args;
        std::string out;
        bool early;
    };
    const EarlyCase cases[] = {
        {{"-l", "needle"}, f + "\n", true},
        {{"-q", "ne+dle"}, "", true},
        {{"-L", "needle"}, "", true},
        {{"--which", "-e", "needle", "-e", "\x82\xa0 h"}, "1:needle\n2:\x82\xa0 h\n", true},
        // A pattern found only at the end, or one never found, needs the whole file.
        {{"--which", "-e", "needle", "-e", "haystack"}, "1:needle\n2:haystack\n", false},
        {{"-l", "haystack"}, f + "\n", false},
        {{"-c", "needle"}, "1\n", false},
    };
    for (const EarlyCase& c : cases) {
        for (const bool from_stdin : {false, true}) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + (from_stdin ? " stdin" : " file"));
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), {"--debug", "--encoding=raw"});
            args.push_back(from_stdin ? "-" : f);
            const Outcome r = sift(args, from_stdin ? big : "");
            std::string out = c.out;
            if (from_stdin && out == f + "\n") out = "(standard input)\n";
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(r.status, 0);
            const long long read = debug_number(r.err, "bytes read");
            if (c.early) {
                EXPECT_GT(read, 0) << r.err;
                EXPECT_LE(read, 64 * 1024) << r.err;
            } else {
                EXPECT_EQ(read, static_cast<long long>(big.size())) << r.err;
            }
        }
    }
}

TEST(SiftEarlyExit, StandardInputIsStreamed) {
    // A pipe that could deliver 100 MB: sift answers from what arrived first
    // and stops reading, in whole-file mode and in line mode.
    for (const char* options : {"-l --debug needle", "-q --debug needle", "-l -v --debug zzz", "-q --debug -e zzz -e line"}) {
        SCOPED_TRACE(options);
        const std::string script =
            std::string("yes 'a needle in a line' | head -c 100000000 | \"$0\" ") + options;
        const Outcome r = run_program("sh", {"-c", script, SIFT_BINARY}, "", "C.UTF-8");
        EXPECT_EQ(r.status, 0) << r.err;
        const long long read = debug_number(r.err, "bytes read");
        EXPECT_GT(read, 0) << r.err;
        EXPECT_LE(read, 64 * 1024) << r.err;
    }
}

// A set of 16 small patterns over a small alphabet: each short line fits a
// fresh automaton, but the lines together need far more states and list
// slots than the library has, so sift has to recover again and again.
struct ExhaustingSet {
    std::vector<std::string> patterns = {
        "ab", "c[de]f", "\x82\xa0\x82\xa2", "g.h", "\x83\x5c\xb6", "(ba|ca)d", "\x82\xa4+\x82\xa6", "h[^ ]a",
        "\xb7\xb6", "e\x82\xa0", "^a", "d$", "fg?c", "\x82\xa8.\x82\xa2", "  ", "hh"};
    std::string text;
    ExhaustingSet() {
        std::vector<std::string> alphabet;
        for (char c = 'a'; c <= 'h'; ++c) alphabet.push_back(std::string(1, c));
        for (int k = 0; k < 8; ++k) alphabet.push_back(std::string{'\x82', static_cast<char>(0xa0 + 2 * k)});
        for (const char* s : {"\xb6", "\xb7", "\x83\x5c", " "}) alphabet.push_back(s);
        Lcg g{42};
        for (int line = 0; line < 3000; ++line) {
            const std::uint32_t len = 1 + g.next(12);
            for (std::uint32_t i = 0; i < len; ++i) text += alphabet[g.next(static_cast<std::uint32_t>(alphabet.size()))];
            text += '\n';
        }
    }
    std::vector<std::string> args() const {
        std::vector<std::string> a;
        for (const std::string& p : patterns) {
            a.push_back("-e");
            a.push_back(p);
        }
        return a;
    }
};

TEST(SiftRecovery, ExhaustedSetAgreesWithThePatternsOneAtATime) {
    const ExhaustingSet set;
    const std::string f = make_file("exhaust.txt", set.text);
    std::vector<std::string> base = {"--encoding=raw", "--debug"};

    // One at a time: the lines each pattern selects.
    std::set<std::string> union_lines;
    std::string which_expected;
    for (std::size_t k = 0; k < set.patterns.size(); ++k) {
        const Outcome one = sift({"--encoding=raw", "-n", "-e", set.patterns[k], f});
        ASSERT_NE(one.status, 2) << one.err;
        std::istringstream lines(one.out);
        for (std::string line; std::getline(lines, line);) union_lines.insert(line);
        if (!one.out.empty()) which_expected += std::to_string(k + 1) + ":" + set.patterns[k] + "\n";
    }
    std::string union_count = std::to_string(union_lines.size()) + "\n";

    // The set in line mode: the same lines.
    std::vector<std::string> args = base;
    args.push_back("-n");
    for (const std::string& a : set.args()) args.push_back(a);
    args.push_back(f);
    const Outcome lines = sift(args);
    EXPECT_EQ(lines.status, 0);
    std::set<std::string> set_lines;
    std::istringstream in(lines.out);
    for (std::string line; std::getline(in, line);) set_lines.insert(line);
    EXPECT_EQ(set_lines, union_lines);
    EXPECT_EQ(lines.err.find("not searched"), std::string::npos) << lines.err;

    args[2] = "-c";
    EXPECT_EQ(sift(args).out, union_count);

    // The set in whole-file mode, in pieces of several sizes.
    for (const char* size : {"--read-size=100", "--read-size=4096", "--read-size=1048576"}) {
        SCOPED_TRACE(size);
        args[2] = "--which";
        args.insert(args.begin(), size);
        const Outcome which = sift(args);
        args.erase(args.begin());
        EXPECT_EQ(which.out, which_expected);
        EXPECT_EQ(which.status, 0);
        EXPECT_EQ(which.err.find("not searched"), std::string::npos) << which.err;
    }

    // (grep in a ja_JP.SJIS locale is no reference here: grep 3.8 misses
    // "\x82\xa8.\x82\xa2" in "\x82\xa8\x82\xa8\x82\xa8\x82\xa2", resuming a failed
    // attempt on the second byte of a character.)
}

// A line whose automaton would outgrow a small fixed table is searched like
// any other.
TEST(SiftRecovery, ALineWithManyStatesIsSearched) {
    Lcg g{7};
    std::string huge;
    for (int i = 0; i < 5000; ++i) huge += g.next(2) ? 'a' : 'b';
    const std::string f = make_file("hugeline.txt", "aabbabab\n" + huge + "\nbabbbbba\nbbbbbbbb\n");
    const std::string other = make_file("other.txt", "xaaaaaaa\n");
    const std::string pattern = "a[ab][ab][ab][ab][ab][ab]";
    check_cases({
        {{"-n", pattern, f, other}, "", f + ":1:aabbabab\n" + f + ":2:" + huge + "\n" + f + ":3:babbbbba\n" + other + ":1:xaaaaaaa\n", 0, ""},
        {{"-c", pattern, f}, "", "3\n", 0, ""},
        {{"-c", "-v", pattern, f}, "", "1\n", 0, ""},
        {{"--which", "-e", "zz", "-e", pattern, f}, "", "2:" + pattern + "\n", 0, ""},
        {{"--read-size=3", "--which", "-e", "zz", "-e", pattern, f}, "", "2:" + pattern + "\n", 0, ""},
        {{"-L", pattern, f}, "", "", 0, ""},  // answered by line 1, before line 2 is read
        {{"-q", pattern, f}, "", "", 0, ""},
    });
}

// Per-line counts agree with grep -E -c in a Shift-JIS locale, for patterns
// in the syntax both share, on every sample.
TEST(SiftGrepAgreement, CountsOnTheSamples) {
    if (!have_sjis_locale()) {
        if (std::getenv("SIFT_REQUIRE_SJIS_LOCALE") != nullptr) FAIL() << "the ja_JP.SJIS locale is missing";
        GTEST_SKIP() << "no ja_JP.SJIS locale; run: localedef -f SHIFT_JIS -i ja_JP ja_JP.SJIS";
    }
    const char* const patterns[] = {
        "\x92\xac",                                  // 町
        "\x83\x5c",                                  // ソ: second byte 0x5C
        "\x95\x5c|\x94\x5c",                         // 表|能
        "\x81\x5b",                                  // ー: second byte "["
        "\x81\x5b+",
        ".\x81\x5b.",
        "^2024.*ERROR",
        "[0-9]+ \x8c\x8f",                           // [0-9]+ 件
        "(\x83\x8d\x83\x4f\x83\x43\x83\x93|\x83\x8d\x83\x4f\x83\x41\x83\x45\x83\x67)",  // (ログイン|ログアウト)
        "^$",
        "\x81\x42$",                                 // 。$
        "[\x81\x41\x81\x42]$",                       // [、。]$
        "^\x81\x40",                                 // ^　 (full-width space)
        "\xba\xb0\xcb\xb0.*\x89\x7e$",               // ｺｰﾋｰ.*円$
        "\xc3\xa8\xb0|\x92\x83",                     // ﾃｨｰ|茶
        "\xcc\xde",                                  // ﾌﾞ
        "[\xb1-\xdd]+",                              // [ｱ-ﾝ]+
        "[\x83\x40-\x83\x96]+",                      // [ァ-ヶ]+
        "[\x83\x5c\x95\x5c\x94\x5c]",                // [ソ表能]
        "^[A-D]-[0-9]+",
        "^[^#]",
        "(ERROR|WARN) +[^ ]+",
        "\\.",
        "[.]",
        ".",
        "^.?$",
        "zzz",
    };
    const std::string files[] = {sample("prose.txt"), sample("server.log"), sample("products.txt")};
    for (const char* p : patterns) {
        for (const std::string& f : files) {
            for (const bool ignore_case : {false, true}) {
                SCOPED_TRACE(std::string(p) + " " + f + (ignore_case ? " -i" : ""));
                std::vector<std::string> args = {"-c", "-e", p, f};
                if (ignore_case) args.insert(args.begin(), "-i");
                std::vector<std::string> grep_args = args;
                grep_args.insert(grep_args.begin(), "-E");
                const Outcome g = run_program("grep", grep_args, "", "ja_JP.SJIS");
                ASSERT_NE(g.status, 2) << g.err;
                const Outcome s = sift(args, "", "ja_JP.SJIS");
                EXPECT_EQ(s.out, g.out);
                EXPECT_EQ(s.status, g.status);
            }
        }
    }
    // Case folding on ASCII words.
    for (const char* p : {"info", "Error", "ML", "g\t"}) {
        SCOPED_TRACE(p);
        const std::string f = sample(std::string(p) == "info" || std::string(p) == "Error" ? "server.log" : "products.txt");
        EXPECT_EQ(sift({"-i", "-c", p, f}, "", "ja_JP.SJIS").out,
                  run_program("grep", {"-i", "-c", p, f}, "", "ja_JP.SJIS").out);
    }
}

}  // namespace

namespace {

// Runs sift and grep -E with the same arguments in ja_JP.SJIS (or the given
// locale) and expects the same output and exit status.
void expect_as_grep(const std::vector<std::vector<std::string>>& cases, const std::vector<std::string>& files,
                    const std::string& locale = "ja_JP.SJIS") {
    for (const auto& c : cases) {
        for (const std::string& f : files) {
            std::string name;
            for (const std::string& a : c) name += "'" + a + "' ";
            SCOPED_TRACE(name + f);
            std::vector<std::string> args = c;
            if (!f.empty()) args.push_back(f);
            std::vector<std::string> grep_args = args;
            grep_args.insert(grep_args.begin(), "-E");
            const Outcome g = run_program("grep", grep_args, "", locale);
            const Outcome s = sift(args, "", locale);
            EXPECT_EQ(s.out, g.out);
            EXPECT_EQ(s.status, g.status);
        }
    }
}

bool need_sjis_locale() {
    if (have_sjis_locale()) return true;
    if (std::getenv("SIFT_REQUIRE_SJIS_LOCALE") != nullptr) ADD_FAILURE() << "the ja_JP.SJIS locale is missing";
    return false;
}

}  // namespace

// grep's everyday flags, alone and in the pairs that interact, against grep
// in a Shift-JIS locale on the samples and a fixture of word edges.
TEST(SiftGrepAgreement, EverydayFlags) {
    if (!need_sjis_locale()) GTEST_SKIP() << "no ja_JP.SJIS locale";
    const std::string words = make_file(
        "words.txt",
        "ERROR ERRORS xERROR ERROR_1 (ERROR)\n"
        "\x83\x5c\x83\x74\x83\x40 \x83\x5c\x83\x74\x83\x40\x8f\xe3 \x81\x75\x83\x5c\x83\x74\x83\x40\x81\x76\n"  // ソファ ソファ上 「ソファ」
        "\xba\xb0\xcb\xb0\x81\x40\xba\xb0\xcb\xb0\x92\x83\n"            // ｺｰﾋｰ　ｺｰﾋｰ茶
        "ab abc abcd, abc_ ab\n"
        "\n"
        "1 22 333 4444\n");
    const std::vector<std::string> files = {sample("prose.txt"), sample("server.log"), sample("products.txt"), words};
    expect_as_grep({
        {"-o", "\x92\xac"}, {"-on", "ERROR|WARN"}, {"-ob", "\x83\x86\x81\x5b\x83\x55\x81\x5b"}, {"-o", "[0-9]+"},
        {"-w", "ERROR"}, {"-ow", "ERROR"}, {"-ow", "[0-9]+"}, {"-cw", "ERROR|WARN"}, {"-vw", "ERROR"},
        {"-w", "\x83\x5c\x83\x74\x83\x40"}, {"-ow", "\x83\x5c\x83\x74\x83\x40"}, {"-ow", "\xba\xb0\xcb\xb0"},
        {"-ow", "ab|abc"}, {"-ow", "abc?d?"}, {"-ow", "[\x83\x40-\x83\x96]+"},
        {"-x", "ab abc abcd, abc_ ab"}, {"-xv", "ERROR.*"}, {"-xc", ""}, {"-x", "1|22|1 22 333 4444"},
        {"-m2", "-n", "ERROR|WARN"}, {"-c", "-m2", "ERROR|WARN"}, {"-m1", "-A3", "ERROR"},
        {"-C1", "-n", "ERROR"}, {"-C3", "ERROR|WARN"}, {"-A1", "-B2", "INFO"}, {"-v", "-C1", "-m3", "ERROR"},
        {"-b", "\x83\x86\x81\x5b\x83\x55\x81\x5b"}, {"-nb", "-A1", "ERROR"},
        {"--color=always", "-n", "ERROR|[0-9]+"}, {"--color=always", "-o", "[0-9]+"},
        {"--color=always", "-C1", "-H", "WARN"}, {"--color=always", "-w", "ab"}, {"--color=always", "-v", "-C1", "a"},
        {"-lZ", "ERROR"}, {"-cZH", "ERROR"}, {"-HnZ", "WARN"},
        {"-o", "ERROR)"}, {"-ow", "(ERROR))"}, {"-c", "[0-9])|\\)"},
    }, files);
    // Several files: names, and the separator between the groups of two files.
    expect_as_grep({{"-C1", "ERROR", files[1], files[3]}, {"-c", "ERROR", files[0], files[1]},
                    {"-l", "\x92\xac", files[0], files[2]}, {"-L", "\x92\xac", files[0], files[2]},
                    {"--label=in", "-c", "ERROR", "-", files[1]}},
                   {""});
}

// -w with patterns that match the empty string: an empty match bounded by
// non-word characters (or the line's edges) is a whole-word match, as in
// grep. A file and the same bytes through a pipe give the same answers.
TEST(SiftGrepAgreement, WholeWordsWithEmptyMatches) {
    if (!need_sjis_locale()) GTEST_SKIP() << "no ja_JP.SJIS locale";
    const std::string file = make_file(
        "empty-words.txt",
        "-xy\n"
        "ab\n"
        "\n"
        " a \n"
        "aab-\n"
        "b\n"
        "\x83\x5c\x83\x74\x83\x40\n"        // ソファ: word characters only
        "\x81\x40\x81\x40\n"                // two full-width spaces
        "x\x81\x40y\n"                       // x　y
        "\x81\x75\x83\x5c\x81\x76 x\n");  // 「ソ」 x
    // The same bytes from a pipe: the stream's path.
    const auto piped = [&](const std::vector<std::string>& args) {
        std::vector<std::string> sh = {"-c", "f=$1; shift; cat \"$f\" | exec \"$@\"", "sh", file, SIFT_BINARY};
        sh.insert(sh.end(), args.begin(), args.end());
        return run_program("sh", sh, "", "ja_JP.SJIS");
    };
    const std::vector<std::string> patterns = {
        // Former bugs: from a file (not a pipe) every one of these selected
        // only the lines with a non-empty whole-word match, or none.
        "a*", "^", "$", "x?", "x*", "", "a?b?", "^a*", "a*$", "(a|b)*", "x*y*", "\x83\x5c*", "(-x)?",
    };
    const std::vector<std::vector<std::string>> flags = {
        {"-c"}, {"-n"}, {"-vn"}, {"-on"}, {"--color=always", "-n"},
    };
    for (const std::string& p : patterns) {
        for (const auto& f : flags) {
            std::vector<std::string> args = f;
            args.insert(args.end(), {"-w", "-e", p});
            std::string name = "'" + p + "'";
            for (const std::string& a : f) name += " " + a;
            SCOPED_TRACE(name);
            std::vector<std::string> grep_args = args;
            grep_args.insert(grep_args.begin(), "-E");
            grep_args.push_back(file);
            Outcome g = run_program("grep", grep_args, "", "ja_JP.SJIS");
            ASSERT_NE(g.status, 2) << g.err;
            if (p == "(-x)?" && (f[0] == "-c" || f[0] == "-vn")) {
                // grep is wrong here: on "-xy" the longest match at the start
                // ("-x") ends before a word character, and grep drops the
                // empty match there when it shortens it, though that one lies
                // between the line's start and "-", a non-word character.
                // sift follows the character rules: line 1 is selected.
                g.out = f[0] == "-c" ? "6\n" : "2:ab\n6:b\n7:\x83\x5c\x83\x74\x83\x40\n9:x\x81\x40y\n";
            } else if (p == "(-x)?") {
                continue;  // the same line's verdict; -o prints no empty match
            }
            std::vector<std::string> file_args = args;
            file_args.push_back(file);
            const Outcome s = sift(file_args, "", "ja_JP.SJIS");
            EXPECT_EQ(s.out, g.out);
            EXPECT_EQ(s.status, g.status);
            const Outcome t = piped(args);
            EXPECT_EQ(t.out, g.out) << "through a pipe";
            EXPECT_EQ(t.status, g.status) << "through a pipe";
        }
    }
}

// Trees: -r and -R, globs, symbolic links, against grep (sorted: grep walks
// in directory order, sift in name order).
TEST(SiftGrepAgreement, Trees) {
    const std::string root = P("tree");
    fs::create_directories(root + "/a/b");
    fs::create_directories(root + "/c");
    const std::string log = read_file(sample("server.log"));
    for (const char* f : {"/a/x.txt", "/a/b/y.log", "/c/z.txt", "/w.txt"}) write_file(root + f, log);
    write_file(root + "/c/bin.dat", std::string("ERROR\0", 6));
    // Names in UTF-8 and in Shift-JIS: globs match their bytes, as grep's in the C locale.
    write_file(root + "/c/\xe7\x94\xba.txt", log);
    write_file(root + "/c/\x92\xac.txt", log);
    std::error_code ec;
    fs::create_symlink(root + "/c", root + "/a/link", ec);
    const auto sorted = [](std::string s) {
        std::vector<std::string> lines;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    };
    const std::vector<std::vector<std::string>> cases = {
        {"-rc", "ERROR", root}, {"-Rc", "ERROR", root}, {"-rl", "ERROR", "--include=*.txt", root},
        {"-rc", "ERROR", "--exclude=*.log", root}, {"-rc", "ERROR", "--exclude-dir=b", root},
        {"-rc", "ERROR", "--exclude-dir=a", root + "/a", root + "/c"}, {"-rc", "ERROR", "--include=*.log", "--exclude=y*", root},
        {"-rc", "ERROR", "--exclude=*.txt", "--include=w*", root}, {"-c", "ERROR", root + "/a"}, {"-r", "-I", "-c", "ERROR", root},
        {"-rn", "ERROR", root + "/a/x.txt"}, {"-r", "ERROR", root + "/c"}, {"-rL", "zz", root},
        // Former bugs: under a UTF-8 locale "?" matched a character, not a byte.
        {"-rc", "ERROR", "--include=???.txt", root}, {"-rc", "ERROR", "--exclude=?.txt", root},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& a : c) name += a + " ";
        SCOPED_TRACE(name);
        const Outcome g = run_program("grep", c, "", "C");  // bytes: no encoding error makes a file binary
        std::vector<std::string> raw = c;
        raw.insert(raw.begin(), "--encoding=raw");
        const Outcome s = sift(raw);
        EXPECT_EQ(sorted(s.out), sorted(g.out));
        EXPECT_EQ(s.status, g.status);
    }
    // No operand with -r: the working directory, named without "./".
    const Outcome g = run_program("sh", {"-c", "cd \"$1\" && grep -rc ERROR", "sh", root}, "", "C.UTF-8");
    const Outcome s = run_program("sh", {"-c", "cd \"$1\" && \"$0\" -rc ERROR", SIFT_BINARY, root}, "", "C.UTF-8");
    EXPECT_EQ(sorted(s.out), sorted(g.out));
}

// --crlf ends a line before the CR of CR LF; -w and -m and more, by their rules.
TEST(SiftLines, CrlfAndSets) {
    const std::string crlf = make_file("crlf.txt", "ab\r\nab\r\r\nx\rab\nab\n\r\n");
    std::string many;
    std::vector<std::string> pats;
    for (int i = 0; i < 10000; ++i) {
        std::string p = std::to_string(i * 7919 % 100000);
        p.insert(p.begin(), 'w');
        p += 'x';
        pats.push_back(std::move(p));
    }
    for (const std::string& p : pats) many += p + "\n";
    const std::string pats_file = make_file("pats10000.txt", many);
    const std::string text = make_file("text10000.txt", "a w7919x b\nnone\nw0x\nw15838xw7919x\n");
    check_cases({
        {{"-c", "ab$", crlf}, "", "2\n", 0, ""},
        {{"--crlf", "-c", "ab$", crlf}, "", "3\n", 0, ""},
        {{"--crlf", "-x", "ab", crlf}, "", "ab\r\nab\n", 0, ""},
        {{"--crlf", "-xc", "", crlf}, "", "1\n", 0, ""},
        {{"--crlf", "-xn", "ab\r", crlf}, "", "2:ab\r\r\n", 0, ""},
        {{"--crlf", "-o", "b$", crlf}, "", "b\r\nb\nb\n", 0, ""},  // a match at the end keeps the CR, as ripgrep's
        // Former bugs: under -v the matches of context lines were not marked.
        {{"--crlf", "-v", "--color=always", "-C1", "b$", crlf}, "",
         "a\33[01;31m\33[Kb\r\33[m\33[K\nab\r\r\nx\ra\33[01;31m\33[Kb\33[m\33[K\na\33[01;31m\33[Kb\33[m\33[K\n\r\n", 0, ""},
        {{"-f", pats_file, "-c", text}, "", "3\n", 0, ""},
        {{"-f", pats_file, "-o", text}, "", "w7919x\nw0x\nw15838x\nw7919x\n", 0, ""},
        {{"-f", pats_file, "-w", "-o", text}, "", "w7919x\nw0x\n", 0, ""},
        {{"-f", pats_file, "--which", text}, "", "1:w0x\n2:w7919x\n3:w15838x\n", 0, ""},
        {{"--count-per-pattern", "-e", "a", "-e", "b", "-e", "zz", "-e", "x$", text}, "", "1:1:a\n2:1:b\n4:2:x$\n", 0, ""},
        {{"--count-per-pattern", "-e", "zz", text}, "", "", 1, ""},
    });
}

// A UTF-8 file is searched for the same characters as a Shift-JIS one and
// printed as it is; grep in a UTF-8 locale agrees.
TEST(SiftEncoding, Utf8Files) {
    const std::string sjis = read_file(sample("prose.txt"));
    const std::string u = make_file("prose.utf8", utf8(sjis) + "\xf0\x9f\x98\x80 emoji \xe2\x82\xac euro\n");
    const std::string bom = make_file("bom.utf8", "\xef\xbb\xbf" "abc\n");
    const std::string bad = make_file("bad.utf8", "\xe7\x94\xba\n\xff" "a\n");  // 町, then a byte that is not UTF-8
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
             {"-c", "."}, {"-n", "町"}, {"-o", "(カメラ|ソファ)+"}, {"-b", "-o", "ソファ"}, {"-c", "^$"}, {"-nw", "の"},
             {"--color=always", "町|海"}, {"-o", "e.*o"}, {"-x", "-c", ". emoji . euro"},
             {"-v", "--color=always", "-C1", "町"}}) {
        std::string name;
        for (const std::string& a : c) name += a + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> args = c;
        args.push_back(u);
        const Outcome s = sift(args);
        args.insert(args.begin(), "-E");
        const Outcome g = run_program("grep", args, "", "C.UTF-8");
        EXPECT_EQ(s.out, g.out);
        EXPECT_EQ(s.status, g.status);
    }
    check_cases({
        // A character CP932 cannot hold matches "." and [^...], never a character of a pattern.
        {{"-c", "^. emoji", u}, "", "1\n", 0, ""},
        {{"-c", "^[^a] emoji", u}, "", "1\n", 0, ""},
        {{"-c", "\xe2\x82\xac", u}, "", "", 2, "has no code in CP932"},
        {{"abc", bom}, "", "\xef\xbb\xbf" "abc\n", 0, ""},
        {{"-c", "^abc", bom}, "", "1\n", 0, ""},
        {{"-o", ".a", bad}, "", "\\xFFa\n", 0, ""},  // not UTF-8: Shift-JIS, converted for the terminal
        {{"--file-encoding=utf-8", "-o", ".a", bad}, "", "\xff" "a\n", 0, ""},
        {{"--file-encoding=sjis", "-c", "\xe7\x94\xba", bad}, "", "0\n", 1, ""},
        {{"--file-encoding=utf-8", "-c", "町", bad}, "", "1\n", 0, ""},
    });
}

// Threads: the output of any number of threads is that of one, byte for
// byte, across many files and the pieces of a large one. SIFT_CORPUS names a
// directory with a large corpus (ja.sjis, tree/) to check as well.
TEST(SiftThreads, OutputEqualsOneThread) {
    const std::string root = P("par");
    fs::create_directories(root + "/t");
    Lcg g{99};
    std::string big;
    const std::string log = read_file(sample("server.log"));
    const std::string prose = read_file(sample("prose.txt"));
    while (big.size() < (20u << 20)) big += g.next(2) ? log : prose;
    write_file(root + "/big.txt", big);
    for (int i = 0; i < 300; ++i) write_file(root + "/t/f" + std::to_string(i), i % 3 ? log : prose);
    // The large file named alone is searched in pieces (one met in a tree is not).
    std::vector<std::string> dirs = {root, root + "/big.txt"};
    if (const char* corpus = std::getenv("SIFT_CORPUS")) dirs.push_back(corpus);
    const std::vector<std::vector<std::string>> modes = {
        {"-rn", "\x92\xac|ERROR"}, {"-rc", "ERROR"}, {"-rb", "-o", "[0-9]+ \x8c\x8f"}, {"-r", "-C2", "WARN"},
        {"-rl", "\x83\x5c"}, {"-r", "--count-per-pattern", "-e", "ERROR", "-e", "\x92\xac"}, {"-rv", "-c", "a"}};
    for (const std::string& d : dirs) {
        for (const auto& m : modes) {
            SCOPED_TRACE(d + " " + m[0] + " " + m[1]);
            std::vector<std::string> args = {"--encoding=raw", "-j1"};
            args.insert(args.end(), m.begin(), m.end());
            args.push_back(d);
            const Outcome one = sift(args);
            ASSERT_NE(one.status, 2) << one.err;
            for (const char* j : {"-j3", "-j8"}) {
                args[1] = j;
                const Outcome many = sift(args);
                EXPECT_TRUE(many.out == one.out) << j << ": " << many.out.size() << " bytes, not " << one.out.size();
                EXPECT_EQ(many.status, one.status);
            }
        }
    }
    // The pieces of a file finish in a different order in each run, and a
    // piece's last lines once went missing when another piece finished
    // right after it (about one run in a hundred): the file's lines are
    // compared over many runs.
    const std::vector<std::string> args = {"--encoding=raw", "-j1", "-b", "\x92\xac|ERROR", root + "/big.txt"};
    const Outcome one = sift(args);
    std::vector<std::string> eight = args;
    eight[1] = "-j8";
    int differ = 0;
    for (int run = 0; run < 40; ++run) differ += sift(eight).out != one.out;
    EXPECT_EQ(differ, 0) << "runs of 40 whose output differs";
}
