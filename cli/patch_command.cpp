#include "cli/patch_command.h"
#include "cli/patch_command_french_names.h"
#include "cli/install_command.h"

#include "cli/console.h"
#include "cli/dry_run_report.h"
#include "cli/patch_report.h"
#include "cli/strict_patch_command.h"
#include "lib/files/patch_error.h"
#include "lib/patcher/patch_options.h"
#include "lib/masters/master_files.h"
#include "lib/masters/masters_run.h"
#include "lib/masters/source_choice.h"
#include "lib/patcher/patch_run.h"
#include "lib/files/text_conversion.h"
#include "lib/utils.h"
#include "lib/masters/master_cells.h"
#include "lib/records/parallel_for.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <iterator>
#include <ostream>
#include <set>

namespace {

// The first record of the content (the TES3 header) alone, or nothing when it is not whole.
std::vector<std::uint8_t> headerRecord(std::span<const std::uint8_t> content)
{
    // A record starts with a 16-byte header that holds the size of its data at offset 4, so
    // anything shorter has no size to read.
    if (content.size() < 16)
        return {};
    std::uint64_t size = readU32(content, 4);
    // The sum is taken in 64 bits, so a size near 0xFFFFFFFF cannot wrap, and the cap keeps the
    // copy inside the content: a size of 300 in a 200-byte file ends at 200, not 316.
    std::size_t end = std::size_t(std::min<std::uint64_t>(content.size(), 16 + size));
    return std::vector<std::uint8_t>(content.begin(), content.begin() + std::ptrdiff_t(end));
}

// Draws "name [#####.....] 42%" on stderr at most every tenth of a second while a run works.
class ProgressBar {
public:
    explicit ProgressBar(std::string name) : name_(std::move(name)) {}
    ~ProgressBar()
    {
        // Erases the bar's line. The sink that owns the bar ends with byteLevelRun, so this
        // happens before the report is written.
        if (drawn_)
            std::fprintf(stderr, "\r\033[K");
    }

    // At least 1, because processed() divides by it.
    void objects(std::int64_t count) { objects_ = std::max<std::int64_t>(count, 1); }
    void processed(std::int64_t count)
    {
        if (count < nextLook_)
            return; // the clock is read only now and then
        // After a look at object 10 the next one comes at 4106 or later, whether or not that look
        // drew anything.
        nextLook_ = count + 4096;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        drawn_ = true;
        double share = double(count) / double(objects_);
        // A share of 0.42 gives int(12.6) = 12 marks and 18 dots. The clamp keeps the bar at 30
        // characters even if the count passes the total.
        std::string bar(std::size_t(std::clamp(int(share * 30), 0, 30)), '#');
        bar.resize(30, '.');
        std::fprintf(stderr, "\r%s [%s] %3d%%", name_.c_str(), bar.c_str(), int(share * 100));
    }

private:
    std::string name_;
    std::int64_t objects_ = 1;
    std::int64_t nextLook_ = 0;
    // Starts at construction, so a run that ends within 100 ms draws no bar.
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    bool drawn_ = false;
};

// Warns about rewrites whose master byte is not the master's: the plugin's own references (byte 0)
// or another master's. Only the header record is read for the master list. A few of each kind are
// built into warnings; the rest are only counted.
class MasterCheck {
public:
    explicit MasterCheck(std::string master) : master_(std::move(master)) {}

