#include "cli/build_db_command.h"
#include "cli/build_db_command_report.h"

#include "cli/json.h"
#include "cli/patch_report.h"
#include "lib/files/patch_error.h"
#include "lib/files/text_conversion.h"
#include "lib/utils.h"
#include "cli/builders/cell_db_builder.h"
#include "lib/records/record_reader.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>

namespace {

// Holds the command line as parse found it. An empty string or list means the option was not
// given, which works because take refuses empty values. A non-empty plugins list is what selects
// the build from the French edition alone.
struct BuildArguments {
    std::string english;
    std::string french;
    std::string output;
    std::vector<std::string> plugins;
    std::string master;
    bool json = false;
    bool help = false;
};

// Returns the message of the first problem, or nullopt when parsed can be used. On a problem
// parsed may be half filled, for instance with an empty entry in plugins, so the caller must not
// go on with it. An option given twice keeps its last value, except --plugin, which collects them.
std::optional<std::string> parse(const std::vector<std::string>& args, BuildArguments& parsed)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Reads the value of an option in either form: "--en=FILE" or "--en FILE". It relies on
        // the caller having matched arg with is() or by equality, so an arg longer than the option
        // must have "=" right after it.
        auto take = [&](const std::string& option, std::string& into) -> std::optional<std::string> {
            std::string value;
            // For "--en=a.esm" the option has 4 characters, so the value starts at 5, past the
            // "=". In the other form the increment of i moves the outer loop along too, so the
            // value is not parsed again as an argument of its own.
            if (arg.size() > option.size())
                value = arg.substr(option.size() + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            // Covers a missing value at the end of the list, an empty next argument and "--en="
            // with nothing behind it.
            if (value.empty())
                return option + (option == "--master" ? " needs a file name" : " needs a file");
            into = value;
            return std::nullopt;
        };
        // The "=" is part of the prefix test, so "--english" does not pass for "--en".
        auto is = [&](const std::string& option) { return arg == option || arg.rfind(option + "=", 0) == 0; };
        std::optional<std::string> problem;
        if (arg == "-h" || arg == "--help")
            parsed.help = true;
        else if (arg == "--json")
            parsed.json = true;
        else if (is("--en"))
            problem = take("--en", parsed.english);
        else if (is("--fr"))
            problem = take("--fr", parsed.french);
        else if (is("--plugin"))
            problem = take("--plugin", parsed.plugins.emplace_back());
        else if (is("--master"))
            problem = take("--master", parsed.master);
        else if (arg == "-o")
            problem = take("-o", parsed.output);
        else if (is("--output"))
            problem = take("--output", parsed.output);
        else
            problem = "unexpected argument " + arg;
        // Stops at the first bad argument, and does so even if --help came before it.
        if (problem)
            return problem;
    }
    // Help is settled before the checks below, so "--help" alone is not answered with a complaint
    // about missing files.
    if (parsed.help)
        return std::nullopt;
    // The order of these checks decides which message the user sees: combinations that contradict
    // each other come first, then what is missing. Past them, French and output are set, and
    // exactly one of English and plugins.
    if (!parsed.plugins.empty() && !parsed.english.empty())
        return "--en and --plugin do not go together: build from both editions, or from the French edition and plugins";
    if (!parsed.master.empty() && parsed.plugins.empty())
        return "--master goes with --plugin";
    if (parsed.english.empty() && parsed.plugins.empty())
        return "no English edition given (--en FILE)";
    if (parsed.french.empty())
        return "no French edition given (--fr FILE)";
    if (parsed.output.empty())
        return "no output file given (-o FILE)";
    return std::nullopt;
}

// Formats a position for the text report, with the rounding that number() brings.
std::string positionText(const std::array<float, 3>& p)
{
    return "(" + number(p[0]) + ", " + number(p[1]) + ", " + number(p[2]) + ")";
}

