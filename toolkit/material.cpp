/*
 * Provides a color swatch, the light theme and four widgets, each a struct of settings paired with
 * a node that lays out and paints it. The factory functions at the end fill the settings;
 * createNode() makes the node, which reads them through config() from the widget it holds. A newer
 * widget of the same class arrives through update(), which has to read the old settings before
 * replacing widget_. Theme and text style pass down the tree: the shell provides both, and the
 * button puts its own text style over its label.
 */
#include "toolkit/image.h"
#include "toolkit/node.h"
#include "toolkit/pipeline.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"

#include <cmath>
#include <numbers>

namespace ui {

Color MaterialColor::shade(int level) const
{
    // Levels above 50 are divided down to an index from 1 to 9: 75 gives 0 and is raised to 1, 500
    // gives 5, and 1200 gives 12 and is lowered to 9.
    if (level <= 50)
        return shades[0];
    return shades[std::clamp(level / 100, 1, 9)];
}

namespace colors {
const MaterialColor blue{{Color(0xFFE3F2FD), Color(0xFFBBDEFB), Color(0xFF90CAF9), Color(0xFF64B5F6), Color(0xFF42A5F5),
    Color(0xFF2196F3), Color(0xFF1E88E5), Color(0xFF1976D2), Color(0xFF1565C0), Color(0xFF0D47A1)}};
} // namespace colors

ThemeData ThemeData::light(const MaterialColor& swatch)
{
    ThemeData theme;
    // The one value taken from the swatch; the rest are fixed. Node::theme() falls back on this
    // theme, in blue, when no ancestor provides one.
    theme.primaryColor = swatch.primary();
    theme.onPrimaryColor = colors::white;
    theme.backgroundColor = Color(0xFFFAFAFA);
    theme.textColor = Color(0xDD000000);
    theme.disabledColor = Color(0x1F000000);
    theme.defaultFontSize = 14;
    return theme;
}

namespace {

template <typename W, typename N>
class NodeWidget : public Widget {
public:
    // The node starts without a widget. updateChild() stores it before mount(), so config() must
    // not be used in a node's constructor.
    std::unique_ptr<Node> createNode() const override { return std::make_unique<N>(nullptr); }
};

// --- Cover image ----------------------------------------------------------------------------------

class CoverImageNode;
struct CoverImageWidget final : NodeWidget<CoverImageWidget, CoverImageNode> {
    std::string assetKey;
};

class CoverImageNode final : public RenderNode {
public:
    using RenderNode::RenderNode;

    void update(WidgetRef widget) override
    {
        // A copy, because replacing widget_ may release the old widget. Layout is not marked,
        // since the size depends on the constraints alone.
        std::string before = config().assetKey;
        widget_ = std::move(widget);
        if (before != config().assetKey) {
            resolve();
            markNeedsPaint();
        }
    }
    void paint(Canvas& canvas, Offset origin) override
    {
        if (!source_ || !visibleIn(canvas))
            return;
        PixelRect area = toPixels({origin.x, origin.y, size().width, size().height}, canvas.ratio());
        if (area.isEmpty())
            return;
        // Scaled once per size: later frames only copy.
        if (scaled_.width != area.width || scaled_.height != area.height)
            scaled_ = coverScale(*source_, area.width, area.height);
        canvas.drawImage(scaled_, area.x, area.y);
    }

protected:
    const CoverImageWidget& config() const { return static_cast<const CoverImageWidget&>(*widget_); }
    void onMount() override { resolve(); }
    // One unbounded direction is enough to fall back to the minimum in both: a width of 0 to 300
    // with unbounded height gives a width of 0, not 300.
    Size performLayout(const Constraints& c) override { return c.biggest().width < 1e300 && c.biggest().height < 1e300 ? c.biggest() : c.smallest(); }

private:
    void resolve()
    {
        source_ = loadAssetImage(assetsDirectory(), config().assetKey);
        // paint() compares sizes only, so without this a new image in the same area would keep
        // showing the old picture.
        scaled_ = Image{};
    }
    std::shared_ptr<const DecodedImage> source_;
    Image scaled_;
};

// --- Elevated button ------------------------------------------------------------------------------

class ButtonNode;
struct ButtonWidget final : NodeWidget<ButtonWidget, ButtonNode> {
    // Empty means disabled: no pointer input and no shadow.
    std::function<void()> onPressed;
    WidgetRef child;
};

constexpr double buttonMinWidth = 64, buttonHeight = 36, buttonTapTarget = 48, buttonPaddingX = 16, buttonRadius = 4;

class ButtonNode final : public RenderNode {
public:
    using RenderNode::RenderNode;

