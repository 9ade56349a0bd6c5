// Feeds every seed of the fuzzers' corpora, and every input that a fuzzer
// ever found (fuzz/regressions/<target>/), to the fuzz targets built as
// ordinary code: a finding aborts the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"

namespace {

namespace fs = std::filesystem;

using Target = int (*)(const std::uint8_t*, std::size_t);

int replay(const std::string& name, Target target) {
    int n = 0;
    for (const char* dir : {"corpus", "regressions"}) {
        const fs::path root = fs::path(SIFTDLL_FUZZ_DIR) / dir / name;
        if (!fs::is_directory(root)) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(root))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            SCOPED_TRACE(f.string());
            std::ifstream in(f, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++n;
        }
    }
    return n;
}

TEST(FuzzReplay, CallSequence) { EXPECT_GT(replay("call_sequence", siftfuzz::call_sequence), 0); }
TEST(FuzzReplay, Compile) { EXPECT_GT(replay("compile", siftfuzz::compile_one), 0); }
TEST(FuzzReplay, Differential) { EXPECT_GT(replay("diff", siftfuzz::differential), 0); }
TEST(FuzzReplay, SetFace) { EXPECT_GT(replay("sift", siftfuzz::set_face), 0); }

}  // namespace
