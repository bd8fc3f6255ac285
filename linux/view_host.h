#pragma once

#include "engine/embedder.h"

#include <string>
#include <vector>

namespace linuxhost {

// Origin and size in logical units (96 dots per inch is 1:1).
struct Point {
    int x = 0;
    int y = 0;
};
struct Extent {
    int width = 0;
    int height = 0;
};

// The value scaled by the display's factor, truncated toward zero.
int scaleByDpi(int value, double factor);

// The one top-level window of the Linux host: the engine's view (an SDL window) titled, placed and
// sized at the display's scale, with the three native plug-ins registered. Owns the view
// controller, and with it the engine.
class ViewHost {
public:
    ViewHost(std::string projectFolder, std::vector<std::string> entryArguments);
    ~ViewHost();
    ViewHost(const ViewHost&) = delete;
    ViewHost& operator=(const ViewHost&) = delete;

    // Creates the engine's view at the scaled size, registers the plug-ins and shows the window at
    // the scaled origin. False when the window, the engine or the view cannot be made.
    bool open(const std::string& title, Point origin, Extent size);
    // Runs the engine's loop until the window was closed; the window is gone afterwards. 0 after a close.
    int runUntilClosed();

private:
    std::string projectFolder_;
    std::vector<std::string> arguments_;
    QmViewControllerRef controller_ = nullptr;
    bool videoStarted_ = false;
};

// Registers the plug-ins in the order screen information, URL launching, window management.
void registerNativePlugins(QmEngineRef engine);

} // namespace linuxhost
