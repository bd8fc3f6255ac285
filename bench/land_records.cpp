/*
 * Writes the terrain record of an exterior cell and the path grid record of any cell through a
 * RecordWriter passed in by the caller. Each subrecord is first reserved with w.sub and then
 * filled at the offset it returns. Heights, colours and textures are noise sampled at world
 * positions, so adjoining cells continue one another, and the levels rounded for VHGT also supply
 * WNAM. g.rng decides whether colours are present and what a path grid contains.
 */
#include "bench/gen_context.h"

// LAND data as the format notes give it: VNML 65x65 normals of three signed bytes, VHGT a float
// base height then 65x65 signed deltas in units of 8 and three unused bytes, WNAM 9x9 low-detail
// heights, VCLR 65x65 colours of three bytes, VTEX 16x16 texture indices of two bytes.

namespace {

// The result is at least 0 and below 1, because the corner values are and the weights stay between
// 0 and 1. Layers with different salts are unrelated even at the same position.
float noise(std::uint64_t seed, double x, double y, std::uint64_t salt)
{
    // Value noise: pseudo-random values on a lattice, smoothly interpolated.
    auto lattice = [&](std::int64_t i, std::int64_t j) {
        std::uint64_t h = seed ^ salt ^ (std::uint64_t(i) * 0x9E3779B97F4A7C15ull) ^
                          (std::uint64_t(j) * 0xC2B2AE3D27D4EB4Full);
        h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        // The top 24 bits fit a float exactly, so the quotient never rounds up to 1.
        return float(h >> 40) / float(1 << 24);
    };
    // Floor, not truncation, keeps the fraction positive west and south of the origin: x = -0.25
    // gives lattice column -1 and u = 0.75.
    double fx = std::floor(x), fy = std::floor(y);
    auto i = std::int64_t(fx), j = std::int64_t(fy);
    double u = x - fx, v = y - fy;
    // Easing the weights makes the slope zero at lattice lines, which hides creases there; 0.25
    // becomes 0.15625.
    u = u * u * (3 - 2 * u);
    v = v * v * (3 - 2 * v);
    double a = lattice(i, j), b = lattice(i + 1, j), c = lattice(i, j + 1), d = lattice(i + 1, j + 1);
    return float(a + (b - a) * u + (c - a) * v + (a - b - c + d) * u * v);
}

} // namespace

