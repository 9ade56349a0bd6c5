// The host's view of the library: the compiled sets of one run.
//
// An anchor belongs to a whole pattern: "^" only as its first byte, "$" only
// as its last, so '^a|b' is '^(a|b)'. Wrapping a pattern to match a whole
// range, for -x and for the whole-word retries of -w, therefore takes its
// anchors off and puts the rest in a group: '^(' core ')$'.
#include "pattern_set.h"

#include <cstdint>

namespace sift {
namespace {

bool is_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

bool is_metachar(unsigned char b) {
    switch (b) {
        case '.': case '(': case '|': case '*': case '+': case '?': case '[': case '^': case '$':
            return true;
        default:
            return false;
    }
}

bool starts_anchored(const std::string& p) { return !p.empty() && p[0] == '^'; }
// A "$" as the last byte is the end anchor, also behind a backslash.
bool ends_anchored(const std::string& p) { return p.size() > (starts_anchored(p) ? 1u : 0u) && p.back() == '$'; }

std::string core_of(const std::string& p) {
    const std::size_t from = starts_anchored(p) ? 1 : 0;
    const std::size_t to = ends_anchored(p) ? p.size() - 1 : p.size();
    return p.substr(from, to - from);
}

std::string whole(const std::string& p) { return "^(" + core_of(p) + ")$"; }

// A character that is not a word character of -w (search.cpp's is_word_char):
// not an ASCII letter, digit or "_", not a half-width katakana, not one of
// the double-byte kana, kanji, letters and digits.
const char NON_WORD[] =
    "[^0-9A-Za-z_\xA6-\xDF"
    "\x81\x52-\x81\x55\x81\x57-\x81\x5B\x82\x4F-\x82\x58\x82\x60-\x82\x79\x82\x81-\x82\x9A"
    "\x82\x9F-\x82\xF1\x83\x40-\x83\x96\x83\x9F-\x83\xB6\x83\xBF-\x83\xD6\x84\x40-\x84\x60"
    "\x84\x70-\x84\x91\x88\x9F-\x9F\xFC\xE0\x40-\xEA\xA4\xED\x40-\xEE\xEC\xFA\x5C-\xFC\x4B]";

// The forms of a pattern that match only where it matches a whole word: its
// core between the line's edges or non-word characters, each edge kept only
// where the pattern itself does not anchor that side.
void add_word_forms(const std::string& p, std::vector<std::string>* out) {
    std::string core = core_of(p);
    core.insert(core.begin(), '(');
    core += ')';
    const auto form = [&](const char* before, const char* after) {
        std::string f = before;
        f += core;
        f += after;
        out->push_back(std::move(f));
    };
    form("^", "$");
    if (!ends_anchored(p)) form("^", NON_WORD);
    if (!starts_anchored(p)) form(NON_WORD, "$");
    if (!starts_anchored(p) && !ends_anchored(p)) form(NON_WORD, NON_WORD);
}

// The closure operator ("*", "+" or "?") that stands where an atom or a
// group must begin (at the start, behind "(" or "|"), or 0 when there is
// none. The pattern is read as the compiler tokenises it: a double-byte
// character, an escape and a bracket expression are one token each, and "^"
// is an anchor only as the first byte.
char stray_closure(const std::string& p) {
    // The length of the character at i, and of the token that a backslash at i begins.
    const auto char_len = [&p](std::size_t i) -> std::size_t {
        return i + 1 < p.size() && is_lead(static_cast<unsigned char>(p[i])) ? 2 : 1;
    };
    const auto escape_len = [&](std::size_t i) -> std::size_t {
        return i + 1 < p.size() ? 1 + char_len(i + 1) : 1;
    };
    bool atom_must_begin = true;
    std::size_t i = !p.empty() && p[0] == '^' ? 1 : 0;
    while (i < p.size()) {
        const char b = p[i];
        if (b == '*' || b == '+' || b == '?') {
            if (atom_must_begin) return b;
            ++i;
            continue;
        }
        atom_must_begin = b == '(' || b == '|';
        if (b == '\\') {
            i += escape_len(i);
        } else if (b == '[') {
            ++i;
            if (i < p.size() && p[i] == '^') ++i;
            if (i < p.size() && p[i] == ']') ++i;  // a member, not the end
            while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? escape_len(i) : char_len(i);
            ++i;
        } else {
            i += char_len(i);
        }
    }
    return 0;
}

// The pattern with every ")" that closes no group escaped: grep -E reads
// such a ")" as an ordinary character, and so does sift. The pattern is
// tokenised as in stray_closure: a ")" inside a bracket expression, behind a
// backslash or as the second byte of a double-byte character is left alone.
std::string escape_stray_parens(const std::string& p) {
    const auto char_len = [&p](std::size_t i) -> std::size_t {
        return i + 1 < p.size() && is_lead(static_cast<unsigned char>(p[i])) ? 2 : 1;
    };
    const auto escape_len = [&](std::size_t i) -> std::size_t {
        return i + 1 < p.size() ? 1 + char_len(i + 1) : 1;
    };
    std::string out;
    std::size_t depth = 0, i = 0;
    while (i < p.size()) {
        std::size_t n;
        const char b = p[i];
        if (b == '\\') {
            n = escape_len(i);
        } else if (b == '[') {
            n = 1;
            if (i + n < p.size() && p[i + n] == '^') ++n;
            if (i + n < p.size() && p[i + n] == ']') ++n;
            while (i + n < p.size() && p[i + n] != ']') n += p[i + n] == '\\' ? escape_len(i + n) : char_len(i + n);
            if (i + n < p.size()) ++n;
        } else {
            n = char_len(i);
            if (b == '(') {
                ++depth;
            } else if (b == ')' && depth == 0) {
                out += '\\';
            } else if (b == ')') {
                --depth;
            }
        }
        out.append(p, i, n);
        i += n;
    }
    return out;
}

std::string describe(const sift_error& e, const std::string& pattern) {
    switch (e.code) {
        case SIFT_ECLASSOPEN:
            return "unclosed bracket expression: '[' without its ']'";
        case SIFT_EPAREN:
            return "unbalanced parenthesis: '(' without its ')'";
        case SIFT_ESYNTAX:
            // A closure with nothing to repeat, or tokens left over behind
            // a ")" that closed no "(".
            if (const char op = stray_closure(pattern); op != 0)
                return std::string("syntax error: '") + op + "' has nothing before it to repeat";
            return "syntax error: a ')' closes no '('";
        case SIFT_ETOOBIG:
            if (pattern.size() > 32747) return "pattern too long (more than 32747 bytes)";
            return "pattern too complex: it needs more than 511 automaton nodes or more than 511 class entries, "
                   "or nests groups deeper than 512";
        case SIFT_ENOMEM:
            return "out of memory";
        default:
            return e.message[0] != '\0' ? std::string(e.message) : "the library refused the pattern";
    }
}

// Compiles `patterns` into *out (left null when there are none).
int compile_set(const std::vector<std::string>& patterns, std::uint32_t flags, sift_set** out, sift_error* err) {
    *out = nullptr;
    if (patterns.empty()) return SIFT_OK;
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    ptrs.reserve(patterns.size());
    lens.reserve(patterns.size());
    for (const std::string& p : patterns) {
        ptrs.push_back(p.data());
        lens.push_back(p.size());
    }
    return sift_compile(ptrs.data(), lens.data(), patterns.size(), flags, out, err);
}

}  // namespace

Scratches::~Scratches() {
    sift_scratch_free(main);
    sift_scratch_free(main_spans);
    sift_scratch_free(tail);
    sift_scratch_free(exact_first);
    sift_scratch_free(exact_free);
    sift_scratch_free(words);
}

PatternSet::~PatternSet() {
    sift_set_free(words_);
    sift_set_free(main_);
    sift_set_free(tail_);
    sift_set_free(exact_first_);
    sift_set_free(exact_free_);
}

bool PatternSet::compile(const std::vector<std::string>& given, const PatternOptions& o, std::size_t* failed,
                         std::string* why) {
    count_ = given.size();
    std::vector<std::string> main, tail, exact_first, exact_free;
    main.reserve(given.size());
    for (const std::string& g : given) {
        std::string p = o.fixed ? escape_pattern(g) : escape_stray_parens(g);
        if (o.line_regexp) p = whole(p);
        if (o.word_regexp && !o.line_regexp) {
            if (!starts_anchored(p)) tail.push_back(p);
            if (!ends_anchored(p)) exact_first.push_back(whole(p));
            if (!starts_anchored(p) && !ends_anchored(p)) exact_free.push_back(whole(p));
            add_word_forms(p, &word_patterns_);
        }
        main.push_back(std::move(p));
    }
    // No pattern selects no line: a newline, which no line holds, stands in.
    if (main.empty()) main.push_back("\\n");
    const std::uint32_t flags = o.ignore_case ? SIFT_IGNORE_CASE : 0;
    flags_ = flags;
    sift_error err{};
    if (compile_set(main, flags, &main_, &err) != SIFT_OK) {
        *failed = err.pattern;
        *why = describe(err, err.pattern < main.size() ? main[err.pattern] : std::string());
        return false;
    }
    // The wrapped patterns compiled once already, bare.
    for (auto [list, set] : {std::pair{&tail, &tail_}, std::pair{&exact_first, &exact_first_},
                             std::pair{&exact_free, &exact_free_}}) {
        if (compile_set(*list, flags, set, &err) != SIFT_OK) {
            *failed = 0;
            *why = describe(err, "");
            return false;
        }
    }
    if (o.word_regexp && !o.line_regexp) {
        sift_scratch* scratch = nullptr;
        if (sift_scratch_new(main_, 0, &scratch) != SIFT_OK) {
            *failed = 0;
            *why = "out of memory";
            return false;
        }
        std::vector<std::uint64_t> bits((count_ + 63) / 64 + 1, 0);
        sift_match(main_, scratch, "", 0, bits.data());
        sift_scratch_free(scratch);
        for (std::uint64_t w : bits) matches_empty_ = matches_empty_ || w != 0;
    }
    return true;
}

const sift_set* PatternSet::words() const {
    std::call_once(words_once_, [&] {
        sift_error err{};
        if (!word_patterns_.empty() && compile_set(word_patterns_, flags_, &words_, &err) != SIFT_OK) words_ = nullptr;
    });
    return words_;
}

bool PatternSet::make_scratches(Scratches* s, bool spans) const {
    const auto make = [](const sift_set* set, sift_scratch** out) {
        return set == nullptr || sift_scratch_new(set, 0, out) == SIFT_OK;
    };
    return make(main_, &s->main) && (!spans || make(main_, &s->main_spans)) && make(tail_, &s->tail) &&
           make(exact_first_, &s->exact_first) && make(exact_free_, &s->exact_free);
}

std::string escape_pattern(const std::string& p) {
    std::string out;
    out.reserve(p.size() * 2);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (is_lead(b) && i + 1 < p.size()) {
            out += p[i];
            out += p[++i];
            continue;
        }
        // A "$" as the last byte would be the end anchor even behind a
        // backslash; in a bracket expression it is always plain.
        if (b == '$') {
            out += "[$]";
            continue;
        }
        if (is_metachar(b) || b == ')' || b == '\\') out += '\\';
        out += p[i];
    }
    return out;
}

}  // namespace sift