    void readMasters(std::span<const std::uint8_t> content, const std::string& input)
    {
        try {
            auto header = headerRecord(content); // the records are views into it
            auto records = readRecords(input, header);
            if (!records.empty() && records.front().type == "TES3")
                masters_ = mastersOf(records.front());
        } catch (const std::exception&) {
            // No master list: every master byte is then reported as one the plugin does not list.
        }
        // Also reached after a failed read, when the list is still empty.
        position_ = masterPosition(masters_, master_);
    }
    void note(const RewriteSite& rewrite)
    {
        // The top byte of an index tells whose reference it is: 0x0100012A gives 1, the first
        // master in the list, and 0x0000002B gives 0.
        std::uint8_t masterByte = std::uint8_t(rewrite.oldIndex >> 24);
        // Byte 0 is ruled out first, so a position_ of 0 cannot make the plugin's own references
        // pass for the master's.
        if (masterByte != 0 && masterByte == position_)
            return;
        auto kind = masterByte == 0 ? RewriteWarningKind::ownReference : RewriteWarningKind::otherMaster;
        // Counted before the test: the 20th of a kind still gets its message, the 21st only raises
        // the count.
        if (++counts_[std::size_t(kind)] > shownPerKind)
            return;
        std::string objectId = rewrite.objectId();
        std::string what = "reference " + objectId + " at offset " + hexOffset(rewrite.offset) + " (index " +
                           indexHex(rewrite.oldIndex) + ") in cell \"" + rewrite.cell + "\"";
        // Master bytes count from 1, so byte 2 names masters_[1]. A byte beyond the list gets the
        // other wording instead of an index past its end.
        std::string message = masterByte == 0
            ? what + " belongs to the plugin itself (master byte 0) but was rewritten"
            : what + " belongs to master " + std::to_string(masterByte) +
                  (masterByte <= masters_.size() ? " (" + masters_[masterByte - 1] + ")" : std::string(", which the plugin does not list")) +
                  ", not to " + master_ + ", but was rewritten";
        warnings_.push_back({kind, rewrite.offset, rewrite.cell, objectId, rewrite.oldIndex, std::move(message)});
    }
    void report(PluginReport& report) const
    {
        report.warnings = warnings_;
        // With 25 hits of one kind, 20 are in the warnings and the remaining 5 are given here as a
        // number.
        for (auto kind : {RewriteWarningKind::ownReference, RewriteWarningKind::otherMaster})
            if (counts_[std::size_t(kind)] > shownPerKind)
                report.uncounted.emplace_back(kind, counts_[std::size_t(kind)] - shownPerKind);
    }

private:
    static constexpr std::size_t shownPerKind = 20;
    std::string master_;
    std::vector<std::string> masters_;
    std::uint8_t position_ = 0;
    std::vector<RewriteWarning> warnings_;
    // Indexed by the value of RewriteWarningKind, so a kind noted here must stay below 8.
    std::array<std::size_t, 8> counts_{};
};

// The command line's sink of the byte-level run: the progress bar, the default mode's master check
// and, for a dry run, the plugin's content for the record-aware audit.
class CommandSink final : public PatchSink {
public:
    CommandSink(const std::string& input, const PatchArguments& parsed, bool showProgress)
        : input_(input), dryRun_(parsed.dryRun), check_(parsed.master)
    {
        if (showProgress)
            bar_.emplace(input);
    }

    // Has to come before the first rewritten(), since it sets the master position that note()
    // compares with.
    void opened(std::span<const std::uint8_t> content, std::int64_t objects) override
    {
        if (bar_)
            bar_->objects(objects);
        // Copied because the audit runs only after runPatch has returned.
        if (dryRun_)
            content_.assign(content.begin(), content.end());
        else
            check_.readMasters(content, input_);
    }
    void processed(std::int64_t count) override
    {
        if (bar_)
            bar_->processed(count);
    }
    void rewritten(const RewriteSite& rewrite) override
    {
        // A dry run takes its warnings from the audit instead.
        if (!dryRun_)
            check_.note(rewrite);
    }

