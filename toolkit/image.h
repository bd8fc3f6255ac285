#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ui {

// Opaque pixels 0xFFRRGGBB, rows without padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    bool empty() const { return width <= 0 || height <= 0; }
};

// A decoded picture as 8-bit RGB, the source for scaling.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Decodes JPEG or PNG bytes (alpha is dropped); nothing when they are no such picture.
std::optional<DecodedImage> decodeImage(std::span<const std::uint8_t> bytes);

// The part of `source` that covers a width x height area when scaled to cover it with its
// proportions kept: the centred crop of the source's aspect, resampled to exactly width x height.
Image coverScale(const DecodedImage& source, int width, int height);

// The folder where asset keys are looked up (the engine's assets folder); UI thread.
void setAssetsDirectory(std::string directory);
const std::string& assetsDirectory();

// The decoded asset at `assetKey` under `assetsDirectory`, read and decoded once per path and kept
// for the process (a picture a screen shows is shown again); null when missing or unreadable.
std::shared_ptr<const DecodedImage> loadAssetImage(const std::string& assetsDirectory, const std::string& assetKey);

} // namespace ui