void writeLand(GenContext& g, RecordWriter& w, int cellX, int cellY)
{
    constexpr int n = 65;
    std::vector<float> height(n * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            // A cell spans 64 steps but has 65 points, so column 64 of cell 0 and column 0 of cell
            // 1 both sample x = 64 and get the same height.
            double x = cellX * 64 + c, y = cellY * 64 + r;
            height[r * n + c] = 900 * noise(g.noiseSeed, x / 96, y / 96, 1) + 250 * noise(g.noiseSeed, x / 24, y / 24, 2) +
                                40 * noise(g.noiseSeed, x / 6, y / 6, 3) - 500;
        }

    w.begin("LAND");
    std::size_t grid = w.sub("INTV", 8);
    w.patchU32(grid, std::uint32_t(cellX));
    w.patchU32(grid + 4, std::uint32_t(cellY));
    w.subU32("DATA", 0x0F);
    // Offsets into the vector stay valid when a later w.sub makes it grow; pointers to its bytes
    // would not.
    auto& b = w.buffer();

    std::size_t normals = w.sub("VNML", n * n * 3);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            // At the border the missing neighbour is replaced by the point itself. Level ground
            // gives the bytes 0, 0, 127.
            float dx = height[r * n + std::max(c - 1, 0)] - height[r * n + std::min(c + 1, n - 1)];
            float dy = height[std::max(r - 1, 0) * n + c] - height[std::min(r + 1, n - 1) * n + c];
            float dz = 2 * 128;
            float length = std::sqrt(dx * dx + dy * dy + dz * dz);
            std::size_t at = normals + std::size_t(r * n + c) * 3;
            b[at] = std::uint8_t(std::int8_t(127 * dx / length));
            b[at + 1] = std::uint8_t(std::int8_t(127 * dy / length));
            b[at + 2] = std::uint8_t(std::int8_t(127 * dz / length));
        }

    // Heights as deltas in units of 8: each row's first point against the row before, the others
    // against their left neighbour.
    std::size_t heights = w.sub("VHGT", 4 + n * n + 3);
    // Rounds the same way as level[0] below, so the first delta is 0.
    float base = std::round(height[0] / 8);
    w.patchF32(heights, base * 8);
    std::vector<int> level(n * n);
    for (int i = 0; i < n * n; ++i)
        level[i] = int(std::lround(height[i] / 8));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            int before = c > 0 ? level[r * n + c - 1] : r > 0 ? level[(r - 1) * n] : level[0];
            int delta = std::clamp(level[r * n + c] - before, -127, 127);
            // Stores the level a reader will rebuild, so a clamped step does not shift the points
            // after it: from 10 to 200 the delta is 127 and the level 137, and a following 150
            // gets delta 13.
            level[r * n + c] = before + delta;
            b[heights + 4 + std::size_t(r * n + c)] = std::uint8_t(std::int8_t(delta));
        }

    std::size_t low = w.sub("WNAM", 81);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c)
            b[low + std::size_t(r * 9 + c)] = std::uint8_t(std::int8_t(std::clamp(level[(r * 8) * n + c * 8] / 16, -128, 127)));

    if (g.rng.chance(0.7)) {
        std::size_t colours = w.sub("VCLR", n * n * 3);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                double x = cellX * 64 + c, y = cellY * 64 + r;
                float shade = 110 * noise(g.noiseSeed, x / 20, y / 20, 4);
                std::size_t at = colours + std::size_t(r * n + c) * 3;
                // Shade stays below 110, so even blue, at 255 - 132, cannot wrap below zero.
                b[at] = std::uint8_t(255 - shade);
                b[at + 1] = std::uint8_t(255 - shade * 0.9f);
                b[at + 2] = std::uint8_t(255 - shade * 1.2f);
            }
    }

    std::size_t textures = w.sub("VTEX", 16 * 16 * 2);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            double x = cellX * 16 + c, y = cellY * 16 + r;
            // Gives 1 to 12, which fits the low byte, the only one written below.
            auto index = std::uint16_t(1 + int(12 * noise(g.noiseSeed, x / 5, y / 5, 5)));
            b[textures + std::size_t(r * 16 + c) * 2] = std::uint8_t(index);
        }
    w.end();
}

void writePathGrid(GenContext& g, RecordWriter& w, const PathGridSpot& spot)
{
    // Both counts are drawn before writing, since the size of PGRC is the sum of the links: 2, 1
    // and 3 links need 6 entries, or 24 bytes.
    int points = int(g.rng.range(5, 40));
    std::vector<int> links(points);
    int connections = 0;
    for (int& l : links)
        connections += l = int(g.rng.range(1, 4));
    w.begin("PGRD");
    std::size_t data = w.sub("DATA", 12);
    w.patchU32(data, std::uint32_t(spot.x));
    w.patchU32(data + 4, std::uint32_t(spot.y));
    w.buffer()[data + 8] = 0x00;
    w.buffer()[data + 9] = 0x04; // granularity 1024
    w.buffer()[data + 10] = std::uint8_t(points);
    w.text("NAME", spot.cell);
    std::size_t at = w.sub("PGRP", std::size_t(points) * 16);
    for (int p = 0; p < points; ++p) {
        for (int k = 0; k < 3; ++k)
            w.patchU32(at + std::size_t(p) * 16 + 4 * k, std::uint32_t(g.rng.range(-4000, 4000)));
        w.buffer()[at + std::size_t(p) * 16 + 13] = std::uint8_t(links[p]);
    }
    std::size_t edges = w.sub("PGRC", std::size_t(connections) * 4);
    for (int e = 0; e < connections; ++e)
        w.patchU32(edges + std::size_t(e) * 4, std::uint32_t(g.rng.range(0, points - 1)));
    w.end();
}
