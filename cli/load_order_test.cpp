#include "cli/load_order.h"

#include <gtest/gtest.h>

namespace {

struct OrderCase {
    const char* label;
    std::vector<PluginMasters> plugins;
    std::vector<std::vector<std::size_t>> rounds;
    std::vector<std::pair<std::size_t, std::string>> leftOut;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.label; }

class OrderByMasters : public testing::TestWithParam<OrderCase> {};

TEST_P(OrderByMasters, PutsEachPluginAfterItsMasters)
{
    const OrderCase& c = GetParam();
    const LoadOrder order = orderByMasters(c.plugins);
    EXPECT_EQ(order.rounds, c.rounds);
    std::vector<std::pair<std::size_t, std::string>> leftOut;
    for (const auto& left : order.leftOut)
        leftOut.emplace_back(left.plugin, left.reason);
    EXPECT_EQ(leftOut, c.leftOut);
}

const std::vector<std::string> game = {"Morrowind.esm", "Tribunal.esm"};

INSTANTIATE_TEST_SUITE_P(Cases, OrderByMasters, testing::Values(
    OrderCase{"no_plugin_of_the_set_named", {{"D/A.esp", game}, {"D/B.esp", game}}, {{0, 1}}, {}},
    OrderCase{"a_patch_after_its_mod_whatever_the_case", {{"D/Patch.esp", {"Morrowind.esm", "MOD.esp"}}, {"D\\mod.esp", game}},
              {{1}, {0}}, {}},
    OrderCase{"a_chain_and_a_diamond", {{"d.esp", {"b.esp", "c.esp"}}, {"c.esp", {"a.esp"}}, {"b.esp", {"a.esp"}}, {"a.esp", {}}},
              {{3}, {1, 2}, {0}}, {}},
    OrderCase{"a_circle_and_what_stands_on_it", {{"A.esp", {"B.esp"}}, {"B.esp", {"A.esp"}}, {"C.esp", {"A.esp"}}, {"E.esp", game}},
              {{3}},
              {{0, "its masters name each other in a circle: A.esp, B.esp, A.esp"},
               {1, "its masters name each other in a circle: B.esp, A.esp, B.esp"},
               {2, "its master A.esp is left out"}}},
    OrderCase{"a_plugin_that_names_itself", {{"Self.esp", {"Morrowind.esm", "self.esp"}}}, {},
              {{0, "its masters name each other in a circle: Self.esp, Self.esp"}}}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
