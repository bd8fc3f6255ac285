#include "plugins/window_manager_plugin.h"

#include "plugins/plugin_support.h"

#include <windows.h>

#include <utility>
#include <vector>

namespace {

struct Plugin {
    QmPluginRegistrarRef registrar = nullptr;
    std::vector<QmReplyRef> waitingToShow;
    UINT_PTR timer = 0;
};

Plugin* thePlugin = nullptr;

// The top-level window that holds the engine's view (the view is re-parented after registration,
// so this is looked up at each call).
HWND topLevelOf(Plugin& plugin)
{
    HWND view = static_cast<HWND>(qmRegistrarGetTopLevelWindow(plugin.registrar));
    return view ? GetAncestor(view, GA_ROOT) : nullptr;
}

// A maximised or minimised window goes back to its normal state; nothing else changes.
void bringToNormalState(HWND window)
{
    if (IsZoomed(window) || IsIconic(window))
        ShowWindow(window, SW_RESTORE);
}

void answerWaiting(Plugin& plugin, HWND window)
{
    bringToNormalState(window);
    for (QmReplyRef reply : std::exchange(plugin.waitingToShow, {}))
        plugins::answer(reply, codec::Envelope::ok({}));
}

// Looks again, on the UI thread, whether a hidden window has been shown.
void CALLBACK checkShown(HWND, UINT, UINT_PTR, DWORD)
{
    if (!thePlugin)
        return;
    HWND window = topLevelOf(*thePlugin);
    if (window && IsWindowVisible(window)) {
        KillTimer(nullptr, thePlugin->timer);
        thePlugin->timer = 0;
        answerWaiting(*thePlugin, window);
    }
}

void waitUntilReadyToShow(Plugin& plugin, QmReplyRef reply)
{
    HWND window = topLevelOf(plugin);
    if (!window) {
        plugins::answer(reply, codec::Envelope::error("no_window", "there is no window"));
        return;
    }
    plugin.waitingToShow.push_back(reply);
    if (IsWindowVisible(window))
        answerWaiting(plugin, window);
    else if (!plugin.timer)
        plugin.timer = SetTimer(nullptr, 0, 15, &checkShown);
}

void close(Plugin& plugin, QmReplyRef reply)
{
    plugins::answer(reply, codec::Envelope::ok({}));
    // The same request as the window's close button: the window is destroyed, which ends the program.
    if (HWND window = topLevelOf(plugin))
        PostMessageW(window, WM_CLOSE, 0, 0);
}

void onMessage(const uint8_t* message, size_t size, QmReplyRef reply, void* data)
{
    auto& plugin = *static_cast<Plugin*>(data);
    auto call = codec::decodeMethodCall({message, size});
    if (!call)
        plugins::answerMalformed(reply);
    else if (call->method == "ensureInitialized")
        plugins::answer(reply, codec::Envelope::ok({}));
    else if (call->method == "waitUntilReadyToShow")
        waitUntilReadyToShow(plugin, reply);
    else if (call->method == "close")
        close(plugin, reply);
    else
        plugins::answerUnknown(reply, call->method);
}

} // namespace

extern "C" void qmWindowManagerPluginRegister(QmPluginRegistrarRef registrar)
{
    // One state per registration, kept for the process: a timer may still point at it.
    auto* plugin = new Plugin{registrar, {}, 0};
    thePlugin = plugin;
    qmRegistrarSetMessageHandler(registrar, "quillmend/window_manager", &onMessage, plugin);
}
