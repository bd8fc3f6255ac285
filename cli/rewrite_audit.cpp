#include "cli/rewrite_audit.h"

#include "lib/patcher/plugin_scanner.h"
#include "cli/builders/cell_names.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace {

struct FrmrSite {
    std::string cell;                  // the table name of its CELL record
    std::optional<std::size_t> mvrf;   // offset of the MVRF that announced it as moved
};

std::string indexText(std::uint32_t index)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", index);
    return text;
}

} // namespace

std::string_view warningKindName(RewriteWarningKind kind)
{
    switch (kind) {
    case RewriteWarningKind::ownReference:
        return "own_reference";
    case RewriteWarningKind::otherMaster:
        return "other_master";
    case RewriteWarningKind::outsideCell:
        return "outside_cell";
    case RewriteWarningKind::cellMismatch:
        return "cell_mismatch";
    case RewriteWarningKind::movedReference:
        return "moved_reference";
    case RewriteWarningKind::unreadable:
        return "unreadable";
    }
    return "unknown";
}

RewriteAudit auditRewrites(const std::string& fileName, std::vector<std::uint8_t> content, const std::vector<Rewrite>& rewrites,
                           std::string_view master)
{
    RewriteAudit audit;
    if (rewrites.empty())
        return audit;
    // Rewrites name objects of the byte-level cut; their offsets come from the same cut.
    ObjectsList objects = getObjectsList(std::move(content));
    for (const Rewrite& rewrite : rewrites)
        audit.offsets.push_back(objects.offsetOf(rewrite.object));
    std::vector<std::size_t> wanted = audit.offsets;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    auto isWanted = [&](std::size_t offset) { return std::binary_search(wanted.begin(), wanted.end(), offset); };

    std::vector<std::string> masters;
    std::map<std::size_t, FrmrSite> sites;
    std::map<std::size_t, std::string> containers; // rewritten offset -> "record N (TYPE)"
    try {
        RecordReader reader(fileName, objects.content());
        while (auto record = reader.next()) {
            auto end = record->offset + record->bytes.size();
            for (auto at = std::lower_bound(wanted.begin(), wanted.end(), record->offset); at != wanted.end() && *at < end; ++at)
                containers[*at] = "record " + std::to_string(record->number) + " (" + printableTag(record->type) + ")";
            if (record->number == 0)
                masters = mastersOf(*record);
            if (!record->is("CELL"))
                continue;
            std::optional<std::string> cell;
            std::optional<std::pair<std::size_t, std::uint32_t>> move;
            for (const Subrecord& subrecord : record->subrecords) {
                if (subrecord.is("MVRF") && subrecord.data.size() == 4) {
                    move = {subrecord.offset, readU32(subrecord.data)};
                } else if (subrecord.is("FRMR")) {
                    if (isWanted(subrecord.offset)) {
                        if (!cell)
                            cell = cellTableName(record->bytes);
                        FrmrSite site{*cell, std::nullopt};
                        if (move && subrecord.data.size() == 4 && move->second == readU32(subrecord.data))
                            site.mvrf = move->first;
                        sites.emplace(subrecord.offset, site);
                    }
                    move.reset();
                }
            }
        }
    } catch (const RecordError& error) {
        audit.warnings.push_back({RewriteWarningKind::unreadable, error.offset(), {}, {}, 0,
                                  std::string("the plugin cannot be read record by record, so its rewrites were not checked: ") +
                                      error.what()});
        return audit;
    }
    std::uint8_t position = masterPosition(masters, master);

    for (std::size_t i = 0; i < rewrites.size(); ++i) {
        const Rewrite& rewrite = rewrites[i];
        std::size_t offset = audit.offsets[i];
        auto add = [&](RewriteWarningKind kind, const std::string& message) {
            audit.warnings.push_back({kind, offset, rewrite.cell, rewrite.objectId, rewrite.oldIndex, message});
        };
        std::string what = "reference " + rewrite.objectId + " at offset " + hexOffset(offset) + " (index " +
                           indexText(rewrite.oldIndex) + ")";
        auto site = sites.find(offset);
        if (site == sites.end()) {
            auto container = containers.find(offset);
            std::string where = container == containers.end() ? "the file" : container->second;
            add(RewriteWarningKind::outsideCell, "a FRMR occurrence at offset " + hexOffset(offset) + " in " + where +
                                                     " was rewritten, though it is no reference of a cell record");
            continue;
        }
        std::uint8_t masterByte = std::uint8_t(rewrite.oldIndex >> 24);
        if (masterByte == 0)
            add(RewriteWarningKind::ownReference,
                what + " in cell \"" + rewrite.cell + "\" belongs to the plugin itself (master byte 0) but was rewritten");
        else if (masterByte != position)
            add(RewriteWarningKind::otherMaster,
                what + " in cell \"" + rewrite.cell + "\" belongs to master " + std::to_string(masterByte) +
                    (masterByte <= masters.size() ? " (" + masters[masterByte - 1] + ")" : std::string(", which the plugin does not list")) +
                    ", not to " + std::string(master) + ", but was rewritten");
        if (site->second.cell != rewrite.cell)
            add(RewriteWarningKind::cellMismatch, what + " lies in cell \"" + site->second.cell +
                                                      "\" but was looked up in the table of \"" + rewrite.cell + "\"");
        if (site->second.mvrf)
            add(RewriteWarningKind::movedReference, what + " is a moved reference: its MVRF at offset " +
                                                        hexOffset(*site->second.mvrf) + " keeps the English index");
    }
    return audit;
}
