/*
 * Checks Canvas by painting into small buffers and reading single pixels back. The cases cover
 * blending arithmetic, rounded corners at several pixel ratios, the ends of an arc, and the clip.
 * Probe points are mostly chosen well inside or outside a shape, so that exact colours can be
 * expected in spite of anti-aliased edges.
 */
#include "toolkit/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using ui::Canvas;
using ui::Color;
using ui::PixelBuffer;

int channel(std::uint32_t pixel, int shift)
{
    return int((pixel >> shift) & 255);
}

TEST(Canvas, blendsTranslucentBlackToAFifthOfTheBackground)
{
    PixelBuffer buffer(4, 4, 0xFF4080C0);
    Canvas canvas(buffer.view(), 1);
    canvas.fillRect({0, 0, 4, 4}, Color(0xCC000000));
    // 80 % black over a colour leaves 20 % of each channel, rounded: 64 -> 13, 128 -> 26, 192 -> 38.
    EXPECT_EQ(buffer.at(2, 2), 0xFF0D1A26u);
}

TEST(Canvas, blendIsExactAtBothEnds)
{
    // The backgrounds are opaque because blend always writes an alpha of 255; a translucent one
    // would not come back unchanged at alpha 0.
    for (std::uint32_t dst : {0xFF000000u, 0xFFFFFFFFu, 0xFF123456u}) {
        EXPECT_EQ(Canvas::blend(dst, Color(0xFFABCDEF), 255), 0xFFABCDEFu);
        EXPECT_EQ(Canvas::blend(dst, Color(0xFFABCDEF), 0), dst);
    }
}

class RoundedCorners : public testing::TestWithParam<double> {};

TEST_P(RoundedCorners, leaveTheCornerOutsideAndFillTheRest)
{
    double ratio = GetParam();
    int size = int(100 * ratio);
    PixelBuffer buffer(size, size, 0xFFFFFFFF);
    Canvas canvas(buffer.view(), ratio);
    canvas.fillRoundedRect({10, 10, 80, 80}, 10, Color(0xFF000000));
    // Takes logical coordinates and truncates to the physical pixel that holds the point, so the
    // same probes serve each ratio.
    auto at = [&](double x, double y) { return buffer.at(int(x * ratio), int(y * ratio)); };
    // The corner of the bounding box lies outside the rounded corner; its middle and edges are filled.
    EXPECT_EQ(at(10.2, 10.2), 0xFFFFFFFFu);
    // The corner circle is centred at (20, 20) with radius 10; this point is 8.5 * 1.414, about
    // 12, away and so outside it.
    EXPECT_EQ(at(11.5, 11.5), 0xFFFFFFFFu);
    EXPECT_EQ(at(50, 50), 0xFF000000u);
    EXPECT_EQ(at(50, 10.5), 0xFF000000u);
    EXPECT_EQ(at(10.5, 50), 0xFF000000u);
    EXPECT_EQ(at(16, 16), 0xFF000000u) << "inside the arc";
    // Just outside the box nothing is painted.
    EXPECT_EQ(at(50, 9.4), 0xFFFFFFFFu);
    EXPECT_EQ(at(90.6, 50), 0xFFFFFFFFu);
    // The arc's edge is anti-aliased: the corner square holds partly covered pixels along it.
    int partial = 0;
    for (int y = int(10 * ratio); y < int(20 * ratio); ++y)
        for (int x = int(10 * ratio); x < int(20 * ratio); ++x) {
            // Black on white keeps the three channels equal, so the lowest one is enough.
            int grey = channel(buffer.at(x, y), 0);
            partial += grey > 10 && grey < 245;
        }
    // The arc crosses more pixels as the ratio grows, so the required count grows with it: 8, 12
    // and 16.
    EXPECT_GE(partial, int(8 * ratio));
}

// Test names may not contain a dot, hence the factor of ten: 1.5 becomes ratio_15.
INSTANTIATE_TEST_SUITE_P(Ratios, RoundedCorners, testing::Values(1.0, 1.5, 2.0),
    [](const auto& info) { return "ratio_" + std::to_string(int(info.param * 10)); });

TEST(Canvas, strokesOnlyTheSweptPartOfTheRing)
{
    PixelBuffer buffer(40, 40, 0xFFFFFFFF);
    Canvas canvas(buffer.view(), 1);
    // A quarter from 12 o'clock clockwise to 3 o'clock.
    canvas.strokeArc({20, 20}, 16, 4, -std::numbers::pi / 2, std::numbers::pi / 2, Color(0xFF000000));
    // The pixel centre (28.5, 6.5) is about 15.95 from the middle, close to the stroke's centre
    // line at 16.
    EXPECT_EQ(buffer.at(28, 6), 0xFF000000u) << "on the ring, within the sweep";
    EXPECT_EQ(buffer.at(11, 6), 0xFFFFFFFFu) << "on the ring, before the sweep";
    EXPECT_EQ(buffer.at(6, 28), 0xFFFFFFFFu) << "on the ring, opposite";
    EXPECT_EQ(buffer.at(20, 20), 0xFFFFFFFFu) << "the centre";
}

TEST(Canvas, paintsNothingOutsideItsClip)
{
    PixelBuffer buffer(20, 20, 0xFFFFFFFF);
    Canvas canvas(buffer.view(), 1);
    // The clip covers pixels 5 to 9, so 4 and 10 are the nearest columns outside.
    canvas.setClip({5, 5, 5, 5});
    canvas.fillRect({0, 0, 20, 20}, Color(0xFF000000));
    EXPECT_EQ(buffer.at(7, 7), 0xFF000000u);
    EXPECT_EQ(buffer.at(4, 7), 0xFFFFFFFFu);
    EXPECT_EQ(buffer.at(10, 7), 0xFFFFFFFFu);
}

} // namespace
