#include "testing/synthetic_masters.h"

#include "testing/synthetic_random.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::size_t morrowind = 0;
constexpr std::size_t tribunal = 1;
const std::array<std::string, 2> masterFiles{"Morrowind.esm", "Tribunal.esm"};

using Random = SyntheticRandom;

struct Kind {
    const char* id;
    const char* type;
    const char* english;
    const char* french;
};

// Morrowind.esm defines the kinds up to rugKind, Tribunal.esm the others.
constexpr std::array<Kind, 19> kinds{{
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
    {"door_com_01", "DOOR", "Door", "Porte"},
    {"com_chest_02", "CONT", "Chest", "Coffre"},
    {"misc_de_lute_01", "MISC", "Lute", "Luth"},
    {"active_de_bedroll", "ACTI", "Bedroll", "Sac de couchage"},
    {"furn_de_rug_01", "STAT", "Rug", "Tapis"},
    {"furn_mh_throne_01", "STAT", "Throne", "Tr\xf4ne"},
    {"misc_mh_censer_01", "MISC", "Censer", "Encensoir"},
    {"door_mh_palace_01", "DOOR", "Palace Door", "Porte du palais"},
    {"ex_mh_statue_01", "STAT", "Statue", "Statue"},
}};
constexpr std::uint16_t goldKind = 4, kelpKind = 1, bottleKind = 7, doorKind = 10, chestKind = 11, luteKind = 12,
                        bedrollKind = 13, rugKind = 14, tribunalFirstKind = 15, palaceDoorKind = 17;
// What each master places at random: the chest, lute, bedroll and rug are placed once in their cell,
// for the plugin to find by their object alone.
constexpr std::array<std::array<std::uint16_t, 10>, 2> pools{{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 2, 3, 5, 6, 8, 9, 15, 16, 18}}};

// A faction of Morrowind.esm whose ID reads as an interior's name: only where the text stands tells
// that it names no cell.
constexpr const char* tradersFaction = "Arrille's Tradehouse";
constexpr const char* ownObject = "qm_misc_token";
constexpr const char* ownInteriorEnglish = "Fargoth's Hidden Cellar";
constexpr const char* ownInteriorFrench = "Cave secr\xe8te de Fargoth";

struct CellDef {
    const char* en;
    const char* fr;
    bool interior;
    std::int32_t x;
    std::int32_t y;
    std::size_t owner;
    const char* region;
};

enum CoreCell : std::size_t {
    seydaNeen, bitterCoast, ebonheart, wilderness,
    censusOffice, tradehouse, smugglersDen, addamasartus, guildOfMages, councilChambers, cafe, caiusHouse,
    mournholdRegion, mournholdWild,
    throneRoom, wingedGuar, highChapel, bazaarSewers,
    coreCount
};

// One copy of the world. Tribunal.esm adds references to Ebonheart (an exterior) and its Grand Council
// Chambers (an interior), both Morrowind's. Which master's cells reveal the French names, paired with
// Everything.esp's: Morrowind.esm's reveal its interiors but Caius Cosades' house (by the plugin's
// changes in them, and the Census Office by a door too); Tribunal.esm's reveal the throne room, the
// Winged Guar and the High Chapel (by the changes, and the first two by Tribunal's doors) and the
// Grand Council Chambers as well. Without Tribunal.esm, the throne room, the Winged Guar and the High
// Chapel keep their English names. No plugin touches Caius Cosades' house nor the bazaar sewers.
constexpr std::array<CellDef, coreCount> coreCells{{
    {"Seyda Neen", "Seyda Neen", false, -2, -9, morrowind, "bitter coast region"},
    {"Bitter Coast Region", "R\xe9gion de la C\xf4te d'Amertume", false, -3, -9, morrowind, "bitter coast region"},
    {"Ebonheart", "\xc9" "bonheart", false, 1, -13, morrowind, "ascadian isles region"},
    {"", "", false, 2, -10, morrowind, ""},
    {"Seyda Neen, Census and Excise Office", "Seyda Neen, Bureau du recensement et des imp\xf4ts", true, 0, 0, morrowind, ""},
    {"Arrille's Tradehouse", "Comptoir d'Arrille", true, 0, 0, morrowind, ""},
    {"Smugglers' Den", "Repaire des contrebandiers", true, 0, 0, morrowind, ""},
    {"Addamasartus", "Addamasartus", true, 0, 0, morrowind, ""},
    {"Ald'ruhn, Guild of Mages", "Ald'ruhn, Guilde des mages", true, 0, 0, morrowind, ""},
    {"Ebonheart, Grand Council Chambers", "\xc9" "bonheart, chambres du Grand Conseil", true, 0, 0, morrowind, ""},
    {"Gnisis, Caf\xe9 d'Ald", "Gnisis, le caf\xe9 d'Ald", true, 0, 0, morrowind, ""},
    {"Balmora, Caius Cosades' House", "Balmora, maison de Caius Cosad\xe8s", true, 0, 0, morrowind, ""},
    {"Mournhold Region", "R\xe9gion de Longsanglot", false, 40, 30, tribunal, "mournhold region"},
    {"", "", false, 41, 30, tribunal, ""},
    {"Mournhold, Royal Palace: Throne Room", "Longsanglot, palais royal : salle du tr\xf4ne", true, 0, 0, tribunal, ""},
    {"Godsreach, The Winged Guar", "Fa\xeete-des-Dieux, Au Guar ail\xe9", true, 0, 0, tribunal, ""},
    {"Mournhold Temple: High Chapel", "Temple de Longsanglot : haute chapelle", true, 0, 0, tribunal, ""},
    {"Old Mournhold: Bazaar Sewers", "Vieux Longsanglot : \xe9gouts du bazar", true, 0, 0, tribunal, ""},
}};

constexpr std::ptrdiff_t notADoor = -2;
constexpr std::ptrdiff_t outside = -1;

struct DoorDef {
    std::size_t master;
    std::size_t from;
    std::ptrdiff_t to; // a cell of the copy, or outside
};

constexpr std::array<DoorDef, 16> doorDefs{{
    {morrowind, seydaNeen, censusOffice}, {morrowind, seydaNeen, tradehouse}, {morrowind, tradehouse, smugglersDen},
    {morrowind, censusOffice, outside}, {morrowind, guildOfMages, outside}, {morrowind, bitterCoast, addamasartus},
    {morrowind, ebonheart, councilChambers}, {morrowind, councilChambers, outside}, {morrowind, wilderness, cafe},
    {morrowind, wilderness, caiusHouse},
    {tribunal, mournholdRegion, throneRoom}, {tribunal, mournholdRegion, wingedGuar}, {tribunal, wingedGuar, highChapel},
    {tribunal, throneRoom, outside}, {tribunal, ebonheart, throneRoom}, {tribunal, mournholdWild, bazaarSewers},
}};

struct FillName {
    const char* en;
    const char* fr;
};
constexpr std::array<std::array<FillName, 3>, 2> fillNames{{
    {{{"Ancestral Tomb", "Tombeau ancestral"}, {"Smugglers' Cave", "Grotte des contrebandiers"}, {"Dwemer Ruin", "Ruine dwemer"}}},
    {{{"Mournhold Sewers", "\xc9" "gouts de Longsanglot"}, {"Old Mournhold Ruin", "Ruine du Vieux Longsanglot"},
      {"Godsreach Manor", "Manoir de Fa\xeete-des-Dieux"}}},
}};
constexpr std::size_t fillReferences = 36;      // per fill cell
constexpr std::size_t fillInteriors = 3;        // per fill exterior
constexpr std::size_t landDataBytes = 12675 + 4232 + 81 + 512;

struct Ref {
    std::uint16_t kind = 0;
    bool persistent = false;  // before the cell's NAM0: the doors
    bool shifted = false;     // half a unit to the east in the French edition
    bool stacked = false;     // one of identical references that nothing tells apart
    bool single = false;      // once in its cell: for the plugin to move, delete or find by its object
    std::array<float, 3> position{};
    float turn = 0;           // rotation about z
    ByteVector extra;         // subrecords between NAME and DATA, the same in both editions
    std::ptrdiff_t door = notADoor;
    std::array<float, 3> doorTarget{};
    std::uint32_t en = 0;
    std::uint32_t fr = 0;
};

struct Cell {
    std::string en;
    std::string fr;
    std::string region;
    bool interior = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::size_t owner = morrowind;
    bool land = false;
    std::array<std::vector<Ref>, 2> refs;              // what each master's file holds in the cell
    std::array<std::vector<std::uint32_t>, 2> frenchOrder; // of `refs` in the French file, doors first
};

