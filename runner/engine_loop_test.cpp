// The engine library on Windows, driven as the host drives it: its loop runs from this thread's
// message loop.

#include "engine/embedder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// Builds the path from the test executable's own folder, so the probe module is found whatever the
// working directory is.
std::wstring probeModulePath()
{
    wchar_t path[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\')) + L"\\timer_probe\\app.so";
}

// Runs the thread's message loop until the quit message, or 20 seconds; returns the quit code or -1.
int RunUntilQuit()
{
    // Without a window, SetTimer picks the identifier itself, so the returned value is what the
    // loop must compare with.
    UINT_PTR watchdog = SetTimer(nullptr, 0, 20000, nullptr);
    MSG message;
    int code = -1;
    // GetMessageW returns 0 for WM_QUIT, which ends the loop with that message still in the
    // variable.
    while (GetMessageW(&message, nullptr, 0, 0)) {
        // The engine's own timers may arrive here too, so both the null window and the identifier
        // have to match.
        if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == watchdog)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Tells the two ways out of the loop apart: only a quit message carries a code.
    if (message.message == WM_QUIT)
        code = static_cast<int>(message.wParam);
    KillTimer(nullptr, watchdog);
    return code;
}

TEST(EngineLoop, ShortTimersPostsFromOtherThreadsAndFramesRunFromTheHostsMessageLoop)
{
    std::wstring module = probeModulePath();
    QmEngineProject project{L"data\\engine_assets", L"data\\icudtl.dat", module.c_str(), 0, nullptr};
    QmViewControllerRef controller = qmViewControllerCreate(320, 200, &project);
    // An assertion that stops the test, since the next line and the loop need a view.
    ASSERT_NE(qmViewControllerGetView(controller), nullptr);
    EXPECT_NE(qmViewGetNativeWindow(qmViewControllerGetView(controller)), nullptr);

    int held = RunUntilQuit();
    qmViewControllerDestroy(controller);

    // The quit code is read as separate bits, so each behaviour gets its own message; 7 satisfies
    // all three.
    EXPECT_EQ(held & 1, 1) << "one-microsecond timers waited for the system timer";
    EXPECT_EQ(held & 2, 2) << "a post from another thread did not wake the idle loop";
    EXPECT_EQ(held & 4, 4) << "no frame was drawn";
}

TEST(EngineLoop, AViewIsNotMadeWithoutTheApplicationModule)
{
    QmEngineProject project{L"data\\engine_assets", L"data\\icudtl.dat", L"no such folder\\app.so", 0, nullptr};
    QmViewControllerRef controller = qmViewControllerCreate(320, 200, &project);
    // A missing module leaves the controller with an engine but no view, which is why a host has
    // to check both.
    EXPECT_NE(qmViewControllerGetEngine(controller), nullptr);
    EXPECT_EQ(qmViewControllerGetView(controller), nullptr);
    // The controller still has to be destroyed when it has no view.
    qmViewControllerDestroy(controller);
}

TEST(EngineLoop, TheDpiOfAMonitorIsTheSystemsWithoutPerMonitorSupport)
{
    // The nearest monitor is taken when the point lies on none, so the first check gets a real
    // handle.
    HMONITOR monitor = MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONEAREST);
    HDC screen = GetDC(nullptr);
    int systemDpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(qmGetDpiForMonitor(monitor), static_cast<uint32_t>(systemDpi));
    // A null monitor is expected to give the system's DPI as well.
    EXPECT_EQ(qmGetDpiForMonitor(nullptr), static_cast<uint32_t>(systemDpi));
}

} // namespace
