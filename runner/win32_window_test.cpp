/*
 * Tests Win32Window by opening windows and then asking the Win32 API what became of them, with the
 * monitor's DPI set through a fake engine. A probe subclass records the messages and hook runs
 * that reach it and exposes the protected handles, while small helpers read back rectangles, the
 * class registration and the message queue. The window class, the count of live objects, the
 * thread's queue and its focus are shared between tests. The window tests therefore let their
 * objects go out of scope, and the fixture drains the queue afterwards.
 */
#include "runner/win32_window.h"

#include "runner/fake_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// A window that shows what the base class keeps and which hooks and messages reach it.
class ProbeWindow : public Win32Window {
public:
    HWND handle() const { return windowHandle; }
    HWND content() const { return childContent; }

    std::vector<UINT> messages;
    int destroyedHooks = 0;
    // What OnWindowCreated reports; a test sets it to false before OpenWindow to play a subclass
    // whose setup fails.
    bool createdResult = true;
    HWND handleAtFirstMessage = nullptr;

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override
    {
        // An empty list marks the first message, so the handle is sampled while the window is
        // still being created. Clearing `messages` makes the next message sample it again.
        if (messages.empty())
            handleAtFirstMessage = windowHandle;
        messages.push_back(message);
        return Win32Window::HandleMessage(window, message, wparam, lparam);
    }
    bool OnWindowCreated() override { return createdResult; }
    // The base class also calls this at the start of OpenWindow, so tests compare against an
    // earlier count rather than against zero.
    void OnWindowDestroyed() override { ++destroyedHooks; }
};

// Asks the system rather than the object, so it also works when no Win32Window is alive.
bool ClassIsRegistered()
{
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    return GetClassInfoExW(GetModuleHandleW(nullptr), Win32Window::ClassName(), &info) != 0;
}

// Dispatches what is pending; true when the quit message was among it.
bool Pump()
{
    bool quit = false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // PeekMessageW returns true for WM_QUIT, unlike GetMessageW, so the loop must recognise it
        // itself. It goes on afterwards so that nothing stays queued for the next test.
        if (message.message == WM_QUIT) {
            quit = true;
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return quit;
}

RECT WindowRect(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

RECT ChildRectInParent(HWND child)
{
    RECT rect = WindowRect(child);
    // Passing 2 points converts both corners of the RECT, from screen coordinates to the client
    // coordinates of the parent.
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The content starts under the message-only parent at 50 by 40, so a test that finds it inside the
// window at the client size knows that AttachContent moved and resized it. Once attached, it is
// destroyed along with its parent window.
HWND MakeContent()
{
    return CreateWindowExW(0, L"STATIC", L"content", WS_CHILD | WS_VISIBLE, 0, 0, 50, 40, HWND_MESSAGE, nullptr,
        GetModuleHandleW(nullptr), nullptr);
}

class Win32WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        FakeEngineSettings settings{96, 1, 1, 0, 0};
        fakeEngineReset(&settings);
    }
    // Runs after the test's local windows are gone and removes what they left in the queue, such
    // as a quit message that would mislead a later Pump.
    void TearDown() override { Pump(); }

    // Resets the fake engine with another DPI. Call it before OpenWindow, which scales the origin
    // and size while creating the window.
    void SetDpi(uint32_t dpi)
    {
        FakeEngineSettings settings{dpi, 1, 1, 0, 0};
        fakeEngineReset(&settings);
    }
};

struct ScaleCase {
    const char* label;
    std::int32_t value;
    double factor;
    std::int32_t expected;
};
void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class ScaleByDpiTest : public testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleByDpiTest, TruncatesTowardZero)
{
    EXPECT_EQ(Win32Window::ScaleByDpi(GetParam().value, GetParam().factor), GetParam().expected);
}

