#include "plugins/native.h"

#include <SDL2/SDL.h>

#include <utility>

namespace native = plugins::native;

namespace {

SDL_Window* windowOf(QmPluginRegistrarRef registrar)
{
    return static_cast<SDL_Window*>(qmRegistrarGetTopLevelWindow(registrar));
}

struct ShownWatch {
    QmPluginRegistrarRef registrar;
    std::function<void(native::Window)> shown;
};

// Watches the event queue (on the UI thread) for the window being shown, then lets go of it.
int watchForShown(void* data, SDL_Event* event)
{
    auto* watch = static_cast<ShownWatch*>(data);
    SDL_Window* window = windowOf(watch->registrar);
    if (!window || event->type != SDL_WINDOWEVENT || event->window.windowID != SDL_GetWindowID(window) ||
        event->window.event != SDL_WINDOWEVENT_SHOWN)
        return 0;
    SDL_DelEventWatch(&watchForShown, watch); // SDL lets a watch remove itself while it is called
    auto shown = std::move(watch->shown);
    delete watch;
    shown(window);
    return 0;
}

} // namespace

native::Window native::topLevelWindow(QmPluginRegistrarRef registrar)
{
    return windowOf(registrar);
}

bool native::isShown(Window window)
{
    return (SDL_GetWindowFlags(static_cast<SDL_Window*>(window)) & SDL_WINDOW_SHOWN) != 0;
}

void native::bringToNormalState(Window handle)
{
    auto* window = static_cast<SDL_Window*>(handle);
    Uint32 flags = SDL_GetWindowFlags(window);
    if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP))
        SDL_SetWindowFullscreen(window, 0);
    if (flags & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED))
        SDL_RestoreWindow(window);
}

void native::watchUntilShown(QmPluginRegistrarRef registrar, std::function<void(Window)> shown)
{
    SDL_AddEventWatch(&watchForShown, new ShownWatch{registrar, std::move(shown)});
}

void native::requestClose(Window window)
{
    // The same request as the window system's close button: the engine ends its loop on it.
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    event.window.windowID = SDL_GetWindowID(static_cast<SDL_Window*>(window));
    SDL_PushEvent(&event);
}
