/*
 * Builds a complete plugin in memory, along with the reference tables and statistics that describe
 * it. Generator::run writes definitions first, then interior cells, sound generators and dialogue,
 * and then adds exterior cells until the target size is nearly reached; a filler book takes up the
 * rest. Kinds of records are collected in separate buffers and joined at the end, so the order of
 * building is not the order in the file. The steps share one random generator, so moving a call
 * changes what the later ones produce.
 */
#include "bench/plugin_gen.h"

#include "bench/gen_context.h"

#include <unordered_set>

// The world of the plugin: interior cells full of references, each with its table of master
// references, then exterior cells with their land; and the assembly of all records into one file
// of the target size.

namespace {

// The top byte of a reference index is the master position and the low three bytes are the number:
// 0x01000005 is reference 5 of the master. The plugin's own references keep the top byte zero.
constexpr std::uint32_t masterFlag = 1u << 24;    // master position 1: Morrowind.esm
constexpr std::uint32_t firstOwnIndex = 0x800000; // the plugin's own references, above the master's

// Must make the same substitution as firstName in bench/patch_expectation.cpp, or cells would not
// find their tables.
std::string tableName(std::string_view cellName)
{
    std::string name(cellName);
    std::replace(name.begin(), name.end(), '\'', '%');
    return name;
}

// SQLite compares table names ignoring the case of ASCII letters only.
std::string foldedName(std::string_view name)
{
    std::string folded(name);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return folded;
}

// Lowest byte first, as the index stands in FRMR, and without the master byte: 0x01012345 gives 45
// 23 01.
IndexBytes low3(std::uint32_t index)
{
    return {std::uint8_t(index), std::uint8_t(index >> 8), std::uint8_t(index >> 16)};
}

// Built records of one exterior cell: its CELL, its LAND and, for some, a PGRD.
struct ExteriorUnit {
    // Kept apart because run appends each to a different part of the file, or drops the whole unit
    // when it does not fit.
    std::vector<std::uint8_t> cell, land, grid;
    std::size_t records = 0;
    std::size_t references = 0;
    std::size_t size() const { return cell.size() + land.size() + grid.size(); }
};

// Good for one run only: run moves the result out and leaves the counters and used names as they
// are.
class Generator {
public:
    explicit Generator(const GenOptions& options) : g_(options) {}

    GeneratedPlugin run();

private:
    void header(RecordWriter& w, std::size_t records);
    std::vector<std::string> interiorNames(std::size_t count);
    std::uint32_t nextMasterIndex();
    void reference(RecordWriter& w, std::uint32_t index);
    void interiorCell(RecordWriter& w, const std::string& name, bool tabled, std::size_t references);
    ExteriorUnit exteriorUnit(int x, int y);

    GenContext g_;
    // Folded table names already taken, by towns as well as interiors.
    std::unordered_set<std::string> usedTables_;
    // Filled by interiorCell and written by run once all interiors are done.
    std::vector<PathGridSpot> pathGrids_;
    // The last number handed out, so the first reference gets at least 1; ownNext_ is instead the
    // next one to hand out.
    std::uint32_t masterNext_ = 0;
    std::uint32_t ownNext_ = firstOwnIndex;
    GeneratedPlugin result_;
};

// Called twice by run, first with a count of 0 just to measure the length, so the length must not
// depend on the count.
void Generator::header(RecordWriter& w, std::size_t records)
{
    w.begin("TES3");
    // The fields fill it exactly: 4 + 4 + 32 + 256 + 4 = 300.
    std::size_t at = w.sub("HEDR", 300);
    w.patchF32(at, 1.3f);
    w.patchU32(at + 4, 0); // a plugin, not a master
    w.fixedText(at + 8, "Quillmend bench", 32);
    w.fixedText(at + 40, "A generated landmass and interior overhaul.", 256);
    w.patchU32(at + 296, std::uint32_t(records));
    w.text("MAST", "Morrowind.esm");
    std::size_t data = w.sub("DATA", 8);
    w.patchU32(data, 79837557); // the master's size, as the editor records it
    w.end();
}

std::vector<std::string> Generator::interiorNames(std::size_t count)
{
    using Style = TextMaker::CellStyle;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        // The first two show an apostrophe and an accented letter even in the smallest plugin.
        Style style = i == 0 ? Style::apostrophe : i == 1 ? Style::accented : Style::any;
        for (int attempt = 0;; ++attempt) {
            std::string name = g_.text.interiorCellName(style);
            // After 21 failed tries the cell's position is appended, so that the loop ends even
            // when the name supply runs short.
            if (attempt > 20)
                name += " " + std::to_string(i);
            // The insertion tests and reserves the name in one step. Folding matters because two
            // names that differ only in case would be the same table to SQLite.
            if (usedTables_.insert(foldedName(tableName(name))).second) {
                names.push_back(std::move(name));
                break;
            }
        }
    }
    return names;
}

