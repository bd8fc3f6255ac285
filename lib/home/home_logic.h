#pragma once

#include "core/task.h"
#include "lib/patch.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the home screen computes and says, apart from the widgets: the progress percentage, the
// texts of the views, the address of the output folder and the order of the final button's steps.

// processed / objects x 100 as a whole number, halves rounded away from zero (1 of 8 gives 13).
// `objects` is never 0: the progress state starts at 1 and a file has at least one object.
std::int64_t progressPercent(std::int64_t processed, std::int64_t objects);

// "Application du patch en cours... (37%)".
std::string progressTitle(std::int64_t percent);

// What the final view says of where the run's tables came from.
struct TablesNote {
    bool noTables = false;        // neither the database nor a master served: the hint where to put the plugin
    bool fromMasters = false;     // the masters found beside the plugin
    bool nothingToChange = false; // from the masters, and the plugin was already right for them
    std::vector<std::string> mastersUsed;    // file names, UTF-8
    std::vector<std::string> mastersMissing;
    std::int64_t unchanged = 0;   // references of the masters that stayed as they were
    std::vector<MasterPlace> searched; // where a master not found was looked for (PatchSummary::searched)
};

// The final view's message: the same plural wording for every count, 0 and 1 included; then one
// line on the tables' source when there is something to say (see TablesNote), and, when the masters
// served but one of them was not found, a line on the kinds of places it was looked for in, each
// kind once (a plugin none of whose masters was found gets the hint where to put it).
std::string finalMessage(std::int64_t patchedCount, const TablesNote& note = {});
// With `noCellInDatabase`, the hint of a run that found no table for the plugin.
std::string finalMessage(std::int64_t patchedCount, bool noCellInDatabase);

enum class PathStyle { windows, posix };

// The file address of a folder in directory form: "file:///D:/Games/Tool/output/" for the Windows
// folder D:\Games\Tool\output, "file:///opt/quillmend/output/" for /opt/quillmend/output. Every
// byte that may not stand in an address path is percent-encoded as UTF-8 (a space becomes %20);
// a Windows share \\server\share\x gives file://server/share/x/.
std::string folderAddress(std::string_view folder, PathStyle style);
// The same for a folder of the running system.
std::string folderAddress(std::string_view folder);

// The folder the patched plugin is written to: the application folder followed by "output".
std::string outputFolderOf(const std::string& appPath);

// The failure view's title and its sentence for a failed run: the French sentence names what went
// wrong and the file, object or cell it concerns. `inputPath` is the chosen plugin, `appPath` the
// application folder (where the database and the output lie).
inline constexpr std::string_view failureTitle = "Échec de l'application du patch";
std::string failureSentence(std::exception_ptr failure, const std::string& inputPath, const std::string& appPath);

// The final button's steps: asks `launch` to open `address` and, once that request has completed
// (whatever its truth value), asks `close` to close the window. When the launch fails, the failure
// is passed on and the window is not closed.
core::Task<void> openFolderThenClose(std::string address, std::function<core::Task<bool>(std::string)> launch,
    std::function<core::Task<void>()> close);
