#include "cli/patch_command.h"
#include "cli/patch_command_french_names.h"

#include "cli/dry_run_report.h"
#include "cli/json.h"
#include "cli/patch_report.h"
#include "cli/strict_patch_command.h"
#include "tools/plugin_cells.h"
#include "tools/record_reader.h"
#include "core/run_loop.h"
#include "core/spawn.h"
#include "lib/patch.h"
#include "lib/utils.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

// The first record of the file (the TES3 header), read alone.
std::vector<std::uint8_t> readHeaderRecord(const std::string& path)
{
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    std::vector<std::uint8_t> bytes(16);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), 16))
        return {};
    std::uint32_t size = readU32(bytes, 4);
    if (size > (1u << 24))
        return {};
    bytes.resize(16 + std::size_t(size));
    in.read(reinterpret_cast<char*>(bytes.data()) + 16, std::streamsize(size));
    bytes.resize(16 + std::size_t(in.gcount()));
    return bytes;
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

// Warns about rewrites whose master byte is not the master's: the plugin's own references (byte 0)
// or another master's. Only the header record is read for the master list, so that the check costs
// nothing on a large plugin; `patch --dry-run` reads every record and checks more.
class MasterCheck {
public:
    MasterCheck(const std::string& input, const std::string& master) : input_(input), master_(master) {}

    void note(const Rewrite& rewrite)
    {
        std::uint8_t masterByte = std::uint8_t(rewrite.oldIndex >> 24);
        if (!mastersRead_)
            readMasters();
        if (masterByte != 0 && masterByte == position_)
            return;
        std::string what = "reference " + rewrite.objectId + " at offset " + hexOffset(rewrite.offset) + " (index " +
                           indexHex(rewrite.oldIndex) + ") in cell \"" + rewrite.cell + "\"";
        if (masterByte == 0)
            add(RewriteWarningKind::ownReference, rewrite, what + " belongs to the plugin itself (master byte 0) but was rewritten");
        else
            add(RewriteWarningKind::otherMaster, rewrite,
                what + " belongs to master " + std::to_string(masterByte) +
                    (masterByte <= masters_.size() ? " (" + masters_[masterByte - 1] + ")" : std::string(", which the plugin does not list")) +
                    ", not to " + master_ + ", but was rewritten");
    }
    void write(std::ostream& err) const
    {
        writeWarningsText(err, input_, warnings_, shownPerKind);
        for (auto kind : {RewriteWarningKind::ownReference, RewriteWarningKind::otherMaster}) {
            auto count = counts_[std::size_t(kind)];
            if (count > shownPerKind)
                err << "quillmend-cli: warning: " << input_ << ": " << (count - shownPerKind) << " more warnings of kind "
                    << warningKindName(kind) << " (patch --dry-run lists them all)\n";
        }
    }

private:
    void add(RewriteWarningKind kind, const Rewrite& rewrite, std::string message)
    {
        // A few of each kind tell the user what happened; the rest are only counted.
        auto& count = counts_[std::size_t(kind)];
        if (++count <= shownPerKind)
            warnings_.push_back({kind, rewrite.offset, rewrite.cell, rewrite.objectId, rewrite.oldIndex, std::move(message)});
    }
    void readMasters()
    {
        mastersRead_ = true;
        try {
            auto header = readHeaderRecord(input_);
            auto records = readRecords(input_, header);
            if (!records.empty() && records.front().type == "TES3")
                masters_ = mastersOf(records.front());
        } catch (const std::exception&) {
            // No master list: every master byte is then reported as one the plugin does not list.
        }
        position_ = masterPosition(masters_, master_);
    }

    std::string input_;
    std::string master_;
    bool mastersRead_ = false;
    std::vector<std::string> masters_;
    std::uint8_t position_ = 0;
    static constexpr std::size_t shownPerKind = 20;
    std::vector<RewriteWarning> warnings_;
    std::array<std::size_t, 8> counts_{};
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
           "  --strict       rewrite only references of the master in cell records, with their MVRF\n"
           "  --master NAME  the master whose references --strict rewrites (default: Morrowind.esm)\n"
           "  --french-names then give the interiors their French names from the database (see build-db)\n"
           "  -h, --help     show this help\n";
}

int runPatchCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    PatchArguments parsed;
    std::string defaultAppDir = getAppPath();
    auto problem = parsePatchArguments(args, parsed);
    // Each mode has its own help; a mode is known as soon as its option has been read.
    auto usage = [&] {
        if (parsed.strict)
            return strictUsage(defaultAppDir);
        return parsed.dryRun ? dryRunUsage(defaultAppDir) : patchUsage(defaultAppDir);
    };
    if (problem) {
        err << "quillmend-cli: error: " << *problem << "\n" << usage();
        return 2;
    }
    if (parsed.help) {
        out << usage();
        return 0;
    }
    PatchPaths paths = resolvePatchPaths(parsed, defaultAppDir);
    OutputTimes before = parsed.frenchNames ? outputTimes(parsed, paths) : OutputTimes{};
    auto withFrenchNames = [&](int status) {
        return parsed.frenchNames ? std::max(status, renameInteriorsOfOutputs(parsed, paths, before, out, err)) : status;
    };
    if (parsed.strict)
        return withFrenchNames(runStrictPatch(parsed, paths, out, err));
    if (parsed.dryRun)
        return withFrenchNames(runDryRun(parsed, paths, out, err));
    const std::string& appDir = paths.appDir;
    bool showProgress = !parsed.json && stderrIsTerminal();

    int status = 0;
    core::RunLoop loop;
    for (const auto& input : parsed.inputs) {
        PatchOptions options;
        options.appDir = appDir;
        options.databasePath = parsed.databasePath;
        MasterCheck check(input, parsed.master);
        options.onRewrite = [&](const Rewrite& rewrite) { check.note(rewrite); };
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
            line.field("input", input).field("output", output).field("objects", objectCount).field("processed", processed)
                .field("rewritten", *result.rewritten).field("current_ref", currentRef().value());
            out << line.str() << "\n";
        } else {
            out << input << ": " << objectCount << " objects, " << *result.rewritten << " rewritten -> " << output << "\n";
        }
        check.write(err);
    }
    return withFrenchNames(status);
}
