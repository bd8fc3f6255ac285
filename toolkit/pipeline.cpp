/*
 * Turns change requests and pointer input into builds, layouts and painted pixels. Nodes queue
 * their work here, and the first request calls requestFrame_; a later frame() builds, ticks the
 * animations, builds again, lays out and repaints the damaged areas, which it returns in physical
 * pixels. Pointer events are hit-tested against the latest layout and go to the node that captured
 * the press. The queues hold plain pointers and own no nodes, so unmounting has to clear them
 * through forget().
 */
#include "toolkit/pipeline.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// The node behind the view: its one child fills the view.
class ViewRootNode final : public RenderNode {
public:
    explicit ViewRootNode(Pipeline& pipeline) : RenderNode(nullptr) { mount(nullptr, &pipeline); }
    void setChild(WidgetRef child)
    {
        child_ = std::move(child);
        rebuild();
    }
    void teardown() { unmount(); }

protected:
    std::vector<WidgetRef> childWidgets() const override { return {child_}; }
    Size performLayout(const Constraints& constraints) override
    {
        for (auto& child : children_) {
            if (child) {
                child->layout(Constraints::tight(constraints.biggest()));
                child->offset = {};
            }
        }
        return constraints.biggest();
    }

private:
    WidgetRef child_;
};

constexpr std::size_t maxDamageRects = 8;

} // namespace

Pipeline::Pipeline(std::function<void()> requestFrame) : requestFrame_(std::move(requestFrame))
{
    // The root mounts itself while being constructed and schedules a layout, so requestFrame_ may
    // be called before this constructor returns.
    root_ = std::make_unique<ViewRootNode>(*this);
}

Pipeline::~Pipeline()
{
    // Unmounting calls back into forget() and addDamage(), so it has to happen while the queues
    // still exist.
    static_cast<ViewRootNode&>(*root_).teardown();
}

void Pipeline::setRoot(WidgetRef root)
{
    rootWidget_ = std::move(root);
    static_cast<ViewRootNode&>(*root_).setChild(rootWidget_);
    fullDamage_ = true;
    requestFrame();
}

void Pipeline::setMetrics(int width, int height, double devicePixelRatio)
{
    if (devicePixelRatio <= 0)
        devicePixelRatio = 1;
    // Layout works in logical pixels: 800 by 600 at a ratio of 2 becomes 400 by 300.
    MediaQueryData next{{width / devicePixelRatio, height / devicePixelRatio}, devicePixelRatio};
    if (width == width_ && height == height_ && next == media_)
        return;
    width_ = width;
    height_ = height;
    media_ = next;
    for (Node* node : mediaDependents_)
        node->markNeedsBuild();
    root_->markNeedsLayout();
    fullDamage_ = true;
    requestFrame();
}

void Pipeline::requestFrame()
{
    // Several requests before a frame lead to one call. Requests inside frame() are not passed on:
    // it handles builds queued by its own ticks, and asks again at its end while tickers remain.
    if (frameRequested_ || inFrame_)
        return;
    frameRequested_ = true;
    if (requestFrame_)
        requestFrame_();
}

void Pipeline::scheduleBuild(Node& node)
{
    dirty_.push_back(&node);
    requestFrame();
}

void Pipeline::scheduleLayout()
{
    layoutDirty_ = true;
    requestFrame();
}

void Pipeline::addDamage(const Rect& rect, double overflow)
{
    // One physical pixel more for anti-aliased edges that fall between pixels.
    double o = overflow + 1 / std::max(media_.devicePixelRatio, 0.01);
    // With an overflow of 8 at a ratio of 2, o is 8.5 logical or 17 physical pixels on each side.
    addPixelDamage(toPixels({rect.left - o, rect.top - o, rect.width + 2 * o, rect.height + 2 * o}, media_.devicePixelRatio));
}

void Pipeline::addPixelDamage(PixelRect rect)
{
    rect = rect.intersect({0, 0, width_, height_});
    if (rect.isEmpty() || fullDamage_)
        return;
    requestFrame();
    // Merge with a rectangle it touches, so that overlapping areas are painted once.
    for (auto& existing : damage_) {
        // Grown by one pixel so that mere neighbors merge as well: a rectangle starting at column
        // 10 then shares column 9 with one covering columns 0 to 9.
        if (!existing.intersect({rect.x - 1, rect.y - 1, rect.width + 2, rect.height + 2}).isEmpty()) {
            existing = existing.unite(rect);
            return;
        }
    }
    damage_.push_back(rect);
    // The ninth rectangle collapses the list into one bounding box, since each entry costs a paint
    // walk from the root.
    if (damage_.size() > maxDamageRects) {
        PixelRect all;
        for (auto& r : damage_)
            all = all.unite(r);
        damage_ = {all};
    }
}

void Pipeline::addTicker(Node& node)
{
    tickers_.push_back(&node);
    requestFrame();
}

void Pipeline::removeTicker(Node& node)
{
    std::erase(tickers_, &node);
}

