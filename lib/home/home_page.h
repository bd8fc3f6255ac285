#pragma once

#include "core/task.h"
#include "lib/patch.h"
#include "toolkit/widgets.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The program's only screen. It leads through one patch run: the start view with the button that
// opens the file-open dialog, the progress view while the run works, and the final view with the
// button that opens the output folder and closes the window (or, when the run failed, a view that
// says why and a button that closes the window). There is one run per start: nothing leads back.
class MyHomePage : public ui::StatefulWidget {
public:
    std::unique_ptr<ui::StateBase> createState() const override;
};

// What the home screen does outside itself. The defaults are the real ones: the system's
// file-open dialog for "esm" and "esp" files, the patch engine's run, the installed URL launcher,
// the window manager's close and the application folder. Tests replace them.
struct HomeScreenServices {
    std::function<core::Task<std::optional<std::vector<std::string>>>()> pickPlugin;
    std::function<core::Task<PatchSummary>(std::string)> patch;
    std::function<core::Task<bool>(std::string)> launchUrl;
    std::function<core::Task<void>()> closeWindow;
    std::function<std::string()> appPath;

    static HomeScreenServices real();
};
HomeScreenServices& homeScreenServices();
