/*
 * Keeps a lasting tree of nodes in step with short-lived widgets, and gives it cached layout,
 * placement, painting and hit testing. updateChild() decides whether a node is kept, replaced or
 * removed. Changes set marks and register with the pipeline, which later runs rebuild(), layout()
 * from the root, place() and paint() in that order; painting relies on the rectangles that place()
 * recorded.
 */
#include "toolkit/node.h"

#include "toolkit/pipeline.h"

namespace ui {

void Node::mount(Node* parent, Pipeline* pipeline)
{
    // The links and depth come first, because onMount() may use the pipeline and rebuild() mounts
    // the children, whose depth builds on this one.
    parent_ = parent;
    pipeline_ = pipeline;
    depth_ = parent ? parent->depth_ + 1 : 0;
    onMount();
    rebuild();
}

void Node::unmount()
{
    // A second call does nothing. The hook, the damage and forget() all need pipeline_, so it is
    // cleared last.
    if (!pipeline_)
        return;
    onUnmount();
    if (!placed_.isEmpty())
        pipeline_->addDamage(placed_, paintOverflow());
    pipeline_->forget(*this);
    pipeline_ = nullptr;
}

void Node::update(WidgetRef widget)
{
    widget_ = std::move(widget);
    markNeedsLayout();
    markNeedsPaint();
    rebuild();
}

Size Node::layout(const Constraints& constraints)
{
    if (!needsLayout_ && constraints == constraints_)
        return size_;
    constraints_ = constraints;
    Size next = constraints.constrain(performLayout(constraints));
    needsLayout_ = false;
    if (pipeline_)
        ++pipeline_->stats.layouts;
    size_ = next;
    return size_;
}

void Node::paint(Canvas& canvas, Offset origin)
{
    visitChildren([&](Node& child) { child.paint(canvas, origin + child.offset); });
}

bool Node::hitTest(Offset position, std::vector<Node*>& path)
{
    // The right and bottom edges are excluded, so adjoining nodes do not both claim a point. A
    // child reaching outside its parent is not hit there.
    if (position.x < 0 || position.y < 0 || position.x >= size_.width || position.y >= size_.height)
        return false;
    // The child painted last is on top.
    std::vector<Node*> children;
    visitChildren([&](Node& child) { children.push_back(&child); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if ((*it)->hitTest(position - (*it)->offset, path))
            break;
    }
    path.push_back(this);
    return true;
}

void Node::markNeedsBuild()
{
    if (!pipeline_)
        return;
    if (!needsBuild_) {
        needsBuild_ = true;
        pipeline_->scheduleBuild(*this);
    }
}

void Node::markNeedsLayout()
{
    // Stops at the first marked node, relying on the rule that the ancestors of a marked node are
    // marked too.
    for (Node* node = this; node && !node->needsLayout_; node = node->parent_)
        node->needsLayout_ = true;
    if (pipeline_)
        pipeline_->scheduleLayout();
}

void Node::markNeedsPaint()
{
    if (pipeline_ && !placed_.isEmpty())
        pipeline_->addDamage(placed_, paintOverflow());
}

void Node::place(Offset origin)
{
    Rect now{origin.x, origin.y, size_.width, size_.height};
    if (now != placed_ && pipeline_) {
        if (!placed_.isEmpty())
            pipeline_->addDamage(placed_, paintOverflow());
        pipeline_->addDamage(now, paintOverflow());
    }
    placed_ = now;
    // Children are visited even when this node stayed put, since one of them may have moved within
    // it.
    visitChildren([&](Node& child) { child.place(origin + child.offset); });
}

bool Node::visibleIn(const Canvas& canvas) const
{
    double o = paintOverflow() + 1;
    Rect r{placed_.left - o, placed_.top - o, placed_.width + 2 * o, placed_.height + 2 * o};
    return !toPixels(r, canvas.ratio()).intersect(canvas.clip()).isEmpty();
}

const ThemeData& Node::theme() const
{
    for (const Node* node = this; node; node = node->parent_)
        if (const ThemeData* theme = node->providedTheme())
            return *theme;
    static const ThemeData fallback = ThemeData::light(colors::blue);
    return fallback;
}

TextStyle Node::inheritedTextStyle() const
{
    TextStyle style;
    for (const Node* node = this; node; node = node->parent_) {
        if (const TextStyle* provided = node->providedTextStyle()) {
            // The nearest provider wins field by field: below a button its size, color and weight
            // apply, and the shell's are not used.
            if (!style.fontSize)
                style.fontSize = provided->fontSize;
            if (!style.color)
                style.color = provided->color;
            if (!style.fontWeight)
                style.fontWeight = provided->fontWeight;
        }
    }
    const ThemeData& t = theme();
    if (!style.fontSize)
        style.fontSize = t.defaultFontSize;
    if (!style.color)
        style.color = t.textColor;
    if (!style.fontWeight)
        style.fontWeight = FontWeight::normal;
    return style;
}

std::unique_ptr<Node> updateChild(Node& parent, std::unique_ptr<Node> child, const WidgetRef& widget)
{
    if (!widget) {
        if (child) {
            child->unmount();
            parent.markNeedsLayout();
        }
        return nullptr;
    }
    if (child) {
        // The same widget object means the same settings, so the whole subtree is left alone.
        if (child->widget() == widget)
            return child;
        const Widget& old = *child->widget();
        if (typeid(old) == typeid(*widget)) {
            child->update(widget);
            return child;
        }
        child->unmount();
    }
    auto node = widget->createNode();
    node->widget_ = widget;
    node->mount(&parent, parent.pipeline());
    // A new node starts out marked for layout, so a walk up from it would stop at once. Marking
    // the parent carries the request to the root.
    parent.markNeedsLayout();
    return node;
}

void updateChildren(Node& parent, std::vector<std::unique_ptr<Node>>& children, const std::vector<WidgetRef>& widgets)
{
    // Children are matched by position. Dropping the first of three widgets of one class updates
    // nodes 0 and 1 with the remaining two and unmounts node 2.
    for (std::size_t i = widgets.size(); i < children.size(); ++i) {
        if (children[i])
            children[i]->unmount();
    }
    if (children.size() != widgets.size())
        parent.markNeedsLayout();
    children.resize(widgets.size());
    for (std::size_t i = 0; i < widgets.size(); ++i)
        children[i] = updateChild(parent, std::move(children[i]), widgets[i]);
}

void ComponentNode::rebuild()
{
    if (!mounted())
        return;
    // Cleared before build(), so that a request made during it is queued again instead of being
    // lost.
    needsBuild_ = false;
    ++pipeline()->stats.builds;
    WidgetRef built = build();
    child_ = updateChild(*this, std::move(child_), built);
}

void ComponentNode::update(WidgetRef widget)
{
    widget_ = std::move(widget);
    rebuild();
}

Size ComponentNode::performLayout(const Constraints& constraints)
{
    if (!child_)
        return constraints.smallest();
    Size s = child_->layout(constraints);
    child_->offset = {};
    return s;
}

void ComponentNode::onUnmount()
{
    if (child_)
        child_->unmount();
}

void RenderNode::rebuild()
{
    needsBuild_ = false;
    updateChildren(*this, children_, childWidgets());
}

void RenderNode::onUnmount()
{
    // An override in a node with children has to call this, or they stay registered with the
    // pipeline.
    for (auto& child : children_)
        if (child)
            child->unmount();
}

} // namespace ui
