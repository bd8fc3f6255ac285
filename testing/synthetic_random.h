#pragma once

#include <cstddef>
#include <cstdint>

// splitmix64 for the synthetic editions: the same numbers on every platform and compiler, unlike
// the standard distributions.
class SyntheticRandom {
public:
    explicit SyntheticRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int range(int low, int high) { return low + int(next() % std::uint64_t(high - low + 1)); }
    std::size_t below(std::size_t count) { return std::size_t(next() % count); }
    // Multiples of a half unit (and of a quarter radian for angles): below 2^14 such floats keep
    // their low byte zero, so no four bytes of a placement spell a record type.
    float halves(int low, int high) { return float(range(low * 2, high * 2)) / 2.0f; }
    float quarters(int high) { return float(range(0, high * 4)) / 4.0f; }

private:
    std::uint64_t state_;
};