// 10 * 1.25 is 12.5 and gives 12, where rounding would give 13. -10 * 1.25 is -12.5 and gives -12,
// where rounding down would give -13.
INSTANTIATE_TEST_SUITE_P(Factors, ScaleByDpiTest, testing::Values(
    ScaleCase{"ten_at_125_percent", 10, 1.25, 12},
    ScaleCase{"ten_at_175_percent", 10, 1.75, 17},
    ScaleCase{"width_at_150_percent", 1280, 1.5, 1920},
    ScaleCase{"negative_goes_toward_zero", -10, 1.25, -12},
    ScaleCase{"unscaled", 720, 1.0, 720}),
    [](const auto& info) { return std::string(info.param.label); });

// The expected outer rectangle in physical pixels for a window opened at {10, 10} with size {1280,
// 720}.
struct DpiCase {
    uint32_t dpi;
    RECT expected; // left, top, right, bottom
};
void PrintTo(const DpiCase& c, std::ostream* out) { *out << c.dpi << " dpi"; } // a stable test name

// Win32WindowTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class OpenWindowDpiTest : public Win32WindowTest, public testing::WithParamInterface<DpiCase> {};

TEST_P(OpenWindowDpiTest, ScalesOriginAndOuterSizeByTheMonitorsDpi)
{
    SetDpi(GetParam().dpi);
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"Quillmend", {10, 10}, {1280, 720}));
    RECT rect = WindowRect(window.handle());
    EXPECT_EQ(rect.left, GetParam().expected.left);
    EXPECT_EQ(rect.top, GetParam().expected.top);
    // Width and height are compared, not the far edges, because origin and size are scaled
    // separately. At 120 DPI the factor is 1.25: the left edge 10 becomes 12, the width 1280
    // becomes 1600, and the right edge in the table is 12 + 1600 = 1612.
    EXPECT_EQ(rect.right - rect.left, GetParam().expected.right - GetParam().expected.left);
    EXPECT_EQ(rect.bottom - rect.top, GetParam().expected.bottom - GetParam().expected.top);
    EXPECT_TRUE(IsWindowVisible(window.handle()));
}

// Test names may hold only letters, digits and underscores, hence names like "dpi_120".
INSTANTIATE_TEST_SUITE_P(Monitors, OpenWindowDpiTest, testing::Values(
    DpiCase{96, {10, 10, 1290, 730}},
    DpiCase{120, {12, 12, 1612, 912}},
    DpiCase{144, {15, 15, 1935, 1095}},
    DpiCase{168, {17, 17, 2257, 1277}}),
    [](const auto& info) { return "dpi_" + std::to_string(info.param.dpi); });

TEST_F(Win32WindowTest, LinksTheWindowToItsObjectBeforeAnyMessageReachesIt)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"link", {10, 10}, {300, 200}));
    // The object's address equals that of its Win32Window part, the sole base, so it can be
    // compared with the stored pointer directly.
    EXPECT_EQ(GetWindowLongPtrW(window.handle(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&window));
    EXPECT_EQ(window.handleAtFirstMessage, window.handle());
    // WM_NCCREATE is where the link is made, so it must not reach HandleMessage itself.
    EXPECT_EQ(std::count(window.messages.begin(), window.messages.end(), WM_NCCREATE), 0);

    window.messages.clear();
    // SendMessageW to a window of the same thread calls its procedure directly, so the message is
    // recorded without pumping.
    SendMessageW(window.handle(), WM_APP + 7, 0, 0);
    EXPECT_EQ(window.messages, std::vector<UINT>{WM_APP + 7});
}

TEST_F(Win32WindowTest, OpenWindowFailsWhenTheCreatedHookFailsButKeepsTheWindow)
{
    ProbeWindow window;
    window.createdResult = false;
    EXPECT_FALSE(window.OpenWindow(L"failing", {10, 10}, {300, 200}));
    EXPECT_TRUE(IsWindow(window.handle()));
}

