/*
 * Allocates owned pixel storage and turns a pixel view into PNG bytes in memory, which the file
 * writer then stores on disk unless they are empty.
 */
#include "toolkit/pixel_buffer.h"

#include <stb/stb_image_write.h>

#include <fstream>

namespace ui {

// Negative sizes become 0. pixels_ is sized from width_ and height_, so these two must stay
// declared before it.
PixelBuffer::PixelBuffer(int width, int height, std::uint32_t fill)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), pixels_(std::size_t(width_) * height_, fill)
{
}

std::vector<std::uint8_t> encodePng(const PixelView& pixels)
{
    std::vector<std::uint8_t> out;
    if (pixels.width <= 0 || pixels.height <= 0)
        return out;
    std::vector<std::uint8_t> rgb(std::size_t(pixels.width) * pixels.height * 3);
    for (int y = 0; y < pixels.height; ++y) {
        for (int x = 0; x < pixels.width; ++x) {
            // at() steps by the stride while the output rows are packed: 0xFF2196F3 becomes the
            // bytes 21, 96, F3.
            std::uint32_t p = pixels.at(x, y);
            std::uint8_t* o = &rgb[(std::size_t(y) * pixels.width + x) * 3];
            o[0] = std::uint8_t(p >> 16);
            o[1] = std::uint8_t(p >> 8);
            o[2] = std::uint8_t(p);
        }
    }
    auto append = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
        auto* begin = static_cast<const std::uint8_t*>(data);
        bytes->insert(bytes->end(), begin, begin + size);
    };
    stbi_write_png_to_func(append, &out, pixels.width, pixels.height, 3, rgb.data(), pixels.width * 3);
    return out;
}

bool writePng(const PixelView& pixels, const std::string& path)
{
    auto bytes = encodePng(pixels);
    // Nothing was encoded, so an existing file at the path is left untouched.
    if (bytes.empty())
        return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

} // namespace ui
