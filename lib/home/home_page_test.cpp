/*
 * Drives the home screen through a HomeScreenDriver that stands in for the user and the outside
 * services, then checks the drawn pixels and the recorded requests. Each layout test works out
 * where the items must be from measured text heights and equal gaps, then looks for the panel's
 * colour, white ink and the button's blue in the frame. The flow tests answer the dialog, end the
 * run and complete the launch by hand, so they can look at the state between two steps. The screen
 * reads its counters and label from globals, which the fixture resets before each test. A change
 * shows in the pixels only after the driver has drawn another frame.
 */
#include "lib/home/home_page.h"

#include "lib/home/home_logic.h"
#include "lib/patch.h"
#include "lib/screens/screen_fixtures.h"
#include "toolkit/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

// Matched exactly, so pixels blended at the edge of a shape don't count; positions measured from
// this colour are therefore compared with a tolerance of one pixel.
constexpr std::uint32_t primaryBlue = 0xFF2196F3;

bool near(std::uint32_t a, std::uint32_t b)
{
    // Blue, green and red may each differ by 1, which absorbs rounding when the panel is blended
    // over the background. Alpha, in bits 24 to 31, is not compared.
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > 1)
            return false;
    return true;
}

bool isWhiteInk(std::uint32_t p)
{
    // Meaningful only over the panel or the button: black at 80 % leaves a background channel at
    // 51 at most, far below 180, while the bare photo may hold bright pixels of its own.
    return ((p >> 16) & 255) > 180 && ((p >> 8) & 255) > 180 && (p & 255) > 180;
}

// The rows of `area` that hold text ink, as [first, last] bands.
std::vector<std::pair<int, int>> inkBands(const ui::PixelBuffer& pixels, ui::PixelRect area)
{
    std::vector<std::pair<int, int>> bands;
    for (int y = area.y; y < area.bottom(); ++y) {
        bool ink = false;
        for (int x = area.x; x < area.right() && !ink; ++x)
            ink = isWhiteInk(pixels.at(x, y));
        if (!ink)
            continue;
        // A row directly below the last band extends it, any other row opens a new one: ink in
        // rows 3, 4 and 7 gives [3, 4] and [7, 7]. An area without ink gives no band.
        if (!bands.empty() && bands.back().second == y - 1)
            bands.back().second = y;
        else
            bands.push_back({y, y});
    }
    return bands;
}

// The height includes wrapped lines, so `width` must be the width the item really gets in the
// panel.
double textHeight(const std::string& text, double size, double width)
{
    return ui::layoutText(text, size, ui::FontWeight::normal, width).height;
}

// The free space of a column that spreads items of these heights evenly over `height`.
double evenGap(double height, std::initializer_list<double> items)
{
    double used = 0;
    for (double h : items)
        used += h;
    // n items have n + 1 gaps, as the space before the first and after the last counts too. Items
    // of 22 and 48 in a height of 268 leave 198, so each of the three gaps is 66.
    return (height - used) / double(items.size() + 1);
}

constexpr double buttonBox = 48;  // the button's tap target; its blue face is 36 high, centred in it
constexpr double buttonFace = 36;

class HomeScreen : public testing::Test {
protected:
    void SetUp() override
    {
        // These values belong to the whole process and would otherwise carry over from the test
        // before.
        objectCount = 1;
        processedCount = 0;
        currentRef().setValue("Chargement des ressources");
    }

    std::unique_ptr<HomeScreenDriver> driverAt(ui::Size size)
    {
        auto driver = std::make_unique<HomeScreenDriver>(size, QUILLMEND_ASSETS_DIR, QUILLMEND_FONTS_DIR);
        // Draws once, so that callers can read pixels and tap the button straight away.
        driver->frame();
        return driver;
    }

    // The background alone, as the screen covers the drawing area with it.
    ui::PixelBuffer background(ui::Size size)
    {
        return ui::renderToBuffer(ui::coverImage("assets/images/background.jpg"),
            {.size = size, .assetsDirectory = QUILLMEND_ASSETS_DIR, .fontsDirectory = QUILLMEND_FONTS_DIR});
    }

