#pragma once

// What the native plug-ins ask of the system they run on. Their channels (names, methods, answers)
// are the same on every system and live in the plug-ins' portable files; each system defines these
// in the plug-in's *_linux.cpp or *_win32.cpp file.

#include "engine/embedder.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plugins::native {

// One display: the system's index of it, its bounds in physical pixels and its DPI.
struct Screen {
    int index = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t dpi = 96;
};
std::vector<Screen> screens();

// Opens an address with the system's default handler: nothing on success, the system's message on
// failure. May take a while; called off the UI thread.
std::optional<std::string> launchUrl(const std::string& url);

// The top-level window that holds the engine's view, or null. The rest is called on the UI thread.
using Window = void*;
Window topLevelWindow(QmPluginRegistrarRef registrar);
bool isShown(Window window);
// A full-screen, maximised or minimised window goes back to its normal state; nothing else changes.
void bringToNormalState(Window window);
// Calls `shown` once, on the UI thread, when the registrar's top-level window has been shown. One
// watch at a time.
void watchUntilShown(QmPluginRegistrarRef registrar, std::function<void(Window)> shown);
// Asks the window to close, as the window system's close button does.
void requestClose(Window window);

} // namespace plugins::native
