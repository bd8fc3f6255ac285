#include "testing/synthetic_pair.h"

#include "cli/builders/cell_names.h"
#include "testing/synthetic_random.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace {

using Random = SyntheticRandom;

struct ObjectKind {
    const char* id;
    const char* type;
    const char* english;
    const char* french;
};

constexpr std::array<ObjectKind, 12> objects{{
    {"contain_barrel_01", "CONT", "Barrel", "Tonneau"},
    {"flora_kelp_01", "STAT", "Kelp", "Varech"},
    {"furn_com_chair_01", "STAT", "Chair", "Chaise"},
    {"furn_de_table_01", "STAT", "Table", "Table"},
    {"gold_001", "MISC", "Gold", "Or"},
    {"ingred_bread_01", "INGR", "Bread", "Pain"},
    {"light_com_candle_06", "LIGH", "Candle", "Bougie"},
    {"misc_com_bottle_01", "MISC", "Bottle", "Bouteille"},
    {"misc_com_wood_cup_01", "MISC", "Wooden Cup", "Chope en bois"},
    {"terrain_rock_bc_05", "STAT", "Rock", "Rocher"},
    {"ex_common_house_01", "STAT", "House", "Maison"},
    {"door_com_01", "DOOR", "Door", "Porte"},
}};
constexpr std::size_t doorKind = 11;
constexpr std::size_t goldKind = 4;
constexpr std::size_t bottleKind = 7;

struct Ref {
    std::string id;
    std::array<float, 3> position{};
    std::array<float, 3> rotation{};
    ByteVector extra;                   // the same in both editions
    int door = -1;                      // destination interior, or -2 for a door out to the exterior
    std::array<float, 3> doorTarget{};
    bool shiftedInFrench = false;       // the French edition has it a few units away
    bool ambiguous = false;
    std::uint32_t en = 0;
    std::uint32_t fr = 0;
};

struct Cell {
    std::string en;
    std::string fr;
    bool interior = false;
    int x = 0;
    int y = 0;
    std::vector<Ref> persistent;        // doors, before NAM0
    std::vector<Ref> temporary;
    std::vector<std::size_t> frenchOrder; // of the temporary references in the French file
};

// One copy of the world. Indices of cells below refer to this order.
constexpr std::size_t worldSize = 16;

std::vector<Cell> worldCopy()
{
    auto exterior = [](const char* en, const char* fr, int x, int y) { return Cell{en, fr, false, x, y, {}, {}, {}}; };
    auto interior = [](const char* en, const char* fr) { return Cell{en, fr, true, 0, 0, {}, {}, {}}; };
    return {
        exterior("", "", 0, 0),                                                                        // 0
        exterior("", "", 1, 0),                                                                        // 1
        exterior("Bitter Coast Region", "R\xe9gion de la C\xf4te d'Amertume", 0, 1),                   // 2
        exterior("Bitter Coast Region", "R\xe9gion de la C\xf4te d'Amertume", 1, 1),                   // 3
        exterior("Seyda Neen", "Seyda Neen", -1, 2),                                                   // 4
        exterior("Ascadian Isles Region", "R\xe9gion des \xceles Ascadiennes", 2, -1),                 // 5
        interior("Seyda Neen, Census and Excise Office", "Seyda Neen, Bureau du recensement et des imp\xf4ts"), // 6
        interior("Arrille's Tradehouse", "Comptoir d'Arrille"),                                        // 7
        interior("Arrille's Tradehouse, Upstairs", "Comptoir d'Arrille, \xe9tage"),                    // 8
        interior("Addamasartus", "Addamasartus"),                                                      // 9
        interior("Smugglers' Den", "Repaire des contrebandiers"),                                      // 10
        interior("Abandoned Shack", "Cabane abandonn\xe9" "e"),                                        // 11
        interior("Abandoned Shack", "Cabane abandonn\xe9" "e"),                                        // 12
        interior("Old Mill", "Vieux moulin"),                                                          // 13
        interior("Gnisis, Caf\xe9 d'Ald", "Gnisis, le caf\xe9 d'Ald"),                                 // 14
        interior("Ald'ruhn, Guild of Mages", "Ald'ruhn, Guilde des mages"),                            // 15
    };
}

