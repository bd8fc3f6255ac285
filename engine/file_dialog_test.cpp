/*
 * Checks the display name, patterns and matching of one sample filter. The name cases go through
 * both matches() and fnmatch, so the two ways of matching are held to the same result.
 */
#include "engine/file_dialog.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

namespace {

const engine::FileFilter plugins{"Files", {"esm", "esp"}};

TEST(FileFilter, showsOneEntryWithBothPatterns)
{
    EXPECT_EQ(plugins.displayName(), "Files (*.esm,*.esp)");
    EXPECT_EQ(plugins.patterns(), (std::vector<std::string>{"*.[eE][sS][mM]", "*.[eE][sS][pP]"}));
}

struct NameCase {
    const char* name;
    bool matches;
};
// GoogleTest finds this by the argument's type and uses it to describe a failing case in words.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name << (c.matches ? " matches" : " does not match"); }

class FileFilterMatch : public testing::TestWithParam<NameCase> {};

TEST_P(FileFilterMatch, inAnyLetterCase)
{
    const auto& c = GetParam();
    EXPECT_EQ(plugins.matches(c.name), c.matches);
    // The dialog's own patterns agree with the filter.
    bool byPattern = false;
    // fnmatch returns 0 on a match, and one matching pattern is enough.
    for (const auto& pattern : plugins.patterns())
        byPattern |= fnmatch(pattern.c_str(), c.name, 0) == 0;
    EXPECT_EQ(byPattern, c.matches);
}

// The false cases cover an extension that is not last, cut short, without its dot or with a letter
// too many. Tests are named by index because GoogleTest allows no dots or spaces in such names.
INSTANTIATE_TEST_SUITE_P(Names, FileFilterMatch,
    testing::Values(NameCase{"Morrowind.esm", true}, NameCase{"mod.ESP", true}, NameCase{"Mod.EsP", true},
        NameCase{"mod été.esp", true}, NameCase{"mod.esp.bak", false}, NameCase{"mod.es", false},
        NameCase{"modesp", false}, NameCase{"mod.esmx", false}, NameCase{"readme.txt", false}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

} // namespace
