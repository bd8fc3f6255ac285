#include "lib/home/home_page.h"

#include "core/spawn.h"
#include "lib/home/home_logic.h"
#include "lib/home/platform_services.h"
#include "lib/patch.h"
#include "lib/utils.h"
#include "toolkit/services.h"

#include <exception>

namespace {

constexpr const char* backgroundAsset = "assets/images/background.jpg";

ui::TextStyle whiteText(std::optional<double> size = std::nullopt)
{
    ui::TextStyle style;
    style.fontSize = size;
    style.color = ui::colors::white;
    return style;
}

// The square panel in the centre, 0.4 times the drawing area's height on each side whatever the
// width, with `content` centred in it.
ui::WidgetRef panel(ui::BuildContext& context, ui::WidgetRef content)
{
    double side = 0.4 * context.mediaQuery().size.height;
    return ui::center(ui::sizedBox(side, side,
        ui::decoratedBox({.color = ui::Color(0xCC000000), .borderRadius = 10}, ui::EdgeInsets::all(10),
            ui::center(std::move(content)))));
}

// The background covering the whole drawing area, with `front` over it.
ui::WidgetRef overBackground(ui::WidgetRef front)
{
    return ui::stack({ui::coverImage(backgroundAsset), std::move(front)}, ui::StackFit::expand);
}

ui::WidgetRef screen(ui::BuildContext& context, ui::WidgetRef content)
{
    return overBackground(panel(context, std::move(content)));
}

ui::WidgetRef spreadEvenly(std::vector<ui::WidgetRef> items)
{
    return ui::column(std::move(items), ui::MainAxisAlignment::spaceEvenly);
}

class MyHomePageState : public ui::State<MyHomePage> {
public:
    std::optional<std::string> filePath;
    std::optional<std::int64_t> patchedCount;
    // Where the run's tables came from, as the final view says it.
    TablesNote tablesNote;
    // Why the run failed, when it did; then patchedCount stays unset.
    std::exception_ptr failure;

    ~MyHomePageState() override { *alive_ = false; }

    ui::WidgetRef build(ui::BuildContext& context) override
    {
        if (!filePath)
            return startView(context);
        if (patchedCount)
            return finalView(context);
        if (failure)
            return failureView(context);
        return progressView();
    }

    core::Task<void> startPatch()
    {
        auto alive = alive_;
        std::string path = *filePath;
        std::exception_ptr failed;
        PatchSummary summary;
        try {
            summary = co_await homeScreenServices().patch(path);
        } catch (...) {
            failed = std::current_exception();
        }
        if (!*alive)
            co_return;
        setState([&] {
            if (failed)
                failure = failed;
            else {
                patchedCount = summary.rewritten;
                tablesNote.noTables = summary.noCellInDatabase;
                tablesNote.fromMasters = summary.source == TableSource::masters;
                tablesNote.nothingToChange = !summary.changed;
                tablesNote.mastersUsed = summary.mastersUsed;
                tablesNote.mastersMissing = summary.mastersMissing;
                tablesNote.unchanged = summary.unchanged;
                tablesNote.searched = summary.searched;
            }
        });
    }

private:
    ui::WidgetRef startView(ui::BuildContext& context)
    {
        return screen(context, spreadEvenly({
            ui::text("Pour commencer", whiteText(18)),
            ui::elevatedButton([this] { pickPlugin(); }, ui::text("recherchez le mod à patcher")),
        }));
    }

    // Rebuilt when currentRef changes and when the window's size or pixel ratio changes, and only
    // then: the percentage is read from the counters at those moments, never polled.
    ui::WidgetRef progressView()
    {
        auto build = [](ui::BuildContext& context, const std::string& label) {
            return panel(context, spreadEvenly({
                ui::text(progressTitle(progressPercent(processedCount, objectCount)), whiteText(15)),
                ui::circularProgressIndicator(),
                ui::text(label, whiteText()),
            }));
        };
        return overBackground(ui::valueListenableBuilder<std::string>(currentRef(), build));
    }

    ui::WidgetRef finalView(ui::BuildContext& context)
    {
        double blockHeight = 0.3 * context.mediaQuery().size.height;
        return screen(context, ui::sizedBox(std::nullopt, blockHeight, spreadEvenly({
            ui::text(finalMessage(*patchedCount, tablesNote), whiteText(), ui::TextAlign::center),
            ui::elevatedButton([] { openOutputFolderAndClose(); }, ui::text("Ouvrir le dossier et fermer")),
        })));
    }

    ui::WidgetRef failureView(ui::BuildContext& context)
    {
        auto& services = homeScreenServices();
        return screen(context, spreadEvenly({
            ui::text(std::string(failureTitle), whiteText(15), ui::TextAlign::center),
            ui::text(failureSentence(failure, *filePath, services.appPath()), whiteText(), ui::TextAlign::center),
            ui::elevatedButton([] { core::spawn(homeScreenServices().closeWindow()); }, ui::text("Fermer")),
        }));
    }

    // Opens the dialog and returns at once; the dialog's answer is handled when it comes. While a
    // dialog is open the button opens no second one.
    void pickPlugin()
    {
        if (dialogOpen_)
            return;
        dialogOpen_ = true;
        core::spawn(answerDialog(this, alive_));
    }

    static core::Task<void> answerDialog(MyHomePageState* self, std::shared_ptr<bool> alive)
    {
        std::optional<std::vector<std::string>> files;
        try {
            files = co_await homeScreenServices().pickPlugin();
        } catch (...) {
            // A dialog that could not be shown is handled as a cancelled one.
        }
        if (!*alive)
            co_return;
        self->dialogOpen_ = false;
        if (!files || files->empty())
            co_return;
        self->setState([&] { self->filePath = files->front(); });
        // The run starts before the progress view is first drawn; nothing waits for it here.
        core::spawn(self->startPatch());
    }

    static void openOutputFolderAndClose()
    {
        auto& services = homeScreenServices();
        // A failed launch leaves the final view as it is, and the button can be pressed again.
        core::spawn(openFolderThenClose(folderAddress(outputFolderOf(services.appPath())), services.launchUrl,
            services.closeWindow));
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool dialogOpen_ = false;
};

} // namespace

std::unique_ptr<ui::StateBase> MyHomePage::createState() const
{
    return std::make_unique<MyHomePageState>();
}

HomeScreenServices HomeScreenServices::real()
{
    return {
        .pickPlugin = [] { return ui::pickFiles({"Files", {"esm", "esp"}}); },
        .patch =
            [](std::string path) {
                PatchOptions options;
                options.frenchNames = true; // whenever the source knows the French names
                return patchWithSummary(std::move(path), std::move(options));
            },
        .launchUrl = [](std::string url) { return UrlLauncherPlatform::instance().launch(std::move(url)); },
        .closeWindow = [] { return ui::windowManager().close(); },
        .appPath = [] { return getAppPath(); },
    };
}

HomeScreenServices& homeScreenServices()
{
    static HomeScreenServices services = HomeScreenServices::real();
    return services;
}
