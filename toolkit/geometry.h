#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// Geometry and colour of the widget toolkit. Layout works in logical pixels (doubles); painting
// multiplies by the device pixel ratio and works in physical pixels (integers where pixels are meant).

namespace ui {

struct Offset {
    double x = 0;
    double y = 0;
    friend Offset operator+(Offset a, Offset b) { return {a.x + b.x, a.y + b.y}; }
    friend Offset operator-(Offset a, Offset b) { return {a.x - b.x, a.y - b.y}; }
    friend bool operator==(Offset, Offset) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(Size, Size) = default;
};

struct Rect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;

    double right() const { return left + width; }
    double bottom() const { return top + height; }
    Offset origin() const { return {left, top}; }
    Size size() const { return {width, height}; }
    Offset center() const { return {left + width / 2, top + height / 2}; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool contains(Offset p) const { return p.x >= left && p.x < right() && p.y >= top && p.y < bottom(); }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A rectangle of whole physical pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    PixelRect intersect(const PixelRect& o) const
    {
        int l = std::max(x, o.x), t = std::max(y, o.y);
        int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        return r > l && b > t ? PixelRect{l, t, r - l, b - t} : PixelRect{};
    }
    PixelRect unite(const PixelRect& o) const
    {
        if (isEmpty())
            return o;
        if (o.isEmpty())
            return *this;
        int l = std::min(x, o.x), t = std::min(y, o.y);
        int r = std::max(right(), o.right()), b = std::max(bottom(), o.bottom());
        return {l, t, r - l, b - t};
    }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The smallest pixel rectangle that holds `r` (given in logical pixels) at `ratio` physical pixels
// per logical pixel.
inline PixelRect toPixels(const Rect& r, double ratio)
{
    int l = static_cast<int>(std::floor(r.left * ratio)), t = static_cast<int>(std::floor(r.top * ratio));
    int rr = static_cast<int>(std::ceil(r.right() * ratio)), b = static_cast<int>(std::ceil(r.bottom() * ratio));
    return {l, t, std::max(0, rr - l), std::max(0, b - t)};
}

struct EdgeInsets {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    static EdgeInsets all(double v) { return {v, v, v, v}; }
    static EdgeInsets symmetric(double horizontal, double vertical) { return {horizontal, vertical, horizontal, vertical}; }
    double horizontal() const { return left + right; }
    double vertical() const { return top + bottom; }
    friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// A colour as 0xAARRGGBB, not premultiplied: Color(0xCC000000) is black at 80 % opacity.
struct Color {
    std::uint32_t argb = 0xFF000000;

    constexpr Color() = default;
    constexpr explicit Color(std::uint32_t value) : argb(value) {}
    static constexpr Color fromArgb(int a, int r, int g, int b)
    {
        return Color((std::uint32_t(a & 255) << 24) | (std::uint32_t(r & 255) << 16) | (std::uint32_t(g & 255) << 8) |
            std::uint32_t(b & 255));
    }

    constexpr int alpha() const { return int(argb >> 24); }
    constexpr int red() const { return int((argb >> 16) & 255); }
    constexpr int green() const { return int((argb >> 8) & 255); }
    constexpr int blue() const { return int(argb & 255); }
    // The same colour with its opacity multiplied by `factor` (0..1).
    Color withOpacity(double factor) const
    {
        int a = static_cast<int>(std::lround(alpha() * std::clamp(factor, 0.0, 1.0)));
        return Color((argb & 0x00FFFFFFu) | (std::uint32_t(a) << 24));
    }
    friend constexpr bool operator==(Color, Color) = default;
};

} // namespace ui
