#pragma once

// The toolkit's node tree: what stands behind the widgets between builds. Internal to the toolkit.

#include "toolkit/canvas.h"
#include "toolkit/geometry.h"
#include "toolkit/widgets.h"

#include <chrono>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

namespace ui {

class Pipeline;

struct Constraints {
    double minWidth = 0;
    double maxWidth = 0;
    double minHeight = 0;
    double maxHeight = 0;

    static Constraints tight(Size s) { return {s.width, s.width, s.height, s.height}; }
    static Constraints loose(Size s) { return {0, s.width, 0, s.height}; }
    bool boundedWidth() const { return maxWidth < 1e300; }
    bool boundedHeight() const { return maxHeight < 1e300; }
    Size constrain(Size s) const
    {
        return {std::clamp(s.width, minWidth, maxWidth), std::clamp(s.height, minHeight, maxHeight)};
    }
    Size biggest() const { return constrain({maxWidth, maxHeight}); }
    Size smallest() const { return {minWidth, minHeight}; }
    Constraints loosen() const { return {0, maxWidth, 0, maxHeight}; }
    Constraints deflate(const EdgeInsets& e) const
    {
        double h = e.horizontal(), v = e.vertical();
        double minW = std::max(0.0, minWidth - h), minH = std::max(0.0, minHeight - v);
        return {minW, std::max(minW, maxWidth - h), minH, std::max(minH, maxHeight - v)};
    }
    friend bool operator==(const Constraints&, const Constraints&) = default;
};

inline constexpr double unbounded = 1e308;

enum class PointerKind { down, up, move, leave };

class Node {
public:
    // Nodes are made by Widget::createNode without their widget; the tree hands it over before mount.
    explicit Node(WidgetRef widget) : widget_(std::move(widget)) {}
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const WidgetRef& widget() const { return widget_; }
    Node* parent() const { return parent_; }
    Pipeline* pipeline() const { return pipeline_; }
    int depth() const { return depth_; }
    bool mounted() const { return pipeline_ != nullptr; }

    // Enters the tree under `parent` and builds what lies below.
    void mount(Node* parent, Pipeline* pipeline);
    // Leaves the tree with everything below it.
    void unmount();
    // Takes a newer widget of the same class (not the same object).
    virtual void update(WidgetRef widget);
    // Builds again what this node builds (components) and updates the children.
    virtual void rebuild() {}

    virtual void visitChildren(const std::function<void(Node&)>& visit) = 0;

    // Lays out at `constraints`; reuses the last result when nothing below changed.
    Size layout(const Constraints& constraints);
    Size size() const { return size_; }
    // Position relative to the parent, set by the parent's layout.
    Offset offset;

    // Paints this node and what is below it; `origin` is this node's top-left corner in logical
    // pixels of the view. Leaves skip themselves when outside the canvas's clip.
    virtual void paint(Canvas& canvas, Offset origin);

    // Collects the nodes under `position` (in this node's coordinates), deepest first.
    virtual bool hitTest(Offset position, std::vector<Node*>& path);
    // Pointer input for a node that wants it (see wantsPointer); `position` is in view coordinates.
    virtual bool wantsPointer() const { return false; }
    virtual void handlePointer(PointerKind, Offset) {}
    virtual void setHovered(bool) {}

    // Animation: called on every frame while the node is registered as a ticker.
    virtual void tick(std::chrono::nanoseconds) {}

    // What this node gives the nodes below it.
    virtual const ThemeData* providedTheme() const { return nullptr; }
    virtual const TextStyle* providedTextStyle() const { return nullptr; }

    void markNeedsBuild();
    void markNeedsLayout();
    // The area this node covers needs painting again.
    void markNeedsPaint();

    // The area the node was last placed at (view coordinates) and how far its painting reaches
    // beyond it (shadows, anti-aliasing).
    Rect placedRect() const { return placed_; }
    virtual double paintOverflow() const { return 0; }
    // Records the node's place after a layout; damages the old and the new area when it moved.
    void place(Offset origin);

    bool needsBuild() const { return needsBuild_; }
    const ThemeData& theme() const;
    // The text style inherited from above, with everything set.
    TextStyle inheritedTextStyle() const;

protected:
    virtual Size performLayout(const Constraints& constraints) = 0;
    virtual void onMount() {}
    virtual void onUnmount() {}
    // Whether the clip touches this node's painted area.
    bool visibleIn(const Canvas& canvas) const;

    WidgetRef widget_;
    bool needsBuild_ = true;

private:
    friend std::unique_ptr<Node> updateChild(Node&, std::unique_ptr<Node>, const WidgetRef&);
    Node* parent_ = nullptr;
    Pipeline* pipeline_ = nullptr;
    int depth_ = 0;
    bool needsLayout_ = true;
    Constraints constraints_{};
    Size size_{};
    Rect placed_{};
};

// Makes `widget` the child in the slot that held `child`: updates the same node when the widget is of
// the same class, replaces it otherwise, and removes it when `widget` is null.
std::unique_ptr<Node> updateChild(Node& parent, std::unique_ptr<Node> child, const WidgetRef& widget);
void updateChildren(Node& parent, std::vector<std::unique_ptr<Node>>& children, const std::vector<WidgetRef>& widgets);

// A node with one child that it builds (stateless, stateful, builders).
class ComponentNode : public Node {
public:
    using Node::Node;
    void rebuild() override;
    void update(WidgetRef widget) override;
    void visitChildren(const std::function<void(Node&)>& visit) override
    {
        if (child_)
            visit(*child_);
    }

protected:
    virtual WidgetRef build() = 0;
    Size performLayout(const Constraints& constraints) override;
    void onUnmount() override;
    std::unique_ptr<Node> child_;
};

// A node that lays out and paints itself and its children, updated from its widget's settings.
class RenderNode : public Node {
public:
    using Node::Node;
    void visitChildren(const std::function<void(Node&)>& visit) override
    {
        for (auto& child : children_)
            if (child)
                visit(*child);
    }

protected:
    void rebuild() override;
    void onUnmount() override;
    // The widgets of the children, from the present widget.
    virtual std::vector<WidgetRef> childWidgets() const { return {}; }
    std::vector<std::unique_ptr<Node>> children_;
};

} // namespace ui
