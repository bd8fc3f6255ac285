#include "runner/view_host_window.h"

#include "runner/fake_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

class ProbeHost : public ViewHostWindow {
public:
    using ViewHostWindow::ViewHostWindow;
    HWND handle() const { return windowHandle; }
};

// Copies the log, so the text stays valid after further engine calls.
std::string Log()
{
    return fakeEngineLog();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

HWND View()
{
    return static_cast<HWND>(fakeEngineViewWindow());
}

bool TakeQuit()
{
    MSG message;
    return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

class ViewHostWindowTest : public testing::Test {
protected:
    void SetUp() override { Configure({96, 1, 1, 0, 0}); }
    void TearDown() override
    {
        // A host destroyed at the end of a test may post a quit message; left in the thread's
        // queue, it would be seen by the next test. WM_QUIT belongs to no window, so it is dropped
        // undispatched.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message != WM_QUIT)
                DispatchMessageW(&message);
        }
    }
    void Configure(FakeEngineSettings settings) { fakeEngineReset(&settings); }

    EngineProject project{L"data"};
};

TEST(EngineProject, PointsIntoTheProjectFolderWithoutResolvingIt)
{
    EngineProject project(L"data");
    EXPECT_EQ(project.assetsPath, L"data\\engine_assets");
    EXPECT_EQ(project.icuDataPath, L"data\\icudtl.dat");
    EXPECT_EQ(project.appModulePath, L"data\\app.so");
    EXPECT_TRUE(project.entryArguments.empty());
}

TEST_F(ViewHostWindowTest, CreatesTheViewAtTheClientAreaSizeAndMakesItTheContent)
{
    // 120 dpi is a scale of 1.25, so the outer window is 1600 by 900; title bar and borders make
    // the client area smaller.
    Configure({120, 1, 1, 0, 0});
    project.entryArguments = {"first", "two words", "\xC3\xA9"};
    ProbeHost host(project);
    ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {1280, 720}));

    RECT client = host.ClientArea();
    EXPECT_LT(client.right, 1600);
    EXPECT_LT(client.bottom, 900);
    std::string expected = "create " + std::to_string(client.right) + "x" + std::to_string(client.bottom)
        + " assets=data\\engine_assets icu=data\\icudtl.dat app=data\\app.so args=3 [first] [two words] [\xC3\xA9]";
    EXPECT_TRUE(Contains(Log(), expected)) << Log();

    HWND view = View();
    EXPECT_EQ(GetParent(view), host.handle());
    RECT placed{};
    GetWindowRect(view, &placed);
    // Turns screen coordinates into the host's client coordinates, taking the rectangle as two
    // points.
    MapWindowPoints(HWND_DESKTOP, host.handle(), reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(placed.left, 0);
    EXPECT_EQ(placed.top, 0);
    EXPECT_EQ(placed.right, client.right);
    EXPECT_EQ(placed.bottom, client.bottom);
    EXPECT_EQ(GetFocus(), view);
}

TEST_F(ViewHostWindowTest, HandsOverNoListWhenThereAreNoArguments)
{
    ProbeHost host(project);
    ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
    // The line break right after the 0 also rules out the marker for a list passed without a
    // count.
    EXPECT_TRUE(Contains(Log(), "args=0\n")) << Log();
}

TEST_F(ViewHostWindowTest, KeepsItsOwnCopyOfTheProject)
{
    ProbeHost host(project);
    // Changed after the host was built, so a reference to the project instead of a copy would show
    // args=1.
    project.entryArguments.push_back("late");
    ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
    EXPECT_TRUE(Contains(Log(), "args=0\n")) << Log();
}

TEST_F(ViewHostWindowTest, RegistersThePluginsInOrderBeforeAttachingTheView)
{
    ProbeHost host(project);
    ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
    std::string log = Log();
    // One unbroken block, so another logged call between these lines would fail the test as well.
    std::string expected = "registrar ScreenInfoPlugin\n"
                           "register screen info with ScreenInfoPlugin before attach\n"
                           "registrar UrlLauncherPlugin\n"
                           "register URL launching with UrlLauncherPlugin before attach\n"
                           "registrar WindowManagerPlugin\n"
                           "register window management with WindowManagerPlugin before attach\n";
    EXPECT_TRUE(Contains(log, expected)) << log;
    EXPECT_LT(log.find("create "), log.find("registrar "));
}