// Lists the indices of some references of one cell. The entries of references are positions in
// cell.references, not indices themselves, so they hold only for the cell they were computed from;
// pairing an English list with the French cell would print the wrong numbers or read past the end.
std::string indexList(const CellRecord& cell, const std::vector<std::size_t>& references)
{
    std::string list;
    for (std::size_t r : references)
        list += (list.empty() ? "" : ", ") + std::to_string(cell.references[r].index());
    return list;
}

// Shared by both report formats, so that the text and the "exterior_tables" field say the same
// thing.
const char* exteriorNote =
    "the byte-level patch looks a reference up in the table named as the last CELL record it passed, exteriors "
    "included; so every English cell goes to the table of its name: unnamed exteriors share the table named by the "
    "empty text, exteriors of one region name share that name's table, and an index that means different references "
    "in cells of one name is a conflict and gets no row";

// Prints the report for people. Totals come from counts and the details below them from build, so
// the two must belong to the same run. Each list sits in its own block because the destructor of
// ReportSection prints the closing "... and N more" line; without the block that line would come
// out after later headings.
void writeText(std::ostream& out, const CellDatabaseBuild& build, const BuildCounts& counts, const std::string& output)
{
    // The en and fr members of pairs and stacks are positions in these two lists and must not be
    // mixed up.
    const auto& en = build.english.cells.cells;
    const auto& fr = build.french.cells.cells;
    out << "English edition " << build.english.path << ": " << counts.cellsEn << " cells, " << counts.referencesEn << " references\n";
    out << "French edition " << build.french.path << ": " << counts.cellsFr << " cells, " << counts.referencesFr << " references\n";
    out << "cells paired: " << build.pairing.pairs.size() << "\n";
    out << "  by grid: " << counts.byGrid << "\n";
    out << "  by identical name: " << counts.byName << "\n";
    out << "  through door destinations: " << counts.byDoor << "\n";
    out << "  by reference overlap: " << counts.byOverlap << "\n";
    // The heading is left out when there is nothing to tell, while the main totals are printed
    // even when they are zero.
    if (counts.unconfirmed > 0) {
        out << "  pairs no reference confirms, not written: " << counts.unconfirmed << "\n";
        ReportSection section(out);
        for (const auto& pair : build.pairing.unconfirmed)
            section.line("English " + describe(en[pair.en]) + " and French " + describe(fr[pair.fr]) + " (by " +
                         std::string(ruleName(pair.rule)) + ")");
    }
    out << "cells left unpaired: " << counts.unpairedCellsEn << " English, " << counts.unpairedCellsFr << " French\n";
    {
        ReportSection section(out);
        for (const auto& cell : build.pairing.unpairedEnglish)
            section.line("English " + describe(en[cell.cell]) + ": " + cell.reason);
        for (const auto& cell : build.pairing.unpairedFrench)
            section.line("French " + describe(fr[cell.cell]) + ": " + cell.reason);
    }
    // The total is the sum of the two rules printed below it, so a further rule would have to be
    // added here as well.
    out << "references paired: " << (counts.byPlacement + counts.byOrder) << "\n";
    out << "  by object ID and position: " << counts.byPlacement << "\n";
    out << "  by object ID in order of appearance: " << counts.byOrder << "\n";
    out << "references left unpaired: " << counts.unpairedReferencesEn << " English, " << counts.unpairedReferencesFr
        << " French (in unpaired cells included)\n";
    {
        // Lists only the references left over inside paired cells. Those of unpaired cells are in
        // the total above but not here, so this list can be shorter than the total even before it
        // is capped.
        ReportSection section(out);
        for (const auto& pair : build.pairing.pairs) {
            for (std::size_t r : pair.unpairedEn)
                section.line("English " + describe(en[pair.en]) + ": " + utf8(en[pair.en].references[r].id) + " index " +
                             std::to_string(en[pair.en].references[r].index()));
            for (std::size_t r : pair.unpairedFr)
                section.line("French " + describe(fr[pair.fr]) + ": " + utf8(fr[pair.fr].references[r].id) + " index " +
                             std::to_string(fr[pair.fr].references[r].index()));
        }
    }
    // Three figures that measure different things: the number of stacks, then the English and the
    // French references lying in them.
    out << "ambiguous stacks (one object at one place, nothing tells them apart; not written): " << counts.stacks << ", "
        << counts.stackedEn << " English and " << counts.stackedFr << " French references\n";
    {
        ReportSection section(out);
        for (const auto& pair : build.pairing.pairs)
            for (const auto& stack : pair.stacks)
                section.line(describe(en[pair.en]) + ": " + std::to_string(stack.en.size()) + " x " + utf8(stack.id) + " at " +
                             positionText(stack.position) + ", English indices " + indexList(en[pair.en], stack.en) +
                             ", French indices " + indexList(fr[pair.fr], stack.fr));
    }
    if (counts.foreignEn + counts.foreignFr > 0)
        out << "references of other masters, not paired: " << counts.foreignEn << " English, " << counts.foreignFr << " French\n";
    out << "conflicts (an English index without one certain French index; no row written): " << counts.conflicts << "\n";
    {
        ReportSection section(out);
        for (const auto& conflict : build.plan.conflicts) {
            // Hides the list of French cells of the same name inside this loop; here fr is the
            // text of the candidate indices.
            std::string fr;
            for (std::uint32_t index : conflict.fr)
                fr += (fr.empty() ? "" : ", ") + std::to_string(index);
            std::string text = "table \"" + conflict.table + "\": index " + std::to_string(conflict.en) + " -> " + fr;
            // Adds the references that share the index but have no certain partner. With French
            // indices 12 and 15 and one uncertain reference, index 7 reads "index 7 -> 12, 15, and
            // 1 reference of that index without a certain partner".
            if (conflict.uncertain > 0)
                text += ", and " + std::to_string(conflict.uncertain) + " reference" + (conflict.uncertain == 1 ? "" : "s") +
                        " of that index without a certain partner";
            section.line(text);
        }
    }
    if (!build.plan.skipped.empty()) {
        out << "tables not written: " << build.plan.skipped.size() << "\n";
        ReportSection section(out);
        for (const auto& table : build.plan.skipped)
            section.line("\"" + table.name + "\" (" + std::to_string(table.rows) + " rows): " + table.reason);
    }
    if (!build.plan.renamed.empty()) {
        out << "cells whose names the byte-level patch reads otherwise: " << build.plan.renamed.size() << "\n";
        ReportSection section(out);
        for (const auto& cell : build.plan.renamed)
            section.line("\"" + cell.recordName + "\" is looked up as \"" + cell.tableName + "\"");
    }
    out << "exterior cells: " << exteriorNote << "\n";
    out << "wrote " << counts.tables << " tables, " << counts.rows << " rows -> " << output << "\n";
}

