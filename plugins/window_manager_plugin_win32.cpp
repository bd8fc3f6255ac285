#include "plugins/native.h"

#include <windows.h>

#include <utility>

namespace native = plugins::native;

namespace {

// The one watch for a window being shown.
QmPluginRegistrarRef watchedRegistrar = nullptr;
std::function<void(native::Window)> whenShown;
UINT_PTR shownTimer = 0;

// The top-level window that holds the engine's view (the view is re-parented after registration,
// so this is looked up at each call).
HWND topLevelOf(QmPluginRegistrarRef registrar)
{
    HWND view = static_cast<HWND>(qmRegistrarGetTopLevelWindow(registrar));
    return view ? GetAncestor(view, GA_ROOT) : nullptr;
}

// Looks again, on the UI thread, whether a hidden window has been shown.
void CALLBACK checkShown(HWND, UINT, UINT_PTR, DWORD)
{
    HWND window = topLevelOf(watchedRegistrar);
    if (!window || !IsWindowVisible(window))
        return;
    KillTimer(nullptr, shownTimer);
    shownTimer = 0;
    std::exchange(whenShown, {})(window);
}

} // namespace

native::Window native::topLevelWindow(QmPluginRegistrarRef registrar)
{
    return topLevelOf(registrar);
}

bool native::isShown(Window window)
{
    return IsWindowVisible(static_cast<HWND>(window)) != FALSE;
}

void native::bringToNormalState(Window handle)
{
    // A maximised or minimised window goes back to its normal state.
    auto window = static_cast<HWND>(handle);
    if (IsZoomed(window) || IsIconic(window))
        ShowWindow(window, SW_RESTORE);
}

void native::watchUntilShown(QmPluginRegistrarRef registrar, std::function<void(Window)> shown)
{
    watchedRegistrar = registrar;
    whenShown = std::move(shown);
    if (!shownTimer)
        shownTimer = SetTimer(nullptr, 0, 15, &checkShown);
}

void native::requestClose(Window window)
{
    // The same request as the window's close button: the window is destroyed, which ends the program.
    PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
}
