// build-db from the French edition and English-edition plugins: the run and its report.

#include "cli/build_db_command_report.h"

#include "cli/json.h"
#include "cli/patch_report.h"
#include "lib/utils.h"
#include "cli/builders/french_tables.h"
#include "lib/records/record_reader.h"

#include <filesystem>
#include <map>
#include <ostream>

namespace {

// Takes what follows the last slash of either sort, so "data/Master.esm" and "data\Master.esm"
// both give "Master.esm". A path without a slash is returned whole.
std::string baseName(const std::string& path)
{
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rounds to a whole percent in integer arithmetic by way of tenths: 2 of 3 gives 2000 / 3 = 666
// tenths, plus 5 is 671, divided by 10 is 67%. Because of the rounding, 999 of 1000 reads as 100%.
// With nothing to count the result is "-", which also avoids dividing by zero.
std::string percent(std::size_t part, std::size_t whole)
{
    if (whole == 0)
        return "-";
    return std::to_string((part * 1000 / whole + 5) / 10) + "%";
}

// Sums over all cell pairings, gathered once and used by both report formats. The maps hold only
// keys that occurred, so readers must take a missing key as zero.
struct Totals {
    std::map<CellMatch, std::size_t> byMatch;
    std::size_t paired = 0, unpaired = 0;
    std::size_t master = 0, resolved = 0;
    std::map<ReferenceMatch, std::size_t> byReference;
    std::map<Unresolved, std::size_t> byReason;
};

// Walks the pairings once. Whether a cell counts as paired depends on its french member being set;
// match is counted only then.
Totals totalsOf(const FrenchBuild& build)
{
    Totals totals;
    for (const auto& cell : build.pairing.cells) {
        if (cell.french) {
            ++totals.paired;
            ++totals.byMatch[cell.match];
        } else {
            ++totals.unpaired;
        }
        // Counted for unpaired cells as well, so the share of resolved references is measured
        // against everything the plugins take from the master, not just against the cells that
        // were found.
        totals.master += cell.masterReferences;
        totals.resolved += cell.resolved.size();
        for (const auto& reference : cell.resolved)
            ++totals.byReference[reference.match];
        for (const auto& reference : cell.unresolved)
            ++totals.byReason[reference.kind];
    }
    return totals;
}

// Names the plugins that do not list the master at all, marked by a masterPosition of 0. Such a
// plugin does not stop the build, so without the warning its lack of rows would be easy to miss.
// The plugins of build and of build.pairing are read in step, by the same position.
std::vector<std::string> warningsOf(const FrenchBuild& build)
{
    std::vector<std::string> warnings;
    for (std::size_t p = 0; p < build.plugins.size(); ++p)
        if (build.pairing.plugins[p].masterPosition == 0)
            warnings.push_back(build.plugins[p].path + " does not list " + build.master +
                               " among its masters, so none of its references is looked for");
    return warnings;
}

// Follows a pairing back to its cell: plugin is the position among the build's plugins, cell the
// position within that plugin. The reference returned points into build and lives no longer than
// it does.
const CellRecord& pluginCell(const FrenchBuild& build, const PluginCellPairing& pairing)
{
    return build.plugins[pairing.plugin].cells.cells[pairing.cell];
}

// Puts the plugin's path in front, since cells of several plugins can share a name or a grid
// square.
std::string cellLabel(const FrenchBuild& build, const PluginCellPairing& pairing)
{
    return build.plugins[pairing.plugin].path + ": " + describe(pluginCell(build, pairing));
}

// Gives the offset besides ID and index, so that the record can be found in the plugin file
// itself.
std::string referenceLabel(const CellReference& reference)
{
    return utf8(reference.id) + " index " + std::to_string(reference.index()) + " at " + hexOffset(reference.offset);
}

// Prints the report for people. As in the build from two editions, each capped list has a block of
// its own so that its "... and N more" line appears before the next heading.
void writeText(std::ostream& out, const FrenchBuild& build, const Totals& totals, const std::string& output)
{
    const auto& french = build.french.cells;
    // Counts the edition's own references only, those with master() equal to 0, so the figure
    // leaves out references of other masters.
    std::size_t frenchReferences = 0;
    for (const auto& cell : french.cells)
        for (const auto& reference : cell.references)
            frenchReferences += reference.master() == 0;
    out << "French edition " << build.french.path << ": " << french.cells.size() << " cells, " << frenchReferences << " references\n";
    for (std::size_t p = 0; p < build.plugins.size(); ++p) {
        const PluginSummary& summary = build.pairing.plugins[p];
        out << "plugin " << build.plugins[p].path << ": " << build.plugins[p].cells.cells.size() << " cells, "
            << summary.masterReferences << " references of " << build.master;
        // Position 0 means the plugin does not list the master, so there is no number to show. The
        // conversion to int makes the stream print a number even if the field is as small as a
        // character.
        if (summary.masterPosition != 0)
            out << " (master " << int(summary.masterPosition) << ")";
        out << ", " << summary.ownReferences << " of its own, " << summary.otherMasterReferences << " of other masters\n";
    }
    out << "cells paired: " << totals.paired << " of " << build.pairing.cells.size() << "\n";
    // Goes through a fixed list instead of the map, so the order stays the same and a rule that
    // paired nothing is shown with 0. A new CellMatch value has to be added here and in writeJson
    // to appear in the reports.
    for (auto [match, label] : {std::pair{CellMatch::grid, "by grid"}, std::pair{CellMatch::content, "by content"}, std::pair{CellMatch::door, "through doors"},
                                std::pair{CellMatch::contentAndDoor, "by content and doors"}}) {
        auto found = totals.byMatch.find(match);
        out << "  " << label << ": " << (found == totals.byMatch.end() ? 0 : found->second) << "\n";
    }
    {
        // Paired and unpaired cells both carry evidence: for the former it says what the pairing
        // rests on, for the latter why there is none.
        ReportSection section(out);
        for (const auto& pairing : build.pairing.cells)
            if (pairing.french)
                section.line(cellLabel(build, pairing) + " -> " + describe(french.cells[*pairing.french]) + ": " + pairing.evidence);
    }
    out << "cells left unpaired: " << totals.unpaired << "\n";
    {
        ReportSection section(out);
        for (const auto& pairing : build.pairing.cells)
            if (!pairing.french)
                section.line(cellLabel(build, pairing) + ": " + pairing.evidence);
    }
    out << "references of " << build.master << " resolved: " << totals.resolved << " of " << totals.master << " ("
        << percent(totals.resolved, totals.master) << ")\n";
    for (auto [match, label] : {std::pair{ReferenceMatch::placement, "by object ID and place"},
                                std::pair{ReferenceMatch::placementAndData, "by object ID, place and data"},
                                std::pair{ReferenceMatch::uniqueId, "by object ID unique in the cell"}}) {
        auto found = totals.byReference.find(match);
        out << "  " << label << ": " << (found == totals.byReference.end() ? 0 : found->second) << "\n";
    }
    // An unsigned subtraction, which holds as long as no cell has more resolved references than
    // master references.
    out << "references left unresolved: " << (totals.master - totals.resolved) << "\n";
    // Shows only the reasons that occurred, in the order of the enum, whereas the JSON report
    // gives a number for each reason it knows.
    for (const auto& [kind, count] : totals.byReason)
        out << "  " << unresolvedName(kind) << ": " << count << "\n";
    {
        // Details are limited to paired cells. References in unpaired cells are part of the totals
        // above, and their cell has already been listed with its own reason.
        ReportSection section(out);
        for (const auto& pairing : build.pairing.cells)
            if (pairing.french)
                for (const auto& reference : pairing.unresolved)
                    section.line(cellLabel(build, pairing) + ": " + referenceLabel(pluginCell(build, pairing).references[reference.reference]) +
                                 ": " + reference.reason);
    }
    out << "rows withheld (found, but not certain for the patch): " << build.plan.withheld.size() << "\n";
    {
        ReportSection section(out);
        // Withheld rows may have several French candidates, joined by commas, and each row tells
        // why it was not written.
        for (const auto& row : build.plan.withheld) {
            std::string fr;
            for (std::uint32_t index : row.fr)
                fr += (fr.empty() ? "" : ", ") + std::to_string(index);
            section.line("table \"" + row.table + "\": index " + std::to_string(row.en) + " -> " + fr + ": " + row.reason);
        }
    }
    const auto& plan = build.plan.plan;
    out << "interior names: " << plan.interiorNames.size() << "\n";
    {
        ReportSection section(out);
        for (const auto& name : plan.interiorNames)
            section.line("\"" + utf8(name.english) + "\" -> \"" + utf8(name.french) + "\"");
    }
    if (!build.pairing.nameConflicts.empty()) {
        out << "interior names in conflict, not written: " << build.pairing.nameConflicts.size() << "\n";
        ReportSection section(out);
        for (const auto& conflict : build.pairing.nameConflicts) {
            std::string names;
            // The opening quote of each name is part of the separator, so two names come out as
            // "A", "B" and the first has no comma before it.
            for (const auto& name : conflict.french)
                names += (names.empty() ? "\"" : ", \"") + utf8(name) + "\"";
            section.line("\"" + utf8(conflict.english) + "\" -> " + names);
        }
    }
    if (!plan.skipped.empty()) {
        out << "tables not written: " << plan.skipped.size() << "\n";
        ReportSection section(out);
        for (const auto& table : plan.skipped)
            section.line("\"" + table.name + "\" (" + std::to_string(table.rows) + " rows): " + table.reason);
    }
    out << "wrote " << plan.tables.size() << " tables, " << plan.rows << " rows and " << plan.interiorNames.size()
        << " interior names -> " << output << "\n";
}

// Describes a cell by name and, for exteriors, by grid. It serves plugin cells and French cells
// alike.
std::string cellJson(const CellRecord& cell)
{
    JsonLine line;
    line.field("name", utf8(cell.name)).rawField("interior", cell.interior() ? "true" : "false");
    if (!cell.interior())
        line.rawField("grid", "[" + std::to_string(cell.gridX) + ", " + std::to_string(cell.gridY) + "]");
    return line.str();
}

// Describes one plugin cell, the French cell found for it and the fate of each reference that was
// looked for. It merges three lists in one pass: the cell's references and the pairing's resolved
// and unresolved entries. This needs both result lists sorted by rising reference position; an
// entry out of order would hold up its list, and it and those after it would be missing from the
// output.
std::string pairingJson(const FrenchBuild& build, const PluginCellPairing& pairing)
{
    const CellRecord& cell = pluginCell(build, pairing);
    std::vector<std::string> references;
    // These are cursors into the two result lists, not counts. Each moves on only when its entry
    // has been matched to the current reference.
    std::size_t resolved = 0, unresolved = 0;
    for (std::size_t r = 0; r < cell.references.size(); ++r) {
        const CellReference& reference = cell.references[r];
        JsonLine item;
        item.field("id", utf8(reference.id)).field("index", std::int64_t(reference.index())).field("offset", std::int64_t(reference.offset));
        if (resolved < pairing.resolved.size() && pairing.resolved[resolved].reference == r) {
            const auto& found = pairing.resolved[resolved++];
            // Reads the French cell without testing for it, so a pairing may hold resolved
            // references only if its french member is set. Here found.french is a position in that
            // cell, from which the index is taken.
            item.rawField("resolved", "true")
                .field("french_index", std::int64_t(build.french.cells.cells[*pairing.french].references[found.french].index()))
                .field("rule", matchName(found.match));
        } else if (unresolved < pairing.unresolved.size() && pairing.unresolved[unresolved].reference == r) {
            const auto& failed = pairing.unresolved[unresolved++];
            item.rawField("resolved", "false").field("kind", unresolvedName(failed.kind)).field("reason", failed.reason);
        } else {
            continue; // the plugin's own, or another master's
        }
        references.push_back(item.str());
    }
    JsonLine line;
    line.field("plugin", build.plugins[pairing.plugin].path).rawField("cell", cellJson(cell));
    // The French cell is written as null when none was found, so the key is there in both cases.
    // The evidence then goes out as "reason" instead.
    if (pairing.french)
        line.rawField("french", cellJson(build.french.cells.cells[*pairing.french])).field("rule", matchName(pairing.match))
            .field("evidence", pairing.evidence);
    else
        line.rawField("french", "null").field("reason", pairing.evidence);
    line.rawField("references", jsonArray(references));
    return line.str();
}

// Builds the full report as one JSON object, without the caps of the text form. The lists come
// first, then the counts by rule, and the outer object last.
std::string writeJson(const FrenchBuild& build, const Totals& totals, const std::string& output)
{
    auto count = [](std::size_t n) { return std::int64_t(n); };
    std::vector<std::string> plugins, cells, withheld, names, conflicts, skipped, warnings;
    for (std::size_t p = 0; p < build.plugins.size(); ++p) {
        const PluginSummary& summary = build.pairing.plugins[p];
        plugins.push_back(JsonLine()
                              .field("path", build.plugins[p].path)
                              .field("master_position", std::int64_t(summary.masterPosition))
                              .field("cells", count(build.plugins[p].cells.cells.size()))
                              .field("master_references", count(summary.masterReferences))
                              .field("own_references", count(summary.ownReferences))
                              .field("other_master_references", count(summary.otherMasterReferences))
                              .str());
    }
    for (const auto& pairing : build.pairing.cells)
        cells.push_back(pairingJson(build, pairing));
    for (const auto& row : build.plan.withheld) {
        std::vector<std::string> fr;
        for (std::uint32_t index : row.fr)
            fr.push_back(std::to_string(index));
        withheld.push_back(JsonLine().field("table", row.table).field("en", std::int64_t(row.en)).rawField("fr", jsonArray(fr))
                               .field("reason", row.reason).str());
    }
    for (const auto& name : build.plan.plan.interiorNames)
        names.push_back(JsonLine().field("en", utf8(name.english)).field("fr", utf8(name.french)).str());
    // A conflict is one English name with several French ones; all of them are listed, since none
    // was chosen.
    for (const auto& conflict : build.pairing.nameConflicts) {
        std::vector<std::string> french;
        for (const auto& name : conflict.french)
            french.push_back(jsonString(utf8(name)));
        conflicts.push_back(JsonLine().field("en", utf8(conflict.english)).rawField("fr", jsonArray(french)).str());
    }
    for (const auto& table : build.plan.plan.skipped)
        skipped.push_back(JsonLine().field("name", table.name).field("rows", count(table.rows)).field("reason", table.reason).str());
    // Warnings are part of the object, because with --json runFrenchBuild does not print them on
    // err.
    for (const auto& warning : warningsOf(build))
        warnings.push_back(jsonString(warning));

    JsonLine byMatch, byReference, byReason;
    // Fixed lists of keys give the object the same fields in every run, with 0 for what did not
    // occur. The check with contains comes before at(), which would throw for a missing key.
    for (CellMatch match : {CellMatch::grid, CellMatch::content, CellMatch::door, CellMatch::contentAndDoor})
        byMatch.field(matchName(match), count(totals.byMatch.contains(match) ? totals.byMatch.at(match) : 0));
    for (ReferenceMatch match : {ReferenceMatch::placement, ReferenceMatch::placementAndData, ReferenceMatch::uniqueId})
        byReference.field(matchName(match), count(totals.byReference.contains(match) ? totals.byReference.at(match) : 0));
    for (Unresolved kind : {Unresolved::stack, Unresolved::missing, Unresolved::deleted, Unresolved::moved, Unresolved::duplicate,
                            Unresolved::cellUnpaired})
        byReason.field(unresolvedName(kind), count(totals.byReason.contains(kind) ? totals.byReason.at(kind) : 0));

    JsonLine line;
    line.field("french", build.french.path).field("master", build.master).field("output", output)
        .rawField("plugins", jsonArray(plugins))
        .rawField("cells", JsonLine().field("total", count(build.pairing.cells.size())).field("paired", count(totals.paired))
                               .rawField("by_rule", byMatch.str()).field("unpaired", count(totals.unpaired))
                               .rawField("list", jsonArray(cells)).str())
        .rawField("references", JsonLine().field("master", count(totals.master)).field("resolved", count(totals.resolved))
                                    .rawField("by_rule", byReference.str()).rawField("unresolved", byReason.str()).str())
        .rawField("withheld", jsonArray(withheld)).rawField("interior_names", jsonArray(names))
        .rawField("name_conflicts", jsonArray(conflicts)).field("tables", count(build.plan.plan.tables.size()))
        .field("rows", count(build.plan.plan.rows)).rawField("skipped_tables", jsonArray(skipped))
        .rawField("warnings", jsonArray(warnings));
    return line.str();
}

} // namespace

// Runs the build from the French edition and plugins: it refuses an output that is one of the
// inputs, reads the files, plans, writes and then reports. Errors go through reportingFailures,
// which gives exit code 1.
int runFrenchBuild(const FrenchBuildArguments& arguments, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> inputs{arguments.french};
    inputs.insert(inputs.end(), arguments.plugins.begin(), arguments.plugins.end());
    // Each plugin has to be checked as well as the French edition, because writing the database
    // replaces the output file. An output that does not exist yet makes equivalent return false
    // and passes.
    for (const auto& input : inputs) {
        std::error_code ignored;
        if (std::filesystem::equivalent(pathFromUtf8(input), pathFromUtf8(arguments.output), ignored))
            return reportingFailures(arguments.json, out, err, [&]() -> int {
                throw DatabaseWriteError("cannot write database " + arguments.output + ": it is the input " + input + " itself");
            });
    }
    return reportingFailures(arguments.json, out, err, [&] {
        // The French edition is read first and then the plugins in the order given, so the first
        // unreadable file in that order is the one reported.
        EditionFile french = readEdition(arguments.french);
        std::vector<EditionFile> plugins;
        for (const auto& plugin : arguments.plugins)
            plugins.push_back(readEdition(plugin));
        // Without --master the file name of the French edition is taken as the name the plugins
        // list. If that file has been renamed, the plugins will not match it, and warningsOf tells
        // so.
        std::string master = arguments.master.empty() ? baseName(arguments.french) : arguments.master;
        // The editions are moved into the call, so french and plugins must not be used after this
        // line; everything later reads them through build.
        FrenchBuild build = planFromFrench(std::move(french), std::move(plugins), master);
        // Written before anything is printed, so a failed write leaves only the error message and
        // no report.
        writeCellDatabase(arguments.output, build.plan.plan);
        Totals totals = totalsOf(build);
        if (arguments.json) {
            out << writeJson(build, totals, arguments.output) << "\n";
        } else {
            writeText(out, build, totals, arguments.output);
            // Warnings go to err to keep them out of the report on out. They do not change the
            // exit code, which stays 0 once the database is written.
            for (const auto& warning : warningsOf(build))
                err << "quillmend-cli: warning: " << warning << "\n";
        }
        return 0;
    });
}
