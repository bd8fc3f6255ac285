#include "cli/builders/cell_pairing.h"

#include "testing/test_editions.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// English index -> French index of every reference pair, with the rule's name.
std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> mapping(const CellRecord& en, const CellRecord& fr, const ReferencePairing& pairing)
{
    std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> pairs;
    for (const auto& reference : pairing.references)
        pairs[en.references[reference.en].index()] = {fr.references[reference.fr].index(), std::string(ruleName(reference.rule))};
    return pairs;
}

// English cell name -> French cell name and the rule that paired them.
std::map<std::string, std::pair<std::string, std::string>> cellPairs(const TestEdition& en, const TestEdition& fr, const PairingResult& result)
{
    std::map<std::string, std::pair<std::string, std::string>> pairs;
    for (const auto& pair : result.pairs) {
        const auto& cell = en.cells.cells[pair.en];
        std::string key = cell.interior() ? cell.name : "(" + std::to_string(cell.gridX) + "," + std::to_string(cell.gridY) + ")";
        pairs[key] = {fr.cells.cells[pair.fr].name, std::string(ruleName(pair.rule))};
    }
    return pairs;
}

TEST(PairEditions, PairsCellsByGridNameDoorsAndOverlap)
{
    TestEdition en = testEdition({
        exteriorCell("", 0, 0, {ref(1, "flora_tree", 10, 10), door(2, "Hall", 50)}),
        exteriorCell("Bitter Coast Region", 1, 0, {ref(3, "rock_01", 100)}),
        interiorCell("Vivec", {ref(4, "bottle", 1, 1), ref(5, "bottle", 2, 2)}),
        interiorCell("Hall", {ref(6, "table", 0), door(7, "Cellar", 5)}),
        interiorCell("Cellar", {ref(8, "barrel", 3, 3)}),
        interiorCell("Hidden", {ref(9, "crate", 1), ref(10, "crate", 2), ref(11, "lamp", 3)}),
    });
    TestEdition fr = testEdition({
        interiorCell("Cach\xe9", {ref(101, "crate", 1), ref(102, "crate", 2), ref(103, "lamp", 3)}),
        interiorCell("Cave", {ref(104, "barrel", 3, 3)}),
        interiorCell("Salle", {ref(105, "table", 0), door(106, "Cave", 5)}),
        interiorCell("Vivec", {ref(107, "bottle", 1, 1), ref(108, "bottle", 2, 2)}),
        exteriorCell("R\xe9gion de la C\xf4te", 1, 0, {ref(109, "rock_01", 100)}),
        exteriorCell("", 0, 0, {ref(110, "flora_tree", 10, 10), door(111, "Salle", 50)}),
    });

    PairingResult result = pairEditions(en.cells, fr.cells);

    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(cellPairs(en, fr, result), (std::map<std::string, Pair>{
                                             {"(0,0)", {"", "grid"}},
                                             {"(1,0)", {"R\xe9gion de la C\xf4te", "grid"}},
                                             {"Vivec", {"Vivec", "name"}},
                                             {"Hall", {"Salle", "door"}},
                                             {"Cellar", {"Cave", "door"}},
                                             {"Hidden", {"Cach\xe9", "overlap"}},
                                         }));
    EXPECT_TRUE(result.unpairedEnglish.empty());
    EXPECT_TRUE(result.unpairedFrench.empty());
    EXPECT_TRUE(result.unconfirmed.empty());
}

TEST(PairEditions, OverlapWithoutAClearMarginPairsNothing)
{
    TestEdition en = testEdition({interiorCell("Mine", {ref(1, "ore", 1), ref(2, "ore", 2), ref(3, "ore", 3), ref(4, "ore", 4)})});
    TestEdition fr = testEdition({
        interiorCell("Mine A", {ref(11, "ore", 1), ref(12, "ore", 2), ref(13, "ore", 3)}),
        interiorCell("Mine B", {ref(21, "ore", 1), ref(22, "ore", 2), ref(24, "ore", 4)}),
    });

    PairingResult result = pairEditions(en.cells, fr.cells);

    EXPECT_TRUE(result.pairs.empty());
    ASSERT_EQ(result.unpairedEnglish.size(), 1u);
    EXPECT_EQ(result.unpairedEnglish[0].reason,
              "no clear overlap: 3 of its 4 placed references are found in French cell \"Mine B\" (next best 3)");
    EXPECT_EQ(result.unpairedFrench.size(), 2u);
}

