#include "lib/records/plugin_cells.h"

#include "lib/records/parallel_for.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <iterator>
#include <thread>

void appendDetail(std::string& details, const Subrecord& subrecord)
{
    char size[16];
    const int length = std::snprintf(size, sizeof size, "%zu:", subrecord.data.size());
    details.append(subrecord.tag);
    details.append(size, std::size_t(length));
    details.append(reinterpret_cast<const char*>(subrecord.data.data()), subrecord.data.size());
}

namespace {

// Builds the CellRecord of a walk, its texts held in a pool.
class CellBuilder {
public:
    CellBuilder(CellRecord& cell, TextPool& texts) : cell_(cell), texts_(texts) {}
    void name(std::string_view text) { cell_.name = text; }
    void data(std::uint32_t flags, std::int32_t x, std::int32_t y)
    {
        cell_.flags = flags;
        cell_.gridX = x;
        cell_.gridY = y;
    }
    void reference(std::uint32_t frmr, std::size_t offset, bool temporary, std::optional<std::size_t> moveOffset)
    {
        CellReference& reference = cell_.references.emplace_back();
        reference.frmr = frmr;
        reference.offset = std::uint32_t(offset);
        reference.temporary = temporary;
        reference.moved = moveOffset.has_value();
        reference.moveOffset = std::uint32_t(moveOffset.value_or(0));
    }
    void id(std::string_view text) { cell_.references.back().id = texts_.intern(text); }
    void placement(const Placement& placement) { cell_.references.back().placement = placement; }
    void deleted() { cell_.references.back().deleted = true; }
    void door(std::string_view text) { cell_.references.back().doorDestination = texts_.intern(text); }
    void detail(const Subrecord& subrecord) { appendDetail(details_, subrecord); }
    void end()
    {
        if (!details_.empty())
            cell_.references.back().details = texts_.intern(details_);
        details_.clear();
    }

private:
    CellRecord& cell_;
    TextPool& texts_;
    std::string details_;
};

} // namespace

CellRecord readCellRecord(const RecordReader& reader, const Record& record, const std::shared_ptr<TextPool>& texts)
{
    if (record.offset + record.bytes.size() > largestCellFile)
        throw reader.error(record, "ends past the 4 GiB its references' offsets can be read in");
    CellRecord cell;
    cell.texts = texts;
    cell.record = record.number;
    cell.offset = record.offset;
    cell.bytes = record.bytes;
    std::size_t references = 0;
    forEachSubrecord(record, [&](const Subrecord& subrecord) { references += subrecord.is("FRMR"); });
    cell.references.reserve(references);
    CellBuilder builder(cell, *texts);
    walkCellRecord(reader, record, builder);
    return cell;
}

std::vector<std::string> mastersOf(const Record& header)
{
    std::vector<std::string> masters;
    forEachSubrecord(header, [&](const Subrecord& subrecord) {
        if (subrecord.is("MAST"))
            masters.push_back(readText(subrecord.data));
    });
    return masters;
}

std::uint8_t masterPosition(const std::vector<std::string>& masters, std::string_view master)
{
    auto sameText = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(std::uint8_t(a[i])) != std::tolower(std::uint8_t(b[i])))
                return false;
        return true;
    };
    for (std::size_t i = 0; i < masters.size() && i < 255; ++i)
        if (sameText(masters[i], master))
            return std::uint8_t(i + 1);
    return 0;
}

namespace {

// The cells of one stretch of a plugin's records (record `firstNumber` at `base` on), read by a
// reader of its own: its fault, if any, is the first in the stretch.
struct Stretch {
    std::size_t base = 0;
    std::size_t end = 0;
    std::size_t firstNumber = 0;
    std::vector<CellRecord> cells;
    std::vector<std::string> masters;
    std::exception_ptr error;
};

void readStretch(const std::string& fileName, std::span<const std::uint8_t> content, Stretch& stretch)
{
    try {
        RecordReader reader(fileName, content.subspan(stretch.base, stretch.end - stretch.base), stretch.base, stretch.firstNumber);
        auto texts = std::make_shared<TextPool>();
        while (auto record = reader.nextChecked()) {
            if (record->number == 0)
                stretch.masters = mastersOf(*record);
            else if (record->is("CELL"))
                stretch.cells.push_back(readCellRecord(reader, *record, texts));
        }
    } catch (...) {
        stretch.error = std::current_exception();
    }
}

} // namespace

PluginCells readPluginCells(const std::string& fileName, std::span<const std::uint8_t> content)
{
    // The records are cut into a few stretches by their headers alone, and each stretch is read
    // (and checked) on its own thread; a header that cannot be read ends the last stretch, whose
    // reader words the fault.
    if (content.size() > largestCellFile)
        throw RecordError(fileName + ": the file holds " + std::to_string(content.size()) +
                              " bytes: the cells of a file larger than 4 GiB cannot be read",
                          0);
    constexpr std::size_t stretchBytes = std::size_t(1) << 20;
    const std::size_t threads = workerThreads();
    const std::size_t wanted = std::clamp<std::size_t>(content.size() / stretchBytes, 1, threads);
    std::vector<Stretch> stretches(1);
    std::size_t at = 0;
    for (std::size_t number = 0; at + 16 <= content.size(); ++number) {
        const std::size_t size = readU32(content, at + 4);
        if (size > content.size() - at - 16)
            break;
        if (stretches.size() < wanted && at >= content.size() / wanted * stretches.size()) {
            stretches.back().end = at;
            stretches.emplace_back().base = at;
            stretches.back().firstNumber = number;
        }
        at += 16 + size;
    }
    stretches.back().end = content.size();
    forEachInParallel(stretches.size(), threads, [&](std::size_t s, std::size_t) { readStretch(fileName, content, stretches[s]); });
    PluginCells plugin;
    std::size_t cells = 0;
    for (const Stretch& stretch : stretches) {
        if (stretch.error)
            std::rethrow_exception(stretch.error);
        cells += stretch.cells.size();
    }
    plugin.masters = std::move(stretches.front().masters);
    plugin.cells.reserve(cells);
    for (Stretch& stretch : stretches)
        std::move(stretch.cells.begin(), stretch.cells.end(), std::back_inserter(plugin.cells));
    return plugin;
}
