#include "lib/screens/screen_fixtures.h"

#include "lib/main.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace {

constexpr std::uint32_t primaryBlue = 0xFF2196F3;

} // namespace

HomeScreenDriver::HomeScreenDriver(ui::Size size, std::string assetsDirectory, std::string fontsDirectory)
    : saved_(homeScreenServices())
{
    homeScreenServices() = {
        .pickPlugin = [this]() -> core::Task<std::optional<std::vector<std::string>>> {
            ++dialogsOpened;
            co_await GateAwaiter{dialog_};
            co_return std::exchange(dialog_.files, {});
        },
        .patch = [this](std::string path) -> core::Task<PatchSummary> {
            runs.push_back(std::move(path));
            co_await GateAwaiter{run_};
            if (run_.summary)
                co_return *run_.summary;
            PatchSummary summary;
            summary.rewritten = run_.value;
            summary.noCellInDatabase = run_.flag;
            co_return summary;
        },
        .launchUrl = [this](std::string url) -> core::Task<bool> {
            launched.push_back(std::move(url));
            co_await GateAwaiter{launch_};
            co_return launch_.value != 0;
        },
        .closeWindow = [this]() -> core::Task<void> {
            ++closeRequests;
            co_return;
        },
        .appPath = [] { return std::string(appPath); },
    };
    view_ = std::make_unique<ui::HeadlessView>(std::make_shared<const MyApp>(),
        ui::HeadlessOptions{.size = size, .devicePixelRatio = 1, .assetsDirectory = std::move(assetsDirectory),
            .fontsDirectory = std::move(fontsDirectory)});
}

HomeScreenDriver::~HomeScreenDriver()
{
    // What still waits (a dialog, a run, a launch) fails, so that every task ends and frees its frame.
    for (Gate* gate : {&dialog_, &run_, &launch_}) {
        gate->failure = std::make_exception_ptr(std::runtime_error("the screen is gone"));
        open(*gate);
    }
    // The view goes and the loop drains while the fakes are still installed; the saved services
    // come back last.
    view_.reset();
    loop_.runUntilIdle();
    homeScreenServices() = saved_;
}

std::vector<ui::PixelRect> HomeScreenDriver::frame()
{
    loop_.runUntilIdle();
    auto painted = view_->pump(std::chrono::milliseconds(frameTime_));
    frameTime_ += 16;
    return painted;
}

void HomeScreenDriver::tap(ui::Offset position)
{
    view_->pointerMove(position);
    view_->tap(position);
    // The pointer leaves again, so that no hover tint hides the button's colour afterwards.
    view_->pointerMove({1, 1});
    loop_.runUntilIdle();
}

std::optional<ui::Offset> HomeScreenDriver::buttonCentre() const
{
    const auto& pixels = view_->pixels();
    auto box = boundsOf(pixels, pixels.view().bounds(), [](std::uint32_t p) { return p == primaryBlue; });
    if (box.isEmpty())
        return std::nullopt;
    // Buffer pixels serve as tap positions because the view's pixel ratio is 1. A box at x = 100
    // that is 41 wide gives 120.5.
    return ui::Offset{box.x + box.width / 2.0, box.y + box.height / 2.0};
}

void HomeScreenDriver::tapButton()
{
    if (auto centre = buttonCentre())
        tap(*centre);
}

void HomeScreenDriver::open(Gate& gate)
{
    // The handle is taken out before the resume, so a coroutine that parks here again keeps its
    // new handle. With nobody waiting, nothing is resumed.
    auto waiting = std::exchange(gate.waiting, {});
    if (!waiting)
        return;
    loop_.post([waiting] { waiting.resume(); });
    loop_.runUntilIdle();
}

void HomeScreenDriver::answerDialog(std::optional<std::vector<std::string>> files)
{
    dialog_.files = std::move(files);
    open(dialog_);
}

void HomeScreenDriver::finishRun(std::int64_t patchedCount, bool noCellInDatabase)
{
    run_.value = patchedCount;
    run_.flag = noCellInDatabase;
    open(run_);
}

void HomeScreenDriver::finishRun(const PatchSummary& summary)
{
    run_.summary = summary;
    open(run_);
}

void HomeScreenDriver::failRun(std::exception_ptr failure)
{
    run_.failure = std::move(failure);
    open(run_);
}

void HomeScreenDriver::completeLaunch(bool accepted)
{
    launch_.value = accepted ? 1 : 0;
    open(launch_);
}

void HomeScreenDriver::failLaunch()
{
    launch_.failure = std::make_exception_ptr(std::runtime_error("launch_failed"));
    open(launch_);
}

void HomeScreenDriver::choose(const std::string& path)
{
    // The button is found by its painted pixels, so a frame must be drawn before the tap. The tap
    // opens the dialog, and the answer lets the run start.
    frame();
    tapButton();
    answerDialog(std::vector<std::string>{path});
    frame();
}

std::uint32_t overPanel(std::uint32_t background)
{
    // Worked example: 0xFF2196F3 has channels 33, 150 and 243, which become 7, 30 and 49, so the
    // result is 0xFF071E31. The background's own alpha is ignored.
    auto channel = [&](int shift) {
        int c = int((background >> shift) & 255);
        return std::uint32_t(std::lround(c * (255.0 - 0xCC) / 255.0)) << shift;
    };
    return 0xFF000000u | channel(16) | channel(8) | channel(0);
}
