#pragma once

#include "core/observable.h"
#include "toolkit/geometry.h"
#include "toolkit/theme.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The widget toolkit. A screen is a tree of immutable widgets, built again from state whenever the
// state changes; the toolkit keeps a tree of nodes behind it that lives across builds, compares each
// new widget with the one its node had and rebuilds, lays out and repaints only what changed.
//
// Widgets are shared and immutable: `WidgetRef` is a shared pointer to a const widget, made by the
// factory functions below or by `std::make_shared` of an application's own widget class. A build
// that returns the very same widget object as last time leaves that subtree untouched (keep widgets
// that never change, such as a screen without fields, in a constant).
//
// Everything here runs on the UI thread.

namespace ui {

class Node;
class Widget;
using WidgetRef = std::shared_ptr<const Widget>;

class Widget {
public:
    virtual ~Widget() = default;
    // The node that stands for this widget in the tree. A later widget of the same class at the
    // same place updates that node instead of replacing it.
    virtual std::unique_ptr<Node> createNode() const = 0;
};

struct MediaQueryData {
    Size size;                    // logical pixels
    double devicePixelRatio = 1;  // physical pixels per logical pixel
    friend bool operator==(const MediaQueryData&, const MediaQueryData&) = default;
};

// Where a widget is being built: gives what the build may depend on.
class BuildContext {
public:
    explicit BuildContext(Node& node) : node_(node) {}
    // The window's logical size and pixel ratio. The widget that asks is rebuilt when they change.
    const MediaQueryData& mediaQuery() const;
    // The theme of the nearest application shell above, or the light blue theme.
    const ThemeData& theme() const;

private:
    Node& node_;
};

// A widget made of other widgets, without state.
class StatelessWidget : public Widget {
public:
    virtual WidgetRef build(BuildContext& context) const = 0;
    std::unique_ptr<Node> createNode() const override;
};

class StatefulWidget;

// The mutable state behind a StatefulWidget; it lives as long as its place in the tree.
class StateBase {
public:
    virtual ~StateBase() = default;
    StateBase() = default;
    StateBase(const StateBase&) = delete;
    StateBase& operator=(const StateBase&) = delete;

    // Called once, before the first build.
    virtual void initState() {}
    // Called when a new widget of the same class took the place of the old one, before the build.
    virtual void didUpdateWidget() {}
    // Called when the state leaves the tree, before it is destroyed.
    virtual void dispose() {}
    virtual WidgetRef build(BuildContext& context) = 0;

