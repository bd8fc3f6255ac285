// The CPU that an idle window takes: the real engine, the application module of the program folder
// and the plug-ins, in a window of the running X server, left alone for a few seconds. Needs a
// display (run it under Xvfb) and the built program folder.

#include "engine/embedder.h"
#include "plugins/screen_info_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/window_manager_plugin.h"

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::wstring widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

void BM_IdleWindowCpu(benchmark::State& state)
{
    const std::string data = QUILLMEND_APP_DIR "/data";
    std::wstring assets = widen(data + "/engine_assets"), icu = widen(data + "/icudtl.dat"), app = widen(data + "/app.so");
    QmEngineProject project{assets.c_str(), icu.c_str(), app.c_str(), 0, nullptr};
    for (auto _ : state) {
        QmViewControllerRef controller = qmViewControllerCreate(1280, 720, &project);
        QmEngineRef engine = qmViewControllerGetEngine(controller);
        QmViewRef view = qmViewControllerGetView(controller);
        if (!engine || !view) {
            qmViewControllerDestroy(controller);
            state.SkipWithError("no view: is a display there and the program folder built?");
            return;
        }
        qmScreenInfoPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_SCREEN_INFO_PLUGIN_NAME));
        qmUrlLauncherPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_URL_LAUNCHER_PLUGIN_NAME));
        qmWindowManagerPluginRegister(qmEngineGetRegistrarForPlugin(engine, QM_WINDOW_MANAGER_PLUGIN_NAME));
        auto* window = static_cast<SDL_Window*>(qmViewGetNativeWindow(view));
        SDL_ShowWindow(window);

        // One second to start and draw, then three seconds alone; then a close request.
        double idleStart = 0, idleEnd = 0;
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idleStart = cpuSeconds();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            idleEnd = cpuSeconds();
            SDL_Event close{};
            close.type = SDL_WINDOWEVENT;
            close.window.event = SDL_WINDOWEVENT_CLOSE;
            close.window.windowID = SDL_GetWindowID(window);
            SDL_PushEvent(&close);
        });
        qmViewControllerRunUntilClosed(controller);
        closer.join();
        qmViewControllerDestroy(controller);
        state.counters["idle_cpu_percent"] = (idleEnd - idleStart) / 3.0 * 100;
    }
}
BENCHMARK(BM_IdleWindowCpu)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