    // The panel's bounds: where the pixels are the panel's colour over the background, along a row
    // and a column that no item of the panel crosses.
    ui::PixelRect panelBounds(const ui::PixelBuffer& shown, const ui::PixelBuffer& bg, int row, int column)
    {
        // Compares with the background at the same place, since the panel is translucent and has
        // no single colour of its own.
        auto panelAt = [&](int x, int y) { return near(shown.at(x, y), overPanel(bg.at(x, y))); };
        int left = -1, right = -1, top = -1, bottom = -1;
        for (int x = 0; x < shown.width(); ++x)
            if (panelAt(x, row)) {
                // The first match fixes the near edge and each later one moves the far edge, which
                // is exclusive. Pixels between them are not required to match. Without a match the
                // result is {-1, -1, 0, 0}, which equals no expected panel.
                if (left < 0)
                    left = x;
                right = x + 1;
            }
        for (int y = 0; y < shown.height(); ++y)
            if (panelAt(column, y)) {
                if (top < 0)
                    top = y;
                bottom = y + 1;
            }
        return {left, top, right - left, bottom - top};
    }

    ui::PixelRect blueFace(const ui::PixelBuffer& shown)
    {
        // Searches the whole view, so it relies on nothing else, the background included, having
        // exactly this blue.
        return boundsOf(shown, shown.view().bounds(), [](std::uint32_t p) { return p == primaryBlue; });
    }
};

TEST_F(HomeScreen, StartViewLaysOutThePanelAndSpreadsItsItems)
{
    auto driver = driverAt({1280, 720});
    const auto& shown = driver->view().pixels();
    auto bg = background({1280, 720});

    // Outside the panel the background shows unchanged; inside, black at 80 % over it.
    EXPECT_EQ(shown.at(100, 100), bg.at(100, 100));
    // Column 495 is the last one left of the panel: its side is 0.4 * 720 = 288, so it starts at
    // (1280 - 288) / 2 = 496 and, vertically, at (720 - 288) / 2 = 216.
    EXPECT_EQ(shown.at(495, 360), bg.at(495, 360));
    // Row 230 and column 510 lie 14 pixels inside the panel: past the corner radius of 10, so the
    // edges are straight there, and still outside the items.
    EXPECT_EQ(panelBounds(shown, bg, 230, 510), (ui::PixelRect{496, 216, 288, 288}));
    // The rounded corner: the corner pixel itself is background, one radius in it is panel.
    EXPECT_EQ(shown.at(496, 216), bg.at(496, 216));
    EXPECT_TRUE(near(shown.at(506, 226), overPanel(bg.at(506, 226))));

    // Items: the title (18) and the button, with equal free space above, between and below them
    // inside the panel's inner margin of 10.
    double title = textHeight("Pour commencer", 18, 268);
    double gap = evenGap(268, {title, buttonBox});
    auto face = blueFace(shown);
    // The layout places the 48 high tap target, and the visible face begins (48 - 36) / 2 = 6
    // below its top.
    double faceTop = 226 + gap + title + gap + (buttonBox - buttonFace) / 2;
    EXPECT_NEAR(face.y, faceTop, 1);
    EXPECT_NEAR(face.height, buttonFace, 1);
    EXPECT_NEAR(face.x + face.width / 2.0, 640, 1);

    // The area ends above the button, because its white label would count as a second band.
    auto bands = inkBands(shown, {506, 226, 268, int(std::floor(faceTop)) - 226});
    ASSERT_EQ(bands.size(), 1u) << "one line of title above the button";
    EXPECT_GE(bands[0].first, 226 + gap - 1);
    EXPECT_LE(bands[0].second, 226 + gap + title + 1);
    // The button's label is white on the blue face.
    EXPECT_EQ(inkBands(shown, face).size(), 1u);
}