// Describes one cell as a JSON object. The grid is given only for exteriors and the reason only
// when there is one, so a reader must treat both fields as optional.
std::string cellJson(const CellRecord& cell, const std::string& reason = {})
{
    JsonLine line;
    line.field("name", utf8(cell.name)).rawField("interior", cell.interior() ? "true" : "false");
    if (!cell.interior())
        line.rawField("grid", "[" + std::to_string(cell.gridX) + ", " + std::to_string(cell.gridY) + "]");
    // Counts only references whose master() is 0, which are the edition's own; those that belong
    // to other masters are reported apart. The comparison adds 1 or 0.
    std::int64_t own = 0;
    for (const auto& reference : cell.references)
        own += reference.master() == 0;
    line.field("references", own);
    if (!reason.empty())
        line.field("reason", reason);
    return line.str();
}

// The JSON counterpart of indexList, with the same rule: the positions must come from the very
// cell passed in.
std::string indicesJson(const CellRecord& cell, const std::vector<std::size_t>& references)
{
    std::vector<std::string> items;
    for (std::size_t r : references)
        items.push_back(std::to_string(cell.references[r].index()));
    return jsonArray(items);
}

// Builds the whole report as one JSON object, from the inside out: the lists first, then the
// objects for cells and references, and last the line that holds them. Unlike writeText it does
// not cap its lists, which is why the shortened text sections point to --json. Finished JSON goes
// in through rawField, plain values through field.
std::string writeJson(const CellDatabaseBuild& build, const BuildCounts& counts, const std::string& output)
{
    const auto& en = build.english.cells.cells;
    const auto& fr = build.french.cells.cells;
    // Turns the unsigned counts into the signed 64-bit type used for the numeric fields here.
    auto count = [](std::size_t n) { return std::int64_t(n); };

    JsonLine byRule;
    byRule.field("grid", count(counts.byGrid)).field("name", count(counts.byName)).field("door", count(counts.byDoor))
        .field("overlap", count(counts.byOverlap));
    // Unconfirmed pairs are kept out of the counts by rule as a list of their own, each naming the
    // rule that suggested it.
    std::vector<std::string> unconfirmed, unpairedEn, unpairedFr;
    for (const auto& pair : build.pairing.unconfirmed)
        unconfirmed.push_back(JsonLine()
                                  .rawField("english", cellJson(en[pair.en]))
                                  .rawField("french", cellJson(fr[pair.fr]))
                                  .field("rule", ruleName(pair.rule))
                                  .str());
    for (const auto& cell : build.pairing.unpairedEnglish)
        unpairedEn.push_back(cellJson(en[cell.cell], cell.reason));
    for (const auto& cell : build.pairing.unpairedFrench)
        unpairedFr.push_back(cellJson(fr[cell.cell], cell.reason));
    JsonLine cells;
    cells.field("english", count(counts.cellsEn)).field("french", count(counts.cellsFr)).rawField("paired", byRule.str())
        .rawField("unconfirmed", jsonArray(unconfirmed)).rawField("unpaired_english", jsonArray(unpairedEn))
        .rawField("unpaired_french", jsonArray(unpairedFr));

    // Gathers the details of paired cells only. The key names "unpaired_in_paired_cells_..." say
    // so, because the counts "unpaired_english" and "unpaired_french" beside them include the
    // references of unpaired cells too.
    std::vector<std::string> stacks, loneEn, loneFr;
    for (const auto& pair : build.pairing.pairs) {
        for (const auto& stack : pair.stacks) {
            std::string position = "[" + number(stack.position[0]) + ", " + number(stack.position[1]) + ", " + number(stack.position[2]) + "]";
            stacks.push_back(JsonLine()
                                 .field("cell", utf8(en[pair.en].name))
                                 .field("id", utf8(stack.id))
                                 .rawField("position", position)
                                 .rawField("english", indicesJson(en[pair.en], stack.en))
                                 .rawField("french", indicesJson(fr[pair.fr], stack.fr))
                                 .str());
        }
        for (std::size_t r : pair.unpairedEn)
            loneEn.push_back(JsonLine().field("cell", utf8(en[pair.en].name)).field("id", utf8(en[pair.en].references[r].id))
                                 .field("index", std::int64_t(en[pair.en].references[r].index())).str());
        for (std::size_t r : pair.unpairedFr)
            loneFr.push_back(JsonLine().field("cell", utf8(fr[pair.fr].name)).field("id", utf8(fr[pair.fr].references[r].id))
                                 .field("index", std::int64_t(fr[pair.fr].references[r].index())).str());
    }
    JsonLine references;
    references.field("english", count(counts.referencesEn)).field("french", count(counts.referencesFr))
        .field("by_placement", count(counts.byPlacement)).field("by_order", count(counts.byOrder))
        .field("unpaired_english", count(counts.unpairedReferencesEn)).field("unpaired_french", count(counts.unpairedReferencesFr))
        .rawField("unpaired_in_paired_cells_english", jsonArray(loneEn)).rawField("unpaired_in_paired_cells_french", jsonArray(loneFr))
        .rawField("stacks", jsonArray(stacks))
        .rawField("other_masters", JsonLine().field("english", count(counts.foreignEn)).field("french", count(counts.foreignFr)).str());

    std::vector<std::string> conflicts, skipped, renamed;
    for (const auto& conflict : build.plan.conflicts) {
        // The entries of conflict.cells are positions in the English cells, so they are looked up
        // in en; several cells can appear because cells of one name share a table.
        std::vector<std::string> frIndices, cellNames;
        for (std::uint32_t index : conflict.fr)
            frIndices.push_back(std::to_string(index));
        for (std::size_t cell : conflict.cells)
            cellNames.push_back(jsonString(describe(en[cell])));
        conflicts.push_back(JsonLine()
                                .field("table", conflict.table)
                                .field("en", std::int64_t(conflict.en))
                                .rawField("fr", jsonArray(frIndices))
                                .field("uncertain", count(conflict.uncertain))
                                .rawField("cells", jsonArray(cellNames))
                                .str());
    }
    for (const auto& table : build.plan.skipped)
        skipped.push_back(JsonLine().field("name", table.name).field("rows", count(table.rows)).field("reason", table.reason).str());
    for (const auto& cell : build.plan.renamed)
        renamed.push_back(JsonLine().field("cell", cell.recordName).field("table", cell.tableName).str());

    JsonLine line;
    line.field("english", build.english.path).field("french", build.french.path).field("output", output)
        .rawField("cells", cells.str()).rawField("references", references.str()).rawField("conflicts", jsonArray(conflicts))
        .field("tables", count(counts.tables)).field("rows", count(counts.rows)).rawField("skipped_tables", jsonArray(skipped))
        .rawField("renamed_cells", jsonArray(renamed)).field("exterior_tables", exteriorNote);
    return line.str();
}

} // namespace

