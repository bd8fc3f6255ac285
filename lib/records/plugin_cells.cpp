#include "lib/records/plugin_cells.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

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
        reference.offset = offset;
        reference.temporary = temporary;
        reference.moved = moveOffset.has_value();
        reference.moveOffset = moveOffset.value_or(0);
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

PluginCells readPluginCells(const std::string& fileName, std::span<const std::uint8_t> content)
{
    RecordReader reader(fileName, content);
    PluginCells plugin;
    auto texts = std::make_shared<TextPool>();
    while (auto record = reader.nextChecked()) {
        if (record->number == 0)
            plugin.masters = mastersOf(*record);
        else if (record->is("CELL"))
            plugin.cells.push_back(readCellRecord(reader, *record, texts));
    }
    plugin.cells.shrink_to_fit();
    return plugin;
}
