#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Reads a plugin file record by record. The layout, from the public format notes and the
// open-source engine's reader (all integers little-endian):
//   record:    4-byte type, u32 size of the data after this 16-byte header, u32 that is always 0,
//              u32 flags, then the data: a sequence of subrecords filling exactly `size` bytes.
//   subrecord: 4-byte tag, u32 size, then that many bytes of data.
// The first record of a plugin is its TES3 header. Records are numbered from 0, the header being
// record 0, so a record's number is also its position after the header.

struct Subrecord {
    std::string_view tag;                 // four characters, a view into the file's content
    std::size_t offset = 0;               // of the tag, in the file
    std::span<const std::uint8_t> data;   // the subrecord's data, a view into the file's content

    std::size_t dataOffset() const { return offset + 8; }
    bool is(std::string_view other) const { return tag == other; }
};

struct Record {
    std::string_view type;                // four characters
    std::size_t number = 0;               // 0 for the TES3 header
    std::size_t offset = 0;               // of the type, in the file
    std::uint32_t flags = 0;
    std::span<const std::uint8_t> bytes;  // the whole record, header included
    std::vector<Subrecord> subrecords;

    bool is(std::string_view other) const { return type == other; }
};

// A damaged file: the message names the file, the record (number, type, offset) and, where the fault
// lies inside one, the subrecord and its offset:
//   Foo.esp: record 12 (CELL) at offset 0x1a2b: subrecord FRMR at offset 0x1a40 runs past the record's end ...
class RecordError : public std::runtime_error {
public:
    RecordError(const std::string& message, std::size_t offset) : std::runtime_error(message), offset_(offset) {}
    // The offset in the file of the fault: of the subrecord when there is one, else of the record.
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

// Walks the records of one file held in memory. The content must outlive the reader and every
// record it hands out (records hold views into it).
class RecordReader {
public:
    RecordReader(std::string fileName, std::span<const std::uint8_t> content);
    // A reader of a stretch of a file that is read in pieces: `content` holds the file's bytes from
    // `base` on, its first record being record `firstNumber`. Offsets (in records, subrecords and
    // messages) are the file's.
    RecordReader(std::string fileName, std::span<const std::uint8_t> content, std::size_t base, std::size_t firstNumber);

    // The next record with all its subrecords, or nothing at the end of the file. Throws RecordError
    // when the file is damaged at the next record; the reader is then at its end.
    std::optional<Record> next();
    // The same with its subrecords checked as next() checks them but not listed: forEachSubrecord
    // walks them in place, without a list to make for each record.
    std::optional<Record> nextChecked();

    const std::string& fileName() const { return fileName_; }

    // Errors worded like the reader's own, for faults that the callers find in a record's content.
    RecordError error(const Record& record, std::string_view what) const;
    RecordError error(const Record& record, const Subrecord& subrecord, std::string_view what) const;

private:
    std::string recordPrefix(std::size_t number, std::string_view type, std::size_t offset) const;
    [[noreturn]] void fail(std::string message, std::size_t offset);
    std::optional<Record> read(bool listSubrecords);

    std::string fileName_;
    std::span<const std::uint8_t> content_;
    std::size_t position_ = 0;
    std::size_t number_ = 0;
    std::size_t base_ = 0;
};

// Calls `visit` with each subrecord of a record that a RecordReader read (and so checked), in order;
// a `visit` that gives a bool stops the walk by giving false.
template <typename Visit>
void forEachSubrecord(const Record& record, Visit&& visit)
{
    const std::span<const std::uint8_t> bytes = record.bytes;
    for (std::size_t at = 16; at + 8 <= bytes.size();) {
        const std::size_t size = std::size_t(bytes[at + 4]) | std::size_t(bytes[at + 5]) << 8 | std::size_t(bytes[at + 6]) << 16 |
                                 std::size_t(bytes[at + 7]) << 24;
        Subrecord subrecord;
        subrecord.tag = std::string_view(reinterpret_cast<const char*>(bytes.data() + at), 4);
        subrecord.offset = record.offset + at;
        subrecord.data = bytes.subspan(at + 8, size);
        if constexpr (std::is_same_v<decltype(visit(subrecord)), bool>) {
            if (!visit(subrecord))
                return;
        } else {
            visit(subrecord);
        }
        at += 8 + size;
    }
}

// Every record of a file. Throws RecordError.
std::vector<Record> readRecords(const std::string& fileName, std::span<const std::uint8_t> content);

// A four-byte tag for messages: printable ASCII as it is, other bytes as \xNN.
std::string printableTag(std::string_view tag);
// "0x1a2b"
std::string hexOffset(std::size_t offset);

// Little-endian reads from subrecord data; the caller checks the size first.
std::uint32_t readU32(std::span<const std::uint8_t> data, std::size_t at = 0);
std::int32_t readI32(std::span<const std::uint8_t> data, std::size_t at = 0);
float readF32(std::span<const std::uint8_t> data, std::size_t at = 0);
// The text of a zero-terminated subrecord: its data up to the first zero byte, one char per byte.
std::string readText(std::span<const std::uint8_t> data);
// The same as a view of the data.
std::string_view textView(std::span<const std::uint8_t> data);