void Pipeline::dependOnMediaQuery(Node& node)
{
    mediaDependents_.insert(&node);
}

void Pipeline::forget(Node& node)
{
    std::erase(dirty_, &node);
    std::erase(tickers_, &node);
    std::erase(hovered_, &node);
    mediaDependents_.erase(&node);
    if (pointerTarget_ == &node)
        pointerTarget_ = nullptr;
}

void Pipeline::buildDirty()
{
    // Parents first: a parent's build updates its children, which then need no build of their own.
    while (!dirty_.empty()) {
        // Swapped out so that builds can queue more nodes while this batch runs; the outer loop
        // picks those up.
        std::vector<Node*> batch;
        batch.swap(dirty_);
        std::sort(batch.begin(), batch.end(), [](Node* a, Node* b) { return a->depth() < b->depth(); });
        for (Node* node : batch) {
            if (node->mounted() && node->needsBuild())
                node->rebuild();
        }
    }
}

std::vector<PixelRect> Pipeline::frame(std::chrono::nanoseconds time, PixelView target, bool contentLost)
{
    frameRequested_ = false;
    inFrame_ = true;
    ++stats.frames;
    buildDirty();
    // Animations of what is still in the tree after the build.
    for (Node* node : std::vector<Node*>(tickers_))
        node->tick(time);
    // Ticks may have marked nodes for building, and this lets the same frame show the result.
    buildDirty();
    if (layoutDirty_) {
        layoutDirty_ = false;
        root_->layout(Constraints::tight(media_.size));
        // Adds damage for nodes that moved, so it has to come before the damage list is taken
        // below.
        root_->place({});
    }

    std::vector<PixelRect> painted;
    if (contentLost)
        fullDamage_ = true;
    if (fullDamage_)
        painted = {PixelRect{0, 0, width_, height_}};
    else
        painted.swap(damage_);
    fullDamage_ = false;
    damage_.clear();

    PixelRect bounds = PixelRect{0, 0, width_, height_}.intersect(target.bounds());
    Canvas canvas(target, media_.devicePixelRatio);
    for (auto& area : painted) {
        area = area.intersect(bounds);
        if (area.isEmpty())
            continue;
        canvas.setClip(area);
        // What lies under everything, so that translucent content never blends with an older frame.
        for (int y = area.y; y < area.bottom(); ++y)
            std::fill(target.row(y) + area.x, target.row(y) + area.right(), 0xFF000000u);
        root_->paint(canvas, {});
    }
    std::erase_if(painted, [](const PixelRect& r) { return r.isEmpty(); });
    // Cleared before the request below, which would otherwise be ignored.
    inFrame_ = false;
    if (!tickers_.empty())
        requestFrame();
    return painted;
}

void Pipeline::updateHover(const std::vector<Node*>& path)
{
    // Hover covers the willing ancestors on the path too, not just the deepest node. An empty
    // path, as on leave, ends it everywhere.
    std::vector<Node*> now;
    for (Node* node : path)
        if (node->wantsPointer())
            now.push_back(node);
    for (Node* node : std::vector<Node*>(hovered_))
        if (std::find(now.begin(), now.end(), node) == now.end())
            node->setHovered(false);
    for (Node* node : now)
        if (std::find(hovered_.begin(), hovered_.end(), node) == hovered_.end())
            node->setHovered(true);
    hovered_ = std::move(now);
}

void Pipeline::pointer(PointerKind kind, Offset position)
{
    std::vector<Node*> path;
    if (kind != PointerKind::leave)
        root_->hitTest(position, path);
    updateHover(path);
    switch (kind) {
    case PointerKind::down:
        // The deepest willing node captures the pointer until up or leave, so it also gets moves
        // outside its area. A disabled button is not willing, and the press goes to the nearest
        // ancestor that is.
        pointerTarget_ = nullptr;
        for (Node* node : path) {
            if (node->wantsPointer()) {
                pointerTarget_ = node;
                break;
            }
        }
        if (pointerTarget_)
            pointerTarget_->handlePointer(kind, position);
        break;
    case PointerKind::move:
        if (pointerTarget_)
            pointerTarget_->handlePointer(kind, position);
        break;
    case PointerKind::up:
    case PointerKind::leave:
        // The capture is released before the handler runs, so whatever the handler sets off finds
        // none in place.
        if (Node* target = std::exchange(pointerTarget_, nullptr))
            target->handlePointer(kind, position);
        break;
    }
}

void Pipeline::fontsChanged()
{
    // Every text measures again: lay out everything anew.
    std::function<void(Node&)> mark = [&](Node& node) {
        // Needed on each node, because layout() returns the stored size of an unmarked node when
        // its constraints are unchanged.
        node.markNeedsLayout();
        node.visitChildren(mark);
    };
    root_->visitChildren(mark);
    // Text can look different at an unchanged size, and place() adds damage only where a rectangle
    // changed.
    fullDamage_ = true;
    scheduleLayout();
}

} // namespace ui
