#include "cli/build_db_command.h"

#include "cli/json.h"
#include "lib/test_builders.h"
#include "tools/record_builder.h"
#include "tools/synthetic_pair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

struct Run {
    int status;
    std::string out;
    std::string err;
};

Run buildDb(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    int status = runBuildDb(args, out, err);
    return {status, out.str(), err.str()};
}

class BuildDb : public testing::Test {
protected:
    void SetUp() override
    {
        folder.write("en/Morrowind.esm", pair.english);
        folder.write("fr/Morrowind.esm", pair.french);
    }
    std::vector<std::string> args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> all{"--en", folder.file("en/Morrowind.esm"), "--fr", folder.file("fr/Morrowind.esm"), "-o", output()};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    std::string output() const { return folder.file("cells.db"); }

    SyntheticPair pair = makeSyntheticPair({.seed = 1, .ambiguousStack = true});
    TempFolder folder;
};

TEST_F(BuildDb, ReportsEveryRuleAndWritesTheDatabase)
{
    auto run = buildDb(args());

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const char* line : {
             "cells paired: 16\n",
             "  by grid: 6\n",
             "  by identical name: 1\n",
             "  through door destinations: 5\n",
             "  by reference overlap: 4\n",
             "cells left unpaired: 0 English, 0 French\n",
             "references left unpaired: 0 English, 0 French (in unpaired cells included)\n",
             "ambiguous stacks (one object at one place, nothing tells them apart; not written): 1, 3 English and 3 French references\n",
             "conflicts (an English index without one certain French index; no row written): 0\n",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
    EXPECT_NE(run.out.find("    \"Arrille's Tradehouse\": 3 x misc_com_bottle_01 at "), std::string::npos) << run.out;
    std::size_t rows = 0;
    for (const auto& [table, mapping] : pair.mapping)
        rows += mapping.size();
    EXPECT_NE(run.out.find("wrote 13 tables, " + std::to_string(rows) + " rows -> " + output() + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(std::filesystem::exists(output()));
}

TEST_F(BuildDb, JsonReport)
{
    auto run = buildDb(args({"--json"}));

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("{\"english\": \"" + jsonEscaped(folder.file("en/Morrowind.esm")) + "\", \"french\": \"" + jsonEscaped(folder.file("fr/Morrowind.esm")) +
                                "\", \"output\": \"" + jsonEscaped(output()) + "\", \"cells\": {\"english\": 16, \"french\": 16, \"paired\": "
                                "{\"grid\": 6, \"name\": 1, \"door\": 5, \"overlap\": 4}, \"unconfirmed\": [], \"unpaired_english\": [], "
                                "\"unpaired_french\": []}",
                            0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("\"stacks\": [{\"cell\": \"Arrille's Tradehouse\", \"id\": \"misc_com_bottle_01\""), std::string::npos);
    EXPECT_NE(run.out.find("\"conflicts\": [], \"tables\": 13"), std::string::npos);
    EXPECT_EQ(run.out.back(), '\n');
}

TEST_F(BuildDb, ADamagedEditionFailsAndWritesNothing)
{
    ByteVector damaged = pair.french;
    damaged.resize(damaged.size() - 10);
    folder.write("fr/Morrowind.esm", damaged);

    auto run = buildDb(args());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("quillmend-cli: error: " + folder.file("fr/Morrowind.esm") + ": record ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" (CELL) at offset 0x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("runs past the end of the file (" ), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(output()));
}

TEST_F(BuildDb, AMissingEditionFails)
{
    auto run = buildDb({"--en", folder.file("none.esm"), "--fr", folder.file("fr/Morrowind.esm"), "-o", output(), "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("{\"error\": \"read\", \"message\": \"cannot read file " + jsonEscaped(folder.file("none.esm")) + ": ", 0), 0u) << run.out;
}

TEST_F(BuildDb, NeverWritesOverAnEdition)
{
    std::string english = folder.file("en/Morrowind.esm");
    auto run = buildDb({"--en", english, "--fr", folder.file("fr/Morrowind.esm"), "-o", english});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quillmend-cli: error: cannot write database " + english + ": it is the edition " + english + " itself\n");
    EXPECT_EQ(folder.read("en/Morrowind.esm"), pair.english);
}

struct UsageCase {
    std::string label;
    std::vector<std::string> args;
    std::string problem;
};
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class BuildDbUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(BuildDbUsage, IsRejected)
{
    auto run = buildDb(GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quillmend-cli: error: " + GetParam().problem + "\n" + buildDbUsage());
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildDbUsage, testing::Values(
    UsageCase{"nothing", {}, "no English edition given (--en FILE)"},
    UsageCase{"no_french", {"--en", "a.esm", "-o", "x"}, "no French edition given (--fr FILE)"},
    UsageCase{"no_output", {"--en=a.esm", "--fr=b.esm"}, "no output file given (-o FILE)"},
    UsageCase{"value_missing", {"--en"}, "--en needs a file"},
    UsageCase{"unknown", {"--frobnicate"}, "unexpected argument --frobnicate"}),
    [](const auto& info) { return info.param.label; });

} // namespace
