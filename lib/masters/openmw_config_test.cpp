#include "lib/masters/openmw_config.h"

#include "lib/utils.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Paths here are written with "/" and made the system's own before they are compared.
std::string native(const std::string& path)
{
    return utf8FromPath(pathFromUtf8(path).make_preferred());
}

struct ChainCase {
    const char* label;
    std::map<std::string, std::string> files; // openmw.cfg files by path; the chain begins at /game/openmw.cfg
    std::vector<std::string> dataFolders;
    std::vector<std::string> read;            // the files read, in order
    std::vector<std::string> warnings;
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.label; }

class OpenmwChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(OpenmwChainTest, GivesTheDataFoldersAsOpenmwOrdersThem)
{
    const ChainCase& c = GetParam();
    std::map<std::string, std::string> files;
    for (const auto& [path, text] : c.files)
        files[native(path)] = text;
    const OpenmwTokens tokens{native("/game"), native("/etc/openmw"), native("/home/p/.config/openmw"), ""};
    const OpenmwChain chain = readOpenmwConfig(native("/game/openmw.cfg"), tokens, [&](const std::string& path) -> std::optional<std::string> {
        auto it = files.find(path);
        return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    std::vector<std::string> data, read, warnings;
    for (const auto& folder : c.dataFolders)
        data.push_back(native(folder));
    for (const auto& file : c.read)
        read.push_back(native(file));
    for (const auto& warning : c.warnings)
        warnings.push_back(native("/game/openmw.cfg") + warning);
    EXPECT_EQ(chain.dataFolders, data);
    EXPECT_EQ(chain.files, read);
    EXPECT_EQ(chain.warnings, warnings);
}

const std::string user = "/home/p/.config/openmw/openmw.cfg";

INSTANTIATE_TEST_SUITE_P(Chains, OpenmwChainTest, testing::Values(
    ChainCase{"later_files_come_after",
              {{"/game/openmw.cfg", "data=/game/data\nconfig=\"?userconfig?\"\n"}, {user, "data=\"/mods/French Data\"\n"}},
              {"/game/data", "/mods/French Data"}, {"/game/openmw.cfg", user}, {}},
    ChainCase{"relative_to_the_file_that_names_it",
              {{"/game/openmw.cfg", "data=Data Files\nconfig=../profiles/p\n"}, {"/game/../profiles/p/openmw.cfg", "data=\"mods/one\"\n"}},
              {"/game/Data Files", "/game/../profiles/p/mods/one"}, {"/game/openmw.cfg", "/game/../profiles/p/openmw.cfg"}, {}},
    ChainCase{"depth_first_each_folder_once",
              {{"/game/openmw.cfg", "config=/a\nconfig=/b\nconfig=/game\n"},
               {"/a/openmw.cfg", "data=/a/data\nconfig=/c\nconfig=/b\n"},
               {"/b/openmw.cfg", "data=/b/data\n"},
               {"/c/openmw.cfg", "data=/c/data\nconfig=/a\n"}},
              {"/a/data", "/c/data", "/b/data"}, {"/game/openmw.cfg", "/a/openmw.cfg", "/c/openmw.cfg", "/b/openmw.cfg"}, {}},
    ChainCase{"byte_order_mark_and_crlf",
              {{"/game/openmw.cfg", "\xEF\xBB\xBF" "data=/first\r\n  # data=/commented\r\ndata=/x#y\r\n"}}, {"/first", "/x#y"},
              {"/game/openmw.cfg"}, {}},
    ChainCase{"quotes_escapes_and_what_follows",
              {{"/game/openmw.cfg", "data=\"/a&&b &\"c&\"\" and then\ndata=mods\\one\n"}},
              {"/a&b \"c\"", "/game/mods\\one"}, {"/game/openmw.cfg"}, {}},
    ChainCase{"tokens_and_data_local_last",
              {{"/game/openmw.cfg", "data-local=?local?mine\ndata=?global?data\nconfig=?userconfig?\n"},
               {user, "data=?userconfig?more\n"}},
              {"/etc/openmw/data", "/home/p/.config/openmw/more", "/game/mine"}, {"/game/openmw.cfg", user}, {}},
    ChainCase{"replace_data_drops_the_earlier_folders",
              {{"/game/openmw.cfg", "data=/old\nconfig=?userconfig?\n"}, {user, "data=/new\nreplace=data\ndata=/newer\n"}},
              {"/new", "/newer"}, {"/game/openmw.cfg", user}, {}},
    ChainCase{"replace_config_keeps_the_first_file",
              {{"/game/openmw.cfg", "data=/first\nconfig=/a\nconfig=/b\n"}, {"/a/openmw.cfg", "data=/a\n"},
               {"/b/openmw.cfg", "replace=config\ndata=/b\n"}},
              {"/first", "/b"}, {"/game/openmw.cfg", "/b/openmw.cfg"}, {}},
    ChainCase{"unknown_token_and_stray_line_are_said",
              {{"/game/openmw.cfg", "data=?nowhere?x\njust words\ndata=/kept\n"}}, {"/kept"}, {"/game/openmw.cfg"},
              {":1: data=?nowhere?x names no folder; ignored", ":2: not a setting (key=value); ignored"}},
    ChainCase{"a_missing_next_file_is_no_error",
              {{"/game/openmw.cfg", "data=/only\nconfig=/absent\n"}}, {"/only"}, {"/game/openmw.cfg"}, {}},
    ChainCase{"no_first_file", {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