// Records of a master that are no cell, already written, between its object kinds and its cells
// (`before`) and after its cells.
struct Definitions {
    ByteVector before;
    ByteVector after;
    std::size_t records = 0;
};

// By cell: the masters that reveal its French name, paired with a plugin.
using Revealed = std::vector<std::array<bool, 2>>;

struct World {
    std::vector<Cell> cells;
    std::array<std::vector<std::size_t>, 2> fill;
    std::array<std::size_t, 2> fillInteriorCount{};
    Revealed revealed;                                 // by Everything.esp
    std::array<std::size_t, 2> collision{};            // the colliding references in the first Ebonheart
    std::array<Definitions, 2> definitions;
    bool colouredLand = false;                         // LAND with its vertex colours, as the real game's
};

// Where a cell's references lie: about its middle (the first copy), wide apart in an interior (the
// other copies and the fill, so that their references seldom lie where those of the first copy do:
// pairing an interior by its content stays clear), or across an exterior's own square of the world
// map, as the game places them.
enum class Spread { near, wide, map };

constexpr std::int32_t squareUnits = 8192;

std::array<float, 3> randomPlace(Random& random, const Cell& cell, Spread spread)
{
    if (cell.interior && spread != Spread::near)
        return {float(random.range(-12000, 12000)), float(random.range(-12000, 12000)), float(random.range(0, 3000))};
    // Multiples of 8 below 2^19 keep the low byte of each float 0 or 0x80: no record type either.
    if (spread == Spread::map)
        return {float(cell.x * squareUnits + 8 * random.range(0, squareUnits / 8 - 1)),
                float(cell.y * squareUnits + 8 * random.range(0, squareUnits / 8 - 1)), random.halves(0, 600)};
    int extent = cell.interior ? 1500 : 4000;
    return {random.halves(-extent, extent), random.halves(-extent, extent), random.halves(0, 600)};
}

// Whether a reference of `kind` at `at` lies near one of the same object: the generator keeps them
// apart, so that only the stack is ambiguous.
bool crowded(const std::vector<Ref>& refs, std::uint16_t kind, const std::array<float, 3>& at)
{
    for (const Ref& other : refs)
        if (other.kind == kind && std::fabs(other.position[0] - at[0]) < 128 && std::fabs(other.position[1] - at[1]) < 128 &&
            std::fabs(other.position[2] - at[2]) < 128)
            return true;
    return false;
}

Ref& place(Cell& cell, std::size_t master, std::uint16_t kind, Random& random, Spread spread)
{
    Ref ref;
    ref.kind = kind;
    do
        ref.position = randomPlace(random, cell, spread);
    while (crowded(cell.refs[master], kind, ref.position));
    ref.turn = random.quarters(6);
    if (kind == goldKind)
        ref.extra = subrecordBytes("NAM9", le32(std::uint32_t(random.range(2, 50))));
    else if (kind == kelpKind)
        ref.extra = subrecordBytes("XSCL", leFloat(1.25f));
    cell.refs[master].push_back(std::move(ref));
    return cell.refs[master].back();
}

void placeRandom(Cell& cell, std::size_t master, std::size_t count, Random& random, Spread spread)
{
    for (std::size_t i = 0; i < count; ++i)
        place(cell, master, pools[master][random.below(pools[master].size())], random, spread);
}

void buildCopy(World& world, std::size_t copy, Random& random)
{
    std::size_t base = world.cells.size();
    for (const CellDef& def : coreCells) {
        Cell cell{def.en, def.fr, def.region, def.interior, def.x, def.y, def.owner, false, {}, {}};
        if (copy > 0) {
            std::string suffix = " " + std::to_string(copy);
            if (!cell.en.empty()) {
                cell.en += suffix;
                cell.fr += suffix;
            }
            if (!cell.interior)
                cell.x += std::int32_t(1000 * copy);
        }
        world.cells.push_back(std::move(cell));
    }
    Cell* cells = world.cells.data() + base;
    Spread spread = copy > 0 ? Spread::wide : Spread::near;
    for (const DoorDef& def : doorDefs) {
        Ref& door = place(cells[def.from], def.master, def.master == tribunal ? palaceDoorKind : doorKind, random, spread);
        door.persistent = true;
        door.door = def.to == outside ? outside : std::ptrdiff_t(base) + def.to;
        door.doorTarget = {random.halves(-500, 500), random.halves(-500, 500), random.halves(0, 100)};
    }
    for (std::size_t c = 0; c < coreCount; ++c) {
        placeRandom(cells[c], cells[c].owner, std::size_t(random.range(8, 14)), random, spread);
        if (c == ebonheart || c == councilChambers)
            placeRandom(cells[c], tribunal, std::size_t(random.range(5, 8)), random, spread);
    }
    Ref& chest = place(cells[tradehouse], morrowind, chestKind, random, spread);
    chest.single = true;
    std::string owner = std::string(tradersFaction) + '\0';
    chest.extra = joined(subrecordBytes("CNAM", textBytes(owner)), subrecordBytes("INDX", le32(0)));
    place(cells[tradehouse], morrowind, luteKind, random, spread).single = true;
    place(cells[bitterCoast], morrowind, bedrollKind, random, spread).single = true;
    place(cells[censusOffice], morrowind, rugKind, random, spread).single = true;
    // Three bottles at one place, with nothing else to tell them apart.
    Ref bottle = place(cells[tradehouse], morrowind, bottleKind, random, spread);
    cells[tradehouse].refs[morrowind].pop_back();
    bottle.extra.clear();
    bottle.stacked = true;
    for (int i = 0; i < 3; ++i)
        cells[tradehouse].refs[morrowind].push_back(bottle);
    for (auto [c, master] : {std::pair{seydaNeen, morrowind}, {tradehouse, morrowind}, {smugglersDen, morrowind},
                             {throneRoom, tribunal}, {councilChambers, tribunal}, {ebonheart, tribunal}}) {
        auto& refs = cells[c].refs[master];
        std::vector<std::size_t> plain;
        for (std::size_t r = 0; r < refs.size(); ++r)
            if (!refs[r].persistent && !refs[r].single && !refs[r].stacked)
                plain.push_back(r);
        for (std::size_t n = 0; n < 2; ++n) {
            std::swap(plain[n], plain[n + random.below(plain.size() - n)]);
            refs[plain[n]].shifted = true;
        }
    }
}

// The next interior of a master's fill, named in turn after its few kinds of places, without references.
Cell fillInterior(World& world, std::size_t master)
{
    std::size_t n = world.fillInteriorCount[master]++;
    const FillName& name = fillNames[master][n % fillNames[master].size()];
    std::string number = " " + std::to_string(n / fillNames[master].size() + 1);
    Cell interior;
    interior.en = name.en + number;
    interior.fr = name.fr + number;
    interior.interior = true;
    interior.owner = master;
    return interior;
}

void addFillCell(World& world, Cell cell)
{
    world.fill[cell.owner].push_back(world.cells.size());
    world.cells.push_back(std::move(cell));
}

void addFill(World& world, std::size_t master, std::size_t blocks, Random& random)
{
    std::size_t first = world.fill[master].size() / (fillInteriors + 1);
    for (std::size_t b = first; b < first + blocks; ++b) {
        Cell exterior;
        exterior.owner = master;
        exterior.land = true;
        std::int32_t side = master == morrowind ? 1 : -1;
        exterior.x = side * std::int32_t(100 + b % 100);
        exterior.y = side * std::int32_t(100 + b / 100);
        placeRandom(exterior, master, fillReferences, random, Spread::near);
        addFillCell(world, std::move(exterior));
        for (std::size_t i = 0; i < fillInteriors; ++i) {
            Cell interior = fillInterior(world, master);
            placeRandom(interior, master, fillReferences, random, Spread::wide);
            addFillCell(world, std::move(interior));
        }
    }
}

