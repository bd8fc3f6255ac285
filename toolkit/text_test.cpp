/*
 * Checks UTF-8 decoding with a table of labelled inputs, and line breaking with real fonts. The
 * layout fixture points the shared Fonts instance at the test folder before each test. That
 * instance outlives the tests, so once the fonts are loaded the later calls read nothing.
 */
#include "toolkit/text.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    const char* label;
    std::string input;
    std::u32string expected;
};
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.label; } // a stable test name

class DecodeUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(DecodeUtf8, givesCodePoints)
{
    EXPECT_EQ(ui::decodeUtf8(GetParam().input), GetParam().expected);
}

// Malformed bytes are replaced one by one: the surrogate ED A0 80 gives three U+FFFD. In the
// latin1 case E9 announces two more bytes but only one is left, so E9 alone is replaced and the
// exclamation mark survives.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeUtf8,
    testing::Values(Utf8Case{"ascii", "abc", U"abc"}, Utf8Case{"french_accents", "été à ç", U"été à ç"},
        Utf8Case{"three_bytes", "\xE2\x82\xAC", U"\u20AC"}, Utf8Case{"four_bytes", "\xF0\x9F\x98\x80", U"\U0001F600"},
        Utf8Case{"lone_continuation", "a\x80z", U"a\uFFFDz"}, Utf8Case{"truncated_at_end", "a\xC3", U"a\uFFFD"},
        Utf8Case{"overlong", "\xC0\xAF", U"\uFFFD\uFFFD"}, Utf8Case{"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        Utf8Case{"latin1_byte", "caf\xE9!", U"caf\uFFFD!"}),
    [](const auto& info) { return std::string(info.param.label); });

class TextLayout : public testing::Test {
protected:
    void SetUp() override { ui::Fonts::instance().setDirectory(QUILLMEND_TEST_FONTS_DIR); }
};

TEST_F(TextLayout, breaksAtNewlinesAndWrapsAtSpaces)
{
    // Without fonts no line would ever wrap, so the checks below need a loaded face.
    ASSERT_TRUE(ui::Fonts::instance().loaded());
    auto one = ui::layoutText("Application du patch terminé !", 14, ui::FontWeight::normal, 1e9);
    ASSERT_EQ(one.lines.size(), 1u);
    auto two = ui::layoutText("Application du patch terminé !\n0 objets", 14, ui::FontWeight::normal, 1e9);
    ASSERT_EQ(two.lines.size(), 2u);
    EXPECT_DOUBLE_EQ(two.height, 2 * two.lineHeight);

    // Narrower than the line: it wraps between words, and no line is wider than allowed.
    double width = one.width * 0.6;
    auto wrapped = ui::layoutText("Application du patch terminé !", 14, ui::FontWeight::normal, width);
    EXPECT_EQ(wrapped.lines.size(), 2u);
    for (const auto& line : wrapped.lines)
        EXPECT_LE(line.width, width);
    // A word wider than the line is broken between characters instead of overflowing.
    auto word = ui::layoutText("Chargement", 14, ui::FontWeight::normal, 20);
    EXPECT_GT(word.lines.size(), 1u);
}

TEST_F(TextLayout, anEmptyLineKeepsItsHeight)
{
    auto layout = ui::layoutText("a\n\nb", 14, ui::FontWeight::normal, 1e9);
    // The paragraph between the two newlines is empty but still counts as a line.
    EXPECT_EQ(layout.lines.size(), 3u);
}

} // namespace
