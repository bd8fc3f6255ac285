#pragma once

#include "toolkit/geometry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ui {

// A view onto 32-bit pixels 0xAARRGGBB (in memory B, G, R, A) that someone else owns, rows of
// `stride` pixels. The toolkit paints opaque pixels (alpha 255).
struct PixelView {
    std::uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    std::uint32_t* row(int y) const { return pixels + static_cast<std::ptrdiff_t>(y) * stride; }
    std::uint32_t at(int x, int y) const { return row(y)[x]; }
    PixelRect bounds() const { return {0, 0, width, height}; }
};

// An owned pixel buffer, for headless rendering and images.
class PixelBuffer {
public:
    PixelBuffer() = default;
    PixelBuffer(int width, int height, std::uint32_t fill = 0xFF000000);

    int width() const { return width_; }
    int height() const { return height_; }
    std::uint32_t at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
    std::uint32_t& at(int x, int y) { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
    std::span<const std::uint32_t> pixels() const { return pixels_; }
    PixelView view() { return {pixels_.data(), width_, height_, width_}; }
    // For reading only.
    PixelView view() const { return {const_cast<std::uint32_t*>(pixels_.data()), width_, height_, width_}; }

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> pixels_;
};

// The pixels as an RGB PNG file (alpha dropped). Empty when the view is empty.
std::vector<std::uint8_t> encodePng(const PixelView& pixels);
// Writes encodePng to `path`; false when the file cannot be written.
bool writePng(const PixelView& pixels, const std::string& path);

} // namespace ui
