/*
 * Rasterises rectangles, rounded boxes, ring arcs, images and coverage masks into a 32-bit pixel
 * view by working out how much of each pixel a shape covers. Shape coordinates are first
 * multiplied by the ratio, then the area to visit is cut to the clip, and the coverage of each
 * remaining pixel scales the colour's alpha before blending. The loops index rows without further
 * bounds checks, so they depend on the clip lying within the target, which the constructor and
 * setClip ensure. Images and masks are placed in physical pixels and are not scaled.
 */
#include "toolkit/canvas.h"

#include "toolkit/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace ui {

namespace {

// Signed distance from point (px, py) to a rounded box centred at (cx, cy) with half sizes hw, hh
// and corner radius r: negative inside.
double roundedBoxDistance(double px, double py, double cx, double cy, double hw, double hh, double r)
{
    // Measures from the inner box left when r is taken off each side. With hw = 40, r = 10 and a
    // point 45 right of the centre on its row, qx is 15 and the result 15 - 10 = 5 pixels outside.
    double qx = std::abs(px - cx) - (hw - r);
    double qy = std::abs(py - cy) - (hh - r);
    double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

// Half the width, at height offset `dy` from the centre, of a rounded box with half sizes hw, hh
// and radius r; negative when the row misses the box.
double halfSpan(double dy, double hw, double hh, double r)
{
    dy = std::abs(dy);
    if (hw <= 0 || hh <= 0 || dy > hh)
        return -1;
    r = std::clamp(r, 0.0, std::min(hw, hh));
    // Rows beside the straight sides have the full half width; nearer the top or bottom the corner
    // circle narrows them. With hw = hh = 10, r = 5 and dy = 9, d is 4 and the result is 5 + 3 =
    // 8.
    if (dy <= hh - r)
        return hw;
    double d = dy - (hh - r);
    return (hw - r) + std::sqrt(std::max(r * r - d * d, 0.0));
}

} // namespace

Canvas::Canvas(PixelView target, double ratio) : target_(target), ratio_(ratio), clip_(target.bounds()) {}

void Canvas::setClip(PixelRect clip)
{
    // Replaces the earlier clip instead of narrowing it; a rectangle wholly outside the target
    // leaves an empty clip, and nothing is painted.
    clip_ = clip.intersect(target_.bounds());
}

// Does no clipping itself: the caller must pass a pixel within the clip.
void Canvas::blendPixel(int x, int y, Color color, double coverage)
{
    int alpha = static_cast<int>(color.alpha() * coverage + 0.5);
    if (alpha <= 0)
        return;
    std::uint32_t& p = target_.row(y)[x];
    p = blend(p, color, alpha);
}

void Canvas::fillRect(const Rect& rect, Color color)
{
    if (color.alpha() == 0 || rect.isEmpty())
        return;
    double l = rect.left * ratio_, t = rect.top * ratio_, r = rect.right() * ratio_, b = rect.bottom() * ratio_;
    // Rounding outwards takes in the pixels that are only partly covered at the edges.
    PixelRect area = PixelRect{int(std::floor(l)), int(std::floor(t)), 0, 0};
    area.width = int(std::ceil(r)) - area.x;
    area.height = int(std::ceil(b)) - area.y;
    area = area.intersect(clip_);
    for (int y = area.y; y < area.bottom(); ++y) {
        // Coverage is the overlap in height times the overlap in width. A rectangle from x = 0.25
        // to 2.5 covers 0.75 of pixel 0, all of pixel 1 and 0.5 of pixel 2.
        double cy = std::min(b, y + 1.0) - std::max(t, double(y));
        std::uint32_t* row = target_.row(y);
        for (int x = area.x; x < area.right(); ++x) {
            double cx = std::min(r, x + 1.0) - std::max(l, double(x));
            double coverage = cx * cy;
            if (coverage >= 1.0 && color.alpha() == 255)
                row[x] = color.argb;
            else
                row[x] = blend(row[x], color, static_cast<int>(color.alpha() * coverage + 0.5));
        }
    }
}

void Canvas::fillRoundedRect(const Rect& rect, double radius, Color color)
{
    fillBlurredRoundedRect(rect, radius, 0, color);
}

void Canvas::fillBlurredRoundedRect(const Rect& rect, double radius, double blur, Color color)
{
    if (color.alpha() == 0 || rect.isEmpty())
        return;
    double cx = rect.center().x * ratio_, cy = rect.center().y * ratio_;
    double hw = rect.width * ratio_ / 2, hh = rect.height * ratio_ / 2;
    // A larger radius would make the corners overlap, so half the shorter side is the limit and
    // gives a pill or a circle.
    double r = std::clamp(radius * ratio_, 0.0, std::min(hw, hh));
    // The width of the edge over which coverage falls from 1 to 0: one pixel, or the blur.
    double edge = std::max(1.0, blur * ratio_);
    // The fading band straddles the outline, half of it outside and half inside.
    double grow = edge / 2;

    int top = std::max(clip_.y, int(std::floor(cy - hh - grow)));
    int bottom = std::min(clip_.bottom(), int(std::ceil(cy + hh + grow)));
    for (int y = top; y < bottom; ++y) {
        double yc = y + 0.5;
        double outer = halfSpan(yc - cy, hw + grow, hh + grow, r + grow);
        if (outer < 0)
            continue;
        // Between the outer and inner spans lies the band that needs a distance per pixel; within
        // the inner span coverage is 1 and the row can be filled directly.
        double inner = halfSpan(yc - cy, hw - grow, hh - grow, std::max(r - grow, 0.0));
        int x0 = std::max(clip_.x, int(std::floor(cx - outer - 0.5)));
        int x1 = std::min(clip_.right(), int(std::ceil(cx + outer + 0.5)));
        int in0 = x1, in1 = x1;
        if (inner >= 0) {
            // Takes the pixels whose centres lie in the inner span: with cx = 50 and inner = 39.5
            // these are 10 to 89, so in0 = 10 and in1 = 90.
            in0 = std::max(x0, int(std::ceil(cx - inner - 0.5)));
            in1 = std::min(x1, int(std::floor(cx + inner - 0.5)) + 1);
            // Without a solid run inside the clip, both bounds go to x1, so that the first loop
            // handles the whole row and the others do nothing.
            if (in1 < in0)
                in0 = in1 = x1;
        }
        std::uint32_t* row = target_.row(y);
        auto edgePixel = [&](int x) {
            double d = roundedBoxDistance(x + 0.5, yc, cx, cy, hw, hh, r);
            // Coverage is 0.5 on the outline, 1 at half an edge inside and 0 at half an edge
            // outside.
            double coverage = std::clamp(0.5 - d / edge, 0.0, 1.0);
            // Eases both ends of the ramp so that a shadow shows no visible crease; 0.25 becomes
            // about 0.16, while 0, 0.5 and 1 stay.
            if (blur > 0)
                coverage = coverage * coverage * (3 - 2 * coverage);
            if (coverage > 0)
                row[x] = blend(row[x], color, static_cast<int>(color.alpha() * coverage + 0.5));
        };
        for (int x = x0; x < in0; ++x)
            edgePixel(x);
        if (color.alpha() == 255) {
            std::fill(row + in0, row + in1, color.argb);
        } else {
            for (int x = in0; x < in1; ++x)
                row[x] = blend(row[x], color, color.alpha());
        }
        for (int x = in1; x < x1; ++x)
            edgePixel(x);
    }
}

void Canvas::strokeArc(Offset center, double radius, double strokeWidth, double startAngle, double sweepAngle, Color color)
{
    constexpr double twoPi = 2 * std::numbers::pi;
    if (color.alpha() == 0 || strokeWidth <= 0 || sweepAngle == 0)
        return;
    // Turns an anticlockwise sweep into the same arc drawn clockwise from its other end: start 0
    // with sweep -90 degrees becomes start -90 with sweep 90.
    if (sweepAngle < 0) {
        startAngle += sweepAngle;
        sweepAngle = -sweepAngle;
    }
    bool fullCircle = sweepAngle >= twoPi;
    startAngle = std::fmod(startAngle, twoPi);
    if (startAngle < 0)
        startAngle += twoPi;

    double cx = center.x * ratio_, cy = center.y * ratio_;
    double rr = radius * ratio_, half = strokeWidth * ratio_ / 2;
    double reach = rr + half + 1;
    PixelRect box{int(std::floor(cx - reach)), int(std::floor(cy - reach)), 0, 0};
    box.width = int(std::ceil(cx + reach)) - box.x;
    box.height = int(std::ceil(cy + reach)) - box.y;
    box = box.intersect(clip_);
    for (int y = box.y; y < box.bottom(); ++y) {
        double dy = y + 0.5 - cy;
        for (int x = box.x; x < box.right(); ++x) {
            double dx = x + 0.5 - cx;
            double dist = std::sqrt(dx * dx + dy * dy);
            // With half = 2, coverage is full up to 1.5 pixels from the middle of the stroke and
            // reaches 0 at 2.5.
            double radial = std::clamp(half + 0.5 - std::abs(dist - rr), 0.0, 1.0);
            if (radial <= 0)
                continue;
            double angular = 1;
            if (!fullCircle) {
                // Becomes the clockwise angle from the start of the arc, brought into one turn.
                // With the start at 270 degrees, a pixel at -45 gives -315, then 45.
                double rel = std::atan2(dy, dx) - startAngle;
                rel = std::fmod(rel, twoPi);
                if (rel < 0)
                    rel += twoPi;
                // Distance along the ring to the nearest end of the arc, in pixels at this radius.
                if (rel <= sweepAngle)
                    angular = std::clamp(0.5 + std::min(rel, sweepAngle - rel) * dist, 0.0, 1.0);
                else
                    angular = std::clamp(0.5 - std::min(rel - sweepAngle, twoPi - rel) * dist, 0.0, 1.0);
            }
            double coverage = radial * angular;
            if (coverage > 0)
                blendPixel(x, y, color, coverage);
        }
    }
}

void Canvas::drawImage(const Image& image, int x, int y)
{
    PixelRect area = PixelRect{x, y, image.width, image.height}.intersect(clip_);
    for (int row = area.y; row < area.bottom(); ++row) {
        // Skips the rows and columns cut off by the clip: with x = -3 and a clip starting at 0,
        // copying begins at source column 3.
        const std::uint32_t* src = image.pixels.data() + std::size_t(row - y) * image.width + (area.x - x);
        std::memcpy(target_.row(row) + area.x, src, std::size_t(area.width) * sizeof(std::uint32_t));
    }
}

void Canvas::drawMask(const std::uint8_t* mask, int width, int height, int stride, int x, int y, Color color)
{
    PixelRect area = PixelRect{x, y, width, height}.intersect(clip_);
    for (int row = area.y; row < area.bottom(); ++row) {
        const std::uint8_t* m = mask + std::size_t(row - y) * stride + (area.x - x);
        std::uint32_t* dst = target_.row(row) + area.x;
        for (int i = 0; i < area.width; ++i) {
            // Adding 127 before dividing rounds the product to the nearest alpha. Zero entries are
            // skipped, which leaves the pixel as it was.
            if (m[i])
                dst[i] = blend(dst[i], color, (m[i] * color.alpha() + 127) / 255);
        }
    }
}

} // namespace ui