TEST_F(Win32WindowTest, OpeningAgainDestroysTheEarlierWindow)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"first", {10, 10}, {300, 200}));
    // Copied now, because the second OpenWindow replaces the handle kept in the object.
    HWND first = window.handle();
    ASSERT_TRUE(window.OpenWindow(L"second", {10, 10}, {300, 200}));
    EXPECT_FALSE(IsWindow(first));
    EXPECT_TRUE(IsWindow(window.handle()));
}

TEST_F(Win32WindowTest, TwoObjectsShareOneClassThatOutlivesTheFirstOfThem)
{
    auto first = std::make_unique<ProbeWindow>();
    ProbeWindow second;
    ASSERT_TRUE(first->OpenWindow(L"first", {10, 10}, {300, 200}));
    ASSERT_TRUE(second.OpenWindow(L"second", {20, 20}, {300, 200}));
    // The live count drops but stays above zero because `second` is alive, so the class must
    // survive for `third` to use.
    first.reset();
    EXPECT_TRUE(ClassIsRegistered());
    ProbeWindow third;
    EXPECT_TRUE(third.OpenWindow(L"third", {30, 30}, {300, 200}));
}

TEST_F(Win32WindowTest, RegistersTheClassOnlyOnceWhileAnObjectLives)
{
    ProbeWindow first;
    ASSERT_TRUE(first.OpenWindow(L"first", {10, 10}, {300, 200}));
    // The system refuses to unregister a class that still has windows. Only the native window
    // goes; the object `first` lives on, so the class still counts as registered.
    DestroyWindow(first.handle());
    // Taken away behind the registry's back: a second registration would bring it back.
    ASSERT_TRUE(UnregisterClassW(Win32Window::ClassName(), GetModuleHandleW(nullptr)));
    // Creation must fail here: the class is gone from the system, and no new registration is made
    // while `first` is alive.
    ProbeWindow second;
    EXPECT_FALSE(second.OpenWindow(L"second", {10, 10}, {300, 200}));
}

// The inner scope ends the only live object, which must take the class with it. `later` then has
// to register it anew.
TEST_F(Win32WindowTest, UnregistersWithTheLastObjectAndRegistersAgainOnTheNextOpen)
{
    {
        ProbeWindow window;
        ASSERT_TRUE(window.OpenWindow(L"gone", {10, 10}, {300, 200}));
        EXPECT_TRUE(ClassIsRegistered());
    }
    EXPECT_FALSE(ClassIsRegistered());
    ProbeWindow later;
    EXPECT_TRUE(later.OpenWindow(L"later", {10, 10}, {300, 200}));
    EXPECT_TRUE(ClassIsRegistered());
}

TEST_F(Win32WindowTest, DestroyingTheObjectDestroysItsWindow)
{
    auto window = std::make_unique<ProbeWindow>();
    ASSERT_TRUE(window->OpenWindow(L"owned", {10, 10}, {300, 200}));
    HWND handle = window->handle();
    window.reset();
    EXPECT_FALSE(IsWindow(handle));
}

// The parameter is the flag handed to SetQuitWhenClosed, and also the result expected from Pump.
class DestroyMessageTest : public Win32WindowTest, public testing::WithParamInterface<bool> {};

TEST_P(DestroyMessageTest, EmptiesTheHandleRunsTheHookAndPostsQuitOnlyWhenAsked)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"closing", {10, 10}, {300, 200}));
    window.SetQuitWhenClosed(GetParam());
    int hooksBefore = window.destroyedHooks;
    DestroyWindow(window.handle());
    EXPECT_EQ(window.handle(), nullptr);
    EXPECT_EQ(window.destroyedHooks, hooksBefore + 1);
    // Closing the window is not the end of the object, and the class goes only with the last
    // object.
    EXPECT_TRUE(ClassIsRegistered());
    EXPECT_EQ(Pump(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(QuitWhenClosed, DestroyMessageTest, testing::Bool(),
    [](const auto& info) { return info.param ? std::string("quit") : std::string("no_quit"); });

TEST_F(Win32WindowTest, DpiChangeTakesTheSuggestedRectangle)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"dpi", {10, 10}, {300, 200}));
    RECT suggested{40, 50, 640, 450};
    // The new DPI is in wparam and the suggested rectangle in lparam. The rectangle is already in
    // physical pixels, so its 600 by 400 must be taken over without further scaling.
    EXPECT_EQ(SendMessageW(window.handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested)), 0);
    RECT rect = WindowRect(window.handle());
    EXPECT_EQ(rect.left, 40);
    EXPECT_EQ(rect.top, 50);
    EXPECT_EQ(rect.right, 640);
    EXPECT_EQ(rect.bottom, 450);
}