    void update(WidgetRef widget) override
    {
        // Turning the button on or off drops its press and hover state. Replacing one callback
        // with another keeps both, so a rebuild in the middle of a press does not cancel the tap.
        bool wasEnabled = enabled();
        widget_ = std::move(widget);
        if (wasEnabled != enabled()) {
            pressed_ = hovered_ = false;
            markNeedsPaint();
        }
        rebuild();
    }
    const TextStyle* providedTextStyle() const override
    {
        // Returned by address and rewritten at each call, so callers copy the fields they need, as
        // inheritedTextStyle() does.
        labelStyle_ = TextStyle{14.0, enabled() ? theme().onPrimaryColor : Color(0x61000000), FontWeight::normal};
        return &labelStyle_;
    }
    bool wantsPointer() const override { return enabled(); }
    void setHovered(bool hovered) override
    {
        if (hovered_ != hovered) {
            hovered_ = hovered;
            markNeedsPaint();
        }
    }
    void handlePointer(PointerKind kind, Offset position) override
    {
        // This is the whole laid-out area, so a tap in the margin around the face counts too.
        bool inside = placedRect().contains(position);
        switch (kind) {
        case PointerKind::down:
            setPressed(true);
            break;
        case PointerKind::move:
            // Leaving the area clears pressed_, and coming back does not set it again, so a
            // release after that does not fire.
            setPressed(pressed_ && inside);
            break;
        case PointerKind::up: {
            // Has to be worked out before setPressed(false) clears pressed_.
            bool fire = pressed_ && inside;
            setPressed(false);
            if (fire && config().onPressed)
                config().onPressed();
            break;
        }
        case PointerKind::leave:
            setPressed(false);
            break;
        }
    }
    double paintOverflow() const override { return 8; }
    void paint(Canvas& canvas, Offset origin) override
    {
        Rect face = faceRect(origin);
        if (visibleIn(canvas)) {
            if (enabled()) {
                // Elevation 2 at rest, 4 hovered, 8 pressed: a soft shadow below the face.
                double elevation = pressed_ ? 8 : hovered_ ? 4 : 2;
                Rect shadow{face.left, face.top + elevation / 2, face.width, face.height};
                canvas.fillBlurredRoundedRect(shadow, buttonRadius, elevation * 1.2, Color(0x3D000000));
                canvas.fillBlurredRoundedRect({face.left, face.top + 1, face.width, face.height}, buttonRadius, 1.5, Color(0x1F000000));
                canvas.fillRoundedRect(face, buttonRadius, theme().primaryColor);
                if (pressed_ || hovered_)
                    canvas.fillRoundedRect(face, buttonRadius, theme().onPrimaryColor.withOpacity(pressed_ ? 0.24 : 0.08));
            } else {
                canvas.fillRoundedRect(face, buttonRadius, theme().disabledColor);
            }
        }
        // Kept outside the visibility test, as children check the clip for themselves.
        RenderNode::paint(canvas, origin);
    }

protected:
    const ButtonWidget& config() const { return static_cast<const ButtonWidget&>(*widget_); }
    std::vector<WidgetRef> childWidgets() const override { return {config().child}; }
    Size performLayout(const Constraints& c) override
    {
        Node* label = children_.empty() ? nullptr : children_.front().get();
        Constraints inner{0, std::max(0.0, c.maxWidth - 2 * buttonPaddingX), 0, c.maxHeight};
        Size labelSize = label ? label->layout(inner) : Size{};
        // The face wraps the padded label, and the node grows around it to the tap target. With
        // loose constraints, a label of 50 by 17 gives a face of 82 by 36 in a node of 82 by 48,
        // with the label at (16, 15.5).
        face_ = {std::max(buttonMinWidth, labelSize.width + 2 * buttonPaddingX), std::max(buttonHeight, labelSize.height)};
        Size size = c.constrain({std::max(face_.width, buttonTapTarget), std::max(face_.height, buttonTapTarget)});
        // Tight constraints can leave the node smaller than the face, which then shrinks with it.
        // In a larger node the face keeps its size and faceRect() centers it.
        face_ = {std::min(face_.width, size.width), std::min(face_.height, size.height)};
        if (label)
            label->offset = {(size.width - labelSize.width) / 2, (size.height - labelSize.height) / 2};
        return size;
    }
    void onUnmount() override
    {
        RenderNode::onUnmount();
    }

private:
    bool enabled() const { return static_cast<bool>(config().onPressed); }
    Rect faceRect(Offset origin) const
    {
        return {origin.x + (size().width - face_.width) / 2, origin.y + (size().height - face_.height) / 2, face_.width, face_.height};
    }
    void setPressed(bool pressed)
    {
        if (pressed_ != pressed) {
            pressed_ = pressed;
            markNeedsPaint();
        }
    }
    Size face_;
    bool pressed_ = false;
    bool hovered_ = false;
    mutable TextStyle labelStyle_;
};

// --- Circular progress indicator ------------------------------------------------------------------

class IndicatorNode;
struct IndicatorWidget final : NodeWidget<IndicatorWidget, IndicatorNode> {
    std::optional<Color> color;
    double strokeWidth = 4;
};

// The standard easing of the material motion: a cubic Bézier curve through (0.4, 0) and (0.2, 1).
double fastOutSlowIn(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    auto bezier = [](double a, double b, double u) { return 3 * a * u * (1 - u) * (1 - u) + 3 * b * u * u * (1 - u) + u * u * u; };
    // The input is a horizontal position on the curve, so the parameter u is searched for first.
    // Bisection works because that position grows steadily with u; 30 halvings narrow it to about
    // 1e-9. The height at u is the result: 0.5 gives u of about 0.69 and returns about 0.78.
    double lo = 0, hi = 1, u = t;
    for (int i = 0; i < 30; ++i) {
        u = (lo + hi) / 2;
        if (bezier(0.4, 0.2, u) < t)
            lo = u;
        else
            hi = u;
    }
    return bezier(0.0, 1.0, u);
}

constexpr double indicatorSize = 36;

class IndicatorNode final : public RenderNode {
public:
    using RenderNode::RenderNode;

