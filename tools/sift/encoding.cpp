// Conversion between the terminal's encoding and code page 932.
//
// Files are searched as the Shift-JIS bytes they hold, but people type
// patterns and read results in their terminal's encoding, usually UTF-8.
// Patterns therefore go through iconv from the terminal's encoding to CP932
// before they are compiled, and printed lines go back the other way.
//
// Choosing the terminal's encoding. "locale" takes the codeset of LC_CTYPE.
// The C and POSIX locales name plain ASCII; a fresh machine or container
// often runs in them with a UTF-8 terminal, and ASCII is a subset of UTF-8,
// so their codeset is read as UTF-8. When the terminal itself is a Shift-JIS
// one (a ja_JP.SJIS locale, or --encoding=CP932), nothing is converted: its
// bytes are already what the library reads, and glibc's SHIFT_JIS maps 0x5C
// and 0x7E to the yen sign and the overline, which would turn every
// backslash of a pattern into a character CP932 then has no code for.
//
// Nothing is ever dropped from the output: a byte that CP932 does not define
// (0x80, 0xA0, 0xFD to 0xFF, a lead byte without a valid second byte, or a
// character of the user-defined rows with no target) is printed as \xHH, and
// the conversion resumes at the next byte.
#include "encoding.h"

#include <langinfo.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sift {
namespace {

// Names iconv uses for code page 932 and for the Shift-JIS it extends,
// compared with case, "-" and "_" ignored.
bool is_shift_jis_name(const std::string& name) {
    std::string key;
    for (char c : name) {
        if (c != '-' && c != '_') key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static const char* const names[] = {"SHIFTJIS", "SJIS", "CP932", "WINDOWS31J", "MSKANJI",
                                        "CSSHIFTJIS", "CSWINDOWS31J", "IBM943", "IBM932"};
    for (const char* n : names) {
        if (key == n) return true;
    }
    return false;
}

bool is_ascii_name(const std::string& name) {
    return name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII" || name.empty();
}

}  // namespace

Encoding::~Encoding() {
    if (to_cp932_ != nullptr) iconv_close(to_cp932_);
    if (from_cp932_ != nullptr) iconv_close(from_cp932_);
}

bool Encoding::open(const std::string& requested, std::string* error) {
    std::string name = requested;
    if (name == "locale") {
        name = nl_langinfo(CODESET);
        if (is_ascii_name(name)) name = "UTF-8";
    }
    if (name == "raw" || is_shift_jis_name(name)) {
        name_ = "raw";
        return true;
    }
    to_cp932_ = iconv_open("CP932", name.c_str());
    if (to_cp932_ == reinterpret_cast<iconv_t>(-1)) {
        to_cp932_ = nullptr;
        *error = "cannot convert from " + name + " to CP932: " + std::strerror(errno);
        return false;
    }
    from_cp932_ = iconv_open(name.c_str(), "CP932");
    if (from_cp932_ == reinterpret_cast<iconv_t>(-1)) {
        from_cp932_ = nullptr;
        iconv_close(to_cp932_);
        to_cp932_ = nullptr;
        *error = "cannot convert from CP932 to " + name + ": " + std::strerror(errno);
        return false;
    }
    name_ = name;
    std::string key;
    for (char c : name) {
        if (c != '-' && c != '_') key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ascii_passes_ = key == "UTF8";
    return true;
}

// Tells what is wrong with the first character of `rest`, which the
// conversion to CP932 refused.
std::string Encoding::describe_bad_input(std::string_view rest) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(rest[0]));
    iconv_t to_ucs = iconv_open("UTF-32LE", name_.c_str());
    if (to_ucs == reinterpret_cast<iconv_t>(-1)) return std::string("byte ") + hex + " does not convert to CP932";
    char* in = const_cast<char*>(rest.data());
    size_t in_left = rest.size();
    unsigned char ucs[4];
    char* out = reinterpret_cast<char*>(ucs);
    size_t out_left = sizeof ucs;
    iconv(to_ucs, &in, &in_left, &out, &out_left);
    iconv_close(to_ucs);
    if (out_left != 0) return std::string("byte ") + hex + " is not valid " + name_;
    const std::uint32_t cp = ucs[0] | ucs[1] << 8 | ucs[2] << 16 | static_cast<std::uint32_t>(ucs[3]) << 24;
    const size_t used = rest.size() - in_left;
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return "character '" + std::string(rest.substr(0, used)) + "' (" + buf + ") has no code in CP932";
}

bool Encoding::to_cp932(std::string_view text, std::string* out, std::string* why) const {
    out->clear();
    if (raw()) {
        out->assign(text);
        return true;
    }
    iconv(to_cp932_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char buf[256];
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(to_cp932_, &in, &in_left, &o, &o_left);
        out->append(buf, static_cast<size_t>(o - buf));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EILSEQ) {
            *why = describe_bad_input(std::string_view(in, in_left));
        } else {
            *why = "it ends in an incomplete " + name_ + " sequence";
        }
        return false;
    }
    char* o = buf;
    size_t o_left = sizeof buf;
    iconv(to_cp932_, nullptr, nullptr, &o, &o_left);
    out->append(buf, static_cast<size_t>(o - buf));
    return true;
}

