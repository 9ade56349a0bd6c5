// Loading a corpus and splitting it into lines the way the library does.
#include "corpus.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

Corpus load_corpus(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream buf;
    buf << in.rdbuf();
    Corpus c;
    // With no slash, npos + 1 wraps to 0 and the whole path is the name.
    c.name = path.substr(path.find_last_of('/') + 1);
    c.text = buf.str();
    // A NUL in the text would end c_str() early and look like a line end in lines_z.
    if (std::memchr(c.text.data(), '\0', c.text.size()) != nullptr) {
        throw std::runtime_error(path + " holds a NUL byte");
    }
    c.lines_z = c.text;
    size_t start = 0;
    const size_t n = c.text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = static_cast<unsigned char>(c.text[i]);
        if ((b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc)) {
            // A lead byte at the very end takes i to n + 1, which still ends the loop.
            i += 2;  // a pair, whatever its second byte
        } else if (b == '\n') {
            c.lines.push_back({start, i - start});
            c.lines_z[i] = '\0';
            start = ++i;
        } else {
            ++i;
        }
    }
    // Keeps an unterminated last line: "a\nb" gives {0, 1} and {2, 1}.
    if (start < n) c.lines.push_back({start, n - start});
    return c;
}

}  // namespace bench