void shuffleFrenchOrders(World& world, Random& random)
{
    for (Cell& cell : world.cells)
        for (std::size_t m = 0; m < 2; ++m) {
            auto& order = cell.frenchOrder[m];
            const auto& refs = cell.refs[m];
            order.resize(refs.size());
            for (std::uint32_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::size_t doors = std::size_t(std::count_if(refs.begin(), refs.end(), [](const Ref& ref) { return ref.persistent; }));
            auto shuffle = [&](std::size_t from, std::size_t to) {
                for (std::size_t i = to; i > from + 1; --i)
                    std::swap(order[i - 1], order[from + random.below(i - from)]);
            };
            shuffle(0, doors);
            shuffle(doors, order.size());
        }
}

// The cells of a master's file in that edition's order: the English lists its interiors by name and
// then its exteriors by grid, the French its exteriors by row and then its interiors by name.
std::vector<std::size_t> fileCells(const World& world, std::size_t master, bool french)
{
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < world.cells.size(); ++c)
        if (world.cells[c].owner == master || !world.cells[c].refs[master].empty())
            order.push_back(c);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Cell &p = world.cells[a], &q = world.cells[b];
        if (p.interior != q.interior)
            return french ? !p.interior : p.interior;
        if (p.interior)
            return french ? p.fr < q.fr : p.en < q.en;
        return french ? std::pair(p.y, p.x) < std::pair(q.y, q.x) : std::pair(p.x, p.y) < std::pair(q.x, q.y);
    });
    return order;
}

// Numbers a master's references in its file's order, each cell from the next multiple of `step`;
// returns a value above every index given.
std::uint32_t number(World& world, std::size_t master, bool french, std::uint32_t first, std::uint32_t step)
{
    std::uint32_t next = first;
    for (std::size_t c : fileCells(world, master, french)) {
        Cell& cell = world.cells[c];
        for (std::size_t i = 0; i < cell.refs[master].size(); ++i) {
            Ref& ref = cell.refs[master][french ? cell.frenchOrder[master][i] : i];
            (french ? ref.fr : ref.en) = next++;
        }
        next = (next / step + 1) * step;
    }
    if (next > 0x1000000)
        throw std::length_error("the synthetic world needs more than 2^24 reference indices");
    return next;
}

std::uint32_t roundUp(std::uint32_t value, std::uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Every French index lies above every English one of its master, and Tribunal's above Morrowind's.
void numberAll(World& world)
{
    std::uint32_t englishMorrowind = number(world, morrowind, false, 1, 16);
    std::uint32_t englishTribunal = number(world, tribunal, false, 1, 16);
    // The colliding pair: Tribunal's reference takes the English index of Morrowind's; the Tribunal
    // reference that had it takes the other's.
    Cell& shared = world.cells[ebonheart];
    Ref& fromMorrowind = shared.refs[morrowind][world.collision[morrowind]];
    Ref& fromTribunal = shared.refs[tribunal][world.collision[tribunal]];
    for (Cell& cell : world.cells)
        for (Ref& ref : cell.refs[tribunal])
            if (ref.en == fromMorrowind.en && &ref != &fromTribunal)
                ref.en = fromTribunal.en;
    fromTribunal.en = fromMorrowind.en;
    std::uint32_t frenchMorrowind = number(world, morrowind, true, roundUp(englishMorrowind, 0x80000), 10);
    number(world, tribunal, true, roundUp(std::max(englishTribunal, frenchMorrowind), 0x80000), 10);
}

void writeFloats(RecordWriter& w, std::string_view tag, const std::array<float, 3>& a, const std::array<float, 3>& b)
{
    std::size_t at = w.sub(tag, 24);
    for (std::size_t i = 0; i < 3; ++i) {
        w.patchF32(at + 4 * i, a[i]);
        w.patchF32(at + 12 + 4 * i, b[i]);
    }
}

void writeCellHeader(RecordWriter& w, const Cell& cell, const std::string& name, bool region)
{
    w.begin("CELL");
    w.text("NAME", name);
    ByteVector data = cellData(cell.interior, cell.x, cell.y);
    w.sub("DATA", data.data(), data.size());
    if (region && !cell.region.empty())
        w.text("RGNN", cell.region);
}

void appendRaw(RecordWriter& w, const ByteVector& bytes)
{
    w.buffer().insert(w.buffer().end(), bytes.begin(), bytes.end());
}

using LandPart = std::pair<const char*, std::size_t>;

ByteVector landBytes(std::initializer_list<LandPart> parts)
{
    ByteVector bytes;
    for (auto [tag, size] : parts) {
        ByteVector data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = std::uint8_t((i * 7 + size) & 0x1F);
        append(bytes, subrecordBytes(tag, data));
    }
    return bytes;
}

// Normals, heights, the world map's pixels, the vertex colours (the real game's land has them) and
// textures: bulk that no run reads. Bytes below 0x20 spell no record type.
const ByteVector& landBody(bool colours)
{
    static const ByteVector plain = landBytes({{"VNML", 12675}, {"VHGT", 4232}, {"WNAM", 81}, {"VTEX", 512}});
    static const ByteVector coloured = landBytes({{"VNML", 12675}, {"VHGT", 4232}, {"WNAM", 81}, {"VCLR", 12675}, {"VTEX", 512}});
    return colours ? coloured : plain;
}

void writeLand(RecordWriter& w, const Cell& cell, bool colours)
{
    w.begin("LAND");
    std::size_t at = w.sub("INTV", 8);
    w.patchU32(at, std::uint32_t(cell.x));
    w.patchU32(at + 4, std::uint32_t(cell.y));
    w.subU32("DATA", 9);
    appendRaw(w, landBody(colours));
    w.end();
}

std::size_t landRecordBytes(bool colours)
{
    return 16 + 16 + 12 + landBody(colours).size();
}

ByteVector withHeader(std::uint32_t flags, const char* description, std::size_t records,
                      const std::vector<std::pair<std::string, std::uint64_t>>& masters, const ByteVector& body)
{
    ByteVector file = headerRecord(flags, "Quillmend", description, std::uint32_t(records), masters);
    file.reserve(file.size() + body.size());
    return joined(std::move(file), body);
}

ByteVector writeMaster(const World& world, std::size_t master, bool french, std::uint64_t morrowindSize)
{
    ByteVector body;
    RecordWriter w(body);
    std::size_t firstKind = master == morrowind ? 0 : tribunalFirstKind;
    std::size_t endKind = master == morrowind ? tribunalFirstKind : kinds.size();
    for (std::size_t k = firstKind; k < endKind; ++k) {
        w.begin(kinds[k].type);
        w.text("NAME", kinds[k].id);
        w.text("MODL", std::string("m\\") + kinds[k].id + ".nif");
        w.text("FNAM", french ? kinds[k].french : kinds[k].english);
        w.end();
    }
    if (master == morrowind) {
        w.begin("FACT");
        w.text("NAME", tradersFaction);
        w.text("FNAM", french ? "Marchands d'Arrille" : "Arrille's Traders");
        w.end();
    }
    const Definitions& definitions = world.definitions[master];
    appendRaw(w, definitions.before);
    for (std::size_t c : fileCells(world, master, french)) {
        const Cell& cell = world.cells[c];
        const auto& refs = cell.refs[master];
        writeCellHeader(w, cell, french ? cell.fr : cell.en, true);
        bool counted = false;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const Ref& ref = refs[french ? cell.frenchOrder[master][i] : i];
            if (!ref.persistent && !counted) {
                w.subU32("NAM0", std::uint32_t(refs.size() - i));
                counted = true;
            }
            w.subU32("FRMR", french ? ref.fr : ref.en);
            w.text("NAME", kinds[ref.kind].id);
            appendRaw(w, ref.extra);
            if (ref.door != notADoor) {
                writeFloats(w, "DODT", ref.doorTarget, {0, 0, 0});
                if (ref.door >= 0) {
                    const Cell& target = world.cells[std::size_t(ref.door)];
                    w.text("DNAM", french ? target.fr : target.en);
                }
            }
            std::array<float, 3> position = ref.position;
            if (french && ref.shifted)
                position[0] += 0.5f;
            writeFloats(w, "DATA", position, {0, 0, ref.turn});
        }
        w.end();
        if (cell.land && cell.owner == master)
            writeLand(w, cell, world.colouredLand);
    }
    appendRaw(w, definitions.after);
    std::vector<std::pair<std::string, std::uint64_t>> masters;
    if (master == tribunal)
        masters.push_back({masterFiles[morrowind], morrowindSize});
    const char* description = master == morrowind
                                  ? (french ? "Le monde synth\xe9tique, \xe9" "dition fran\xe7" "aise." : "The synthetic world, English edition.")
                                  : (french ? "L'extension synth\xe9tique, \xe9" "dition fran\xe7" "aise." : "The synthetic expansion, English edition.");
    return withHeader(1, description, w.records() + definitions.records, masters, body);
}

// ---- The plugins: one plan, written as each edition's modder would have written it.

