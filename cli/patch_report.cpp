#include "cli/patch_report.h"

#include "cli/json.h"
#include "lib/patcher/patch_options.h"
#include "lib/utils.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>

std::optional<std::string> parsePatchArguments(const std::vector<std::string>& args, PatchArguments& parsed)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto is = [&](const std::string& option) { return arg == option || arg.rfind(option + "=", 0) == 0; };
        auto value = [&](const std::string& option) -> std::optional<std::string> {
            if (arg.size() > option.size())
                return arg.substr(option.size() + 1);
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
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
        } else if (arg == "--strict") {
            parsed.strict = true;
        } else if (arg == "--fsync") {
            parsed.fsync = true;
        } else if (arg == "--install") {
            parsed.install = true;
        } else if (arg == "--french-names") {
            parsed.frenchNames = true;
        } else if (is("--data-dir")) {
            auto dir = value("--data-dir");
            if (!dir || dir->empty())
                return "--data-dir needs a folder";
            parsed.dataDirs.push_back(*dir);
        } else if (is("--openmw-cfg")) {
            auto file = value("--openmw-cfg");
            if (!file)
                return "--openmw-cfg needs a file";
            parsed.openmwConfig = *file;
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
        } else if (is("--master")) {
            auto name = value("--master");
            if (!name || name->empty())
                return "--master needs a file name";
            parsed.master = *name;
        } else {
            return "unknown option " + arg;
        }
    }
    if (!parsed.help && parsed.inputs.empty() && !parsed.install) // --install alone: the game's Data Files
        return "no plugin file given";
    return std::nullopt;
}

PatchPaths resolvePatchPaths(const PatchArguments& parsed, const std::string& defaultAppDir)
{
    PatchPaths paths;
    paths.appDir = parsed.appDir.empty() ? defaultAppDir : parsed.appDir;
    // One character is kept so that "/" stays the root, while "data//" becomes "data". This comes
    // before the default database path is derived, so that path is built on the trimmed folder.
    while (paths.appDir.size() > 1 && (paths.appDir.back() == '/' || paths.appDir.back() == '\\'))
        paths.appDir.pop_back();
    paths.database = parsed.databasePath.empty() ? defaultDatabasePath(paths.appDir) : parsed.databasePath;
    // With an error code the lookup does not throw: a path that cannot be examined counts as not
    // existing.
    std::error_code ignored;
    paths.databaseExists = std::filesystem::exists(pathFromUtf8(paths.database), ignored);
    return paths;
}

std::string indexHex(std::uint32_t index)
{
    // "0x", eight digits and the terminator take 11 of the 16 characters. Short values are padded,
    // so 0x12A gives "0x0000012a".
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", index);
    return text;
}

std::string jsonArray(const std::vector<std::string>& items)
{
    std::string json = "[";
    // A size of 1 means only the bracket is there, so the first item gets no comma. Items go in
    // unescaped and must already be JSON. An empty list gives exactly "[]", which
    // notesAndWarningsJson compares against.
    for (const auto& item : items)
        json += (json.size() > 1 ? ", " : "") + item;
    return json + "]";
}

namespace {

// The rewrites grouped by cell, cells in the order of their first rewrite.
std::vector<std::pair<std::string, std::vector<const ReportedRewrite*>>> byCell(const std::vector<ReportedRewrite>& rewrites)
{
    // The result points into `rewrites`, so that vector must outlive it and must not be changed
    // meanwhile.
    std::vector<std::pair<std::string, std::vector<const ReportedRewrite*>>> cells;
    std::map<std::string, std::size_t> index;
    for (const auto& rewrite : rewrites) {
        // The size is the position a new cell is about to get, as it is pushed right below. For
        // rewrites in cells A, B, A the third one finds position 0 again, leaving A with two
        // entries and B with one.
        auto [slot, added] = index.try_emplace(rewrite.cell, cells.size());
        if (added)
            cells.push_back({rewrite.cell, {}});
        cells[slot->second].second.push_back(&rewrite);
    }
    return cells;
}

} // namespace

