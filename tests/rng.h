// A small deterministic generator (splitmix64) for the randomized tests: the
// same cases with every compiler and standard library.
#ifndef SIFTDLL_TESTS_RNG_H
#define SIFTDLL_TESTS_RNG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_rng {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

private:
    std::uint64_t s_;
};

// Up to max_units units drawn from units, joined.
inline std::string random_string(Rng& rng, const std::vector<std::string>& units, std::size_t max_units) {
    std::string s;
    const std::size_t n = rng.below(max_units + 1);
    for (std::size_t i = 0; i < n; ++i) s += units[rng.below(units.size())];
    return s;
}

}  // namespace testing_rng

#endif