TEST(PairEditions, ANamePairThatNoReferenceConfirmsIsNotTaken)
{
    TestEdition en = testEdition({interiorCell("Vivec", {ref(1, "bottle", 1)})});
    TestEdition fr = testEdition({interiorCell("Vivec", {ref(2, "bottle", 900)})});

    PairingResult result = pairEditions(en.cells, fr.cells);

    EXPECT_TRUE(result.pairs.empty());
    ASSERT_EQ(result.unconfirmed.size(), 1u);
    EXPECT_EQ(result.unconfirmed[0].rule, CellRule::name);
}

TEST(PairEditions, DoorsThatDisagreePairNothing)
{
    // Two doors of the paired exterior lead to "Hall"; their French partners lead to two cells.
    TestEdition en = testEdition({
        exteriorCell("", 0, 0, {door(1, "Hall", 10), door(2, "Hall", 20)}),
        interiorCell("Hall", {ref(3, "table", 0)}),
    });
    TestEdition fr = testEdition({
        exteriorCell("", 0, 0, {door(11, "Salle", 10), door(12, "Couloir", 20)}),
        interiorCell("Salle", {ref(13, "table", 0)}),
        interiorCell("Couloir", {ref(14, "bench", 0)}),
    });

    PairingResult result = pairEditions(en.cells, fr.cells);

    ASSERT_EQ(result.pairs.size(), 1u);
    ASSERT_EQ(result.unpairedEnglish.size(), 1u);
    EXPECT_EQ(result.unpairedEnglish[0].reason,
              "doors of paired cells lead to it and to different French cells (\"Salle\", \"Couloir\"); "
              "no clear overlap: 1 of its 1 placed references are found in French cell \"Salle\" (next best 0)");
}

TEST(PairReferences, PlacementDetailsOrderAndStacks)
{
    auto count = [](std::uint32_t n) { return subrecordBytes("NAM9", le32(n)); };
    auto deleted = [](std::uint32_t index) { return ReferenceSpec{index, "rug", {}, {}, true, {}}; };
    TestEdition en = testEdition({interiorCell("Room", {
        ref(1, "chair", 0, 0),
        ref(2, "gold", 5, 5), ref(3, "gold", 5, 5), ref(4, "gold", 5, 5),
        ref(5, "arrow", 7, 7, 0, count(5)), ref(6, "arrow", 7, 7, 0, count(9)),
        ref(7, "Lamp", 1, 1),
        ref(8, "cup", 2, 2), ref(9, "cup", 3, 3),
        deleted(10),
    })});
    TestEdition fr = testEdition({interiorCell("Chambre", {
        ref(11, "chair", 0, 0.01f),
        ref(12, "gold", 5, 5), ref(13, "gold", 5, 5), ref(14, "gold", 5, 5),
        ref(16, "arrow", 7, 7, 0, count(9)), ref(15, "arrow", 7, 7, 0, count(5)),
        ref(17, "lamp", 1.5f, 1),
        ref(18, "cup", 9, 9),
        deleted(19),
    })});
    const CellRecord& cellEn = en.cells.cells[0];
    const CellRecord& cellFr = fr.cells.cells[0];

    ReferencePairing pairing = pairReferences(cellEn, cellFr);

    using Pair = std::pair<std::uint32_t, std::string>;
    EXPECT_EQ(mapping(cellEn, cellFr, pairing), (std::map<std::uint32_t, Pair>{
                                                    {1, {11, "placement"}},
                                                    {5, {15, "placement"}},
                                                    {6, {16, "placement"}},
                                                    {7, {17, "order"}},
                                                    {10, {19, "order"}},
                                                }));
    ASSERT_EQ(pairing.stacks.size(), 1u);
    EXPECT_EQ(pairing.stacks[0].id, "gold");
    EXPECT_EQ(pairing.stacks[0].en, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(pairing.stacks[0].fr, (std::vector<std::size_t>{1, 2, 3}));
    // Two cups left in English and one in French: which one is which is not known.
    EXPECT_EQ(pairing.unpairedEn, (std::vector<std::size_t>{7, 8}));
    EXPECT_EQ(pairing.unpairedFr, (std::vector<std::size_t>{7}));
}

TEST(PairReferences, ReferencesOfOtherMastersTakeNoPart)
{
    TestEdition en = testEdition({interiorCell("Room", {ref(0x01000001, "chair", 0), ref(2, "chair", 0)})});
    TestEdition fr = testEdition({interiorCell("Chambre", {ref(12, "chair", 0)})});

    ReferencePairing pairing = pairReferences(en.cells.cells[0], fr.cells.cells[0]);

    ASSERT_EQ(pairing.references.size(), 1u);
    EXPECT_EQ(pairing.references[0].en, 1u);
    EXPECT_TRUE(pairing.unpairedEn.empty());
}

} // namespace
