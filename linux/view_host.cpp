/*
 * Brings up the engine's window on Linux and tears it down again. open starts SDL video first,
 * because finding the display and its scale depends on it, then creates the controller, registers
 * the plug-ins and only then titles, places and shows the window. runUntilClosed uses the
 * controller that a successful open left behind. Whatever open managed to create before failing is
 * released by the destructor.
 */
#include "linux/view_host.h"

#include "engine/sdl_video_linux.h"
#include "plugins/screen_info_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/window_manager_plugin.h"

#include <SDL2/SDL.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace linuxhost {

namespace {

// Turns each byte into one wide character, so the text has to be ASCII.
std::wstring widen(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// The display that holds the point, or the nearest one.
int displayAt(Point point)
{
    // Display 0 remains the answer when no display reports its bounds.
    int best = 0;
    long long bestDistance = LLONG_MAX;
    for (int i = 0; i < SDL_GetNumVideoDisplays(); ++i) {
        SDL_Rect r{};
        if (SDL_GetDisplayBounds(i, &r) != 0)
            continue;
        // The right and bottom edges are exclusive: with x 0 and width 1920, point 1919 is inside
        // (0) and 1920 is 1 away.
        long long dx = point.x < r.x ? r.x - point.x : point.x >= r.x + r.w ? point.x - (r.x + r.w - 1) : 0;
        long long dy = point.y < r.y ? r.y - point.y : point.y >= r.y + r.h ? point.y - (r.y + r.h - 1) : 0;
        long long distance = dx * dx + dy * dy;
        // Strictly less, so on a tie the display with the lower index wins.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

} // namespace

int scaleByDpi(int value, double factor)
{
    // 10 at a factor of 1.25 is 12.5 and becomes 12.
    return static_cast<int>(value * factor);
}

void registerNativePlugins(QmEngineRef engine)
{
    qmScreenInfoPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_SCREEN_INFO_PLUGIN_NAME));
    qmUrlLauncherPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_URL_LAUNCHER_PLUGIN_NAME));
    qmWindowManagerPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_WINDOW_MANAGER_PLUGIN_NAME));
}

ViewHost::ViewHost(std::string projectFolder, std::vector<std::string> entryArguments)
    : projectFolder_(std::move(projectFolder)), arguments_(std::move(entryArguments))
{
}

ViewHost::~ViewHost()
{
    if (controller_)
        qmViewControllerDestroy(controller_);
    // Video stops last, after the controller whose view is an SDL window.
    if (videoStarted_)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool ViewHost::open(const std::string& title, Point origin, Extent size)
{
    std::string error;
    if (!engine::startWindowSystemVideo(error)) {
        std::fprintf(stderr, "quillmend: cannot open a window: %s\n", error.c_str());
        return false;
    }
    videoStarted_ = true;
    int display = displayAt(origin);
    // The monitor handle carries the SDL display index, not a pointer. 120 dpi gives 1.25, so 1280
    // by 720 becomes 1600 by 900.
    double scale = qmGetDpiForMonitor(reinterpret_cast<QmNativeMonitor>(static_cast<intptr_t>(display))) / 96.0;

    std::wstring assets = widen(projectFolder_ + "/engine_assets");
    std::wstring icu = widen(projectFolder_ + "/icudtl.dat");
    std::wstring app = widen(projectFolder_ + "/app.so");
    std::vector<const char*> argv;
    for (auto& a : arguments_)
        argv.push_back(a.c_str());
    // The project only points into the local strings and arguments_, so these must stay alive and
    // unchanged during the create call.
    QmEngineProject project{assets.c_str(), icu.c_str(), app.c_str(), static_cast<int>(argv.size()),
        argv.empty() ? nullptr : argv.data()};

    // On Linux the window manager draws the frame around the view, so the size is the view's.
    controller_ = qmViewControllerCreate(scaleByDpi(size.width, scale), scaleByDpi(size.height, scale), &project);
    QmEngineRef engine = qmViewControllerGetEngine(controller_);
    QmViewRef view = qmViewControllerGetView(controller_);
    if (!engine || !view)
        return false;
    registerNativePlugins(engine);

    auto* window = static_cast<SDL_Window*>(qmViewGetNativeWindow(view));
    SDL_SetWindowTitle(window, title.c_str());
    SDL_SetWindowPosition(window, scaleByDpi(origin.x, scale), scaleByDpi(origin.y, scale));
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
    return true;
}

int ViewHost::runUntilClosed()
{
    int result = qmViewControllerRunUntilClosed(controller_);
    // The view and the engine end with the window.
    qmViewControllerDestroy(controller_);
    // Cleared so that the destructor does not destroy the controller a second time.
    controller_ = nullptr;
    return result;
}

} // namespace linuxhost