std::vector<Cell> worldCells(std::size_t copies)
{
    std::vector<Cell> cells;
    for (std::size_t k = 0; k < copies; ++k) {
        for (Cell cell : worldCopy()) {
            if (k > 0) {
                std::string suffix = " " + std::to_string(k);
                if (cell.interior || !cell.en.empty()) {
                    cell.en += suffix;
                    cell.fr += suffix;
                }
                cell.x += int(100 * k);
            }
            cells.push_back(cell);
        }
    }
    return cells;
}

// Doors: from cell, to interior (or -2, out to the exterior).
constexpr std::array<std::pair<int, int>, 10> doors{{
    {4, 6}, {4, 7}, {7, 8}, {9, 10}, {0, 11}, {1, 12}, {5, 15}, {2, 9}, {6, -2}, {15, -2},
}};

ByteVector textData(const std::string& text)
{
    ByteVector data = textBytes(text);
    data.push_back(0);
    return data;
}

ByteVector floatsData(const std::array<float, 3>& a, const std::array<float, 3>& b)
{
    ByteVector data;
    for (float value : a)
        append(data, leFloat(value));
    for (float value : b)
        append(data, leFloat(value));
    return data;
}

Ref randomRef(Random& random, bool interior)
{
    Ref ref;
    std::size_t kind = std::size_t(random.range(0, int(objects.size()) - 2)); // any but the door
    ref.id = objects[kind].id;
    int extent = interior ? 1500 : 4000;
    ref.position = {random.halves(-extent, extent), random.halves(-extent, extent), random.halves(0, 600)};
    ref.rotation = {0, 0, random.quarters(6)};
    if (kind == goldKind)
        ref.extra = subrecordBytes("NAM9", le32(std::uint32_t(random.range(2, 50))));
    else if (ref.id == std::string("flora_kelp_01"))
        ref.extra = subrecordBytes("XSCL", leFloat(1.25f));
    return ref;
}

// Fills one copy of the world, whose cells begin at `all[base]`.
void buildCopy(std::vector<Cell>& all, std::size_t base, Random& random, const SyntheticOptions& options)
{
    Cell* cells = all.data() + base;
    for (auto [from, to] : doors) {
        Ref ref;
        ref.id = objects[doorKind].id;
        ref.position = {random.halves(-800, 800), random.halves(-800, 800), random.halves(0, 200)};
        ref.rotation = {0, 0, random.quarters(6)};
        ref.door = to < 0 ? to : int(base) + to;
        ref.doorTarget = {random.halves(-500, 500), random.halves(-500, 500), random.halves(0, 100)};
        cells[std::size_t(from)].persistent.push_back(ref);
    }
    for (std::size_t c = 0; c < worldSize; ++c) {
        Cell& cell = cells[c];
        int count = random.range(8, 16);
        for (int i = 0; i < count; ++i)
            cell.temporary.push_back(randomRef(random, cell.interior));
    }
    // A stack of gold at one place, told apart by the counts.
    Ref gold = randomRef(random, true);
    gold.id = objects[goldKind].id;
    for (std::uint32_t amount : {5u, 10u, 25u}) {
        gold.extra = subrecordBytes("NAM9", le32(amount));
        cells[13].temporary.push_back(gold);
    }
    if (options.ambiguousStack) {
        Ref bottle = randomRef(random, true);
        bottle.id = objects[bottleKind].id;
        bottle.extra.clear();
        bottle.ambiguous = true;
        for (int i = 0; i < 3; ++i)
            cells[7].temporary.insert(cells[7].temporary.begin() + 2, bottle);
    }
    // A few references the French edition has elsewhere: paired by order of appearance.
    for (std::size_t c : {0u, 7u, 10u, 14u}) {
        auto& refs = cells[c].temporary;
        for (int n = 0; n < 2; ++n) {
            Ref& ref = refs[std::size_t(random.range(0, int(refs.size()) - 1))];
            if (!ref.ambiguous && ref.id != std::string("gold_001"))
                ref.shiftedInFrench = true;
        }
    }
    // The French file lists the temporary references of a cell in another order; references that are
    // found only by their order of appearance keep theirs.
    for (std::size_t c = 0; c < worldSize; ++c) {
        Cell& cell = cells[c];
        std::vector<std::size_t> order(cell.temporary.size());
        std::iota(order.begin(), order.end(), 0);
        for (std::size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[std::size_t(random.range(0, int(i) - 1))]);
        std::map<std::string, std::vector<std::size_t>> slots; // id -> positions in the French order
        for (std::size_t at = 0; at < order.size(); ++at)
            if (cell.temporary[order[at]].shiftedInFrench)
                slots[cell.temporary[order[at]].id].push_back(at);
        for (auto& [id, positions] : slots) {
            std::vector<std::size_t> refs;
            for (std::size_t r = 0; r < cell.temporary.size(); ++r)
                if (cell.temporary[r].shiftedInFrench && cell.temporary[r].id == id)
                    refs.push_back(r);
            for (std::size_t k = 0; k < positions.size(); ++k)
                order[positions[k]] = refs[k];
        }
        cell.frenchOrder = order;
    }
}

