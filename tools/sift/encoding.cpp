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

void Encoding::write_text(std::FILE* out, std::string_view text) const {
    if (raw()) {
        std::fwrite(text.data(), 1, text.size(), out);
        return;
    }
    iconv(from_cp932_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char buf[4096];
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(from_cp932_, &in, &in_left, &o, &o_left);
        std::fwrite(buf, 1, static_cast<size_t>(o - buf), out);
        if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
        // EILSEQ: a byte CP932 does not define here; EINVAL: a lead byte at
        // the very end. Either way the byte is shown and the rest converted.
        std::fprintf(out, "\\x%02X", static_cast<unsigned char>(*in));
        ++in;
        --in_left;
        iconv(from_cp932_, nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace sift
