/*
 * Decodes UTF-8, loads two font faces, breaks text into positioned glyphs and paints them through
 * a cache of rasterised coverage masks. layoutText works in logical pixels and knows nothing of
 * the pixel ratio; paintText scales its result to device pixels. Both take the face from the one
 * Fonts instance. The glyph indices in a layout belong to the face it was measured with, so after
 * a reload text must be laid out again before it is painted.
 */
#include "toolkit/text.h"

#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

namespace ui {

// Every rejected sequence consumes just one byte and gives one U+FFFD, so decoding resumes at the
// very next byte and continuation bytes left over give one each.
std::u32string decodeUtf8(std::string_view utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (extra < 0 || (extra > 0 && i + extra >= utf8.size())) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes through 0x2 and 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs each length. C0 AF decodes to 0x2F, below 0x80, so
        // this overlong form is refused, as are surrogates and values over 0x10FFFF.
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

struct Fonts::Face {
    // info points into these bytes, so they must stay unchanged as long as the face is used.
    std::vector<unsigned char> data;
    stbtt_fontinfo info{};
    int ascent = 0, descent = 0, lineGap = 0;
    // Tells the faces apart in the key of the glyph cache.
    int id = 0;
};

namespace {

std::unique_ptr<Fonts::Face> readFace(const std::string& path, int id)
{
    // The path is UTF-8: through a u8 path it is widened on Windows, never read in the ANSI code page.
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!file)
        return nullptr;
    auto face = std::make_unique<Fonts::Face>();
    face->data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    face->id = id;
    if (face->data.empty() || !stbtt_InitFont(&face->info, face->data.data(), stbtt_GetFontOffsetForIndex(face->data.data(), 0)))
        return nullptr;
    stbtt_GetFontVMetrics(&face->info, &face->ascent, &face->descent, &face->lineGap);
    return face;
}

struct GlyphBitmap {
    int width = 0, height = 0, xoff = 0, yoff = 0;
    std::vector<unsigned char> coverage;
};

constexpr int subpixelSteps = 4;

// Rasterised glyphs by face, glyph, pixel size and horizontal subpixel offset.
class GlyphCache {
public:
    // The reference holds until the cache is cleared, which a later call may do, so use it before
    // asking for the next glyph.
    const GlyphBitmap& get(const Fonts::Face& face, int glyph, float pixelSize, int subpixel)
    {
        Key key{face.id, glyph, pixelSize, subpixel};
        auto found = entries_.find(key);
        if (found != entries_.end())
            return found->second;
        // Bounds the memory by starting over; each new font size or pixel ratio adds entries of
        // its own.
        if (entries_.size() > 8192)
            entries_.clear();
        GlyphBitmap bitmap;
        float scale = stbtt_ScaleForMappingEmToPixels(&face.info, pixelSize);
        float shift = float(subpixel) / subpixelSteps;
        int x0, y0, x1, y1;
        stbtt_GetGlyphBitmapBoxSubpixel(&face.info, glyph, scale, scale, shift, 0, &x0, &y0, &x1, &y1);
        bitmap.width = x1 - x0;
        bitmap.height = y1 - y0;
        bitmap.xoff = x0;
        bitmap.yoff = y0;
        // A glyph without ink, such as a space, is cached with empty coverage.
        if (bitmap.width > 0 && bitmap.height > 0) {
            bitmap.coverage.resize(std::size_t(bitmap.width) * bitmap.height);
            stbtt_MakeGlyphBitmapSubpixel(&face.info, bitmap.coverage.data(), bitmap.width, bitmap.height, bitmap.width,
                scale, scale, shift, 0, glyph);
        }
        return entries_.emplace(key, std::move(bitmap)).first->second;
    }
    void clear() { entries_.clear(); }

private:
    using Key = std::tuple<int, int, float, int>;
    std::map<Key, GlyphBitmap> entries_;
};

GlyphCache& glyphCache()
{
    static GlyphCache cache;
    return cache;
}

bool isSpace(char32_t c) { return c == U' ' || c == U'\t'; }

} // namespace

Fonts& Fonts::instance()
{
    static Fonts fonts;
    return fonts;
}

Fonts::Fonts() = default;
Fonts::~Fonts() = default;

void Fonts::setDirectory(const std::string& directory)
{
    // The same folder is read again only if its regular face failed to load before.
    if (directory == directory_ && loaded())
        return;
    directory_ = directory;
    reload();
}

void Fonts::reload()
{
    regular_ = readFace(directory_ + "/DejaVuSans.ttf", 1);
    bold_ = readFace(directory_ + "/DejaVuSans-Bold.ttf", 2);
    // Both faces keep their ids over a reload, so old bitmaps would otherwise be found under the
    // keys of the new faces.
    glyphCache().clear();
    ++generation_;
}

bool Fonts::loaded() const
{
    return regular_ != nullptr;
}

const Fonts::Face* Fonts::face(FontWeight weight) const
{
    if (weight == FontWeight::bold && bold_)
        return bold_.get();
    return regular_.get();
}

TextLayout layoutText(std::string_view utf8, double fontSize, FontWeight weight, double maxWidth)
{
    TextLayout layout;
    layout.fontSize = fontSize;
    layout.weight = weight;
    layout.fontGeneration = Fonts::instance().generation();
    const Fonts::Face* face = Fonts::instance().face(weight);
    std::u32string text = decodeUtf8(utf8);

    // Nominal metrics keep a layout usable without fonts: at size 14 each line is 16.38 high.
    if (!face) {
        layout.ascent = fontSize * 0.93;
        layout.lineHeight = fontSize * 1.17;
        std::size_t lines = 1 + std::count(text.begin(), text.end(), U'\n');
        layout.lines.resize(lines);
        layout.height = layout.lineHeight * double(lines);
        return layout;
    }

    // Font units to logical pixels: with 2048 units per em at size 14, an advance of 1024 becomes
    // 7.
    double scale = stbtt_ScaleForMappingEmToPixels(&face->info, 1.0f) * fontSize;
    layout.ascent = face->ascent * scale;
    layout.lineHeight = (face->ascent - face->descent + face->lineGap) * scale;

    struct Shaped {
        int glyph;
        double advance; // including kerning with the next glyph of the same line
        char32_t cp;
    };
    auto shapeParagraph = [&](std::u32string_view paragraph) {
        std::vector<Shaped> shaped;
        shaped.reserve(paragraph.size());
        for (std::size_t i = 0; i < paragraph.size(); ++i) {
            int glyph = stbtt_FindGlyphIndex(&face->info, int(paragraph[i]));
            int advance = 0, bearing = 0;
            stbtt_GetGlyphHMetrics(&face->info, glyph, &advance, &bearing);
            double a = advance * scale;
            if (i + 1 < paragraph.size())
                a += stbtt_GetGlyphKernAdvance(&face->info, glyph, stbtt_FindGlyphIndex(&face->info, int(paragraph[i + 1]))) * scale;
            shaped.push_back({glyph, a, paragraph[i]});
        }
        return shaped;
    };
    auto emitLine = [&](const std::vector<Shaped>& shaped, std::size_t begin, std::size_t end) {
        TextLine line;
        double x = 0, width = 0;
        for (std::size_t i = begin; i < end; ++i) {
            line.glyphs.push_back({shaped[i].glyph, x});
            x += shaped[i].advance;
            // Trailing spaces move x but not width: advances of 8, 8 and a space of 4 give width
            // 16.
            if (!isSpace(shaped[i].cp))
                width = x;
        }
        line.width = width;
        layout.width = std::max(layout.width, width);
        layout.lines.push_back(std::move(line));
    };

    // Each pass takes one paragraph up to the next newline. An empty one still emits a line, so
    // "a\n" gives two lines and empty text gives one.
    std::size_t start = 0;
    for (;;) {
        std::size_t newline = text.find(U'\n', start);
        std::u32string_view paragraph(text.data() + start, (newline == std::u32string::npos ? text.size() : newline) - start);
        auto shaped = shapeParagraph(paragraph);
        // Greedy breaking: a line ends before the word that would overflow; spaces at a break are dropped.
        if (shaped.empty())
            emitLine(shaped, 0, 0);
        std::size_t lineBegin = 0;
        while (lineBegin < shaped.size()) {
            double x = 0;
            std::size_t i = lineBegin, lastBreak = lineBegin;
            // With advances of 10 and maxWidth 35, "ab cd" stops at c and goes back to the space,
            // giving "ab" and "cd". The i > lineBegin test lets every line take at least one
            // glyph, which keeps the outer loop moving; the small tolerance absorbs rounding when
            // text is laid out at its own measured width.
            for (; i < shaped.size(); ++i) {
                if (isSpace(shaped[i].cp))
                    lastBreak = i;
                else if (x + shaped[i].advance > maxWidth + 1e-6 && i > lineBegin)
                    break;
                x += shaped[i].advance;
            }
            if (i >= shaped.size()) {
                emitLine(shaped, lineBegin, shaped.size());
                break;
            }
            // Without a space after the line's start the cut falls right before the glyph that
            // overflowed: "abcdef" becomes "abc" and "def".
            std::size_t lineEnd = lastBreak > lineBegin ? lastBreak : i;
            emitLine(shaped, lineBegin, lineEnd);
            lineBegin = lineEnd;
            while (lineBegin < shaped.size() && isSpace(shaped[lineBegin].cp))
                ++lineBegin;
        }
        if (newline == std::u32string::npos)
            break;
        start = newline + 1;
    }
    layout.height = layout.lineHeight * double(layout.lines.size());
    return layout;
}

void paintText(Canvas& canvas, const TextLayout& layout, Offset origin, double boxWidth, TextAlign align, Color color)
{
    const Fonts::Face* face = Fonts::instance().face(layout.weight);
    if (!face || color.alpha() == 0)
        return;
    double ratio = canvas.ratio();
    float pixelSize = static_cast<float>(layout.fontSize * ratio);
    for (std::size_t n = 0; n < layout.lines.size(); ++n) {
        const TextLine& line = layout.lines[n];
        double dx = align == TextAlign::center ? (boxWidth - line.width) / 2 : align == TextAlign::end ? boxWidth - line.width : 0;
        // Rounded to a whole device pixel, since glyphs are rasterised without a vertical subpixel
        // shift.
        double baseline = std::round((origin.y + double(n) * layout.lineHeight + layout.ascent) * ratio);
        double lineTop = baseline - layout.ascent * ratio;
        // Larger than the line by a margin, so that glyphs reaching past their advances are not
        // skipped with it.
        PixelRect lineBox{int(std::floor((origin.x + dx) * ratio)) - int(pixelSize), int(lineTop) - 2,
            int(std::ceil(line.width * ratio)) + 2 * int(pixelSize), int(std::ceil(layout.lineHeight * ratio)) + 4};
        if (lineBox.intersect(canvas.clip()).isEmpty())
            continue;
        for (const PlacedGlyph& g : line.glyphs) {
            double x = (origin.x + dx + g.x) * ratio;
            double whole = std::floor(x);
            // An x of 10.6 gives whole 10 and step 2, a shift of 0.5. The min covers a tiny
            // negative x, where x - whole can round to 1.
            int subpixel = std::min(subpixelSteps - 1, int((x - whole) * subpixelSteps));
            const GlyphBitmap& bitmap = glyphCache().get(*face, g.glyph, pixelSize, subpixel);
            if (bitmap.coverage.empty())
                continue;
            canvas.drawMask(bitmap.coverage.data(), bitmap.width, bitmap.height, bitmap.width, int(whole) + bitmap.xoff,
                int(baseline) + bitmap.yoff, color);
        }
    }
}

} // namespace ui
