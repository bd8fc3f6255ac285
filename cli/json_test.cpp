/*
 * Runs a table of texts through jsonString, and builds one JsonLine to check its separators and
 * its closing brace.
 */
#include "cli/json.h"

#include <gtest/gtest.h>

namespace {

struct JsonCase {
    std::string label;
    std::string text;
    std::string json;
};
void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class JsonStringTest : public testing::TestWithParam<JsonCase> {};

// Compares the whole result, so the surrounding quotes count too.
TEST_P(JsonStringTest, Escapes)
{
    EXPECT_EQ(jsonString(GetParam().text), GetParam().json);
}

// The explicit length 5 keeps the NUL inside the controls text. The literal split after \x80 stops
// the hex escape from taking the b as one more digit.
INSTANTIATE_TEST_SUITE_P(Strings, JsonStringTest, testing::Values(
    JsonCase{"plain", "bottle_01", "\"bottle_01\""},
    JsonCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    JsonCase{"controls", std::string("a\0b\n\x1f", 5), "\"a\\u0000b\\n\\u001f\""},
    JsonCase{"utf8_kept", "Caf\xC3\xA9", "\"Caf\xC3\xA9\""},
    JsonCase{"c1_control_escaped", "a\xC2\x80" "b\xC2\x9F", "\"a\\u0080b\\u009f\""},
    JsonCase{"invalid_byte_replaced", "a\xE9z", "\"a\xEF\xBF\xBDz\""},
    JsonCase{"truncated_sequence_replaced", "a\xC3", "\"a\xEF\xBF\xBD\""}),
    [](const auto& info) { return info.param.label; });

TEST(JsonLine, JoinsFieldsOnOneLine)
{
    JsonLine line;
    line.field("input", "a.esp").field("objects", 3).rawField("list", "[]");
    EXPECT_EQ(line.str(), "{\"input\": \"a.esp\", \"objects\": 3, \"list\": []}");
}

} // namespace