constexpr std::size_t ownInterior = SIZE_MAX;

enum class Change { placed, deleted, movedInto, movedToGrid, own, ownDoor };

struct Item {
    Change change = Change::placed;
    std::size_t master = morrowind;
    std::size_t ref = 0;                   // into the cell's references of `master`
    std::size_t target = 0;                // movedInto, ownDoor: a cell, ownInterior, or SIZE_MAX - 1 for outside
    std::array<std::int32_t, 2> grid{};    // movedToGrid
    std::array<float, 3> at{};             // own, ownDoor, moved: the new place
    bool collides = false;                 // own: takes the English index of reference `ref` of `master`
    std::uint32_t own = 0;                 // own, ownDoor: the plugin's own index
};
constexpr std::size_t ownDoorOutside = SIZE_MAX - 1;

struct PlanCell {
    std::size_t cell = 0;                  // a cell of the world, or ownInterior
    std::vector<Item> items;
    bool pathGrid = false;
    bool land = false;                     // the plugin changes the exterior's land too
};

struct View {
    std::array<bool, 2> frenchIndices{};
    std::array<bool, 2> frenchNames{};     // of the interiors the master reveals
    std::array<bool, 2> frenchSizes{};
    bool native = false;                   // made for the French edition from the start
};

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

std::string upperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

class PluginWriter {
public:
    // `revealed` is what pairing the plan's cells reveals. A plugin of cells alone holds no object,
    // actor, script or dialogue of its own: the plan holds none of the first copy's cells.
    PluginWriter(const World& world, const std::vector<PlanCell>& plan, const View& view, const Revealed& revealed, bool cellsAlone = false)
        : world_(world), plan_(plan), view_(view), revealed_(revealed), cellsAlone_(cellsAlone)
    {
    }

    ByteVector write(const std::array<std::array<std::uint64_t, 2>, 2>& sizes, const char* description)
    {
        ByteVector body;
        RecordWriter w(body);
        if (!cellsAlone_) {
            w.begin("MISC");
            w.text("NAME", ownObject);
            w.text("MODL", "m\\misc_token.nif");
            w.text("FNAM", view_.native ? "Jeton" : "Token");
            w.end();
            writeActors(w);
            writeScript(w);
        }
        for (const PlanCell& planned : plan_)
            writeCell(w, planned);
        for (const PlanCell& planned : plan_)
            if (planned.pathGrid)
                writePathGrid(w, planned.cell);
        if (!cellsAlone_)
            writeDialogue(w);
        std::vector<std::pair<std::string, std::uint64_t>> masters;
        for (std::size_t m = 0; m < 2; ++m)
            masters.push_back({masterFiles[m], sizes[m][view_.native || view_.frenchSizes[m]]});
        return withHeader(0, description, w.records(), masters, body);
    }

    // The name the plugin gives an interior.
    std::string interior(std::size_t c) const
    {
        if (c == ownInterior)
            return view_.native ? ownInteriorFrench : ownInteriorEnglish;
        const Cell& cell = world_.cells[c];
        assert(cell.interior && "an interior");
        if (view_.native)
            return cell.fr;
        for (std::size_t m = 0; m < 2; ++m)
            if (view_.frenchNames[m] && revealed_[c][m])
                return cell.fr;
        return cell.en;
    }

private:
    // A name the plugin holds outside its CELL records: the run learns it only from a cell it pairs.
    std::string named(std::size_t c) const
    {
        assert((revealed_[c][0] || revealed_[c][1]) && "the plugin's cells reveal every interior it names");
        return interior(c);
    }

    // The name as the plugin's modder wrote it, where a run leaves it.
    std::string original(std::size_t c) const { return view_.native ? world_.cells[c].fr : world_.cells[c].en; }

    // A name in a text that the game compares without regard to case, written as `change` makes it:
    // a run that renames it writes the French name as the master holds it.
    std::string caseBlind(std::size_t c, std::string (*change)(std::string)) const
    {
        std::string french = named(c);
        if (!view_.native && french != original(c) && lowerAscii(french) != lowerAscii(original(c)))
            return french;
        return change(original(c));
    }

    const Ref& refOf(const PlanCell& planned, const Item& item) const { return world_.cells[planned.cell].refs[item.master][item.ref]; }

    std::uint32_t frmr(std::size_t master, const Ref& ref) const
    {
        bool french = view_.native || (view_.frenchIndices[master] && !ref.stacked);
        return std::uint32_t(master + 1) << 24 | (french ? ref.fr : ref.en);
    }

    std::array<float, 3> placeOf(const Ref& ref) const
    {
        std::array<float, 3> position = ref.position;
        if (view_.native && ref.shifted)
            position[0] += 0.5f;
        return position;
    }

    static bool persistent(const World& world, const PlanCell& planned, const Item& item)
    {
        return item.change == Change::ownDoor ||
               (item.change == Change::placed && world.cells[planned.cell].refs[item.master][item.ref].persistent);
    }

    void writeCell(RecordWriter& w, const PlanCell& planned)
    {
        if (planned.cell == ownInterior) {
            w.begin("CELL");
            w.text("NAME", interior(ownInterior));
            ByteVector data = cellData(true);
            w.sub("DATA", data.data(), data.size());
        } else {
            const Cell& cell = world_.cells[planned.cell];
            writeCellHeader(w, cell, cell.interior ? interior(planned.cell) : view_.native ? cell.fr : cell.en, false);
        }
        std::size_t temporary = 0;
        for (const Item& item : planned.items)
            if (persistent(world_, planned, item))
                writeItem(w, planned, item);
            else
                ++temporary;
        if (temporary > 0)
            w.subU32("NAM0", std::uint32_t(temporary));
        for (const Item& item : planned.items)
            if (!persistent(world_, planned, item))
                writeItem(w, planned, item);
        w.end();
        if (planned.land)
            writeLand(w, world_.cells[planned.cell], world_.colouredLand);
    }

    void writeItem(RecordWriter& w, const PlanCell& planned, const Item& item)
    {
        switch (item.change) {
        case Change::placed: {
            const Ref& ref = refOf(planned, item);
            w.subU32("FRMR", frmr(item.master, ref));
            w.text("NAME", kinds[ref.kind].id);
            appendRaw(w, ref.extra);
            if (ref.door != notADoor) {
                writeFloats(w, "DODT", ref.doorTarget, {0, 0, 0});
                if (ref.door >= 0)
                    w.text("DNAM", interior(std::size_t(ref.door)));
            }
            std::array<float, 3> position = placeOf(ref);
            position[2] += 16;
            writeFloats(w, "DATA", position, {0, 0, ref.turn});
            return;
        }
        case Change::deleted: {
            const Ref& ref = refOf(planned, item);
            w.subU32("FRMR", frmr(item.master, ref));
            w.text("NAME", kinds[ref.kind].id);
            w.subU32("DELE", 0);
            return;
        }
        case Change::movedInto:
        case Change::movedToGrid: {
            const Ref& ref = refOf(planned, item);
            w.subU32("MVRF", frmr(item.master, ref));
            if (item.change == Change::movedInto) {
                w.text("CNAM", named(item.target));
            } else {
                std::size_t at = w.sub("CNDT", 8);
                w.patchU32(at, std::uint32_t(item.grid[0]));
                w.patchU32(at + 4, std::uint32_t(item.grid[1]));
            }
            w.subU32("FRMR", frmr(item.master, ref));
            w.text("NAME", kinds[ref.kind].id);
            appendRaw(w, ref.extra);
            writeFloats(w, "DATA", item.at, {0, 0, ref.turn});
            return;
        }
        case Change::own:
            w.subU32("FRMR", item.collides ? refOf(planned, item).en : item.own);
            w.text("NAME", ownObject);
            writeFloats(w, "DATA", item.at, {0, 0, 0});
            return;
        case Change::ownDoor:
            w.subU32("FRMR", item.own);
            w.text("NAME", kinds[doorKind].id);
            writeFloats(w, "DODT", {64, -32, 0}, {0, 0, 0});
            if (item.target != ownDoorOutside)
                w.text("DNAM", item.target == ownInterior ? interior(ownInterior) : named(item.target));
            writeFloats(w, "DATA", item.at, {0, 0, 1.5f});
            return;
        }
    }

