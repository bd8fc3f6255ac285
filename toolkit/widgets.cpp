/*
 * Implements the widgets and the nodes that carry them on screen. A factory function fills in a
 * widget, createNode makes the matching node, and update hands that node a later widget of the
 * same kind. Component nodes only build another widget, while render nodes lay out and paint. On
 * an update a render node compares the old settings with the new, marks layout or paint as needed
 * and then calls rebuild(). In layout, constraints go down to the children, sizes come back and
 * the parent sets the offset of each child.
 */
#include "toolkit/widgets.h"

#include "toolkit/node.h"
#include "toolkit/pipeline.h"
#include "toolkit/text.h"

#include <cmath>

namespace ui {

// --- Context and components -----------------------------------------------------------------------

const MediaQueryData& BuildContext::mediaQuery() const
{
    Pipeline* pipeline = node_.pipeline();
    static const MediaQueryData none;
    if (!pipeline)
        return none;
    // Reading the data registers the node as a dependant. The reference points into the pipeline,
    // so it must not be kept beyond the pipeline's life.
    pipeline->dependOnMediaQuery(node_);
    return pipeline->mediaQuery();
}

const ThemeData& BuildContext::theme() const
{
    return node_.theme();
}

namespace {

class StatelessNode final : public ComponentNode {
public:
    using ComponentNode::ComponentNode;

protected:
    WidgetRef build() override
    {
        BuildContext context(*this);
        return static_cast<const StatelessWidget&>(*widget_).build(context);
    }
};

} // namespace

std::unique_ptr<Node> StatelessWidget::createNode() const
{
    return std::make_unique<StatelessNode>(nullptr);
}

// Keeps one state object from mount to unmount, so the state outlives the single widgets that
// update passes in.
class StatefulNode final : public ComponentNode {
public:
    using ComponentNode::ComponentNode;

    void update(WidgetRef widget) override
    {
        // This may destroy the previous widget, so state_->widget_ is redirected before
        // didUpdateWidget runs; the state finds only the new settings there.
        widget_ = std::move(widget);
        state_->widget_ = &static_cast<const StatefulWidget&>(*widget_);
        state_->didUpdateWidget();
        rebuild();
    }

protected:
    void onMount() override
    {
        // The state gets its widget and node before initState, which can therefore use both,
        // setState included.
        const auto& widget = static_cast<const StatefulWidget&>(*widget_);
        state_ = widget.createState();
        state_->widget_ = &widget;
        state_->node_ = this;
        state_->initState();
    }
    void onUnmount() override
    {
        ComponentNode::onUnmount();
        state_->dispose();
        // From here on setState on this state does nothing; during dispose the node is still set.
        state_->node_ = nullptr;
    }
    WidgetRef build() override
    {
        BuildContext context(*this);
        return state_->build(context);
    }

private:
    std::unique_ptr<StateBase> state_;
};

std::unique_ptr<Node> StatefulWidget::createNode() const
{
    return std::make_unique<StatefulNode>(nullptr);
}

// The change runs first, so the rebuild sees its result; an empty function just asks for a
// rebuild. After unmounting, the change is not run at all.
void StateBase::setState(const std::function<void()>& change)
{
    if (!node_)
        return;
    if (change)
        change();
    node_->markNeedsBuild();
}

namespace {

// Widgets whose node is of class N.
template <typename W, typename N>
class NodeWidget : public Widget {
public:
    // A widget struct needs only a forward declaration of N, because the factories that construct
    // widgets stand after both classes.
    std::unique_ptr<Node> createNode() const override { return std::make_unique<N>(nullptr); }
};

class BuilderNode;
struct BuilderWidget final : NodeWidget<BuilderWidget, BuilderNode> {
    std::function<WidgetRef(BuildContext&)> build;
};

class BuilderNode final : public ComponentNode {
public:
    using ComponentNode::ComponentNode;

protected:
    WidgetRef build() override
    {
        BuildContext context(*this);
        const auto& b = static_cast<const BuilderWidget&>(*widget_).build;
        return b ? b(context) : nullptr;
    }
};

class ListenableBuilderNode;
struct ListenableBuilderWidget final : NodeWidget<ListenableBuilderWidget, ListenableBuilderNode> {
    Listenable listenable;
    std::function<WidgetRef(BuildContext&)> build;
};

// Rebuilds when its listenable reports a change. The subscription lasts from mount to unmount and
// moves over when a new widget brings another listenable.
class ListenableBuilderNode final : public ComponentNode {
public:
    using ComponentNode::ComponentNode;

