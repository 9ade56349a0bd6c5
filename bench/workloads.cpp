// The workloads, and a small reader of the library's pattern language that
// turns each pattern into the dialect of a peer engine.
//
// The reader follows the library's rules: a pattern is read as Shift-JIS
// characters; a "^" that is the first byte and an unescaped "$" that is the
// last byte anchor the whole pattern; elsewhere they are ordinary characters.
// Outside a bracket expression backslash n, f, t, b, v are control
// characters and any other escaped character stands for itself; inside one
// only backslash n is translated. Under ignore-case the letters of the
// pattern are folded to upper case (escape letters keep their meaning) and
// the text is folded when it is matched, so a character of the text matches
// when its upper-case form does.
//
// Classes are computed as sets of character codes (single bytes, and lead
// byte * 256 + second byte) and then written out for the engine: as byte
// sequences for the byte engines, as ranges of characters for Oniguruma.
#include "workloads.h"

#include <array>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

namespace bench {
namespace {

bool is_lead(unsigned b) { return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc); }
bool is_valid_trail(unsigned b) { return (b >= 0x40 && b <= 0x7e) || (b >= 0x80 && b <= 0xfc); }
unsigned fold(unsigned c) { return (c >= 'a' && c <= 'z') ? c - 0x20 : c; }

// A set of character codes: 256 single bytes and 256 x 256 pairs.
struct CodeSet {
    std::bitset<256> single;
    std::array<std::bitset<256>, 256> pair;  // indexed by lead byte
};

struct ClassItem { unsigned lo, hi; };

struct Node {
    enum Kind { ALT, SEQ, STAR, PLUS, QUEST, CHAR, ANY, CLASS } kind;
    std::vector<std::unique_ptr<Node>> kids;
    unsigned code = 0;               // CHAR
    bool negated = false;            // CLASS
    std::vector<ClassItem> items;    // CLASS, folded as the library folds them
};

// Recursive descent over the codes of one pattern.
class Reader {
  public:
    Reader(const std::string& p, bool icase) : icase_(icase) {
        size_t begin = 0, end = p.size();
        if (end > 0 && p[0] == '^') { anchored_start = true; begin = 1; }
        // The last byte is an anchor unless it ends an odd run of backslash
        // characters (read as characters, so a pair's second byte never counts).
        std::vector<unsigned> all;
        std::vector<bool> escaped;
        bool esc = false;
        for (size_t i = 0; i < p.size();) {
            unsigned b = static_cast<unsigned char>(p[i]);
            if (is_lead(b) && i + 1 < p.size()) {
                all.push_back(b * 256 + static_cast<unsigned char>(p[i + 1]));
                i += 2;
            } else {
                all.push_back(b);
                ++i;
            }
            escaped.push_back(esc);
            esc = !esc && all.back() == '\\';
        }
        if (!all.empty() && all.back() == '$' && !escaped.back() && end > begin) {
            anchored_end = true;
        }
        size_t first = begin;  // "^" is one byte and one code
        size_t last = all.size() - (anchored_end ? 1 : 0);
        codes_.assign(all.begin() + static_cast<long>(first), all.begin() + static_cast<long>(last));
    }

    std::unique_ptr<Node> parse() {
        auto n = alternation();
        if (pos_ != codes_.size()) throw std::runtime_error("unbalanced ')' in a workload pattern");
        return n;
    }

    bool anchored_start = false, anchored_end = false;

  private:
    bool at_end() const { return pos_ >= codes_.size(); }
    unsigned peek() const { return codes_[pos_]; }

    std::unique_ptr<Node> alternation() {
        auto alt = std::make_unique<Node>();
        alt->kind = Node::ALT;
        alt->kids.push_back(sequence());
        while (!at_end() && peek() == '|') {
            ++pos_;
            alt->kids.push_back(sequence());
        }
        return alt;
    }

    std::unique_ptr<Node> sequence() {
        auto seq = std::make_unique<Node>();
        seq->kind = Node::SEQ;
        while (!at_end() && peek() != '|' && peek() != ')') seq->kids.push_back(factor());
        return seq;
    }

