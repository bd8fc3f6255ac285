// Frames of a screen like the progress view at 1280 x 720, and the cost of a task that waits one
// microsecond per object on the UI loop.

#include "core/spawn.h"
#include "engine/ui_loop.h"
#include "toolkit/headless.h"
#include "toolkit/widgets.h"

#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// A 1920 x 1080 JPEG background in a temporary assets folder, kept for the run.
const std::string& assetsFolder()
{
    // The initializer of a static local runs once, so the picture is encoded at the first call and
    // later calls just return the path.
    static const std::string folder = [] {
        auto path = std::filesystem::temp_directory_path() / "quillmend-ui-bench";
        std::filesystem::create_directories(path / "assets/images");
        int w = 1920, h = 1080;
        std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned char* p = &rgb[(std::size_t(y) * w + x) * 3];
                // Red grows from left to right and green from top to bottom, each from 0 to 254,
                // while the XOR in blue adds fine detail, so the JPEG is not a flat image.
                p[0] = static_cast<unsigned char>(x * 255 / w);
                p[1] = static_cast<unsigned char>(y * 255 / h);
                p[2] = static_cast<unsigned char>((x ^ y) & 255);
            }
        std::ofstream file(path / "assets/images/background.jpg", std::ios::binary);
        // The encoder hands its output over in pieces, and the callback appends each to the stream
        // passed as context. The stream closes when the lambda returns.
        stbi_write_jpg_to_func([](void* c, void* d, int n) { static_cast<std::ofstream*>(c)->write(static_cast<char*>(d), n); },
            &file, w, h, 3, rgb.data(), 90);
        return path.string();
    }();
    return folder;
}

ui::WidgetRef progressScreen()
{
    return ui::appShell({.title = "Quillmend", .home = ui::builder([](ui::BuildContext& context) {
        // The panel is a square sized by the height of the view: 288 at 720.
        double side = 0.4 * context.mediaQuery().size.height;
        return ui::stack({ui::coverImage("assets/images/background.jpg"),
            ui::center(ui::sizedBox(side, side,
                ui::decoratedBox({ui::Color(0xCC000000), 10}, ui::EdgeInsets::all(10),
                    ui::center(ui::column({ui::text("Application du patch en cours... (37%)", {.fontSize = 15, .color = ui::colors::white}),
                                               ui::circularProgressIndicator(),
                                               ui::text("Chargement des ressources", {.color = ui::colors::white})},
                        ui::MainAxisAlignment::spaceEvenly)))))});
    })});
}

void BM_FullFrame1280x720(benchmark::State& state)
{
    ui::HeadlessView view(progressScreen(), {{1280, 720}, 1, assetsFolder(), QUILLMEND_FONTS_DIR});
    // The first frame is made before the loop, so its cost stays out of the timing.
    view.pump(0ms);
    auto time = 0ms;
    for (auto _ : state) {
        view.repaintAll();
        // Time is counted here, not read from a clock: 16 ms a frame, about 60 frames a second,
        // however long a frame takes to paint.
        time += 16ms;
        benchmark::DoNotOptimize(view.pump(time));
    }
}
BENCHMARK(BM_FullFrame1280x720)->Unit(benchmark::kMicrosecond);

// Same screen as the full frame benchmark but without repaintAll, so pump alone decides what to
// paint.
void BM_SpinnerFrame1280x720(benchmark::State& state)
{
    ui::HeadlessView view(progressScreen(), {{1280, 720}, 1, assetsFolder(), QUILLMEND_FONTS_DIR});
    view.pump(0ms);
    auto time = 0ms;
    std::size_t area = 0;
    for (auto _ : state) {
        time += 16ms;
        for (const auto& r : view.pump(time))
            area += std::size_t(r.width) * r.height;
    }
    // Mean area per frame of the rectangles pump returned, overlaps counted twice. A whole frame
    // would be 921600 pixels.
    state.counters["painted_px"] = benchmark::Counter(double(area) / double(state.iterations()));
}
BENCHMARK(BM_SpinnerFrame1280x720)->Unit(benchmark::kMicrosecond);

// The loop's own queue with no window behind it.
class QuietPlatform : public engine::UiLoop::Platform {
public:
    void pollEvents() override {}
    bool waitEvents(engine::UiLoop::Nanos timeout) override
    {
        // Spins instead of sleeping, because a sleep can overshoot one microsecond by far more
        // than the cost being measured. A timeout of zero or less returns at once.
        if (timeout > engine::UiLoop::Nanos(0)) {
            auto until = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        return false;
    }
    void wake() override {}
};

// `done` goes up before the wait, so it reaches `objects` while the last delay is still pending.
// It is held by reference and must outlive the last increment.
core::Task<void> yieldPerObject(int objects, int& done)
{
    for (int i = 0; i < objects; ++i) {
        ++done;
        co_await core::delay(1us);
    }
}

// What one `co_await core::delay(1us)` costs a run, the one-microsecond wait included.
void BM_PerObjectYield(benchmark::State& state)
{
    QuietPlatform platform;
    engine::UiLoop loop(platform);
    // Declared after the loop, so it is destroyed before the loop it refers to.
    core::CurrentLoopScope scope(loop);
    constexpr int objects = 10'000;
    for (auto _ : state) {
        int done = 0;
        core::spawn(yieldPerObject(objects, done));
        while (done < objects)
            loop.turn();
        // One more turn for that last delay; the coroutine no longer touches `done` when it
        // resumes.
        loop.turn();
    }
    // Counts objects, not runs, so the inverse of the item rate is the cost of one yield.
    state.SetItemsProcessed(state.iterations() * objects);
}
BENCHMARK(BM_PerObjectYield)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