void build(std::vector<Cell>& cells, Random& random, const SyntheticOptions& options)
{
    for (std::size_t base = 0; base < cells.size(); base += worldSize)
        buildCopy(cells, base, random, options);
}

std::vector<std::size_t> englishFileOrder(const std::vector<Cell>& cells)
{
    std::vector<std::size_t> order(cells.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Cell &p = cells[a], &q = cells[b];
        if (p.interior != q.interior)
            return p.interior;
        if (p.interior)
            return p.en < q.en;
        return std::pair(p.x, p.y) < std::pair(q.x, q.y);
    });
    return order;
}

std::vector<std::size_t> frenchFileOrder(const std::vector<Cell>& cells)
{
    std::vector<std::size_t> order(cells.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Cell &p = cells[a], &q = cells[b];
        if (p.interior != q.interior)
            return !p.interior;
        if (p.interior)
            return p.fr < q.fr;
        return std::pair(p.y, p.x) < std::pair(q.y, q.x);
    });
    return order;
}

// Numbers every reference in file order; each cell starts at the next multiple of `step`, so the
// indices use more than one byte.
void number(std::vector<Cell>& cells, const std::vector<std::size_t>& fileOrder, bool french)
{
    std::uint32_t next = french ? 1 : 0x010000;
    std::uint32_t step = french ? 700 : 512;
    for (std::size_t c : fileOrder) {
        Cell& cell = cells[c];
        for (Ref& ref : cell.persistent)
            (french ? ref.fr : ref.en) = next++;
        if (french)
            for (std::size_t r : cell.frenchOrder)
                cell.temporary[r].fr = next++;
        else
            for (Ref& ref : cell.temporary)
                ref.en = next++;
        next = (next / step + 1) * step;
    }
}

ByteVector referenceData(const Ref& ref, bool french)
{
    std::array<float, 3> position = ref.position;
    if (french && ref.shiftedInFrench)
        position[0] += 3.5f;
    return floatsData(position, ref.rotation);
}

void addMasterReference(RecordBuilder& record, const std::vector<Cell>& cells, const Ref& ref, bool french)
{
    record.u32("FRMR", french ? ref.fr : ref.en);
    record.text("NAME", ref.id);
    record.bytes(ref.extra);
    if (ref.door != -1) {
        record.raw("DODT", floatsData(ref.doorTarget, {0, 0, 0}));
        if (ref.door >= 0) {
            const Cell& target = cells[std::size_t(ref.door)];
            record.raw("DNAM", textData(french ? target.fr : target.en));
        }
    }
    record.raw("DATA", referenceData(ref, french));
}

ByteVector master(const std::vector<Cell>& cells, const std::vector<std::size_t>& fileOrder, bool french)
{
    std::vector<ByteVector> records;
    for (const ObjectKind& kind : objects)
        records.push_back(RecordBuilder(kind.type)
                              .text("NAME", kind.id)
                              .text("MODL", std::string("m\\") + kind.id + ".nif")
                              .text("FNAM", french ? kind.french : kind.english)
                              .build());
    for (std::size_t c : fileOrder) {
        const Cell& cell = cells[c];
        RecordBuilder record("CELL");
        record.text("NAME", french ? cell.fr : cell.en).raw("DATA", cellData(cell.interior, cell.x, cell.y));
        if (!cell.interior && !cell.en.empty())
            record.text("RGNN", cell.en == "Seyda Neen" ? "bitter coast region" : "region_" + std::to_string(c));
        for (const Ref& ref : cell.persistent)
            addMasterReference(record, cells, ref, french);
        record.u32("NAM0", std::uint32_t(cell.temporary.size()));
        if (french)
            for (std::size_t r : cell.frenchOrder)
                addMasterReference(record, cells, cell.temporary[r], true);
        else
            for (const Ref& ref : cell.temporary)
                addMasterReference(record, cells, ref, false);
        records.push_back(record.build());
    }
    ByteVector file = headerRecord(1, "Quillmend", french ? "Le monde synth\xe9tique, \xe9" "dition fran\xe7" "aise."
                                                       : "The synthetic world, English edition.",
                                   std::uint32_t(records.size()));
    for (const auto& record : records)
        append(file, record);
    return file;
}