    std::unique_ptr<Node> factor() {
        std::unique_ptr<Node> atom;
        unsigned c = peek();
        ++pos_;
        if (c == '(') {
            atom = alternation();
            if (at_end() || peek() != ')') throw std::runtime_error("unclosed '(' in a workload pattern");
            ++pos_;
        } else if (c == '.') {
            atom = std::make_unique<Node>();
            atom->kind = Node::ANY;
        } else if (c == '[') {
            atom = bracket();
        } else if (c == '*' || c == '+' || c == '?') {
            throw std::runtime_error("closure without an atom in a workload pattern");
        } else {
            atom = std::make_unique<Node>();
            atom->kind = Node::CHAR;
            if (c == '\\' && !at_end()) {
                unsigned d = peek();
                ++pos_;
                switch (d) {
                    case 'n': c = 10; break;
                    case 'f': c = 12; break;
                    case 't': c = 9; break;
                    case 'b': c = 8; break;
                    case 'v': c = 11; break;
                    default: c = icase_ ? fold(d) : d;
                }
            } else {
                c = icase_ ? fold(c) : c;
            }
            atom->code = c;
        }
        while (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?')) {
            auto closure = std::make_unique<Node>();
            closure->kind = peek() == '*' ? Node::STAR : peek() == '+' ? Node::PLUS : Node::QUEST;
            closure->kids.push_back(std::move(atom));
            atom = std::move(closure);
            ++pos_;
        }
        return atom;
    }

    std::unique_ptr<Node> bracket() {
        auto cls = std::make_unique<Node>();
        cls->kind = Node::CLASS;
        auto f = [&](unsigned c) { return icase_ ? fold(c) : c; };
        if (!at_end() && peek() == '^') { cls->negated = true; ++pos_; }
        if (!at_end() && peek() == ']') { cls->items.push_back({']', ']'}); ++pos_; }
        while (!at_end() && peek() != ']') {
            unsigned c = peek();
            if (c == '\\' && pos_ + 1 < codes_.size()) {
                unsigned d = codes_[pos_ + 1];
                d = d == 'n' ? 10 : f(d);
                cls->items.push_back({d, d});
                pos_ += 2;
            } else if (pos_ + 2 < codes_.size() && codes_[pos_ + 1] == '-' && codes_[pos_ + 2] != ']') {
                cls->items.push_back({f(c), f(codes_[pos_ + 2])});
                pos_ += 3;
            } else {
                cls->items.push_back({f(c), f(c)});
                ++pos_;
            }
        }
        if (at_end()) throw std::runtime_error("unclosed '[' in a workload pattern");
        ++pos_;
        return cls;
    }

    bool icase_;
    std::vector<unsigned> codes_;
    size_t pos_ = 0;
};

// The codes of the text that a node of one character accepts: the text's
// character is folded under ignore-case before it is compared, and no
// character is ever a newline.
CodeSet accepted(const Node& n, bool icase) {
    auto member = [&](unsigned c) {
        unsigned t = icase ? fold(c) : c;
        switch (n.kind) {
            case Node::ANY: return true;
            case Node::CHAR: return t == n.code;
            default: {
                bool in = false;
                for (const ClassItem& it : n.items) in = in || (t >= it.lo && t <= it.hi);
                return in != n.negated;
            }
        }
    };
    CodeSet s;
    for (unsigned b = 0; b < 256; ++b) {
        if (!is_lead(b) && b != '\n' && member(b)) s.single.set(b);
    }
    for (unsigned lead = 0x81; lead <= 0xfc; ++lead) {
        if (!is_lead(lead)) continue;
        for (unsigned t = 0; t < 256; ++t) {
            if (member(lead * 256 + t)) s.pair[lead].set(t);
        }
    }
    return s;
}

std::string hex(unsigned b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b & 0xff);
    return buf;
}

// A byte class in PCRE syntax: one escaped byte, or a bracket of ranges.
std::string byte_class(const std::bitset<256>& set) {
    if (set.count() == 1) {
        for (unsigned b = 0; b < 256; ++b) if (set[b]) return hex(b);
    }
    std::string out = "[";
    for (unsigned b = 0; b < 256;) {
        if (!set[b]) { ++b; continue; }
        unsigned e = b;
        while (e + 1 < 256 && set[e + 1]) ++e;
        out += hex(b);
        if (e > b + 1) out += "-";
        if (e > b) out += hex(e);
        b = e + 1;
    }
    return out + "]";
}