// Strictly increasing over the whole plugin, so no master number is used twice, whether by a row
// or by a reference.
std::uint32_t Generator::nextMasterIndex()
{
    masterNext_ += 1 + (g_.rng.chance(0.1) ? std::uint32_t(g_.rng.range(1, 3)) : 0); // deleted ones leave gaps
    return masterNext_;
}

void Generator::reference(RecordWriter& w, std::uint32_t index)
{
    w.subU32("FRMR", index);
    // One draw selects the kind: 70% statics, 8% items, 6% containers, 4% doors, 6% lights, 4%
    // actors and 2% deleted references.
    double kind = g_.rng.uniform();
    bool useOwn = g_.rng.chance(0.5);
    // Falls back to an invented ID when the pool is empty, so pick is not called on an empty pool
    // here.
    auto id = [&](const std::vector<std::string>& pool) {
        return useOwn && !pool.empty() ? std::string(g_.pick(pool)) : g_.text.objectId();
    };
    if (kind < 0.70) {
        w.text("NAME", id(g_.staticIds));
        if (g_.rng.chance(0.2))
            w.subF32("XSCL", float(g_.rng.real(0.5, 2.0)));
    } else if (kind < 0.78) {
        w.text("NAME", id(g_.itemIds));
        if (g_.rng.chance(0.4))
            w.text("ANAM", g_.actorIds.empty() ? "fargoth" : g_.pick(g_.actorIds));
        if (g_.rng.chance(0.3))
            w.subU32("NAM9", std::uint32_t(g_.rng.range(1, 25)));
    } else if (kind < 0.84) {
        w.text("NAME", g_.containerIds.empty() ? g_.text.objectId() : std::string(g_.pick(g_.containerIds)));
        if (g_.rng.chance(0.3))
            w.text("ANAM", g_.actorIds.empty() ? "fargoth" : g_.pick(g_.actorIds));
        if (g_.rng.chance(0.2))
            w.subU32("FLTV", std::uint32_t(g_.rng.range(1, 100)));
        if (g_.rng.chance(0.05))
            w.text("KNAM", "key_" + g_.text.personId(g_.text.personName()));
    } else if (kind < 0.88) {
        w.text("NAME", id(g_.doorIds));
        if (g_.rng.chance(0.6)) {
            std::size_t at = w.sub("DODT", 24);
            for (int k = 0; k < 6; ++k)
                w.patchF32(at + 4 * k, float(g_.rng.real(-4000, 4000)));
            // run sets the interior names before it writes any cell, so a door can lead to a cell
            // that comes later in the file.
            if (!g_.interiors.empty() && g_.rng.chance(0.8))
                w.text("DNAM", g_.pick(g_.interiors));
        }
        if (g_.rng.chance(0.15))
            w.subU32("FLTV", std::uint32_t(g_.rng.range(1, 100)));
    } else if (kind < 0.94) {
        w.text("NAME", id(g_.lightIds));
        if (g_.rng.chance(0.3))
            w.subF32("XSCL", float(g_.rng.real(0.5, 1.5)));
    } else if (kind < 0.98) {
        w.text("NAME", g_.actorIds.empty() ? g_.text.creatureId() : std::string(g_.pick(g_.actorIds)));
    } else {
        w.text("NAME", id(g_.staticIds));
        w.subU32("DELE", 0);
    }
    // Ends each kind of reference, deleted ones included: a position, then a rotation about the
    // last axis only, up to a full turn.
    std::size_t at = w.sub("DATA", 24);
    for (int k = 0; k < 3; ++k)
        w.patchF32(at + 4 * k, float(g_.rng.real(-4000, 4000)));
    w.patchF32(at + 12, 0);
    w.patchF32(at + 16, 0);
    w.patchF32(at + 20, float(g_.rng.real(0, 6.2831853)));
}

