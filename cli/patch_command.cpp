#include "cli/patch_command.h"

#include "cli/json.h"
#include "core/run_loop.h"
#include "core/spawn.h"
#include "lib/patch.h"
#include "lib/utils.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

struct PatchArguments {
    std::string appDir;
    std::string databasePath;
    bool json = false;
    bool dryRun = false;
    bool help = false;
    std::vector<std::string> inputs;
};

// Parses the arguments after "patch"; returns the problem when they are not usable.
std::optional<std::string> parse(const std::vector<std::string>& args, PatchArguments& parsed)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](const std::string& option) -> std::optional<std::string> {
            if (arg.size() > option.size() && arg.compare(0, option.size() + 1, option + "=") == 0)
                return arg.substr(option.size() + 1);
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        auto is = [&](const std::string& option) { return arg == option || arg.rfind(option + "=", 0) == 0; };
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            parsed.inputs.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            parsed.help = true;
        } else if (arg == "--json") {
            parsed.json = true;
        } else if (arg == "--dry-run") {
            parsed.dryRun = true;
        } else if (is("--app-dir")) {
            auto dir = value("--app-dir");
            if (!dir || dir->empty())
                return "--app-dir needs a folder";
            parsed.appDir = *dir;
        } else if (is("--db")) {
            auto file = value("--db");
            if (!file || file->empty())
                return "--db needs a file";
            parsed.databasePath = *file;
        } else {
            return "unknown option " + arg;
        }
    }
    if (!parsed.help && parsed.inputs.empty())
        return "no plugin file given";
    return std::nullopt;
}

std::string withoutTrailingSeparators(std::string dir)
{
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    return dir;
}

bool stderrIsTerminal()
{
#if defined(_WIN32)
    return false;
#else
    return ::isatty(2) == 1;
#endif
}

// Draws "name [#####.....] 42%" on stderr every tenth of a second while a run works.
class ProgressBar {
public:
    ProgressBar(std::string name, std::int64_t startProcessed) : name_(std::move(name)), start_(startProcessed) {}

    void start()
    {
        auto& loop = core::currentLoop();
        timer_ = loop.startTimer(std::chrono::milliseconds(100), [this] {
            draw();
            start();
        });
    }
    void stop()
    {
        core::currentLoop().cancelTimer(timer_);
        std::fprintf(stderr, "\r\033[K");
    }

private:
    void draw() const
    {
        double share = double(processedCount - start_) / double(objectCount);
        int filled = int(share * 30);
        std::string bar(std::size_t(std::clamp(filled, 0, 30)), '#');
        bar.resize(30, '.');
        std::fprintf(stderr, "\r%s [%s] %3d%%", name_.c_str(), bar.c_str(), int(share * 100));
    }

    std::string name_;
    std::int64_t start_;
    core::EventLoop::TimerId timer_ = 0;
};

struct RunResult {
    std::optional<std::int64_t> rewritten;
    std::optional<PatchError> failure;
};

core::Task<RunResult> runOne(std::string input, PatchOptions options, bool showProgress)
{
    RunResult result;
    std::optional<ProgressBar> bar;
    if (showProgress) {
        bar.emplace(input, processedCount);
        bar->start();
    }
    try {
        result.rewritten = co_await patch(input, std::move(options));
    } catch (const PatchError& error) {
        result.failure = error;
    }
    if (bar)
        bar->stop();
    co_return result;
}

} // namespace

std::string patchUsage(const std::string& defaultAppDir)
{
    return "usage: quillmend-cli patch [options] PLUGIN...\n"
           "\n"
           "Rewrites the object index of every reference in the cells the cell database knows, and\n"
           "writes APP_DIR/output/PATCHED <name> for each plugin. The plugins are only read.\n"
           "\n"
           "options:\n"
           "  --app-dir DIR  application folder (default: " + defaultAppDir + ")\n"
           "  --db FILE      cell database (default: APP_DIR/assets/Morrowind_cells)\n"
           "  --json         one JSON object per plugin on stdout\n"
           "  --dry-run      patch in memory, write nothing, list what would be rewritten\n"
           "  -h, --help     show this help\n";
}

int runPatchCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    PatchArguments parsed;
    std::string defaultAppDir = getAppPath();
    if (auto problem = parse(args, parsed)) {
        err << "quillmend-cli: error: " << *problem << "\n" << patchUsage(defaultAppDir);
        return 2;
    }
    if (parsed.help) {
        out << patchUsage(defaultAppDir);
        return 0;
    }
    std::string appDir = parsed.appDir.empty() ? defaultAppDir : withoutTrailingSeparators(parsed.appDir);
    bool showProgress = !parsed.json && stderrIsTerminal();

    int status = 0;
    core::RunLoop loop;
    for (const auto& input : parsed.inputs) {
        PatchOptions options;
        options.appDir = appDir;
        options.databasePath = parsed.databasePath;
        options.dryRun = parsed.dryRun;
        std::vector<Rewrite> rewrites;
        if (parsed.dryRun)
            options.onRewrite = [&](const Rewrite& rewrite) { rewrites.push_back(rewrite); };
        std::int64_t processedBefore = processedCount;
        RunResult result = loop.run(runOne(input, std::move(options), showProgress));
        std::int64_t processed = processedCount - processedBefore;
        std::string output = outputPathFor(appDir, input);
        if (result.failure) {
            status = 1;
            const PatchError& failure = *result.failure;
            if (parsed.json) {
                JsonLine line;
                line.field("input", input).field("error", kindName(failure.kind())).field("message", failure.what());
                if (failure.object())
                    line.field("object", std::int64_t(*failure.object()));
                line.field("objects", objectCount).field("processed", processed);
                out << line.str() << "\n";
            } else {
                err << "quillmend-cli: error: " << failure.what() << "\n";
            }
            continue;
        }
        if (parsed.json) {
            JsonLine line;
            line.field("input", input);
            if (!parsed.dryRun)
                line.field("output", output);
            line.field("objects", objectCount).field("processed", processed).field("rewritten", *result.rewritten)
                .field("current_ref", currentRef().value());
            if (parsed.dryRun) {
                std::string list = "[";
                for (const auto& rewrite : rewrites) {
                    if (list.size() > 1)
                        list += ", ";
                    JsonLine item;
                    item.field("object", std::int64_t(rewrite.object)).field("cell", rewrite.cell).field("id", rewrite.objectId)
                        .field("old_index", rewrite.oldIndex).field("new_index", rewrite.newIndex);
                    list += item.str();
                }
                line.rawField("rewrites", list + "]");
            }
            out << line.str() << "\n";
        } else if (parsed.dryRun) {
            out << input << ": " << objectCount << " objects, " << *result.rewritten << " would be rewritten (dry run, nothing written)\n";
            std::string cell;
            for (const auto& rewrite : rewrites) {
                if (rewrite.cell != cell || &rewrite == &rewrites.front()) {
                    cell = rewrite.cell;
                    out << "  cell \"" << cell << "\"\n";
                }
                char line[64];
                std::snprintf(line, sizeof line, "0x%08x -> 0x%08x", rewrite.oldIndex, rewrite.newIndex);
                out << "    " << rewrite.objectId << "  " << line << "\n";
            }
        } else {
            out << input << ": " << objectCount << " objects, " << *result.rewritten << " rewritten -> " << output << "\n";
        }
    }
    return status;
}