    void writePathGrid(RecordWriter& w, std::size_t c)
    {
        bool isInterior = c == ownInterior || world_.cells[c].interior;
        w.begin("PGRD");
        // Grid (0, 0) for an interior, granularity 1024, two points.
        std::size_t at = w.sub("DATA", 12);
        w.patchU32(at, std::uint32_t(isInterior ? 0 : world_.cells[c].x));
        w.patchU32(at + 4, std::uint32_t(isInterior ? 0 : world_.cells[c].y));
        w.patchU32(at + 8, 0x00020400);
        w.text("NAME", isInterior ? interior(c) : view_.native ? world_.cells[c].fr : world_.cells[c].en);
        at = w.sub("PGRP", 32);
        for (std::size_t p = 0; p < 2; ++p) {
            w.patchU32(at + 16 * p, std::uint32_t(p == 0 ? -64 : 64));
            w.patchU32(at + 16 * p + 4, 16);
            w.patchU32(at + 16 * p + 12, 0x00000101);
        }
        at = w.sub("PGRC", 8);
        w.patchU32(at, 1);
        w.end();
    }

    // An AI package's 48 bytes: a place (three f32), a duration (u16), a target ID (32 bytes), a flag.
    static void writePackage(RecordWriter& w, std::string_view tag, const std::array<float, 3>& place, std::string_view target)
    {
        std::size_t at = w.sub(tag, 48);
        for (std::size_t i = 0; i < 3; ++i)
            w.patchF32(at + 4 * i, place[i]);
        w.buffer()[at + 12] = 1;
        w.fixedText(at + 14, target, 32);
        w.buffer()[at + 46] = 1;
    }

    void writeActors(RecordWriter& w)
    {
        w.begin("NPC_");
        w.text("NAME", "qm_dalos_ferryman");
        w.text("FNAM", "Dalos");
        w.text("RNAM", "Dark Elf");
        w.text("CNAM", "Caravaner");
        w.text("ANAM", tradersFaction);
        w.text("BNAM", "b_n_dark elf_m_head_01");
        w.text("KNAM", "b_n_dark elf_m_hair_01");
        std::size_t at = w.sub("NPDT", 12);
        w.buffer()[at] = 10;                  // level
        w.buffer()[at + 2] = 50;              // disposition
        w.patchU32(at + 8, 100);              // gold
        w.subU32("FLAG", 0x18);
        at = w.sub("AIDT", 12);
        w.buffer()[at] = 30;
        w.patchU32(at + 8, 0x00020000);       // offers travel
        // Travel: out to an exterior (no DNAM), then into an interior.
        writeFloats(w, "DODT", {-20480, 40960, 512}, {0, 0, 0});
        writeFloats(w, "DODT", {96, -32, 0}, {0, 0, 0});
        w.text("DNAM", named(wingedGuar));
        writePackage(w, "AI_E", {0, 0, 0}, "player");
        w.text("CNDT", named(guildOfMages));
        w.end();

        w.begin("CREA");
        w.text("NAME", "qm_pack_guar");
        w.text("MODL", "r\\guar_pack.nif");
        w.text("FNAM", "Pack Guar");
        at = w.sub("NPDT", 96);
        w.buffer()[at + 4] = 5;               // level
        w.subU32("FLAG", 0x08);
        at = w.sub("AIDT", 12);
        w.buffer()[at + 1] = 10;
        writePackage(w, "AI_E", {0, 0, 0}, "player");
        w.text("CNDT", named(smugglersDen));
        writePackage(w, "AI_F", {128, 256, 0}, "player");
        w.text("CNDT", named(highChapel));
        // Escorting the player anywhere: no cell.
        writePackage(w, "AI_E", {2048, 4096, 0}, "player");
        w.end();
    }

    // A script that names an interior in its text and its compiled code: what no run may change, for
    // the length of a string is written into the code.
    void writeScript(RecordWriter& w)
    {
        std::string cell = original(smugglersDen);
        std::string text = "Begin qm_smuggle\r\n\tif ( GetJournalIndex qm_q >= 10 )\r\n\t\tPositionCell 12 -40 8 0 \"" + cell +
                           "\"\r\n\tendif\r\nEnd qm_smuggle\r\n";
        w.begin("SCPT");
        std::size_t at = w.sub("SCHD", 52);
        w.fixedText(at, "qm_smuggle", 32);
        w.patchU32(at + 44, std::uint32_t(cell.size() + 20));
        ByteVector compiled{0x06, 0x01, 0x00, 0x00, std::uint8_t(cell.size())};
        append(compiled, textBytes(cell));
        append(compiled, ByteVector(15, 0));
        w.sub("SCDT", compiled.data(), compiled.size());
        w.text("SCTX", text, false);
        w.end();
    }

    void writeInfo(RecordWriter& w, const std::string& id, const std::string& previous, const std::string& next, const std::string& cell,
                   const char* faction, const std::string& response, const std::vector<std::string>& conditions, const std::string& result)
    {
        w.begin("INFO");
        w.text("INAM", id);
        w.text("PNAM", previous);
        w.text("NNAM", next);
        std::size_t at = w.sub("DATA", 12);
        w.patchU32(at + 8, 0x00FFFFFF);       // no rank, sex or player's rank asked
        w.text("ANAM", cell);
        if (faction)
            w.text("DNAM", faction);
        w.text("NAME", response, false);
        // A condition: its index, type, two function chars and comparison, then the name, without a
        // zero byte; each is followed by the value it compares with.
        for (const std::string& condition : conditions) {
            w.text("SCVR", condition, false);
            w.subU32("INTV", 0);
        }
        if (!result.empty())
            w.text("BNAM", result, false);
        w.end();
    }

    void writeDialogue(RecordWriter& w)
    {
        w.begin("DIAL");
        w.text("NAME", "smuggler hideout");
        std::size_t at = w.sub("DATA", 1);
        w.buffer()[at] = 0;
        w.end();
        // A cell filter (ANAM) in other letter case, a faction (DNAM) and a condition of another type
        // that read as an interior's name, and two "not in cell" conditions, one in other case with
        // an accent.
        writeInfo(w, "qm_info_1", "", "qm_info_2", caseBlind(tradehouse, lowerAscii), tradersFaction,
                  "Ask at " + std::string(tradersFaction) + " for the way.",
                  {{"0BCX0" + named(smugglersDen)}, {"18FX0" + std::string(tradersFaction)}, {"2BCX0" + caseBlind(cafe, lowerAscii)}}, "");
        // A filter that only begins an interior's name, and a result script with a quoted name and
        // an unquoted one in a comment.
        writeInfo(w, "qm_info_2", "qm_info_1", "qm_info_3", "Ald'ruhn", nullptr, "Follow me.", {},
                  "PositionCell 128 256 64 0 \"" + named(censusOffice) + "\"\r\n; " + original(smugglersDen) + " is closed at night\r\n");
        // Tribunal's interiors.
        writeInfo(w, "qm_info_3", "qm_info_2", "", caseBlind(highChapel, upperAscii), nullptr, "The palace awaits.",
                  {{"0BCX0" + named(wingedGuar)}}, "PositionCell 0 0 0 0 \"" + named(throneRoom) + "\"");
    }

    const World& world_;
    const std::vector<PlanCell>& plan_;
    const View& view_;
    const Revealed& revealed_;
    bool cellsAlone_;
};

// References of a master in a cell that the plugin changes: `first`, then those the French edition
// has half a unit away, then the others in order; no door, stacked reference or one placed once.
std::vector<std::size_t> pick(const Cell& cell, std::size_t master, std::size_t count, std::vector<std::size_t> first = {})
{
    const auto& refs = cell.refs[master];
    auto plain = [&](std::size_t r) { return !refs[r].persistent && !refs[r].stacked && !refs[r].single; };
    std::vector<std::size_t> picks = first;
    for (bool shifted : {true, false})
        for (std::size_t r = 0; r < refs.size() && picks.size() < count; ++r)
            if (plain(r) && refs[r].shifted == shifted && std::find(picks.begin(), picks.end(), r) == picks.end())
                picks.push_back(r);
    return picks;
}

std::size_t findRef(const Cell& cell, std::size_t master, auto&& test)
{
    for (std::size_t r = 0; r < cell.refs[master].size(); ++r)
        if (test(cell.refs[master][r]))
            return r;
    throw std::logic_error("the synthetic world lacks a reference it was built with");
}

std::size_t doorTo(const Cell& cell, std::size_t master, std::ptrdiff_t target)
{
    return findRef(cell, master, [&](const Ref& ref) { return ref.persistent && ref.door == target; });
}

std::size_t ofKind(const Cell& cell, std::size_t master, std::uint16_t kind)
{
    return findRef(cell, master, [&](const Ref& ref) { return ref.kind == kind; });
}