    // Runs `change` now and asks for this state's widget to be built again at the next frame.
    // Calling it after dispose does nothing (the change is not run either).
    void setState(const std::function<void()>& change = {});
    // Whether the state is in the tree (between initState and dispose).
    bool mounted() const { return node_ != nullptr; }

protected:
    const StatefulWidget& baseWidget() const { return *widget_; }

private:
    friend class StatefulNode;
    Node* node_ = nullptr;
    const StatefulWidget* widget_ = nullptr; // kept alive by the node
};

// The state class of widget class W: `class HomeState : public ui::State<HomePage>`.
template <typename W>
class State : public StateBase {
protected:
    const W& widget() const { return static_cast<const W&>(baseWidget()); }
};

// A widget with mutable state.
class StatefulWidget : public Widget {
public:
    virtual std::unique_ptr<StateBase> createState() const = 0;
    std::unique_ptr<Node> createNode() const override;
};

// --- Text ---------------------------------------------------------------------------------------

enum class FontWeight { normal, bold };
enum class TextAlign { start, center, end };

// What is not set comes from the surrounding default (the theme, or a button's label style).
struct TextStyle {
    std::optional<double> fontSize = std::nullopt; // logical pixels
    std::optional<Color> color = std::nullopt;
    std::optional<FontWeight> fontWeight = std::nullopt;
};

// UTF-8 text. '\n' breaks the line; lines longer than the width given wrap at spaces. The text
// takes the width of its longest line; `align` places the lines within the width it was given.
WidgetRef text(std::string utf8, TextStyle style = {}, TextAlign align = TextAlign::start);

// --- Layout ---------------------------------------------------------------------------------------

enum class StackFit {
    loose,  // children get the stack's size as a maximum and sit at its top-left corner
    expand, // children are sized to the stack
};
// Children painted one over the other, the first at the bottom. The stack takes all the space it is
// given (or, unbounded, the size of its largest child).
WidgetRef stack(std::vector<WidgetRef> children, StackFit fit = StackFit::loose);

// Its child centred; takes all the space it is given (or, unbounded, the child's size).
WidgetRef center(WidgetRef child);

// A box of a fixed width and/or height (each within what the parent allows); the child is sized to it.
WidgetRef sizedBox(std::optional<double> width, std::optional<double> height, WidgetRef child = nullptr);

// Empty space around a child.
WidgetRef padding(EdgeInsets insets, WidgetRef child);

struct BoxDecoration {
    Color color = colors::transparent; // may be translucent: Color(0xCC000000)
    double borderRadius = 0;           // all four corners, logical pixels
};
// A painted box behind its child, with `insets` between the box's edge and the child. The box takes
// the child's size plus the insets, within what its parent allows.
WidgetRef decoratedBox(BoxDecoration decoration, EdgeInsets insets, WidgetRef child);

enum class MainAxisAlignment { start, center, end, spaceBetween, spaceAround, spaceEvenly };
enum class CrossAxisAlignment { start, center, end, stretch };
// Children one under the other. With a bounded height the column takes all of it and places the
// children by `mainAxis` (spaceEvenly: equal free space above, between and below); it is as wide as
// its widest child.
WidgetRef column(std::vector<WidgetRef> children, MainAxisAlignment mainAxis = MainAxisAlignment::start,
    CrossAxisAlignment crossAxis = CrossAxisAlignment::center);

// --- Pictures and material widgets --------------------------------------------------------------

// An image from the engine's assets ("assets/images/background.jpg"), JPEG or PNG, scaled to cover
// all the space it is given while keeping its proportions, centred and cropped where it overflows.
// A missing or unreadable asset paints nothing.
WidgetRef coverImage(std::string assetKey);

// A raised button in the theme's primary colour; its child (usually text) is drawn white. A null
// `onPressed` makes it disabled. `onPressed` runs when a press is released over the button.
WidgetRef elevatedButton(std::function<void()> onPressed, WidgetRef child);

// An endless circular activity indicator, 36 logical pixels, in the theme's primary colour unless
// `color` is given. It animates at the display's rate while it is in the tree, and only then.
WidgetRef circularProgressIndicator(std::optional<Color> color = {}, double strokeWidth = 4);

// --- Builders -----------------------------------------------------------------------------------

WidgetRef builder(std::function<WidgetRef(BuildContext&)> build);

// Something that can be listened to, for listenableBuilder.
struct Listenable {
    std::function<std::uint64_t(std::function<void()>)> addListener;
    std::function<void(std::uint64_t)> removeListener;
    const void* identity = nullptr; // the same object: the subscription is kept across rebuilds
};

// Builds its subtree again when `listenable` notifies, and when the window's size or pixel ratio
// changes. Only this subtree is built again.
WidgetRef listenableBuilder(Listenable listenable, std::function<WidgetRef(BuildContext&)> build);

// listenableBuilder over a core::ValueNotifier, handing the builder the present value. The notifier
// must outlive the widget's place in the tree.
template <typename T>
WidgetRef valueListenableBuilder(core::ValueNotifier<T>& notifier,
    std::function<WidgetRef(BuildContext&, const T&)> build)
{
    Listenable listenable{
        [&notifier](std::function<void()> listener) { return notifier.addListener(std::move(listener)); },
        [&notifier](std::uint64_t id) { notifier.removeListener(id); },
        &notifier,
    };
    return listenableBuilder(std::move(listenable),
        [&notifier, build = std::move(build)](BuildContext& context) { return build(context, notifier.value()); });
}

// --- Application shell ---------------------------------------------------------------------------

struct Locale {
    std::string languageCode = {};
    std::string countryCode = {};
    friend bool operator==(const Locale&, const Locale&) = default;
};

struct AppShellConfig {
    std::string title = {};        // reported to the platform as the application's title
    ThemeData theme = ThemeData::light(colors::blue);
    std::vector<Locale> supportedLocales{{"en", "US"}};
    WidgetRef home = nullptr;      // the one screen
};
// The root of an application: its theme for everything below, the background colour, and the home
// screen filling the window.
WidgetRef appShell(AppShellConfig config);

} // namespace ui