struct FailureCase {
    const char* label;
    int engine;
    int view;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class CreationFailureTest : public ViewHostWindowTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(CreationFailureTest, OpenFailsWithoutPluginsAndTheObjectReleasesAll)
{
    Configure({96, GetParam().engine, GetParam().view, 0, 0});
    auto host = std::make_unique<ProbeHost>(project);
    EXPECT_FALSE(host->OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
    // Read while the object lives: the failed open leaves the window standing, and the destructor
    // must remove it and the controller.
    HWND window = host->handle();
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(Contains(Log(), "registrar")) << Log();
    host.reset();
    EXPECT_TRUE(Contains(Log(), "destroy\n")) << Log();
    EXPECT_FALSE(IsWindow(window));
}

INSTANTIATE_TEST_SUITE_P(Missing, CreationFailureTest, testing::Values(
    FailureCase{"engine", 0, 1}, FailureCase{"view", 1, 0}, FailureCase{"both", 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ViewHostWindowTest, ClosingReleasesTheControllerBeforeTheQuitMessage)
{
    ProbeHost host(project);
    ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
    host.SetQuitWhenClosed(true);
    // Sends WM_DESTROY at once; a "destroy" line without "after quit" shows that the release began
    // before the quit message was posted.
    DestroyWindow(host.handle());
    EXPECT_TRUE(Contains(Log(), "destroy\n")) << Log();
    EXPECT_FALSE(Contains(Log(), "destroy after quit")) << Log();
    EXPECT_TRUE(TakeQuit());
}

// An application module that did not start closes the window; the process then ends with 1.
TEST_F(ViewHostWindowTest, ExitCodeIsTheEnginesAskedBeforeTheControllerIsReleased)
{
    for (int engineCode : {0, 1}) {
        Configure({96, 1, 1, 0, 0, engineCode});
        ProbeHost host(project);
        ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
        DestroyWindow(host.handle());
        EXPECT_EQ(host.ExitCode(), engineCode);
        std::string log = Log();
        // Adjacent lines: the code is asked for right before the release, since the controller is
        // needed to answer.
        ASSERT_TRUE(Contains(log, "exit code\ndestroy\n")) << log;
    }
}

TEST_F(ViewHostWindowTest, FontChangeTheEngineLeavesReloadsOnceAndGoesOn)
{
    ProbeHost host(project);
    ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
    EXPECT_EQ(SendMessageW(host.handle(), WM_FONTCHANGE, 0, 0), 0);
    std::string log = Log();
    // First and last occurrence are equal after a single reload, but also after none, hence the
    // next check.
    EXPECT_EQ(log.find("reload fonts"), log.rfind("reload fonts"));
    EXPECT_TRUE(Contains(log, "reload fonts")) << log;
}

struct ClaimedCase {
    const char* label;
    UINT message;
    // Checks that the host did nothing for the message.
    std::function<void(ProbeHost&)> hostDidNothing;
};
void PrintTo(const ClaimedCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class ClaimedMessageTest : public ViewHostWindowTest, public testing::WithParamInterface<ClaimedCase> {};

TEST_P(ClaimedMessageTest, GetsTheEnginesResultAndNoHostHandling)
{
    ProbeHost host(project);
    ASSERT_TRUE(host.OpenWindow(L"Quillmend", {10, 10}, {640, 480}));
    host.SetQuitWhenClosed(true);
    // Claims the message after opening, so the window was created normally; the reset also drops
    // earlier lines from the log.
    Configure({96, 1, 1, GetParam().message, 42});
    EXPECT_EQ(SendMessageW(host.handle(), GetParam().message, 0, 0), 42);
    EXPECT_TRUE(Contains(Log(), "claimed " + std::to_string(GetParam().message))) << Log();
    GetParam().hostDidNothing(host);
    // Ends the claim while the host is still there, so its teardown runs without one.
    Configure({96, 1, 1, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(Messages, ClaimedMessageTest, testing::Values(
    ClaimedCase{"size", WM_SIZE, [](ProbeHost& host) {
        // Shrink the view behind the host's back: a host-handled WM_SIZE would stretch it again.
        HWND view = View();
        SetWindowPos(view, nullptr, 0, 0, 10, 10, SWP_NOZORDER | SWP_NOMOVE);
        // The first WM_SIZE came before the shrinking, so another is sent that a resizing host
        // would react to.
        SendMessageW(host.handle(), WM_SIZE, 0, 0);
        RECT rect{};
        GetClientRect(view, &rect);
        EXPECT_EQ(rect.right, 10);
    }},
    ClaimedCase{"font_change", WM_FONTCHANGE, [](ProbeHost&) {
        EXPECT_FALSE(Contains(Log(), "reload fonts")) << Log();
    }},
    ClaimedCase{"destroy", WM_DESTROY, [](ProbeHost& host) {
        // The base class would have cleared the handle, released the controller and posted a quit
        // message. The native window still exists, as the message was just sent.
        EXPECT_NE(host.handle(), nullptr);
        EXPECT_FALSE(Contains(Log(), "destroy")) << Log();
        EXPECT_FALSE(TakeQuit());
    }}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
