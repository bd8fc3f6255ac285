#include "lib/records/plugin_cells.h"

#include <algorithm>
#include <cctype>

namespace {

void expectSize(const RecordReader& reader, const Record& record, const Subrecord& subrecord, std::size_t size)
{
    if (subrecord.data.size() != size)
        throw reader.error(record, subrecord,
                           "holds " + std::to_string(subrecord.data.size()) + " bytes, not " + std::to_string(size));
}

Placement placementOf(std::span<const std::uint8_t> data)
{
    Placement placement;
    for (std::size_t i = 0; i < 3; ++i) {
        placement.position[i] = readF32(data, 4 * i);
        placement.rotation[i] = readF32(data, 12 + 4 * i);
    }
    return placement;
}

} // namespace

CellRecord readCellRecord(const RecordReader& reader, const Record& record, const std::shared_ptr<TextPool>& texts)
{
    CellRecord cell;
    cell.texts = texts;
    cell.record = record.number;
    cell.offset = record.offset;
    cell.bytes = record.bytes;
    bool named = false;
    bool hasData = false;
    bool temporary = false;
    std::optional<std::uint32_t> pendingMove; // the value of an MVRF whose FRMR has not come yet
    std::size_t pendingMoveOffset = 0;
    bool expectMoveTarget = false;            // the subrecord after MVRF is its CNDT or CNAM
    CellReference* current = nullptr;
    std::string details;                      // of the current reference, as it is read
    auto endReference = [&] {
        if (current && !details.empty())
            current->details = texts->intern(details);
        details.clear();
    };
    bool inReferences = false;
    cell.references.reserve(std::size_t(std::count_if(record.subrecords.begin(), record.subrecords.end(),
                                                       [](const Subrecord& subrecord) { return subrecord.is("FRMR"); })));

    for (const Subrecord& subrecord : record.subrecords) {
        if (subrecord.is("FRMR")) {
            expectSize(reader, record, subrecord, 4);
            endReference();
            CellReference& reference = cell.references.emplace_back();
            reference.frmr = readU32(subrecord.data);
            reference.offset = subrecord.offset;
            reference.temporary = temporary;
            reference.moved = pendingMove && *pendingMove == reference.frmr;
            if (reference.moved)
                reference.moveOffset = pendingMoveOffset;
            pendingMove.reset();
            expectMoveTarget = false;
            current = &reference;
            inReferences = true;
            continue;
        }
        if (subrecord.is("MVRF")) {
            expectSize(reader, record, subrecord, 4);
            endReference();
            pendingMove = readU32(subrecord.data);
            pendingMoveOffset = subrecord.offset;
            expectMoveTarget = true;
            current = nullptr;
            inReferences = true;
            continue;
        }
        if (expectMoveTarget && (subrecord.is("CNDT") || subrecord.is("CNAM"))) {
            expectMoveTarget = false;
            continue;
        }
        expectMoveTarget = false;
        if (subrecord.is("NAM0")) {
            endReference();
            temporary = true;
            current = nullptr;
            inReferences = true;
            continue;
        }
        if (current) {
            if (subrecord.is("NAME") && current->id.empty()) {
                current->id = texts->intern(readText(subrecord.data));
            } else if (subrecord.is("DATA")) {
                expectSize(reader, record, subrecord, 24);
                current->placement = placementOf(subrecord.data);
            } else if (subrecord.is("DELE")) {
                current->deleted = true;
            } else if (subrecord.is("DNAM")) {
                current->doorDestination = texts->intern(readText(subrecord.data));
            } else {
                details.append(subrecord.tag);
                details += std::to_string(subrecord.data.size()) + ":";
                details.append(reinterpret_cast<const char*>(subrecord.data.data()), subrecord.data.size());
            }
            continue;
        }
        if (inReferences)
            continue;
        if (subrecord.is("NAME") && !named) {
            cell.name = readText(subrecord.data);
            named = true;
        } else if (subrecord.is("DATA") && !hasData) {
            expectSize(reader, record, subrecord, 12);
            cell.flags = readU32(subrecord.data, 0);
            cell.gridX = readI32(subrecord.data, 4);
            cell.gridY = readI32(subrecord.data, 8);
            hasData = true;
        }
    }
    endReference();
    if (!hasData)
        throw reader.error(record, "the CELL record has no DATA subrecord before its references");
    return cell;
}

std::vector<std::string> mastersOf(const Record& header)
{
    std::vector<std::string> masters;
    for (const Subrecord& subrecord : header.subrecords)
        if (subrecord.is("MAST"))
            masters.push_back(readText(subrecord.data));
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
    while (auto record = reader.next()) {
        if (record->number == 0)
            plugin.masters = mastersOf(*record);
        else if (record->is("CELL"))
            plugin.cells.push_back(readCellRecord(reader, *record, texts));
    }
    plugin.cells.shrink_to_fit();
    return plugin;
}
