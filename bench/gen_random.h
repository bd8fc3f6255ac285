#pragma once

#include <cmath>
#include <cstdint>
#include <span>

// A small deterministic generator (splitmix64): the same seed gives the same plugin on every
// platform and standard library, which the standard distributions do not promise.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, 1).
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }
    // In [lo, hi], both included.
    std::int64_t range(std::int64_t lo, std::int64_t hi)
    {
        return lo + std::int64_t(next() % std::uint64_t(hi - lo + 1));
    }
    double real(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    bool chance(double p) { return uniform() < p; }
    // An exponentially distributed count with the given mean.
    std::int64_t exponential(double mean) { return std::int64_t(-std::log(1.0 - uniform()) * mean); }

    template <typename T>
    const T& pick(std::span<const T> items)
    {
        return items[next() % items.size()];
    }

private:
    std::uint64_t state_;
};