std::string bytes_of_set(const CodeSet& s) {
    std::vector<std::string> parts;
    if (s.single.any()) parts.push_back(byte_class(s.single));
    // Lead bytes that take the same second bytes share one branch.
    std::map<std::string, std::bitset<256>> groups;
    std::vector<std::string> order;
    for (unsigned lead = 0; lead < 256; ++lead) {
        if (s.pair[lead].none()) continue;
        std::string key = s.pair[lead].to_string();
        if (!groups.count(key)) order.push_back(key);
        groups[key].set(lead);
    }
    for (const std::string& key : order) {
        parts.push_back(byte_class(groups[key]) + byte_class(std::bitset<256>(key)));
    }
    if (parts.empty()) return "[^\\x00-\\xff]";
    if (parts.size() == 1) return parts[0];
    std::string out = "(?:";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "|";
        out += parts[i];
    }
    return out + ")";
}

// One character of Oniguruma's Shift-JIS pattern text, for use inside a
// bracket expression or as an atom.
std::string onig_char(unsigned c, bool in_class) {
    if (c > 0xff) return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        return std::string(1, static_cast<char>(c));
    }
    if (c > 0x20 && c < 0x7f) {
        if (in_class && c != ']' && c != '[' && c != '\\' && c != '^' && c != '-' && c != '&') {
            return std::string(1, static_cast<char>(c));
        }
        return std::string{'\\', static_cast<char>(c)};
    }
    return hex(c);
}

std::string onig_of_set(const CodeSet& s) {
    // Ranges of codes over the characters that occur in real text.
    std::vector<unsigned> codes;
    for (unsigned b = 0; b < 256; ++b) if (s.single[b]) codes.push_back(b);
    for (unsigned lead = 0; lead < 256; ++lead) {
        for (unsigned t = 0; t < 256; ++t) {
            if (s.pair[lead][t] && is_valid_trail(t)) codes.push_back(lead * 256 + t);
        }
    }
    if (codes.size() == 1) return onig_char(codes[0], false);
    std::string out = "[";
    for (size_t i = 0; i < codes.size();) {
        size_t j = i;
        while (j + 1 < codes.size() && codes[j + 1] == codes[j] + 1) ++j;
        out += onig_char(codes[i], true);
        if (j > i) {
            out += "-";
            out += onig_char(codes[j], true);
        }
        i = j + 1;
    }
    return out + "]";
}

std::string emit(const Node& n, bool icase, Dialect d) {
    switch (n.kind) {
        case Node::ALT: {
            std::string out;
            for (size_t i = 0; i < n.kids.size(); ++i) {
                if (i) out += "|";
                out += emit(*n.kids[i], icase, d);
            }
            return out;
        }
        case Node::SEQ: {
            std::string out;
            for (const auto& k : n.kids) {
                std::string s = emit(*k, icase, d);
                out += k->kind == Node::ALT ? "(?:" + s + ")" : s;
            }
            return out;
        }
        case Node::STAR: case Node::PLUS: case Node::QUEST: {
            const char* op = n.kind == Node::STAR ? "*" : n.kind == Node::PLUS ? "+" : "?";
            return "(?:" + emit(*n.kids[0], icase, d) + ")" + op;
        }
        case Node::ANY:
            if (d == Dialect::ONIG) return ".";
            [[fallthrough]];
        case Node::CHAR: case Node::CLASS: {
            // A plain character outside the folded letters is written as itself.
            if (n.kind == Node::CHAR && !(icase && n.code >= 'A' && n.code <= 'Z')) {
                if (d == Dialect::ONIG) return onig_char(n.code, false);
                return n.code > 0xff ? hex(n.code >> 8) + hex(n.code) : hex(n.code);
            }
            CodeSet s = accepted(n, icase);
            return d == Dialect::ONIG ? onig_of_set(s) : bytes_of_set(s);
        }
    }
    return "";
}

}  // namespace

std::string translate(const std::string& pattern, bool ignore_case, Dialect dialect) {
    Reader r(pattern, ignore_case);
    auto tree = r.parse();
    return std::string(r.anchored_start ? "^" : "") + "(?:" + emit(*tree, ignore_case, dialect) + ")" +
           (r.anchored_end ? "$" : "");
}

std::string translate_synced(const std::string& pattern, bool ignore_case) {
    Reader r(pattern, ignore_case);
    auto tree = r.parse();
    std::string body = "(?:" + emit(*tree, ignore_case, Dialect::BYTES) + ")" + (r.anchored_end ? "$" : "");
    if (r.anchored_start) return "^" + body;
    return "^(?:[\\x81-\\x9f\\xe0-\\xfc][\\x00-\\xff]|[^\\x81-\\x9f\\xe0-\\xfc\\n])*?" + body;
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) out += (b >= 0x20 && b < 0x7f) ? std::string(1, static_cast<char>(b)) : hex(b);
    return out;
}

