#include "lib/pairing/french_pairing.h"

#include "testing/record_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// An exterior cell at grid (5, 0) whose references (numbered from 1) are of these objects, a
// hundred units apart on x from `x`, of master `master`.
CellRecord exteriorOf(const std::vector<std::string>& ids, float x, std::uint8_t master)
{
    auto texts = std::make_shared<TextPool>();
    CellRecord cell;
    cell.gridX = 5;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        CellReference reference;
        reference.frmr = std::uint32_t(master) << 24 | std::uint32_t(i + 1);
        reference.id = texts->intern(ids[i]);
        reference.placement = Placement{{x + 100.0f * float(i), 0, 0}, {}};
        cell.references.push_back(reference);
    }
    cell.texts = texts;
    return cell;
}

// Object IDs are compared with their ASCII letters in any case, over IDs shorter and longer than a
// word and of every length around one, and only ASCII: an accented capital is another letter than
// its small one.
TEST(FrenchPairing, MatchesObjectIdsWithAsciiCaseIgnoredOnly)
{
    const std::vector<std::string> english{"A", "Bench_1", "Crate_01", "Door_Entry", "Misc_Com_Bottle_07",
                                           "Ex_Hlaalu_B_Bridge@[Z", "\xC9p\xE9" "e_Longue"};
    const std::vector<std::string> french{"a", "bench_1", "crate_01", "dOOR_eNTRY", "misc_com_bottle_07",
                                          "ex_hlaalu_b_bridge@[z", "\xE9p\xE9" "e_longue"};
    PluginCells plugin{{"Morrowind.esm"}, {exteriorOf(english, 10000, 1)}};
    PluginCells master{{}, {exteriorOf(french, 0, 0)}};
    FrenchPairing pairing = pairWithFrench({&plugin}, master, "Morrowind.esm");
    std::vector<std::string> references;
    for (const auto& resolved : pairing.cells.at(0).resolved)
        references.push_back(std::to_string(resolved.reference) + " -> " + std::to_string(resolved.index) + " (" +
                             std::string(matchName(resolved.match)) + ")");
    for (const auto& unresolved : pairing.cells.at(0).unresolved)
        references.push_back(std::to_string(unresolved.reference) + ": " + std::string(unresolvedName(unresolved.kind)));
    EXPECT_EQ(references, (std::vector<std::string>{"0 -> 1 (unique_id)", "1 -> 2 (unique_id)", "2 -> 3 (unique_id)",
                                                    "3 -> 4 (unique_id)", "4 -> 5 (unique_id)", "5 -> 6 (unique_id)",
                                                    "6: missing"}));
}

// What a plugin sets on a reference it keeps in place is no evidence against a match; what a
// reference is and where it stands is. The French edition, its references numbered from 1:
//   "Chambre"  bed_01 at its place in a rotation (1), chest_01 (2)
//   "Cave"     two crate_01 at one place in two rotations (3, 4), two gold_01 at one place that
//              only their counts tell apart (5, 6), two barrel_01 that nothing tells apart (7, 8)
//   "Grenier", "Grange"   a lamp_01 at the same place in each (9, 10)
constexpr std::uint32_t m = 0x01000000; // the master's references in the plugin
const std::array<float, 3> bedAt{100, 200, 0}, bedTurned{0, 0, 1.5f}, crateAt{500, 500, 0}, goldAt{40, 0, 0};

ByteVector cellOf(std::string_view name, const std::vector<ReferenceSpec>& references)
{
    RecordBuilder cell("CELL");
    cell.text("NAME", name).raw("DATA", cellData(true));
    for (const auto& reference : references)
        addReference(cell, reference);
    return cell.build();
}

ByteVector nameData(std::string_view text)
{
    return joined(textBytes(text), {0});
}

ByteVector frenchEdition()
{
    const ByteVector five = subrecordBytes("NAM9", le32(5)), nine = subrecordBytes("NAM9", le32(9));
    ByteVector file = headerRecord(1, "", "", 4);
    append(file, cellOf("Chambre", {{.frmr = 1, .id = "bed_01", .position = bedAt, .rotation = bedTurned},
                                    {.frmr = 2, .id = "chest_01", .position = {400, 0, 0}}}));
    append(file, cellOf("Cave", {{.frmr = 3, .id = "crate_01", .position = crateAt},
                                 {.frmr = 4, .id = "crate_01", .position = crateAt, .rotation = {0, 0, 1}},
                                 {.frmr = 5, .id = "gold_01", .position = goldAt, .extra = five},
                                 {.frmr = 6, .id = "gold_01", .position = goldAt, .extra = nine},
                                 {.frmr = 7, .id = "barrel_01"},
                                 {.frmr = 8, .id = "barrel_01"}}));
    append(file, cellOf("Grenier", {{.frmr = 9, .id = "lamp_01", .position = {700, 700, 0}}}));
    append(file, cellOf("Grange", {{.frmr = 10, .id = "lamp_01", .position = {700, 700, 0}}}));
    return file;
}