// One window size with the panel expected in it; the label also becomes the name of the test case.
struct WindowCase {
    const char* label;
    ui::Size size;
    ui::PixelRect panel;
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class PanelSize : public HomeScreen, public testing::WithParamInterface<WindowCase> {};

TEST_P(PanelSize, FollowsTheHeightOnly)
{
    const auto& c = GetParam();
    auto driver = driverAt(c.size);
    auto bg = background(c.size);
    // The probing row and column are taken 14 pixels inside the expected panel, so they suit every
    // case whatever its size.
    EXPECT_EQ(panelBounds(driver->view().pixels(), bg, c.panel.y + 14, c.panel.x + 14), c.panel);
}

// Only the height sets the side: 720 gives 288 at both widths, and 900 gives 0.4 * 900 = 360,
// placed at (1280 - 360) / 2 = 460 and (900 - 360) / 2 = 270.
INSTANTIATE_TEST_SUITE_P(Windows, PanelSize,
    testing::Values(WindowCase{"hd", {1280, 720}, {496, 216, 288, 288}},
        WindowCase{"wider_keeps_the_panel", {1600, 720}, {656, 216, 288, 288}},
        WindowCase{"taller_enlarges_it", {1280, 900}, {460, 270, 360, 360}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HomeScreen, ResizingTheWindowResizesThePanel)
{
    auto driver = driverAt({1280, 720});
    driver->view().setSize({1280, 900}, 1);
    // The new size reaches the pixels with this frame; the existing view must lay itself out
    // again, without a new driver.
    driver->frame();
    EXPECT_EQ(panelBounds(driver->view().pixels(), background({1280, 900}), 284, 474), (ui::PixelRect{460, 270, 360, 360}));
}

TEST_F(HomeScreen, ChoosingAFileStartsTheRunBeforeTheProgressViewIsDrawn)
{
    auto driver = driverAt({1280, 720});
    driver->tapButton();
    ASSERT_TRUE(driver->dialogOpen());
    driver->answerDialog(std::vector<std::string>{"/home/ana/Mods/Old Mill.esp", "/ignored.esp"});
    // Checked before the next frame, which proves that the run doesn't wait for the progress view.
    // Of several chosen files only the first is patched.
    EXPECT_EQ(driver->runs, std::vector<std::string>{"/home/ana/Mods/Old Mill.esp"});
    driver->frame();
    EXPECT_FALSE(driver->buttonCentre()) << "the progress view has no button";
}

TEST_F(HomeScreen, CancellingTheDialogLeavesTheStartView)
{
    auto driver = driverAt({1280, 720});
    // A copy, not a reference, since later frames draw into the view's own buffer.
    ui::PixelBuffer before = driver->view().pixels();
    driver->tapButton();
    driver->tapButton(); // the dialog is still open: no second one
    EXPECT_EQ(driver->dialogsOpened, 1);
    driver->answerDialog(std::nullopt);
    driver->frame();
    EXPECT_TRUE(driver->runs.empty());
    EXPECT_TRUE(std::equal(before.pixels().begin(), before.pixels().end(), driver->view().pixels().pixels().begin()));
    // The state clears its open-dialog flag on a cancelled answer too; otherwise the button would
    // stay dead from here on.
    driver->tapButton();
    EXPECT_EQ(driver->dialogsOpened, 2) << "the button opens the dialog again";
}

class ProgressView : public HomeScreen {
protected:
    // The panel's title band, where the percentage is written.
    static ui::PixelBuffer titleBand(const ui::PixelBuffer& pixels, int top)
    {
        // The left edge 506 is fixed, so this fits windows 1280 wide with a panel side of about
        // 288. Bands can be compared only if they were cut for the same window size.
        ui::PixelBuffer band(268, 40);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 268; ++x)
                band.at(x, y) = pixels.at(506 + x, top + y);
        return band;
    }
    static bool same(const ui::PixelBuffer& a, const ui::PixelBuffer& b)
    {
        return std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin(), b.pixels().end());
    }
    // What the progress view shows when it is first drawn with these counters and this label.
    ui::PixelBuffer freshTitle(std::int64_t processed, std::int64_t objects, const std::string& label, ui::Size size = {1280, 720})
    {
        // The counters must be set before the view is built, as the percentage is read during the
        // build.
        processedCount = processed;
        objectCount = objects;
        currentRef().setValue(label);
        auto driver = driverAt(size);
        driver->choose("/m/a.esp");
        return titleBand(driver->view().pixels(), titleTop(size));
    }
    static int titleTop(ui::Size size)
    {
        double side = 0.4 * size.height;
        double inner = side - 20;
        double title = textHeight(progressTitle(100), 15, inner);
        double label = textHeight("Chargement des ressources", 14, inner);
        double gap = evenGap(inner, {title, 36, label});
        // The title starts one gap below the inner margin; two rows more are taken above it as
        // slack. The result depends on the window size alone, not on the counters, so bands of
        // different percentages line up.
        return int(std::floor((size.height - side) / 2 + 10 + gap)) - 2;
    }
};

TEST_F(ProgressView, ShowsTheCountersOnlyWhenThePanelIsRebuilt)
{
    // Reference pictures, each from a driver of its own. The 721 high window needs a separate one
    // because its panel side is 288.4 and the text may land on other pixels.
    auto zero = freshTitle(0, 1, "Chargement des ressources");
    auto half = freshTitle(50, 100, "bottle_01");
    auto sixty = freshTitle(60, 100, "bottle_01");
    auto sixtyTaller = freshTitle(60, 100, "bottle_01", {1280, 721});
    // Guards the comparisons below: if both percentages looked alike, they would prove nothing.
    ASSERT_FALSE(same(zero, half));

    // Making the reference pictures changed the globals, so the start values are put back before
    // the driver under test exists.
    processedCount = 0;
    objectCount = 1;
    currentRef().setValue("Chargement des ressources");
    auto driver = driverAt({1280, 720});
    driver->choose("/m/a.esp");
    EXPECT_TRUE(same(titleBand(driver->view().pixels(), titleTop({1280, 720})), zero)) << "0 % at first";

    // The run works through objects that do not change the label: nothing is rebuilt.
    int builds = driver->view().stats().builds;
    // The true percentage climbs from 0 to 50 here while the label stays the same, so the title
    // must keep showing the 0 % of its last build.
    objectCount = 100;
    for (int i = 1; i <= 50; ++i) {
        processedCount = i;
        driver->frame();
    }
    EXPECT_EQ(driver->view().stats().builds, builds);
    EXPECT_TRUE(same(titleBand(driver->view().pixels(), titleTop({1280, 720})), zero)) << "the percentage moved";

    // A new label rebuilds the panel with the counters of that moment.
    currentRef().setValue("bottle_01");
    driver->frame();
    EXPECT_TRUE(same(titleBand(driver->view().pixels(), titleTop({1280, 720})), half));

    // So does a change of the window's size.
    processedCount = 60;
    // The new counter alone changes nothing; the resize that follows triggers the rebuild which
    // picks up 60 of 100.
    driver->frame();
    driver->view().setSize({1280, 721}, 1);
    driver->frame();
    EXPECT_TRUE(same(titleBand(driver->view().pixels(), titleTop({1280, 721})), sixtyTaller));
    // Shows that 60 % and 50 % can be told apart in pixels, so the match above is not one with the
    // old percentage.
    EXPECT_FALSE(same(sixty, half));
}

TEST_F(ProgressView, ItemsAreSpreadEvenlyAroundTheIndicator)
{
    auto driver = driverAt({1280, 720});
    driver->choose("/m/a.esp");
    for (int i = 0; i < 30; ++i) // the indicator's arc grows from nearly nothing
        driver->frame();
    const auto& shown = driver->view().pixels();
    double title = textHeight(progressTitle(0), 15, 268);
    double label = textHeight("Chargement des ressources", 14, 268);
    double gap = evenGap(268, {title, 36, label});
    // Two gaps and the title lie above the indicator: the gap over the title and the one under it.
    double indicatorTop = 226 + 2 * gap + title;
    auto arc = boundsOf(shown, {506, 226, 268, 268}, [](std::uint32_t p) { return p == primaryBlue; });
    ASSERT_FALSE(arc.isEmpty());
    EXPECT_GE(arc.y, indicatorTop - 1);
    EXPECT_LE(arc.bottom(), indicatorTop + 36 + 1);
    // The indicator is 36 wide and centred at 640, so its arc stays between 622 and 658.
    EXPECT_GE(arc.x, 640 - 18 - 1);
    EXPECT_LE(arc.right(), 640 + 18 + 1);
    auto bands = inkBands(shown, {506, 226, 268, 268});
    ASSERT_GE(bands.size(), 2u);
    EXPECT_GE(bands.front().first, 226 + gap - 1);
    // 494 is the inner bottom edge, 226 + 268; the label ends one gap above it.
    EXPECT_LE(bands.back().second, 494 - gap + 1);
}

class FinalView : public HomeScreen {
protected:
    // Leads the screen to its final view: a file is chosen, the run ends with `count` rewritten
    // cells, and a frame draws the result.
    std::unique_ptr<HomeScreenDriver> finished(std::int64_t count, ui::Size size = {1280, 720})
    {
        auto driver = driverAt(size);
        driver->choose("/home/ana/Mods/Old Mill.esp");
        driver->finishRun(count);
        driver->frame();
        return driver;
    }
};

TEST_F(FinalView, CentresABlockOfThreeTenthsOfTheHeight)
{
    auto driver = finished(1);
    const auto& shown = driver->view().pixels();
    // The block is 216 high, centred in the panel: from 252 to 468.
    double message = textHeight(finalMessage(1), 14, 268);
    // The gaps are those of the 216 high block, 0.3 * 720, and not of the panel's inner 268; the
    // block starts at (720 - 216) / 2 = 252.
    double gap = evenGap(216, {message, buttonBox});
    auto face = blueFace(shown);
    EXPECT_NEAR(face.y, 252 + 2 * gap + message + (buttonBox - buttonFace) / 2, 1);
    EXPECT_NEAR(face.x + face.width / 2.0, 640, 1);
    auto bands = inkBands(shown, {506, 226, 268, face.y - 226});
    ASSERT_FALSE(bands.empty());
    EXPECT_GE(bands.front().first, 252 + gap - 1);
    EXPECT_LE(bands.back().second, 252 + gap + message + 1);
    EXPECT_EQ(panelBounds(shown, background({1280, 720}), 230, 510), (ui::PixelRect{496, 216, 288, 288}));
}

TEST_F(FinalView, ClosesTheWindowOnlyAfterTheFolderWasAskedFor)
{
    auto driver = finished(3);
    driver->tapButton();
    EXPECT_EQ(driver->launched, std::vector<std::string>{"file:///opt/quillmend/output/"});
    EXPECT_EQ(driver->closeRequests, 0);
    // The launch completes with a refusal, not an error, and the window closes all the same. Only
    // a launch that throws keeps it open.
    driver->completeLaunch(false);
    EXPECT_EQ(driver->closeRequests, 1);
}

TEST_F(FinalView, StaysWhenTheFolderCannotBeOpened)
{
    auto driver = finished(3);
    driver->tapButton();
    driver->failLaunch();
    driver->frame();
    EXPECT_EQ(driver->closeRequests, 0);
    ASSERT_TRUE(driver->buttonCentre()) << "the final view stays";
    driver->tapButton();
    driver->completeLaunch(true);
    // The second press asks for the folder again, so a failed launch leaves nothing behind that
    // blocks the button.
    EXPECT_EQ(driver->launched.size(), 2u);
    EXPECT_EQ(driver->closeRequests, 1);
}

TEST_F(HomeScreen, AFailedRunIsShownWithAButtonThatCloses)
{
    auto driver = driverAt({1280, 720});
    driver->choose("/home/ana/Mods/Old Mill.esp");
    driver->failRun(std::make_exception_ptr(readFailure("x", "gone")));
    driver->frame();
    const auto& shown = driver->view().pixels();
    auto face = blueFace(shown);
    ASSERT_FALSE(face.isEmpty());
    // Title, sentence and button spread evenly: two text blocks above the button.
    double title = textHeight(std::string(failureTitle), 15, 268);
    double sentence = textHeight(failureSentence(std::make_exception_ptr(readFailure("x", "")),
                                     "/home/ana/Mods/Old Mill.esp", HomeScreenDriver::appPath),
        14, 268);
    // Three items make four gaps, three of which lie above the button.
    double gap = evenGap(268, {title, sentence, buttonBox});
    EXPECT_NEAR(face.y, 226 + 3 * gap + title + sentence + (buttonBox - buttonFace) / 2, 1);
    EXPECT_EQ(panelBounds(shown, background({1280, 720}), 230, 510), (ui::PixelRect{496, 216, 288, 288}));

    driver->tapButton();
    EXPECT_EQ(driver->closeRequests, 1);
    // Closing from the failure view is direct: no output folder is opened first.
    EXPECT_TRUE(driver->launched.empty());
    EXPECT_EQ(driver->runs.size(), 1u) << "one run per start";
}

} // namespace
