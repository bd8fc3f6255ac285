#include "lib/masters/source_choice.h"

#include "lib/files/file_access.h"
#include "testing/database_builders.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const SyntheticMasters& generated()
{
    static const SyntheticMasters masters = makeSyntheticMasters();
    return masters;
}

// The first cell name of Everything.esp as the database's run reads it.
std::string aCellOfThePlugin(const TempFolder& game)
{
    return pluginCellNames(InputFile(game.file("Everything.esp"))).front();
}

enum class Database { none, empty, servesTheCell, servesOtherCells, notSqlite };

struct ChoiceCase {
    const char* label;
    Database database;
    bool mastersBeside;
    PluginSource expected;
};
void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.label; }

class SourceChoiceTest : public testing::TestWithParam<ChoiceCase> {
protected:
    TempFolder app;
    TempFolder game;
};

TEST_P(SourceChoiceTest, TakesTheDatabaseOnlyWhereItServesThePlugin)
{
    const ChoiceCase& c = GetParam();
    const SyntheticMasters& m = generated();
    game.write("Everything.esp", m.everything);
    if (c.mastersBeside) {
        game.write("Morrowind.esm", m.morrowind.french);
        game.write("Tribunal.esm", m.tribunal.french);
    }
    const std::string database = app.file("assets/Morrowind_cells");
    if (c.database != Database::none)
        std::filesystem::create_directories(app.path() / "assets");
    switch (c.database) {
    case Database::none:
        break;
    case Database::empty:
        runSql(database, "PRAGMA user_version = 1;");
        break;
    case Database::servesTheCell:
        runSql(database, "CREATE TABLE \"" + aCellOfThePlugin(game) + "\" (en, fr);");
        break;
    case Database::servesOtherCells:
        runSql(database, "CREATE TABLE \"No Such Cell\" (en, fr);");
        break;
    case Database::notSqlite:
        app.write("assets/Morrowind_cells", ByteVector(4096, 'x'));
        break;
    }
    PatchOptions options;
    options.appDir = app.str();
    options.openmwConfig = app.file("no openmw.cfg");

    SourceChoice choice = choosePluginSource(game.file("Everything.esp"), options);
    EXPECT_EQ(choice.source, c.expected);
    ASSERT_NE(choice.input, nullptr);
    EXPECT_EQ(choice.input->path(), game.file("Everything.esp"));
    ASSERT_EQ(choice.masters.size(), 2u);
    EXPECT_EQ(choice.masters[0].path.has_value(), c.mastersBeside);
    // The choice never makes a database.
    EXPECT_EQ(std::filesystem::exists(database), c.database != Database::none);
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceChoiceTest, testing::Values(
    ChoiceCase{"no_database_masters_beside", Database::none, true, PluginSource::masters},
    ChoiceCase{"no_database_no_masters", Database::none, false, PluginSource::database},
    ChoiceCase{"database_without_tables", Database::empty, true, PluginSource::masters},
    ChoiceCase{"database_serving_a_cell_goes_first", Database::servesTheCell, true, PluginSource::database},
    ChoiceCase{"database_serving_other_cells", Database::servesOtherCells, true, PluginSource::masters},
    ChoiceCase{"database_that_is_no_sqlite_file_speaks_for_itself", Database::notSqlite, true, PluginSource::database}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SourceChoice, APluginThatCannotBeOpenedIsLeftToTheRunToReport)
{
    TempFolder app;
    PatchOptions options;
    options.appDir = app.str();
    SourceChoice choice = choosePluginSource(app.file("missing.esp"), options);
    EXPECT_EQ(choice.source, PluginSource::database);
    EXPECT_EQ(choice.input, nullptr);
}

// The cells' names are those of the database's run: from the CELL object (up to the next tag) with
// each apostrophe as "%", each once; a file whose records cannot be walked is scanned for its tags.
TEST(PluginCellNames, AreTheNamesTheDatabasesRunLooksUp)
{
    TempFolder folder;
    auto cell = [](const std::string& name) {
        ByteVector record = {'C', 'E', 'L', 'L'};
        ByteVector data = {'N', 'A', 'M', 'E', std::uint8_t(name.size() + 1), 0, 0, 0};
        data.insert(data.end(), name.begin(), name.end());
        data.push_back(0);
        std::uint32_t size = std::uint32_t(data.size());
        for (int i = 0; i < 4; ++i)
            record.push_back(std::uint8_t(size >> (8 * i)));
        record.resize(16, 0);
        record.insert(record.end(), data.begin(), data.end());
        return record;
    };
    ByteVector walked;
    for (const char* name : {"Old Mill", "Arrille's", "Old Mill", "Caf\xe9"}) {
        ByteVector record = cell(name);
        walked.insert(walked.end(), record.begin(), record.end());
    }
    folder.write("walked.esp", walked);
    EXPECT_EQ(pluginCellNames(InputFile(folder.file("walked.esp"))), (std::vector<std::string>{"Old Mill", "Arrille%s", "Caf\xc3\xa9"}));

    ByteVector damaged = walked;
    damaged.insert(damaged.end(), {'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0x7F});
    folder.write("damaged.esp", damaged);
    EXPECT_EQ(pluginCellNames(InputFile(folder.file("damaged.esp"))), (std::vector<std::string>{"Old Mill", "Arrille%s", "Caf\xc3\xa9"}));
}

} // namespace
