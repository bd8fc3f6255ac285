#include "lib/masters/master_cells.h"

#include "lib/pairing/reference_pairing.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace {

constexpr std::size_t pieceBytes = std::size_t(2) << 20;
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
    return reference.master() != 0 || !filter.objects.contains(lowerAscii(reference.id));
}

} // namespace

CellRecord MasterCells::readCell(const RecordReader& reader, const Record& record) const
{
    // The texts of one cell at a time: a cell read again gets its own.
    CellRecord cell = readCellRecord(reader, record, std::make_shared<TextPool>());
    if (filter_) {
        std::erase_if(cell.references, [&](const CellReference& reference) { return unwantedReference(reference, *filter_); });
        cell.references.shrink_to_fit();
    }
    return cell;
}

MasterCells::MasterCells(InputFile& file, std::optional<MasterCellFilter> filter)
    : file_(file), filter_(std::move(filter)), places_(filter_ ? &filter_->details : nullptr, filter_ ? &filter_->squares : nullptr)
{
    const std::string& name = file.path();
    const std::uint64_t size = file.measuredSize();
    Piece piece(file, size);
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
                masters_ = mastersOf(*record);
            else if (!filter_ || !unwantedExterior(*record, *filter_)) {
                CellRecord cell = readCell(reader, *record);
                if (cell.interior())
                    for (const auto& reference : cell.references)
                        places_.add(headers_.size(), reference);
                cell.bytes = {};
                std::vector<CellReference>().swap(cell.references);
                cell.texts.reset();
                headers_.push_back(std::move(cell));
                lengths_.push_back(std::size_t(length));
            }
        }
        at += length;
    }
    file.checkUnchanged();
}

const CellRecord& MasterCells::withReferences(std::size_t cell)
{
    if (loadedCell_ == cell)
        return loaded_;
    const CellRecord& header = headers_[cell];
    loadedCell_.reset();
    loadedBytes_.resize(lengths_[cell]);
    long long got = readAt(file_.descriptor(), loadedBytes_.data(), loadedBytes_.size(), header.offset);
    if (got < 0)
        throw readFailure(file_.path(), std::generic_category().message(errno));
    RecordReader reader(file_.path(), loadedBytes_, header.offset, header.record);
    std::optional<Record> record;
    if (std::size_t(got) == loadedBytes_.size() && std::memcmp(loadedBytes_.data(), "CELL", 4) == 0)
        record = reader.next();
    // The record as it was read before, or the file was changed since.
    if (!record || record->bytes.size() != loadedBytes_.size())
        throw readFailure(file_.path(), "it was changed while it was read");
    CellRecord read = readCell(reader, *record);
    if (read.name != header.name || read.flags != header.flags || read.gridX != header.gridX || read.gridY != header.gridY)
        throw readFailure(file_.path(), "it was changed while it was read");
    loaded_ = std::move(read);
    loadedCell_ = cell;
    return loaded_;
}

MasterCellFilter masterCellFilter(const PluginCells& plugin, std::uint8_t position)
{
    MasterCellFilter filter;
    std::size_t placed = 0;
    for (const auto& cell : plugin.cells)
        for (const auto& reference : cell.references)
            placed += cell.interior() && reference.master() == position && !reference.moved && reference.placement;
    filter.squares.reserve(placed);
    for (const auto& cell : plugin.cells) {
        if (!cell.interior())
            filter.grids.insert({cell.gridX, cell.gridY});
        for (const auto& reference : cell.references)
            if (reference.master() == position) {
                filter.objects.insert(lowerAscii(reference.id));
                filter.details.insert(reference.details);
                if (cell.interior() && !reference.moved)
                    filter.squares.add(reference);
            }
    }
    filter.squares.finish();
    return filter;
}
