#include "testing/test_editions.h"

TestEdition testEdition(const std::vector<ByteVector>& records)
{
    TestEdition edition;
    edition.content = std::make_unique<ByteVector>(headerRecord(1, "", "", std::uint32_t(records.size())));
    for (const auto& record : records)
        append(*edition.content, record);
    edition.cells = readPluginCells("test.esm", *edition.content);
    return edition;
}

namespace {

ByteVector cell(const std::string& name, bool interior, std::int32_t x, std::int32_t y, const std::vector<ReferenceSpec>& references)
{
    RecordBuilder record("CELL");
    record.text("NAME", name).raw("DATA", cellData(interior, x, y));
    for (const auto& reference : references)
        addReference(record, reference);
    return record.build();
}

} // namespace

ByteVector interiorCell(const std::string& name, const std::vector<ReferenceSpec>& references)
{
    return cell(name, true, 0, 0, references);
}

ByteVector exteriorCell(const std::string& name, std::int32_t x, std::int32_t y, const std::vector<ReferenceSpec>& references)
{
    return cell(name, false, x, y, references);
}

ReferenceSpec ref(std::uint32_t index, const std::string& id, float x, float y, float z, ByteVector extra)
{
    return ReferenceSpec{index, id, {x, y, z}, {}, false, std::move(extra)};
}

ReferenceSpec door(std::uint32_t index, const std::string& destination, float x)
{
    ByteVector extra = subrecordBytes("DODT", ByteVector(24, 0));
    ByteVector name = textBytes(destination);
    name.push_back(0);
    append(extra, subrecordBytes("DNAM", name));
    return ReferenceSpec{index, "door_01", {x, 0, 0}, {}, false, extra};
}