// Plugins are built three times: against the English numbering, against the French one, and
// against the French one with the interiors under their French names.
struct PluginEdit {
    std::size_t cell;
    std::vector<std::size_t> modified;  // temporary references moved up a little
    std::size_t deleted = SIZE_MAX;     // a temporary reference deleted
    bool deletedWithPlace = false;      // ... written whole, its DATA before DELE, or else FRMR, NAME and DELE only
    bool ownReference = false;          // a reference of the plugin's own (master byte 0)
    bool ownCollides = false;           // ... whose index equals an English index of the cell
    bool moved = false;                 // a reference moved into the next cell (MVRF + CNDT)
    bool secondMaster = false;          // a reference of Tribunal.esm whose index has a row
    std::vector<std::size_t> doors = {}; // persistent references (the doors) moved up a little
    int ownDoorTo = -1;                 // a door of the plugin's own to this interior (a world index)
    bool pathGrid = false;              // a PGRD record after the cell
};

enum class Numbering { english, french, frenchNames };

// A path grid of two points, named as its cell.
ByteVector pathGridRecord(const Cell& cell, const std::string& name)
{
    ByteVector data = joined(le32(std::uint32_t(cell.interior ? 0 : cell.x)), le32(std::uint32_t(cell.interior ? 0 : cell.y)));
    append(data, {0x00, 0x04, 0x02, 0x00}); // granularity 1024, two points
    ByteVector points;
    for (std::int32_t x : {-64, 64}) {
        append(points, joined(le32(std::uint32_t(x)), le32(16)));
        append(points, joined(le32(0), {0x01, 0x01, 0x00, 0x00}));
    }
    return RecordBuilder("PGRD").raw("DATA", data).text("NAME", name).raw("PGRP", points).raw("PGRC", joined(le32(1), le32(0))).build();
}

// A script and a dialogue result that send the player into an interior by its name: the script's
// texts a renaming of interiors reports and leaves as they are, the result's quoted name it renames.
std::vector<ByteVector> scriptRecords(const std::string& scriptCell, const std::string& resultCell)
{
    std::string text = "Begin demo_travel\r\n\tif ( GetJournalIndex demo_q >= 10 )\r\n\t\tPositionCell 12 -40 8 0 \"" +
                       scriptCell + "\"\r\n\tendif\r\nEnd demo_travel\r\n";
    ByteVector header = textBytes("demo_travel");
    header.resize(32, 0);
    for (std::uint32_t value : {0u, 0u, 0u, std::uint32_t(scriptCell.size() + 20), 0u})
        append(header, le32(value));
    // The compiled form holds the cell's name too, after its length byte.
    ByteVector compiled{0x06, 0x01, 0x00, 0x00, std::uint8_t(scriptCell.size())};
    append(compiled, textBytes(scriptCell));
    append(compiled, ByteVector(15, 0));
    ByteVector info = le32(0);
    append(info, le32(0));
    append(info, {0xFF, 0x00, 0xFF, 0x00});
    return {
        RecordBuilder("SCPT").raw("SCHD", header).raw("SCDT", compiled).raw("SCTX", textBytes(text)).build(),
        RecordBuilder("DIAL").text("NAME", "demo topic").raw("DATA", {0x00}).build(),
        RecordBuilder("INFO")
            .text("INAM", "demo_info_1")
            .text("PNAM", "")
            .text("NNAM", "")
            .raw("DATA", info)
            .raw("NAME", textBytes("Follow me."))
            .raw("BNAM", textBytes("PositionCell 0 0 0 0 \"" + resultCell + "\""))
            .build(),
    };
}

struct PluginShape {
    const char* description;
    bool secondMasterListed = false;
    std::vector<std::string> scriptCells = {}; // interiors named by a script and a dialogue result
};