struct PairingCase {
    std::string label;
    std::vector<ByteVector> cells;       // the plugin's CELL records
    std::string evidence;                // of the first cell: how it was paired or why not
    std::vector<std::string> references; // of the first cell: "index -> French index (rule)" or "index: kind"
};

void PrintTo(const PairingCase& c, std::ostream* out)
{
    *out << c.label;
}

class WhatAPluginSets : public testing::TestWithParam<PairingCase> {};

TEST_P(WhatAPluginSets, IsNoEvidenceAgainstAMatch)
{
    ByteVector plugin = headerRecord(0, "", "", std::uint32_t(GetParam().cells.size()), {{"Morrowind.esm", 1}});
    for (const auto& cell : GetParam().cells)
        append(plugin, cell);
    const ByteVector french = frenchEdition();
    const PluginCells pluginCells = readPluginCells("Test.esp", plugin);
    const PluginCells frenchCells = readPluginCells("Morrowind.esm", french);
    const FrenchPairing pairing = pairWithFrench({&pluginCells}, frenchCells, "Morrowind.esm");
    const PluginCellPairing& first = pairing.cells.at(0);
    EXPECT_EQ(first.evidence, GetParam().evidence);
    std::vector<std::string> references;
    for (const auto& resolved : first.resolved)
        references.push_back(std::to_string(pluginCells.cells[0].references[resolved.reference].index()) + " -> " +
                             std::to_string(resolved.index) + " (" + std::string(matchName(resolved.match)) + ")");
    for (const auto& unresolved : first.unresolved)
        references.push_back(std::to_string(pluginCells.cells[0].references[unresolved.reference].index()) + ": " +
                             std::string(unresolvedName(unresolved.kind)));
    EXPECT_EQ(references, GetParam().references);
}

// What plugins set on a reference they keep in place, one kind at a time, as the real plugins'
// references carry them.
struct SetOnAReference {
    const char* label;
    ByteVector subrecords;
};

const std::vector<SetOnAReference>& setOnAReference()
{
    static const std::vector<SetOnAReference> kinds{
        {"blocked", subrecordBytes("UNAM", {1})},
        {"owner", subrecordBytes("ANAM", nameData("trivura arenim"))},
        {"owner_and_variable", joined(subrecordBytes("ANAM", nameData("thongar")), subrecordBytes("BNAM", nameData("Rent_Khuul_Thongar")))},
        {"faction_and_rank", joined(subrecordBytes("CNAM", nameData("Fighters Guild")), subrecordBytes("INDX", le32(2)))},
        {"soul", subrecordBytes("XSOL", nameData("ancestor_ghost"))},
        {"enchantment_charge", subrecordBytes("XCHG", leFloat(10))},
        {"health_or_uses", subrecordBytes("INTV", le32(0))},
        {"count", subrecordBytes("NAM9", le32(1))},
        {"lock_level", subrecordBytes("FLTV", le32(20))},
        {"key", subrecordBytes("KNAM", nameData("key_madach_room"))},
        {"trap", subrecordBytes("TNAM", nameData("weakening touch"))},
        {"door_destination", joined(subrecordBytes("DODT", ByteVector(24, 0)), subrecordBytes("DNAM", nameData("Seyda Neen")))},
        {"scale", subrecordBytes("XSCL", leFloat(2))},
    };
    return kinds;
}

const std::string singleWithData = ", at its very place, in rotation, with data the plugin set on it";

