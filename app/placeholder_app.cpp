// A stand-in application module: shows that the engine loads a module, draws it and routes its
// channel calls. Its button opens the file-open dialog and shows the chosen path.

#include "core/spawn.h"
#include "engine/app.h"
#include "engine/services.h"
#include "engine/widgets.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr ui::Color background{0xFF263238};

class PlaceholderPage : public ui::StatefulWidget {
public:
    std::unique_ptr<ui::StateBase> createState() const override;
};

class PlaceholderState : public ui::State<PlaceholderPage> {
public:
    ui::WidgetRef build(ui::BuildContext&) override
    {
        return ui::stack({
            ui::decoratedBox({background, 0}, {}, nullptr),
            ui::center(ui::column({
                ui::text("Quillmend", {.fontSize = 40, .color = ui::colors::white, .fontWeight = ui::FontWeight::bold}),
                ui::sizedBox({}, 24),
                ui::elevatedButton([this] { pick(); }, ui::text("Choisir un fichier")),
                ui::sizedBox({}, 24),
                ui::text(chosen_.value_or("Aucun fichier"), {.color = ui::colors::white}, ui::TextAlign::center),
            })),
        }, ui::StackFit::expand);
    }

private:
    void pick()
    {
        // The lambda captures nothing and takes the state as a parameter. A coroutine copies its
        // parameters into its frame, but captures stay in the lambda object, a temporary that is
        // gone once this statement ends, while the body still runs on after the dialog's co_await.
        core::spawn([](PlaceholderState* self) -> core::Task<void> {
            auto files = co_await ui::pickFiles({"Files", {"esm", "esp"}});
            std::printf("quillmend placeholder: picked %s\n", files ? files->front().c_str() : "nothing");
            std::fflush(stdout);
            // The page may have left the tree while the dialog was open, so the state is changed
            // only while it is mounted. Without a result, chosen_ keeps the earlier path.
            if (files && self->mounted())
                self->setState([&] { self->chosen_ = files->front(); });
        }(this));
    }

    // Empty until the first pick, which build shows as "Aucun fichier".
    std::optional<std::string> chosen_;
};

std::unique_ptr<ui::StateBase> PlaceholderPage::createState() const
{
    return std::make_unique<PlaceholderState>();
}

core::Task<void> placeholderMain()
{
    ui::ensureInitialized();
    co_await ui::windowManager().ensureInitialized();
    // Spawned, not awaited, so that runApp below is reached without first waiting for the window
    // to be ready to show.
    core::spawn(ui::windowManager().waitUntilReadyToShow());
    static const ui::WidgetRef home = std::make_shared<PlaceholderPage>();
    ui::runApp(ui::appShell({.title = "Quillmend", .theme = ui::ThemeData::light(ui::colors::blue), .home = home}));
}

} // namespace

QUILLMEND_APP_ENTRY(placeholderMain)
