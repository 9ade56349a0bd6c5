// Conversion between the terminal's encoding and code page 932.
#ifndef SIFT_ENCODING_H
#define SIFT_ENCODING_H

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sift {

// Converts patterns from the terminal's encoding to code page 932 and printed
// text back. A raw Encoding passes bytes through both ways.
class Encoding {
public:
    Encoding() = default;
    Encoding(const Encoding&) = delete;
    Encoding& operator=(const Encoding&) = delete;
    ~Encoding();

    // Opens the conversions for `name`: "locale" (the encoding of LC_CTYPE),
    // "raw", or any name iconv knows. Returns false with `error` set when
    // iconv cannot convert between it and code page 932.
    bool open(const std::string& name, std::string* error);

    bool raw() const { return to_cp932_ == nullptr; }
    // The terminal encoding's name as iconv knows it ("raw" when raw).
    const std::string& name() const { return name_; }

    // Converts a pattern to code page 932. Returns false with `why` telling
    // which character could not be converted.
    bool to_cp932(std::string_view in, std::string* out, std::string* why) const;

    // A conversion from code page 932 to the terminal's encoding, for one
    // thread (iconv keeps state); null when raw. Freed with close_writer.
    iconv_t new_writer() const;
    static void close_writer(iconv_t cd);

    // Appends code page 932 text to `out` in the terminal's encoding, with a
    // writer of new_writer. A byte that does not convert is written as \xHH,
    // never dropped.
    void append_text(std::string* out, std::string_view text, iconv_t writer) const;

private:
    std::string describe_bad_input(std::string_view rest) const;

    std::string name_;
    iconv_t to_cp932_ = nullptr;    // terminal -> CP932
    iconv_t from_cp932_ = nullptr;  // CP932 -> terminal
    bool ascii_passes_ = false;     // the terminal's encoding keeps ASCII bytes as they are
};

// Converts text of a file for matching: UTF-8 to code page 932 when `utf8`,
// and with `crlf` drops a carriage return right before a line feed. Appends
// the result to `out` and, for each byte appended, the offset in `in` of the
// character it stands for to `map`. A character that code page 932 cannot
// hold, and a byte that is not valid UTF-8, become UNMAPPABLE. Converts all
// of `in` when `final`; otherwise stops before a sequence that may be cut
// off at the end (a partial UTF-8 character, a final carriage return), and
// returns the number of bytes of `in` converted.
inline constexpr char UNMAPPABLE[2] = {'\xFC', '\xFC'};
std::size_t convert_for_matching(const char* in, std::size_t n, bool utf8, bool crlf, bool final, std::string* out,
                                 std::vector<std::uint32_t>* map);

// True when `head`, the first bytes of a file, look like UTF-8 text: a byte
// order mark, or valid UTF-8 (but for a character cut off at the end) that
// holds at least one multibyte sequence.
bool looks_like_utf8(const char* head, std::size_t n);

}  // namespace sift

#endif  // SIFT_ENCODING_H
