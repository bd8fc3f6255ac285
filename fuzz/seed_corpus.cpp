#include "fuzz/patch_input.h"
#include "lib/patcher/plugin_scanner.h"
#include "testing/plugin_builders.h"
#include "testing/record_writer.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>

// Writes the seed corpus of every fuzz target, made with the project's own builders, and a
// dictionary of the plugin format's tags:
//   quillmend_fuzz_seeds FOLDER   ->   FOLDER/<target>/seed-N, FOLDER/plugin.dict

namespace fs = std::filesystem;

namespace {

// Numbering starts at 0 in each object, so a folder needs a single Corpus: a second one would
// write over the first one's seeds. A rerun replaces files in the same way.
class Corpus {
public:
    Corpus(const fs::path& root, const std::string& target) : folder_(root / target) { fs::create_directories(folder_); }
    void add(const Bytes& seed)
    {
        std::ofstream out(folder_ / ("seed-" + std::to_string(count_++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    }

private:
    fs::path folder_;
    int count_ = 0;
};

// Takes ints so that letters and values above 127, such as 0xE9, can share one list; each keeps
// its low eight bits.
Bytes raw(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(std::uint8_t(v));
    return out;
}

// The plugin of most seeds: a header, a cell with a reference the table rewrites and one it does not.
Bytes oldMill()
{
    return header() + cellRecord("Old Mill") + reference(0x12A, "bottle_01") + reference(0x777, "chair_01");
}

FuzzTable table(std::string_view name, int schema, std::vector<std::pair<FuzzValue, FuzzValue>> rows)
{
    FuzzTable t;
    t.name = bytes(name);
    t.schema = schema;
    t.rows = std::move(rows);
    return t;
}

// Sets both content and number whatever the kind; callers pass the one their kind uses and leave
// the other at its default.
FuzzValue value(FuzzValue::Kind kind, Bytes content = {}, std::int8_t number = 0)
{
    FuzzValue v;
    v.kind = kind;
    v.bytes = std::move(content);
    v.number = number;
    return v;
}

void scannerSeeds(Corpus& objects, Corpus& names)
{
    // Tags stand at odd offsets, back to back and overlapping: in "xAPPARMOy" APPA starts at
    // offset 1 and ARMO at 4, sharing an A. The lower-case "cell" tests that case matters, and
    // 0xE9 is a byte outside ASCII.
    const std::vector<Bytes> plugins = {
        {},
        bytes("hello"),
        bytes("xxCELLyyFRMRzzFRMR"),
        bytes("CELLCELL"),
        bytes("xAPPARMOy"),
        bytes("xAPPAPPA"),
        bytes("xcellCELL"),
        bytes("ab") + subrecord("FRMR", u32(7)) + nameSubrecord("ex_DOOR_01"),
        oldMill(),
        header() + cellRecord("Smith's Forge") + reference(0x1000, "NPC_guard") + cellRecord("Caf\xE9") +
            reference(0x2A, "misc_com_bottle_01"),
    };
    for (const auto& plugin : plugins) {
        objects.add(plugin);
        for (const auto& object : getObjectsList(plugin).copies())
            names.add(object);
    }
    // Each is a tag, a four-byte length with the lowest byte first, then data. The lengths cover
    // 0, a lone zero byte, and text without a closing zero; 5, 1, 0, 0 claims 261 bytes where one
    // follows. The last two have no complete length or no upper-case tag.
    for (const Bytes& name : {raw({'N', 'A', 'M', 'E', 1, 0, 0, 0, 0}), raw({'N', 'A', 'M', 'E', 0, 0, 0, 0}),
                              raw({'N', 'A', 'M', 'E', 5, 0, 0, 0, 'C', 'a', 'f', 0xE9, 0}),
                              raw({'N', 'A', 'M', 'E', 3, 0, 0, 0, 'a', 'b', 'c'}),
                              raw({'N', 'A', 'M', 'E', 5, 1, 0, 0, 'x'}), bytes("xNAMExyz"), bytes("name")})
        names.add(name);
}

void recordSeeds(const fs::path& root)
{
    Corpus records(root, "record_reader");
    Bytes head = headerRecord(0, "author", "a plugin", 2, {{"Morrowind.esm", 79837557}});
    RecordBuilder cell("CELL");
    cell.text("NAME", "Old Mill").raw("DATA", cellData(true));
    addReference(cell, ReferenceSpec{0x12A, "bottle_01", {1, 2, 3}, {0, 0, 0}, false, {}});
    addReference(cell, ReferenceSpec{0x777, "chair_01", {}, {}, true, subrecordBytes("XSCL", leFloat(1.5f))});
    RecordBuilder stat("STAT");
    stat.text("NAME", "in_wall").text("MODL", "in\\wall.nif");
    records.add(head);
    records.add(joined(joined(head, cell.build()), stat.build()));
    // NAME claims 200 bytes and none follow, so the subrecord would run past its record.
    records.add(joined(head, RecordBuilder("CELL").bytes(raw({'N', 'A', 'M', 'E', 200, 0, 0, 0})).build()));
    // A type alone, without the rest of the 16-byte record header.
    records.add(bytes("TES3"));
    records.add({});
}

void patchSeeds(Corpus& runs)
{
    using K = FuzzValue::Kind;
    // Keys and values are the low three bytes of a reference index, lowest first: 2A 01 00 is
    // 0x12A, the bottle_01 of oldMill, and 35 02 00 is 0x235.
    const FuzzValue en = blobValue(raw({0x2A, 0x01, 0x00}));
    const FuzzValue fr = blobValue(raw({0x35, 0x02, 0x00}));
    auto run = [&](std::vector<FuzzTable> tables, Bytes plugin, bool earlier = true, bool dryRun = false) {
        PatchInput input;
        input.earlierOutput = earlier;
        input.dryRun = dryRun;
        input.tables = std::move(tables);
        input.plugin = std::move(plugin);
        runs.add(encodePatchInput(input));
    };
    // One seed for each schema, with two rows under the same key but different values. Even
    // schemas start with an earlier output in place, odd ones without.
    for (int schema = 0; schema < FuzzTable::schemaCount; ++schema)
        run({table("Old Mill", schema, {{en, fr}, {en, blobValue(raw({9, 9, 9}))}})}, oldMill(), schema % 2 == 0);
    run({}, oldMill(), false);
    run({table("Old Mill", 0, {{en, fr}})}, oldMill(), true, true);
    // From here the rows have the wrong shape: a text value, a two-byte blob, an integer, and a
    // text key whose "*" is 0x2A, so it spells only 2A 01.
    run({table("Old Mill", 0, {{en, value(K::text, bytes("abc"))}})}, oldMill());
    run({table("Old Mill", 0, {{en, blobValue(raw({1, 2}))}})}, oldMill());
    run({table("Old Mill", 0, {{en, value(K::integer, {}, 7)}, {value(K::text, bytes("*\x01")), fr}})}, oldMill());
    // The first table's name has a percent sign where the cell's name has an apostrophe. The keys
    // again follow the indexes: 0x1000 is 00 10 00.
    run({table("Smith%s Forge", 0, {{blobValue(raw({0, 0x10, 0})), fr}}), table("Caf\xE9", 3, {{blobValue(raw({0x2A, 0, 0})), fr}})},
        header() + cellRecord("Smith's Forge") + reference(0x1000, "NPC_guard") + cellRecord("Caf\xE9") +
            reference(0x2A, "misc_com_bottle_01"));
    run({table("", 0, {{en, fr}})}, header() + reference(0x12A, "before_any_cell"));
    run({table("Old Mill", 0, {{en, fr}})}, {});
    // The index bytes spell part of the reference's first "NAME"; its label is read before the rewrite.
    run({table("Old Mill", 0, {{blobValue(bytes("NAM")), blobValue(bytes("XYZ"))}})},
        header() + cellRecord("Old Mill") + bytes("FRMR") + u32(4) + nameSubrecord("abcd") + nameSubrecord("bottle_01"));
    // The closing FRMR holds two bytes, fewer than a three-byte key, and the file ends there.
    run({table("Old Mill", 0, {{en, fr}})}, bytes("xCELL") + cellRecord("Old Mill") + subrecord("FRMR", raw({0x2A, 1})));
}

// A cell of references at their places: (index, object ID, position).
struct Placed {
    std::uint32_t frmr;
    const char* id;
    std::array<float, 3> position;
};

Bytes cell(std::string_view name, bool interior, const std::vector<Placed>& references)
{
    RecordBuilder record("CELL");
    record.text("NAME", name).raw("DATA", cellData(interior, interior ? 0 : 2, interior ? 0 : -3));
    for (const Placed& placed : references)
        addReference(record, ReferenceSpec{placed.frmr, placed.id, placed.position});
    return record.build();
}

// The references of the master's interior and exterior, by their English index.
const std::vector<Placed> millReferences = {{0x12A, "bottle_01", {1, 2, 3}}, {0x12B, "chair_01", {100, 0, 0}}, {0x12C, "table_01", {0, 200, 0}}};
const std::vector<Placed> fieldReferences = {{0x200, "rock_01", {16400, -24500, 10}}};

// `references` as the plugin holds them (master byte `master`) or as the French edition numbers them.
std::vector<Placed> ofMaster(std::vector<Placed> references, std::uint8_t master)
{
    for (Placed& placed : references)
        placed.frmr |= std::uint32_t(master) << 24;
    return references;
}
std::vector<Placed> inFrench(std::vector<Placed> references)
{
    for (Placed& placed : references)
        placed.frmr += 0x400;
    return references;
}

// The input of the masters target: u16 (little-endian) length of the plugin, the plugin, the master.
Bytes pluginAndMaster(const Bytes& plugin, const Bytes& master)
{
    Bytes out = {std::uint8_t(plugin.size()), std::uint8_t(plugin.size() >> 8)};
    return out + plugin + master;
}

void masterSeeds(const fs::path& root)
{
    Corpus pairs(root, "masters");
    const Bytes frenchMaster = headerRecord(1, "auteur", "le jeu", 2) + cell("Vieux moulin", true, inFrench(millReferences)) +
                               cell("", false, inFrench(fieldReferences));
    auto plugin = [](const std::vector<std::pair<std::string, std::uint64_t>>& masters, const Bytes& cells) {
        return headerRecord(0, "author", "a plugin", 2, masters) + cells;
    };
    // The plugin's interior holds a reference of its own too (master byte 0).
    std::vector<Placed> millOfPlugin = ofMaster(millReferences, 1);
    millOfPlugin.push_back({0x05, "own_01", {50, 50, 0}});
    const Bytes mill = cell("Old Mill", true, millOfPlugin);
    const Bytes field = cell("", false, ofMaster(fieldReferences, 1));
    const Bytes good = plugin({{"Morrowind.esm", 79837557}}, mill + field);
    pairs.add(pluginAndMaster(good, frenchMaster));

    // A moved reference (MVRF, CNAM, then its FRMR) and a door to the interior in the exterior.
    RecordBuilder movedField("CELL");
    movedField.text("NAME", "").raw("DATA", cellData(false, 2, -3));
    movedField.u32("MVRF", 0x0100012B).text("CNAM", "Old Mill");
    addReference(movedField, ReferenceSpec{0x0100012B, "chair_01", {100, 0, 0}});
    addReference(movedField, ReferenceSpec{0x01000200, "rock_01", {16400, -24500, 10}, {}, false,
                                           subrecordBytes("DODT", Bytes(24, 0)) + subrecordBytes("DNAM", bytes("Old Mill") + Bytes{0})});
    pairs.add(pluginAndMaster(plugin({{"Morrowind.esm", 0}}, mill + movedField.build()), frenchMaster));

    // Names in other letter case, a master that is not there with references of it, a name twice.
    pairs.add(pluginAndMaster(plugin({{"MORROWIND.ESM", 1}, {"Tribunal.esm", 2}}, mill + cell("", false, ofMaster(fieldReferences, 2))),
                              frenchMaster));
    pairs.add(pluginAndMaster(plugin({{"Morrowind.esm", 1}, {"morrowind.esm", 2}}, mill + cell("", false, ofMaster(fieldReferences, 2))),
                              frenchMaster));
    pairs.add(pluginAndMaster(plugin({}, mill), frenchMaster));

    // What a plugin sets on a reference it keeps in place (an owner, a count): the only reference of an
    // interior, and a member of a stack that its rotation tells apart.
    auto interior = [](std::string_view name, const std::vector<ReferenceSpec>& references) {
        RecordBuilder record("CELL");
        record.text("NAME", name).raw("DATA", cellData(true));
        for (const ReferenceSpec& reference : references)
            addReference(record, reference);
        return record.build();
    };
    const Bytes owner = subrecordBytes("ANAM", bytes("thongar") + Bytes{0}) + subrecordBytes("NAM9", u32(1));
    const Bytes rentedMaster = headerRecord(1, "auteur", "le jeu", 2) +
                               interior("Chambre", {{0x501, "bed_01", {100, 200, 0}, {0, 0, 1.5f}}, {0x502, "chest_01", {400, 0, 0}}}) +
                               interior("Cave", {{0x503, "crate_01", {500, 500, 0}}, {0x504, "crate_01", {500, 500, 0}, {0, 0, 1}}});
    pairs.add(pluginAndMaster(plugin({{"Morrowind.esm", 1}}, interior("Room", {{0x01000101, "bed_01", {100, 200, 0}, {0, 0, 1.5f}, false, owner}}) +
                                                             interior("Cellar", {{0x01000104, "crate_01", {500, 500, 0}, {0, 0, 1}, false, owner}})),
                              rentedMaster));

    // Masters that cannot be used: not a TES3 file, empty, cut short, a cell without its DATA.
    pairs.add(pluginAndMaster(good, bytes("hello, not a master")));
    pairs.add(pluginAndMaster(good, {}));
    pairs.add(pluginAndMaster(good, Bytes(frenchMaster.begin(), frenchMaster.end() - 10)));
    pairs.add(pluginAndMaster(good, headerRecord(1, "auteur", "le jeu", 1) + RecordBuilder("CELL").text("NAME", "Vieux moulin").build()));
    // A plugin cut short, and one whose header is all there is.
    pairs.add(pluginAndMaster(Bytes(good.begin(), good.end() - 7), frenchMaster));
    pairs.add(pluginAndMaster(plugin({{"Morrowind.esm", 3}}, {}), frenchMaster));
}

// Manifests of `patch --install`'s backups: a whole one, one with CRLF, and damaged ones.
void manifestSeeds(const fs::path& root)
{
    Corpus manifests(root, "backup_manifest");
    const std::string head = "quillmend backup 1\n";
    const std::string line = "file\tEverything.esp\t8659\tf0fc2ebd82ec47fb\t7b5fe5f8bd929f38\t1577872800000000000\t1577872800000000000\n";
    for (const std::string& text : {head, head + line, head + line + "file\tCaf\xc3\xa9.esp\t0\t0000000000000000\tffffffffffffffff\t-1\t0\n",
                                    std::string("quillmend backup 1\r\n") + line, head + line.substr(0, 30), head + line + line,
                                    head + "file\t..\t1\t0000000000000000\t0000000000000000\t0\t0\n"})
        manifests.add(bytes(text));
}

void dictionary(const fs::path& root)
{
    std::ofstream out(root / "plugin.dict");
    for (auto tag : tagTable)
        out << "\"" << tag << "\"\n";
    for (const char* word : {"NAME", "TES3", "HEDR", "DATA", "MAST", "XSCL", "DELE", "MODL", "MVRF", "CNAM", "CNDT", "DNAM",
                             "DODT", "NAM0", "ANAM", "BNAM", "INTV", "NAM9", "FLTV", "Morrowind.esm"})
        out << "\"" << word << "\"\n";
}

} // namespace

Bytes textSeed(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The files that tell where the game is: openmw.cfg chains (files apart by NUL), a value of
// system.reg and the text after it, Steam's library paths and the text after its file.
void placeSeeds(const fs::path& root)
{
    Corpus configs(root, "openmw_config");
    configs.add(textSeed("\xEF\xBB\xBF" "data=\"/games/Morrowind/Data Files\"\r\ncontent=Morrowind.esm\r\nconfig=\"?userconfig?\"\r\n"));
    configs.add(textSeed(std::string("data=Data Files\nconfig=/c1\nconfig=?global?\n# data=/x\n") + '\0' +
                         "data=\"&&a&\"b\" rest\nreplace=data\ndata-local=?local?mine\nconfig=/c0\n" + '\0' +
                         "replace=config\ndata=?userconfig?x\nno setting\ndata=?unknown?y\n"));
    Corpus registry(root, "wine_registry");
    registry.add(textSeed(std::string("C:\\Program Files (x86)\\Bethesda Softworks\\Morrowind\\") + '\0' +
                          "\n[Software\\\\Other] 1\n\"Installed Path\"=str(2):\"\\xe9\\x00e9\\0011\\n\"\n"));
    registry.add(textSeed(std::string("Jeux \xE9t\xE9 \"x\"\t\x01") + '\0' + "\"Other\"=dword:00000001\n"));
    Corpus steam(root, "steam_libraries");
    steam.add(textSeed(std::string("/home/p/.local/share/Steam") + '\0' + "D:\\Steam \"Library\"" + '\0' +
                       "\"LibraryFolders\" { \"1\" \"/mnt/games\" // old\n }"));
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: quillmend_fuzz_seeds FOLDER\n";
        return 2;
    }
    fs::path root = argv[1];
    Corpus objects(root, "objects_list");
    Corpus names(root, "get_name");
    Corpus runs(root, "patch_run");
    scannerSeeds(objects, names);
    recordSeeds(root);
    patchSeeds(runs);
    masterSeeds(root);
    manifestSeeds(root);
    placeSeeds(root);
    dictionary(root);
    return 0;
}
