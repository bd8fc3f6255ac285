/*
 * Serves the window channel, where a reply may be held back until the window is shown.
 * waitUntilReadyToShow queues the reply in the registration's Plugin, and answerWaiting later
 * answers the whole queue, either at once or from the watch's callback. The queue and the flag
 * have no lock and rely on everything running on the UI thread.
 */
#include "plugins/window_manager_plugin.h"

#include "plugins/native.h"
#include "plugins/plugin_support.h"

#include <utility>
#include <vector>

namespace {

using plugins::native::Window;

struct Plugin {
    QmPluginRegistrarRef registrar = nullptr;
    std::vector<QmReplyRef> waitingToShow;
    bool watching = false;
};

void answerWaiting(Plugin& plugin, Window window)
{
    plugins::native::bringToNormalState(window);
    // The queue is emptied before the first answer goes out, so no reply can be answered twice.
    for (QmReplyRef reply : std::exchange(plugin.waitingToShow, {}))
        plugins::answer(reply, codec::Envelope::ok({}));
}

void waitUntilReadyToShow(Plugin& plugin, QmReplyRef reply)
{
    Window window = plugins::native::topLevelWindow(plugin.registrar);
    if (!window) {
        plugins::answer(reply, codec::Envelope::error("no_window", "there is no window"));
        return;
    }
    // Queued before the check, so that answerWaiting covers this reply in the shown case too.
    plugin.waitingToShow.push_back(reply);
    if (plugins::native::isShown(window)) {
        answerWaiting(plugin, window);
    } else if (!plugin.watching) {
        // Later calls only join the queue, since the system side holds one watch at a time: three
        // calls on a hidden window give one watch and three answers.
        plugin.watching = true;
        plugins::native::watchUntilShown(plugin.registrar, [&plugin](Window shown) {
            // Reset first, so that a later wait can start a new watch.
            plugin.watching = false;
            answerWaiting(plugin, shown);
        });
    }
}

void close(Plugin& plugin, QmReplyRef reply)
{
    // The answer is sent before the close request, because closing ends the engine's loop.
    plugins::answer(reply, codec::Envelope::ok({}));
    if (Window window = plugins::native::topLevelWindow(plugin.registrar))
        plugins::native::requestClose(window);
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
    // One state per registration, kept for the process: a watch for the window being shown may
    // still point at it.
    auto* plugin = new Plugin{registrar, {}, false};
    // The plug-in state travels as the handler's data pointer and comes back in onMessage.
    qmRegistrarSetMessageHandler(registrar, "quillmend/window_manager", &onMessage, plugin);
}