    void update(WidgetRef widget) override
    {
        // Taken before the widget is replaced, as config() reads the current one.
        const void* before = config().listenable.identity;
        widget_ = std::move(widget);
        // The same identity keeps the present subscription. A null identity cannot tell two
        // listenables apart, so the node subscribes afresh on each update.
        if (config().listenable.identity != before || !before) {
            unsubscribe();
            subscribe();
        }
        rebuild();
    }

protected:
    void onMount() override { subscribe(); }
    void onUnmount() override
    {
        ComponentNode::onUnmount();
        unsubscribe();
    }
    WidgetRef build() override
    {
        BuildContext context(*this);
        // Rebuilt when the window's size or pixel ratio changes, too.
        context.mediaQuery();
        return config().build ? config().build(context) : nullptr;
    }

private:
    const ListenableBuilderWidget& config() const { return static_cast<const ListenableBuilderWidget&>(*widget_); }
    void subscribe()
    {
        const Listenable& l = config().listenable;
        // Without both functions there is no subscription, and the builder runs only for other
        // causes of a rebuild.
        if (l.addListener && l.removeListener) {
            // Kept here because widget_ may already hold another listenable when unsubscribe runs.
            remove_ = l.removeListener;
            // The listener captures this, so it must be removed before the node goes.
            listener_ = l.addListener([this] { markNeedsBuild(); });
            subscribed_ = true;
        }
    }
    void unsubscribe()
    {
        if (subscribed_)
            remove_(listener_);
        subscribed_ = false;
    }

    std::function<void(std::uint64_t)> remove_;
    std::uint64_t listener_ = 0;
    bool subscribed_ = false;
};

} // namespace

WidgetRef builder(std::function<WidgetRef(BuildContext&)> build)
{
    auto w = std::make_shared<BuilderWidget>();
    w->build = std::move(build);
    return w;
}

WidgetRef listenableBuilder(Listenable listenable, std::function<WidgetRef(BuildContext&)> build)
{
    auto w = std::make_shared<ListenableBuilderWidget>();
    w->listenable = std::move(listenable);
    w->build = std::move(build);
    return w;
}

// --- Layout widgets -------------------------------------------------------------------------------

namespace {

// A render node of widget W with settings compared on update.
template <typename W>
class ConfiguredNode : public RenderNode {
public:
    using RenderNode::RenderNode;
    const W& config() const { return static_cast<const W&>(*widget_); }

