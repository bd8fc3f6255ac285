#include "lib/pairing/reference_pairing.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace {

// A reference of a cell in a few words: its object, where it stands (none: deleted), its other
// subrecords, and its master (0: the file's own).
struct Ref {
    std::string id;
    std::optional<std::array<float, 3>> at = std::array<float, 3>{};
    std::string details = {};
    std::uint8_t master = 0;
};

CellRecord cellOf(const std::vector<Ref>& refs)
{
    auto texts = std::make_shared<TextPool>();
    CellRecord cell;
    cell.name = "Old Mill";
    cell.flags = 1;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        CellReference reference;
        reference.frmr = std::uint32_t(refs[i].master) << 24 | std::uint32_t(i + 1);
        reference.id = texts->intern(refs[i].id);
        reference.details = texts->intern(refs[i].details);
        reference.deleted = !refs[i].at;
        if (refs[i].at)
            reference.placement = Placement{*refs[i].at, {}};
        cell.references.push_back(reference);
    }
    cell.texts = texts;
    return cell;
}

using Pair = std::tuple<std::size_t, std::size_t, ReferenceRule>;
constexpr ReferenceRule placement = ReferenceRule::placement;
constexpr ReferenceRule order = ReferenceRule::order;

struct PairingCase {
    const char* label;
    std::vector<Ref> english;
    std::vector<Ref> french;
    std::vector<Pair> pairs; // by English index
    std::vector<std::size_t> unpairedEn = {};
    std::vector<std::size_t> unpairedFr = {};
    std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> stacks = {};
};
void PrintTo(const PairingCase& c, std::ostream* out) { *out << c.label; }

class Pairing : public testing::TestWithParam<PairingCase> {};

TEST_P(Pairing, PairsByPlaceThenByOrder)
{
    const PairingCase& c = GetParam();
    const CellRecord english = cellOf(c.english);
    const CellRecord french = cellOf(c.french);
    const ReferencePairing pairing = pairReferences(english, french);
    std::vector<Pair> pairs;
    std::size_t byPlace = 0;
    for (const ReferencePair& p : pairing.references) {
        pairs.emplace_back(p.en, p.fr, p.rule);
        byPlace += p.rule == placement;
    }
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(pairing.placementMatches, byPlace);
    EXPECT_EQ(pairing.unpairedEn, c.unpairedEn);
    EXPECT_EQ(pairing.unpairedFr, c.unpairedFr);
    std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> stacks;
    for (const AmbiguousStack& stack : pairing.stacks)
        stacks.emplace_back(stack.en, stack.fr);
    EXPECT_EQ(stacks, c.stacks);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pairing,
    testing::Values(
        PairingCase{"same_place_within_the_tolerance", {{"barrel_01", {{10, 20, 30}}}}, {{"barrel_01", {{10.04f, 19.96f, 30}}}},
                    {{0, 0, placement}}},
        PairingCase{"object_ids_ignore_ascii_case", {{"Barrel_01"}}, {{"bARREL_01"}}, {{0, 0, placement}}},
        PairingCase{"off_on_one_axis_is_paired_by_order", {{"barrel_01", {{0, 0, 0}}}}, {{"barrel_01", {{0, 0, 0.06f}}}},
                    {{0, 0, order}}},
        PairingCase{"by_order_of_appearance", {{"crate", {{0, 0, 0}}}, {"crate", {{5, 0, 0}}}},
                    {{"crate", {{100, 0, 0}}}, {"crate", {{200, 0, 0}}}}, {{0, 0, order}, {1, 1, order}}},
        PairingCase{"order_needs_as_many_on_each_side", {{"crate", {{0, 0, 0}}}, {"crate", {{5, 0, 0}}}},
                    {{"crate", {{100, 0, 0}}}}, {}, {0, 1}, {0}},
        PairingCase{"the_place_first_then_the_order_among_those_left",
                    {{"crate", {{0, 0, 0}}}, {"crate", {{5, 0, 0}}}, {"crate", {{9, 9, 9}}}},
                    {{"crate", {{50, 0, 0}}}, {"crate", {{9, 9, 9}}}, {"crate", {{60, 0, 0}}}},
                    {{0, 0, order}, {1, 2, order}, {2, 1, placement}}},
        PairingCase{"deleted_references_by_order", {{"door", std::nullopt}}, {{"door", std::nullopt}}, {{0, 0, order}}},
        PairingCase{"other_objects_never_pair", {{"barrel_01"}}, {{"barrel_02"}}, {}, {0}, {0}},
        PairingCase{"references_of_a_master_take_no_part", {{"barrel_01", {{0, 0, 0}}, "", 1}, {"crate"}}, {{"barrel_01"}, {"crate"}},
                    {{1, 1, placement}}, {}, {0}},
        PairingCase{"a_stack_told_apart_by_its_details", {{"gold_001", {{1, 1, 1}}, "count 5"}, {"gold_001", {{1, 1, 1}}, "owner X"}},
                    {{"gold_001", {{1, 1, 1}}, "owner X"}, {"gold_001", {{1, 1, 1}}, "count 5"}}, {{0, 1, placement}, {1, 0, placement}}},
        PairingCase{"one_left_on_each_side_after_the_details",
                    {{"gold_001", {{1, 1, 1}}, "count 5"}, {"gold_001", {{1, 1, 1}}, "owner X"}},
                    {{"gold_001", {{1, 1, 1}}, "count 5"}, {"gold_001", {{1, 1, 1}}, "owner Y"}}, {{0, 0, placement}, {1, 1, placement}}},
        PairingCase{"a_stack_that_cannot_be_told_apart", {{"gold_001", {{1, 1, 1}}}, {"gold_001", {{1, 1, 1}}}},
                    {{"gold_001", {{1, 1, 1}}}, {"gold_001", {{1, 1, 1}}}}, {}, {}, {}, {{{0, 1}, {0, 1}}}},
        PairingCase{"the_pairs_by_english_index", {{"b"}, {"a"}}, {{"a"}, {"b"}}, {{0, 1, placement}, {1, 0, placement}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SamePlace, HoldsUpToTheToleranceOnEveryAxis)
{
    const CellRecord cell = cellOf({{"a", {{0, 0, 0}}}, {"a", {{1, 1, 1}}}, {"a", {{1, 1, 1.5f}}}});
    EXPECT_TRUE(samePlace(cell.references[0], cell.references[1], 1.0f));
    EXPECT_FALSE(samePlace(cell.references[0], cell.references[2], 1.0f));
    EXPECT_TRUE(samePlace(cell.references[0], cell.references[2], 1.5f));
}

} // namespace