void addChanged(PlanCell& planned, std::size_t master, const std::vector<std::size_t>& refs)
{
    for (std::size_t r : refs)
        planned.items.push_back({.change = Change::placed, .master = master, .ref = r});
}

// Everything.esp's changes in the first copy of the world.
std::vector<PlanCell> corePlan(World& world)
{
    const auto& cells = world.cells;
    std::vector<PlanCell> plan;
    plan.reserve(32); // the references to its cells below stay valid
    auto add = [&](std::size_t cell) -> PlanCell& { return plan.emplace_back(PlanCell{cell, {}, false}); };
    auto own = [](std::array<float, 3> at) { return Item{.change = Change::own, .at = at}; };

    PlanCell& seyda = add(seydaNeen);
    addChanged(seyda, morrowind, {doorTo(cells[seydaNeen], morrowind, censusOffice)});
    addChanged(seyda, morrowind, pick(cells[seydaNeen], morrowind, 3));
    seyda.items.push_back({.change = Change::ownDoor, .target = tradehouse, .at = {-96, 200, 0}});
    seyda.items.push_back({.change = Change::ownDoor, .target = ownInterior, .at = {320, -160, 0}});
    seyda.pathGrid = true;

    PlanCell& coast = add(bitterCoast);
    addChanged(coast, morrowind, pick(cells[bitterCoast], morrowind, 2));
    coast.items.push_back({.change = Change::movedToGrid, .ref = ofKind(cells[bitterCoast], morrowind, bedrollKind),
                           .grid = {cells[wilderness].x, cells[wilderness].y}, .at = {16384 + 512, -81920 + 256, 32}});

    PlanCell& shared = add(ebonheart);
    world.collision = {pick(cells[ebonheart], morrowind, 1)[0], pick(cells[ebonheart], tribunal, 1)[0]};
    addChanged(shared, morrowind, pick(cells[ebonheart], morrowind, 3, {world.collision[morrowind]}));
    addChanged(shared, tribunal, pick(cells[ebonheart], tribunal, 3, {world.collision[tribunal]}));
    addChanged(shared, tribunal, {doorTo(cells[ebonheart], tribunal, throneRoom)});
    Item collider = own({12, 24, 36});
    collider.collides = true;
    collider.ref = world.collision[morrowind];
    shared.items.push_back(collider);

    PlanCell& census = add(censusOffice);
    addChanged(census, morrowind, pick(cells[censusOffice], morrowind, 3));
    addChanged(census, morrowind, {doorTo(cells[censusOffice], morrowind, outside)});
    census.items.push_back({.change = Change::deleted, .ref = ofKind(cells[censusOffice], morrowind, rugKind)});

    PlanCell& trade = add(tradehouse);
    std::vector<std::size_t> tradePicks = pick(cells[tradehouse], morrowind, 3);
    addChanged(trade, morrowind, tradePicks);
    addChanged(trade, morrowind, {findRef(cells[tradehouse], morrowind, [](const Ref& ref) { return ref.stacked; })});
    addChanged(trade, morrowind, {ofKind(cells[tradehouse], morrowind, chestKind)});
    trade.items.push_back({.change = Change::movedInto, .ref = ofKind(cells[tradehouse], morrowind, luteKind), .target = smugglersDen,
                           .at = {-40, 72, 96}});
    Item sameLowBits = own({-8, 8, 0});
    sameLowBits.collides = true;
    sameLowBits.ref = tradePicks[1];
    trade.items.push_back(sameLowBits);

    addChanged(add(smugglersDen), morrowind, pick(cells[smugglersDen], morrowind, 3));
    addChanged(add(addamasartus), morrowind, pick(cells[addamasartus], morrowind, 2));
    PlanCell& guild = add(guildOfMages);
    addChanged(guild, morrowind, pick(cells[guildOfMages], morrowind, 3));
    guild.pathGrid = true;
    PlanCell& council = add(councilChambers);
    addChanged(council, morrowind, pick(cells[councilChambers], morrowind, 2));
    addChanged(council, tribunal, pick(cells[councilChambers], tribunal, 3));
    addChanged(add(cafe), morrowind, pick(cells[cafe], morrowind, 2));

    PlanCell& region = add(mournholdRegion);
    addChanged(region, tribunal, pick(cells[mournholdRegion], tribunal, 2));
    addChanged(region, tribunal, {doorTo(cells[mournholdRegion], tribunal, wingedGuar)});
    PlanCell& throne = add(throneRoom);
    addChanged(throne, tribunal, pick(cells[throneRoom], tribunal, 3));
    throne.pathGrid = true;
    addChanged(add(wingedGuar), tribunal, pick(cells[wingedGuar], tribunal, 2));
    addChanged(add(highChapel), tribunal, pick(cells[highChapel], tribunal, 2));

    PlanCell& cellar = add(ownInterior);
    cellar.items.push_back({.change = Change::ownDoor, .target = ownDoorOutside, .at = {0, -256, 0}});
    for (std::array<float, 3> at : {std::array<float, 3>{16, 32, 0}, {-48, 64, 0}, {80, -96, 8}})
        cellar.items.push_back(own(at));
    cellar.pathGrid = true;
    return plan;
}

std::vector<std::size_t> bothFills(const World& world)
{
    std::vector<std::size_t> fill = world.fill[morrowind];
    fill.insert(fill.end(), world.fill[tribunal].begin(), world.fill[tribunal].end());
    return fill;
}

// A plugin's changes in a fill cell: two references in three.
PlanCell twoInThree(const World& world, std::size_t c)
{
    const Cell& cell = world.cells[c];
    PlanCell planned{c, {}, false};
    for (std::size_t r = 0; r < cell.refs[cell.owner].size(); ++r)
        if (r % 3 != 2)
            planned.items.push_back({.change = Change::placed, .master = cell.owner, .ref = r});
    return planned;
}

// The plugin's changes in `count` fill cells spread over both masters' fill.
void addFillPlan(const World& world, std::vector<PlanCell>& plan, std::size_t count)
{
    std::vector<std::size_t> fill = bothFills(world);
    count = std::min(count, fill.size());
    for (std::size_t i = 0; i < fill.size(); ++i)
        if ((i + 1) * count / fill.size() != i * count / fill.size())
            plan.push_back(twoInThree(world, fill[i]));
}

// The plugin's own indices from 1, around those that take a master reference's English index.
void numberOwn(const World& world, std::vector<PlanCell>& plan)
{
    std::vector<std::uint32_t> taken;
    for (const PlanCell& planned : plan)
        for (const Item& item : planned.items)
            if (item.collides)
                taken.push_back(world.cells[planned.cell].refs[item.master][item.ref].en);
    std::uint32_t next = 1;
    for (PlanCell& planned : plan)
        for (Item& item : planned.items)
            if ((item.change == Change::own && !item.collides) || item.change == Change::ownDoor) {
                while (std::find(taken.begin(), taken.end(), next) != taken.end())
                    ++next;
                item.own = next++;
            }
}

// The masters whose pairing with the plugin gives each interior's French name: two placed references
// of the master in the plugin's cell (enough for pairing by content), or a door of the master that
// the plugin changed and that leads there.
Revealed reveal(const World& world, const std::vector<PlanCell>& plan)
{
    Revealed revealed(world.cells.size(), {false, false});
    for (const PlanCell& planned : plan) {
        if (planned.cell == ownInterior)
            continue;
        std::array<std::size_t, 2> placed{};
        for (const Item& item : planned.items) {
            if (item.change != Change::placed)
                continue;
            ++placed[item.master];
            const Ref& ref = world.cells[planned.cell].refs[item.master][item.ref];
            if (ref.door >= 0)
                revealed[std::size_t(ref.door)][item.master] = true;
        }
        for (std::size_t m = 0; m < 2; ++m)
            if (world.cells[planned.cell].interior && placed[m] >= 2)
                revealed[planned.cell][m] = true;
    }
    return revealed;
}

double meanReferenceBytes(std::size_t master)
{
    double total = 0;
    for (std::uint16_t kind : pools[master])
        total += 12 + 8 + std::strlen(kinds[kind].id) + 1 + 32 + (kind == goldKind || kind == kelpKind ? 12 : 0);
    return total / double(pools[master].size());
}

// The bytes one fill block (an exterior with its LAND, and its interiors) adds to a master.
double fillBlockBytes(std::size_t master)
{
    double cell = 16 + 8 + 24 + 20 + 12 + double(fillReferences) * meanReferenceBytes(master);
    return double(fillInteriors + 1) * cell + 16 + 16 + 12 + double(landDataBytes) + 32;
}

