#include "lib/records/record_reader.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t recordHeaderSize = 16;
constexpr std::size_t subrecordHeaderSize = 8;

// Record types and subrecord tags are four printable ASCII characters; anything else means the
// reader has lost its way (a wrong size earlier) or the file is no plugin.
bool isTagText(std::string_view tag)
{
    for (char c : tag)
        if (std::uint8_t(c) < 0x20 || std::uint8_t(c) > 0x7E)
            return false;
    return true;
}

std::string_view viewOf(std::span<const std::uint8_t> content, std::size_t at, std::size_t size)
{
    return {reinterpret_cast<const char*>(content.data() + at), size};
}

} // namespace

std::string printableTag(std::string_view tag)
{
    std::string text;
    for (char c : tag) {
        if (std::uint8_t(c) >= 0x20 && std::uint8_t(c) <= 0x7E) {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(std::uint8_t(c)));
            text += escaped;
        }
    }
    return text;
}

std::string hexOffset(std::size_t offset)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

std::uint32_t readU32(std::span<const std::uint8_t> data, std::size_t at)
{
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
}

std::int32_t readI32(std::span<const std::uint8_t> data, std::size_t at)
{
    return std::int32_t(readU32(data, at));
}

float readF32(std::span<const std::uint8_t> data, std::size_t at)
{
    std::uint32_t bits = readU32(data, at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string readText(std::span<const std::uint8_t> data)
{
    return std::string(textView(data));
}

std::string_view textView(std::span<const std::uint8_t> data)
{
    if (data.empty())
        return {};
    const void* zero = std::memchr(data.data(), 0, data.size());
    const std::size_t end = zero ? std::size_t(static_cast<const std::uint8_t*>(zero) - data.data()) : data.size();
    return std::string_view(reinterpret_cast<const char*>(data.data()), end);
}

RecordReader::RecordReader(std::string fileName, std::span<const std::uint8_t> content)
    : fileName_(std::move(fileName)), content_(content)
{
}

RecordReader::RecordReader(std::string fileName, std::span<const std::uint8_t> content, std::size_t base, std::size_t firstNumber)
    : fileName_(std::move(fileName)), content_(content), number_(firstNumber), base_(base)
{
}

std::string RecordReader::recordPrefix(std::size_t number, std::string_view type, std::size_t offset) const
{
    std::string prefix = fileName_ + ": record " + std::to_string(number);
    if (!type.empty())
        prefix += " (" + printableTag(type) + ")";
    return prefix + " at offset " + hexOffset(offset) + ": ";
}

RecordError RecordReader::error(const Record& record, std::string_view what) const
{
    return RecordError(recordPrefix(record.number, record.type, record.offset) + std::string(what), record.offset);
}

RecordError RecordReader::error(const Record& record, const Subrecord& subrecord, std::string_view what) const
{
    return RecordError(recordPrefix(record.number, record.type, record.offset) + "subrecord " + printableTag(subrecord.tag) +
                           " at offset " + hexOffset(subrecord.offset) + " " + std::string(what),
                       subrecord.offset);
}

void RecordReader::fail(std::string message, std::size_t offset)
{
    position_ = content_.size();
    throw RecordError(message, offset);
}

std::optional<Record> RecordReader::next()
{
    return read(true);
}

std::optional<Record> RecordReader::nextChecked()
{
    return read(false);
}

std::optional<Record> RecordReader::read(bool listSubrecords)
{
    if (position_ >= content_.size()) {
        if (number_ == 0 && position_ == 0) {
            ++number_;
            throw RecordError(fileName_ + ": the file is empty, not a plugin", 0);
        }
        return std::nullopt;
    }
    const std::size_t start = position_;
    const std::size_t left = content_.size() - start;
    if (left < recordHeaderSize) {
        std::string_view type = left >= 4 ? viewOf(content_, start, 4) : std::string_view{};
        fail(recordPrefix(number_, type, base_ + start) + "the record header needs 16 bytes, only " + std::to_string(left) +
                 (left == 1 ? " is" : " are") + " left in the file",
             base_ + start);
    }
    Record record;
    record.type = viewOf(content_, start, 4);
    record.number = number_;
    record.offset = base_ + start;
    if (!isTagText(record.type))
        fail(recordPrefix(number_, {}, base_ + start) + "the record type \"" + printableTag(record.type) +
                 "\" is not text; the file is damaged or not a plugin",
             base_ + start);
    if (number_ == 0 && record.type != "TES3")
        fail(recordPrefix(number_, record.type, base_ + start) + "the file begins with " + printableTag(record.type) +
                 ", not with a TES3 header; it is not a plugin",
             base_ + start);
    const std::size_t size = readU32(content_, start + 4);
    record.flags = readU32(content_, start + 12);
    if (size > left - recordHeaderSize)
        fail(recordPrefix(number_, record.type, base_ + start) + "its data of " + std::to_string(size) +
                 " bytes runs past the end of the file (" + std::to_string(left - recordHeaderSize) + " bytes are left)",
             base_ + start);
    record.bytes = content_.subspan(start, recordHeaderSize + size);

    const std::size_t end = start + recordHeaderSize + size;
    std::size_t at = start + recordHeaderSize;
    while (at < end) {
        const std::size_t inRecord = end - at;
        if (inRecord < subrecordHeaderSize)
            fail(recordPrefix(number_, record.type, base_ + start) + "the subrecord header at offset " + hexOffset(base_ + at) +
                     " needs 8 bytes, only " + std::to_string(inRecord) + (inRecord == 1 ? " is" : " are") +
                     " left in the record",
                 base_ + at);
        Subrecord subrecord;
        subrecord.tag = viewOf(content_, at, 4);
        subrecord.offset = base_ + at;
        if (!isTagText(subrecord.tag))
            fail(recordPrefix(number_, record.type, base_ + start) + "the subrecord tag \"" + printableTag(subrecord.tag) +
                     "\" at offset " + hexOffset(base_ + at) + " is not text; a size before it is wrong",
                 base_ + at);
        const std::size_t dataSize = readU32(content_, at + 4);
        if (dataSize > inRecord - subrecordHeaderSize)
            fail(recordPrefix(number_, record.type, base_ + start) + "subrecord " + printableTag(subrecord.tag) + " at offset " +
                     hexOffset(base_ + at) + " runs past the record's end (its size is " + std::to_string(dataSize) + ", " +
                     std::to_string(inRecord - subrecordHeaderSize) + " bytes are left)",
                 base_ + at);
        subrecord.data = content_.subspan(at + subrecordHeaderSize, dataSize);
        if (listSubrecords)
            record.subrecords.push_back(subrecord);
        at += subrecordHeaderSize + dataSize;
    }
    position_ = end;
    ++number_;
    return record;
}

std::vector<Record> readRecords(const std::string& fileName, std::span<const std::uint8_t> content)
{
    RecordReader reader(fileName, content);
    std::vector<Record> records;
    while (auto record = reader.next())
        records.push_back(std::move(*record));
    return records;
}
