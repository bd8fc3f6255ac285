/*
 * Turns any byte string into a PatchInput and writes a PatchInput back as bytes. Decoding turns no
 * input away: a Reader hands out the bytes in order, then zeros once they run out, and counts and
 * kinds are brought into range by a modulo. The encoder writes the fields in the order the decoder
 * reads them, so a change to one side needs the same change in the other.
 */
#include "fuzz/patch_input.h"

namespace {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    // Stops at the end of the input, so the result may be shorter than `count`.
    std::vector<std::uint8_t> take(std::size_t count)
    {
        std::vector<std::uint8_t> taken;
        while (count-- > 0 && at_ < bytes_.size())
            taken.push_back(bytes_[at_++]);
        return taken;
    }
    std::vector<std::uint8_t> rest() { return take(bytes_.size()); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

FuzzValue readValue(Reader& in)
{
    FuzzValue value;
    // The modulo keeps the cast inside the enum: a byte of 7 gives 2, an integer.
    value.kind = FuzzValue::Kind(in.byte() % 5);
    switch (value.kind) {
    case FuzzValue::Kind::blob:
    case FuzzValue::Kind::text:
        value.bytes = in.take(in.byte() % 6);
        break;
    case FuzzValue::Kind::integer:
    case FuzzValue::Kind::real:
        value.number = std::int8_t(in.byte());
        break;
    case FuzzValue::Kind::null:
        break;
    }
    return value;
}

void writeValue(std::vector<std::uint8_t>& out, const FuzzValue& value)
{
    out.push_back(std::uint8_t(value.kind));
    switch (value.kind) {
    case FuzzValue::Kind::blob:
    case FuzzValue::Kind::text:
        out.push_back(std::uint8_t(value.bytes.size()));
        out.insert(out.end(), value.bytes.begin(), value.bytes.end());
        break;
    case FuzzValue::Kind::integer:
    case FuzzValue::Kind::real:
        out.push_back(std::uint8_t(value.number));
        break;
    case FuzzValue::Kind::null:
        break;
    }
}

} // namespace

PatchInput decodePatchInput(std::span<const std::uint8_t> bytes)
{
    Reader in(bytes);
    PatchInput input;
    std::uint8_t flags = in.byte();
    input.earlierOutput = (flags & 1) != 0;
    input.dryRun = (flags & 2) != 0;
    int tables = in.byte() % 4;
    for (int t = 0; t < tables; ++t) {
        FuzzTable table;
        table.name = in.take(in.byte() % 32);
        table.schema = in.byte() % FuzzTable::schemaCount;
        int rows = in.byte() % 8;
        for (int r = 0; r < rows; ++r) {
            // Read into locals first: as arguments of one call they could be evaluated in either
            // order, which would swap the columns.
            FuzzValue en = readValue(in);
            FuzzValue fr = readValue(in);
            table.rows.emplace_back(std::move(en), std::move(fr));
        }
        input.tables.push_back(std::move(table));
    }
    input.plugin = in.rest();
    return input;
}

// Lengths are written as they are, so only an input within the decoder's limits comes back equal:
// at most 3 tables, 7 rows, 31 name bytes and 5 value bytes. A name of 40 bytes would be read as
// 8, and what follows would shift.
std::vector<std::uint8_t> encodePatchInput(const PatchInput& input)
{
    std::vector<std::uint8_t> out;
    out.push_back(std::uint8_t((input.earlierOutput ? 1 : 0) | (input.dryRun ? 2 : 0)));
    out.push_back(std::uint8_t(input.tables.size()));
    for (const auto& table : input.tables) {
        out.push_back(std::uint8_t(table.name.size()));
        out.insert(out.end(), table.name.begin(), table.name.end());
        out.push_back(std::uint8_t(table.schema));
        out.push_back(std::uint8_t(table.rows.size()));
        for (const auto& [en, fr] : table.rows) {
            writeValue(out, en);
            writeValue(out, fr);
        }
    }
    out.insert(out.end(), input.plugin.begin(), input.plugin.end());
    return out;
}

FuzzValue blobValue(std::vector<std::uint8_t> bytes)
{
    FuzzValue value;
    value.kind = FuzzValue::Kind::blob;
    value.bytes = std::move(bytes);
    return value;
}