// The bytes a fill cell adds to the plugin.
double fillPluginCellBytes(std::size_t master)
{
    return 16 + 8 + 18 + 20 + 12 + double(fillReferences) * 2 / 3 * meanReferenceBytes(master);
}

std::size_t blocksFor(double mib, std::size_t have, double blockBytes)
{
    double wanted = mib * 1024 * 1024 - double(have);
    return wanted > 0 ? std::size_t(std::ceil(wanted / blockBytes)) : 0;
}

void grow(World& world, std::vector<PlanCell>& plan, const SyntheticMastersOptions& options, Random& random)
{
    if (options.masterMiB <= 0 && options.expansionMiB <= 0 && options.pluginMiB <= 0)
        return;
    std::array<std::size_t, 2> blocks{};
    for (std::size_t m = 0; m < 2; ++m) {
        std::size_t have = writeMaster(world, m, false, 0).size();
        blocks[m] = blocksFor(m == morrowind ? options.masterMiB : options.expansionMiB, have, fillBlockBytes(m));
    }
    View english;
    std::size_t plugin = PluginWriter(world, plan, english, reveal(world, plan)).write({}, "").size();
    double cellBytes = (fillPluginCellBytes(morrowind) * 8 + fillPluginCellBytes(tribunal)) / 9;
    std::size_t cells = blocksFor(options.pluginMiB, plugin, cellBytes);
    // The plugin changes two references in three of each fill cell it takes: the masters get the
    // cells it needs, in the share of their sizes (eight to one when no size is asked).
    std::size_t have = (blocks[morrowind] + blocks[tribunal]) * (fillInteriors + 1);
    if (cells > have) {
        double share = blocks[morrowind] + blocks[tribunal] > 0 ? double(blocks[morrowind]) / double(blocks[morrowind] + blocks[tribunal]) : 8.0 / 9.0;
        std::size_t more = (cells - have + fillInteriors) / (fillInteriors + 1);
        std::size_t toMorrowind = std::size_t(std::ceil(double(more) * share));
        blocks[morrowind] += toMorrowind;
        blocks[tribunal] += more - std::min(more, toMorrowind);
    }
    addFill(world, morrowind, blocks[morrowind], random);
    addFill(world, tribunal, blocks[tribunal], random);
    addFillPlan(world, plan, cells);
}

// ---- The dense world: the real game's counts in place of the fill.

constexpr std::size_t denseExteriors = 1300, denseInteriors = 1700, denseExpansionInteriors = 300, densePluginCells = 900;
constexpr int denseFewest = 30, denseMost = 110; // references in a dense cell
constexpr double denseMasterMiB = 76, denseExpansionMiB = 9.5, densePluginMiB = 10;
constexpr double mebibyte = 1024.0 * 1024.0;
constexpr std::array<const char*, 6> denseRegions{"ascadian isles region", "west gash region", "ashlands region",
                                                  "bitter coast region", "grazelands region", "azura's coast region"};

std::size_t scaled(std::size_t count, double scale)
{
    return std::max<std::size_t>(1, std::size_t(std::lround(double(count) * scale)));
}

// The squares of the world map the dense exteriors take: rows about the first copy's exteriors of
// Morrowind.esm (by Seyda Neen and Ebonheart), around the squares they hold.
std::vector<std::array<std::int32_t, 2>> freeSquares(const World& world, std::size_t count)
{
    constexpr std::int32_t middleY = -10;
    std::vector<std::array<std::int32_t, 2>> taken;
    for (const Cell& cell : world.cells)
        if (!cell.interior)
            taken.push_back({cell.x, cell.y});
    auto side = std::int32_t(std::ceil(std::sqrt(double(count + taken.size()))));
    std::vector<std::array<std::int32_t, 2>> squares;
    for (std::int32_t y = middleY - side / 2; squares.size() < count; ++y)
        for (std::int32_t x = -side / 2; x < side - side / 2 && squares.size() < count; ++x)
            if (std::find(taken.begin(), taken.end(), std::array{x, y}) == taken.end())
                squares.push_back({x, y});
    return squares;
}

void addDense(World& world, double scale, Random& random)
{
    world.colouredLand = true;
    auto references = [&] { return std::size_t(random.range(denseFewest, denseMost)); };
    for (auto [x, y] : freeSquares(world, scaled(denseExteriors, scale))) {
        Cell exterior;
        exterior.owner = morrowind;
        exterior.land = true;
        exterior.x = x;
        exterior.y = y;
        exterior.region = denseRegions[std::size_t(x + y + 64) % denseRegions.size()];
        placeRandom(exterior, morrowind, references(), random, Spread::map);
        addFillCell(world, std::move(exterior));
    }
    for (auto [master, count] : {std::pair{morrowind, denseInteriors}, {tribunal, denseExpansionInteriors}})
        for (std::size_t i = 0; i < scaled(count, scale); ++i) {
            Cell interior = fillInterior(world, master);
            placeRandom(interior, master, references(), random, Spread::wide);
            addFillCell(world, std::move(interior));
        }
}

class Words {
public:
    explicit Words(Random& random) : random_(random) {}

    // Lower-case words, about `size` characters of them.
    std::string text(std::size_t size)
    {
        static constexpr std::array<const char*, 16> lexicon{"the", "ashlander", "guar", "of", "netch", "vvardenfell", "tribunal",
                                                             "and", "scrib", "temple", "dunmer", "in", "ebony", "a", "house", "ghostfence"};
        std::string out;
        out.reserve(size + 12);
        while (out.size() < size) {
            if (!out.empty())
                out += ' ';
            out += lexicon[random_.below(lexicon.size())];
        }
        return out;
    }

private:
    Random& random_;
};

// Scripts and actors before the cells, dialogue after them, as a real master holds beside its cells
// as many bytes again: records the run passes by their headers. Words in lower case and code bytes
// below 0x20 spell no record type.
Definitions makeDefinitions(std::size_t master, std::size_t bytes, Random& random)
{
    Definitions definitions;
    std::string prefix = master == morrowind ? "qm_mw_" : "qm_tr_";
    Words words(random);
    {
        RecordWriter w(definitions.before);
        for (std::size_t n = 0; definitions.before.size() < bytes / 2; ++n) {
            std::string id = prefix + std::to_string(n);
            w.begin("SCPT");
            std::size_t at = w.sub("SCHD", 52);
            w.fixedText(at, id, 32);
            ByteVector code(std::size_t(random.range(200, 2000)));
            for (std::size_t i = 0; i < code.size(); ++i)
                code[i] = std::uint8_t((i * 5 + n) & 0x1F);
            w.sub("SCDT", code.data(), code.size());
            w.text("SCTX", "begin " + id + "\r\n" + words.text(std::size_t(random.range(400, 4000))) + "\r\nend", false);
            w.end();
            for (std::size_t a = 0; a < 4; ++a) {
                w.begin("NPC_");
                w.text("NAME", id + "_" + std::to_string(a));
                w.text("FNAM", words.text(12));
                w.text("MODL", "b\\" + id + ".nif");
                w.text("RNAM", "dark elf");
                w.text("CNAM", "commoner");
                w.sub("NPDT", 52);
                w.subU32("FLAG", 0x18);
                w.end();
            }
        }
        definitions.records += w.records();
    }
    RecordWriter w(definitions.after);
    for (std::size_t n = 0; definitions.before.size() + definitions.after.size() < bytes; ++n) {
        w.begin("DIAL");
        w.text("NAME", prefix + "topic " + std::to_string(n));
        w.sub("DATA", 1);
        w.end();
        for (std::size_t i = 0; i < 20; ++i) {
            w.begin("INFO");
            w.text("INAM", prefix + std::to_string(n) + "_" + std::to_string(i));
            w.text("PNAM", i > 0 ? prefix + std::to_string(n) + "_" + std::to_string(i - 1) : "");
            w.text("NNAM", i < 19 ? prefix + std::to_string(n) + "_" + std::to_string(i + 1) : "");
            std::size_t at = w.sub("DATA", 12);
            w.patchU32(at + 8, 0x00FFFFFF);
            w.text("NAME", words.text(std::size_t(random.range(60, 600))), false);
            w.end();
        }
    }
    definitions.records += w.records();
    return definitions;
}

