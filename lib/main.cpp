#include "lib/main.h"

#include "core/spawn.h"
#include "lib/home/home_page.h"
#include "lib/home/platform_services.h"
#include "toolkit/app.h"
#include "toolkit/services.h"

ui::WidgetRef MyApp::build(ui::BuildContext&) const
{
    static const ui::WidgetRef home = std::make_shared<const MyHomePage>();
    return ui::appShell({
        .title = "Quillmend",
        .theme = ui::ThemeData::light(ui::colors::blue),
        .supportedLocales = {{"en", "US"}},
        .home = home,
    });
}

namespace app {

// The module's main task. The window itself is created, sized, titled and shown by the host.
core::Task<void> main()
{
    ui::ensureInitialized();
    auto& windowManager = ui::windowManager();
    co_await windowManager.ensureInitialized();
    // Nothing depends on the window being ready to show; the root is attached meanwhile.
    core::spawn(windowManager.waitUntilReadyToShow());
    static const ui::WidgetRef root = std::make_shared<const MyApp>();
    ui::runApp(root);
}

} // namespace app

// The module's exported entry. The platform implementations are installed before the main task
// runs; no exception leaves the module: a failure ends the start with a non-zero result.
extern "C" QM_APP_EXPORT int quillmendAppMain(const QmAppHost* host, int argumentCount, const char* const* arguments)
{
    try {
        registerPlatformImplementations();
        return ui::startApp(host, argumentCount, arguments, &app::main);
    } catch (...) {
        return 1;
    }
}
