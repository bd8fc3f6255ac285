#pragma once

// The frame pipeline of one view: the root node, what is dirty, and one frame's build, layout and
// paint. Internal to the toolkit; the binding to the engine and the headless view each own one.

#include "toolkit/geometry.h"
#include "toolkit/node.h"
#include "toolkit/pixel_buffer.h"
#include "toolkit/widgets.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ui {

class Pipeline {
public:
    // `requestFrame` is called when the pipeline wants a frame and none was asked for since the last.
    explicit Pipeline(std::function<void()> requestFrame);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void setRoot(WidgetRef root);
    // The view in physical pixels and its pixel ratio.
    void setMetrics(int width, int height, double devicePixelRatio);
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    const MediaQueryData& mediaQuery() const { return media_; }

    // Builds, lays out and paints what is dirty into `target` (of the metrics' size). With
    // `contentLost` everything is painted. Returns the painted areas.
    std::vector<PixelRect> frame(std::chrono::nanoseconds time, PixelView target, bool contentLost);
    bool frameRequested() const { return frameRequested_; }

    void pointer(PointerKind kind, Offset position);
    // The fonts were read again: lay out and paint everything.
    void fontsChanged();

    // What the application shell reports as the title.
    std::function<void(const std::string&)> onTitle;

    struct Stats {
        int builds = 0;
        int layouts = 0;
        int frames = 0;
    };
    Stats stats;

    // For nodes.
    void scheduleBuild(Node& node);
    void scheduleLayout();
    void addDamage(const Rect& rect, double overflow);
    void addTicker(Node& node);
    void removeTicker(Node& node);
    void dependOnMediaQuery(Node& node);
    void forget(Node& node);
    void requestFrame();

private:
    void addPixelDamage(PixelRect rect);
    void buildDirty();
    void updateHover(const std::vector<Node*>& path);

    std::function<void()> requestFrame_;
    bool frameRequested_ = false;
    bool inFrame_ = false; // what becomes dirty during a frame is dealt with in that frame
    std::unique_ptr<Node> root_;
    WidgetRef rootWidget_;
    int width_ = 0, height_ = 0;
    MediaQueryData media_;
    bool layoutDirty_ = true;
    bool fullDamage_ = true;
    std::vector<PixelRect> damage_;
    std::vector<Node*> dirty_;
    std::vector<Node*> tickers_;
    std::set<Node*> mediaDependents_;
    Node* pointerTarget_ = nullptr;
    std::vector<Node*> hovered_;
};

} // namespace ui
