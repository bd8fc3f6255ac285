#pragma once

#include "toolkit/geometry.h"

#include <array>

namespace ui {

// A primary colour with its ten shades, 50 to 900; shade 500 is the colour itself.
struct MaterialColor {
    std::array<Color, 10> shades; // 50, 100, 200, ..., 900
    Color primary() const { return shades[5]; }
    Color shade(int level) const; // 50, 100, ..., 900
};

namespace colors {
inline constexpr Color white{0xFFFFFFFF};
inline constexpr Color black{0xFF000000};
inline constexpr Color transparent{0x00000000};
// The standard blue swatch; its primary colour is #2196F3.
extern const MaterialColor blue;
} // namespace colors

struct ThemeData {
    Color primaryColor;
    Color onPrimaryColor;        // text and icons on the primary colour
    Color backgroundColor;       // what lies under everything
    Color textColor;             // default text colour
    Color disabledColor;         // a button without handler
    double defaultFontSize = 14; // logical pixels

    // The light theme generated from `swatch`: its primary colour, white on it, a white background and
    // text in black at 87 % opacity.
    static ThemeData light(const MaterialColor& swatch);
    friend bool operator==(const ThemeData&, const ThemeData&) = default;
};

} // namespace ui
