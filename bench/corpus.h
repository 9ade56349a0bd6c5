// A corpus loaded for matching: the whole text, NUL-terminated, and its lines.
#ifndef SIFTDLL_BENCH_CORPUS_H
#define SIFTDLL_BENCH_CORPUS_H

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Line {
    size_t offset;  // into Corpus::text and Corpus::lines_z
    size_t length;  // without the newline
};

struct Corpus {
    std::string name;
    std::string text;     // the file's bytes; text.c_str() is the whole NUL-terminated text
    std::string lines_z;  // the same bytes with every line-ending newline replaced by NUL
    std::vector<Line> lines;
};

// Loads `path`. Lines end at a 0x0A that is not the second byte of a
// Shift-JIS pair, as the library splits them; a text that ends in a newline
// has no empty line after it here (the library would see one, which changes
// no answer of a workload that cannot match an empty line). Throws on a NUL byte.
Corpus load_corpus(const std::string& path);

}  // namespace bench

#endif