TEST_F(Win32WindowTest, AttachContentMakesItAChildThatFillsTheClientAreaAndHasTheFocus)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"content", {10, 10}, {400, 300}));
    HWND content = MakeContent();
    window.AttachContent(content);
    EXPECT_EQ(window.content(), content);
    EXPECT_EQ(GetParent(content), window.handle());
    RECT client = window.ClientArea();
    RECT placed = ChildRectInParent(content);
    EXPECT_EQ(placed.left, 0);
    EXPECT_EQ(placed.top, 0);
    // The client rectangle starts at 0, 0, so its right and bottom are the width and height that
    // the content must reach.
    EXPECT_EQ(placed.right, client.right);
    EXPECT_EQ(placed.bottom, client.bottom);
    EXPECT_EQ(GetFocus(), content);
}

TEST_F(Win32WindowTest, ResizingKeepsTheContentOverTheWholeClientArea)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"resize", {10, 10}, {400, 300}));
    HWND content = MakeContent();
    window.AttachContent(content);
    // SWP_NOMOVE makes the system ignore the two zeros, so only the outer size changes. The size
    // message is handled before the call returns.
    SetWindowPos(window.handle(), nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
    RECT client = window.ClientArea();
    RECT placed = ChildRectInParent(content);
    EXPECT_EQ(placed.left, 0);
    EXPECT_EQ(placed.top, 0);
    EXPECT_EQ(placed.right, client.right);
    EXPECT_EQ(placed.bottom, client.bottom);
    // The window was opened 400 wide including its frame, so a wider client area proves that the
    // resize took effect.
    EXPECT_GT(client.right, 400);
}

TEST_F(Win32WindowTest, ActivationGivesTheFocusToTheContent)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"focus", {10, 10}, {400, 300}));
    HWND content = MakeContent();
    window.AttachContent(content);
    // Takes the focus away from the content, where AttachContent put it, so that only the
    // activation can bring it back.
    SetFocus(window.handle());
    EXPECT_EQ(SendMessageW(window.handle(), WM_ACTIVATE, WA_ACTIVE, 0), 0);
    EXPECT_EQ(GetFocus(), content);
}

TEST_F(Win32WindowTest, ActivationWithoutContentLeavesTheFocusAlone)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"no focus", {10, 10}, {400, 300}));
    SetFocus(nullptr);
    EXPECT_EQ(SendMessageW(window.handle(), WM_ACTIVATE, WA_ACTIVE, 0), 0);
    // The system's default handling of WM_ACTIVATE would focus the window itself, so an empty
    // focus shows that the message was consumed.
    EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(Win32WindowTest, OtherMessagesGetTheDefaultHandling)
{
    ProbeWindow window;
    ASSERT_TRUE(window.OpenWindow(L"default title", {10, 10}, {400, 300}));
    wchar_t title[32] = {};
    // WM_GETTEXT takes the buffer's capacity and returns the length without the terminating zero:
    // "default title" has 13 characters.
    EXPECT_EQ(SendMessageW(window.handle(), WM_GETTEXT, 32, reinterpret_cast<LPARAM>(title)), 13);
    EXPECT_STREQ(title, L"default title");
}

} // namespace