    void update(WidgetRef widget) override
    {
        widget_ = std::move(widget);
        markNeedsPaint();
    }
    void tick(std::chrono::nanoseconds time) override
    {
        // The first tick sets the zero point of the animation. A flag marks it because a time of
        // zero is itself a valid start.
        if (!started_) {
            started_ = true;
            start_ = time;
        }
        elapsed_ = time - start_;
        markNeedsPaint();
    }
    void paint(Canvas& canvas, Offset origin) override
    {
        if (!visibleIn(canvas))
            return;
        constexpr double pi = std::numbers::pi;
        // One stroke cycle takes 1333 ms: the head runs ahead for the first half, the tail catches
        // up in the second; each cycle starts three quarters of a turn further, and the whole turns
        // slowly as well.
        double seconds = std::chrono::duration<double>(elapsed_).count();
        double cycles = seconds / 1.333;
        double cycle = std::floor(cycles), within = cycles - cycle;
        // The easing clamps its input, so head stays at its end in the second half and tail at its
        // beginning in the first. At 0.6665 s head is 1 and tail 0, the longest arc of 270
        // degrees; at 1 s tail is about 0.78 and some 60 degrees remain.
        double head = fastOutSlowIn(within / 0.5), tail = fastOutSlowIn((within - 0.5) / 0.5);
        // The minimum keeps a trace of the arc where head and tail meet.
        double sweep = std::max((head - tail) * 1.5 * pi, 0.02);
        // Wrapping at 4 causes no jump, as four steps of 1.5 pi make three whole turns. At the end
        // of a cycle tail has reached 1; the next starts with cycle one higher and tail back at 0,
        // so the angle runs on.
        double start = -pi / 2 + (std::fmod(cycle, 4.0) + tail) * 1.5 * pi + seconds / 2.222 * 2 * pi;
        double stroke = config().strokeWidth;
        // The stroke straddles the radius: a size of 36 and a stroke of 4 give a radius of 16 and
        // an outer edge at 18.
        double radius = (std::min(size().width, size().height) - stroke) / 2;
        Offset c{origin.x + size().width / 2, origin.y + size().height / 2};
        canvas.strokeArc(c, radius, stroke, start, sweep, config().color.value_or(theme().primaryColor));
    }

protected:
    const IndicatorWidget& config() const { return static_cast<const IndicatorWidget&>(*widget_); }
    // A registered ticker keeps the pipeline asking for frames, so the indicator costs a repaint
    // per frame for as long as it is mounted.
    void onMount() override { pipeline()->addTicker(*this); }
    void onUnmount() override { pipeline()->removeTicker(*this); }
    Size performLayout(const Constraints& c) override { return c.constrain({indicatorSize, indicatorSize}); }

private:
    bool started_ = false;
    std::chrono::nanoseconds start_{0};
    std::chrono::nanoseconds elapsed_{0};
};

// --- Application shell ----------------------------------------------------------------------------

class AppShellNode;
struct AppShellWidget final : NodeWidget<AppShellWidget, AppShellNode> {
    AppShellConfig config;
};

class AppShellNode final : public RenderNode {
public:
    using RenderNode::RenderNode;