    void update(WidgetRef widget) override
    {
        // The old widget stays alive here until both comparisons are done; config() already gives
        // the new one.
        WidgetRef old = std::move(widget_);
        widget_ = std::move(widget);
        const W& before = static_cast<const W&>(*old);
        if (!sameLayout(before))
            markNeedsLayout();
        if (!samePaint(before))
            markNeedsPaint();
        // Comes last, so that childWidgets() reads the new widget.
        rebuild();
    }

protected:
    // True when the change of settings cannot alter size or placement. Changed children are not
    // its concern; they are left to rebuild().
    virtual bool sameLayout(const W& before) const = 0;
    virtual bool samePaint(const W&) const { return true; }
    // Null both without an entry and when the entry itself is null.
    Node* child() const { return children_.empty() ? nullptr : children_.front().get(); }
};

class StackNode;
struct StackWidget final : NodeWidget<StackWidget, StackNode> {
    std::vector<WidgetRef> children;
    StackFit fit = StackFit::loose;
};

class StackNode final : public ConfiguredNode<StackWidget> {
public:
    using ConfiguredNode::ConfiguredNode;

protected:
    std::vector<WidgetRef> childWidgets() const override { return config().children; }
    bool sameLayout(const StackWidget& before) const override { return before.fit == config().fit; }
    // With both axes bounded the stack takes the biggest size, whatever its children need.
    // Otherwise it fits them: children of 100 x 20 and 60 x 50 give 100 x 50, within the
    // constraints.
    Size performLayout(const Constraints& c) override
    {
        bool bounded = c.boundedWidth() && c.boundedHeight();
        // Expanding needs finite limits on both axes; with either one unbounded the children are
        // laid out loosely instead.
        Constraints inner = config().fit == StackFit::expand && bounded ? Constraints::tight(c.biggest()) : c.loosen();
        Size largest = c.smallest();
        for (auto& child : children_) {
            if (!child)
                continue;
            Size s = child->layout(inner);
            child->offset = {};
            largest = {std::max(largest.width, s.width), std::max(largest.height, s.height)};
        }
        return bounded ? c.biggest() : c.constrain(largest);
    }
};

class CenterNode;
struct CenterWidget final : NodeWidget<CenterWidget, CenterNode> {
    WidgetRef child;
};

class CenterNode final : public ConfiguredNode<CenterWidget> {
public:
    using ConfiguredNode::ConfiguredNode;

protected:
    std::vector<WidgetRef> childWidgets() const override { return {config().child}; }
    bool sameLayout(const CenterWidget&) const override { return true; }
    Size performLayout(const Constraints& c) override
    {
        Node* n = child();
        Size childSize = n ? n->layout(c.loosen()) : Size{};
        // Fills a bounded axis and shrinks to the child on an unbounded one. A child 100 wide in a
        // width of 300 gets the offset 100.
        Size size = c.constrain({c.boundedWidth() ? c.maxWidth : childSize.width,
            c.boundedHeight() ? c.maxHeight : childSize.height});
        if (n)
            n->offset = {(size.width - childSize.width) / 2, (size.height - childSize.height) / 2};
        return size;
    }
};

class SizedBoxNode;
struct SizedBoxWidget final : NodeWidget<SizedBoxWidget, SizedBoxNode> {
    std::optional<double> width, height;
    WidgetRef child;
};

class SizedBoxNode final : public ConfiguredNode<SizedBoxWidget> {
public:
    using ConfiguredNode::ConfiguredNode;

protected:
    std::vector<WidgetRef> childWidgets() const override { return {config().child}; }
    bool sameLayout(const SizedBoxWidget& b) const override { return b.width == config().width && b.height == config().height; }
    Size performLayout(const Constraints& c) override
    {
        Constraints inner = c;
        // The parent's limits win: a width of 500 under a maximum of 300 becomes 300. An unset
        // side passes the parent's range on to the child.
        if (config().width)
            inner.minWidth = inner.maxWidth = std::clamp(*config().width, c.minWidth, c.maxWidth);
        if (config().height)
            inner.minHeight = inner.maxHeight = std::clamp(*config().height, c.minHeight, c.maxHeight);
        Node* n = child();
        if (n) {
            n->offset = {};
            return n->layout(inner);
        }
        // Without a child an unset side takes the smallest size allowed.
        return inner.constrain({config().width.value_or(0), config().height.value_or(0)});
    }
};

class PaddedNodeBase : public RenderNode {
public:
    using RenderNode::RenderNode;

protected:
    // The child gets what the insets leave, then the insets are added back: 8 on each side around
    // 100 x 20 gives 116 x 36. Without a child the insets alone make the size.
    Size layoutPadded(const Constraints& c, const EdgeInsets& e)
    {
        Node* n = children_.empty() ? nullptr : children_.front().get();
        if (!n)
            return c.constrain({e.horizontal(), e.vertical()});
        Size s = n->layout(c.deflate(e));
        n->offset = {e.left, e.top};
        return c.constrain({s.width + e.horizontal(), s.height + e.vertical()});
    }
};

class PaddingNode;
struct PaddingWidget final : NodeWidget<PaddingWidget, PaddingNode> {
    EdgeInsets insets;
    WidgetRef child;
};

class PaddingNode final : public PaddedNodeBase {
public:
    using PaddedNodeBase::PaddedNodeBase;
    void update(WidgetRef widget) override
    {
        // A copy, since the old widget may be gone after the next line.
        EdgeInsets before = config().insets;
        widget_ = std::move(widget);
        if (before != config().insets)
            markNeedsLayout();
        rebuild();
    }

protected:
    const PaddingWidget& config() const { return static_cast<const PaddingWidget&>(*widget_); }
    std::vector<WidgetRef> childWidgets() const override { return {config().child}; }
    Size performLayout(const Constraints& c) override { return layoutPadded(c, config().insets); }
};

class DecoratedBoxNode;
struct DecoratedBoxWidget final : NodeWidget<DecoratedBoxWidget, DecoratedBoxNode> {
    BoxDecoration decoration;
    EdgeInsets insets;
    WidgetRef child;
};

class DecoratedBoxNode final : public PaddedNodeBase {
public:
    using PaddedNodeBase::PaddedNodeBase;
    void update(WidgetRef widget) override
    {
        WidgetRef old = std::move(widget_);
        widget_ = std::move(widget);
        const auto& before = static_cast<const DecoratedBoxWidget&>(*old);
        if (before.insets != config().insets)
            markNeedsLayout();
        // Neither value affects the size, so painting again is enough.
        if (before.decoration.color != config().decoration.color || before.decoration.borderRadius != config().decoration.borderRadius)
            markNeedsPaint();
        rebuild();
    }
    void paint(Canvas& canvas, Offset origin) override
    {
        // Only the background depends on this test; RenderNode::paint is called in any case, since
        // a child may reach outside the box.
        if (visibleIn(canvas)) {
            const BoxDecoration& d = config().decoration;
            canvas.fillRoundedRect({origin.x, origin.y, size().width, size().height}, d.borderRadius, d.color);
        }
        RenderNode::paint(canvas, origin);
    }

protected:
    const DecoratedBoxWidget& config() const { return static_cast<const DecoratedBoxWidget&>(*widget_); }
    std::vector<WidgetRef> childWidgets() const override { return {config().child}; }
    Size performLayout(const Constraints& c) override { return layoutPadded(c, config().insets); }
};

class ColumnNode;
struct ColumnWidget final : NodeWidget<ColumnWidget, ColumnNode> {
    std::vector<WidgetRef> children;
    MainAxisAlignment mainAxis = MainAxisAlignment::start;
    CrossAxisAlignment crossAxis = CrossAxisAlignment::center;
};

class ColumnNode final : public ConfiguredNode<ColumnWidget> {
public:
    using ConfiguredNode::ConfiguredNode;

protected:
    std::vector<WidgetRef> childWidgets() const override { return config().children; }
    bool sameLayout(const ColumnWidget& b) const override
    {
        return b.mainAxis == config().mainAxis && b.crossAxis == config().crossAxis;
    }
    // Works in two passes: the first lays out the children and adds up their heights, the second
    // places them once the free space is known.
    Size performLayout(const Constraints& c) override
    {
        // Height is unbounded for the children, so together they can be taller than the column.
        Constraints inner{0, c.maxWidth, 0, unbounded};
        if (config().crossAxis == CrossAxisAlignment::stretch && c.boundedWidth())
            inner.minWidth = c.maxWidth;
        double total = 0, widest = 0;
        std::vector<Size> sizes;
        for (auto& child : children_) {
            // A missing child keeps its place with a zero size, so sizes and children_ share their
            // indices.
            Size s = child ? child->layout(inner) : Size{};
            sizes.push_back(s);
            total += s.height;
            widest = std::max(widest, s.width);
        }
        Size size = c.constrain({widest, c.boundedHeight() ? c.maxHeight : total});
        // Not below zero: children that are too tall together start at the top and run past the
        // bottom.
        double free = std::max(0.0, size.height - total);
        double n = double(children_.size());
        double lead = 0, between = 0;
        // With 60 free and 3 children, spaceBetween puts 30 between them, spaceAround puts 20
        // between and 10 at the ends, and spaceEvenly puts 15 everywhere. A single child under
        // spaceBetween stays at the top, without a division by zero.
        switch (config().mainAxis) {
        case MainAxisAlignment::start: break;
        case MainAxisAlignment::center: lead = free / 2; break;
        case MainAxisAlignment::end: lead = free; break;
        case MainAxisAlignment::spaceBetween: between = n > 1 ? free / (n - 1) : 0; break;
        case MainAxisAlignment::spaceAround:
            between = n > 0 ? free / n : 0;
            lead = between / 2;
            break;
        case MainAxisAlignment::spaceEvenly:
            between = free / (n + 1);
            lead = between;
            break;
        }
        double y = lead;
        for (std::size_t i = 0; i < children_.size(); ++i) {
            double x = 0;
            if (config().crossAxis == CrossAxisAlignment::center)
                x = (size.width - sizes[i].width) / 2;
            else if (config().crossAxis == CrossAxisAlignment::end)
                x = size.width - sizes[i].width;
            if (children_[i])
                children_[i]->offset = {x, y};
            // A missing child adds no height but still takes a gap.
            y += sizes[i].height + between;
        }
        return size;
    }
};

class TextNode;
struct TextWidget final : NodeWidget<TextWidget, TextNode> {
    std::string text;
    TextStyle style;
    TextAlign align = TextAlign::start;
};

class TextNode final : public ConfiguredNode<TextWidget> {
public:
    using ConfiguredNode::ConfiguredNode;

