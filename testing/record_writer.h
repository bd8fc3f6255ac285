#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Writes plugin files record by record. The format: a record is its 4-byte type, a u32 size of the
// data that follows the 16-byte header, a u32 that is always 0, a u32 of flags, then its subrecords;
// a subrecord is a 4-byte tag, a u32 size and that many data bytes. All integers are little-endian.

// Appends records to a byte buffer: the one writer of plugin records, fast enough for the generator
// of large plugins.
class RecordWriter {
public:
    explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void begin(std::string_view type, std::uint32_t flags = 0)
    {
        assert(type.size() == 4 && start_ == npos && "one record at a time");
        start_ = out_.size();
        tag(type);
        u32(0);
        u32(0);
        u32(flags);
    }

    // Closes the record: its size becomes the length of the subrecords written since begin().
    void end()
    {
        assert(start_ != npos && "a record is open");
        patchU32(start_ + 4, std::uint32_t(out_.size() - start_ - 16));
        start_ = npos;
        ++records_;
    }

    // Opens a subrecord of `size` data bytes and returns the offset of its data, to be filled by the
    // caller (the buffer may move, so keep offsets, not pointers).
    std::size_t sub(std::string_view subTag, std::size_t size)
    {
        tag(subTag);
        u32(std::uint32_t(size));
        std::size_t at = out_.size();
        out_.resize(at + size);
        return at;
    }

    void sub(std::string_view subTag, const void* data, std::size_t size)
    {
        std::size_t at = sub(subTag, size);
        if (size > 0)
            std::memcpy(out_.data() + at, data, size);
    }

    // A text subrecord, with the terminating zero byte that most texts of the format carry.
    void text(std::string_view subTag, std::string_view value, bool zeroTerminated = true)
    {
        std::size_t at = sub(subTag, value.size() + (zeroTerminated ? 1 : 0));
        std::memcpy(out_.data() + at, value.data(), value.size());
        if (zeroTerminated)
            out_[at + value.size()] = 0;
    }

    // A text in a fixed-size field, padded with zeros (IDs inside NPCO, SCHD and the like).
    void fixedText(std::size_t at, std::string_view value, std::size_t width)
    {
        std::size_t n = value.size() < width ? value.size() : width - 1;
        std::memcpy(out_.data() + at, value.data(), n);
    }

    void subU32(std::string_view subTag, std::uint32_t value)
    {
        std::size_t at = sub(subTag, 4);
        patchU32(at, value);
    }

    void subF32(std::string_view subTag, float value)
    {
        std::size_t at = sub(subTag, 4);
        patchF32(at, value);
    }

    void patchU32(std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out_[at + i] = std::uint8_t(value >> (8 * i));
    }
    void patchF32(std::size_t at, float value)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        patchU32(at, bits);
    }

    std::vector<std::uint8_t>& buffer() { return out_; }
    std::size_t records() const { return records_; }

private:
    static constexpr std::size_t npos = std::size_t(-1);

    void tag(std::string_view value)
    {
        assert(value.size() == 4 && "tags have four characters");
        out_.insert(out_.end(), value.begin(), value.end());
    }
    void u32(std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out_.push_back(std::uint8_t(value >> (8 * i)));
    }

    std::vector<std::uint8_t>& out_;
    std::size_t start_ = npos;
    std::size_t records_ = 0;
};

// Builds records one value at a time, written by a RecordWriter: for the synthetic edition pair, the
// renaming of interiors and tests. Texts are one char per byte (ISO 8859-1), written as they are.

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