void writeRewritesText(std::ostream& out, const std::vector<ReportedRewrite>& rewrites)
{
    for (const auto& [cell, list] : byCell(rewrites)) {
        // This counts subrecords, so a moved reference listed with both its MVRF and its FRMR adds
        // two.
        out << "  cell \"" << cell << "\": " << list.size() << "\n";
        for (const ReportedRewrite* rewrite : list) {
            out << "    " << rewrite->objectId << "  ";
            if (rewrite->subrecord != "FRMR")
                out << rewrite->subrecord << " ";
            out << indexHex(rewrite->oldIndex) << " -> " << indexHex(rewrite->newIndex) << "  at " << hexOffset(rewrite->offset)
                << "\n";
        }
    }
}

std::string rewritesJson(const std::vector<ReportedRewrite>& rewrites)
{
    std::vector<std::string> cells;
    for (const auto& [cell, list] : byCell(rewrites)) {
        std::vector<std::string> references;
        for (const ReportedRewrite* rewrite : list) {
            JsonLine item;
            item.field("id", rewrite->objectId).field("subrecord", rewrite->subrecord).field("offset", std::int64_t(rewrite->offset));
            // The key is left out when there is no object number, as in the reports strictRun
            // builds.
            if (rewrite->object)
                item.field("object", std::int64_t(*rewrite->object));
            // Widening to 64 bits keeps an index with its top bit set positive. JSON shows the
            // indexes in decimal, so 0x0100012A appears as 16777514.
            item.field("old_index", std::int64_t(rewrite->oldIndex)).field("new_index", std::int64_t(rewrite->newIndex));
            references.push_back(item.str());
        }
        JsonLine entry;
        entry.field("cell", cell).field("rewritten", std::int64_t(list.size())).rawField("references", jsonArray(references));
        cells.push_back(entry.str());
    }
    return jsonArray(cells);
}

void writeWarningsText(std::ostream& err, const std::string& input, const std::vector<RewriteWarning>& warnings,
                       std::size_t perKind)
{
    std::map<RewriteWarningKind, std::size_t> shown, hidden;
    for (const auto& warning : warnings) {
        // A kind's counter starts at zero and is compared before it grows: with `perKind` 20 the
        // twentieth warning is still printed and the twenty-first is the first one hidden. The
        // limit holds for each kind separately, so a frequent kind cannot crowd out a rare one.
        if (shown[warning.kind]++ < perKind)
            err << "quillmend-cli: warning: " << input << ": " << warning.message << "\n";
        else
            ++hidden[warning.kind];
    }
    for (const auto& [kind, count] : hidden)
        err << "quillmend-cli: warning: " << input << ": " << count << " more warnings of kind " << warningKindName(kind)
            << " (see --json)\n";
}

std::string warningsJson(const std::vector<RewriteWarning>& warnings)
{
    std::vector<std::string> items;
    for (const auto& warning : warnings) {
        JsonLine item;
        item.field("kind", warningKindName(warning.kind)).field("offset", std::int64_t(warning.offset));
        // An unreadable warning carries only its kind, offset and message, so consumers must not
        // expect the other keys on every item.
        if (warning.kind != RewriteWarningKind::unreadable)
            item.field("cell", warning.cell).field("id", warning.objectId).field("old_index", std::int64_t(warning.oldIndex));
        item.field("message", warning.message);
        items.push_back(item.str());
    }
    return jsonArray(items);
}

