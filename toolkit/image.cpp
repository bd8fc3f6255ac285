/*
 * Decodes pictures to RGB with stb_image, scales them to cover a target size, and keeps decoded
 * assets for reuse. An asset goes from file bytes through decodeImage into a cache, and coverScale
 * later turns it into the opaque 32-bit pixels used for painting. The cache has its own lock,
 * whereas the stored assets directory has none.
 */
#include "toolkit/image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace ui {

std::optional<DecodedImage> decodeImage(std::span<const std::uint8_t> bytes)
{
    // The decoder takes the length as an int, so larger input is refused before the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    int width = 0, height = 0, channels = 0;
    // The final 3 asks for three channels whatever the file holds, which the size of the copy
    // below relies on.
    stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 3);
    if (!data)
        return std::nullopt;
    DecodedImage image{width, height, std::vector<std::uint8_t>(data, data + std::size_t(width) * height * 3)};
    // The buffer belongs to stb_image and must be released by its own function once the pixels are
    // copied.
    stbi_image_free(data);
    return image;
}

Image coverScale(const DecodedImage& source, int width, int height)
{
    Image out;
    if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0)
        return out;
    // The source region of the target's aspect ratio, centred, in source coordinates normalised to 0..1.
    double scale = std::max(double(width) / source.width, double(height) / source.height);
    // The larger scale fills both directions, and the excess is cropped. For a 400 x 200 source
    // and a 100 x 100 target the scale is 0.5, cropW is 0.5 and cropH is 1, so s runs from 0.25 to
    // 0.75.
    double cropW = width / scale / source.width;
    double cropH = height / scale / source.height;
    float s0 = static_cast<float>((1 - cropW) / 2), t0 = static_cast<float>((1 - cropH) / 2);
    float s1 = static_cast<float>((1 + cropW) / 2), t1 = static_cast<float>((1 + cropH) / 2);

    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    stbir_resize_region(source.rgb.data(), source.width, source.height, source.width * 3, rgb.data(), width, height,
        width * 3, STBIR_TYPE_UINT8, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
        STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_SRGB, nullptr, s0, t0, s1, t1);

    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t(width) * height);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        const std::uint8_t* p = &rgb[i * 3];
        out.pixels[i] = 0xFF000000u | (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    }
    return out;
}

namespace {
// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialisation.
std::string& assetsDirectoryStorage()
{
    static std::string directory;
    return directory;
}
} // namespace

void setAssetsDirectory(std::string directory)
{
    assetsDirectoryStorage() = std::move(directory);
}

const std::string& assetsDirectory()
{
    return assetsDirectoryStorage();
}

std::shared_ptr<const DecodedImage> loadAssetImage(const std::string& assetsDirectory, const std::string& assetKey)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const DecodedImage>> cache;
    std::string path = assetsDirectory + "/" + assetKey;
    // Held through reading and decoding, so that two threads asking for the same picture do not
    // both decode it; requests for other pictures wait too.
    std::lock_guard lock(mutex);
    auto found = cache.find(path);
    if (found != cache.end())
        return found->second;
    std::shared_ptr<const DecodedImage> image;
    // The path is UTF-8: through a u8 path it is widened on Windows, never read in the ANSI code page.
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (file) {
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (auto decoded = decodeImage(bytes))
            image = std::make_shared<const DecodedImage>(std::move(*decoded));
    }
    // A missing asset is not remembered, so that it shows once it is there.
    if (image)
        cache.emplace(path, image);
    return image;
}

} // namespace ui
