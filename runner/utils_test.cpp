/*
 * Checks the UTF-8 conversion and the splitting of command lines against tables of texts, each row
 * becoming a test named after its label. One more test reads the real command line of the test
 * process.
 */
#include "runner/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Utf8Case {
    const char* label;
    const wchar_t* text;
    std::string expected;
};
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.label; } // a stable test name

class ToUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(ToUtf8Test, Converts)
{
    EXPECT_EQ(ToUtf8(GetParam().text), GetParam().expected);
}

// The strict conversion gives up the whole text at an unpaired surrogate: "a", the lone unit and
// "z" become empty, not "a" and "z" around a replacement character.
INSTANTIATE_TEST_SUITE_P(Texts, ToUtf8Test, testing::Values(
    Utf8Case{"none", nullptr, ""},
    Utf8Case{"empty", L"", ""},
    Utf8Case{"ascii", L"plain", "plain"},
    Utf8Case{"accented", L"r\u00e9sum\u00e9", "r\xC3\xA9sum\xC3\xA9"},
    Utf8Case{"surrogate_pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    Utf8Case{"unpaired_high_surrogate", L"a\xD800z", ""},
    Utf8Case{"unpaired_low_surrogate", L"\xDC00", ""}),
    [](const auto& info) { return std::string(info.param.label); });

struct ArgumentsCase {
    const char* label;
    const wchar_t* commandLine;
    std::vector<std::string> expected;
};
void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class CollectArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(CollectArgumentsTest, SplitsAfterTheProgramName)
{
    EXPECT_EQ(CollectArgumentsFrom(GetParam().commandLine), GetParam().expected);
}

// The quoted program name has a space inside; split there, its second half would show up as an
// argument. The last row keeps an empty text for the bad item, so "c" stays third.
INSTANTIATE_TEST_SUITE_P(CommandLines, CollectArgumentsTest, testing::Values(
    ArgumentsCase{"none", L"quillmend.exe", {}},
    ArgumentsCase{"quoted_program_name", L"\"C:\\Program Files\\Q\\quillmend.exe\"", {}},
    ArgumentsCase{"quoted_argument_with_a_space", L"quillmend.exe first \"two words\"", {"first", "two words"}},
    ArgumentsCase{"accented", L"quillmend.exe caf\u00e9.esp", {"caf\xC3\xA9.esp"}},
    ArgumentsCase{"unpaired_surrogate_keeps_positions", L"quillmend.exe a b\xD800 c", {"a", "", "c"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CollectArguments, NeverHoldsTheProgramName)
{
    for (const std::string& argument : CollectArguments())
        EXPECT_EQ(argument.find("runner_test"), std::string::npos) << argument;
}

} // namespace