namespace {

const char* truth(bool value)
{
    return value ? "true" : "false";
}

std::string notesAndWarningsJson(const PluginReport& report)
{
    std::vector<std::string> items;
    for (const auto& note : report.notes)
        items.push_back(JsonLine().field("kind", "note").field("message", note).str());
    // The warnings are spliced in as one string without their brackets: "[{a}, {b}]" becomes the
    // item "{a}, {b}", and jsonArray puts the comma between it and the notes. An empty array is
    // skipped, since its empty item would leave a stray comma after the notes.
    std::string warnings = warningsJson(report.warnings);
    if (warnings != "[]")
        items.push_back(warnings.substr(1, warnings.size() - 2));
    return jsonArray(items);
}

// Needs `report.error` to be set, which writeReport checks before calling. In JSON mode the
// failure goes to `out` like any other result and `err` gets nothing; the error's JSON name does
// not appear in the text form.
void writeFailure(const PluginReport& report, bool json, std::ostream& out, std::ostream& err)
{
    if (!json) {
        err << "quillmend-cli: error: " << report.message << "\n";
        return;
    }
    JsonLine line;
    line.field("input", report.input).field("mode", report.mode).rawField("dry_run", truth(report.dryRun));
    line.field("error", *report.error).field("message", report.message);
    if (report.object)
        line.field("object", std::int64_t(*report.object));
    if (report.offset)
        line.field("offset", std::int64_t(*report.offset));
    if (report.mode == "default")
        line.field("objects", report.objects).field("processed", report.processed);
    out << line.str() << "\n";
}

void writeWarnings(const PluginReport& report, std::ostream& err, const char* hint)
{
    // Notes are printed without the input's name in front, so a note that concerns one plugin has
    // to name it itself.
    for (const auto& note : report.notes)
        err << "quillmend-cli: warning: " << note << "\n";
    writeWarningsText(err, report.input, report.warnings);
    // These warnings were counted but not built, so there is no message to print. `hint` tells the
    // user where the full list can be had, which differs between a dry run and a real one.
    for (const auto& [kind, count] : report.uncounted)
        err << "quillmend-cli: warning: " << report.input << ": " << count << " more warnings of kind " << warningKindName(kind)
            << " (" << hint << ")\n";
}

void writeStrictText(const PluginReport& report, std::ostream& out)
{
    out << report.input << ": " << report.rewritten << (report.dryRun ? " would be rewritten" : " rewritten");
    if (report.moved > 0)
        out << ", with " << report.moved << " moved reference" << (report.moved == 1 ? "" : "s") << " (MVRF)";
    if (report.dryRun)
        out << " (strict, dry run, nothing written; output would be " << report.output << ")\n";
    else
        out << " (strict) -> " << report.output << "\n";
    if (report.ownLeftAlone + report.otherMastersLeftAlone > 0)
        out << "  left alone, though the default mode would rewrite them: " << report.ownLeftAlone
            << " of the plugin's own references, " << report.otherMastersLeftAlone << " of other masters\n";
    // strictRun fills the rewrites in a real run as well, but the text lists them only for a dry
    // run; the strict JSON has them in both cases.
    if (report.dryRun)
        writeRewritesText(out, report.rewrites);
}

// A line for the counts, then one per rename; the texts that name interiors as warnings on `err`.
void writeInteriorRenamesText(std::ostream& out, std::ostream& err, const std::string& input, const RenameResult& result, bool dryRun)
{
    out << input << ": French names: " << result.count(RenameKind::cell) << " cells, " << result.count(RenameKind::pathGrid)
        << " path grids, " << result.count(RenameKind::door) << " door destinations";
    const std::pair<RenameKind, const char*> more[] = {
        {RenameKind::moveTarget, " moved-reference cells"}, {RenameKind::travel, " travel destinations"},
        {RenameKind::aiPackage, " escort and follow cells"}, {RenameKind::dialogueCell, " dialogue cell filters"},
        {RenameKind::notCell, " not-in-cell conditions"}, {RenameKind::resultText, " result texts"}};
    for (const auto& [kind, words] : more)
        if (std::size_t count = result.count(kind))
            out << ", " << count << words;
    out << (dryRun ? " would be renamed\n" : " renamed\n");
    // A plugin renamed through its masters may name thousands of interiors: the text lists the first
    // few of each kind, --json every one.
    constexpr std::size_t listedPerKind = 20;
    std::map<RenameKind, std::size_t> listed;
    for (const auto& rename : result.renames)
        if (listed[rename.kind]++ < listedPerKind)
            out << "  " << renameKindName(rename.kind) << " \"" << rename.english << "\" -> \"" << rename.french << "\"  at "
                << hexOffset(rename.offset) << "\n";
    for (const auto& [kind, count] : listed)
        if (count > listedPerKind)
            out << "  " << count - listedPerKind << " more of kind " << renameKindName(kind) << " (--json lists them all)\n";
    for (const auto& mention : result.mentions) {
        const char* what = mention.type == "SCPT" ? "script " : mention.subrecord == "ANAM" ? "dialogue cell filter of " : "dialogue result ";
        const char* names = mention.subrecord == "ANAM" ? ") begins the names of interiors such as \"" : ") names interior \"";
        err << "quillmend-cli: warning: " << input << ": " << what << mention.id << " (record " << mention.record << ", "
            << mention.subrecord << names << mention.name << "\" at offset " << hexOffset(mention.offset) << "; it is left as it is\n";
    }
}

// {"cells": N, "path_grids": N, "doors": N, "move_targets": N, "renames": [...], "mentions": [...]}
std::string interiorRenamesJson(const RenameResult& result)
{
    std::vector<std::string> renames, mentions;
    for (const auto& rename : result.renames)
        renames.push_back(JsonLine()
                              .field("kind", renameKindName(rename.kind))
                              .field("record", std::int64_t(rename.record))
                              .field("offset", std::int64_t(rename.offset))
                              .field("en", rename.english)
                              .field("fr", rename.french)
                              .str());
    for (const auto& mention : result.mentions)
        mentions.push_back(JsonLine()
                               .field("record", std::int64_t(mention.record))
                               .field("type", mention.type)
                               .field("id", mention.id)
                               .field("subrecord", mention.subrecord)
                               .field("offset", std::int64_t(mention.offset))
                               .field("name", mention.name)
                               .str());
    JsonLine names;
    names.field("cells", std::int64_t(result.count(RenameKind::cell))).field("path_grids", std::int64_t(result.count(RenameKind::pathGrid)))
        .field("doors", std::int64_t(result.count(RenameKind::door))).field("move_targets", std::int64_t(result.count(RenameKind::moveTarget)))
        .field("travel", std::int64_t(result.count(RenameKind::travel))).field("ai_packages", std::int64_t(result.count(RenameKind::aiPackage)))
        .field("dialogue_cells", std::int64_t(result.count(RenameKind::dialogueCell)))
        .field("not_cells", std::int64_t(result.count(RenameKind::notCell)))
        .field("result_texts", std::int64_t(result.count(RenameKind::resultText)))
        .rawField("renames", jsonArray(renames)).rawField("mentions", jsonArray(mentions));
    return names.str();
}

// A place's name in the JSON report and what named it in the text one (followed by its source
// where the text ends in a space).
struct PlaceWords {
    const char* name;
    const char* text;
};
PlaceWords placeWords(const MasterPlace& place)
{
    if (place.kind == MasterPlaceKind::dataDir)
        return {"data_dir", "--data-dir"};
    if (place.kind == MasterPlaceKind::pluginFolder)
        return {"plugin_folder", "the plugin's folder"};
    if (place.kind == MasterPlaceKind::openmwConfig)
        return {"openmw_cfg", "a data= folder of the openmw.cfg read from "};
    if (place.game == GamePlaceKind::wineRegistry)
        return {"wine_registry", "the game's folder in the registry of the Wine prefix, "};
    if (place.game == GamePlaceKind::steam)
        return {"steam", "the game in the Steam library "};
    return {"registry", "the game's folder in the registry (Installed Path)"};
}

const char* placeName(const MasterPlace& place)
{
    return placeWords(place).name;
}

std::string placeText(const MasterPlace& place)
{
    const std::string text = placeWords(place).text;
    return text.back() == ' ' ? text + place.source : text;
}

// {"folder": ..., "place": ..., "source": ...}
std::string placeJson(const MasterPlace& place)
{
    return JsonLine().field("folder", place.folder).field("place", placeName(place)).field("source", place.source).str();
}

// [{"name": ..., "path": ... or null, "size": N or null, "header_size": N, "references": N, "resolved": N, "changed": N, "unresolved": {...}}]
std::string mastersJson(const std::vector<MasterUse>& masters)
{
    std::vector<std::string> items;
    for (const auto& use : masters) {
        JsonLine item;
        item.field("name", use.name);
        if (use.path)
            item.field("path", *use.path).field("size", std::int64_t(use.size));
        else
            item.rawField("path", "null").rawField("size", "null");
        item.field("header_size", std::int64_t(use.headerSize));
        if (!use.counted) {
            items.push_back(item.rawField("references", "null").rawField("resolved", "null").rawField("changed", "null")
                                .rawField("unresolved", "null").str());
            continue;
        }
        item.field("references", std::int64_t(use.references));
        item.field("resolved", std::int64_t(use.resolved)).field("changed", std::int64_t(use.changed));
        JsonLine unresolved;
        for (const auto& [reason, count] : use.unresolved)
            unresolved.field(reason, std::int64_t(count));
        item.rawField("unresolved", unresolved.str());
        items.push_back(item.str());
    }
    return jsonArray(items);
}

// [place or null, one per master, in the masters' order]
std::string foundInJson(const PluginReport& report)
{
    std::vector<std::string> items;
    for (std::size_t k = 0; k < report.masters.size(); ++k)
        items.push_back(k < report.foundIn.size() && report.foundIn[k] ? placeJson(*report.foundIn[k]) : "null");
    return jsonArray(items);
}

// {"places": [place...], "no_game_folder": [text...]}
std::string searchedJson(const PluginReport& report)
{
    std::vector<std::string> places, none;
    for (const MasterPlace& place : report.searched)
        places.push_back(placeJson(place));
    for (const std::string& text : report.noGameFolder)
        none.push_back(jsonString(text));
    return JsonLine().rawField("places", jsonArray(places)).rawField("no_game_folder", jsonArray(none)).str();
}

// One line per master the header names: where it was found and what became of its references.
void writeMastersText(const PluginReport& report, std::ostream& out)
{
    for (std::size_t k = 0; k < report.masters.size(); ++k) {
        const MasterUse& use = report.masters[k];
        out << "  master " << k + 1 << " " << use.name << ": ";
        if (!use.path) {
            out << "not found";
            if (use.counted && use.references > 0)
                out << "; its " << use.references << " reference" << (use.references == 1 ? "" : "s") << " stay as they are";
            out << "\n";
            continue;
        }
        const bool placed = k < report.foundIn.size() && report.foundIn[k];
        std::size_t unresolved = use.references - use.resolved;
        out << *use.path << " (" << use.size << " bytes): " << use.references << " reference" << (use.references == 1 ? "" : "s")
            << ", " << use.resolved << " found, " << use.changed << " renumbered, " << unresolved << " left as they are";
        if (!use.unresolved.empty()) {
            out << " (";
            bool first = true;
            for (const auto& [reason, count] : use.unresolved) {
                out << (first ? "" : ", ") << reason << " " << count;
                first = false;
            }
            out << ")";
        }
        out << "\n";
        if (placed)
            out << "    found in " << placeText(*report.foundIn[k]) << "\n";
    }
    const bool anyMissing = std::any_of(report.masters.begin(), report.masters.end(), [](const MasterUse& use) { return !use.path; });
    if (anyMissing && !report.searched.empty()) {
        out << "  searched:";
        for (const MasterPlace& place : report.searched)
            out << (&place == &report.searched.front() ? " " : "; ") << place.folder << " (" << placeText(place) << ")";
        out << "\n";
        for (const std::string& none : report.noGameFolder)
            out << "  " << none << "\n";
    }
    if (report.headerSizes > 0)
        out << "  header: " << report.headerSizes << " master size" << (report.headerSizes == 1 ? "" : "s") << " set to the files found\n";
}

// The text of the mode's own figures: lines on `out`, errors and warnings on `err`.
void writeModeText(const PluginReport& report, std::ostream& out, std::ostream& err)
{
    if (report.mode == "strict") {
        writeStrictText(report, out);
        for (const auto& note : report.notes)
            err << "quillmend-cli: warning: " << note << "\n";
        return;
    }
    if (report.dryRun) {
        out << report.input << ": " << report.objects << " objects, " << report.rewritten
            << " would be rewritten (dry run, nothing written; output would be " << report.output << ")\n";
        if (report.mastersLookedFor)
            writeMastersText(report, out);
        writeRewritesText(out, report.rewrites);
        writeWarnings(report, err, "see --json");
        return;
    }
    if (report.source == "masters" && !report.changed)
        out << report.input << ": nothing needed a change (the masters beside it are those it was made for) -> " << report.output << "\n";
    else
        out << report.input << ": " << report.objects << " objects, " << report.rewritten << " rewritten -> " << report.output << "\n";
    writeWarnings(report, err, "patch --dry-run lists them all");
}

} // namespace

