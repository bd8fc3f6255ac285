#include "plugins/window_manager_plugin.h"

#include "plugins/plugin_support.h"

#include <SDL2/SDL.h>

#include <utility>
#include <vector>

namespace {

struct Plugin {
    QmPluginRegistrarRef registrar = nullptr;
    std::vector<QmReplyRef> waitingToShow;
    bool watching = false;
};

SDL_Window* windowOf(Plugin& plugin)
{
    return static_cast<SDL_Window*>(qmRegistrarGetTopLevelWindow(plugin.registrar));
}

// A full-screen, maximised or minimised window goes back to its normal state; nothing else changes.
void bringToNormalState(SDL_Window* window)
{
    Uint32 flags = SDL_GetWindowFlags(window);
    if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP))
        SDL_SetWindowFullscreen(window, 0);
    if (flags & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED))
        SDL_RestoreWindow(window);
}

void answerWaiting(Plugin& plugin, SDL_Window* window)
{
    bringToNormalState(window);
    for (QmReplyRef reply : std::exchange(plugin.waitingToShow, {}))
        plugins::answer(reply, codec::Envelope::ok({}));
}

// Watches the event queue (on the UI thread) for the window being shown.
int watchForShown(void* data, SDL_Event* event)
{
    auto& plugin = *static_cast<Plugin*>(data);
    SDL_Window* window = windowOf(plugin);
    if (window && event->type == SDL_WINDOWEVENT && event->window.windowID == SDL_GetWindowID(window) &&
        event->window.event == SDL_WINDOWEVENT_SHOWN && !plugin.waitingToShow.empty())
        answerWaiting(plugin, window);
    return 0;
}

void waitUntilReadyToShow(Plugin& plugin, QmReplyRef reply)
{
    SDL_Window* window = windowOf(plugin);
    if (!window) {
        plugins::answer(reply, codec::Envelope::error("no_window", "there is no window"));
        return;
    }
    plugin.waitingToShow.push_back(reply);
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) {
        answerWaiting(plugin, window);
    } else if (!plugin.watching) {
        plugin.watching = true;
        SDL_AddEventWatch(&watchForShown, &plugin);
    }
}

void close(Plugin& plugin, QmReplyRef reply)
{
    if (SDL_Window* window = windowOf(plugin)) {
        // The same request as the window system's close button: the engine ends its loop on it.
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = SDL_WINDOWEVENT_CLOSE;
        event.window.windowID = SDL_GetWindowID(window);
        SDL_PushEvent(&event);
    }
    plugins::answer(reply, codec::Envelope::ok({}));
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
    // One state per registration, kept for the process: the event watch may still point at it.
    auto* plugin = new Plugin{registrar, {}, false};
    qmRegistrarSetMessageHandler(registrar, "quillmend/window_manager", &onMessage, plugin);
}