iconv_t Encoding::new_writer() const {
    if (raw()) return nullptr;
    iconv_t cd = iconv_open(name_.c_str(), "CP932");
    return cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd;
}

void Encoding::close_writer(iconv_t cd) {
    if (cd != nullptr) iconv_close(cd);
}

void Encoding::append_text(std::string* out, std::string_view text, iconv_t writer) const {
    if (raw() || writer == nullptr) {
        out->append(text);
        return;
    }
    // ASCII needs no conversion into an encoding that keeps it.
    std::size_t ascii = 0;
    if (ascii_passes_) {
        while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
        out->append(text.substr(0, ascii));
        if (ascii == text.size()) return;
    }
    iconv(writer, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data()) + ascii;
    size_t in_left = text.size() - ascii;
    char buf[4096];
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(writer, &in, &in_left, &o, &o_left);
        out->append(buf, static_cast<size_t>(o - buf));
        if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
        // EILSEQ: a byte CP932 does not define here; EINVAL: a lead byte at
        // the very end. Either way the byte is shown and the rest converted.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*in));
        out->append(hex);
        ++in;
        --in_left;
        iconv(writer, nullptr, nullptr, nullptr, nullptr);
    }
}

namespace {

// Code page 932 codes of the characters of the Basic Multilingual Plane: a
// single byte below 0x100, two bytes above, NONE when there is no code. Made
// once, with one iconv call per character.
constexpr std::uint16_t NONE = 0xFFFF;

const std::vector<std::uint16_t>& cp932_table() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(0x10000, NONE);
        iconv_t cd = iconv_open("CP932", "UTF-32LE");
        if (cd == reinterpret_cast<iconv_t>(-1)) return t;
        for (std::uint32_t cp = 0; cp < 0x10000; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            unsigned char u[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8), 0, 0};
            unsigned char b[8];
            char* in = reinterpret_cast<char*>(u);
            size_t in_left = 4;
            char* o = reinterpret_cast<char*>(b);
            size_t o_left = sizeof b;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1)) continue;
            const size_t len = sizeof b - o_left;
            if (len == 1) t[cp] = b[0];
            if (len == 2 && b[0] >= 0x81) t[cp] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
        }
        iconv_close(cd);
        return t;
    }();
    return table;
}

// The length of the valid UTF-8 sequence at p (n bytes left) and its code
// point; 0 when invalid, -1 when it may be valid but is cut off at n.
int decode_utf8(const unsigned char* p, std::size_t n, std::uint32_t* cp) {
    const unsigned char b = p[0];
    int len;
    std::uint32_t c, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        if (static_cast<std::size_t>(i) >= n) return -1;
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

}  // namespace

std::size_t convert_for_matching(const char* in, std::size_t n, bool utf8, bool crlf, bool final, std::string* out,
                                 std::vector<std::uint32_t>* map) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    const std::vector<std::uint16_t>* table = utf8 ? &cp932_table() : nullptr;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b == '\r' && crlf) {
            if (i + 1 == n && !final) break;
            if (i + 1 < n && p[i + 1] == '\n') {
                ++i;
                continue;
            }
        }
        if (b < 0x80 || !utf8) {
            out->push_back(static_cast<char>(b));
            map->push_back(static_cast<std::uint32_t>(i));
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const int len = decode_utf8(p + i, n - i, &cp);
        if (len < 0 && !final) break;
        const std::uint32_t at = static_cast<std::uint32_t>(i);
        if (len <= 0) {
            out->append(UNMAPPABLE, 2);
            map->push_back(at);
            map->push_back(at);
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(len);
        if (cp == 0xFEFF) continue;  // a byte order mark, or a zero-width no-break space
        const std::uint16_t code = cp < 0x10000 ? (*table)[cp] : NONE;
        if (code == NONE) {
            out->append(UNMAPPABLE, 2);
            map->push_back(at);
            map->push_back(at);
        } else if (code < 0x100) {
            out->push_back(static_cast<char>(code));
            map->push_back(at);
        } else {
            out->push_back(static_cast<char>(code >> 8));
            out->push_back(static_cast<char>(code & 0xFF));
            map->push_back(at);
            map->push_back(at);
        }
    }
    return i;
}

bool looks_like_utf8(const char* head, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(head);
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return true;
    bool multibyte = false;
    for (std::size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        const int len = decode_utf8(p + i, n - i, &cp);
        if (len < 0) break;  // cut off by the end of the head
        if (len == 0) return false;
        multibyte = true;
        i += static_cast<std::size_t>(len);
    }
    return multibyte;
}

}  // namespace sift