ByteVector plugin(const std::vector<Cell>& cells, const std::vector<PluginEdit>& edits, const PluginShape& shape,
                  std::uint64_t masterSize, Numbering numbering)
{
    const bool french = numbering != Numbering::english;
    auto nameOf = [&](const Cell& cell) { return numbering == Numbering::frenchNames && cell.interior ? cell.fr : cell.en; };
    std::vector<ByteVector> records;
    records.push_back(RecordBuilder("MISC")
                          .text("NAME", "misc_demo_token")
                          .text("MODL", "m\\misc_demo_token.nif")
                          .text("FNAM", "Demo token")
                          .build());
    std::uint32_t own = 1;
    auto index = [&](const Ref& ref) { return 0x01000000u | (french ? ref.fr : ref.en); };
    for (const PluginEdit& edit : edits) {
        const Cell& cell = cells[edit.cell];
        RecordBuilder record("CELL");
        record.text("NAME", nameOf(cell)).raw("DATA", cellData(cell.interior, cell.x, cell.y));
        for (std::size_t d : edit.doors) {
            const Ref& ref = cell.persistent[d];
            std::array<float, 3> position = ref.position;
            position[2] += 16;
            record.u32("FRMR", index(ref)).text("NAME", ref.id).bytes(ref.extra);
            record.raw("DODT", floatsData(ref.doorTarget, {0, 0, 0}));
            if (ref.door >= 0)
                record.text("DNAM", nameOf(cells[std::size_t(ref.door)]));
            record.raw("DATA", floatsData(position, ref.rotation));
        }
        if (edit.ownDoorTo >= 0) {
            record.u32("FRMR", own++).text("NAME", objects[doorKind].id);
            record.raw("DODT", floatsData({32, -48, 0}, {0, 0, 0})).text("DNAM", nameOf(cells[std::size_t(edit.ownDoorTo)]));
            record.raw("DATA", floatsData({-96, 200, 0}, {0, 0, 1.5f}));
        }
        std::size_t count = edit.modified.size() + (edit.deleted != SIZE_MAX) + edit.moved + edit.secondMaster + edit.ownReference;
        record.u32("NAM0", std::uint32_t(count));
        for (std::size_t r : edit.modified) {
            const Ref& ref = cell.temporary[r];
            std::array<float, 3> position = ref.position;
            position[2] += 16;
            record.u32("FRMR", index(ref)).text("NAME", ref.id).bytes(ref.extra).raw("DATA", floatsData(position, ref.rotation));
        }
        if (edit.deleted != SIZE_MAX) {
            const Ref& ref = cell.temporary[edit.deleted];
            record.u32("FRMR", index(ref)).text("NAME", ref.id);
            if (edit.deletedWithPlace)
                record.bytes(ref.extra).raw("DATA", floatsData(ref.position, ref.rotation));
            record.u32("DELE", 0);
        }
        if (edit.moved) {
            const Ref& ref = cell.temporary[0];
            record.u32("MVRF", index(ref)).raw("CNDT", joined(le32(std::uint32_t(cell.x + 1)), le32(std::uint32_t(cell.y))));
            std::array<float, 3> position = ref.position;
            position[0] += 8192;
            record.u32("FRMR", index(ref)).text("NAME", ref.id).bytes(ref.extra).raw("DATA", floatsData(position, ref.rotation));
        }
        if (edit.secondMaster) {
            const Ref& ref = cell.temporary[1];
            record.u32("FRMR", 0x02000000u | ref.en).text("NAME", "tr_misc_token").raw("DATA", floatsData(ref.position, {0, 0, 0}));
        }
        if (edit.ownReference) {
            // Its index stays as the modder gave it in both editions.
            std::uint32_t value = own++;
            if (edit.ownCollides)
                for (const Ref& ref : cell.temporary)
                    if (!ref.ambiguous && &ref != &cell.temporary[0]) {
                        value = ref.en;
                        break;
                    }
            record.u32("FRMR", value).text("NAME", "misc_demo_token").raw("DATA", floatsData({1, 2, 3}, {0, 0, 0}));
        }
        records.push_back(record.build());
        if (edit.pathGrid)
            records.push_back(pathGridRecord(cell, nameOf(cell)));
    }
    // A renaming of interiors gives the dialogue result's quoted cell its French name; the script
    // stays as it is.
    auto resultCell = [&](const std::string& english) {
        if (numbering == Numbering::frenchNames)
            for (const Cell& cell : cells)
                if (cell.interior && cell.en == english)
                    return cell.fr;
        return english;
    };
    if (shape.scriptCells.size() == 2)
        for (ByteVector& record : scriptRecords(shape.scriptCells[0], resultCell(shape.scriptCells[1])))
            records.push_back(std::move(record));
    std::vector<std::pair<std::string, std::uint64_t>> masters{{"Morrowind.esm", masterSize}};
    if (shape.secondMasterListed)
        masters.push_back({"Tribunal.esm", 4718592});
    ByteVector file = headerRecord(0, "Quillmend", shape.description, std::uint32_t(records.size()), masters);
    for (const auto& record : records)
        append(file, record);
    return file;
}