    // Gives the copy away instead of duplicating it, so it is to be called once, after the run.
    std::vector<std::uint8_t> takeContent() { return std::move(content_); }
    const MasterCheck& check() const { return check_; }

private:
    std::string input_;
    bool dryRun_;
    MasterCheck check_;
    std::vector<std::uint8_t> content_;
    std::optional<ProgressBar> bar_;
};

// A failure of the run through the masters, as the report tells it.
void reportFailure(PluginReport& report, const PatchFailure& failure)
{
    report.error = std::string(kindName(failure.kind));
    report.message = englishMessage(failure);
    report.object = failure.object;
    if (failure.kind == PatchErrorKind::damaged)
        report.offset = failure.offset;
}

// The default mode when the database has no table for the plugin's cells: the tables come from the
// masters the plugin names, found beside it or in --data-dir.
void mastersRun(PluginReport& report, const std::string& input, const PatchArguments& parsed, const PatchOptions& options,
                SourceChoice choice, MasterLibrary* library, bool showProgress)
{
    // Only the progress bar: the default mode's check of master bytes is the byte-level run's.
    class BarSink final : public PatchSink {
    public:
        BarSink(const std::string& input, bool show)
        {
            if (show)
                bar_.emplace(input);
        }
        void opened(std::span<const std::uint8_t>, std::int64_t objects) override
        {
            if (bar_)
                bar_->objects(objects);
        }
        void processed(std::int64_t count) override
        {
            if (bar_)
                bar_->processed(count);
        }

    private:
        std::optional<ProgressBar> bar_;
    } sink(input, showProgress);
    MastersOptions masters = mastersOptionsOf(options);
    masters.located = std::move(choice.masters);
    MastersRun run(input, options, std::move(masters), sink, std::move(choice.input), library);
    report.mastersLookedFor = true;
    report.source = "none";
    report.output = run.output();
    try {
        run.open();
        const MastersPlan& plan = run.plan();
        report.masters = plan.masters;
        report.objects = report.processed = run.objects();
        if (plan.anyMasterFound())
            report.source = "masters";
        run.finish();
    } catch (const PatchError& error) {
        reportFailure(report, error.failure());
        return;
    }
    const MastersPlan& plan = run.plan();
    addMasterPlaces(report, mastersOptionsOf(options));
    report.changed = run.changesAnything();
    report.headerSizes = std::int64_t(plan.headerSizes);
    for (const IndexRewrite& rewrite : plan.rewrites) {
        if (!rewrite.moved) {
            ++report.rewritten;
            report.currentRef = plan.text(rewrite.objectId);
        } else {
            ++report.moved;
        }
    }
    if (parsed.dryRun)
        addRewrites(report.rewrites, plan.rewrites, plan.texts);
    if (report.source == "masters" && (!plan.renames.renames.empty() || !plan.renames.mentions.empty()))
        report.frenchNames = plan.renames;
    for (const auto& name : plan.nameConflicts)
        report.notes.push_back(input + ": the masters give interior \"" + name + "\" different French names; it keeps its name");
}

// The run's options in the default mode, with or without --dry-run.
PatchOptions optionsFor(const PatchArguments& parsed, const PatchPaths& paths)
{
    PatchOptions options;
    options.appDir = paths.appDir;
    // A dry run creates no database file: a missing one reads as SQLite's private, empty database.
    options.databasePath = parsed.dryRun && !paths.databaseExists ? ":memory:" : paths.database;
    options.dryRun = parsed.dryRun;
    options.keepRewrites = parsed.dryRun;
    options.fsync = parsed.fsync;
    options.dataDirs = parsed.dataDirs;
    options.openmwConfig = parsed.openmwConfig;
    options.masterSizesToBe = parsed.masterSizesToBe;
    return options;
}

// The default mode, with its source chosen: the byte-level run of the database, or the run through
// the masters (those `library` holds taken from it).
PluginReport defaultRun(const std::string& input, const PatchArguments& parsed, const PatchPaths& paths, bool showProgress,
                        SourceChoice choice, MasterLibrary* library)
{
    PluginReport report;
    report.input = input;
    report.dryRun = parsed.dryRun;
    PatchOptions options = optionsFor(parsed, paths);
    FrenchNamesOutcome names;
    if (parsed.frenchNames && !planFrenchNames(input, paths, options, names)) {
        reportFrenchNames(report, names);
        return report;
    }
    if (choice.source == PluginSource::masters) {
        mastersRun(report, input, parsed, options, std::move(choice), library, showProgress);
        return report;
    }
    CommandSink sink(input, parsed, showProgress);
    PatchOutcome outcome;
    {
        PatchRun run(input, options, sink, std::move(choice.input));
        try {
            run.open();
            if (!run.databaseServes()) {
                // No master to take tables from: the run goes on as the database has it.
                for (const auto& master : choice.masters) {
                    MasterUse& use = report.masters.emplace_back();
                    use.name = latin1ToUtf8(master.entry.name);
                    use.headerSize = master.entry.size;
                    use.counted = false;
                }
                report.mastersLookedFor = !choice.masters.empty();
                if (report.mastersLookedFor)
                    addMasterPlaces(report, mastersOptionsOf(options));
            }
            run.walk();
            run.finish();
        } catch (const PatchError& error) {
            outcome.failure = error.failure();
        }
        outcome.result = run.result();
    }
    report.source = outcome.result.knownCells > 0 || outcome.result.rewritten > 0 ? "database" : "none";
    report.changed = outcome.result.rewritten > 0;
    if (report.mastersLookedFor && !outcome.failure && (paths.databaseExists || !parsed.dryRun)) {
        report.notes.push_back(input + ": no cell of it has a table in the database " + paths.database +
                               ", and none of its masters was found beside it or in --data-dir");
        report.notes.push_back(searchedNote(report));
    }
    const PatchResult& result = outcome.result;
    report.output = result.output;
    report.objects = result.objects;
    report.processed = result.processed;
    report.rewritten = result.rewritten;
    report.currentRef = result.lastLabel;
    if (outcome.failure) {
        report.error = std::string(kindName(outcome.failure->kind));
        report.message = englishMessage(*outcome.failure);
        report.object = outcome.failure->object;
        if (parsed.frenchNames)
            reportFrenchNames(report, names);
        return report;
    }
    if (parsed.frenchNames)
        reportFrenchNames(report, names);
    if (!parsed.dryRun) {
        sink.check().report(report);
        return report;
    }
    RewriteAudit audit = auditPatchedPlugin(input, sink.takeContent(), result.rewrites, parsed.master);
    report.warnings = std::move(audit.warnings);
    for (std::size_t i = 0; i < result.rewrites.size(); ++i) {
        const Rewrite& rewrite = result.rewrites[i];
        std::size_t offset = i < audit.offsets.size() ? audit.offsets[i] : 0;
        report.rewrites.push_back({rewrite.cell, rewrite.objectId, "FRMR", offset, rewrite.oldIndex, rewrite.newIndex, rewrite.object});
    }
    if (!paths.databaseExists)
        report.notes.push_back("database " + paths.database + " does not exist; a real run creates it empty and rewrites nothing");
    return report;
}

// Plugins chosen together, in the order given, so that those that go through their masters read
// each master once: a group holds the cells of its plugins through the masters while it runs.
constexpr std::size_t pluginsPerGroup = 64;
constexpr std::uint64_t groupBytes = std::uint64_t(64) << 20;
constexpr std::uint64_t readBytes = std::uint64_t(16) << 20; // of a group's plugins read at once

struct PluginGroup {
    std::vector<std::string> inputs;
    std::vector<SourceChoice> choices;
    std::vector<PluginCells> cells;         // of the plugins through the masters, for the library
    std::unique_ptr<MasterLibrary> library; // when two or more go through the masters
};

// Choices made before their group: of the plugins from the next group's first on, in order. A
// choice that threw throws where a choice made in turn would.
struct ChoicesAhead {
    std::deque<SourceChoice> choices;
    std::deque<std::exception_ptr> errors;
};

// Chooses the sources of `count` more plugins from `inputs[next]` on, side by side.
void chooseAhead(const std::vector<std::string>& inputs, std::size_t next, std::size_t count, const PatchOptions& options,
                 ChoicesAhead& ahead)
{
    std::vector<SourceChoice> chosen(count);
    std::vector<std::exception_ptr> errors(count);
    forEachInParallel(count, workerThreads(), [&](std::size_t i, std::size_t) {
        try {
            chosen[i] = choosePluginSource(inputs[next + i], options);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    std::move(chosen.begin(), chosen.end(), std::back_inserter(ahead.choices));
    std::move(errors.begin(), errors.end(), std::back_inserter(ahead.errors));
}

// The next group from `inputs[first]` on: at least one plugin, then as many as fit. The choices of
// as many plugins as it may hold are made at once; those past its bytes are kept for the next.
PluginGroup nextGroup(const std::vector<std::string>& inputs, std::size_t first, const PatchOptions& options, ChoicesAhead& ahead)
{
    PluginGroup group;
    const std::size_t wanted = std::min(pluginsPerGroup, inputs.size() - first);
    if (ahead.choices.size() < wanted)
        chooseAhead(inputs, first + ahead.choices.size(), wanted - ahead.choices.size(), options, ahead);
    std::uint64_t bytes = 0;
    for (std::size_t i = first; i < first + wanted; ++i) {
        if (ahead.errors.front())
            std::rethrow_exception(ahead.errors.front());
        SourceChoice& choice = ahead.choices.front();
        const std::uint64_t size = choice.input ? choice.input->measuredSize() : 0;
        if (!group.inputs.empty() && bytes + size > groupBytes)
            break;
        bytes += size;
        group.inputs.push_back(inputs[i]);
        group.choices.push_back(std::move(choice));
        ahead.choices.pop_front();
        ahead.errors.pop_front();
    }
    const auto throughMasters = std::count_if(group.choices.begin(), group.choices.end(), [](const SourceChoice& choice) {
        return choice.source == PluginSource::masters && choice.input;
    });
    if (throughMasters < 2)
        return group; // a plugin alone reads its masters itself
    // The plugins are read side by side, a few MiB of them at a time.
    std::vector<std::optional<std::pair<PluginCells, std::size_t>>> read(group.inputs.size()); // (cells, pluginBytesHash)
    std::uint64_t largest = 1;
    for (const SourceChoice& choice : group.choices)
        largest = std::max(largest, choice.input ? choice.input->measuredSize() : 0);
    const std::size_t readers = std::size_t(std::clamp<std::uint64_t>(readBytes / largest, 1, workerThreads()));
    forEachInParallel(group.inputs.size(), readers, [&](std::size_t i, std::size_t) {
        SourceChoice& choice = group.choices[i];
        if (choice.source != PluginSource::masters || !choice.input)
            return;
        try {
            const std::vector<std::uint8_t> content = choice.input->readWhole();
            PluginCells cells = readPluginCells(group.inputs[i], content);
            for (CellRecord& cell : cells.cells)
                cell.bytes = {};
            read[i].emplace(std::move(cells), pluginBytesHash(content));
        } catch (const std::exception&) {
            // Its own run says what is wrong with it.
        }
    });
    std::vector<MasterLibrary::Plugin> shared;
    group.cells.reserve(group.inputs.size());
    for (std::size_t i = 0; i < group.inputs.size(); ++i)
        if (read[i]) {
            PluginCells& cells = group.cells.emplace_back(std::move(read[i]->first));
            shared.emplace_back(group.inputs[i], &cells, read[i]->second, &group.choices[i].masters);
        }
    if (shared.size() >= 2)
        group.library = std::make_unique<MasterLibrary>(shared, mastersOptionsOf(options));
    return group;
}

// The plugins of a group (by their place in it) whose runs may go side by side: those the library
// planned, when nothing they do is shared (no database is read for --french-names, and no two write
// the same output). None otherwise.
std::vector<std::size_t> runTogether(const PluginGroup& group, const PatchArguments& parsed, const PatchPaths& paths)
{
    std::vector<std::size_t> together;
    if (!group.library || parsed.frenchNames)
        return together;
    std::set<std::string> outputs;
    for (std::size_t i = 0; i < group.inputs.size(); ++i) {
        const SourceChoice& choice = group.choices[i];
        if (choice.source != PluginSource::masters || !choice.input)
            continue;
        if (!outputs.insert(outputPathFor(paths.appDir, group.inputs[i])).second)
            return {};
        together.push_back(i);
    }
    return together;
}

} // namespace

std::string patchUsage(const std::string& defaultAppDir)
{
    return "usage: quillmend-cli patch [options] PLUGIN...\n"
           "\n"
           "Rewrites the object index of every reference in the cells the cell database knows, and\n"
           "writes APP_DIR/output/PATCHED <name> for each plugin. The plugins are only read. The output\n"
           "replaces an earlier one only once it is complete; without --fsync it may still be in the\n"
           "system's cache when the command ends.\n"
           "\n"
           "options:\n"
           "  --app-dir DIR  application folder (default: " + defaultAppDir + ")\n"
           "  --db FILE      cell database (default: APP_DIR/assets/Morrowind_cells)\n"
           "  --json         one JSON object per plugin on stdout\n"
           "  --dry-run      patch in memory, write nothing, list what would be rewritten\n"
           "  --strict       rewrite only references of the master in cell records, with their MVRF\n"
           "  --master NAME  the master whose references --strict rewrites (default: Morrowind.esm)\n"
           "  --fsync        flush each output to the disk before it replaces the old one\n"
           "  --french-names then give the interiors their French names from the database (see build-db)\n"
           "  --install      patch from the masters and put each plugin that changed in place of its original,\n"
           "                 under its name and with its times; a PLUGIN may be a folder: its .esp and .esm\n"
           "                 files but the game's own masters (the originals go to FOLDER/Quillmend backup/,\n"
           "                 see 'quillmend-cli restore --help'); with no PLUGIN, the game's Data Files\n"
           "                 where the registry, a Wine prefix or Steam records it\n"
           "  --data-dir DIR where to look for the plugin's masters first (repeatable; then the plugin's\n"
           "                 folder, then the data= folders of openmw.cfg, then the game's Data Files\n"
           "                 where the registry, a Wine prefix or Steam records it)\n"
           "  --openmw-cfg FILE  the first openmw.cfg to read data= folders from, its config= chain\n"
           "                 followed (default: " + defaultOpenmwConfig() + ")\n"
           "  -h, --help     show this help\n"
           "\n"
           "A plugin none of whose cells has a table in the database takes its tables from its masters:\n"
           "the French editions of the files its header names, each paired with it in memory. Then every\n"
           "reference of a master found is renumbered from that master alone, the interiors the masters\n"
           "reveal get their French names, and the header's master sizes those of the files found.\n";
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
    bool showProgress = !parsed.json && stderrIsTerminal();
    if (parsed.install)
        return runInstall(parsed, paths, showProgress, out, err);
    int status = 0;
    auto write = [&](const PluginReport& report) {
        if (report.error)
            status = 1;
        writeReport(report, parsed.json, out, err);
    };
    if (parsed.strict) {
        for (const auto& input : parsed.inputs)
            write(strictRun(input, parsed, paths));
        return status;
    }
    runDefaultMode(parsed.inputs, parsed, paths, showProgress, write);
    return status;
}

void runDefaultMode(const std::vector<std::string>& inputs, const PatchArguments& parsed, const PatchPaths& paths, bool showProgress,
                    const std::function<void(const PluginReport&)>& done)
{
    const PatchOptions options = optionsFor(parsed, paths);
    ChoicesAhead ahead;
    for (std::size_t first = 0; first < inputs.size();) {
        PluginGroup group = nextGroup(inputs, first, options, ahead);
        std::vector<std::optional<PluginReport>> reports(group.inputs.size());
        const std::vector<std::size_t> together = runTogether(group, parsed, paths);
        // Each run writes its own output; the reports are written in the order given.
        forEachInParallel(together.size(), workerThreads(), [&](std::size_t k, std::size_t) {
            const std::size_t i = together[k];
            reports[i] = defaultRun(group.inputs[i], parsed, paths, false, std::move(group.choices[i]), group.library.get());
        });
        for (std::size_t i = 0; i < group.inputs.size(); ++i) {
            if (!reports[i])
                reports[i] = defaultRun(group.inputs[i], parsed, paths, showProgress, std::move(group.choices[i]), group.library.get());
            done(*reports[i]);
        }
        first += group.inputs.size();
    }
}
