#pragma once

#include "core/task.h"

#include <optional>
#include <string>
#include <vector>

// The platform services an application uses, over the channels of the engine and of the native
// plug-ins. All of them are called on the UI thread and complete there.

namespace ui {

// Channel names; the engine and the plug-ins listen on them.
inline constexpr const char* fileSelectorChannel = "quillmend/file_selector";
inline constexpr const char* urlLauncherChannel = "quillmend/url_launcher";
inline constexpr const char* windowManagerChannel = "quillmend/window_manager";
inline constexpr const char* screenInfoChannel = "quillmend/screen_info";

struct FileTypeFilter {
    std::string label = {};                   // "Files"
    std::vector<std::string> extensions = {}; // without dot: {"esm", "esp"}; matched in any letter case
};

// Opens the system's file-open dialog with one filter entry, shown as the label followed by the
// patterns ("Files (*.esm,*.esp)"), for one existing file. Completes with the chosen files' full
// paths (one entry), or with nothing when the user cancelled. The window keeps drawing meanwhile.
core::Task<std::optional<std::vector<std::string>>> pickFiles(FileTypeFilter filter);

// Opens `url` with the desktop's default handler. Completes with whether the system accepted it;
// fails with PlatformError when the launch failed with an error.
core::Task<bool> launchUrl(std::string url);

struct ScreenInfo {
    int index = 0;
    int x = 0, y = 0, width = 0, height = 0; // physical pixels
    double scale = 1;                        // 1.0 at 96 dots per inch
};
core::Task<std::vector<ScreenInfo>> screens();

// The top-level window, through the window-management plug-in. One instance for the module.
class WindowManager {
public:
    // Completes when the plug-in is ready for further requests.
    core::Task<void> ensureInitialized();
    // Completes once the window is ready to be shown; a full-screen, maximised or minimised window is
    // brought back to its normal state first. Changes nothing else.
    core::Task<void> waitUntilReadyToShow();
    // Closes the window, which ends the program.
    core::Task<void> close();
};
WindowManager& windowManager();

} // namespace ui
