/*
 * Checks the folder split on fixed paths of both styles, then on the path of the running test.
 */
#include "lib/utils.h"

#include <gtest/gtest.h>

namespace {

TEST(AppFolder, DropsTheLastPieceAndSkipsEmptyOnes)
{
    EXPECT_EQ(appFolderOf("C:\\Tools\\Quillmend\\quillmend.exe", '\\', false), "C:\\Tools\\Quillmend");
    // Doubled separators, between folders and before the file name, must collapse into one.
    EXPECT_EQ(appFolderOf("C:\\\\Tools\\Quillmend\\\\quillmend.exe", '\\', false), "C:\\Tools\\Quillmend");
    EXPECT_EQ(appFolderOf("/opt/quillmend/quillmend", '/', true), "/opt/quillmend");
    EXPECT_EQ(appFolderOf("//opt//q/quillmend", '/', true), "/opt/q");
}

TEST(AppFolder, IsTheFolderOfThisExecutable)
{
    auto folder = getAppPath();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), pathSeparator);
#if defined(_WIN32)
    EXPECT_EQ(folder.find('/'), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(pathFromUtf8(folder + "\\patch_engine_test.exe")));
#else
    EXPECT_EQ(folder.front(), '/');
    // Passes only if patch_engine_test lies in the folder this test runs from.
    EXPECT_TRUE(std::filesystem::exists(folder + "/patch_engine_test"));
#endif
}

} // namespace
