#pragma once

#include "toolkit/canvas.h"
#include "toolkit/geometry.h"
#include "toolkit/widgets.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The code points of UTF-8 text; a malformed sequence gives U+FFFD and decoding goes on after it.
std::u32string decodeUtf8(std::string_view utf8);

// The fonts of the toolkit: DejaVuSans.ttf and DejaVuSans-Bold.ttf from one folder, read whole.
// One set for the module, used on the UI thread.
class Fonts {
public:
    static Fonts& instance();

    // Uses the fonts of `directory`, reading them when it differs from the present one.
    void setDirectory(const std::string& directory);
    const std::string& directory() const { return directory_; }
    // Reads the font files again and forgets every cached glyph.
    void reload();
    // Raised by every (re)load, so that measured text can tell it is stale.
    std::uint64_t generation() const { return generation_; }
    bool loaded() const;

    struct Face;
    const Face* face(FontWeight weight) const;

private:
    Fonts();
    ~Fonts();
    std::string directory_;
    std::unique_ptr<Face> regular_;
    std::unique_ptr<Face> bold_;
    std::uint64_t generation_ = 1;
};

struct PlacedGlyph {
    int glyph = 0;  // glyph index in the face
    double x = 0;   // pen position from the line's start, logical pixels
};

struct TextLine {
    std::vector<PlacedGlyph> glyphs;
    double width = 0; // logical pixels, without trailing spaces
};

struct TextLayout {
    std::vector<TextLine> lines;
    double fontSize = 14;
    FontWeight weight = FontWeight::normal;
    double ascent = 0;     // logical pixels from a line's top to its baseline
    double lineHeight = 0; // logical pixels
    double width = 0;      // the longest line
    double height = 0;     // lines x lineHeight
    std::uint64_t fontGeneration = 0;
};

// Breaks text at '\n' and, where a line is wider than `maxWidth`, at spaces (a word wider than the
// line is broken between characters). Without fonts every line is empty with a nominal height.
TextLayout layoutText(std::string_view utf8, double fontSize, FontWeight weight, double maxWidth);

// Paints the lines with their top-left corner at `origin` (logical), each placed within `boxWidth`
// by `align`.
void paintText(Canvas& canvas, const TextLayout& layout, Offset origin, double boxWidth, TextAlign align, Color color);

} // namespace ui
