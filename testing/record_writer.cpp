#include "testing/record_writer.h"

#include <cassert>
#include <cstring>

ByteVector le32(std::uint32_t value)
{
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

ByteVector le64(std::uint64_t value)
{
    ByteVector bytes = le32(std::uint32_t(value));
    return append(bytes, le32(std::uint32_t(value >> 32)));
}

ByteVector leFloat(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return le32(bits);
}

ByteVector textBytes(std::string_view text)
{
    return ByteVector(text.begin(), text.end());
}

ByteVector& append(ByteVector& to, const ByteVector& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
    return to;
}

ByteVector joined(ByteVector a, const ByteVector& b)
{
    append(a, b);
    return a; // moved, not copied: a test joins a file of a million records one at a time
}

ByteVector subrecordBytes(std::string_view tag, const ByteVector& data)
{
    ByteVector bytes;
    RecordWriter(bytes).sub(tag, data.data(), data.size());
    return bytes;
}

RecordBuilder::RecordBuilder(std::string_view type, std::uint32_t flags) : type_(type), flags_(flags)
{
    assert(type.size() == 4 && "a record type has four characters");
}

RecordBuilder& RecordBuilder::raw(std::string_view tag, const ByteVector& data)
{
    RecordWriter(data_).sub(tag, data.data(), data.size());
    return *this;
}

RecordBuilder& RecordBuilder::text(std::string_view tag, std::string_view value)
{
    RecordWriter(data_).text(tag, value);
    return *this;
}

RecordBuilder& RecordBuilder::u32(std::string_view tag, std::uint32_t value)
{
    RecordWriter(data_).subU32(tag, value);
    return *this;
}

RecordBuilder& RecordBuilder::floats(std::string_view tag, const std::vector<float>& values)
{
    RecordWriter writer(data_);
    std::size_t at = writer.sub(tag, 4 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        writer.patchF32(at + 4 * i, values[i]);
    return *this;
}

RecordBuilder& RecordBuilder::bytes(const ByteVector& content)
{
    append(data_, content);
    return *this;
}

ByteVector RecordBuilder::build() const
{
    ByteVector record;
    record.reserve(16 + data_.size());
    RecordWriter writer(record);
    writer.begin(type_, flags_);
    append(record, data_);
    writer.end();
    return record;
}

ByteVector headerRecord(std::uint32_t flags, std::string_view author, std::string_view description,
                        std::uint32_t recordCount, const std::vector<std::pair<std::string, std::uint64_t>>& masters)
{
    ByteVector hedr = leFloat(1.3f);
    append(hedr, le32(flags));
    ByteVector authorField(32, 0);
    std::memcpy(authorField.data(), author.data(), std::min<std::size_t>(author.size(), 31));
    append(hedr, authorField);
    ByteVector descriptionField(256, 0);
    std::memcpy(descriptionField.data(), description.data(), std::min<std::size_t>(description.size(), 255));
    append(hedr, descriptionField);
    append(hedr, le32(recordCount));
    RecordBuilder header("TES3");
    header.raw("HEDR", hedr);
    for (const auto& [name, size] : masters) {
        header.text("MAST", name);
        header.raw("DATA", le64(size));
    }
    return header.build();
}

ByteVector cellData(bool interior, std::int32_t gridX, std::int32_t gridY)
{
    ByteVector data = le32(interior ? 0x01 : 0x00);
    append(data, le32(std::uint32_t(gridX)));
    return append(data, le32(std::uint32_t(gridY)));
}

void addReference(RecordBuilder& cell, const ReferenceSpec& reference)
{
    cell.u32("FRMR", reference.frmr);
    cell.text("NAME", reference.id);
    cell.bytes(reference.extra);
    if (reference.deleted) {
        cell.u32("DELE", 0);
    } else {
        std::vector<float> values(reference.position.begin(), reference.position.end());
        values.insert(values.end(), reference.rotation.begin(), reference.rotation.end());
        cell.floats("DATA", values);
    }
}