void Generator::interiorCell(RecordWriter& w, const std::string& name, bool tabled, std::size_t references)
{
    w.begin("CELL");
    w.text("NAME", name);
    bool water = g_.rng.chance(0.3);
    std::size_t data = w.sub("DATA", 12);
    // The 0x02 bit and the WHGT subrecord depend on the same draw, so a water height appears only
    // in cells flagged for it.
    w.patchU32(data, 0x01 | (water ? 0x02 : 0) | (g_.rng.chance(0.3) ? 0x04 : 0));
    if (water)
        w.subF32("WHGT", float(g_.rng.range(-500, 200)));
    std::size_t ambient = w.sub("AMBI", 16);
    // The mask keeps each colour byte below 128 and the fourth byte zero.
    for (int k = 0; k < 3; ++k)
        w.patchU32(ambient + 4 * k, std::uint32_t(g_.rng.next() & 0x7F7F7F));
    w.patchF32(ambient + 12, float(g_.rng.real(0, 1)));
    w.subU32("NAM0", std::uint32_t(references));

    CellTable table{tableName(name), {}};
    // One shift serves the whole cell and is never zero.
    std::int64_t shift = g_.rng.range(1, 1500) * (g_.rng.chance(0.5) ? 1 : -1);
    auto addRow = [&](std::uint32_t index) {
        std::int64_t french = std::int64_t(index) + shift;
        // Turns the shift round when the number would leave the three-byte range: index 100 with
        // shift -400 would give -300, so it becomes 500.
        if (french <= 0 || french >= std::int64_t(masterFlag))
            french = std::int64_t(index) - shift;
        if (g_.rng.chance(0.05))
            french = index; // a reference the French edition numbers the same
        table.rows.push_back({low3(index), low3(std::uint32_t(french))});
    };
    // Repeating with chance p gives p / (1 - p) extra rows on average, which this p turns into
    // extraRows: for 3, p is 0.75.
    double extraChance = g_.options.extraRows / (1 + g_.options.extraRows);
    for (std::size_t i = 0; i < references; ++i) {
        if (tabled && g_.rng.chance(g_.options.coverage)) {
            // Extra rows use up numbers that no reference in the plugin carries, so they lengthen
            // the table without ever being found.
            while (g_.rng.chance(extraChance))
                addRow(nextMasterIndex());
            std::uint32_t index = nextMasterIndex();
            addRow(index);
            reference(w, masterFlag | index);
        } else {
            // Cells without a table contain only the plugin's own references.
            reference(w, ownNext_++);
        }
    }
    w.end();
    result_.stats.references += references;
    ++result_.stats.interiorCells;
    if (tabled) {
        result_.stats.rows += table.rows.size();
        result_.tables.push_back(std::move(table));
    }
    if (g_.rng.chance(0.4))
        pathGrids_.push_back({name, 0, 0});
}

// Leaves the statistics to run, because the last unit built is thrown away. The numbers that unit
// took are not reused and merely leave a gap.
ExteriorUnit Generator::exteriorUnit(int x, int y)
{
    ExteriorUnit unit;
    RecordWriter cell(unit.cell), landWriter(unit.land), grid(unit.grid);
    std::string name = g_.rng.chance(0.3) ? std::string(g_.text.town()) : "";
    cell.begin("CELL");
    cell.text("NAME", name);
    std::size_t data = cell.sub("DATA", 12);
    cell.patchU32(data, g_.rng.chance(0.5) ? 0x02 : 0x00);
    cell.patchU32(data + 4, std::uint32_t(x));
    cell.patchU32(data + 8, std::uint32_t(y));
    cell.text("RGNN", g_.text.region());
    cell.subU32("NAM5", std::uint32_t(g_.rng.next() & 0xFFFFFF));
    unit.references = std::min<std::size_t>(400, 10 + std::size_t(g_.rng.exponential(33.5)));
    cell.subU32("NAM0", std::uint32_t(unit.references));
    for (std::size_t i = 0; i < unit.references; ++i)
        reference(cell, g_.rng.chance(0.6) ? masterFlag | nextMasterIndex() : ownNext_++);
    cell.end();
    writeLand(g_, landWriter, x, y);
    if (g_.rng.chance(0.3))
        writePathGrid(g_, grid, {name, x, y});
    unit.records = cell.records() + landWriter.records() + grid.records();
    return unit;
}

