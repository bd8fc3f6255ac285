#include "lib/run/record_run.h"

#include "lib/files/patch_error.h"
#include "testing/record_writer.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Answers by the reference's object ID, and notes what it was asked, in order.
class ScriptedSource : public ReferenceSource {
public:
    explicit ScriptedSource(std::map<std::string, SourceAnswer> answers) : answers_(std::move(answers)) {}
    SourceAnswer answer(const ReferenceQuery& query) override
    {
        asked.push_back(query.reference.id);
        auto found = answers_.find(query.reference.id);
        return found == answers_.end() ? SourceAnswer{} : found->second;
    }
    std::string cellLabel(const CellRecord& cell) const override { return "label of " + cell.name; }

    std::vector<std::string> asked;

private:
    std::map<std::string, SourceAnswer> answers_;
};

// Two cells: "Mill" with a moved reference and three others, "Barn" with two.
ByteVector twoCells()
{
    RecordBuilder mill("CELL");
    mill.text("NAME", "Mill").raw("DATA", cellData(true));
    addReference(mill, {0x01000010, "kept"});
    mill.u32("MVRF", 0x01000011).raw("CNDT", joined(le32(1), le32(2)));
    addReference(mill, {0x01000011, "moved"});
    addReference(mill, {0x00000012, "own"});
    addReference(mill, {0x02000013, "other"});
    RecordBuilder barn("CELL");
    barn.text("NAME", "Barn").raw("DATA", cellData(true));
    addReference(barn, {0x01000014, "same"});
    addReference(barn, {0x01000015, "plain"});
    return joined(joined(headerRecord(0, "", "", 2, {{"Morrowind.esm", 1}, {"Tribunal.esm", 2}}), mill.build()), barn.build());
}

TEST(RecordRun, TurnsEachAnswerIntoItsRewritesInFileOrder)
{
    const ByteVector content = twoCells();
    const PluginCells plugin = readPluginCells("Two.esp", content);
    ScriptedSource source({{"kept", {AnswerKind::keep}},
                           {"moved", {AnswerKind::rewrite, 0x01000111}},
                           {"own", {AnswerKind::ownReference}},
                           {"other", {AnswerKind::otherMaster}},
                           {"same", {AnswerKind::rewrite, 0x01000014}}, // the index it has: nothing to write
                           {"plain", {AnswerKind::rewrite, 0x01000115}}});
    std::vector<std::size_t> done;
    const IndexRewrites planned = planIndexRewrites("Two.esp", plugin, source, [&](std::size_t cell) { done.push_back(cell); });

    EXPECT_EQ(source.asked, (std::vector<std::string>{"kept", "moved", "own", "other", "same", "plain"}));
    EXPECT_EQ(done, (std::vector<std::size_t>{0, 1}));
    const CellReference& moved = plugin.cells[0].references[1];
    const CellReference& plain = plugin.cells[1].references[1];
    ASSERT_EQ(planned.rewrites.size(), 3u);
    struct Expected {
        std::size_t offset;
        bool moved;
        std::string cell, object;
        std::uint32_t oldIndex, newIndex;
    } expected[] = {{moved.moveOffset, true, "label of Mill", "moved", 0x01000011, 0x01000111},
                    {moved.offset, false, "label of Mill", "moved", 0x01000011, 0x01000111},
                    {plain.offset, false, "label of Barn", "plain", 0x01000015, 0x01000115}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const IndexRewrite& rewrite = planned.rewrites[i];
        EXPECT_EQ(rewrite.offset, expected[i].offset);
        EXPECT_EQ(rewrite.moved, expected[i].moved);
        EXPECT_EQ(planned.text(rewrite.cell), expected[i].cell);
        EXPECT_EQ(planned.text(rewrite.objectId), expected[i].object);
        EXPECT_EQ(rewrite.oldIndex, expected[i].oldIndex);
        EXPECT_EQ(rewrite.newIndex, expected[i].newIndex);
    }
    EXPECT_EQ(planned.texts.size(), 4u); // each label and ID once
    EXPECT_EQ(planned.rewritten, 2u);
    EXPECT_EQ(planned.moved, 1u);
    EXPECT_EQ(planned.ownLeftAlone, 1u);
    EXPECT_EQ(planned.otherMastersLeftAlone, 1u);

    // Written in place: the three low bytes of each subrecord, the master's byte kept.
    ByteVector written = content;
    writeIndexRewrites(written, planned.rewrites);
    for (const IndexRewrite& rewrite : planned.rewrites)
        EXPECT_EQ(readU32(written, rewrite.offset + 8), rewrite.newIndex);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < content.size(); ++i)
        differing += written[i] != content[i];
    EXPECT_EQ(differing, 3u); // the second byte of each index: 0x00 -> 0x01
}

struct FailureCase {
    const char* label;
    SourceAnswer answer;
    const char* object;
    PatchErrorKind kind;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }
class RecordRunFailure : public testing::TestWithParam<FailureCase> {};

// A failing answer ends the plan with the failure at the reference (the MVRF of a moved one).
TEST_P(RecordRunFailure, NamesThePluginTheCellAndTheReference)
{
    const FailureCase& c = GetParam();
    const ByteVector content = twoCells();
    const PluginCells plugin = readPluginCells("Two.esp", content);
    ScriptedSource source({{c.object, c.answer}});
    try {
        planIndexRewrites("Two.esp", plugin, source);
        FAIL() << "no failure";
    } catch (const PatchError& error) {
        const CellReference& reference = std::string(c.object) == "moved" ? plugin.cells[0].references[1] : plugin.cells[1].references[1];
        const std::size_t offset = reference.moved ? reference.moveOffset : reference.offset;
        ASSERT_TRUE(error.failure().offset);
        EXPECT_EQ(*error.failure().offset, offset);
        EXPECT_EQ(error.failure().cell, std::string(c.object) == "moved" ? "label of Mill" : "label of Barn");
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.failure().input, "Two.esp");
        EXPECT_EQ(error.failure().length, c.answer.length);
        EXPECT_EQ(error.failure().valueType, c.answer.valueType);
    }
    EXPECT_EQ(source.asked.back(), c.object); // nothing after it was asked
}

INSTANTIATE_TEST_SUITE_P(Answers, RecordRunFailure, testing::Values(
    FailureCase{"not_a_blob_at_a_reference", {AnswerKind::notBlob, 0, 0, "a text"}, "plain", PatchErrorKind::type},
    FailureCase{"not_a_blob_at_a_moved_reference", {AnswerKind::notBlob, 0, 0, "null"}, "moved", PatchErrorKind::type},
    FailureCase{"a_blob_of_four_bytes", {AnswerKind::wrongLength, 0, 4, ""}, "plain", PatchErrorKind::frLength}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
