#include "lib/records/byte_edits.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& value)
{
    return Bytes(value.begin(), value.end());
}

ByteEdit edit(std::size_t offset, std::size_t length, const std::string& bytes)
{
    return {offset, length, text(bytes)};
}

struct EditsCase {
    const char* label;
    std::vector<ByteEdit> edits; // in any order
    std::string output;          // of "0123456789"
};
void PrintTo(const EditsCase& c, std::ostream* out) { *out << c.label; }

class Edits : public testing::TestWithParam<EditsCase> {};

TEST_P(Edits, AreSortedAndPutInOnePass)
{
    const Bytes content = text("0123456789");
    std::vector<ByteEdit> edits = GetParam().edits;
    sortEdits(edits, content.size());
    EXPECT_EQ(applyEdits(content, edits), text(GetParam().output));
    EXPECT_EQ(sizeChange(edits), std::ptrdiff_t(GetParam().output.size()) - std::ptrdiff_t(content.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Edits,
    testing::Values(
        EditsCase{"none", {}, "0123456789"},
        EditsCase{"same_length_given_backwards", {edit(7, 2, "xy"), edit(1, 1, "a")}, "0a23456xy9"},
        EditsCase{"adjacent", {edit(4, 2, "bb"), edit(2, 2, "aa")}, "01aabb6789"},
        EditsCase{"at_both_ends", {edit(9, 1, "Z"), edit(0, 1, "A")}, "A12345678Z"},
        EditsCase{"longer_and_shorter", {edit(1, 1, "abc"), edit(5, 3, "")}, "0abc23489"},
        EditsCase{"insert_before_the_first_byte", {edit(0, 0, "<<")}, "<<0123456789"},
        EditsCase{"append_after_the_last_byte", {edit(10, 0, ">>")}, "0123456789>>"},
        EditsCase{"insert_right_after_a_replaced_stretch", {edit(4, 0, "+"), edit(2, 2, "ab")}, "01ab+456789"},
        EditsCase{"whole_file", {edit(0, 10, "new")}, "new"},
        // Insertions at one offset stay in the order they were given.
        EditsCase{"insertions_at_one_offset", {edit(3, 0, "a"), edit(3, 0, "b")}, "012ab3456789"}),
    [](const auto& info) { return std::string(info.param.label); });

struct FaultCase {
    const char* label;
    std::vector<ByteEdit> edits;
    std::string message;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.label; }

class FaultyEdits : public testing::TestWithParam<FaultCase> {};

// Edits that overlap or reach past the end are the caller's fault, refused before anything is written.
TEST_P(FaultyEdits, AreRefused)
{
    std::vector<ByteEdit> edits = GetParam().edits;
    try {
        sortEdits(edits, 10);
        FAIL() << "the edits were accepted";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultyEdits,
    testing::Values(
        FaultCase{"overlapping_by_one_byte", {edit(4, 2, "ab"), edit(2, 3, "xyz")}, "two edits overlap at offset 4"},
        FaultCase{"one_inside_another", {edit(1, 8, "x"), edit(3, 1, "y")}, "two edits overlap at offset 3"},
        FaultCase{"insertion_inside_a_replaced_stretch", {edit(2, 3, "x"), edit(3, 0, "y")}, "two edits overlap at offset 3"},
        FaultCase{"the_same_stretch_twice", {edit(5, 1, "x"), edit(5, 1, "y")}, "two edits overlap at offset 5"},
        FaultCase{"past_the_end", {edit(8, 3, "abc")}, "an edit at offset 8 reaches past the file's end"},
        FaultCase{"starting_past_the_end", {edit(11, 0, "a")}, "an edit at offset 11 reaches past the file's end"},
        FaultCase{"a_length_that_wraps_around", {edit(2, SIZE_MAX, "a")}, "an edit at offset 2 reaches past the file's end"}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
