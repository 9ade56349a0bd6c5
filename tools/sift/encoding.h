// Conversion between the terminal's encoding and code page 932.
#ifndef SIFT_ENCODING_H
#define SIFT_ENCODING_H

#include <iconv.h>

#include <cstdio>
#include <string>
#include <string_view>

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

    // Writes code page 932 text to `out` in the terminal's encoding. A byte
    // that does not convert is written as \xHH, never dropped.
    void write_text(std::FILE* out, std::string_view text) const;

private:
    std::string describe_bad_input(std::string_view rest) const;

    std::string name_;
    iconv_t to_cp932_ = nullptr;    // terminal -> CP932
    iconv_t from_cp932_ = nullptr;  // CP932 -> terminal
};

}  // namespace sift

#endif  // SIFT_ENCODING_H
