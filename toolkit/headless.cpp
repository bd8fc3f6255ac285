/*
 * Drives a widget pipeline without a window, painting into a buffer that the view owns. Input and
 * the root go to the pipeline, and pump runs one frame into the buffer at the time the caller
 * gives. A flag tells the pipeline when the buffer no longer holds the last frame, as at the
 * start, after a resize or on request.
 */
#include "toolkit/headless.h"

#include "toolkit/image.h"
#include "toolkit/pipeline.h"
#include "toolkit/text.h"

#include <cmath>

namespace ui {

struct HeadlessView::Impl {
    Pipeline pipeline{nullptr};
    PixelBuffer buffer;
    bool contentLost = true;

    void resize(Size size, double ratio)
    {
        int w = static_cast<int>(std::lround(size.width * ratio));
        int h = static_cast<int>(std::lround(size.height * ratio));
        // The new buffer holds nothing of the earlier frames, so the buffer, the metrics and the
        // flag must change together.
        buffer = PixelBuffer(w, h);
        pipeline.setMetrics(w, h, ratio);
        contentLost = true;
    }
};

HeadlessView::HeadlessView(WidgetRef root, HeadlessOptions options) : impl_(std::make_unique<Impl>())
{
    if (!options.fontsDirectory.empty())
        Fonts::instance().setDirectory(options.fontsDirectory);
    // This setting is shared by the whole process: it outlives the view and applies to later views
    // that leave theirs empty.
    if (!options.assetsDirectory.empty())
        setAssetsDirectory(options.assetsDirectory);
    impl_->resize(options.size, options.devicePixelRatio);
    impl_->pipeline.setRoot(std::move(root));
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HeadlessView::~HeadlessView() = default;

std::vector<PixelRect> HeadlessView::pump(std::chrono::nanoseconds frameTime)
{
    auto painted = impl_->pipeline.frame(frameTime, impl_->buffer.view(), impl_->contentLost);
    // Cleared only after the frame has received it, so that later frames can limit themselves to
    // what changed.
    impl_->contentLost = false;
    return painted;
}

bool HeadlessView::frameScheduled() const
{
    return impl_->pipeline.frameRequested();
}

void HeadlessView::repaintAll()
{
    impl_->contentLost = true;
}

void HeadlessView::setSize(Size logicalSize, double devicePixelRatio)
{
    impl_->resize(logicalSize, devicePixelRatio);
}

void HeadlessView::pointerDown(Offset position)
{
    impl_->pipeline.pointer(PointerKind::down, position);
}

void HeadlessView::pointerUp(Offset position)
{
    impl_->pipeline.pointer(PointerKind::up, position);
}

void HeadlessView::pointerMove(Offset position)
{
    impl_->pipeline.pointer(PointerKind::move, position);
}

void HeadlessView::tap(Offset position)
{
    pointerDown(position);
    pointerUp(position);
}

const PixelBuffer& HeadlessView::pixels() const
{
    return impl_->buffer;
}

bool HeadlessView::writePng(const std::string& path) const
{
    return ui::writePng(impl_->buffer.view(), path);
}

HeadlessView::Stats HeadlessView::stats() const
{
    const auto& s = impl_->pipeline.stats;
    return {s.builds, s.layouts, s.frames};
}

PixelBuffer renderToBuffer(WidgetRef root, HeadlessOptions options)
{
    HeadlessView view(std::move(root), std::move(options));
    view.pump();
    // Returns a copy, since the view and its buffer end with this function.
    return view.pixels();
}

} // namespace ui
