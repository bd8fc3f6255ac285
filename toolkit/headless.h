#pragma once

#include "toolkit/geometry.h"
#include "toolkit/pixel_buffer.h"
#include "toolkit/widgets.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Rendering a widget tree without a window: for tests and for screenshots.

namespace ui {

struct HeadlessOptions {
    Size size{1280, 720};           // logical pixels
    double devicePixelRatio = 1;    // the buffer is size x ratio physical pixels (rounded)
    std::string assetsDirectory = {}; // where asset keys are looked up; empty keeps the present one
    std::string fontsDirectory = {};  // where DejaVuSans.ttf and DejaVuSans-Bold.ttf lie; empty keeps it
};

// A widget tree in a buffer, driven frame by frame by the caller.
class HeadlessView {
public:
    HeadlessView(WidgetRef root, HeadlessOptions options = {});
    ~HeadlessView();
    HeadlessView(const HeadlessView&) = delete;
    HeadlessView& operator=(const HeadlessView&) = delete;

    // Runs one frame at `frameTime` (the animation clock): builds, lays out and paints what is dirty.
    // Returns the areas repainted, in physical pixels (empty when nothing changed).
    std::vector<PixelRect> pump(std::chrono::nanoseconds frameTime = std::chrono::nanoseconds(0));
    // Whether something asked for another frame (a state change, a running animation).
    bool frameScheduled() const;
    // Makes the next frame paint everything, as after a new surface.
    void repaintAll();

    void setSize(Size logicalSize, double devicePixelRatio);
    // Pointer input in logical pixels; a tap is a press and a release at the same place.
    void pointerDown(Offset position);
    void pointerUp(Offset position);
    void pointerMove(Offset position);
    void tap(Offset position);

    const PixelBuffer& pixels() const;
    bool writePng(const std::string& path) const;
    // Counters since construction, to check that only dirty parts are rebuilt and painted.
    struct Stats {
        int builds = 0; // build calls of stateless, stateful and builder widgets
        int layouts = 0;
        int frames = 0;
    };
    Stats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Renders `root` once at the given size and ratio and returns the pixels.
PixelBuffer renderToBuffer(WidgetRef root, HeadlessOptions options = {});

} // namespace ui