    void update(WidgetRef widget) override
    {
        AppShellConfig before = config();
        widget_ = std::move(widget);
        if (before.title != config().title)
            reportTitle();
        if (!(before.theme == config().theme)) {
            // Everything below may use the theme: build, lay out and paint it all again.
            std::function<void(Node&)> mark = [&](Node& node) {
                // Marking comes before the rebuild() below, which clears the mark on nodes it
                // builds. Nodes it does not reach, such as those under an unchanged widget object,
                // are still built later from the queue.
                node.markNeedsBuild();
                node.markNeedsLayout();
                node.visitChildren(mark);
            };
            visitChildren(mark);
            markNeedsPaint();
        }
        rebuild();
    }
    const ThemeData* providedTheme() const override { return &config().theme; }
    const TextStyle* providedTextStyle() const override
    {
        style_ = TextStyle{config().theme.defaultFontSize, config().theme.textColor, FontWeight::normal};
        return &style_;
    }
    void paint(Canvas& canvas, Offset origin) override
    {
        if (visibleIn(canvas))
            canvas.fillRect({origin.x, origin.y, size().width, size().height}, config().theme.backgroundColor);
        RenderNode::paint(canvas, origin);
    }

protected:
    const AppShellConfig& config() const { return static_cast<const AppShellWidget&>(*widget_).config; }
    void onMount() override { reportTitle(); }
    std::vector<WidgetRef> childWidgets() const override { return {config().home}; }
    Size performLayout(const Constraints& c) override
    {
        Size size = c.biggest();
        for (auto& child : children_) {
            if (child) {
                child->layout(Constraints::tight(size));
                child->offset = {};
            }
        }
        return size;
    }

private:
    void reportTitle()
    {
        if (pipeline() && pipeline()->onTitle)
            pipeline()->onTitle(config().title);
    }
    mutable TextStyle style_;
};

} // namespace

WidgetRef coverImage(std::string assetKey)
{
    auto w = std::make_shared<CoverImageWidget>();
    w->assetKey = std::move(assetKey);
    return w;
}

WidgetRef elevatedButton(std::function<void()> onPressed, WidgetRef child)
{
    auto w = std::make_shared<ButtonWidget>();
    w->onPressed = std::move(onPressed);
    w->child = std::move(child);
    return w;
}

// Without a color the node looks up the theme's primary color at each paint, so it follows a
// change of theme.
WidgetRef circularProgressIndicator(std::optional<Color> color, double strokeWidth)
{
    auto w = std::make_shared<IndicatorWidget>();
    w->color = color;
    w->strokeWidth = strokeWidth;
    return w;
}

WidgetRef appShell(AppShellConfig config)
{
    auto w = std::make_shared<AppShellWidget>();
    w->config = std::move(config);
    return w;
}

} // namespace ui
