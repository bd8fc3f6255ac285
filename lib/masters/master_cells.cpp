#include "lib/masters/master_cells.h"

#include "lib/patcher/file_access.h"
#include "lib/patcher/patch_error.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace {

constexpr std::size_t pieceBytes = std::size_t(8) << 20;
constexpr std::size_t recordHeaderSize = 16;

// A stretch of the file held in memory: bytes [start, start + bytes.size()).
class Piece {
public:
    Piece(InputFile& file, std::uint64_t size) : file_(file), size_(size) {}

    // Makes [at, at + length) of the file be held; false when the file ends before.
    bool hold(std::uint64_t at, std::size_t length)
    {
        if (at >= start_ && at + length <= start_ + bytes_.size())
            return true;
        if (at + length > size_)
            return false;
        const std::size_t wanted = std::size_t(std::min<std::uint64_t>(std::max(length, pieceBytes), size_ - at));
        bytes_.resize(wanted);
        long long got = readAt(file_.descriptor(), bytes_.data(), wanted, at);
        if (got < 0)
            throw readFailure(file_.path(), std::generic_category().message(errno));
        if (std::size_t(got) < wanted)
            throw readFailure(file_.path(), "it was changed while it was read");
        start_ = at;
        return true;
    }
    std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t length) const
    {
        return std::span<const std::uint8_t>(bytes_).subspan(std::size_t(offset - start_), length);
    }

private:
    InputFile& file_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::vector<std::uint8_t> bytes_;
};

} // namespace

namespace {

// Whether a CELL record is an exterior at a grid the filter does not want (read from its DATA).
bool unwantedExterior(const Record& record, const MasterCellFilter& filter)
{
    for (const Subrecord& subrecord : record.subrecords) {
        if (subrecord.is("FRMR") || subrecord.is("MVRF"))
            return false;
        if (subrecord.is("DATA") && subrecord.data.size() == 12)
            return (readU32(subrecord.data, 0) & 0x01) == 0 &&
                   !filter.grids.contains({readI32(subrecord.data, 4), readI32(subrecord.data, 8)});
    }
    return false;
}

bool unwantedReference(const CellReference& reference, const MasterCellFilter& filter)
{
    if (reference.master() != 0)
        return true;
    std::string id = reference.id;
    for (char& c : id)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return !filter.objects.contains(id);
}

} // namespace

PluginCells readMasterCells(InputFile& file, const MasterCellFilter* filter)
{
    const std::string& name = file.path();
    const std::uint64_t size = file.measuredSize();
    Piece piece(file, size);
    PluginCells cells;
    std::uint64_t at = 0;
    for (std::size_t number = 0; at < size || number == 0; ++number) {
        // What the file holds from here, when it is too little for a record: the reader words the fault.
        auto failOnTheRest = [&](std::size_t length) {
            piece.hold(at, std::size_t(size - at));
            RecordReader reader(name, piece.at(at, std::size_t(size - at)), std::size_t(at), number);
            reader.next();
            throw RecordError(name + ": record " + std::to_string(number) + " at offset " + hexOffset(std::size_t(at)) +
                                  ": it needs " + std::to_string(length) + " bytes",
                              std::size_t(at));
        };
        if (size - at < recordHeaderSize)
            failOnTheRest(recordHeaderSize);
        piece.hold(at, recordHeaderSize);
        std::span<const std::uint8_t> header = piece.at(at, recordHeaderSize);
        const std::uint64_t length = recordHeaderSize + std::uint64_t(readU32(header, 4));
        const bool wanted = number == 0 || std::memcmp(header.data(), "CELL", 4) == 0;
        if (length > size - at) {
            if (size - at > pieceBytes) // the reader's own words, without reading the rest of the file
                throw RecordError(name + ": record " + std::to_string(number) + " at offset " + hexOffset(std::size_t(at)) +
                                      ": its data of " + std::to_string(length - recordHeaderSize) +
                                      " bytes runs past the end of the file (" + std::to_string(size - at - recordHeaderSize) +
                                      " bytes are left)",
                                  std::size_t(at));
            failOnTheRest(std::size_t(length));
        }
        if (wanted) {
            piece.hold(at, std::size_t(length));
            RecordReader reader(name, piece.at(at, std::size_t(length)), std::size_t(at), number);
            std::optional<Record> record = reader.next();
            if (number == 0)
                cells.masters = mastersOf(*record);
            else if (!filter || !unwantedExterior(*record, *filter)) {
                CellRecord cell = readCellRecord(reader, *record);
                cell.bytes = {};
                if (filter)
                    std::erase_if(cell.references, [&](const CellReference& reference) { return unwantedReference(reference, *filter); });
                cell.references.shrink_to_fit();
                cells.cells.push_back(std::move(cell));
            }
        }
        at += length;
    }
    file.checkUnchanged();
    return cells;
}