    void paint(Canvas& canvas, Offset origin) override
    {
        if (!visibleIn(canvas))
            return;
        paintText(canvas, layout_, origin, size().width, config().align, *style_.color);
    }
    double paintOverflow() const override { return 2; }

protected:
    bool sameLayout(const TextWidget& b) const override
    {
        return b.text == config().text && b.style.fontSize == config().style.fontSize &&
            b.style.fontWeight == config().style.fontWeight;
    }
    bool samePaint(const TextWidget& b) const override
    {
        return sameLayout(b) && b.style.color == config().style.color && b.align == config().align;
    }
    Size performLayout(const Constraints& c) override
    {
        // The style is resolved first, because font size and weight decide the advances and so
        // where lines break. Both must be set by the text or inherited, as they are dereferenced
        // below.
        style_ = inheritedTextStyleFor(config().style);
        layout_ = layoutText(config().text, *style_.fontSize, *style_.fontWeight, c.maxWidth);
        double width = config().align == TextAlign::start || !c.boundedWidth() ? layout_.width : std::max(layout_.width, c.minWidth);
        return c.constrain({width, layout_.height});
    }

private:
    // Resolved field by field: an own size of 20 over an inherited 14 in bold gives 20 in bold.
    TextStyle inheritedTextStyleFor(const TextStyle& own) const
    {
        TextStyle inherited = inheritedTextStyle();
        return {own.fontSize ? own.fontSize : inherited.fontSize, own.color ? own.color : inherited.color,
            own.fontWeight ? own.fontWeight : inherited.fontWeight};
    }
    TextStyle style_;
    TextLayout layout_;
};

} // namespace

// A style field left unset here is taken from the surroundings at layout.
WidgetRef text(std::string utf8, TextStyle style, TextAlign align)
{
    auto w = std::make_shared<TextWidget>();
    w->text = std::move(utf8);
    w->style = style;
    w->align = align;
    return w;
}

WidgetRef stack(std::vector<WidgetRef> children, StackFit fit)
{
    auto w = std::make_shared<StackWidget>();
    w->children = std::move(children);
    w->fit = fit;
    return w;
}

WidgetRef center(WidgetRef child)
{
    auto w = std::make_shared<CenterWidget>();
    w->child = std::move(child);
    return w;
}

// An absent width or height leaves that side to the constraints, and a null child gives an empty
// box.
WidgetRef sizedBox(std::optional<double> width, std::optional<double> height, WidgetRef child)
{
    auto w = std::make_shared<SizedBoxWidget>();
    w->width = width;
    w->height = height;
    w->child = std::move(child);
    return w;
}

WidgetRef padding(EdgeInsets insets, WidgetRef child)
{
    auto w = std::make_shared<PaddingWidget>();
    w->insets = insets;
    w->child = std::move(child);
    return w;
}

// The insets lie inside the decoration, so the colour also covers the padding.
WidgetRef decoratedBox(BoxDecoration decoration, EdgeInsets insets, WidgetRef child)
{
    auto w = std::make_shared<DecoratedBoxWidget>();
    w->decoration = decoration;
    w->insets = insets;
    w->child = std::move(child);
    return w;
}

WidgetRef column(std::vector<WidgetRef> children, MainAxisAlignment mainAxis, CrossAxisAlignment crossAxis)
{
    auto w = std::make_shared<ColumnWidget>();
    w->children = std::move(children);
    w->mainAxis = mainAxis;
    w->crossAxis = crossAxis;
    return w;
}

} // namespace ui