SyntheticPlugin makePlugin(const std::string& name, const std::vector<Cell>& cells, const std::vector<PluginEdit>& edits,
                           const PluginShape& shape, std::uint64_t masterSize, bool needsStrict)
{
    return {name, plugin(cells, edits, shape, masterSize, Numbering::english), plugin(cells, edits, shape, masterSize, Numbering::french),
            needsStrict, plugin(cells, edits, shape, masterSize, Numbering::frenchNames)};
}

} // namespace

SyntheticPair makeSyntheticPair(const SyntheticOptions& options)
{
    Random random(options.seed);
    std::vector<Cell> cells = worldCells(std::clamp<std::size_t>(options.copies, 1, 1000));
    build(cells, random, options);
    auto orderEn = englishFileOrder(cells);
    auto orderFr = frenchFileOrder(cells);
    number(cells, orderEn, false);
    number(cells, orderFr, true);

    SyntheticPair pair;
    pair.english = master(cells, orderEn, false);
    pair.french = master(cells, orderFr, true);
    for (const Cell& cell : cells) {
        if (cell.interior)
            pair.interiorNames[cell.en] = cell.fr;
        std::string table = recordTableName(cell.en);
        ++pair.cells;
        for (const auto* refs : {&cell.persistent, &cell.temporary})
            for (const Ref& ref : *refs) {
                ++pair.references;
                if (ref.ambiguous)
                    pair.ambiguous[table].push_back(ref.en);
                else
                    pair.mapping[table][ref.en] = ref.fr;
            }
    }

    auto skipAmbiguous = [&](std::size_t c, std::vector<std::size_t> picks) {
        for (auto& r : picks)
            while (cells[c].temporary[r].ambiguous)
                ++r;
        return picks;
    };
    std::vector<PluginEdit> demo{
        {7, skipAmbiguous(7, {0, 5}), 6, true, true},
        {13, {1, 3, cells[13].temporary.size() - 1}, 4},
        {0, {2, 4}, 7, true, true},
        {2, {0}, 3, true},
        {14, {1, 2}, SIZE_MAX},
        {12, {0}, 5, true},
        {5, {3}, SIZE_MAX},
    };
    std::vector<PluginEdit> strict{
        {7, skipAmbiguous(7, {1}), SIZE_MAX, false, true, true},
        {2, {3}, SIZE_MAX, false, false, false, true},
        {13, {2}, SIZE_MAX, false, false, false, false, true},
        {11, {0}, 1, false, true, true},
    };
    std::vector<PluginEdit> interiors{
        {.cell = 4, .modified = {2}, .doors = {1}, .ownDoorTo = 6, .pathGrid = true},
        {.cell = 5, .modified = {}, .doors = {0}},
        {.cell = 6, .modified = {0, 3}, .deleted = 5, .deletedWithPlace = true, .doors = {0}, .pathGrid = true},
        {.cell = 10, .modified = {1, 2}},
        {.cell = 15, .modified = {4}},
    };
    pair.plugins.push_back(makePlugin("Demo.esp", cells, demo, {"Moves a few things around."}, pair.english.size(), false));
    pair.plugins.push_back(makePlugin("Strict.esp", cells, strict, {"Moves a chest and adds a token.", true}, pair.english.size(), true));
    pair.plugins.push_back(makePlugin("Interiors.esp", cells, interiors,
                                      {"Opens a few doors.", false, {cells[6].en, cells[10].en}}, pair.english.size(), false));
    if (options.overhaul) {
        std::vector<PluginEdit> everything;
        for (std::size_t c = 0; c < worldSize; ++c) {
            PluginEdit edit{.cell = c, .modified = {}, .deleted = 0, .deletedWithPlace = true};
            for (std::size_t r = 1; r < cells[c].temporary.size(); ++r)
                edit.modified.push_back(r);
            for (std::size_t d = 0; d < cells[c].persistent.size(); ++d)
                edit.doors.push_back(d);
            everything.push_back(edit);
        }
        pair.plugins.push_back(makePlugin("Overhaul.esp", cells, everything, {"Moves everything a little."}, pair.english.size(), false));
    }
    return pair;
}
