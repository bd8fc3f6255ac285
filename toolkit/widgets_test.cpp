/*
 * Tests the widget toolkit by rendering widget trees off screen and reading the pixels back. Where
 * one still picture is enough, a tree goes through `renderToBuffer`. Where time, input or state
 * matters, a `HeadlessView` stays alive and is driven by taps, pointer events and value changes.
 * Those only mark work to be done, so a test calls `pump` before it looks for their effect in the
 * pixels, in `frameScheduled` or in the repainted rectangles that `pump` returns. Sampled points
 * and expected colours are worked out by hand from the layout rules, mostly with the subject
 * centred in a window of known size.
 */
#include "toolkit/headless.h"
#include "toolkit/widgets.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using ui::Color;
using ui::WidgetRef;

// Channels of a pixel laid out as 0xAARRGGBB, alpha ignored: 0xFF2196F3 gives red 33, green 150
// and blue 243.
int red(std::uint32_t p) { return int((p >> 16) & 255); }
int green(std::uint32_t p) { return int((p >> 8) & 255); }
int blue(std::uint32_t p) { return int(p & 255); }

// A folder of assets for one test, removed afterwards.
class AssetFolder {
public:
    // Must be constructed inside a running test, because `current_test_info()` is null outside
    // one. A parameterised test's name contains a slash, which adds a directory level;
    // `create_directories` makes the missing levels in one call.
    AssetFolder()
    {
        path_ = std::filesystem::temp_directory_path() /
            ("quillmend-ui-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path_ / "images");
    }
    ~AssetFolder() { std::filesystem::remove_all(path_); }
    std::string path() const { return path_.string(); }

    // A JPEG whose red channel grows with x and green with y, so that a pixel tells where it came from.
    void writeGradient(const std::string& key, int width, int height) const
    {
        // Three bytes per pixel, rows from top to bottom without padding. The cast makes the
        // product a `size_t` instead of an `int`.
        std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
                // Maps 0..width-1 onto 0..255, so that both edges reach the ends of the range: at
                // width 400, x 200 gives 51000 / 399 = 127. Width and height must be at least 2,
                // or the divisor is zero.
                p[0] = static_cast<unsigned char>(x * 255 / (width - 1));
                p[1] = static_cast<unsigned char>(y * 255 / (height - 1));
                p[2] = 0;
            }
        std::ofstream file(path_ / key, std::ios::binary);
        // The encoder hands over its output in pieces, and `context` carries the stream to append
        // them to. Quality 100 keeps the compression error small enough for tests that compare
        // colours with the formula above.
        stbi_write_jpg_to_func([](void* context, void* data, int size) {
            static_cast<std::ofstream*>(context)->write(static_cast<const char*>(data), size);
        }, &file, width, height, 3, rgb.data(), 100);
    }

private:
    std::filesystem::path path_;
};

ui::HeadlessOptions options(ui::Size size, double ratio = 1, std::string assets = {})
{
    return {size, ratio, std::move(assets), QUILLMEND_TEST_FONTS_DIR};
}

// A box of one colour as large as it may be.
WidgetRef filled(Color color)
{
    // Asks for far more than a window offers and relies on the parent's limits to cut it down, so
    // it needs a bounded parent. Inside a 100 x 20 box it becomes 100 x 20.
    return ui::sizedBox(1e9, 1e9, ui::decoratedBox({color, 0}, {}, nullptr));
}

// --- Cover image ----------------------------------------------------------------------------------