std::vector<PairingCase> setCases()
{
    std::vector<PairingCase> cases;
    for (const auto& kind : setOnAReference()) {
        cases.push_back({std::string("alone_") + kind.label,
                         {cellOf("Room", {{.frmr = m | 50, .id = "bed_01", .position = bedAt, .rotation = bedTurned, .extra = kind.subrecords}})},
                         "1 of its 1 placed reference found in French interior \"Chambre\" (next best 0)" + singleWithData,
                         {"50 -> 1 (placement)"}});
        cases.push_back({std::string("in_a_stack_") + kind.label,
                         {cellOf("Cellar", {{.frmr = m | 60, .id = "crate_01", .position = crateAt, .rotation = {0, 0, 1}, .extra = kind.subrecords}})},
                         "1 of its 1 placed reference found in French interior \"Cave\" (next best 0)" + singleWithData,
                         {"60 -> 4 (placement)"}});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WhatAPluginSets, testing::ValuesIn(setCases()), [](const auto& info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(Stacks, WhatAPluginSets, testing::Values(
    PairingCase{"unchanged_data_as_before",
                {cellOf("Room", {{.frmr = m | 50, .id = "bed_01", .position = bedAt, .rotation = bedTurned}})},
                "1 of its 1 placed reference found in French interior \"Chambre\" (next best 0), at its very place, in rotation and data",
                {"50 -> 1 (placement)"}},
    PairingCase{"the_count_alone_tells_the_stack_apart",
                {cellOf("Cellar", {{.frmr = m | 61, .id = "gold_01", .position = goldAt,
                                    .extra = joined(subrecordBytes("NAM9", le32(9)), subrecordBytes("ANAM", nameData("fenas madach")))}})},
                "1 of its 1 placed reference found in French interior \"Cave\" (next best 0)" + singleWithData,
                {"61 -> 6 (placement_and_data)"}},
    PairingCase{"a_stack_nothing_tells_apart",
                {cellOf("Cellar", {{.frmr = m | 62, .id = "barrel_01", .extra = subrecordBytes("ANAM", nameData("fenas madach"))}})},
                "1 of its 1 placed reference found in French interior \"Cave\" (next best 0)" + singleWithData,
                {"62: stack"}},
    PairingCase{"a_stack_whose_data_tell_two_apart_alike",
                {cellOf("Cellar", {{.frmr = m | 61, .id = "gold_01", .position = goldAt, .extra = subrecordBytes("NAM9", le32(7))}})},
                "1 of its 1 placed reference found in French interior \"Cave\" (next best 0)" + singleWithData,
                {"61: stack"}},
    PairingCase{"a_member_of_a_stack_the_plugin_moved_says_nothing_by_its_rotation",
                {cellOf("Cellar", {{.frmr = m | 60, .id = "crate_01", .position = {510, 500, 0}, .rotation = {0, 0, 1}},
                                   {.frmr = m | 61, .id = "gold_01", .position = goldAt, .extra = subrecordBytes("NAM9", le32(9))}})},
                "2 of its 2 placed references found in French interior \"Cave\" (next best 0)",
                {"61 -> 6 (placement_and_data)", "60: stack"}},
    PairingCase{"a_reference_the_french_cell_has_no_fitting_match_for",
                {cellOf("Cellar", {{.frmr = m | 60, .id = "crate_01", .position = crateAt, .rotation = {0, 0, 1}, .extra = subrecordBytes("UNAM", {1})},
                                   {.frmr = m | 63, .id = "barrel_01", .position = {900, 0, 0}}})},
                "1 of its 2 placed references found in French interior \"Cave\" (next best 0)" + singleWithData,
                {"60 -> 4 (placement)", "63: missing"}}),
    [](const auto& info) { return info.param.label; });

// A single reference stays no evidence where anything else could be meant.
INSTANTIATE_TEST_SUITE_P(Guards, WhatAPluginSets, testing::Values(
    PairingCase{"moved",
                {cellOf("Room", {{.frmr = m | 50, .id = "bed_01", .position = {110, 200, 0}, .rotation = bedTurned, .extra = subrecordBytes("UNAM", {1})}})},
                "1 of its 1 placed reference found in French interior \"Chambre\" (next best 0); a single reference that the plugin moved is not enough",
                {"50: cell_unpaired"}},
    PairingCase{"turned",
                {cellOf("Room", {{.frmr = m | 50, .id = "bed_01", .position = bedAt, .rotation = {0, 0, 1.6f}}})},
                "1 of its 1 placed reference found in French interior \"Chambre\" (next best 0); a single reference that the plugin moved is not enough",
                {"50: cell_unpaired"}},
    PairingCase{"another_interior_holds_it_too",
                {cellOf("Attic", {{.frmr = m | 70, .id = "lamp_01", .position = {700, 700, 0}, .extra = subrecordBytes("ANAM", nameData("thongar"))}})},
                "no clear margin: 1 of its 1 placed reference found in French interior \"Grenier\" (next best 1)",
                {"70: cell_unpaired"}},
    PairingCase{"another_reference_of_the_cell_is_not_there",
                {cellOf("Room", {{.frmr = m | 50, .id = "bed_01", .position = bedAt, .rotation = bedTurned, .extra = subrecordBytes("ANAM", nameData("thongar"))},
                                 {.frmr = m | 51, .id = "painting_01", .position = {900, 900, 900}}})},
                "1 of its 2 placed references found in French interior \"Chambre\" (next best 0); a single reference is not enough where "
                "the cell's reference of painting_01 (index 51) has no reference of its object there",
                {"50: cell_unpaired", "51: cell_unpaired"}},
    PairingCase{"another_reference_of_the_cell_moved_away",
                {cellOf("Room", {{.frmr = m | 50, .id = "bed_01", .position = bedAt, .rotation = bedTurned, .extra = subrecordBytes("ANAM", nameData("thongar"))},
                                 {.frmr = m | 52, .id = "chest_01", .position = {2000, 0, 0}}})},
                "1 of its 2 placed references found in French interior \"Chambre\" (next best 0)" + singleWithData,
                {"50 -> 1 (placement)", "52 -> 2 (unique_id)"}},
    PairingCase{"two_english_interiors_for_one_french",
                {cellOf("Room", {{.frmr = m | 50, .id = "bed_01", .position = bedAt, .rotation = bedTurned, .extra = subrecordBytes("ANAM", nameData("thongar"))}}),
                 cellOf("Bedroom", {{.frmr = m | 50, .id = "bed_01", .position = bedAt, .rotation = bedTurned, .extra = subrecordBytes("UNAM", {1})}})},
                "its references point at French interior \"Chambre\", which English interior \"Bedroom\" points at too",
                {"50: cell_unpaired"}}),
    [](const auto& info) { return info.param.label; });

} // namespace
