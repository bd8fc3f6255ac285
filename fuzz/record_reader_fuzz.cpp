#include "fuzz/fuzz_check.h"
#include "lib/records/record_reader.h"

#include <cstring>

// The record reader on any bytes: it hands out records that tile the file from its start, each
// with subrecords that tile the record's data, or stops with a RecordError that names the file and
// an offset inside it, after which it is at its end. Nothing else is thrown; no view leaves the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> content(data, size);
    RecordReader reader("fuzz.esp", content);
    std::size_t expected = 0;
    std::size_t number = 0;
    for (;;) {
        std::optional<Record> record;
        try {
            record = reader.next();
        } catch (const RecordError& error) {
            FUZZ_CHECK(error.offset() >= expected && error.offset() <= size, "the fault lies at or after the record's start");
            FUZZ_CHECK(std::strncmp(error.what(), "fuzz.esp: ", 10) == 0, "the message names the file");
            FUZZ_CHECK(!reader.next(), "after a fault the reader is at its end");
            return 0;
        } catch (...) {
            FUZZ_CHECK(false, "only RecordError is thrown");
        }
        if (!record) {
            FUZZ_CHECK(expected == size, "the records end where the file ends");
            return 0;
        }
        FUZZ_CHECK(record->number == number, "records are numbered in order");
        FUZZ_CHECK(record->offset == expected, "a record starts where the one before ends");
        FUZZ_CHECK(record->bytes.data() == data + expected && record->bytes.size() >= 16 &&
                       record->bytes.size() <= size - expected,
                   "the record's bytes lie in the file, header included");
        FUZZ_CHECK(record->type.data() == reinterpret_cast<const char*>(data + expected) && record->type.size() == 4,
                   "the type is the record's first four bytes");
        FUZZ_CHECK(number != 0 || record->is("TES3"), "the first record is the TES3 header");
        std::size_t at = expected + 16;
        for (const Subrecord& subrecord : record->subrecords) {
            FUZZ_CHECK(subrecord.offset == at, "a subrecord starts where the one before ends");
            FUZZ_CHECK(subrecord.tag.data() == reinterpret_cast<const char*>(data + at) && subrecord.tag.size() == 4,
                       "the tag is the subrecord's first four bytes");
            FUZZ_CHECK(subrecord.data.data() == data + subrecord.dataOffset(), "the data follows the subrecord header");
            at = subrecord.dataOffset() + subrecord.data.size();
            FUZZ_CHECK(at <= expected + record->bytes.size(), "a subrecord stays inside its record");
            std::string text = readText(subrecord.data);
            FUZZ_CHECK(text.size() <= subrecord.data.size() && text.find('\0') == std::string::npos,
                       "a text stops at its first zero byte, inside the data");
        }
        FUZZ_CHECK(at == expected + record->bytes.size(), "the subrecords fill the record's data exactly");
        expected += record->bytes.size();
        ++number;
    }
}
