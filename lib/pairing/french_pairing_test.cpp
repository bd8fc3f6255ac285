#include "lib/pairing/french_pairing.h"

#include <gtest/gtest.h>

#include <memory>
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

} // namespace