void writeReport(const PluginReport& report, bool json, std::ostream& out, std::ostream& err)
{
    if (report.error)
        return writeFailure(report, json, out, err);
    const bool strict = report.mode == "strict";
    if (json) {
        JsonLine line;
        line.field("input", report.input).field("output", report.output).field("mode", report.mode).rawField("dry_run", truth(report.dryRun));
        if (strict) {
            line.field("master", report.master).field("master_position", report.masterPosition);
            line.field("rewritten", report.rewritten).field("moved", report.moved);
            JsonLine leftAlone;
            leftAlone.field("own", report.ownLeftAlone).field("other_masters", report.otherMastersLeftAlone);
            line.rawField("left_alone", leftAlone.str());
        } else {
            line.field("objects", report.objects).field("processed", report.processed).field("rewritten", report.rewritten);
            line.field("current_ref", report.currentRef);
            line.field("source", report.source);
            if (report.mastersLookedFor)
                line.rawField("masters", mastersJson(report.masters)).field("moved", report.moved).field("header_sizes", report.headerSizes)
                    .rawField("changed", truth(report.changed));
        }
        if (strict || report.dryRun)
            line.rawField("cells", rewritesJson(report.rewrites)).rawField("warnings", notesAndWarningsJson(report));
        if (report.frenchNames)
            line.rawField("french_names", interiorRenamesJson(*report.frenchNames));
        if (!strict && report.mastersLookedFor) {
            line.rawField("found_in", foundInJson(report));
            if (std::none_of(report.masters.begin(), report.masters.end(), [](const MasterUse& use) { return use.path.has_value(); }))
                line.rawField("searched", searchedJson(report));
        }
        out << line.str() << "\n";
        // The default mode lists no rewrites: its few warnings go to stderr as in text.
        if (!strict && !report.dryRun)
            writeWarnings(report, err, "patch --dry-run lists them all");
        return;
    }
    writeModeText(report, out, err);
    if (report.mastersLookedFor && !report.dryRun)
        writeMastersText(report, out);
    if (report.frenchNames)
        writeInteriorRenamesText(out, err, report.input, *report.frenchNames, report.dryRun);
}

