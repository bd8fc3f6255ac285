#pragma once

#include "core/test_loop.h"
#include "lib/home/home_page.h"
#include "toolkit/headless.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Drives the whole application (MyApp and its home screen) headless, with the dialog, the patch run,
// the URL launcher and the window manager replaced by fakes that answer when told. Used by the
// home screen's tests and by the tool that renders its views.
class HomeScreenDriver {
public:
    HomeScreenDriver(ui::Size size, std::string assetsDirectory, std::string fontsDirectory);
    ~HomeScreenDriver();
    HomeScreenDriver(const HomeScreenDriver&) = delete;
    HomeScreenDriver& operator=(const HomeScreenDriver&) = delete;

    ui::HeadlessView& view() { return *view_; }
    core::TestLoop& loop() { return loop_; }

    // Runs what is pending, then draws a frame; the animation clock moves 16 ms a frame.
    std::vector<ui::PixelRect> frame();
    void tap(ui::Offset position);
    // The centre of the button in the panel, found by its colour (the theme's primary colour), in
    // logical pixels; nothing when the panel shows no button.
    std::optional<ui::Offset> buttonCentre() const;
    void tapButton();

    // The dialog: how many were opened, and the answer to the one that is open.
    int dialogsOpened = 0;
    bool dialogOpen() const { return static_cast<bool>(dialog_.waiting); }
    void answerDialog(std::optional<std::vector<std::string>> files);

    // The run: the paths it was started for, and its outcome.
    std::vector<std::string> runs;
    void finishRun(std::int64_t patchedCount, bool noCellInDatabase = false);
    void finishRun(const PatchSummary& summary);
    void failRun(std::exception_ptr failure);

    // The final button: the addresses launched; the launch completes (or fails) when told.
    std::vector<std::string> launched;
    bool launchPending() const { return static_cast<bool>(launch_.waiting); }
    void completeLaunch(bool accepted);
    void failLaunch();
    int closeRequests = 0;

    // Goes from the start view to the progress view with `path` chosen.
    void choose(const std::string& path);

    static constexpr const char* appPath = "/opt/quillmend";

private:
    struct Gate {
        std::coroutine_handle<> waiting;
        std::exception_ptr failure;
        std::int64_t value = 0;
        bool flag = false;
        std::optional<std::vector<std::string>> files;
        std::optional<PatchSummary> summary;
    };
    struct GateAwaiter {
        Gate& gate;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { gate.waiting = handle; }
        void await_resume() const
        {
            if (gate.failure)
                std::rethrow_exception(std::exchange(gate.failure, {}));
        }
    };
    void open(Gate& gate);

    core::TestLoop loop_;
    core::CurrentLoopScope loopScope_{loop_};
    HomeScreenServices saved_;
    Gate dialog_, run_, launch_;
    std::unique_ptr<ui::HeadlessView> view_;
    std::int64_t frameTime_ = 0;
};

// The panel's colour over a background pixel: black at 0xCC opacity, the way the toolkit blends it
// (each channel c becomes c x (255 - 0xCC) / 255, rounded).
std::uint32_t overPanel(std::uint32_t background);

// The smallest rectangle of pixels inside `area` for which `match` holds; empty when none does.
template <typename Match>
ui::PixelRect boundsOf(const ui::PixelBuffer& pixels, ui::PixelRect area, Match match)
{
    int left = area.right(), top = area.bottom(), right = area.x, bottom = area.y;
    for (int y = area.y; y < area.bottom(); ++y)
        for (int x = area.x; x < area.right(); ++x)
            if (match(pixels.at(x, y))) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
            }
    return right > left ? ui::PixelRect{left, top, right - left, bottom - top} : ui::PixelRect{};
}