GeneratedPlugin Generator::run()
{
    const auto target = std::size_t(std::llround(g_.options.sizeMib * 1024 * 1024));
    // An exterior cell named like an interior would otherwise have its references looked up in
    // that interior's table.
    for (auto town : TextMaker::towns()) // exterior cells take town names; no interior does
        usedTables_.insert(foldedName(tableName(town)));

    std::vector<std::uint8_t> definitionBytes, interiorBytes, exteriorBytes, landBytes, gridBytes, dialogueBytes;
    RecordWriter defs(definitionBytes), inner(interiorBytes), dialog(dialogueBytes), grids(gridBytes);
    writeDefinitions(g_, defs);

    std::size_t tabled = g_.count(2090), untabled = g_.count(110);
    g_.interiors = interiorNames(tabled + untabled);
    struct Interior {
        std::string name;
        bool tabled;
        std::size_t references;
    };
    std::vector<Interior> cells;
    for (std::size_t i = 0; i < g_.interiors.size(); ++i) {
        // Reference counts spread as an exponential's quantiles, so that the total hardly varies.
        bool hasTable = i < tabled;
        // The half step keeps the quantile below 1 and the logarithm finite. With four tabled
        // cells the first quantile is 0.125, giving 15 + 13 = 28 references, and the last is
        // 0.875, giving 220.
        double quantile = (double(hasTable ? i : i - tabled) + 0.5) / double(hasTable ? tabled : untabled);
        auto references = std::min<std::size_t>(900, 15 + std::size_t(-std::log(1 - quantile) * 98.7));
        cells.push_back({g_.interiors[i], hasTable, references});
    }
    // Shuffles the cells, which are otherwise sorted by table and then by growing size.
    for (std::size_t i = cells.size(); i > 1; --i)
        std::swap(cells[i - 1], cells[g_.rng.next() % i]);
    for (const auto& cell : cells)
        interiorCell(inner, cell.name, cell.tabled, cell.references);
    for (const auto& spot : pathGrids_)
        writePathGrid(g_, grids, spot);
    writeSoundGenerators(g_, dialog);
    writeDialogue(g_, dialog);

    std::vector<std::uint8_t> headerBytes;
    RecordWriter head(headerBytes);
    header(head, 0);
    // The filler book that meets the target size exactly needs room for its subrecords.
    constexpr std::size_t fillerRoom = 512;
    std::size_t total = headerBytes.size() + definitionBytes.size() + interiorBytes.size() + gridBytes.size() +
                        dialogueBytes.size();
    // Exterior records are added in the loop below, since their bytes are copied in without
    // passing through these writers.
    std::size_t records = defs.records() + inner.records() + grids.records() + dialog.records();

    // Only an estimate to shape the map as a rough square; the real number of cells follows from
    // their sizes. The comparison also keeps the unsigned subtraction from wrapping.
    std::size_t expected = total + fillerRoom < target ? (target - total - fillerRoom) / 34000 + 1 : 1;
    int side = int(std::ceil(std::sqrt(double(expected))));
    for (int k = 0;; ++k) {
        // Fills rows around the origin: 10 expected cells give side 4, and k = 5 lands on (-1,
        // -1). Beyond side * side cells the rows simply continue.
        ExteriorUnit unit = exteriorUnit(k % side - side / 2, k / side - side / 2);
        // The first cell is kept even if it exceeds the target; in that case no filler book
        // follows.
        if (k > 0 && total + unit.size() + fillerRoom > target)
            break; // the last cell of the file stays an exterior one
        exteriorBytes.insert(exteriorBytes.end(), unit.cell.begin(), unit.cell.end());
        landBytes.insert(landBytes.end(), unit.land.begin(), unit.land.end());
        gridBytes.insert(gridBytes.end(), unit.grid.begin(), unit.grid.end());
        total += unit.size();
        records += unit.records;
        result_.stats.references += unit.references;
        ++result_.stats.exteriorCells;
    }

    std::vector<std::uint8_t> fillerBytes;
    if (total + fillerRoom <= target) {
        RecordWriter filler(fillerBytes);
        // Drawn once and used for both books below, so that their overhead is equal.
        std::string id = "bk_" + g_.text.personId(g_.text.personName());
        std::string title = g_.text.personName();
        writeBook(g_, filler, id, title, "");
        // The book with empty text measures the overhead: with 10000 bytes left and 200 of
        // overhead the text gets 9800. This relies on writeBook growing by one byte per character.
        std::size_t textLength = target - total - fillerBytes.size();
        fillerBytes.clear();
        RecordWriter exact(fillerBytes);
        writeBook(g_, exact, id, title, g_.text.bookText(textLength));
        records += 1;
        total += fillerBytes.size();
    }

    headerBytes.clear();
    RecordWriter finalHead(headerBytes);
    // Same length as the header measured earlier, so the total still holds.
    header(finalHead, records);
    auto& out = result_.bytes;
    out.reserve(total);
    // This list sets the order in the file; the header has to stay first.
    for (const auto* part : {&headerBytes, &definitionBytes, &fillerBytes, &interiorBytes, &exteriorBytes, &landBytes,
                             &gridBytes, &dialogueBytes})
        out.insert(out.end(), part->begin(), part->end());
    result_.stats.records = records;
    // A member is not moved implicitly on return, so without std::move the whole plugin would be
    // copied.
    return std::move(result_);
}

} // namespace

// A fresh Generator for each call, so no names or reference numbers carry over.
GeneratedPlugin generatePlugin(const GenOptions& options)
{
    return Generator(options).run();
}
