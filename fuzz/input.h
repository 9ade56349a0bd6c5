// Reads a fuzzer's input as a stream of small decisions: bytes, 16-bit
// numbers and length-prefixed strings. Past the end every read gives zeros,
// so any input is a valid script.
#ifndef SIFTDLL_FUZZ_INPUT_H
#define SIFTDLL_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace siftfuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    bool empty() const { return i_ >= n_; }
    std::uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }

    // A string of up to max_len bytes: its length first, then its bytes.
    std::string string(std::size_t max_len = 255) {
        std::size_t len = byte();
        if (len > max_len) len = max_len;
        std::string s;
        while (len-- > 0 && !empty()) s.push_back(static_cast<char>(byte()));
        return s;
    }

    // A string made of units of an alphabet, one byte a unit.
    std::string spelled(const std::vector<std::string>& units, std::size_t max_units = 40) {
        std::size_t len = byte() % (max_units + 1);
        std::string s;
        while (len-- > 0 && !empty()) s += units[byte() % units.size()];
        return s;
    }

    // The rest of the input.
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(p_ + i_), n_ - i_);
        i_ = n_;
        return s;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t i_ = 0;
};

// chunk repeated to exactly len bytes (a non-empty chunk without NUL).
inline std::string repeated(std::string chunk, std::size_t len) {
    for (char& c : chunk)
        if (c == '\0') c = 'a';
    if (chunk.empty()) chunk = "a";
    std::string s;
    s.reserve(len);
    while (s.size() < len) s += chunk;
    s.resize(len);
    return s;
}

// The alphabets of the differential test: every kind of character that
// matters, a unit a byte.
inline const std::vector<std::string>& pattern_units() {
    static const std::vector<std::string> u = {
        "a", "b", "A", ".", "*", "+", "?", "|", "(", ")", "[", "]", "^", "$", "-", "\\",
        "n", "t", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1", "[a-b]", "[^a]", "(a|b)", "\x81",
    };
    return u;
}

inline const std::vector<std::string>& text_units() {
    static const std::vector<std::string> u = {
        "a", "b", "A", "B", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1", "\n", "\\", "\x81", "\t",
        "$", "]",
    };
    return u;
}

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "FINDING: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace siftfuzz

#define FUZZ_CHECK(cond, ...)                                                         \
    do {                                                                              \
        if (!(cond)) ::siftfuzz::fail("check failed: " #cond, ::std::string(__VA_ARGS__)); \
    } while (0)

#endif