struct CoverCase {
    const char* label;
    ui::Size window;
};
// Without this overload GoogleTest would print the raw bytes of the struct, including the label's
// address, which can differ from run to run.
void PrintTo(const CoverCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class CoverImage : public testing::TestWithParam<CoverCase> {};

TEST_P(CoverImage, keepsProportionsCentresAndCrops)
{
    // Declared before the view and so destroyed after it: the picture stays on disk for as long as
    // the view exists.
    AssetFolder assets;
    assets.writeGradient("images/picture.jpg", 400, 200);
    ui::Size window = GetParam().window;
    ui::HeadlessView view(ui::coverImage("images/picture.jpg"), options(window, 1, assets.path()));
    view.pump();

    // Scaled by the larger factor, centred: where each window pixel comes from in the picture.
    double scale = std::max(window.width / 400, window.height / 200);
    // What is cropped from the left and the top, in window pixels. For the 800 x 200 window the
    // scale is max(2, 1) = 2, the picture becomes 800 x 400, and the offsets are 0 and 100.
    double offsetX = (400 * scale - window.width) / 2, offsetY = (200 * scale - window.height) / 2;
    for (double fx : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        for (double fy : {0.1, 0.5, 0.9}) {
            int x = int(window.width * fx), y = int(window.height * fy);
            // Maps pixel centres, hence the half added before scaling and taken off after it. In
            // the 800 x 200 window, y 100 comes from (100.5 + 100) / 2 - 0.5 = 99.75, for which a
            // green of about 128 is expected.
            double sourceX = (x + 0.5 + offsetX) / scale - 0.5, sourceY = (y + 0.5 + offsetY) / scale - 0.5;
            std::uint32_t p = view.pixels().at(x, y);
            // The tolerance of 8 leaves room for JPEG loss, resampling and rounding.
            EXPECT_NEAR(red(p), sourceX * 255 / 399, 8) << "x " << x << " y " << y;
            EXPECT_NEAR(green(p), sourceY * 255 / 199, 8) << "x " << x << " y " << y;
        }
    }
}

// Wide crops top and bottom, tall and square crop the sides (the tall window scales by 4 and loses
// 700 pixels on either side), and same_aspect halves the picture without cropping.
INSTANTIATE_TEST_SUITE_P(Windows, CoverImage,
    testing::Values(CoverCase{"wide", {800, 200}}, CoverCase{"tall", {200, 800}}, CoverCase{"square", {300, 300}},
        CoverCase{"same_aspect", {200, 100}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CoverImageMissing, paintsNothing)
{
    ui::HeadlessView view(ui::stack({filled(Color(0xFF336699)), ui::coverImage("images/none.jpg")}), options({50, 50}));
    view.pump();
    EXPECT_EQ(view.pixels().at(25, 25), 0xFF336699u);
}

// --- Panel over the background -------------------------------------------------------------------

WidgetRef panelScreen(bool withPanel)
{
    std::vector<WidgetRef> layers{ui::coverImage("images/picture.jpg")};
    // The insets lie inside the fixed 288 x 288, so they don't enlarge the panel. With a radius of
    // 10 the centre of a corner pixel is about 13.4 from the centre of the arc, which leaves that
    // pixel unpainted.
    if (withPanel)
        layers.push_back(ui::center(ui::sizedBox(288, 288, ui::decoratedBox({Color(0xCC000000), 10}, ui::EdgeInsets::all(10), nullptr))));
    return ui::stack(layers);
}

TEST(Panel, blendsTranslucentBlackOverTheBackground)
{
    AssetFolder assets;
    assets.writeGradient("images/picture.jpg", 640, 400);
    auto background = ui::renderToBuffer(panelScreen(false), options({1280, 720}, 1, assets.path()));
    auto screen = ui::renderToBuffer(panelScreen(true), options({1280, 720}, 1, assets.path()));
    // The panel of 288 x 288 is centred: 496..784 by 216..504. Inside, a fifth of the background is left.
    for (auto [x, y] : {std::pair{640, 360}, {500, 360}, {780, 250}, {640, 500}}) {
        // Alpha 0xCC is 204 / 255 = 0.8, so black over a background red of 200 leaves 40. The
        // tolerance of 1 is for rounding.
        std::uint32_t b = background.at(x, y), s = screen.at(x, y);
        EXPECT_NEAR(red(s), red(b) * 0.2, 1) << x << "," << y;
        EXPECT_NEAR(green(s), green(b) * 0.2, 1) << x << "," << y;
        EXPECT_NEAR(blue(s), blue(b) * 0.2, 1) << x << "," << y;
    }
    // Outside the panel and in its rounded-off corner the background is untouched.
    for (auto [x, y] : {std::pair{490, 360}, {790, 360}, {496, 216}, {783, 503}})
        EXPECT_EQ(screen.at(x, y), background.at(x, y)) << x << "," << y;
}

TEST(Panel, scalesWithThePixelRatio)
{
    // The black box covers 50..150 in logical pixels, which is 100..300 in the buffer at ratio 2.
    // The probes stay just off the edges, inside at 101 and 298, outside at 98 and 301.
    auto screen = ui::renderToBuffer(ui::stack({filled(Color(0xFFFFFFFF)),
                                         ui::center(ui::sizedBox(100, 100, filled(Color(0xFF000000))))}),
        options({200, 200}, 2));
    // Fatal, since the reads below go up to x 301 and need the doubled buffer.
    ASSERT_EQ(screen.width(), 400);
    EXPECT_EQ(screen.at(101, 200), 0xFF000000u);
    EXPECT_EQ(screen.at(98, 200), 0xFFFFFFFFu);
    EXPECT_EQ(screen.at(298, 200), 0xFF000000u);
    EXPECT_EQ(screen.at(301, 200), 0xFFFFFFFFu);
}

// --- Column --------------------------------------------------------------------------------------

TEST(Column, spreadsChildrenEvenly)
{
    auto box = [] { return ui::sizedBox(20, 20, filled(Color(0xFFFFFFFF))); };
    auto screen = ui::renderToBuffer(
        ui::stack({filled(Color(0xFF000000)), ui::center(ui::column({box(), box(), box()}, ui::MainAxisAlignment::spaceEvenly))}),
        options({100, 200}));
    // 140 free pixels in four equal gaps of 35: boxes at 35..55, 90..110 and 145..165.
    for (int y : {45, 100, 155})
        EXPECT_EQ(screen.at(50, y), 0xFFFFFFFFu) << y;
    // Two probes in either inner gap, near its ends, and one in either outer gap, so a box that is
    // shifted or too tall is noticed.
    for (int y : {30, 60, 85, 115, 140, 170})
        EXPECT_EQ(screen.at(50, y), 0xFF000000u) << y;
}

// --- Text ----------------------------------------------------------------------------------------

struct Ink {
    // Starts inside out, so that the first inked pixel sets all four bounds. Without ink, `right`
    // and `bottom` stay -1 and `count` stays 0, which callers check before they trust the bounds.
    int top = 1 << 30, bottom = -1, left = 1 << 30, right = -1, count = 0;
};

// Bounds of the light pixels, both ends inclusive. It expects light text on a dark ground; the
// threshold drops the faintest antialiased edges.
Ink inkOf(const ui::PixelBuffer& pixels)
{
    Ink ink;
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x)
            if (green(pixels.at(x, y)) > 100) {
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ++ink.count;
            }
    return ink;
}

WidgetRef textScreen(std::string text, double size, ui::TextAlign align = ui::TextAlign::start)
{
    return ui::stack({filled(Color(0xFF000000)), ui::center(ui::text(std::move(text), {.fontSize = size, .color = ui::colors::white}, align))});
}

TEST(Text, liesInItsBandWithAccents)
{
    auto screen = ui::renderToBuffer(textScreen("Application du patch terminé !", 14), options({400, 100}));
    Ink ink = inkOf(screen);
    // Fatal, because an empty `Ink` would pass the two vertical checks below.
    ASSERT_GT(ink.count, 100);
    // One line of 14 px DejaVu Sans (line height 16.3) centred at y 50: all ink within it.
    EXPECT_GE(ink.top, 50 - 9);
    EXPECT_LE(ink.bottom, 50 + 9);
    EXPECT_LT(ink.left, 200 - 60);
    EXPECT_GT(ink.right, 200 + 60);
}

TEST(Text, drawsAccentsAboveTheLetter)
{
    auto plain = inkOf(ui::renderToBuffer(textScreen("e", 40), options({100, 100})));
    auto accented = inkOf(ui::renderToBuffer(textScreen("é", 40), options({100, 100})));
    // Both letters are one line of the same size, centred alike, so they share a baseline and the
    // accent can only move the top.
    EXPECT_EQ(accented.bottom, plain.bottom);
    EXPECT_LT(accented.top, plain.top - 5) << "the acute accent rises above the e";
}

TEST(Text, breaksLinesAndCentresThem)
{
    auto screen = ui::renderToBuffer(textScreen("Application du patch terminé !\n0 objets", 14, ui::TextAlign::center), options({400, 100}));
    Ink ink = inkOf(screen);
    // The ink of a single line of this size stays within about 16 pixels, so more than 20 takes a
    // second line.
    EXPECT_GT(ink.bottom - ink.top, 20) << "two lines";
    // The short second line is centred under the first: its ink sits around x 200.
    Ink second;
    // Two lines of 16.3 centred at y 50 span about 34 to 66, and the second begins near 50.
    // Starting at 52 keeps out descenders of the first.
    for (int y = 52; y < 70; ++y)
        for (int x = 0; x < 400; ++x)
            if (green(screen.at(x, y)) > 100) {
                second.left = std::min(second.left, x);
                second.right = std::max(second.right, x);
            }
    ASSERT_GE(second.right, 0);
    EXPECT_NEAR((second.left + second.right) / 2.0, 200, 4);
}

// --- Activity indicator --------------------------------------------------------------------------

int primaryPixels(const ui::PixelBuffer& pixels, ui::PixelRect area)
{
    // The primary blue 0xFF2196F3 passes with blue 243 and red 33; black fails on blue and white
    // on red. The area's right and bottom are exclusive, and it must lie within the buffer.
    int count = 0;
    for (int y = area.y; y < area.bottom(); ++y)
        for (int x = area.x; x < area.right(); ++x) {
            std::uint32_t p = pixels.at(x, y);
            if (blue(p) > 150 && red(p) < 100)
                ++count;
        }
    return count;
}

class ToggleState;
// Not owning: the state belongs to the view's tree, so use this only while that view is alive.
ToggleState* last = nullptr; // the state of the Toggle made last

// Hands its state's flag to a function given by the test, so one class serves for different
// screens that change on `flip`.
class Toggle : public ui::StatefulWidget {
public:
    explicit Toggle(std::function<WidgetRef(bool)> build) : build(std::move(build)) {}
    std::unique_ptr<ui::StateBase> createState() const override;
    std::function<WidgetRef(bool)> build;
};

class ToggleState : public ui::State<Toggle> {
public:
    WidgetRef build(ui::BuildContext&) override { return widget().build(on); }
    // The flag changes at once, but the screen follows at the next pump.
    void flip() { setState([&] { on = !on; }); }
    bool on = false;
};

std::unique_ptr<ui::StateBase> Toggle::createState() const
{
    auto state = std::make_unique<ToggleState>();
    // Taken before the return, which moves ownership to the caller and leaves `state` empty.
    last = state.get();
    return state;
}

TEST(Indicator, isVisibleMovesAndAnimatesOnlyWhileShown)
{
    auto toggle = std::make_shared<Toggle>([](bool hidden) {
        return ui::stack({filled(Color(0xFF000000)), hidden ? WidgetRef() : ui::center(ui::circularProgressIndicator())});
    });
    ui::HeadlessView view(toggle, options({100, 100}));
    // The 36 pixel indicator centred in 100: (100 - 36) / 2 = 32.
    ui::PixelRect box{32, 32, 36, 36};
    view.pump(0ms);
    view.pump(300ms);
    // A copy, so that it can be compared with the view's pixels after later frames.
    ui::PixelBuffer first = view.pixels();
    EXPECT_GT(primaryPixels(first, box), 40) << "a visible arc in the primary colour";
    EXPECT_EQ(primaryPixels(first, {0, 0, 30, 100}), 0) << "nothing outside its 36 px";
    EXPECT_TRUE(view.frameScheduled()) << "the next frame is wanted while it turns";

    auto painted = view.pump(600ms);
    EXPECT_NE(first.pixels()[50 * 100 + 50 - 1600], 0u);
    int changed = 0;
    for (int i = 0; i < 100 * 100; ++i)
        changed += first.pixels()[i] != view.pixels().pixels()[i];
    EXPECT_GT(changed, 20) << "the arc moved";
    ASSERT_FALSE(painted.empty());
    for (const auto& r : painted) {
        // The indicator spans 32..68; 4 pixels of slack on either side allow for a slightly larger
        // repaint area.
        EXPECT_GE(r.x, 28);
        EXPECT_LE(r.right(), 72) << "a spinner frame repaints only the spinner";
    }

    ASSERT_NE(last, nullptr);
    last->flip();
    view.pump(616ms);
    EXPECT_EQ(primaryPixels(view.pixels(), box), 0);
    EXPECT_FALSE(view.frameScheduled()) << "no frames once it is gone";
}

// --- Button --------------------------------------------------------------------------------------

TEST(Button, firesOnlyForAPressReleasedOverIt)
{
    int presses = 0;
    ui::HeadlessView view(ui::stack({filled(Color(0xFFFFFFFF)), ui::center(ui::elevatedButton([&] { ++presses; }, ui::text("OK")))}),
        options({400, 200}));
    view.pump();
    // 64 x 36 face centred at 200, 100, in a tap target 48 high.
    EXPECT_EQ(view.pixels().at(200, 90), 0xFF2196F3u) << "the theme's primary blue";
    view.tap({200, 100});
    EXPECT_EQ(presses, 1);
    // The tap target spans y 76..124, so 122 is below the painted face and still counts, while 130
    // does not.
    view.tap({200, 122});
    EXPECT_EQ(presses, 2) << "within the tap target";
    for (ui::Offset miss : {ui::Offset{240, 100}, ui::Offset{200, 130}, ui::Offset{10, 10}})
        view.tap(miss);
    EXPECT_EQ(presses, 2);

    view.pointerDown({200, 100});
    view.pointerMove({300, 100});
    view.pointerUp({300, 100});
    EXPECT_EQ(presses, 2) << "released elsewhere";
    view.pointerDown({300, 100});
    view.pointerUp({200, 100});
    EXPECT_EQ(presses, 2) << "pressed elsewhere";
}

TEST(Button, showsItsPressAndItsDisabledState)
{
    ui::HeadlessView view(ui::stack({filled(Color(0xFFFFFFFF)), ui::center(ui::elevatedButton([] {}, ui::text("OK")))}), options({400, 200}));
    view.pump();
    view.pointerDown({200, 100});
    EXPECT_TRUE(view.frameScheduled());
    view.pump();
    EXPECT_NE(view.pixels().at(200, 90), 0xFF2196F3u) << "a pressed button is lighter";
    view.pointerUp({200, 100});

    // A null pointer makes an empty `std::function`, which disables the button; the empty lambda
    // above is a real handler and leaves it enabled.
    auto disabled = ui::renderToBuffer(ui::stack({filled(Color(0xFFFFFFFF)), ui::center(ui::elevatedButton(nullptr, ui::text("OK")))}),
        options({400, 200}));
    // Grey has equal channels, while the primary blue has red 33 against green 150.
    EXPECT_EQ(red(disabled.at(200, 90)), green(disabled.at(200, 90))) << "grey, not blue";
}

// --- Rebuilding only what changed ----------------------------------------------------------------

class CountingWidget : public ui::StatelessWidget {
public:
    // Counts through a reference because `build` is const and widgets are immutable. The counter
    // must outlive the widget.
    explicit CountingWidget(int& builds) : builds_(builds) {}
    WidgetRef build(ui::BuildContext&) const override
    {
        ++builds_;
        return ui::sizedBox(100, 20, filled(Color(0xFF808080)));
    }

private:
    int& builds_;
};

TEST(Builder, rebuildsOnlyItsSubtreeWhenTheValueChanges)
{
    // Declared before the view, so it outlives the builder that listens to it.
    core::ValueNotifier<std::string> label("a");
    int counted = 0, built = 0;
    auto screen = ui::stack({filled(Color(0xFF000000)),
        ui::column({std::make_shared<CountingWidget>(counted), ui::valueListenableBuilder<std::string>(label,
                                                                     [&](ui::BuildContext&, const std::string& value) {
                                                                         ++built;
                                                                         return ui::text(value, {.color = ui::colors::white});
                                                                     })})});
    ui::HeadlessView view(screen, options({200, 200}));
    view.pump();
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(built, 1);
    EXPECT_FALSE(view.frameScheduled()) << "an idle screen asks for no frame";

    label.setValue("a");
    EXPECT_FALSE(view.frameScheduled()) << "the same value tells nobody";
    label.setValue("b");
    EXPECT_TRUE(view.frameScheduled());
    auto painted = view.pump();
    EXPECT_EQ(built, 2);
    EXPECT_EQ(counted, 1) << "the sibling is not built again";
    ASSERT_FALSE(painted.empty());
    // The text starts at y 20, under the 20 pixel high box; the limit of 10 leaves slack for a
    // slightly larger repaint area.
    for (const auto& r : painted)
        EXPECT_GE(r.y, 10) << "only the builder's text is repainted, not the box above it";

    view.setSize({300, 200}, 1);
    view.pump();
    EXPECT_EQ(built, 3) << "a new window size builds it again";
    // Its `build` never asks for the media query, so a resize gives no reason to build it again.
    EXPECT_EQ(counted, 1);
}

TEST(State, setStateBuildsAgainAtTheNextFrame)
{
    int presses = 0;
    auto toggle = std::make_shared<Toggle>([&](bool on) {
        // `last` is read when the button is pressed, not when it is built, so it names the state
        // created by then.
        return ui::stack({filled(on ? Color(0xFF00FF00) : Color(0xFF000000)),
            ui::center(ui::elevatedButton([&] { ++presses; last->flip(); }, ui::text("OK")))});
    });
    ui::HeadlessView view(toggle, options({200, 200}));
    view.pump();
    EXPECT_EQ(view.pixels().at(5, 5), 0xFF000000u);
    view.tap({100, 100});
    EXPECT_EQ(presses, 1);
    // The handler has already run and the flag is set, but the old picture stays until the pump.
    EXPECT_EQ(view.pixels().at(5, 5), 0xFF000000u) << "nothing changes before the frame";
    view.pump();
    EXPECT_EQ(view.pixels().at(5, 5), 0xFF00FF00u);
}

} // namespace