const std::vector<Workload>& workloads() {
    static const std::vector<Workload> all = {
        {"W1", "rare ASCII word (literal mode)", false, {"fdatasync"}},
        // "shogi"
        {"W2", "rare two-character Japanese word (literal mode)", false, {"\x8f\xab\x8a\xfb"}},
        {"W3", "ASCII word, then ' ?[0-9]+' (prefilter)", false, {"RFC ?[0-9]+"}},
        // Digits followed by a counter: ko ken kai hon mai nin nichi nen gatsu byou fun
        {"W4", "[0-9]+ then a class of Japanese counters (no required literal)", false,
         {"[0-9]+[\x8c\xc2\x8c\x8f\x89\xf1\x96\x7b\x96\x87\x90\x6c\x93\xfa\x94\x4e\x8c\x8e\x95\x62\x95\xaa]"}},
        {"W5", "W3 under ignore-case", true, {"rfc ?[0-9]+"}},
        {"W6", "16 Japanese and ASCII words and small regexes", false,
         {
             "\x83\x74\x83\x40\x83\x43\x83\x8b",                      // "file"
             "\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67\x83\x8a",      // "directory"
             "\x83\x47\x83\x89\x81\x5b|\x8c\x78\x8d\x90",              // "error" or "warning"
             "[\x83\x40-\x83\x96]+\x83\x58",                          // katakana run ending in "su"
             "^\x96\xbc\x91\x4f$",                                    // the line "name"
             "^\x8a\xd6\x98\x41\x8d\x80\x96\xda$",                    // the line "see also"
             "kernel",
             "socket|pipe",
             "[0-9]+\x94\x4e",                                        // digits then "year"
             "\x8a\xbf\x8e\x9a",                                      // "kanji"
             "\\(vs\\)",
             "errno",
             "\x90\xdd\x92\xe8(\x83\x74\x83\x40\x83\x43\x83\x8b)?",  // "setting", optionally "file"
             "^ +-[a-z]",
             "[\x82\x9f-\x82\xf1]+\x82\xb7\x82\xe9",                  // hiragana run then "suru"
             "https?://[a-z.]+",
         }},
        // ASCII letters and hiragana
        {"W7", "a class of ASCII letters and hiragana (almost every line)", false, {"[a-zA-Z\x82\x9f-\x82\xf1]"}},
        // A katakana headword, a space and a slash-delimited gloss, as edict writes them
        {"W8", "anchored ^[katakana]+ /.*/$", false, {"^[\x83\x40-\x83\x96\x81\x5b]+ /.*/$"}},
    };
    return all;
}

// The single-byte characters the pattern reader treats as operators somewhere.
static bool is_meta(unsigned char b) { return b != 0 && std::strchr(".()|*+?[]^$\\", b) != nullptr; }

std::string literal_pattern(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (is_lead(b) && i + 1 < bytes.size()) {
            out += bytes.substr(i++, 2);
            continue;
        }
        if (is_meta(b)) out += '\\';
        out += static_cast<char>(b);
    }
    return out;
}

bool literal_of(const std::string& pattern, std::string& out) {
    out.clear();
    for (size_t i = 0; i < pattern.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(pattern[i]);
        if (is_lead(b) && i + 1 < pattern.size()) {
            out += pattern.substr(i++, 2);
        } else if (b == '\\') {
            if (i + 1 >= pattern.size() || std::strchr("nftbv", pattern[i + 1]) != nullptr) return false;
            out += pattern[++i];
        } else if (is_meta(b)) {
            return false;
        } else {
            out += static_cast<char>(b);
        }
    }
    return !out.empty();
}

Workload word_set_workload(const std::string& corpus_dir) {
    const std::string path = corpus_dir + "/words-1000.sjis";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + " (made by make-corpus.sh)");
    Workload w{"W9", "the 1,000 most frequent words of the Japanese corpus, one set of literals", false, {}};
    for (std::string word; std::getline(in, word);) {
        if (!word.empty()) w.patterns.push_back(literal_pattern(word));
    }
    if (w.patterns.empty()) throw std::runtime_error(path + " holds no word");
    return w;
}

const Workload* find_workload(const std::string& name) {
    for (const Workload& w : workloads()) {
        if (name == w.name) return &w;
    }
    return nullptr;
}

}  // namespace bench
