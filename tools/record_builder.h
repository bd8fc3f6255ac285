#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Builds plugin files in memory, record by record: for the synthetic edition pair and for tests.
// Texts are one char per byte (ISO 8859-1), written as they are.

using ByteVector = std::vector<std::uint8_t>;

// One record's subrecords, then the record itself.
class RecordBuilder {
public:
    explicit RecordBuilder(std::string_view type, std::uint32_t flags = 0);

    RecordBuilder& raw(std::string_view tag, const ByteVector& data);
    RecordBuilder& text(std::string_view tag, std::string_view value); // with its zero byte
    RecordBuilder& u32(std::string_view tag, std::uint32_t value);
    RecordBuilder& floats(std::string_view tag, const std::vector<float>& values);
    // Appends bytes as they are, e.g. a damaged subrecord.
    RecordBuilder& bytes(const ByteVector& content);

    // The record: type, u32 size of the subrecords, u32 0, u32 flags, the subrecords.
    ByteVector build() const;

private:
    std::string type_;
    std::uint32_t flags_;
    ByteVector data_;
};

// The little-endian bytes of a value.
ByteVector le32(std::uint32_t value);
ByteVector le64(std::uint64_t value);
ByteVector leFloat(float value);
ByteVector textBytes(std::string_view text);
ByteVector& append(ByteVector& to, const ByteVector& bytes);
// `a` followed by `b`.
ByteVector joined(ByteVector a, const ByteVector& b);

// A TES3 header record: HEDR (version 1.3, `flags`, author, description, record count), then a MAST
// and DATA pair for each master (name and file size).
ByteVector headerRecord(std::uint32_t flags, std::string_view author, std::string_view description,
                        std::uint32_t recordCount,
                        const std::vector<std::pair<std::string, std::uint64_t>>& masters = {});

// The DATA of a CELL: 0x01 for an interior, else the grid.
ByteVector cellData(bool interior, std::int32_t gridX = 0, std::int32_t gridY = 0);

// A reference's subrecords: FRMR, NAME, the `extra` subrecords as given, then DATA (position and
// rotation) or, when `deleted`, DELE.
struct ReferenceSpec {
    std::uint32_t frmr = 0;
    std::string id;
    std::array<float, 3> position{};
    std::array<float, 3> rotation{};
    bool deleted = false;
    ByteVector extra = {}; // already formed subrecords (XSCL, NAM9, DODT, DNAM ...)
};
void addReference(RecordBuilder& cell, const ReferenceSpec& reference);

// A subrecord formed on its own: tag, u32 size, data.
ByteVector subrecordBytes(std::string_view tag, const ByteVector& data);