namespace {

// The Latin-1 text of UTF-8 made from Latin-1 (latin1ToUtf8), as the header holds a master's name.
std::string latin1Of(const std::string& utf8)
{
    std::string latin1;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            latin1 += char(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            ++i;
        } else {
            latin1 += char(c);
        }
    }
    return latin1;
}

} // namespace

void addMasterPlaces(PluginReport& report, const MastersOptions& options)
{
    MasterSearch search = masterSearch(options.dataDirs, report.input, options.openmwConfig);
    std::vector<std::string> folders;
    for (const MasterPlace& place : search.places)
        folders.push_back(place.folder);
    std::vector<std::string> warnings = search.warnings;
    report.foundIn.clear();
    for (const MasterUse& use : report.masters) {
        report.foundIn.push_back(use.path ? placeOf(*use.path, search.places) : std::nullopt);
        if (use.path)
            findMaster(latin1Of(use.name), folders, &warnings);
    }
    for (const std::string& warning : warnings)
        report.notes.push_back(report.input + ": " + warning);
    report.searched = std::move(search.places);
    report.noGameFolder = std::move(search.empty);
}

std::string searchedNote(const PluginReport& report)
{
    std::string note = report.input + ": its masters were looked for in ";
    for (const MasterPlace& place : report.searched)
        note += (&place == &report.searched.front() ? "" : "; ") + place.folder + " (" + placeText(place) + ")";
    for (const std::string& none : report.noGameFolder)
        note += "; " + none;
    return note;
}

void addRewrites(std::vector<ReportedRewrite>& rows, std::span<const IndexRewrite> rewrites, const std::vector<std::string>& texts)
{
    rows.reserve(rows.size() + rewrites.size());
    for (const IndexRewrite& rewrite : rewrites)
        rows.push_back({texts[rewrite.cell], texts[rewrite.objectId], std::string(rewrite.subrecord()), rewrite.offset, rewrite.oldIndex,
                        rewrite.newIndex, std::nullopt});
}