// Converts text taken from the records, which is Latin-1, for output. Apply it once only:
// converting a second time would garble accented letters, since each byte of the UTF-8 form would
// be taken for a character.
std::string utf8(const std::string& latin1)
{
    return latin1ToUtf8(latin1);
}

// Names a cell for the reports. An interior is known by its name, an exterior by its grid, with
// the name added if it has one: exterior (3, -2) "Coast" or just exterior (3, -2).
std::string describe(const CellRecord& cell)
{
    if (cell.interior())
        return "\"" + utf8(cell.name) + "\"";
    std::string text = "exterior (" + std::to_string(cell.gridX) + ", " + std::to_string(cell.gridY) + ")";
    return cell.name.empty() ? text : text + " \"" + utf8(cell.name) + "\"";
}

std::string number(float value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Closes the list by telling how much was held back. If limit_ were 20, 23 calls of line() would
// print 20 lines and then "... and 3 more". The stream must still exist at this point, as the
// section writes to it on leaving its scope.
ReportSection::~ReportSection()
{
    if (shown_ > limit_)
        out_ << "    ... and " << (shown_ - limit_) << " more (see --json)\n";
}

void ReportSection::line(const std::string& text)
{
    // Counts the call even when the line is not printed; the destructor needs the full number to
    // work out the rest.
    if (shown_++ < limit_)
        out_ << "    " << text << "\n";
}

// The help text, printed to out on request and to err after a usage error. The options named here
// have to be kept in step with parse by hand.
std::string buildDbUsage()
{
    return "usage: quillmend-cli build-db --en ENGLISH.esm --fr FRENCH.esm -o FILE [--json]\n"
           "       quillmend-cli build-db --fr FRENCH.esm --plugin PLUGIN [--plugin PLUGIN...] -o FILE [--json]\n"
           "\n"
           "Derives the cell reference database from the English and the French edition of the same\n"
           "master: pairs their cells (exteriors by grid; interiors by identical name, then through door\n"
           "destinations, then by the overlap of their references) and the references in each pair, and\n"
           "writes one table per English cell name with the rows it is sure of. Reports what it paired,\n"
           "what it left unpaired and every conflict.\n"
           "\n"
           "With --plugin instead of --en, from the French edition alone: finds the references that the\n"
           "English-edition plugins take from the master in the French edition (exteriors by grid,\n"
           "interiors by their content and by the doors that lead there, references by object ID and\n"
           "place within 64 units, then by an object ID unique in the cell) and writes the rows it is\n"
           "sure of, with the English and French names of the interiors (for patch --french-names).\n"
           "\n"
           "options:\n"
           "  --en FILE          the English edition of the master\n"
           "  --fr FILE          the French edition of the master\n"
           "  --plugin FILE      an English-edition plugin (repeat for several; one database for all)\n"
           "  --master NAME      the master as the plugins list it (default: the French edition's file name)\n"
           "  -o, --output FILE  the database to write (replaced once complete)\n"
           "  --json             the report as one JSON object on stdout\n"
           "  -h, --help         show this help\n";
}

// Order matters here: usage errors and help end the run before any file is touched, then the kind
// of build is chosen, and only then are paths checked and editions read.
int runBuildDb(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    BuildArguments parsed;
    if (auto problem = parse(args, parsed)) {
        err << "quillmend-cli: error: " << *problem << "\n" << buildDbUsage();
        return 2;
    }
    if (parsed.help) {
        out << buildDbUsage();
        return 0;
    }
    // The values are matched to the fields of FrenchBuildArguments by position. Master and output
    // are both strings, so swapping them would still compile.
    if (!parsed.plugins.empty())
        return runFrenchBuild({parsed.french, parsed.plugins, parsed.master, parsed.output, parsed.json}, out, err);
    // Reports a failure in the format the user asked for: with --json an object on out, so that a
    // program reading it gets JSON in this case too, otherwise a message on err.
    auto fail = [&](const std::string& kind, const std::string& message) {
        if (parsed.json)
            out << JsonLine().field("error", kind).field("message", message).str() << "\n";
        else
            err << "quillmend-cli: error: " << message << "\n";
        return 1;
    };
    for (const auto& edition : {parsed.english, parsed.french}) {
        std::error_code ignored;
        // Compares the files themselves and not the spelling of the paths, so a relative path or a
        // link to an edition is caught as well. If the output does not exist yet the call yields
        // false, with the error left in ignored, and the build goes on.
        if (std::filesystem::equivalent(pathFromUtf8(edition), pathFromUtf8(parsed.output), ignored))
            return fail("write", "cannot write database " + parsed.output + ": it is the edition " + edition + " itself");
    }
    return reportingFailures(parsed.json, out, err, [&] {
        // C++ does not fix which of the two arguments is evaluated first, so if both editions are
        // damaged, either may be the one reported.
        CellDatabaseBuild build = planFromEditions(readEdition(parsed.english), readEdition(parsed.french));
        // Comes before the report because a failed write throws: the user then gets the error
        // alone, not a report that claims rows were written.
        writeCellDatabase(parsed.output, build.plan);
        BuildCounts counts = countsOf(build);
        if (parsed.json)
            out << writeJson(build, counts, parsed.output) << "\n";
        else
            writeText(out, build, counts, parsed.output);
        return 0;
    });
}

// Runs a build and turns its expected failures into a message and exit code 1; otherwise the
// build's own return value is passed on. Both kinds of build go through here, so their errors look
// alike. The build should print its report only after its last step that can throw, or the error
// would follow a partial report. Exceptions of other types are not caught here.
int reportingFailures(bool json, std::ostream& out, std::ostream& err, const std::function<int()>& build)
{
    auto fail = [&](const std::string& kind, const std::string& message) {
        if (json)
            out << JsonLine().field("error", kind).field("message", message).str() << "\n";
        else
            err << "quillmend-cli: error: " << message << "\n";
        return 1;
    };
    try {
        return build();
    } catch (const RecordError& error) {
        return fail("damaged", error.what());
    } catch (const PatchError& error) {
        // A PatchError brings its own kind, which becomes the "error" field; the other two types
        // have fixed kinds.
        return fail(std::string(kindName(error.kind())), error.what());
    } catch (const DatabaseWriteError& error) {
        return fail("write", error.what());
    }
}
