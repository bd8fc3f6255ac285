#pragma once

#include "toolkit/geometry.h"
#include "toolkit/pixel_buffer.h"

#include <cstdint>

namespace ui {

struct Image;

// Paints into a pixel view, clipped to a rectangle. Shapes are given in logical pixels and drawn at
// `ratio` physical pixels per logical pixel, with anti-aliased edges; colours are blended over what
// is there (source over, 8 bits a channel, rounded).
class Canvas {
public:
    Canvas(PixelView target, double ratio);

    double ratio() const { return ratio_; }
    PixelView target() const { return target_; }
    // The area that may be painted, in physical pixels (always within the target).
    PixelRect clip() const { return clip_; }
    void setClip(PixelRect clip);

    void fillRect(const Rect& rect, Color color);
    void fillRoundedRect(const Rect& rect, double radius, Color color);
    // A blurred rounded rectangle, for shadows: the edge fades over `blur` logical pixels.
    void fillBlurredRoundedRect(const Rect& rect, double radius, double blur, Color color);
    // An arc of a ring around `center` with the given radius to the middle of the stroke; angles in
    // radians, 0 pointing right, growing clockwise (the screen's y grows downwards); flat ends.
    void strokeArc(Offset center, double radius, double strokeWidth, double startAngle, double sweepAngle, Color color);
    // Copies an opaque image with its top-left corner at physical pixel (x, y).
    void drawImage(const Image& image, int x, int y);
    // Blends `color` through an 8-bit coverage mask with its top-left corner at physical (x, y).
    void drawMask(const std::uint8_t* mask, int width, int height, int stride, int x, int y, Color color);

    // Blends one pixel; `alpha` 0..255 already includes the coverage.
    static std::uint32_t blend(std::uint32_t dst, Color color, int alpha)
    {
        if (alpha >= 255)
            return color.argb | 0xFF000000u;
        int inv = 255 - alpha;
        auto mix = [&](int s, int d) {
            int v = s * alpha + d * inv + 128;
            return (v + (v >> 8)) >> 8;
        };
        int r = mix(color.red(), int((dst >> 16) & 255));
        int g = mix(color.green(), int((dst >> 8) & 255));
        int b = mix(color.blue(), int(dst & 255));
        return 0xFF000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
    }

private:
    void blendPixel(int x, int y, Color color, double coverage);

    PixelView target_;
    double ratio_;
    PixelRect clip_;
};

} // namespace ui
