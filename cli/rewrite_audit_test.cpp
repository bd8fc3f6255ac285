#include "cli/rewrite_audit.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/records/record_reader.h"
#include "testing/record_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The index in the byte-level cut of the object that starts at `offset`.
std::size_t objectAt(const ByteVector& content, std::size_t offset)
{
    ObjectsList objects = getObjectsList(content);
    for (std::size_t i = 0; i < objects.size(); ++i)
        if (objects.offsetOf(i) == offset)
            return i;
    throw std::logic_error("no object at that offset");
}

std::size_t find(const ByteVector& content, std::string_view text, std::size_t from = 0)
{
    auto at = std::search(content.begin() + std::ptrdiff_t(from), content.end(), text.begin(), text.end());
    return std::size_t(at - content.begin());
}

class Audit : public testing::Test {
protected:
    void SetUp() override
    {
        RecordBuilder cell("CELL");
        cell.text("NAME", "Old Mill").raw("DATA", cellData(true));
        addReference(cell, {0x0100012A, "bottle_01", {}, {}, false, {}});
        // A book whose text holds the bytes of a reference: the byte-level cut finds a FRMR there.
        ByteVector text = textBytes("the FRMR");
        append(text, joined(le32(4), le32(0x0100012A)));
        ByteVector book = RecordBuilder("BOOK").text("NAME", "bk_note").raw("TEXT", text).build();
        plugin = joined(joined(headerRecord(0, "", "", 2, {{"Morrowind.esm", 1}}), cell.build()), book);
        inCell = find(plugin, "FRMR");
        inBook = find(plugin, "FRMR", inCell + 4);
    }
    std::vector<RewriteWarning> warnings(const std::vector<Rewrite>& rewrites) const
    {
        return auditRewrites("Foo.esp", plugin, rewrites).warnings;
    }

    ByteVector plugin;
    std::size_t inCell = 0;
    std::size_t inBook = 0;
};

TEST_F(Audit, AReferenceOfTheMasterInItsCellIsFine)
{
    RewriteAudit audit = auditRewrites("Foo.esp", plugin, {{objectAt(plugin, inCell), "Old Mill", "bottle_01", 0x0100012A, 0x01000235}});
    EXPECT_TRUE(audit.warnings.empty());
    EXPECT_EQ(audit.offsets, (std::vector<std::size_t>{inCell}));
}

TEST_F(Audit, AnOccurrenceOutsideCellRecordsIsNamedWithItsRecord)
{
    auto found = warnings({{objectAt(plugin, inBook), "Old Mill", "", 0x0100012A, 0x01000235}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, RewriteWarningKind::outsideCell);
    EXPECT_EQ(found[0].offset, inBook);
    EXPECT_EQ(found[0].message, "a FRMR occurrence at offset " + hexOffset(inBook) +
                                    " in record 2 (BOOK) was rewritten, though it is no reference of a cell record");
}

TEST_F(Audit, ALookupInAnotherCellsTableIsReported)
{
    auto found = warnings({{objectAt(plugin, inCell), "bottle_01", "bottle_01", 0x0100012A, 0x01000235}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, RewriteWarningKind::cellMismatch);
    EXPECT_EQ(found[0].message, "reference bottle_01 at offset " + hexOffset(inCell) +
                                    " (index 0x0100012a) lies in cell \"Old Mill\" but was looked up in the table of \"bottle_01\"");
}

TEST_F(Audit, AMasterTheHeaderDoesNotListIsNamed)
{
    auto found = warnings({{objectAt(plugin, inCell), "Old Mill", "bottle_01", 0x0300012A, 0x03000235}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].message, "reference bottle_01 at offset " + hexOffset(inCell) +
                                    " (index 0x0300012a) in cell \"Old Mill\" belongs to master 3, which the plugin does not list, "
                                    "not to Morrowind.esm, but was rewritten");
}

TEST_F(Audit, ADamagedPluginGivesOneWarningAndStillTheOffsets)
{
    std::size_t object = objectAt(plugin, inCell);
    plugin.resize(plugin.size() - 3);
    RewriteAudit audit = auditRewrites("Foo.esp", plugin, {{object, "Old Mill", "bottle_01", 0x0000012A, 0x00000235}});
    EXPECT_EQ(audit.offsets, (std::vector<std::size_t>{inCell}));
    ASSERT_EQ(audit.warnings.size(), 1u);
    EXPECT_EQ(audit.warnings[0].kind, RewriteWarningKind::unreadable);
    EXPECT_EQ(audit.warnings[0].message.rfind("the plugin cannot be read record by record, so its rewrites were not checked: Foo.esp: "
                                              "record 2 (BOOK) at offset ",
                                              0),
              0u)
        << audit.warnings[0].message;
}

} // namespace