// The changed exteriors whose land the plugin changes too, spread over them, for its size to reach
// `wanted` bytes.
void changeLand(const World& world, std::vector<PlanCell>& plan, double wanted)
{
    View english;
    double have = double(PluginWriter(world, plan, english, reveal(world, plan)).write({}, "").size());
    std::vector<PlanCell*> exteriors;
    for (PlanCell& planned : plan)
        if (planned.cell != ownInterior && world.cells[planned.cell].land)
            exteriors.push_back(&planned);
    if (wanted <= have || exteriors.empty())
        return;
    std::size_t lands = std::min(exteriors.size(), std::size_t(std::ceil((wanted - have) / double(landRecordBytes(world.colouredLand)))));
    for (std::size_t i = 0; i < exteriors.size(); ++i)
        exteriors[i]->land = (i + 1) * lands / exteriors.size() != i * lands / exteriors.size();
}

void growDense(World& world, std::vector<PlanCell>& plan, const SyntheticMastersOptions& options, Random& random)
{
    double scale = options.denseScale;
    addDense(world, scale, random);
    for (std::size_t m = 0; m < 2; ++m) {
        double asked = m == morrowind ? options.masterMiB : options.expansionMiB;
        double wanted = (asked > 0 ? asked : (m == morrowind ? denseMasterMiB : denseExpansionMiB) * scale) * mebibyte;
        // The English edition, as the French one has no order of its references yet: a few names longer.
        auto have = double(writeMaster(world, m, false, 0).size());
        if (wanted > have)
            world.definitions[m] = makeDefinitions(m, std::size_t(wanted - have), random);
    }
    addFillPlan(world, plan, scaled(densePluginCells, scale));
    changeLand(world, plan, (options.pluginMiB > 0 ? options.pluginMiB : densePluginMiB * scale) * mebibyte);
}

// ---- The batch: plugins of changes in fill cells alone.

// What a fill cell's changes add to a plugin.
double plannedCellBytes(const Cell& cell, const PlanCell& planned)
{
    double bytes = 16 + 8 + double(cell.en.size() + 1) + 20 + 12;
    for (const Item& item : planned.items) {
        const Ref& ref = cell.refs[item.master][item.ref];
        bytes += 12 + 8 + double(std::strlen(kinds[ref.kind].id) + 1 + ref.extra.size()) + 32;
    }
    return bytes;
}

// A plugin of the batch: fill cells taken at random, until about `bytes` of changes.
std::vector<PlanCell> batchPlan(const World& world, double bytes, Random& random)
{
    std::vector<std::size_t> fill = bothFills(world);
    std::vector<PlanCell> plan;
    double size = 0;
    for (std::size_t i = 0; i < fill.size() && size < bytes; ++i) {
        std::swap(fill[i], fill[i + random.below(fill.size() - i)]);
        plan.push_back(twoInThree(world, fill[i]));
        size += plannedCellBytes(world.cells[fill[i]], plan.back());
    }
    return plan;
}

std::vector<BatchPlugin> makeBatch(const World& world, const SyntheticMastersOptions& options,
                                       const std::array<std::array<std::uint64_t, 2>, 2>& sizes, Random& random)
{
    if (options.batchPlugins > 0 && world.fill[morrowind].empty() && world.fill[tribunal].empty())
        throw std::invalid_argument("the batch's plugins need the fill of the dense world or of the sizes asked");
    std::vector<BatchPlugin> batch;
    View english;
    View french{{true, true}, {true, true}, {true, true}, false};
    for (std::size_t p = 0; p < options.batchPlugins; ++p) {
        std::vector<PlanCell> plan = batchPlan(world, options.batchKiB * 1024, random);
        Revealed revealed = reveal(world, plan);
        std::string number = std::to_string(p + 1);
        const char* description = "Changes references in cells of both masters.";
        batch.push_back({"Batch" + std::string(number.size() < 2 ? "0" : "") + number + ".esp",
                         PluginWriter(world, plan, english, revealed, true).write(sizes, description),
                         PluginWriter(world, plan, french, revealed, true).write(sizes, description)});
    }
    return batch;
}

std::vector<std::string> revealers(const World& world, std::size_t c)
{
    std::vector<std::string> masters;
    for (std::size_t m = 0; m < 2; ++m)
        if (world.revealed[c][m])
            masters.push_back(masterFiles[m]);
    return masters;
}

void fillTruth(SyntheticMasters& result, const World& world, const std::vector<PlanCell>& plan)
{
    std::array<SyntheticMaster*, 2> masters{&result.morrowind, &result.tribunal};
    for (std::size_t c = 0; c < world.cells.size(); ++c) {
        const Cell& cell = world.cells[c];
        for (std::size_t m = 0; m < 2; ++m) {
            masters[m]->cells += cell.owner == m || !cell.refs[m].empty();
            masters[m]->references += cell.refs[m].size();
            for (const Ref& ref : cell.refs[m])
                masters[m]->indices[ref.en] = ref.fr;
        }
        if (cell.interior)
            result.interiors[cell.en] = {cell.fr, masterFiles[cell.owner], revealers(world, c)};
    }
    for (const PlanCell& planned : plan)
        for (const Item& item : planned.items)
            if (item.change != Change::own && item.change != Change::ownDoor)
                masters[item.master]->changed.push_back(world.cells[planned.cell].refs[item.master][item.ref].en);
    result.ownInterior = ownInteriorEnglish;

    const Cell& trade = world.cells[tradehouse];
    UnresolvableReference stack{masterFiles[morrowind], trade.en, 0, {}};
    for (const Ref& ref : trade.refs[morrowind])
        if (ref.stacked)
            stack.stack.push_back(ref.en);
    for (const PlanCell& planned : plan)
        for (const Item& item : planned.items)
            if (planned.cell == tradehouse && item.change == Change::placed && trade.refs[morrowind][item.ref].stacked)
                stack.english = trade.refs[morrowind][item.ref].en;
    result.unresolvable.push_back(stack);

    const Cell& shared = world.cells[ebonheart];
    const Ref& fromMorrowind = shared.refs[morrowind][world.collision[morrowind]];
    const Ref& fromTribunal = shared.refs[tribunal][world.collision[tribunal]];
    result.sharedIndex = {shared.en, shared.x, shared.y, fromMorrowind.en, fromMorrowind.fr, fromTribunal.fr};
}

} // namespace

SyntheticMasters makeSyntheticMasters(const SyntheticMastersOptions& options)
{
    Random random(options.seed);
    World world;
    std::size_t copies = std::clamp<std::size_t>(options.copies, 1, 1000);
    for (std::size_t copy = 0; copy < copies; ++copy)
        buildCopy(world, copy, random);
    std::vector<PlanCell> plan = corePlan(world);
    if (options.dense)
        growDense(world, plan, options, random);
    else
        grow(world, plan, options, random);
    shuffleFrenchOrders(world, random);
    numberAll(world);
    numberOwn(world, plan);
    world.revealed = reveal(world, plan);

    SyntheticMasters result;
    result.morrowind.name = masterFiles[morrowind];
    result.tribunal.name = masterFiles[tribunal];
    result.morrowind.english = writeMaster(world, morrowind, false, 0);
    result.morrowind.french = writeMaster(world, morrowind, true, 0);
    result.tribunal.english = writeMaster(world, tribunal, false, result.morrowind.english.size());
    result.tribunal.french = writeMaster(world, tribunal, true, result.morrowind.french.size());
    // sizes[master][french]
    std::array<std::array<std::uint64_t, 2>, 2> sizes{{{result.morrowind.english.size(), result.morrowind.french.size()},
                                                       {result.tribunal.english.size(), result.tribunal.french.size()}}};

    View english;
    result.everything = PluginWriter(world, plan, english, world.revealed).write(sizes, "Changes a little of everything in both masters.");
    if (options.expected) {
        View french{{true, true}, {true, true}, {true, true}, false};
        result.everythingFrench = PluginWriter(world, plan, french, world.revealed).write(sizes, "Changes a little of everything in both masters.");
        View withoutTribunal{{true, false}, {true, false}, {true, false}, false};
        result.everythingFrenchWithoutTribunal =
            PluginWriter(world, plan, withoutTribunal, world.revealed).write(sizes, "Changes a little of everything in both masters.");
    }
    View native{{true, true}, {true, true}, {true, true}, true};
    result.french = PluginWriter(world, plan, native, world.revealed).write(sizes, "Fait pour l'\xe9" "dition fran\xe7" "aise.");
    fillTruth(result, world, plan);
    result.batch = makeBatch(world, options, sizes, random);
    return result;
}
